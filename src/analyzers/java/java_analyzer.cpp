/*
 * Scores a text for signs of Java payloads, putting gates ahead of the costly work. A text that
 * passes them is normalized, split into tokens and scanned for patterns, and ten phases turn these
 * into evidence. The evidence is reduced to one record per signal, capped, summed and multiplied
 * by the method's risk. The score is then read against thresholds that start from the policy and
 * may be replaced by a method entry, then by a route entry.
 */
#include "analyzers/java/java_analyzer.h"

#include <algorithm>
#include <unordered_map>

#include "analyzers/java/java_lexer.h"
#include "analyzers/java/java_match.h"
#include "analyzers/java/java_patterns.h"
#include "analyzers/java/java_phases.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

constexpr double kJavaDefaultBlock = 3.0;
constexpr double kJavaDefaultSoft = 1.5;
// Multiplies the block threshold in force, not the default one: with a block of 3.0 a score is
// critical from 4.5.
constexpr double kJavaCriticalFactor = 1.5;

const JavaSemanticPolicy& defaultPolicyRef() {
  // Built once and kept for the whole run, because EffectivePolicy points into its maps; a
  // temporary would leave those pointers dangling.
  static const JavaSemanticPolicy policy = defaultJavaSemanticPolicy();
  return policy;
}

// A given policy overrides the defaults field by field: thresholds when above 0, maps when
// they hold an entry (a taken map replaces the default map whole).
struct EffectivePolicy {
  double Block;
  double Soft;
  const std::map<std::string, JavaSemanticThresholds>* MethodThreshold;
  const std::map<std::string, JavaSemanticThresholds>* RouteThreshold;
  const std::map<std::string, double>* MethodRisk;
};

// The maps are borrowed, not copied, so a given policy must outlive the result and stay unchanged
// while it is in use.
EffectivePolicy effectivePolicy(const JavaSemanticPolicy* given) {
  const JavaSemanticPolicy& d = defaultPolicyRef();
  EffectivePolicy p{d.BlockThreshold, d.SoftThreshold, &d.MethodThreshold, &d.RouteThreshold, &d.MethodRisk};
  if (!given) return p;
  if (given->BlockThreshold > 0) p.Block = given->BlockThreshold;
  if (given->SoftThreshold > 0) p.Soft = given->SoftThreshold;
  if (!given->MethodThreshold.empty()) p.MethodThreshold = &given->MethodThreshold;
  if (!given->RouteThreshold.empty()) p.RouteThreshold = &given->RouteThreshold;
  if (!given->MethodRisk.empty()) p.MethodRisk = &given->MethodRisk;
  return p;
}

void append(JavaEvidenceList& all, JavaEvidenceList part) {
  all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
}

}  // namespace

JavaSemanticPolicy defaultJavaSemanticPolicy() {
  JavaSemanticPolicy p;
  p.BlockThreshold = kJavaDefaultBlock;
  p.SoftThreshold = kJavaDefaultSoft;
  p.MethodRisk = {{"GET", 1.0}, {"POST", 1.15}, {"PUT", 1.1}, {"PATCH", 1.1}, {"DELETE", 1.05}};
  return p;
}

std::string javaSignalToMatchDetail(std::string_view signal) {
  for (std::string_view prefix : {"java_class_", "java_method_", "java_fqcn_", "java_chain_"}) {
    if (signal.starts_with(prefix)) return "java_" + std::string(signal.substr(prefix.size()));
  }
  return std::string(signal);
}

std::vector<JavaSemanticEvidence> javaDeduplicateEvidence(std::vector<JavaSemanticEvidence> evidence) {
  std::vector<JavaSemanticEvidence> kept;
  kept.reserve(evidence.size());
  std::unordered_map<std::string, size_t> index;
  index.reserve(evidence.size());
  for (auto& e : evidence) {
    // The slot number is taken before the push, so it equals the index the new record will get.
    // For a signal seen before, try_emplace changes nothing and it leads to the record already
    // kept.
    auto [it, inserted] = index.try_emplace(e.Signal, kept.size());
    if (inserted) {
      kept.push_back(std::move(e));
    } else if (e.Strength() > kept[it->second].Strength()) {
      // Replaced in place, so the slots stored in index stay right and the signal keeps its first
      // position.
      kept[it->second] = std::move(e);
    }
  }
  return kept;
}

void javaCapSignals(std::vector<JavaSemanticEvidence>& evidence) {
  // Up to the limit the order of discovery stands. TopSignal is later read from the front, so it
  // follows whichever order this function leaves.
  if (evidence.size() <= kJavaMaxSignals) return;
  // Stable, so equal strengths keep their order of discovery.
  std::stable_sort(evidence.begin(), evidence.end(),
                   [](const JavaSemanticEvidence& a, const JavaSemanticEvidence& b) { return a.Strength() > b.Strength(); });
  evidence.resize(kJavaMaxSignals);
}

