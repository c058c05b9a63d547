#pragma once
// The SQL injection analyzer: signals from a normalised form of the text plus signals from the
// statement trees the MySQL-dialect parser made of the raw text, scored by the shared scheme.
#include <span>
#include <string>
#include <string_view>

#include "analyzers/scheme/scheme.h"
#include "parsers/mysql/ast.h"
#include "parsers/mysql/walk.h"

namespace quarn::analyzers {

using SQLStatements = std::span<parsers::mysql::Node* const>;

inline constexpr double kSQLDefaultBlockThreshold = 3.6;
inline constexpr double kSQLDefaultSoftThreshold = 2.0;
inline constexpr SchemeDefaults kSQLSchemeDefaults{kSQLDefaultBlockThreshold, kSQLDefaultSoftThreshold};

// Block 3.6, soft 2.0, method risk GET 1.0, POST 1.15, PUT/PATCH/DELETE 1.1.
const SQLSemanticPolicy& defaultSQLSemanticPolicy();

// Look-ups over the start-up tables.
bool isSuspiciousSQLFunction(std::string_view lowerName);
bool isTimeBasedSQLFunction(std::string_view lowerName);

SQLSemanticResult AnalyzeSQLSemantic(std::string_view payload, std::string_view method, std::string_view routePath,
                                     std::string_view location, const SQLSemanticPolicy* policy,
                                     SQLStatements statements);

struct NormalizedSQL {
  std::string text;
  int passes = 0;  // URL-decoding passes that changed the text, 0 to 3
  bool commentsRemoved = false;
};
NormalizedSQL normalizeSQLForSemantic(std::string_view text);

struct StrippedSQL {
  std::string text;
  bool hadComment = false;
};
StrippedSQL stripSQLComments(std::string_view text);

// "||" -> " or ", "&&" -> " and ", "%2b" -> "+", "%27" -> "'".
std::string normalizeSQLOperators(std::string_view text);

// Scheme procedures with the SQL constants.
SQLSemanticEvidence newSQLEvidence(std::string_view signal, double confidence, double weight,
                                   std::string_view location, std::string_view raw);
std::vector<SQLSemanticEvidence> collapseSQLEvidence(std::vector<SQLSemanticEvidence> evidence);
ResolvedThresholds resolveSQLThresholds(const SQLSemanticPolicy& policy, std::string_view method,
                                        std::string_view route);
double resolveSQLRiskMultiplier(const SQLSemanticPolicy& policy, std::string_view method);
std::string_view sqlSeverityFromScore(double score, double blockThreshold);

// Tree tests on expression nodes.
bool isTautologyExpr(const parsers::mysql::Node* e);
bool isTruthyConstExpr(const parsers::mysql::Node* e);
bool isTautologyOr(const parsers::mysql::Node* l, const parsers::mysql::Node* r);
bool looksLikeBooleanBlind(const parsers::mysql::Node* binary);
bool hasTypeMismatchComparison(const parsers::mysql::Node* binary);
bool equalSQLValue(const parsers::mysql::Value& a, const parsers::mysql::Value& b);
// "number", "bool", "string", or empty for no known kind.
std::string_view sqlValueType(const parsers::mysql::Value& v);

// The tree walker of one call.
class sqlEvidenceVisitor : public parsers::mysql::Visitor {
 public:
  sqlEvidenceVisitor(std::vector<SQLSemanticEvidence>& evidence, std::string_view location, std::string_view raw)
      : evidence(evidence), location(location.empty() ? std::string_view("payload") : location), raw(raw) {}

  std::pair<parsers::mysql::Node*, bool> Enter(parsers::mysql::Node* n) override;
  std::pair<parsers::mysql::Node*, bool> Leave(parsers::mysql::Node* n) override { return {n, true}; }

  std::vector<SQLSemanticEvidence>& evidence;
  std::string_view location;
  std::string_view raw;

 private:
  void add(size_t row);
};

// What an injected comment hides is the rest of the query: the comment, from its marker, ends
// the value, or only a word of junk follows it on its line (`-- -`, `#1`, `-- qWxv`). A dash or
// hash followed by more words is prose ("27\" -- good condition", "-- my grandmother, 1952").
bool sqlCommentEndsValue(std::string_view fromMarker);

// Parse-free fallback: "sql_stacked", "sql_comment" or empty.
std::string sqlRawDangerDetail(std::string_view text);
bool hasSQLComment(std::string_view text);
bool containsWord(std::string_view text, std::string_view word);
bool hasSQLKeyword(std::string_view text);
bool isSQLWordChar(unsigned char c);

std::string sqlSignalToMatchDetail(std::string_view signal);

}  // namespace quarn::analyzers
