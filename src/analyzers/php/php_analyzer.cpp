#include "analyzers/php/php_analyzer.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "analyzers/php/php_evidence.h"
#include "analyzers/php/php_lexer.h"
#include "analyzers/php/php_normalize.h"
#include "analyzers/php/php_tables.h"
#include "common/byte_word_gate.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

void append(std::vector<PHPSemanticEvidence>& into, std::vector<PHPSemanticEvidence> more) {
  into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// The closed string goes on as code: an operator, a separator or the end of a call follows it
// ("'; system(...)", "').phpinfo()"); "`time' is a program" closes into a sentence.
bool closesIntoCode(const std::vector<phpToken>& t) {
  if (t.size() < 3 || t[0].Type != phpTokString) return false;
  switch (t[1].Type) {
    case phpTokSemicolon:
    case phpTokRParen:
    case phpTokRBracket:
    case phpTokComma:
    case phpTokDot:
    case phpTokOperator:
    case phpTokCloseTag: return true;
    default: return false;
  }
}

void applyEntry(const PHPSemanticThresholds& th, double& block, double& soft) {
  if (th.Block > 0) block = th.Block;
  if (th.Soft > 0) soft = th.Soft;
}

}  // namespace

PHPSemanticPolicy defaultPHPSemanticPolicy() {
  PHPSemanticPolicy p;
  p.BlockThreshold = kPHPDefaultBlock;
  p.SoftThreshold = kPHPDefaultSoft;
  p.MethodRisk = {{"GET", 1.0}, {"POST", 1.15}, {"PUT", 1.1}, {"PATCH", 1.1}, {"DELETE", 1.05}};
  return p;
}

ResolvedThresholds resolvePHPThresholds(const PHPSemanticPolicy& policy, std::string_view method,
                                        std::string_view route) {
  double block = policy.BlockThreshold > 0 ? policy.BlockThreshold : kPHPDefaultBlock;
  double soft = policy.SoftThreshold > 0 ? policy.SoftThreshold : kPHPDefaultSoft;
  if (!policy.MethodThreshold.empty()) {
    auto it = policy.MethodThreshold.find(common::ToUpperASCII(common::TrimSpace(method)));
    if (it != policy.MethodThreshold.end()) applyEntry(it->second, block, soft);
  }
  std::string r = common::ToLowerASCII(common::TrimSpace(route));
  if (!r.empty() && !policy.RouteThreshold.empty()) {
    // Several keys may occur in one route; shorter keys apply first so the most specific wins.
    std::vector<std::pair<size_t, const PHPSemanticThresholds*>> hits;
    for (const auto& [key, th] : policy.RouteThreshold) {
      if (r.find(common::ToLowerASCII(key)) != std::string::npos) hits.emplace_back(key.size(), &th);
    }
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& hit : hits) applyEntry(*hit.second, block, soft);
  }
  return {block, std::min(block, soft)};
}

double resolvePHPRiskMultiplier(const PHPSemanticPolicy& policy, std::string_view method) {
  auto it = policy.MethodRisk.find(common::ToUpperASCII(common::TrimSpace(method)));
  if (it != policy.MethodRisk.end() && it->second > 0) return it->second;
  return 1;
}

std::string_view phpSeverityFromScore(double score, double blockThreshold) {
  return SeverityFromScore(score, blockThreshold, kPHPDefaultBlock);
}

std::string phpSignalToMatchDetail(std::string_view signal) {
  if (std::string_view d = phpMatchDetailOf(signal); !d.empty()) return std::string(d);
  if (signal.starts_with("decoded_")) return "php_decoded_" + std::string(signal.substr(8));
  if (signal.starts_with("chr_resolved_")) return "php_chr_resolved";
  return "php_" + std::string(signal);
}

bool phpGateMayOpen(std::string_view raw) {
  // < (open tag, heredoc, script), $ (superglobals, variable calls), ( (calls), \ (escapes,
  // namespaced calls), : (serialised objects, stream wrappers), { (templates), ` (shell), quotes
  // (include 'x'), and % (its decoding may spell any of them)
  static constexpr common::ByteWordGate<0> kGate("<$(\\:{`'\"%", {}, false);
  return kGate.Hits(raw);
}

bool phpPreFilter(std::string_view raw, std::string_view normalized) {
  if (RE2::PartialMatch(raw, *kPHPGate)) return true;
  return normalized != raw && RE2::PartialMatch(normalized, *kPHPGate);
}

