#include "analyzers/sql/sql_analyzer.h"

#include <algorithm>

#include "analyzers/sql/sql_tables.h"
#include "common/unicode.h"
#include "common/url.h"

namespace quarn::analyzers {

namespace mysql = parsers::mysql;

namespace {

// Rows of sqlSignalRows, in the table's order.
enum SignalRow : size_t {
  kRowStacked = 0,
  kRowCommentRemoved,
  kRowCommentPasses,
  kRowDeepEncoding,
  kRowJSONOperator,
  kRowExecutionHint,
  kRowCharsetConversion,
  kRowRecursiveCTE,
  kRowTautology,
  kRowBooleanBlind,
  kRowTypeMismatch,
  kRowInformationSchema,
  kRowSystemSchema,
  kRowUnion,
  kRowSuspiciousFunction,
  kRowTimeBased,
};

bool asciiOnly(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string lowerText(std::string_view s) {
  return asciiOnly(s) ? common::ToLowerASCII(s) : common::ToLowerUnicode(s);
}

// RE2's \s: tab, line feed, form feed, carriage return, space.
inline bool isRE2Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Every run of white space becomes one space. Equivalent to replacing the white-space run
// pattern, done by hand because it runs on every call.
std::string collapseWhitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inRun = false;
  for (char c : s) {
    if (isRE2Space(c)) {
      if (!inRun) out += ' ';
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
  return out;
}

bool hasEscapeOrPlus(std::string_view s) {
  for (char c : s) {
    if (c == '%' || c == '+') return true;
  }
  return false;
}

}  // namespace

const SQLSemanticPolicy& defaultSQLSemanticPolicy() {
  static const SQLSemanticPolicy policy = [] {
    SQLSemanticPolicy p;
    p.BlockThreshold = kSQLDefaultBlockThreshold;
    p.SoftThreshold = kSQLDefaultSoftThreshold;
    p.MethodRisk = {{"GET", 1.0}, {"POST", 1.15}, {"PUT", 1.1}, {"PATCH", 1.1}, {"DELETE", 1.1}};
    return p;
  }();
  return policy;
}

namespace {
[[maybe_unused]] const SQLSemanticPolicy& kWarmPolicy = defaultSQLSemanticPolicy();
}

bool isSuspiciousSQLFunction(std::string_view lowerName) {
  // PostgreSQL's delay is the same probe as MySQL's sleep
  return std::find(suspiciousSQLFunctionNames.begin(), suspiciousSQLFunctionNames.end(), lowerName) !=
             suspiciousSQLFunctionNames.end() ||
         lowerName == "pg_sleep";
}

bool isTimeBasedSQLFunction(std::string_view lowerName) {
  return std::find(timeBasedSQLFunctionNames.begin(), timeBasedSQLFunctionNames.end(), lowerName) !=
             timeBasedSQLFunctionNames.end() ||
         lowerName == "pg_sleep";
}

// ---- normalisation

// Both copy the text in runs between the bytes that may start a change, not byte by byte.
StrippedSQL stripSQLComments(std::string_view s) {
  StrippedSQL out;
  out.text.reserve(s.size());
  size_t i = 0, runStart = 0;
  while (i < s.size()) {
    const char c = s[i];
    const bool block = c == '/' && i + 1 < s.size() && s[i + 1] == '*';
    const bool line = (c == '-' && i + 1 < s.size() && s[i + 1] == '-') || c == '#';
    if (!block && !line) {
      ++i;
      continue;
    }
    out.text.append(s, runStart, i - runStart);
    out.hadComment = true;
    if (block) {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
    }
    runStart = i;
  }
  out.text.append(s, runStart, s.size() - runStart);
  return out;
}

std::string normalizeSQLOperators(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0, runStart = 0;
  while (i < s.size()) {
    const char c = s[i];
    std::string_view with;
    if (c == '|' && i + 1 < s.size() && s[i + 1] == '|') {
      with = " or ";
    } else if (c == '&' && i + 1 < s.size() && s[i + 1] == '&') {
      with = " and ";
    } else if (c == '%' && i + 2 < s.size() && s[i + 1] == '2' && s[i + 2] == 'b') {
      with = "+";
    } else if (c == '%' && i + 2 < s.size() && s[i + 1] == '2' && s[i + 2] == '7') {
      with = "'";
    } else {
      ++i;
      continue;
    }
    out.append(s, runStart, i - runStart);
    out.append(with);
    i += c == '%' ? 3 : 2;
    runStart = i;
  }
  out.append(s, runStart, s.size() - runStart);
  return out;
}

NormalizedSQL normalizeSQLForSemantic(std::string_view text) {
  NormalizedSQL out;
  if (text.empty()) return out;
  std::string decoded(text);
  for (int pass = 0; pass < 3; ++pass) {
    if (!hasEscapeOrPlus(decoded)) break;  // a pass could change nothing
    auto next = common::QueryUnescape(decoded);
    if (!next || *next == decoded) break;
    decoded = std::move(*next);
    ++out.passes;
  }
  std::string lowered = lowerText(asciiOnly(decoded) ? decoded : common::NFKC(decoded));
  StrippedSQL stripped = stripSQLComments(lowered);
  out.commentsRemoved = stripped.hadComment;
  std::string collapsed = collapseWhitespace(normalizeSQLOperators(stripped.text));
  std::string_view trimmed = common::TrimSpace(collapsed);
  out.text.assign(trimmed);
  return out;
}

// ---- scheme procedures

SQLSemanticEvidence newSQLEvidence(std::string_view signal, double confidence, double weight,
                                   std::string_view location, std::string_view raw) {
  SQLSemanticEvidence e;
  e.Signal.assign(signal);
  e.Confidence = confidence;
  e.Weight = weight;
  e.Location.assign(location.empty() ? std::string_view("payload") : location);
  e.Context.assign(raw.substr(0, kEvidenceContextMax));
  return e;
}

std::vector<SQLSemanticEvidence> collapseSQLEvidence(std::vector<SQLSemanticEvidence> evidence) {
  return CollapseEvidence(std::move(evidence));
}

ResolvedThresholds resolveSQLThresholds(const SQLSemanticPolicy& policy, std::string_view method,
                                        std::string_view route) {
  return ResolveThresholds(policy, method, route, kSQLSchemeDefaults);
}

double resolveSQLRiskMultiplier(const SQLSemanticPolicy& policy, std::string_view method) {
  return ResolveRiskMultiplier(policy, method);
}

std::string_view sqlSeverityFromScore(double score, double blockThreshold) {
  return SeverityFromScore(score, blockThreshold, kSQLDefaultBlockThreshold);
}

// ---- tree tests

std::string_view sqlValueType(const mysql::Value& v) {
  switch (v.kind) {
    case mysql::ValueKind::Int64:
    case mysql::ValueKind::Uint64:
    case mysql::ValueKind::Float64:
      return "number";
    case mysql::ValueKind::Bool:
      return "bool";
    case mysql::ValueKind::String:
    case mysql::ValueKind::Bytes:
      return "string";
    default:
      return {};
  }
}

bool equalSQLValue(const mysql::Value& a, const mysql::Value& b) {
  if (a.kind == mysql::ValueKind::Null && b.kind == mysql::ValueKind::Null) return true;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case mysql::ValueKind::Int64:
      return a.i == b.i;
    case mysql::ValueKind::Uint64:
      return a.u == b.u;
    case mysql::ValueKind::Float64:
      return a.f == b.f;
    case mysql::ValueKind::Bool:
      return a.b == b.b;
    case mysql::ValueKind::String:
    case mysql::ValueKind::Bytes:
      return a.s == b.s;
    default:
      return false;
  }
}

bool isTautologyExpr(const mysql::Node* e) {
  if (e == nullptr || e->kind != mysql::NodeKind::BinaryOperationExpr) return false;
  if (e->op != mysql::Opcode::EQ && e->op != mysql::Opcode::NullEQ) return false;
  const mysql::Node* l = e->L();
  const mysql::Node* r = e->R();
  if (l == nullptr || r == nullptr || l->kind != mysql::NodeKind::ValueExpr || r->kind != mysql::NodeKind::ValueExpr)
    return false;
  return equalSQLValue(l->value, r->value);
}

bool isTruthyConstExpr(const mysql::Node* e) {
  if (e == nullptr || e->kind != mysql::NodeKind::ValueExpr) return false;
  const mysql::Value& v = e->value;
  switch (v.kind) {
    case mysql::ValueKind::Bool:
      return v.b;
    case mysql::ValueKind::Int64:
      return v.i != 0;
    case mysql::ValueKind::Uint64:
      return v.u != 0;
    case mysql::ValueKind::Float64:
      return v.f != 0;
    default:
      return false;
  }
}

bool isTautologyOr(const mysql::Node* l, const mysql::Node* r) { return isTautologyExpr(l) || isTautologyExpr(r); }

namespace {
bool alwaysTrueSide(const mysql::Node* b) {
  return isTautologyOr(b->L(), b->R()) || isTruthyConstExpr(b->L()) || isTruthyConstExpr(b->R());
}
}  // namespace

bool looksLikeBooleanBlind(const mysql::Node* b) {
  if (b == nullptr || b->kind != mysql::NodeKind::BinaryOperationExpr) return false;
  if (b->op != mysql::Opcode::LogicOr && b->op != mysql::Opcode::LogicAnd) return false;
  return alwaysTrueSide(b);
}

bool hasTypeMismatchComparison(const mysql::Node* b) {
  if (b == nullptr || b->kind != mysql::NodeKind::BinaryOperationExpr) return false;
  switch (b->op) {
    case mysql::Opcode::GE:
    case mysql::Opcode::LE:
    case mysql::Opcode::EQ:
    case mysql::Opcode::NE:
    case mysql::Opcode::LT:
    case mysql::Opcode::GT:
    case mysql::Opcode::NullEQ:
      break;
    default:
      return false;
  }
  const mysql::Node* l = b->L();
  const mysql::Node* r = b->R();
  if (l == nullptr || r == nullptr || l->kind != mysql::NodeKind::ValueExpr || r->kind != mysql::NodeKind::ValueExpr)
    return false;
  std::string_view lt = sqlValueType(l->value), rt = sqlValueType(r->value);
  return !lt.empty() && !rt.empty() && lt != rt;
}

// ---- visitor

void sqlEvidenceVisitor::add(size_t row) {
  const SQLSignalRow& r = sqlSignalRows[row];
  evidence.push_back(newSQLEvidence(r.signal, r.confidence, r.weight, location, raw));
}

std::pair<mysql::Node*, bool> sqlEvidenceVisitor::Enter(mysql::Node* n) {
  switch (n->kind) {
    case mysql::NodeKind::BinaryOperationExpr:
      if (n->op == mysql::Opcode::LogicOr && alwaysTrueSide(n)) add(kRowTautology);
      if (looksLikeBooleanBlind(n)) add(kRowBooleanBlind);
      if (hasTypeMismatchComparison(n)) add(kRowTypeMismatch);
      break;
    case mysql::NodeKind::TableName: {
      std::string schema = lowerText(n->schemaLower);
      if (schema == "information_schema") {
        add(kRowInformationSchema);
      } else if (schema == "mysql" || schema == "performance_schema" || schema == "sys") {
        add(kRowSystemSchema);
      }
      break;
    }
    case mysql::NodeKind::SetOprStmt:
      add(kRowUnion);
      break;
    case mysql::NodeKind::FuncCallExpr: {
      std::string name = lowerText(n->nameLower.empty() ? n->name : n->nameLower);
      if (isSuspiciousSQLFunction(name)) {
        add(kRowSuspiciousFunction);
        if (isTimeBasedSQLFunction(name)) add(kRowTimeBased);
      }
      break;
    }
    default:
      break;
  }
  return {n, false};
}

// ---- the analyzer

SQLSemanticResult AnalyzeSQLSemantic(std::string_view payload, std::string_view method, std::string_view routePath,
                                     std::string_view location, const SQLSemanticPolicy* policy,
                                     SQLStatements statements) {
  SQLSemanticResult result;
  result.Payload.assign(payload);
  NormalizedSQL norm = normalizeSQLForSemantic(payload);
  result.Normalized = std::move(norm.text);
  const SQLSemanticPolicy& pol = policy != nullptr ? *policy : defaultSQLSemanticPolicy();
  std::string_view loc = location.empty() ? std::string_view("payload") : location;

  std::vector<SQLSemanticEvidence> evidence;
  auto add = [&](size_t row) {
    const SQLSignalRow& r = sqlSignalRows[row];
    evidence.push_back(newSQLEvidence(r.signal, r.confidence, r.weight, loc, payload));
  };
  if (statements.size() >= 2) add(kRowStacked);
  if (norm.commentsRemoved) add(kRowCommentRemoved);
  if (norm.passes >= 2) add(kRowCommentPasses);
  if (norm.passes == 3) add(kRowDeepEncoding);
  const std::string& t = result.Normalized;
  // Each pattern holds a literal that must appear in the (lower-case) text; looking for it
  // first spares the regular expression on nearly every benign text.
  if (t.find("$.") != std::string::npos && t.find('>') != std::string::npos &&
      RE2::PartialMatch(t, *kSQLJSONOperator)) {
    add(kRowJSONOperator);
  }
  if (t.find("/*+") != std::string::npos && RE2::PartialMatch(t, *kSQLExecutionHint)) add(kRowExecutionHint);
  if ((t.find("collate") != std::string::npos || t.find("convert") != std::string::npos) &&
      RE2::PartialMatch(t, *kSQLCharsetConversion)) {
    add(kRowCharsetConversion);
  }
  if ((t.find(" with ") != std::string::npos || t.starts_with("with ")) && t.find("recursive") != std::string::npos &&
      t.find("union") != std::string::npos) {
    add(kRowRecursiveCTE);
  }
  if (!statements.empty()) {
    sqlEvidenceVisitor visitor(evidence, loc, payload);
    for (mysql::Node* stmt : statements) mysql::Walk(stmt, visitor);
  }
  ScoreResult(result, std::move(evidence), pol, method, routePath, kSQLSchemeDefaults);
  return result;
}

// ---- parse-free fallback and detail mapping

bool isSQLWordChar(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

bool containsWord(std::string_view text, std::string_view word) {
  if (text.empty() || word.empty()) return false;
  size_t from = 0;
  while (true) {
    size_t at = text.find(word, from);
    if (at == std::string_view::npos) return false;
    bool beforeOK = at == 0 || !isSQLWordChar(static_cast<unsigned char>(text[at - 1]));
    size_t after = at + word.size();
    bool afterOK = after >= text.size() || !isSQLWordChar(static_cast<unsigned char>(text[after]));
    if (beforeOK && afterOK) return true;
    from = at + 1;
  }
}

bool hasSQLKeyword(std::string_view text) {
  for (std::string_view k : sqlDangerKeywordList) {
    if (containsWord(text, k)) return true;
  }
  return false;
}

bool hasSQLComment(std::string_view text) {
  return text.find("--") != std::string_view::npos || text.find('#') != std::string_view::npos ||
         text.find("/*") != std::string_view::npos || text.find("*/") != std::string_view::npos;
}

namespace {

// What a second statement after ";" looks like in an injection, in the dialects the parser does
// not read (waitfor, exec xp_..., declare @) as well as its own. English after a semicolon
// ("; update me", "; select your size") does not take these shapes.
const StartupPattern kSQLStatementAfterSemicolon(
    "sql_statement_after_semicolon",
    R"(^\s*(?:select\s+(?:\*|\d|@|'|"|null\b|[\w.$]+\s*\(|[\w.]+(?:\s*,\s*[\w.]+)*\s+from\s)|)"
    R"(insert\s+(?:into|ignore)\s|update\s+[\w.`"\[\]]+\s+set\s|delete\s+from\s|)"
    R"((?:drop|create|alter|truncate)\s+(?:table|database|schema|user|login|view|index|procedure|proc|function|trigger)\b|)"
    R"(exec(?:ute)?\s*(?:\(|@|master\b|xp_|sp_|[\w.]*\.\.)|declare\s+@|shutdown\s*(?:$|--|#|;|/\*|with\b)|)"
    R"(waitfor\s+(?:delay|time)\b|if\s*(?:\(\s*(?:\d|\(|@|select\b)|\s(?:not\s+)?exists\b)|set\s+@|)"
    R"(begin\s+(?:if|declare|exec|waitfor|dbms_|select|insert|update|delete|tran)|)"
    R"(grant\s+(?:all|select|insert|update|delete|execute|dba)\b|copy\s.*\bprogram\b|(?:pg_)?sleep\s*\(|)"
    R"(call\s+[\w.]+\s*\(|load\s+data\b|rename\s+table\b))");

// An Oracle package's procedure or function (`utl_http.request`, `sys.dbms_pipe.receive_message`)
// that a value joins to the query after closing its quote or ending its number, with or without
// its arguments: `'||utl_http.request`, `1 and dbms_lock.sleep`.
const StartupPattern kSQLOraclePackageAfterValue(
    "sql_oracle_package_after_value",
    R"((?:['"]|^\s*-?\d+)\s*\)*\s*(?:\|\||\+|\bor\b|\band\b|\bxor\b|=|,)\s*\(*\s*)"
    R"((?:sys\.)?(?:dbms|utl|ctx)_[a-z_]+\.[a-z_]+)");

