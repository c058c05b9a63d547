/*
 * Turns an analyzer's raw evidence into a verdict: records are built with bounded fields, folded
 * to one per signal, summed, scaled by the method's risk and compared with thresholds that method
 * and route may override. The scoring step relies on the folding for its order, since the first
 * record supplies the top signal. Separate text helpers recognise a raw HTTP request, return what
 * trails its first line and count the words of prose in a text.
 */
#include "analyzers/scheme/scheme.h"

#include <algorithm>
#include <unordered_map>

#include "analyzers/scheme/patterns.h"
#include "common/unicode.h"

namespace quarn::analyzers {

SemanticEvidence NewEvidence(std::string_view signal, double confidence, double weight, std::string_view location,
                             std::string_view context) {
  SemanticEvidence e;
  e.Signal = std::string(signal);
  // A confidence of 5 is stored as 1 and one of -0.2 as 0, so strength never exceeds a positive
  // weight.
  e.Confidence = confidence < 0 ? 0 : (confidence > 1 ? 1 : confidence);
  e.Weight = weight;
  e.Location = location.empty() ? std::string("payload") : std::string(location);
  std::string_view trimmed = common::TrimSpace(context);
  // Trimming comes before the cut, so leading blanks don't use up the 160 bytes.
  e.Context = std::string(trimmed.substr(0, kEvidenceContextMax));
  return e;
}

// Up to 8 records are folded by scanning the kept list, larger inputs through a hash index; both
// replace a kept record only when the new one is strictly stronger, so the first wins a tie.
std::vector<SemanticEvidence> CollapseEvidence(std::vector<SemanticEvidence> evidence) {
  if (evidence.size() <= 1) return evidence;
  std::vector<SemanticEvidence> kept;
  kept.reserve(evidence.size());
  if (evidence.size() <= 8) {
    for (auto& e : evidence) {
      auto it = std::find_if(kept.begin(), kept.end(), [&](const SemanticEvidence& k) { return k.Signal == e.Signal; });
      if (it == kept.end()) {
        kept.push_back(std::move(e));
      } else if (e.Strength() > it->Strength()) {
        *it = std::move(e);
      }
    }
  } else {
    // The keys are views into the Signal strings held by kept. The reserve above keeps that vector
    // from reallocating, which would move short strings and leave the keys dangling.
    std::unordered_map<std::string_view, size_t> index;
    index.reserve(evidence.size());
    for (auto& e : evidence) {
      auto it = index.find(e.Signal);
      if (it == index.end()) {
        kept.push_back(std::move(e));
        // The key is taken from the stored record, because e.Signal has just been moved from.
        index.emplace(kept.back().Signal, kept.size() - 1);
      } else if (e.Strength() > kept[it->second].Strength()) {
        // keep the key's storage alive: replace fields, the signal is equal
        auto& slot = kept[it->second];
        slot.Confidence = e.Confidence;
        slot.Weight = e.Weight;
        slot.Location = std::move(e.Location);
        slot.Context = std::move(e.Context);
      }
    }
  }
  // Signals are unique by now, so the name settles equal strengths and the order does not depend
  // on the order of the input.
  std::sort(kept.begin(), kept.end(), [](const SemanticEvidence& a, const SemanticEvidence& b) {
    double sa = a.Strength(), sb = b.Strength();
    if (sa != sb) return sa > sb;
    return a.Signal < b.Signal;
  });
  return kept;
}

ResolvedThresholds ResolveThresholds(const SemanticPolicy& policy, std::string_view method, std::string_view route,
                                     SchemeDefaults defaults) {
  double block = policy.BlockThreshold > 0 ? policy.BlockThreshold : defaults.Block;
  double soft = policy.SoftThreshold > 0 ? policy.SoftThreshold : defaults.Soft;
  // Matters when an override raises only the block threshold: from block 3 and soft 5, a method
  // entry with block 10 ends at 10 and 3 with this clamp, but at 10 and 5 without it.
  if (defaults.ClampSoftFirst && soft > block) soft = block;
  if (!policy.MethodThreshold.empty()) {
    std::string key = common::ToUpperASCII(common::TrimSpace(method));
    if (auto it = policy.MethodThreshold.find(key); it != policy.MethodThreshold.end()) {
      // Each field overrides on its own, so an entry that sets only Soft keeps the block threshold
      // found so far.
      if (it->second.Block > 0) block = it->second.Block;
      if (it->second.Soft > 0) soft = it->second.Soft;
    }
  }
  if (!policy.RouteThreshold.empty()) {
    std::string r = common::ToLowerASCII(common::TrimSpace(route));
    std::vector<std::pair<size_t, const SemanticThresholds*>> matches;
    for (const auto& [key, th] : policy.RouteThreshold) {
      // An empty key would be a prefix of every route, so it is passed over.
      if (key.empty()) continue;
      if (r.size() >= key.size() && common::EqualFoldASCII(std::string_view(r).substr(0, key.size()), key))
        matches.emplace_back(key.size(), &th);
    }
    // With "/api" and "/api/login" both matching, the longer key is applied last and overwrites
    // what it sets; a field it leaves unset keeps the value from "/api".
    std::stable_sort(matches.begin(), matches.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [len, th] : matches) {
      if (th->Block > 0) block = th->Block;
      if (th->Soft > 0) soft = th->Soft;
    }
  }
  // Soft is held at or below block, so a score that blocks also reaches the soft threshold.
  return {block, std::min(block, soft)};
}

// An unknown method, or an entry of 0 or less, gives 1, so a policy entry cannot zero or negate a
// score.
double ResolveRiskMultiplier(const SemanticPolicy& policy, std::string_view method) {
  if (policy.MethodRisk.empty()) return 1;
  std::string key = common::ToUpperASCII(common::TrimSpace(method));
  auto it = policy.MethodRisk.find(key);
  if (it != policy.MethodRisk.end() && it->second > 0) return it->second;
  return 1;
}

bool IsEncodingSignal(std::string_view signal) {
  for (std::string_view s : {"null_byte_evasion", "hex_encoding", "octal_encoding", "unicode_escape", "multi_encoding"}) {
    if (signal == s) return true;
  }
  return false;
}

std::string_view SeverityFromScore(double score, double blockThreshold, double defaultBlock) {
  double denom = blockThreshold > 0 ? blockThreshold : defaultBlock;
  // Against a threshold of 3, a score of 3.75 gives 1.25 and is critical, while 2 gives about 0.67
  // and is medium. Without a positive threshold the ratio is 0, hence low.
  double ratio = denom > 0 ? score / denom : 0;
  if (ratio >= 1.25) return "critical";
  if (ratio >= 1) return "high";
  if (ratio >= 0.6) return "medium";
  return "low";
}

void ScoreResult(SemanticResult& result, std::vector<SemanticEvidence> evidence, const SemanticPolicy& policy,
                 std::string_view method, std::string_view route, SchemeDefaults defaults) {
  ResolvedThresholds th = ResolveThresholds(policy, method, route, defaults);
  result.BlockThreshold = th.Block;
  result.SoftThreshold = th.Soft;
  // Folding must come before the sum, or a signal reported twice would count twice.
  result.Evidence = CollapseEvidence(std::move(evidence));
  if (result.Evidence.empty()) {
    result.Score = 0;
    result.Block = result.Soft = false;
    result.TopSignal.clear();
    result.Severity = "low";
    return;
  }
  double sum = 0;
  // Confidence scales the weight: weight 3 at confidence 0.5 adds 1.5, and a method risk of 1.15
  // then makes the score 1.725.
  for (const auto& e : result.Evidence) sum += e.Weight * e.Confidence;
  result.Score = sum * ResolveRiskMultiplier(policy, method);
  result.Block = result.Score >= th.Block;
  result.Soft = result.Score >= th.Soft;
  result.TopSignal = result.Evidence.front().Signal;
  result.Severity = std::string(SeverityFromScore(result.Score, th.Block, defaults.Block));
}

namespace {

const StartupPattern kRequestLine("request line", R"((?i)^\s*(GET|POST|PUT|PATCH|DELETE|HEAD|OPTIONS|CONNECT)\s+.*\s+HTTP/)");

}  // namespace

bool LooksLikeHTTPRequest(std::string_view text) {
  if (text.size() < 20) return false;
  // The pattern needs a method's first letter after the leading blanks; most texts fail there,
  // for less than the pattern's set-up costs.
  size_t first = text.find_first_not_of("\t\n\f\r ");
  // These are the first letters of the methods in kRequestLine, in both cases; a method added
  // there with a new initial needs its letter here too, or it is rejected before the pattern runs.
  if (first == std::string_view::npos || std::string_view("GPDHOCgpdhoc").find(text[first]) == std::string_view::npos)
    return false;
  // Only a text that begins with a request line counts. A CRLF and a header word anywhere is
  // not enough: "x;cat /etc/passwd\r\nHost: y" and multipart bodies would escape the scan.
  return RE2::PartialMatch(text, *kRequestLine);
}

std::string_view AfterRequestLine(std::string_view text) {
  std::string_view line = text.substr(0, text.find_first_of("\r\n"));
  size_t version = std::string_view::npos;
  // The loop runs on after a hit, so the last "HTTP/" on the line counts: one inside the request
  // path does not pass for the protocol version.
  for (size_t at = 0; at + 5 <= line.size(); ++at)
    if (common::EqualFoldASCII(line.substr(at, 5), "HTTP/")) version = at;
  if (version == std::string_view::npos) return {};
  size_t end = version + 5;
  while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == '.')) ++end;
  return line.substr(end);
}

