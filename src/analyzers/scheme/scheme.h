#pragma once
// The shared shape of the semantic analyzers: weighted evidence, thresholds, policy and the
// ten-field result, with the collapse, threshold, risk and severity procedures. Every analyzer
// uses these with its own constants (default thresholds, default policy).
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::analyzers {

struct SemanticEvidence {
  std::string Signal;
  double Confidence = 0;
  double Weight = 0;
  std::string Location;
  std::string Context;

  double Strength() const { return Confidence * Weight; }
};

struct SemanticThresholds {
  double Block = 0;  // 0 or less: not set
  double Soft = 0;
};

struct SemanticPolicy {
  double BlockThreshold = 0;  // 0 or less: the analyzer's default
  double SoftThreshold = 0;
  std::map<std::string, SemanticThresholds> MethodThreshold;  // exact, upper-case method keys
  std::map<std::string, SemanticThresholds> RouteThreshold;   // route prefixes, any case
  std::map<std::string, double> MethodRisk;                   // exact, upper-case method keys
};

struct SemanticResult {
  std::string Payload;
  std::string Normalized;
  std::vector<SemanticEvidence> Evidence;  // folded, strongest first
  double Score = 0;
  std::string Severity = "low";
  bool Block = false;
  bool Soft = false;
  std::string TopSignal;
  double BlockThreshold = 0;
  double SoftThreshold = 0;
};

// One name per analyzer, one shape for all.
using SQLSemanticEvidence = SemanticEvidence;
using XSSSemanticEvidence = SemanticEvidence;
using CMDSemanticEvidence = SemanticEvidence;
using LFISemanticEvidence = SemanticEvidence;
using SSRFSemanticEvidence = SemanticEvidence;
using PHPSemanticEvidence = SemanticEvidence;
using PySemanticEvidence = SemanticEvidence;
using JavaSemanticEvidence = SemanticEvidence;

using SQLSemanticThresholds = SemanticThresholds;
using XSSSemanticThresholds = SemanticThresholds;
using CMDSemanticThresholds = SemanticThresholds;
using LFISemanticThresholds = SemanticThresholds;
using SSRFSemanticThresholds = SemanticThresholds;
using PHPSemanticThresholds = SemanticThresholds;
using PySemanticThresholds = SemanticThresholds;
using JavaSemanticThresholds = SemanticThresholds;

using SQLSemanticPolicy = SemanticPolicy;
using XSSSemanticPolicy = SemanticPolicy;
using CMDSemanticPolicy = SemanticPolicy;
using LFISemanticPolicy = SemanticPolicy;
using SSRFSemanticPolicy = SemanticPolicy;
using PHPSemanticPolicy = SemanticPolicy;
using PySemanticPolicy = SemanticPolicy;
using JavaSemanticPolicy = SemanticPolicy;

using SQLSemanticResult = SemanticResult;
using XSSSemanticResult = SemanticResult;
using CMDSemanticResult = SemanticResult;
using LFISemanticResult = SemanticResult;
using SSRFSemanticResult = SemanticResult;
using PHPSemanticResult = SemanticResult;
using PySemanticResult = SemanticResult;
using JavaSemanticResult = SemanticResult;

// The constants an injection analyzer plugs into the scheme.
struct SchemeDefaults {
  double Block = 0;
  double Soft = 0;
  // Lower the soft threshold to the block threshold before the method and route overrides
  // too, not only at the end (the XSS analyzer's way).
  bool ClampSoftFirst = false;
};

inline constexpr size_t kEvidenceContextMax = 160;

// New evidence: confidence clamped to [0,1]; context trimmed of white space and cut to 160
// bytes; an empty location becomes "payload".
SemanticEvidence NewEvidence(std::string_view signal, double confidence, double weight, std::string_view location,
                             std::string_view context);

// Keeps the strongest record per signal (the first on ties) and orders by strength, then signal.
std::vector<SemanticEvidence> CollapseEvidence(std::vector<SemanticEvidence> evidence);

struct ResolvedThresholds {
  double Block = 0;
  double Soft = 0;
};

// Thresholds in force for a method and route. When several route prefixes match, the longer
// prefix applies later and so wins.
ResolvedThresholds ResolveThresholds(const SemanticPolicy& policy, std::string_view method, std::string_view route,
                                     SchemeDefaults defaults);

// The method-risk factor: the entry under the trimmed, upper-cased method when above 0, else 1.
double ResolveRiskMultiplier(const SemanticPolicy& policy, std::string_view method);

// "critical" (ratio >= 1.25), "high" (>= 1), "medium" (>= 0.6) or "low", with ratio = score /
// block threshold (the default block threshold when the resolved one is 0 or less).
std::string_view SeverityFromScore(double score, double blockThreshold, double defaultBlock);

// The code analyzers' records of an escape or a NUL byte in the input ("null_byte_evasion",
// "hex_encoding", "octal_encoding", "unicode_escape", "multi_encoding"). They hide a payload, so
// alone they are no finding.
bool IsEncodingSignal(std::string_view signal);

// Fills Evidence (collapsed), Score, Block, Soft, TopSignal, Severity and the thresholds of a
// result whose Payload and Normalized are already set.
void ScoreResult(SemanticResult& result, std::vector<SemanticEvidence> evidence, const SemanticPolicy& policy,
                 std::string_view method, std::string_view route, SchemeDefaults defaults);

// True when the text looks like a raw HTTP request.
bool LooksLikeHTTPRequest(std::string_view text);

// Words of a sentence in a text, counted up to enough: pieces of letters (any script) between
// white space, leading and trailing punctuation aside; a key ("url:", "next=") is no word. A
// text with a few of them mentions the URLs and paths inside it rather than handing them over.
size_t CountProseWords(std::string_view text, size_t enough);

// What the first line of a raw HTTP request carries after its protocol version
// ("GET /a HTTP/1.1;whoami" gives ";whoami"); empty when the line ends there.
std::string_view AfterRequestLine(std::string_view text);

}  // namespace quarn::analyzers