// A T-SQL variable declared with its type where the value starts (`declare @s varchar(8000)`):
// no other language writes that, and it opens a batch as surely as after a ";".
const StartupPattern kSQLDeclareAtStart(
    "sql_declare_at_start",
    R"(^\s*declare\s+@\w+\s+(?:as\s+)?(?:n?varchar|n?char|varbinary|int|bigint|smallint|tinyint|bit|sysname|)"
    R"(table|cursor|datetime|n?text|float|decimal|numeric)\b)");

std::string_view trimRight(std::string_view s) {
  size_t end = s.find_last_not_of(" \t\r\n\f\v");
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

bool oneToken(std::string_view s) { return s.find_first_of(" \t\r\n\f\v") == std::string_view::npos; }

bool escapedAt(std::string_view s, size_t at) { return at > 0 && s[at - 1] == '\\'; }

// A value has ended just before this point: nothing came before, or a number, a closing quote
// or parenthesis, or a single word does (`1;`, `x';`, `admin;`). Prose reaches a semicolon
// after a phrase.
bool valueEndsHere(std::string_view before) {
  before = trimRight(before);
  if (before.empty() || oneToken(before)) return true;
  char last = before.back();
  if (last == '\'' || last == '"' || last == '`' || last == ')') return true;
  size_t word = before.find_last_of(" \t\r\n\f\v");
  std::string_view tail = before.substr(word + 1);
  return std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value just before a comment closes its quote, and perhaps a parenthesis: `admin'--`,
// `admin')#`, also as the last field of a form (`name=x&user=admin'--`). The value is the text
// after the last space or field separator, and holds more than the quote.
bool closesValue(std::string_view before) {
  before = trimRight(before);
  size_t start = before.find_last_of(" \t\r\n\f\v&=:,{[");
  std::string_view value = start == std::string_view::npos ? before : before.substr(start + 1);
  size_t end = value.find_last_not_of(')');
  if (end == std::string_view::npos || end == 0) return false;
  char last = value[end];
  return (last == '\'' || last == '"') && !escapedAt(value, end) &&
         std::count(value.begin(), value.end(), last) % 2 == 1;
}

// A quote that closes the value, followed by the query's own words: `admin' or 1=1`,
// `1' union select ...`. It is the first, third ... quote of its kind, so it closes the one the
// query opened rather than one the text opened itself.
bool quoteThenKeyword(std::string_view before) {
  static constexpr std::string_view kWords[] = {"or",   "and",    "xor",   "union", "order",   "group",
                                                "having", "limit", "procedure", "into", "select", "where",
                                                "like", "rlike",  "regexp", "waitfor", "exec"};
  for (size_t at = before.find_first_of("'\""); at != std::string_view::npos;
       at = before.find_first_of("'\"", at + 1)) {
    if (escapedAt(before, at) ||
        std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(at) + 1, before[at]) % 2 == 0) {
      continue;
    }
    size_t w = before.find_first_not_of(" \t\r\n)", at + 1);
    if (w == std::string_view::npos || w == at + 1) continue;
    size_t end = w;
    while (end < before.size() && isSQLWordChar(static_cast<unsigned char>(before[end]))) ++end;
    std::string_view word = before.substr(w, end - w);
    for (std::string_view k : kWords) {
      if (word == k) return true;
    }
  }
  return false;
}

// Where a package prefix of Oracle's (dbms_, utl_, ctx_) starts a word, in any case; npos when
// none does. Found without lowering the text.
size_t oracleMemberAt(std::string_view text) {
  for (size_t at = text.find('_'); at != std::string_view::npos; at = text.find('_', at + 1)) {
    if (at < 3) continue;
    const size_t start = at >= 4 && (text[at - 4] | 0x20) == 'd' ? at - 4 : at - 3;
    std::string word = common::ToLowerASCII(text.substr(start, at - start));
    if (word != "dbms" && word != "utl" && word != "ctx") continue;
    if (start > 0 && isSQLWordChar(static_cast<unsigned char>(text[start - 1] | 0x20))) continue;
    if (text.find('.', at) != std::string_view::npos) return start;
  }
  return std::string_view::npos;
}

// A call, at the start of the text, of a function the analyzer counts as suspicious.
bool suspiciousCallAt(std::string_view lowered) {
  size_t end = 0;
  while (end < lowered.size() && isSQLWordChar(static_cast<unsigned char>(lowered[end]))) ++end;
  if (end == 0) return false;
  size_t open = lowered.find_first_not_of(" \t", end);
  return open != std::string_view::npos && lowered[open] == '(' && isSuspiciousSQLFunction(lowered.substr(0, end));
}

}  // namespace