namespace {

bool isProseSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isOpening(char c) { return c == '(' || c == '[' || c == '{' || c == '<' || c == '"' || c == '\''; }
bool isClosing(char c) {
  return c == '.' || c == ',' || c == ';' || c == '!' || c == '?' || c == ')' || c == ']' || c == '}' || c == '>' ||
         c == '"' || c == '\'';
}

}  // namespace

// Each piece is checked for being a key, stripped of outer punctuation, then counted only if what
// remains is all letters. So "(hello," is a word, while "/etc/passwd" and "x1" are not.
size_t CountProseWords(std::string_view text, size_t enough) {
  size_t words = 0, pos = 0;
  while (pos < text.size() && words < enough) {
    size_t end = pos;
    while (end < text.size() && !isProseSpace(text[end])) ++end;
    std::string_view piece = text.substr(pos, end - pos);
    pos = end + 1;
    // Two blanks in a row give an empty piece, which has to be skipped before back() is called on
    // it.
    if (piece.empty() || piece.back() == ':' || piece.back() == '=') continue;
    while (!piece.empty() && isOpening(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isClosing(piece.back())) piece.remove_suffix(1);
    // The size is in bytes: a lone ASCII letter is dropped, but a single accented letter takes two
    // bytes in UTF-8 and passes.
    if (piece.size() < 2) continue;
    bool letters = std::all_of(piece.begin(), piece.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
    });
    if (!letters) continue;
    // scripts written without spaces (Japanese, Chinese) put a clause in one piece: a word for
    // every two of their three-byte characters
    bool ascii = std::all_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Six three-byte characters make 18 bytes and add 3 words, while "café" has 5 bytes and is
    // lifted to 1. One piece can thus carry the total past enough.
    words += ascii ? 1 : std::max<size_t>(1, piece.size() / 6);
  }
  return words;
}

}  // namespace quarn::analyzers
