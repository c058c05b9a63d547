#include "analyzers/python/python_analyzer.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "analyzers/python/py_normalize.h"
#include "analyzers/python/py_pattern_evidence.h"
#include "analyzers/python/py_pickle.h"
#include "analyzers/python/py_tables.h"
#include "analyzers/python/py_token_evidence.h"
#include "analyzers/python/py_tokenizer.h"
#include "common/byte_word_gate.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

bool matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

bool pyGateMayOpen(std::string_view text) {
  // Bytes one branch of the gate or a marker needs: calls and attributes "(", ".", dunders "_",
  // templates "{", decorators "@", pickle lines "\n" and "\\n", YAML tags "!", base64 pickles
  // "Y" (or "gA"); and what normalisation turns into others ("%", "\\", NUL). Any byte from
  // 0x80 up may be a pickle opcode or a letter that folds onto a keyword's. The words are those
  // the gate matches with none of these bytes, in any letter case.
  using namespace std::string_view_literals;
  static constexpr common::ByteWordGate kGate("(._{@\n!Y%\\\0"sv,
                                              std::to_array<std::string_view>({"import", "urllib", "requests", "socket",
                                                                               "ftplib", "xmlrpc", "ctypes", "cffi",
                                                                               "webbrowser", "antigravity"}),
                                              /*foldCase=*/true, /*highBytes=*/true);
  return kGate.Hits(text) || text.find("gA") != std::string_view::npos;
}

namespace {

bool gateMatches(std::string_view text) {
  std::string scratch;
  return matches(pyPreFilter.get(), pyPatternText(text, scratch));
}

// The gate alone lets neither a pickle stream of protocol 4 or 5 nor a PyYAML python tag
// naming posix.system through, though both are what the serialisation evidence exists for;
// those two markers open the gate as well.
bool serialisationMarker(std::string_view patternText) {
  return matches(pyPicklePatterns[0].re.get(), patternText) || matches(pyPicklePatterns[3].re.get(), patternText);
}

// The closed string goes on as code: an operator, a separator or the end of a call follows it
// ("'); os.system(...)", "'+__import__(...)"); "'n' roll" closes into a sentence.
bool closesIntoCode(const std::vector<pyToken>& t) {
  if (t.size() < 3 || t[0].Type != pyTokString) return false;
  switch (t[1].Type) {
    case pyTokRParen:
    case pyTokRBracket:
    case pyTokRBrace:
    case pyTokSemicolon:
    case pyTokComma:
    case pyTokDot:
    case pyTokOperator:
    case pyTokPlus:
    case pyTokPercent:
    case pyTokNewline: return true;
    default: return false;
  }
}

void applyThresholds(const SemanticThresholds& th, double& block, double& soft) {
  if (th.Block > 0) block = th.Block;
  if (th.Soft > 0) soft = th.Soft;
}

}  // namespace

bool pyGateOpens(std::string_view bounded, std::string_view normalized) {
  std::string scratch;
  std::string_view text = pyPatternText(normalized, scratch);
  bool changed = normalized != bounded;
  return gateMatches(bounded) || (changed && matches(pyPreFilter.get(), text)) || serialisationMarker(text) ||
         pyPickleStackGlobalImport(bounded) || (changed && pyPickleStackGlobalImport(normalized)) ||
         pyHasBase64PickleStart(text);
}

PySemanticPolicy defaultPySemanticPolicy() {
  PySemanticPolicy p;
  p.BlockThreshold = kPyDefaultBlock;
  p.SoftThreshold = kPyDefaultSoft;
  p.MethodRisk = {{"GET", 1.0}, {"POST", 1.15}, {"PUT", 1.1}, {"PATCH", 1.1}, {"DELETE", 1.05}};
  return p;
}