bool sqlCommentEndsValue(std::string_view fromMarker) {
  std::string_view rest = fromMarker.substr(0, fromMarker.find_first_of("\r\n"));
  rest = rest.substr(std::min<size_t>(rest.size(), rest.starts_with("/*") || rest.starts_with("--") ? 2 : 1));
  size_t first = rest.find_first_not_of(" \t");
  if (first == std::string_view::npos) return true;
  rest = trimRight(rest.substr(first));
  return rest.size() <= 24 && oneToken(rest);
}

// The parse-free fallback, for what no context parses. A ";" or a comment marker counts only
// where an injection puts it: a statement after a value that has ended, a comment after a value
// that closed its quote. Beside words, as in "not allowed; section 10", "a program--to" or
// "order #12345", it is punctuation.
std::string sqlRawDangerDetail(std::string_view text) {
  // Most values hold neither a ";" nor a comment marker: nothing below can fire, and lowering
  // (which makes no ASCII punctuation) is skipped.
  const bool package = oracleMemberAt(text) != std::string_view::npos;
  const bool declare = text.find('@') != std::string_view::npos;
  if (text.find(';') == std::string_view::npos && !hasSQLComment(text) && !package && !declare) return {};
  std::string lowered = lowerText(text);
  std::string_view t = lowered;
  if (package && RE2::PartialMatch(t, *kSQLOraclePackageAfterValue)) return "sql_dangerous_func";
  if (declare && RE2::PartialMatch(t, *kSQLDeclareAtStart)) return "sql_stacked";
  for (size_t at = t.find(';'); at != std::string_view::npos; at = t.find(';', at + 1)) {
    if (!valueEndsHere(t.substr(0, at))) continue;
    // the statement may open inside parentheses (`1;(select ...)`), and a call of a function an
    // injection reads files or waits with stands where a statement would (`1;(load_file(...))`)
    std::string_view rest = t.substr(at + 1);
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t\r\n(")));
    if (RE2::PartialMatch(rest, *kSQLStatementAfterSemicolon) || suspiciousCallAt(rest)) return "sql_stacked";
  }
  if (t.find("/*!") != std::string_view::npos || t.find("/**/") != std::string_view::npos) return "sql_comment";
  // Each "#", "--" or "/*" in turn, found by byte searches rather than a test of every byte; each
  // kind's next place is searched again only once passed, so the walk stays linear.
  size_t hash = t.find('#'), dashes = t.find("--"), slash = t.find("/*");
  for (size_t at = std::min({hash, dashes, slash}); at != std::string_view::npos;
       at = std::min({hash, dashes, slash})) {
    if (hash == at) hash = t.find('#', at + 1);
    if (dashes == at) dashes = t.find("--", at + 1);
    if (slash == at) slash = t.find("/*", at + 1);
    if (!sqlCommentEndsValue(t.substr(at))) continue;
    // An injection and its comment share a line; what an earlier line says is not part of it.
    size_t lineStart = t.find_last_of("\r\n", at);
    lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    std::string_view before = trimRight(t.substr(lineStart, at - lineStart));
    if (closesValue(before) || quoteThenKeyword(before)) {
      return "sql_comment";
    }
  }
  return {};
}

std::string sqlSignalToMatchDetail(std::string_view signal) {
  std::string s = lowerText(common::TrimSpace(signal));
  if (s.empty()) return {};
  for (const SQLSignalRow& r : sqlSignalRows) {
    if (r.signal == s) return std::string(r.detail);
  }
  return "sql_" + s;
}

}  // namespace quarn::analyzers
