#include "analyzers/lfi/lfi_analyzer.h"

#include <algorithm>

#include <re2/set.h>

#include "analyzers/lfi/lfi_tables.h"
#include "common/path.h"
#include "common/unicode.h"
#include "common/url.h"

namespace quarn::analyzers {
namespace {

constexpr SchemeDefaults kLFIDefaults{kLFIDefaultBlock, kLFIDefaultSoft};

// Words that make a text a sentence, which mentions the paths in it rather than asking for them.
constexpr size_t kMentionWords = 3;

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

bool isFilterChain(std::string_view lower) { return countOf(lower, "|") >= 2 || countOf(lower, "convert.") >= 2; }

const lfiStreamWrapper* firstWrapper(std::string_view lower) {
  for (const auto& w : lfiStreamWrappers)
    if (contains(lower, w.needle)) return &w;
  return nullptr;
}

std::string backslashesToSlashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// One record per signal, with the values of the first row of that signal whose needle `matches`.
template <typename Match>
void searchSensitiveRows(Match matches, std::string_view location, std::string_view context,
                         std::vector<LFISemanticEvidence>& out) {
  // Rows of one signal are contiguous; whether a match shares its run with the last one recorded
  // is asked only when a row matches, which honest values seldom do.
  constexpr size_t kNone = lfiSensitivePaths.size();
  size_t recorded = kNone;
  auto sameRun = [](size_t from, size_t to) {
    for (size_t i = from + 1; i <= to; ++i)
      if (lfiSensitivePaths[i].signal != lfiSensitivePaths[from].signal) return false;
    return true;
  };
  for (size_t i = 0; i < lfiSensitivePaths.size(); ++i) {
    const auto& row = lfiSensitivePaths[i];
    if (!matches(row.needle) || (recorded != kNone && sameRun(recorded, i))) continue;
    recorded = i;
    out.push_back(newLFIEvidence(row.signal, row.confidence, row.weight, location, context));
  }
}

void searchSensitive(std::string_view lower, std::string_view location, std::string_view context,
                     std::vector<LFISemanticEvidence>& out) {
  searchSensitiveRows([lower](std::string_view needle) { return contains(lower, needle); }, location, context, out);
}

// The query part of a URL or a relative reference: after the first "?", up to a "#".
std::string_view rawQueryOf(std::string_view text) {
  size_t q = text.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = text.substr(q + 1);
  return rest.substr(0, rest.find('#'));
}

bool isPathParamName(std::string_view lowerName) {
  return std::find(lfiPathParamNames.begin(), lfiPathParamNames.end(), lowerName) != lfiPathParamNames.end();
}

// All traversal rows in one automaton: one pass over the text says which rows match. Built on
// first use, after the row patterns themselves exist.
const StartupPatternSet& traversalSet() {
  static const StartupPatternSet set(
      [] {
        std::vector<const StartupPattern*> rows;
        for (const auto& row : lfiTraversalPatterns) rows.push_back(row.pattern);
        return rows;
      }(),
      /*latin1=*/true);
  return set;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The network-share pattern, except where its "//" is the authority of a URL ("https://host/x"
// names a web resource, not a share): a match that begins with the ":" after a scheme name.
bool hasNetworkShare(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos < text.size() && lfiNetworkSharePattern->Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    auto start = static_cast<size_t>(match.data() - text.data());
    if (match.empty() || text[start] != ':') return true;
    size_t scheme = start;
    while (scheme > 0 && isSchemeChar(text[scheme - 1])) --scheme;
    // A scheme begins with a letter: in "(+http://host/bot.html)" the "+" is no part of it.
    auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    while (scheme < start && !isLetter(text[scheme])) ++scheme;
    bool isURL = scheme < start;
    if (!isURL) return true;
    pos = start + 1;
  }
  return false;
}

}  // namespace

const LFISemanticPolicy& defaultLFISemanticPolicy() {
  static const LFISemanticPolicy policy = [] {
    LFISemanticPolicy p;
    p.BlockThreshold = kLFIDefaultBlock;
    p.SoftThreshold = kLFIDefaultSoft;
    p.MethodRisk = {{"GET", 1.0}, {"POST", 1.1}, {"PUT", 1.1}, {"PATCH", 1.1}, {"DELETE", 1.05}};
    return p;
  }();
  return policy;
}

LFISemanticEvidence newLFIEvidence(std::string_view signal, double confidence, double weight,
                                   std::string_view location, std::string_view context) {
  return NewEvidence(signal, confidence, weight, location, context);
}

std::vector<LFISemanticEvidence> collapseLFIEvidence(std::vector<LFISemanticEvidence> evidence) {
  return CollapseEvidence(std::move(evidence));
}

ResolvedThresholds resolveLFIThresholds(const LFISemanticPolicy& policy, std::string_view method,
                                        std::string_view route) {
  return ResolveThresholds(policy, method, route, kLFIDefaults);
}

double resolveLFIRiskMultiplier(const LFISemanticPolicy& policy, std::string_view method) {
  return ResolveRiskMultiplier(policy, method);
}

std::string_view lfiSeverityFromScore(double score, double blockThreshold) {
  return SeverityFromScore(score, blockThreshold, kLFIDefaultBlock);
}

std::string lfiSignalToMatchDetail(std::string_view signal) {
  std::string_view s = common::TrimSpace(signal);
  if (s.empty()) return {};
  return "lfi_" + common::ToLowerASCII(s);
}

bool hasLFIHint(std::string_view text) { return RE2::PartialMatch(text, *lfiGatePattern); }

std::string recursiveDecode(std::string_view text, int passes) {
  std::string current(text);
  for (int i = 0; i < passes; ++i) {
    auto decoded = common::QueryUnescape(current);
    if (!decoded || *decoded == current) break;
    current = std::move(*decoded);
  }
  return current;
}

std::string foldOverlongUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto b0 = static_cast<unsigned char>(text[i]);
    auto at = [&](size_t k) { return static_cast<unsigned char>(i + k < text.size() ? text[i + k] : 0); };
    if ((b0 == 0xC0 || b0 == 0xC1) && (at(1) & 0xC0) == 0x80) {
      out += static_cast<char>(((b0 & 0x1F) << 6) | (at(1) & 0x3F));
      i += 1;
    } else if (b0 == 0xE0 && (at(1) & 0xE0) == 0x80 && (at(2) & 0xC0) == 0x80 && (at(1) & 0x1F) <= 1) {
      out += static_cast<char>(((at(1) & 0x3F) << 6) | (at(2) & 0x3F));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string decodeForPath(std::string_view text) {
  return backslashesToSlashes(foldOverlongUTF8(recursiveDecode(text, 2)));
}

bool pathEscapesRoot(std::string_view path) {
  return path.starts_with("..") || contains(path, "/../") || path.ends_with("/..");
}

std::vector<LFISemanticEvidence> collectLFIStreamWrapperEvidence(std::string_view text, std::string_view location) {
  std::vector<LFISemanticEvidence> out;
  std::string lower = common::ToLowerASCII(text);
  if (const auto* w = firstWrapper(lower)) {
    out.push_back(newLFIEvidence(w->signal, 0.98, 3.8, location, text));
    if (w->signal == "php_filter" && isFilterChain(lower))
      out.push_back(newLFIEvidence("php_filter_chain", 0.94, 3.5, location, text));
    return out;
  }
  std::string decoded = decodeForPath(text);
  std::string decodedLower = common::ToLowerASCII(decoded);
  if (decodedLower != lower) {
    if (const auto* w = firstWrapper(decodedLower)) {
      out.push_back(newLFIEvidence(std::string(w->signal) + "_encoded", 0.97, 3.5, location, text));
      if (w->signal == "php_filter" && isFilterChain(decodedLower))
        out.push_back(newLFIEvidence("php_filter_chain", 0.94, 3.5, location, text));
      return out;
    }
  }
  if (hasNetworkShare(text) || hasNetworkShare(decoded))
    out.push_back(newLFIEvidence("unc_path", 0.88, 2.6, location, text));
  return out;
}

std::vector<LFISemanticEvidence> collectLFIPatternEvidence(std::string_view text, std::string_view location) {
  std::vector<LFISemanticEvidence> out;
  std::string lower = common::ToLowerASCII(text);
  auto seen = [&out](std::string_view signal) {
    return std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.Signal == signal; });
  };
  std::vector<int> rows;
  if (traversalSet().Match(lower, rows)) {
    for (int i : rows) {
      if (out.size() >= 16) break;
      const auto& row = lfiTraversalPatterns[static_cast<size_t>(i)];
      if (!seen(row.signal)) out.push_back(newLFIEvidence(row.signal, row.confidence, row.weight, location, text));
    }
    return out;
  }
  for (const auto& row : lfiTraversalPatterns) {
    if (out.size() >= 16) break;
    if (seen(row.signal) || !RE2::PartialMatch(lower, **row.pattern)) continue;
    out.push_back(newLFIEvidence(row.signal, row.confidence, row.weight, location, text));
  }
  return out;
}

std::vector<LFISemanticEvidence> collectLFISensitivePathEvidence(std::string_view text, std::string_view location) {
  std::vector<LFISemanticEvidence> out;
  std::string lower = common::ToLowerASCII(text);
  searchSensitive(lower, location, text, out);
  if (!out.empty()) return out;
  std::string decoded = common::ToLowerASCII(decodeForPath(text));
  if (decoded != lower) searchSensitive(decoded, location, text, out);
  if (!out.empty()) return out;
  std::string slashed = common::ToLowerASCII(backslashesToSlashes(text));
  if (slashed != lower && slashed != decoded) searchSensitive(slashed, location, text, out);
  if (!out.empty()) return out;
  // A value that is one relative path, hidden or under a directory, names its file from the
  // directory the application reads in: `.git/config` and `.htaccess` ask for what `/.git/config`
  // and `/.htaccess` do. A bare page name (`config.php`) is as often a link as a probe.
  if (!slashed.empty() && slashed.front() != '/' && slashed.size() <= 256 &&
      (slashed.front() == '.' || slashed.find('/') != std::string::npos) &&
      slashed.find_first_of(" \t\r\n") == std::string::npos) {
    // Every row was sought in `slashed` already, so only a needle that begins at the "/" put
    // before it can match: a prefix test per row instead of another search of the whole text.
    searchSensitiveRows(
        [&slashed](std::string_view needle) {
          return needle.size() > 1 && needle[0] == '/' && needle[1] == slashed.front() &&
                 std::string_view(slashed).starts_with(needle.substr(1));
        },
        location, text, out);
  }
  return out;
}

std::vector<LFISemanticEvidence> collectLFIStructuralEvidence(std::string_view text, std::string_view location) {
  std::vector<LFISemanticEvidence> out;
  std::string_view query = rawQueryOf(text);
  if (query.empty()) return out;
  auto parsed = common::ParseQuery(query);
  for (const auto& [name, values] : parsed.values) {
    if (!isPathParamName(common::ToLowerASCII(name))) continue;
    for (const auto& value : values) {
      if (value.empty()) continue;
      std::string cleaned = common::CleanPath(recursiveDecode(value, 3));
      if (pathEscapesRoot(cleaned)) out.push_back(newLFIEvidence("path_escape", 0.92, 2.6, location, value));
    }
  }
  return out;
}

std::vector<LFISemanticEvidence> collectLFINormalizedEvidence(std::string_view text, std::string_view location) {
  std::vector<LFISemanticEvidence> out;
  std::string decoded = decodeForPath(text);
  if (RE2::PartialMatch(decoded, *lfiTraversalSegmentPattern)) {
    out.push_back(newLFIEvidence("normalized", 0.8, 1.8, location, text));
    return out;
  }
  std::string cleaned = common::CleanPath(decoded);
  if (RE2::PartialMatch(cleaned, *lfiTraversalSegmentPattern)) {
    out.push_back(newLFIEvidence("normalized", 0.8, 1.8, location, text));
  } else if (pathEscapesRoot(cleaned)) {
    out.push_back(newLFIEvidence("path_escape", 0.92, 2.6, location, text));
  }
  return out;
}

LFISemanticResult AnalyzeLFISemantic(std::string_view payload, std::string_view method, std::string_view route,
                                     std::string_view location, const LFISemanticPolicy* policy) {
  LFISemanticResult result;
  result.Payload = std::string(payload);
  if (payload.size() > kLFIMaxPayload) return result;
  std::string_view trimmed = common::TrimSpace(payload);
  result.Normalized = std::string(trimmed);
  if (trimmed.empty()) return result;
  // "‥／" and "．．＼" are "../" and "..\\" to whatever folds them as NFKC does
  bool hint = hasLFIHint(trimmed);
  // without the gate's words only a path value can be judged: most texts hold none
  if (!hint && !mayHoldPathValue(trimmed)) return result;
  PathShape shape = pathShapeOf(trimmed);
  std::string folded;
  std::string_view text = trimmed;
  if (shape.compatibility) {
    folded = foldCompatibilityForms(trimmed);
    text = folded;
    shape = pathShapeOf(text);
    hint = hasLFIHint(text);
  }

  std::string_view label = location.empty() ? std::string_view("payload") : location;
  // A sentence mentions the files it names; a path value asks for one.
  int sentence = -1;
  auto isSentence = [&] {
    if (sentence < 0) sentence = CountProseWords(text, kMentionWords) >= kMentionWords ? 1 : 0;
    return sentence == 1;
  };
  std::vector<LFISemanticEvidence> evidence;
  auto append = [&evidence](std::vector<LFISemanticEvidence> more) {
    for (auto& e : more) evidence.push_back(std::move(e));
  };
  if (hint) {
    append(collectLFIStreamWrapperEvidence(text, label));
    append(collectLFIPatternEvidence(text, label));
    if (!isSentence()) append(collectLFISensitivePathEvidence(text, label));
    append(collectLFIStructuralEvidence(text, label));
  }
  // A text the rows above found something in is judged by them (a file the table lists by its
  // row); the path value is what a text without any of their marks can still be.
  if (evidence.empty()) {
    std::vector<LFISemanticEvidence> systemPath;
    if (mayNameSystemPath(text, shape)) {
      systemPath = collectLFISystemPathEvidence(text, label);
    } else if (mayHoldParameterPath(shape)) {
      systemPath = collectLFIParameterPathEvidence(text, label);
    }
    if (!systemPath.empty() && !isSentence()) append(std::move(systemPath));
  }
  if (!hint && evidence.empty()) {
    // what a base64 token decodes to, judged as a path value of its own
    std::optional<std::string> decoded = shape.query ? std::nullopt : decodeBase64Path(text);
    if (!decoded) return result;
    append(collectLFIPatternEvidence(*decoded, label));
    append(collectLFISensitivePathEvidence(*decoded, label));
    if (evidence.empty()) append(collectLFISystemPathEvidence(*decoded, label));
    if (evidence.empty()) return result;
    evidence.push_back(newLFIEvidence("base64_encoded", 0.9, 2.0, label, text));
  }
  if (evidence.empty() && hint) append(collectLFINormalizedEvidence(text, label));

  const LFISemanticPolicy& pol = policy ? *policy : defaultLFISemanticPolicy();
  ScoreResult(result, std::move(evidence), pol, method, route, kLFIDefaults);
  return result;
}

}  // namespace quarn::analyzers