ResolvedThresholds resolvePyThresholds(const PySemanticPolicy& policy, std::string_view method,
                                       std::string_view route) {
  double block = policy.BlockThreshold > 0 ? policy.BlockThreshold : kPyDefaultBlock;
  double soft = policy.SoftThreshold > 0 ? policy.SoftThreshold : kPyDefaultSoft;
  if (!policy.MethodThreshold.empty()) {
    std::string key = common::ToUpperASCII(common::TrimSpace(method));
    if (auto it = policy.MethodThreshold.find(key); it != policy.MethodThreshold.end())
      applyThresholds(it->second, block, soft);
  }
  if (!policy.RouteThreshold.empty()) {
    std::string r = common::ToLowerUnicode(common::TrimSpace(route));
    if (!r.empty()) {
      std::vector<std::pair<size_t, const SemanticThresholds*>> hits;
      for (const auto& [key, th] : policy.RouteThreshold) {
        std::string k = common::ToLowerUnicode(key);
        if (r.find(k) != std::string::npos) hits.emplace_back(k.size(), &th);
      }
      std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& hit : hits) applyThresholds(*hit.second, block, soft);
    }
  }
  return {block, std::min(block, soft)};
}

double resolvePyRiskMultiplier(const PySemanticPolicy& policy, std::string_view method) {
  return ResolveRiskMultiplier(policy, method);
}

std::string_view pySeverityFromScore(double score, double blockThreshold) {
  return SeverityFromScore(score, blockThreshold, kPyDefaultBlock);
}