PHPSemanticResult AnalyzePHPSemantic(std::string_view payload, std::string_view method, std::string_view route,
                                     std::string_view location, const PHPSemanticPolicy* policy) {
  PHPSemanticResult result;
  result.Severity.clear();
  // The default policy never changes, so one shared immutable copy serves every call.
  static const PHPSemanticPolicy kDefaults = defaultPHPSemanticPolicy();
  const PHPSemanticPolicy& pol = policy == nullptr ? kDefaults : *policy;

  result.Payload = std::string(payload);
  const std::string_view raw = payload.substr(0, kPHPMaxInput);
  if (common::TrimSpace(raw).empty()) return result;
  if (!phpGateMayOpen(raw)) {
    // what the normalisation leaves of such a text: the text without its NUL bytes
    result.Normalized.assign(raw);
    std::erase(result.Normalized, '\0');
    return result;
  }

  phpNormalized norm = phpNormalize(raw);
  result.Normalized = norm.Text;
  const std::string_view text = result.Normalized;
  if (!phpPreFilter(raw, text)) return result;

  const ResolvedThresholds th = resolvePHPThresholds(pol, method, route);
  result.BlockThreshold = th.Block;
  result.SoftThreshold = th.Soft;
  const double risk = resolvePHPRiskMultiplier(pol, method);
  const std::string label = location.empty() ? std::string("payload") : std::string(location);

  std::vector<PHPSemanticEvidence> ev;
  append(ev, collectPHPTokenEvidence(mergeAdjacentIdents(tokenizePHP(text)), text, label, raw));
  // Code injected into a quoted string first closes it ("'); phpinfo(); //"): read bare, the
  // code is inside a string, so it is read again as spliced after each quote it may close.
  if (ev.empty()) {
    for (char quote : {'\'', '"'}) {
      if (text.find(quote) == std::string_view::npos) continue;
      std::string spliced(1, quote);
      spliced += text;
      auto tokens = mergeAdjacentIdents(tokenizePHP(spliced));
      if (!closesIntoCode(tokens)) continue;
      // A value that closes the string and the call around it and goes straight on with a word
      // (`')print(...)`) starts a statement of its own there, as it would after a ";".
      size_t closers = 1;
      while (closers < tokens.size() && (tokens[closers].Type == phpTokRParen || tokens[closers].Type == phpTokRBracket))
        ++closers;
      if (closers > 1 && closers < tokens.size() && tokens[closers].Type == phpTokIdent)
        tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(closers), phpToken{phpTokSemicolon, ";"});
      append(ev, collectPHPTokenEvidence(tokens, spliced, label, raw));
    }
  }
  append(ev, collectPHPSerializationEvidence(text, label, raw));
  append(ev, collectPHPTemplateEvidence(text, label, raw));
  {
    const std::string ctx = truncCtx(raw);
    auto record = [&](std::string_view signal, double confidence, double weight) {
      ev.push_back(newPHPEvidence(signal, confidence, weight, label, ctx));
    };
    if (norm.HadNull) record("null_byte_evasion", 3, 1.5);
    if (norm.HadHex) record("hex_encoding", 2, 1.0);
    if (norm.HadOctal) record("octal_encoding", 2, 1.0);
    if (norm.HadUnicode) record("unicode_escape", 2, 1.0);
    if (norm.HadChrChain) {
      record("chr_chain_obfuscation", 3, 1.5);
      std::string name = common::ToLowerASCII(phpResolveChrChain(text));
      if (const phpFuncClass* cls = phpFuncClasses(name)) {
        ev.push_back(newPHPEvidence("chr_resolved_" + std::string(cls->signal), 5, 3.0, label,
                                    "chr_chain\u2192" + name));
      }
    }
    if (norm.DecodePasses >= 2) record("multi_encoding", 2, 0.75);
  }
  append(ev, collectPHPRegexFallback(text, label, raw));
  if (std::string decoded = phpDecodeBase64Content(text); !decoded.empty()) {
    auto inner = collectPHPTokenEvidence(mergeAdjacentIdents(tokenizePHP(decoded)), decoded, label + "_decoded", raw);
    for (auto& e : inner) e.Signal = "decoded_" + e.Signal;
    append(ev, std::move(inner));
  }

  // An escape or a NUL byte hides a payload; with nothing else found there is none to hide
  // (a binary upload, a regular expression's \x escapes).
  if (std::all_of(ev.begin(), ev.end(), [](const auto& e) { return IsEncodingSignal(e.Signal); })) ev.clear();
  if (ev.size() > kPHPMaxEvidence) ev.resize(kPHPMaxEvidence);
  if (ev.empty()) return result;

  // Each distinct signal counts once, with its heaviest record.
  std::vector<std::pair<std::string_view, double>> best;
  for (const auto& e : ev) {
    auto it = std::find_if(best.begin(), best.end(), [&](const auto& b) { return b.first == e.Signal; });
    if (it == best.end()) {
      best.emplace_back(e.Signal, e.Weight);
    } else if (e.Weight > it->second) {
      it->second = e.Weight;
    }
  }
  double sum = 0;
  for (const auto& b : best) sum += b.second;
  result.Score = sum * risk;

  std::stable_sort(ev.begin(), ev.end(), [](const auto& a, const auto& b) { return a.Weight > b.Weight; });
  result.Evidence = std::move(ev);
  result.TopSignal = result.Evidence.front().Signal;
  result.Severity = std::string(phpSeverityFromScore(result.Score, th.Block));
  result.Block = result.Score >= th.Block;
  result.Soft = result.Block || result.Score >= th.Soft;
  return result;
}

}  // namespace quarn::analyzers
