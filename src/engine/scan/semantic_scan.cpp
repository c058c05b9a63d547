/*
 * Runs one text past up to eight attack analyzers and returns the strongest finding, then offers
 * tables that turn a finding's reason code into a label, a CWE and ATT&CK techniques. A
 * SemanticConfig is built from the rule map, optionally given policy overrides, and then passed to
 * SemanticScan. There, each analyzer sits behind an adapter with a common signature, so that
 * selection, ordering and execution need not know which one they handle. Short texts are scanned
 * in sequence and long ones on the shared thread pool, and list order breaks ties in both. The
 * reason string an adapter emits is the key for the later lookups, so it must match its table row
 * exactly.
 */
#include "engine/scan/semantic_scan.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include "analyzers/cmd/cmd_analyzer.h"
#include "analyzers/java/java_analyzer.h"
#include "analyzers/lfi/lfi_analyzer.h"
#include "analyzers/php/php_analyzer.h"
#include "analyzers/python/python_analyzer.h"
#include "analyzers/scheme/patterns.h"
#include "analyzers/ssrf/ssrf_analyzer.h"
#include "analyzers/xss/xss_analyzer.h"
#include "common/byte_set.h"
#include "common/thread_pool.h"
#include "common/unicode.h"
#include "engine/rules/policy_conversion.h"
#include "engine/scan/sql_scan.h"