PySemanticResult AnalyzePySemantic(std::string_view payload, std::string_view method, std::string_view route,
                                   std::string_view location, const PySemanticPolicy* policy) {
  PySemanticResult result;
  result.Payload.assign(payload);
  result.Severity.clear();
  std::string_view bounded = payload.substr(0, kPyMaxInput);
  if (common::TrimSpace(bounded).empty()) return result;
  if (!pyGateMayOpen(bounded)) {
    result.Normalized.assign(bounded);  // nothing for the normalisation to undo
    return result;
  }

  pyNormalization norm = pyNormalize(bounded);
  result.Normalized = norm.Text;
  if (!pyGateOpens(bounded, norm.Text)) return result;
  std::string scratch;
  std::string_view text = pyPatternText(norm.Text, scratch);
  bool changed = norm.Text.size() != bounded.size() || norm.Text != bounded;

  PySemanticPolicy fallback;
  if (policy == nullptr) {
    fallback = defaultPySemanticPolicy();
    policy = &fallback;
  }
  ResolvedThresholds th = resolvePyThresholds(*policy, method, route);
  double multiplier = resolvePyRiskMultiplier(*policy, method);
  result.BlockThreshold = th.Block;
  result.SoftThreshold = th.Soft;

  std::string label = location.empty() ? std::string("payload") : std::string(location);
  std::string ctx = pyTruncCtx(bounded);

  std::vector<PySemanticEvidence> ev;
  ev.reserve(kPyMaxEvidence);
  collectPyTokenEvidenceInto(ev, mergeAdjacentPyIdents(tokenizePython(norm.Text)), label, ctx);
  // Code injected into a quoted string closes it first ("x'); os.system('id') #"): read bare,
  // the call is inside a string, so it is read again as spliced after each quote it may close.
  if (ev.empty()) {
    for (char quote : {'\'', '"'}) {
      if (norm.Text.find(quote) == std::string::npos) continue;
      auto tokens = mergeAdjacentPyIdents(tokenizePython(std::string(1, quote) + norm.Text));
      if (closesIntoCode(tokens)) collectPyTokenEvidenceInto(ev, tokens, label, ctx);
    }
  }
  collectPyPickleEvidenceInto(ev, text, label, ctx);
  // Protocols 4 and 5 import with STACK_GLOBAL, which the import pattern cannot see.
  const bool lineImport = std::any_of(ev.begin(), ev.end(), [](const auto& e) { return e.Signal == "pickle_v0_import"; });
  if (!lineImport && (pyPickleStackGlobalImport(bounded) || (changed && pyPickleStackGlobalImport(norm.Text))))
    ev.push_back(newPyEvidence("pickle_v0_import", 5, 3.0, label, ctx));
  collectPySSTIEvidenceInto(ev, text, label, ctx);
  if (norm.NullBytes) ev.push_back(newPyEvidence("null_byte_evasion", 3, 1.5, label, ctx));
  if (norm.HexEscapes) ev.push_back(newPyEvidence("hex_encoding", 2, 1.0, label, ctx));
  if (norm.OctalEscapes) ev.push_back(newPyEvidence("octal_encoding", 2, 1.0, label, ctx));
  if (norm.UnicodeEscapes) ev.push_back(newPyEvidence("unicode_escape", 2, 1.0, label, ctx));
  if (norm.ChrChain) {
    ev.push_back(newPyEvidence("chr_chain_obfuscation", 3, 1.5, label, ctx));
    std::string resolved = common::ToLowerASCII(pyResolveChrChain(norm.Text));
    if (!resolved.empty()) {
      if (const auto* row = pyLookupBuiltin(resolved)) {
        std::string signal = "chr_resolved_";
        signal += row->signal;
        ev.push_back(newPyEvidence(signal, 5, 3.0, label, "chr_chain\u2192" + resolved));
      }
    }
  }
  if (norm.URLPasses >= 2) ev.push_back(newPyEvidence("multi_encoding", 2, 0.75, label, ctx));
  collectPySandboxEvidenceInto(ev, text, label, ctx);
  std::string decoded = pyDecodeBase64Content(norm.Text);
  if (!decoded.empty()) {
    size_t first = ev.size();
    collectPyTokenEvidenceInto(ev, mergeAdjacentPyIdents(tokenizePython(decoded)), label + "_decoded", ctx);
    for (size_t i = first; i < ev.size(); ++i) ev[i].Signal.insert(0, "decoded_");
  }
  // A pickle carried as base64 (a session cookie, a form field) is the same stream once decoded.
  if (pyBase64PickleImport(text)) ev.push_back(newPyEvidence("decoded_pickle_v0_import", 5, 3.0, label + "_decoded", ctx));
  collectPyRegexFallbackInto(ev, text, label, ctx);

  // An escape or a NUL byte hides a payload; with nothing else found there is none to hide
  // (a binary upload, a regular expression's \x escapes).
  if (std::all_of(ev.begin(), ev.end(), [](const auto& e) { return IsEncodingSignal(e.Signal); })) ev.clear();
  if (ev.size() > kPyMaxEvidence) ev.resize(kPyMaxEvidence);
  if (ev.empty()) return result;

  // Each signal counts once, at its highest weight.
  std::unordered_map<std::string_view, double> best;
  best.reserve(ev.size());
  for (const auto& e : ev) {
    auto [it, inserted] = best.emplace(e.Signal, e.Weight);
    if (!inserted && e.Weight > it->second) it->second = e.Weight;
  }
  double sum = 0;
  for (const auto& e : ev) {
    auto it = best.find(e.Signal);
    if (it != best.end()) {
      sum += it->second;
      best.erase(it);
    }
  }
  result.Score = sum * multiplier;

  std::stable_sort(ev.begin(), ev.end(),
                   [](const PySemanticEvidence& a, const PySemanticEvidence& b) { return a.Weight > b.Weight; });
  result.Evidence = std::move(ev);
  result.TopSignal = result.Evidence.front().Signal;
  result.Severity = std::string(pySeverityFromScore(result.Score, th.Block));
  result.Block = result.Score >= th.Block;
  result.Soft = result.Block || result.Score >= th.Soft;
  return result;
}

std::string pySignalToMatchDetail(std::string_view signal) {
  if (std::string_view fixed = pyLookupMatchDetail(signal); !fixed.empty()) return std::string(fixed);
  if (signal.starts_with("decoded_")) return "python_decoded_" + std::string(signal.substr(8));
  if (signal.starts_with("chr_resolved_")) return "python_chr_resolved";
  if (signal.starts_with("decorator_")) return "python_decorator_abuse";
  return "python_" + std::string(signal);
}

}  // namespace quarn::analyzers