JavaSemanticResult AnalyzeJavaSemantic(std::string_view payload, std::string_view method, std::string_view route,
                                       std::string_view /*location*/, const JavaSemanticPolicy* policy) {
  const EffectivePolicy p = effectivePolicy(policy);
  JavaSemanticResult result;
  result.Payload = std::string(payload);
  result.Severity.clear();
  // Set before the early returns, so a text without evidence still reports the policy's
  // thresholds. Method and route entries are applied only once there is a score.
  result.BlockThreshold = p.Block;
  result.SoftThreshold = p.Soft;

  // Only this leading part is analyzed, while result.Payload holds the whole text.
  const std::string_view cut = payload.substr(0, std::min(payload.size(), kJavaMaxPayload));
  if (common::TrimSpace(cut).empty()) return result;

  const bool rawGate = javadetail::matches(kJavaGate, cut);
  std::string normalized = normalizeJavaInput(cut);
  // a text that normalizes to itself has had its gate already
  if (!rawGate && (normalized == cut || !javadetail::matches(kJavaGate, normalized)) &&
      !isJavaBeansXMLPayload(normalized))
    return result;
  if (!javaMayHoldEvidence(cut, normalized)) {
    // Past the gate the normalized text is reported even when there is no evidence; the returns
    // above leave Normalized unset.
    result.Normalized = std::move(normalized);
    return result;
  }

  const std::vector<javaToken> tokens = javaMergeAdjacentIdents(tokenizeJava(normalized));
  const std::string lower = common::ToLowerUnicode(normalized);

  const JavaPatternHits hits = ScanJavaPatterns(normalized);
  const JavaPatternHits* h = &hits;

  JavaEvidenceList evidence = javaPhase1TokenEvidence(tokens, lower);
  append(evidence, javaPhase2JNDI(normalized, lower, h));
  append(evidence, javaPhase3ExpressionLanguage(normalized, lower, h));
  append(evidence, javaPhase4Deserialization(normalized, lower, cut, h));
  append(evidence, javaPhase5Reflection(normalized, lower, h));
  append(evidence, javaPhase6Obfuscation(cut, normalized, lower, tokens, h));
  append(evidence, javaPhase7Scripting(normalized, lower, h));
  append(evidence, javaPhase8XML(normalized, lower, h));
  append(evidence, javaPhase9Templates(normalized, lower, h));
  append(evidence, javaPhase10Regex(normalized, lower, h));
  // Moved only after the last phase, since the phases read normalized until then.
  result.Normalized = std::move(normalized);

  // Duplicates go before the cap, so repeats take none of the limited places, and before the sum,
  // so a signal counts once however many phases found it.
  evidence = javaDeduplicateEvidence(std::move(evidence));
  javaCapSignals(evidence);
  result.Evidence = std::move(evidence);
  if (result.Evidence.empty()) return result;

  double sum = 0;
  for (const auto& e : result.Evidence) sum += e.Confidence * e.Weight;
  // Upper-cased to match keys such as "POST", so "post" finds the same entry; a policy key in
  // lower case is never found.
  const std::string methodKey = common::ToUpperASCII(method);
  double risk = 1.0;
  // A risk of 0 or less reads as 1, as in every other analyzer: it is not a way to turn Java off.
  if (!method.empty()) {
    if (auto it = p.MethodRisk->find(methodKey); it != p.MethodRisk->end() && it->second > 0) risk = it->second;
  }
  // With default settings, evidence summing to 2.8 scores 3.22 for POST (risk 1.15) and reaches
  // the block threshold of 3.0, while for GET (risk 1.0) it stays at 2.8 and is only soft.
  const double score = sum * risk;

  // An entry field of 0 or less is "not set" (a rules document may give only one of the two):
  // taking it as a threshold of 0 would block every text with any trace of Java.
  double block = p.Block, soft = p.Soft;
  auto apply = [&](const JavaSemanticThresholds& t) {
    if (t.Block > 0) block = t.Block;
    if (t.Soft > 0) soft = t.Soft;
  };
  if (!method.empty()) {
    if (auto it = p.MethodThreshold->find(methodKey); it != p.MethodThreshold->end()) apply(it->second);
  }
  // Applied after the method entry, so the route wins for each field it sets: a method entry of
  // block 5, soft 2 and a route entry of block 4, soft 0 give block 4, soft 2. The route must
  // equal the key exactly.
  if (!route.empty()) {
    if (auto it = p.RouteThreshold->find(std::string(route)); it != p.RouteThreshold->end()) apply(it->second);
  }

  result.Score = score;
  result.BlockThreshold = block;
  result.SoftThreshold = soft;
  // Tested from the highest level down, since a critical score also passes the lower tests.
  if (score >= kJavaCriticalFactor * block) {
    result.Severity = "critical";
  } else if (score >= block) {
    result.Severity = "high";
  } else if (score >= soft) {
    result.Severity = "medium";
  } else if (score > 0) {
    result.Severity = "low";
  }
  result.TopSignal = result.Evidence.front().Signal;
  if (score >= block) {
    // A blocking score sets Soft as well, so a caller that checks only Soft still sees it.
    result.Block = result.Soft = true;
  } else if (score >= soft) {
    result.Soft = true;
  }
  return result;
}

}  // namespace quarn::analyzers
