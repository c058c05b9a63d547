#pragma once
// Cross-site scripting analyzer: undoes percent encoding and the character references used to
// hide a script scheme, parses the text as an HTML5 fragment and turns dangerous elements,
// attributes, handlers, URIs, scripts and styles into weighted evidence.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "analyzers/scheme/scheme.h"

namespace quarn::analyzers {

inline constexpr double kXSSDefaultBlock = 3.2;
inline constexpr double kXSSDefaultSoft = 1.8;

// Used only when no policy is given at all; a given policy replaces it whole.
extern const XSSSemanticPolicy defaultXSSSemanticPolicy;

// Never fails. policy may be null.
XSSSemanticResult AnalyzeXSSSemantic(std::string_view payload, std::string_view method, std::string_view route,
                                     std::string_view location, const XSSSemanticPolicy* policy);

std::string xssSignalToMatchDetail(std::string_view signal);

struct XSSNormalization {
  std::string Text;
  int Passes = 0;  // percent-decoding passes that changed the text
  bool EntitySeen = false;
  bool NullByteSeen = false;
  bool SplitSchemeSeen = false;
};

XSSNormalization normalizeXSSForSemantic(std::string_view payload);

// Necessary conditions of the two readings of a value without markup, for a caller's pre-check:
// a value printed into a script (a string literal it closes, a template expression, naming
// something a script can run), and attributes a value adds where it ends an attribute value.
bool xssMayBeScriptContext(std::string_view text);
bool xssMayAddAttributes(std::string_view text);

std::vector<XSSSemanticEvidence> collectXSSDOMEvidence(std::string_view markup, std::string_view location);

std::string_view xssDangerousURISignal(std::string_view value);
std::string decodeDataURIBase64(std::string_view uri);
std::string compactProtocolString(std::string_view text);
std::string compactProtocolStringPreserveCase(std::string_view text);

XSSSemanticEvidence newXSSEvidence(std::string_view signal, std::string_view location, std::string_view context,
                                   double confidence, double weight);
std::vector<XSSSemanticEvidence> collapseXSSEvidence(std::vector<XSSSemanticEvidence> evidence);
ResolvedThresholds resolveXSSThresholds(const std::map<std::string, XSSSemanticThresholds>& methodThreshold,
                                        const std::map<std::string, XSSSemanticThresholds>& routeThreshold,
                                        std::string_view method, std::string_view route, double block, double soft);
double resolveXSSRiskMultiplier(const std::map<std::string, double>& methodRisk, std::string_view method);
std::string_view xssSeverityFromScore(double score, double blockThreshold);

// Script analysis.
struct jsASTResult {
  bool hasDangerousCall = false;
  bool hasSink = false;
  bool hasConstructor = false;
  bool hasDynamicImport = false;
  bool hasTemplateLiteral = false;

  bool All() const { return hasDangerousCall && hasSink && hasConstructor && hasDynamicImport && hasTemplateLiteral; }
  bool operator==(const jsASTResult&) const = default;
};

inline constexpr size_t kXSSScriptMax = 262144;
inline constexpr size_t kXSSStyleMax = 65536;

jsASTResult analyzeJSAST(std::string_view script);
jsASTResult analyzeJSFragment(std::string_view script);
std::string stripParens(std::string_view text);
bool isAssignOp(std::string_view op);

// Style analysis: a CSS signal or the empty text.
std::string_view cssSemanticDetail(std::string_view style);
std::string_view cssSemanticDetailByParser(std::string_view style);
std::string_view cssDangerousURLDetail(std::string_view token);
std::string compactCSSURL(std::string_view text);

}  // namespace quarn::analyzers