namespace quarn::engine {
namespace {

using analyzers::StartupPattern;

// The words match inside longer ones as well ("reunion" holds "union"), so a match only means the
// text is worth parsing and is no finding in itself.
const StartupPattern kSQLSpecialChars(
    "scan_sql_special_chars",
    R"((?i)['"\s;=()]|--|/\*|\*/|select|union|insert|update|delete|drop|exec|execute|from\s|where\s|or\s|and\s)");

// The analyzer decided there is a finding; the score is always the family's base score.
semanticResult finding(const analyzers::SemanticResult& r, int64_t baseScore, std::string_view reason,
                       std::string (*mapper)(std::string_view)) {
  // Both conditions are needed: the verdict must have reached the soft level, and there must be a
  // signal for the mapper to turn into the detail. The empty result has score 0, which
  // SemanticScan reads as no finding.
  if (!r.Soft || r.TopSignal.empty()) return {};
  return {baseScore, std::string(reason), mapper(r.TopSignal)};
}

// The pre-check comes first because it is cheaper than the analyzer. Whatever hasXSSPreCheckChars
// rejects never reaches AnalyzeXSSSemantic, so a new kind of XSS evidence must also pass that
// check.
semanticResult scanXSS(std::string_view text, const SemanticConfig& c) {
  if (!hasXSSPreCheckChars(text)) return {};
  const std::string_view method = methodFor(c.XSSSemanticPolicy, c.RequestMethod);
  return finding(analyzers::AnalyzeXSSSemantic(text, method, c.RoutePath, kScanLocation,
                                               policyPtr(c.XSSSemanticPolicy)),
                 c.XSSBaseScore, "SEMANTIC_XSS", analyzers::xssSignalToMatchDetail);
}

semanticResult scanCMD(std::string_view text, const SemanticConfig& c) {
  const std::string_view method = methodFor(c.CMDSemanticPolicy, c.RequestMethod);
  return finding(analyzers::AnalyzeCMDSemantic(text, method, c.RoutePath, kScanLocation,
                                               policyPtr(c.CMDSemanticPolicy)),
                 c.CmdInjectionBaseScore, "SEMANTIC_CMD", analyzers::cmdSignalToMatchDetail);
}

semanticResult scanPHP(std::string_view text, const SemanticConfig& c) {
  const std::string_view method = methodFor(c.PHPSemanticPolicy, c.RequestMethod);
  return finding(analyzers::AnalyzePHPSemantic(text, method, c.RoutePath, kScanLocation,
                                               policyPtr(c.PHPSemanticPolicy)),
                 c.PHPBaseScore, "SEMANTIC_PHP", analyzers::phpSignalToMatchDetail);
}

semanticResult scanPython(std::string_view text, const SemanticConfig& c) {
  const std::string_view method = methodFor(c.PythonSemanticPolicy, c.RequestMethod);
  return finding(analyzers::AnalyzePySemantic(text, method, c.RoutePath, kScanLocation,
                                              policyPtr(c.PythonSemanticPolicy)),
                 c.PythonBaseScore, "SEMANTIC_PYTHON", analyzers::pySignalToMatchDetail);
}

semanticResult scanLFI(std::string_view text, const SemanticConfig& c) {
  const std::string_view method = methodFor(c.LFISemanticPolicy, c.RequestMethod);
  return finding(analyzers::AnalyzeLFISemantic(text, method, c.RoutePath, kScanLocation,
                                               policyPtr(c.LFISemanticPolicy)),
                 c.LFIBaseScore, "SEMANTIC_LFI", analyzers::lfiSignalToMatchDetail);
}

semanticResult scanSSRF(std::string_view text, const SemanticConfig& c) {
  const std::string_view method = methodFor(c.SSRFSemanticPolicy, c.RequestMethod);
  // SSRF is the one family here that takes an extra settings object. The config keeps shared
  // ownership and hands over a raw pointer, which is null when no SSRFConfig was set.
  return finding(analyzers::AnalyzeSSRFSemantic(text, method, c.RoutePath, kScanLocation, c.SSRFConfig.get(),
                                                policyPtr(c.SSRFSemanticPolicy)),
                 c.SSRFBaseScore, "SEMANTIC_SSRF", analyzers::ssrfSignalToMatchDetail);
}

semanticResult scanJava(std::string_view text, const SemanticConfig& c) {
  const std::string_view method = methodFor(c.JavaSemanticPolicy, c.RequestMethod);
  return finding(analyzers::AnalyzeJavaSemantic(text, method, c.RoutePath, kScanLocation,
                                                policyPtr(c.JavaSemanticPolicy)),
                 c.JavaBaseScore, "SEMANTIC_JAVA", analyzers::javaSignalToMatchDetail);
}

using Adapter = semanticResult (*)(std::string_view, const SemanticConfig&);

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view withoutPrefix(std::string_view s, std::string_view p) {
  return startsWith(s, p) ? s.substr(p.size()) : s;
}

struct ReasonRow {
  std::string_view reason;
  std::string_view label;   // "sql" in "sql:<detail>"
  std::string_view strip;   // prefix removed from the detail; empty: nothing removed
  std::string_view cwe;
  // An empty string marks an unused slot, and GetTaxonomyForSemantic skips it.
  std::array<std::string_view, 2> techniques;
};

// The array size must equal the number of rows. A larger size would compile but add blank rows,
// whose empty reason would match a lookup for an empty reason.
constexpr std::array<ReasonRow, 14> kReasonRows{{
    {"SEMANTIC_SQL", "sql", "sql_", "CWE-89", {"T1190", ""}},
    {"SEMANTIC_XSS", "xss", "", "CWE-79", {"T1059.007", ""}},
    {"SEMANTIC_CMD", "cmd", "cmd_", "CWE-78", {"T1059", ""}},
    {"SEMANTIC_PHP", "php", "php_", "CWE-94", {"T1059", ""}},
    {"SEMANTIC_PYTHON", "python", "python_", "CWE-94", {"T1059", ""}},
    {"SEMANTIC_LFI", "lfi", "lfi_", "CWE-22", {"T1083", ""}},
    {"SEMANTIC_SSRF", "ssrf", "ssrf_", "CWE-918", {"T1071", ""}},
    {"SEMANTIC_JAVA", "java", "java_", "CWE-917", {"T1190", "T1059"}},
    // The family analyzer's own families (PHP, Java and shell findings use the rows above).
    {"SEMANTIC_PROTOCOL", "protocol", "", "CWE-93", {"T1190", ""}},
    {"SEMANTIC_LDAP", "ldap", "ldap_", "CWE-90", {"T1190", ""}},
    {"SEMANTIC_SSI", "ssi", "ssi_", "CWE-97", {"T1190", "T1059"}},
    {"SEMANTIC_SESSION", "session", "", "CWE-384", {"T1185", ""}},
    {"SEMANTIC_NODE", "node", "", "CWE-94", {"T1059.007", ""}},
    {"SEMANTIC_SCANNER", "scanner", "scanner_", "", {"T1595.002", ""}},
}};

// Exact, case-sensitive match. The pointer refers to the static table, so it stays valid after the
// call; null means the reason has no row.
const ReasonRow* findReason(std::string_view reason) {
  for (const auto& row : kReasonRows) {
    if (row.reason == reason) return &row;
  }
  return nullptr;
}

}  // namespace

SemanticConfig SemanticScanConfigFrom(int64_t blockThreshold, const RuleMap* ruleMap) {
  SemanticConfig c;
  // A threshold of 0 or below counts as unset: 0 and -5 both become 150, while 1 is kept.
  c.BlockThreshold = blockThreshold < 1 ? 150 : blockThreshold;
  if (ruleMap) {
    // A family absent from the map scores 0, which keeps the analyzers that SemanticScan admits by
    // score out of the scan. Without a rule map all the base scores stay 0.
    auto base = [&](int64_t family) -> int64_t {
      auto it = ruleMap->find(family);
      return it == ruleMap->end() ? 0 : it->second.BaseScore;
    };
    c.SQLiBaseScore = base(942);
    c.XSSBaseScore = base(941);
    c.CmdInjectionBaseScore = base(932);
    c.LFIBaseScore = base(930);
    c.PHPBaseScore = base(933);
    c.PythonBaseScore = base(934);
    c.SSRFBaseScore = base(935);
    c.JavaBaseScore = base(944);
  }
  return c;
}

// Call this after SemanticScanConfigFrom, which returns a config with no policies. An absent
// argument leaves the current policy alone and a present one overwrites it whole, so with repeated
// calls the last override given for an analyzer wins.
void ApplySemanticPolicies(SemanticConfig& c, const std::optional<SemanticPolicyJSON>& sql,
                           const std::optional<SemanticPolicyJSON>& xss, const std::optional<SemanticPolicyJSON>& cmd,
                           const std::optional<SemanticPolicyJSON>& php,
                           const std::optional<SemanticPolicyJSON>& python,
                           const std::optional<SemanticPolicyJSON>& lfi, const std::optional<SemanticPolicyJSON>& ssrf,
                           const std::optional<SemanticPolicyJSON>& java) {
  if (sql) c.SQLSemanticPolicy = ToSQLPolicy(sql);
  if (xss) c.XSSSemanticPolicy = ToXSSPolicy(xss);
  if (cmd) c.CMDSemanticPolicy = ToCMDPolicy(cmd);
  if (php) c.PHPSemanticPolicy = ToPHPPolicy(php);
  if (python) c.PythonSemanticPolicy = ToPythonPolicy(python);
  if (lfi) c.LFISemanticPolicy = ToLFIPolicy(lfi);
  if (ssrf) c.SSRFSemanticPolicy = ToSSRFPolicy(ssrf);
  if (java) c.JavaSemanticPolicy = ToJavaPolicy(java);
}

semanticResult SemanticScan(std::string_view text, const SemanticConfig& config, int64_t floor) {
  text = common::TrimSpace(text);
  if (text.empty()) return {};

  struct entry {
    Adapter run;
    int64_t base;
  };
  // Room for SQL plus the seven optional analyzers. Adding another means raising this size and
  // that of the slots array below.
  std::array<entry, 8> adapters{};
  size_t n = 0;
  // SQL is listed whatever its score, which keeps n at 1 or more here. The order of these lines is
  // the order that breaks ties between equal scores.
  adapters[n++] = {scanSQL, config.SQLiBaseScore};
  if (config.EnableXSSSemantic) adapters[n++] = {scanXSS, config.XSSBaseScore};
  if (config.CmdInjectionBaseScore > 0) adapters[n++] = {scanCMD, config.CmdInjectionBaseScore};
  if (config.PHPBaseScore > 0) adapters[n++] = {scanPHP, config.PHPBaseScore};
  if (config.PythonBaseScore > 0) adapters[n++] = {scanPython, config.PythonBaseScore};
  if (config.LFIBaseScore > 0) adapters[n++] = {scanLFI, config.LFIBaseScore};
  if (config.SSRFBaseScore > 0) adapters[n++] = {scanSSRF, config.SSRFBaseScore};
  if (config.JavaBaseScore > 0) adapters[n++] = {scanJava, config.JavaBaseScore};

  // A finding scores its analyzer's base score, and only a strictly higher score displaces it:
  // an analyzer at or below the floor cannot change what the caller keeps.
  const bool floored = floor > 0;
  // With SQL alone there is nothing to rank, so it runs directly. The test for a base score above
  // 0 is not applied on this path: with no floor and a base score of 0, the result can carry a
  // reason and detail beside score 0.
  if (n == 1) return floored && adapters[0].base <= floor ? semanticResult{} : adapters[0].run(text, config);

  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    // Compacts in place, which works because kept never runs ahead of i. With a floor of 100, base
    // scores 90, 100 and 120 leave just the 120.
    if (adapters[i].base > 0 && (!floored || adapters[i].base > floor)) adapters[kept++] = adapters[i];
  }
  n = kept;

  if (text.size() < kInlineScanBytes) {
    // The strongest finding, list order breaking ties: in order of base score (stable, so list
    // order within a score), the first analyzer that finds is the answer and the rest need not run.
    // Insertion sort: stable, and no buffer to allocate for eight entries.
    for (size_t i = 1; i < n; ++i) {
      entry e = adapters[i];
      size_t j = i;
      // The strict comparison keeps the sort stable. For scores 100, 150, 150 the first 150 moves
      // ahead of the 100, and the second stops behind the first.
      for (; j > 0 && adapters[j - 1].base < e.base; --j) adapters[j] = adapters[j - 1];
      adapters[j] = e;
    }
    for (size_t i = 0; i < n; ++i) {
      semanticResult r = adapters[i].run(text, config);
      if (r.score > 0) return r;
    }
    return {};
  }

  // Each task writes only the slot of its own index, so the results need no lock. The lambda
  // borrows locals by reference, so ForkJoin must not return before every task is done.
  std::array<semanticResult, 8> slots;
  common::ThreadPool::Shared().ForkJoin(n, [&](size_t i) { slots[i] = adapters[i].run(text, config); });
  // List order decides ties, so the verdict never depends on which task finished first.
  semanticResult best;
  for (size_t i = 0; i < n; ++i) {
    // Strictly greater, so the earlier entry keeps a tie: scores 100, 150, 150 yield the second
    // slot. Empty slots have score 0 and never replace best.
    if (slots[i].score > best.score) best = std::move(slots[i]);
  }
  return best;
}

namespace {

// 0xBC is "<" to a page in a 7-bit charset.
constexpr common::ByteSet kMarkupBytes(std::string_view("<>&%\0\xBC", 6));
// Quotes alone are too common to count; hasXSSPreCheckChars looks for them only in a text that
// also holds "=".
constexpr common::ByteSet kQuoteBytes("\"'`");
constexpr common::ByteSet kSchemeOrCallBytes(":(");

// Browsers drop tabs, line breaks and leading controls in a scheme ("java\tscript:"): whether
// needle (lower case, without such bytes) stands in text once every byte up to 0x20 is dropped
// and letters are folded, read in place.
bool holdsFoldedSkippingControls(std::string_view text, std::string_view needle) {
  // The cast matters here and in dropped: tolower is undefined for negative values, and where char
  // is signed, bytes from 0x80 up would compare as below 0x20 and be skipped.
  auto folded = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  auto dropped = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  // Tries every position as the start of the needle, which must not be empty because needle[0] is
  // read. For "Ja\tva script:" the match starts at "J", steps over the tab and the space, and
  // completes "javascript:".
  for (size_t start = 0; start < text.size(); ++start) {
    if (dropped(text[start]) || folded(text[start]) != needle[0]) continue;
    size_t at = start + 1, matched = 1;
    while (matched < needle.size()) {
      while (at < text.size() && dropped(text[at])) ++at;
      // The end test must come first, since skipping dropped bytes may have moved at to the end of
      // the text.
      if (at == text.size() || folded(text[at]) != needle[matched]) break;
      ++at;
      ++matched;
    }
    if (matched == needle.size()) return true;
  }
  return false;
}

}  // namespace

// Returns true as soon as one hint is found, with the single-byte lookup first and the folding
// search for schemes last. A true result only lets the analyzer run.
bool hasXSSPreCheckChars(std::string_view text) {
  if (kMarkupBytes.AnyIn(text)) return true;
  // a value that closes an attribute's quotes and adds its own attributes, or adds them unquoted
  const bool equals = text.find('=') != std::string_view::npos;
  if (equals && (kQuoteBytes.AnyIn(text) || analyzers::xssMayAddAttributes(text))) return true;
  // a value printed into a script (a string literal it closes, a template expression), string
  // escapes a sink undoes ("\x3c", "\u003c"), or UTF-7 ("+ADw-")
  if (analyzers::xssMayBeScriptContext(text)) return true;
  // Stops at a backslash that ends the text, as no letter follows it. The search resumes one byte
  // later, so in a doubled backslash the second one is checked against the "x" or "u" after it
  // too.
  for (size_t at = text.find('\\'); at != std::string_view::npos && at + 1 < text.size(); at = text.find('\\', at + 1)) {
    if (text[at + 1] == 'x' || text[at + 1] == 'u') return true;
  }
  if (text.find("+A") != std::string_view::npos) return true;
  // Every scheme and expression below holds a ':' or a '(', which the folding keeps.
  if (!kSchemeOrCallBytes.AnyIn(text)) return false;
  for (std::string_view needle :
       {"javascript:", "livescript:", "mocha:", "vbscript:", "data:text", "data:image/svg", "data:application",
        "expression("}) {
    if (holdsFoldedSkippingControls(text, needle)) return true;
  }
  return false;
}

// mayHoldSQL calls this only when its byte set found no quote, blank or other single gate
// character, so there the words and the comment marks decide.
bool hasSQLSpecialChars(std::string_view text) { return RE2::PartialMatch(text, *kSQLSpecialChars); }

// Builds "label:detail" for a known reason: SEMANTIC_SQL with "sql_subquery" becomes
// "sql:subquery". An unknown reason keeps its detail unchanged, and an empty detail is replaced by
// the reason, so the detail is empty only when both inputs are.
NormalizedFinding NormalizeSemanticForSIEM(std::string_view reason, std::string_view detail) {
  const ReasonRow* row = findReason(reason);
  if (!row) return {std::string(reason), detail.empty() ? std::string(reason) : std::string(detail)};
  if (detail.empty()) return {std::string(reason), std::string(reason)};
  std::string out(row->label);
  out += ':';
  // The prefix is removed only when present, so a detail without it is kept whole after the label.
  out += row->strip.empty() ? detail : withoutPrefix(detail, row->strip);
  return {std::string(reason), std::move(out)};
}

// The reason alone decides the result. SEMANTIC_JAVA gives CWE-917 with T1190 and T1059,
// SEMANTIC_SCANNER gives a technique but an empty CWE, and an unknown reason leaves both fields
// empty.
Taxonomy GetTaxonomyForSemantic(std::string_view reason, std::string_view /*detail*/) {
  const ReasonRow* row = findReason(reason);
  if (!row) return {};
  Taxonomy t{std::string(row->cwe), {}};
  for (auto tech : row->techniques) {
    if (!tech.empty()) t.MITRETechniques.emplace_back(tech);
  }
  return t;
}

}  // namespace quarn::engine
