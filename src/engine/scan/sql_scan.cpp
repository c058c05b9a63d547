#include "engine/scan/sql_scan.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "analyzers/common/script_escapes.h"
#include "analyzers/scheme/patterns.h"
#include "analyzers/sql/sql_analyzer.h"
#include "analyzers/sql/sql_parser_pool.h"
#include "common/byte_set.h"
#include "common/unicode.h"
#include "common/url.h"
#include "engine/scan/sql_tree_facts.h"

namespace quarn::engine {
namespace {

namespace mysql = parsers::mysql;
using mysql::Node;
using mysql::NodeKind;
using mysql::Opcode;
using sqltree::addedClause;
using sqltree::asksSomething;
using sqltree::conditionBesideQuotedValue;
using sqltree::factsOf;
using sqltree::harmlessStatement;
using sqltree::operatorOnQuotedValue;
using sqltree::TreeFacts;

// A closed quote concatenated to a subquery (`' + (SELECT TOP 1 name FROM sysobjects) + '`), in
// the dialects whose selects the parser does not read.
const analyzers::StartupPattern kQuoteConcatSubquery("scan_sql_quote_concat_subquery",
                                                     R"((?i)['"]\s*(?:\+|\|\||&)\s*\(\s*select\s)");

semanticResult sqlResult(const SemanticConfig& c, std::string_view detail) {
  return {c.SQLiBaseScore, "SEMANTIC_SQL", std::string(detail)};
}

// ---- where a value lands in a query

bool isWordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The mark that opens a quoted run closed by `close`: T-SQL's [name] closes with "]".
char openerOf(char close) { return close == ']' ? '[' : close; }

// What a value does to the query around it, read as the SQL lexer reads it when the value
// starts inside a quoted run that `quote` closes (0: outside any).
struct ValueShape {
  int closes = 0;            // ")" closing parentheses the query opened before the value
  int opens = 0;             // "(" the value leaves open
  char openQuote = 0;        // the quote of a string the value leaves open
  bool lineComment = false;  // a "#" or "-- " comment runs to the end of the value
  bool blockComment = false;  // a "/*" without its "*/" runs to the end
  size_t commentAt = 0;      // with either: where it starts
  size_t quoteClosedAt = std::string_view::npos;  // where the string the value started in closed
};

// backslashEscapes: as MySQL reads strings; false: as the other dialects do, a backslash being
// a backslash.
ValueShape shapeOf(std::string_view t, char quote, bool backslashEscapes = true) {
  ValueShape s;
  char in = quote;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in != 0) {
      if (c == '\\' && backslashEscapes && in != '`' && in != ']') {
        ++i;
      } else if (c == in) {
        if (i + 1 < t.size() && t[i + 1] == in) {
          ++i;  // a doubled quote stays inside the string
        } else {
          if (s.quoteClosedAt == std::string_view::npos && quote != 0) s.quoteClosedAt = i;
          in = 0;
        }
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      in = c == '[' ? ']' : c;
    } else if (c == '(') {
      ++s.opens;
    } else if (c == ')') {
      s.opens > 0 ? --s.opens : ++s.closes;
    } else if (c == '#' || (c == '-' && i + 1 < t.size() && t[i + 1] == '-')) {
      size_t eol = t.find('\n', i);
      if (eol == std::string_view::npos) {
        s.lineComment = true;
        s.commentAt = i;
        break;
      }
      i = eol;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      size_t end = t.find("*/", i + 2);
      if (end == std::string_view::npos) {
        s.blockComment = true;
        s.commentAt = i;
        break;
      }
      i = end + 1;
    }
  }
  s.openQuote = in;
  return s;
}

// The query text before the value and the parentheses it leaves open for the value to close.
struct Context {
  std::string_view query;
  std::string_view head;
  int headOpens;
};
// The queries' column has a name no value uses, so that `a || b` does not compare it with itself.
constexpr Context kComparedValue{analyzers::kSpliceWhere, "c_0=", 0};
constexpr Context kListedValue{analyzers::kSpliceWhere, "c_0 IN (", 1};
constexpr Context kAfterValue{analyzers::kSpliceWhere, "c_0=1 ", 0};
constexpr Context kSortKey{analyzers::kSpliceOrderBy, "", 0};
// Where the SQL an injection writes after the value it has ended lands, by how that SQL begins:
// an operand with no operator before it (`1' (SELECT ...)`, `1 IIF(...)`), a list item
// (`1') ,EXTRACTVALUE(...)`), a WHERE after a table (`1' WHERE 5=5 UNION ...`), an alias and a
// WHERE after a derived table (`1") AS x WHERE ...`).
constexpr Context kJuxtaposedOperand{analyzers::kSpliceWhere, "c_0=1 AND ", 0};
constexpr Context kJuxtaposedItem{analyzers::kSpliceOrderBy, "c_0", 0};
constexpr Context kAfterTable{"SELECT 1 FROM t ", "", 0};
constexpr Context kAfterDerivedTable{"SELECT 1 FROM (SELECT 1) ", "", 0};

constexpr int kMaxParentheses = 8;
// Tokens taken off a value that is cut short (a truncated field, a tail the application drops).
constexpr int kMaxCuts = 3;

// The value in its context; closeUp adds what the rest of the query would have closed.
std::string splice(const Context& ctx, char quote, std::string_view value, const ValueShape& s, bool closeUp) {
  std::string out;
  out.reserve(ctx.query.size() + ctx.head.size() + value.size() + 16);
  out.append(ctx.query);
  out.append(static_cast<size_t>(std::max(0, s.closes - ctx.headOpens)), '(');
  out.append(ctx.head);
  if (quote != 0) out += openerOf(quote);
  out.append(value);
  if (!closeUp) return out;
  if (s.blockComment) {
    out += "*/";  // the comment hides the rest of the query
  } else if (!s.lineComment) {
    if (s.openQuote != 0) out += s.openQuote;
    out.append(static_cast<size_t>(s.opens + std::max(0, ctx.headOpens - s.closes)), ')');
  }
  return out;
}

// Where the value starts in splice(ctx, quote, value, shape-with-closes, ...).
size_t valueOffset(const Context& ctx, char quote, int closes) {
  return ctx.query.size() + static_cast<size_t>(std::max(0, closes - ctx.headOpens)) + ctx.head.size() +
         (quote != 0 ? 1 : 0);
}

struct SplicedParse {
  analyzers::pooledSQLParser::Parsed parsed;
  ValueShape shape;
  std::string value;  // the value as it parsed: cut short, or given an operand
};

// The value spliced into ctx, closed as the rest of the query would close it. A value cut short
// or with a stray tail still counts when what comes before its last tokens parses, and a value
// that stops where an operand was due (`' UNION SELECT`, `1 OR`) is given one.
// Cutting or completing words of plain prose, an e-mail address or a list only turns them into
// a column name; fragments worth the retry hold a quote, a parenthesis, a comment or an operator
// that ends a query's expression.
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// AND / OR and a comparison: the condition sqlmap and its like end a value with to balance the
// quote and parentheses the query goes on with.
bool startsBalancer(std::string_view rest) {
  auto word = [&](std::string_view w) {
    if (rest.size() <= w.size()) return false;
    for (size_t i = 0; i < w.size(); ++i) {
      if (lowerASCII(rest[i]) != w[i]) return false;
    }
    return rest[w.size()] == ' ' || rest[w.size()] == '(';
  };
  return word("and") || word("or");
}

bool hasQueryPunctuation(std::string_view text) {
  static constexpr common::ByteSet kPunctuation("()'\"`;#|&*/");
  return kPunctuation.AnyIn(text);
}

// A condition that rebalances the query the value broke out of (` AND ('x'='x`), where the
// value's own SQL cannot take one, as after a stacked query's FROM DUAL: the value before it,
// when that is whole SQL (no parenthesis or quote of its own left open).
std::optional<std::string_view> beforeBalancer(std::string_view value, const analyzers::pooledSQLParser::Parsed& p,
                                               size_t valueStart, char quote, bool escapes) {
  if (p.cutShort || p.errorAt <= valueStart || p.errorAt >= valueStart + value.size() ||
      !startsBalancer(value.substr(p.errorAt - valueStart))) {
    return std::nullopt;
  }
  const std::string_view before = trimRight(value.substr(0, p.errorAt - valueStart));
  const ValueShape b = shapeOf(before, quote, escapes);
  if (b.opens != 0 || b.openQuote != 0) return std::nullopt;
  return before;
}

// whole: shapeOf(text, quote), the same for every context.
std::optional<SplicedParse> parseInContext(const Context& ctx, char quote, std::string_view text,
                                           const ValueShape& whole) {
  std::string_view value = text;
  for (int cut = 0; cut <= kMaxCuts && !value.empty(); ++cut) {
    ValueShape s = cut == 0 ? whole : shapeOf(value, quote);
    if (s.closes > kMaxParentheses || s.opens > kMaxParentheses) return std::nullopt;
    std::string closed = splice(ctx, quote, value, s, true);
    auto p = analyzers::parsePooledSQL(closed);
    if (p.ok) return SplicedParse{std::move(p), s, std::string(value)};
    bool escapes = true;
    if (p.backslashEscape) {
      // The other dialects end a string where MySQL reads an escaped quote (`CONCAT('\','x')`):
      // the value leaves other quotes open there, and the query closes others.
      ValueShape plain = shapeOf(value, quote, false);
      if (plain.openQuote != s.openQuote || plain.opens != s.opens || plain.closes != s.closes) {
        auto q = analyzers::parsePooledSQL(splice(ctx, quote, value, plain, true));
        if (q.ok) return SplicedParse{std::move(q), plain, std::string(value)};
        p = std::move(q);  // where it fails read that way, for the retries below
        s = plain;
        escapes = false;
      }
    }
    const size_t valueStart = valueOffset(ctx, quote, s.closes);
    if (auto before = beforeBalancer(value, p, valueStart, quote, escapes)) {
      value = *before;
      continue;
    }
    // A value that leaves a string open belongs in a quoted context; cutting it here is no use.
    if (!p.cutShort || s.openQuote != 0 || !hasQueryPunctuation(text)) return std::nullopt;
    const size_t valueEnd = valueStart + value.size();
    if (p.lastTokenAt >= valueEnd) {
      // It failed on what closes the query: find where the value itself stops making sense.
      p = analyzers::parsePooledSQL(std::string_view(closed).substr(0, valueEnd));
      if (!p.cutShort) return std::nullopt;
    }
    if (p.lastTokenAt <= valueStart || p.lastTokenAt >= valueEnd) return std::nullopt;
    if (cut == 0 && p.endedEarly) {
      std::string completed = std::string(value) + " 1";
      ValueShape cs = shapeOf(completed, quote);
      auto q = analyzers::parsePooledSQL(splice(ctx, quote, completed, cs, true));
      if (q.ok) return SplicedParse{std::move(q), cs, std::move(completed)};
    }
    // A word the query cannot take there (`O'Brien`, `hello world`) is prose, not a stray tail.
    const unsigned char tail0 = static_cast<unsigned char>(value[p.lastTokenAt - valueStart]);
    if (std::isalpha(tail0) || tail0 == '_' || tail0 >= 0x80) return std::nullopt;
    value = value.substr(0, p.lastTokenAt - valueStart);
  }
  return std::nullopt;
}

// The analyzer's verdict, without the signals that are not the text's doing: statements that
// do nothing to data do not make a stacked query, and in a splice an OR or AND beside a truthy
// word (`1 or 2`) is the context's doing.
std::string analyzerFinding(std::string_view text, const SemanticConfig& c, analyzers::SQLStatements stmts,
                            bool spliced, bool quoted = false) {
  auto r = analyzers::AnalyzeSQLSemantic(text, methodFor(c.SQLSemanticPolicy, c.RequestMethod), c.RoutePath,
                                         kScanLocation, policyPtr(c.SQLSemanticPolicy), stmts);
  if (r.Evidence.empty()) return {};
  bool trivialStack = stmts.size() >= 2;
  for (size_t i = 1; i < stmts.size() && trivialStack; ++i) trivialStack = harmlessStatement(stmts[i]);
  // Nor does a UNION of bare words that no quote was closed for (`union select committee report`).
  bool trivialUnion = !quoted;
  bool anyUnion = false;
  for (const Node* s : stmts) {
    if (s->kind != NodeKind::SetOprStmt) continue;
    anyUnion = true;
    for (size_t i = spliced ? 1 : 0; i < s->childCount && trivialUnion; ++i) trivialUnion = harmlessStatement(s->Child(i));
  }
  trivialUnion = trivialUnion && anyUnion;
  double all = 0, kept = 0;
  std::string_view top;
  for (const auto& e : r.Evidence) {
    const double strength = e.Confidence * e.Weight;
    all += strength;
    if ((spliced && (e.Signal == "tautology_condition" || e.Signal == "boolean_blind_pattern")) ||
        (e.Signal == "stacked_query" && trivialStack) || (e.Signal == "union_select" && trivialUnion)) {
      continue;
    }
    kept += strength;
    if (top.empty()) top = e.Signal;
  }
  if (top.empty() || all <= 0) return {};
  const double score = r.Score * kept / all;
  if (score < r.SoftThreshold) return {};
  return analyzers::sqlSignalToMatchDetail(top);
}

// The verdict on one context that parsed; empty when the value reads as an honest one there.
// The value's string before the quote it closes, and after the last quote it opens, is one word
// each (`x' <=> 'x`): quoted characters in prose ("the '/' key", "('*' si son binarios") sit
// between phrases.
bool nameLike(std::string_view w) {
  return w.size() <= 64 && std::all_of(w.begin(), w.end(), [](char c) { return isWordByte(c) || c == '$' || c == '.' || c == '-'; });
}

bool oneWord(std::string_view w) { return w.size() <= 32 && w.find_first_of(" \t\r\n\f") == std::string_view::npos; }

bool oneWordEachSide(std::string_view value, size_t closedAt, char quote) {
  const size_t lastQuote = value.rfind(quote);
  return lastQuote != std::string_view::npos && lastQuote > closedAt && oneWord(value.substr(0, closedAt)) &&
         oneWord(value.substr(lastQuote + 1));
}

// A comment every dialect reads as one: "#", "/*", and "--" before a space or the end. Prose
// glues "--" to words ("5'--6'", "well--known").
bool mysqlComment(std::string_view fromMarker) {
  return !fromMarker.starts_with("--") || fromMarker.size() == 2 || static_cast<unsigned char>(fromMarker[2]) <= ' ';
}

// brokeOut: the spliced text is what followed the value once it had ended.
std::string judgeSplice(std::string_view text, const SemanticConfig& c, const SplicedParse& sp, char quote,
                        const Context& ctx, bool brokeOut = false) {
  auto stmts = sp.parsed.statements.Statements();
  // A call on its own after the query reads as code (`Thread.sleep(500); run();`) unless the
  // call itself asks something: then the splice is no reading of the value.
  for (size_t i = 1; i < stmts.size(); ++i) {
    if (stmts[i]->kind == NodeKind::ExprStmt && !asksSomething(stmts[i])) return {};
  }
  if (std::string detail = analyzerFinding(text, c, stmts, true, quote != 0); !detail.empty()) return detail;
  TreeFacts facts;
  for (const Node* s : stmts) factsOf(s, nullptr, quote != 0, facts);
  if (facts.subquery) return "sql_subquery";
  if (facts.probe || facts.alwaysTrueOr) return analyzers::sqlSignalToMatchDetail("boolean_blind_pattern");
  // A value that closes its quote to call a function (`1' + char(65) + '`), or that ends and
  // calls one (`1 GTID_SUBSET(...)`), runs code, not data.
  if ((quote != 0 || brokeOut) && facts.call) {
    return analyzers::sqlSignalToMatchDetail("suspicious_function_usage");
  }
  if (quote != 0 && &ctx == &kComparedValue && sp.shape.quoteClosedAt != std::string_view::npos &&
      oneWordEachSide(sp.value, sp.shape.quoteClosedAt, quote) && !stmts.empty() &&
      (operatorOnQuotedValue(stmts[0]) || conditionBesideQuotedValue(stmts[0]))) {
    return analyzers::sqlSignalToMatchDetail("boolean_blind_pattern");
  }
  if (&ctx == &kComparedValue || &ctx == &kAfterValue) {
    std::string_view clause = addedClause(stmts.empty() ? nullptr : stmts[0], quote);
    if (clause == "procedure") return analyzers::sqlSignalToMatchDetail("suspicious_function_usage");
    if (!clause.empty()) return "sql_clause";
  }
  // A value that closes its string and at once comments out the rest of the query (`admin' --`,
  // `admin')/*`) has no business in a field, though a comment alone scores below a finding.
  const ValueShape& sh = sp.shape;
  if ((quote == '\'' || quote == '"') && sh.openQuote == 0 && (sh.lineComment || sh.blockComment) &&
      mysqlComment(std::string_view(sp.value).substr(sh.commentAt)) &&
      sh.quoteClosedAt != std::string_view::npos && sh.quoteClosedAt < sh.commentAt &&
      std::string_view(sp.value).substr(sh.quoteClosedAt + 1, sh.commentAt - sh.quoteClosedAt - 1)
              .find_first_not_of(" \t)") == std::string_view::npos &&
      analyzers::sqlCommentEndsValue(std::string_view(sp.value).substr(sh.commentAt))) {
    return analyzers::sqlSignalToMatchDetail("comment_evasion");
  }
  return {};
}

// A fragment that begins where a value has ended: `or 1=1`, `union select ...`, `order by 3`,
// and T-SQL's statements that follow one without a ";" (`waitfor delay '0:0:5'`); also after the
// blanks and the parentheses that close what the query opened around the value (`) or sleep(5)='`).
bool startsAfterValue(std::string_view text) {
  static constexpr std::array<std::string_view, 16> kWords = {
      "or ",   "and ",  "xor ",       "union ", "order ",   "group ", "having ",  "limit ",
      "procedure ", "into ", "||", "&&", "declare ", "exec ", "execute ", "waitfor "};
  const size_t start = text.find_first_not_of(" \t\r\n)");
  if (start == std::string_view::npos) return false;
  text.remove_prefix(start);
  if (text.empty() || std::string_view("oOaAxXuUgGhHlLpPiI|&dDeEwW").find(text[0]) == std::string_view::npos) {
    return false;
  }
  for (std::string_view w : kWords) {
    if (text.size() < w.size()) continue;
    size_t i = 0;
    while (i < w.size() && lowerASCII(text[i]) == w[i]) ++i;
    if (i == w.size()) return true;
  }
  return false;
}


// Outside the grammar the parser reads (sqlmap's boundaries for table names and aliases, other
// dialects), the boolean probe still shows: a literal compared with itself, by "=" or LIKE,
// after a condition keyword or an opening parenthesis, as in `AND 8841=8841`, `(8841=8841)`,
// `ELT(8841=8841,1)`, `WHEN 'a'='a'`, `AND ('qWxv' LIKE 'qWxv` (the query closes the quote).
bool selfEqualityProbe(std::string_view text) {
  if (text.find('=') == std::string_view::npos && text.find_first_of("lL") == std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 10> kBefore = {"and", "or",  "xor",    "not", "when",
                                                               "where", "if", "having", "elt", "on"};
  auto operand = [&](size_t from, bool leftward) -> std::pair<size_t, size_t> {
    // [start, end) of a number or a quoted text next to the "=", skipping spaces; {0, 0}: none.
    if (leftward) {
      size_t end = from;
      while (end > 0 && text[end - 1] == ' ') --end;
      if (end == 0) return {0, 0};
      size_t start = end;
      char q = text[end - 1];
      if (q == '\'' || q == '"') {
        size_t open = end < 2 ? std::string_view::npos : text.rfind(q, end - 2);
        if (open == std::string_view::npos) return {0, 0};
        return {open, end};
      }
      while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
      if (start == end || (start > 0 && isWordByte(text[start - 1]))) return {0, 0};
      return {start, end};
    }
    size_t start = from;
    while (start < text.size() && text[start] == ' ') ++start;
    if (start >= text.size()) return {0, 0};
    char q = text[start];
    if (q == '\'' || q == '"') {
      size_t close = text.find(q, start + 1);
      return {start, close == std::string_view::npos ? text.size() : close + 1};
    }
    size_t end = start;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == start || (end < text.size() && isWordByte(text[end]))) return {0, 0};
    return {start, end};
  };
  // The text of an operand without its quotes.
  auto inner = [&](size_t s, size_t e) {
    std::string_view v = text.substr(s, e - s);
    if (!v.empty() && (v.front() == '\'' || v.front() == '"')) {
      v.remove_prefix(1);
      if (!v.empty() && v.back() == text[s]) v.remove_suffix(1);
    }
    return v;
  };
  auto likeAt = [&](size_t at) {
    static constexpr std::string_view kLike = " like ";
    if (at + kLike.size() > text.size()) return false;
    for (size_t i = 0; i < kLike.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(text[at + i])) != kLike[i]) return false;
    }
    return true;
  };
  for (size_t at = 0; at < text.size(); ++at) {
    size_t opEnd;
    if (text[at] == '=') {
      if (at == 0 || std::string_view("<>!=:").find(text[at - 1]) != std::string_view::npos ||
          (at + 1 < text.size() && text[at + 1] == '=')) {
        continue;
      }
      opEnd = at + 1;
    } else if (text[at] == ' ' && likeAt(at)) {
      opEnd = at + 5;
    } else {
      continue;
    }
    if (opEnd >= text.size()) continue;
    auto [ls, le] = operand(at, true);
    auto [rs, re] = operand(opEnd, false);
    if (le == 0 || re == 0 || (text[ls] == '\'' || text[ls] == '"') != (text[rs] == '\'' || text[rs] == '"') ||
        inner(ls, le) != inner(rs, re)) {
      continue;
    }
    size_t p = ls;
    while (p > 0 && text[p - 1] == ' ') --p;
    if (p == 0) continue;
    if (text[p - 1] == '(') return true;
    size_t w = p;
    while (w > 0 && isWordByte(text[w - 1])) --w;
    std::string word;
    for (size_t i = w; i < p; ++i) word += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    for (std::string_view k : kBefore) {
      if (word == k) return true;
    }
  }
  return false;
}

// Injection payloads are fragments of the query they are spliced into (`1' OR '1'='1`), so on
// their own they rarely parse. Each is read in the places a client value lands in a query: a
// compared value, a list member, after a value, a sort key; bare, after a single quote and after
// a double quote.
// A list member or sort key followed by an expression of the injection's own: `1 ,(SELECT ...)`,
// `id DESC, (SELECT ...)`, `1,'a'`, `1,sleep(5)`. A comma in prose is followed by words, and a
// word there is not glued to a parenthesis.
bool commaThenExpression(std::string_view text) {
  for (size_t at = text.find(','); at != std::string_view::npos; at = text.find(',', at + 1)) {
    size_t next = text.find_first_not_of(" \t", at + 1);
    if (next == std::string_view::npos) continue;
    if (std::string_view("('\"@0123456789").find(text[next]) != std::string_view::npos) return true;
    size_t end = next;
    while (end < text.size() && isWordByte(text[end])) ++end;
    if (end > next && end < text.size() && text[end] == '(') return true;
  }
  return false;
}

// The text opens with a token that can neither begin a statement nor a value: a binary operator
// or a closing mark, as a path does with its "/". Every parse of the text as it stands or bare in
// a context then fails on that token, so none can find anything.
bool opensWithStrayOperator(std::string_view text) {
  if (text.empty()) return false;
  switch (text[0]) {
    case '/':
      return text.size() < 2 || text[1] != '*';  // "/*" opens a comment
    case '*':
    case '%':
    case ',':
    case '=':
    case '<':
    case '>':
    case '^':
    case '}':
      return true;
    default:
      return false;
  }
}

// Where the value's own SQL begins once the value has ended: after the quote that closes it, or
// after the number a numeric value is; then past what ends the clause the value stood in (the
// comparison a `name`=`value` pair finishes, a full-text search's IN BOOLEAN MODE) and the
// parentheses the query opened around it.
struct Continuation {
  size_t at = std::string_view::npos;  // npos: the value does not end, or nothing follows
  bool pastClause = false;             // a comparison or a search mode was passed on the way
};

bool startsWordCI(std::string_view text, size_t at, std::string_view lowerWord) {
  if (text.size() - std::min(at, text.size()) < lowerWord.size()) return false;
  for (size_t i = 0; i < lowerWord.size(); ++i) {
    if (lowerASCII(text[at + i]) != lowerWord[i]) return false;
  }
  return at + lowerWord.size() == text.size() || !isWordByte(text[at + lowerWord.size()]);
}

Continuation continuationOf(std::string_view text, char quote, const ValueShape& whole) {
  Continuation c;
  size_t k = 0;
  if (quote != 0) {
    if (whole.quoteClosedAt == std::string_view::npos) return c;
    k = whole.quoteClosedAt + 1;
    // `1`=`1` ... and `1"="1" ...: the value finishes a comparison with a quoted operand
    if (k + 1 < text.size() && text[k] == '=' && (text[k + 1] == '`' || text[k + 1] == '"' || text[k + 1] == '\'')) {
      const size_t close = text.find(text[k + 1], k + 2);
      if (close == std::string_view::npos) return c;
      k = close + 1;
      c.pastClause = true;
    }
  } else {
    if (k < text.size() && text[k] == '-') ++k;
    const size_t digits = k;
    while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
    if (k == digits) return c;
  }
  auto skipBlanks = [&] {
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
  };
  const size_t valueEnd = k;
  skipBlanks();
  if (quote != 0 && startsWordCI(text, k, "in")) {
    size_t m = k + 2;
    while (m < text.size() && text[m] == ' ') ++m;
    if (startsWordCI(text, m, "boolean")) {
      m += 7;
      while (m < text.size() && text[m] == ' ') ++m;
      if (startsWordCI(text, m, "mode")) {
        k = m + 4;
        c.pastClause = true;
      }
    }
  }
  while (k < text.size() && (text[k] == ')' || text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
  // a number ends at a space or a parenthesis
  if (k < text.size() && (quote != 0 || k > valueEnd)) c.at = k;
  return c;
}

// The context the SQL after an ended value lands in, by how it begins; nullptr when it begins
// none of them. An operator or a clause word right after the value is read by the contexts of the
// whole text, unless a clause was passed first.
const Context* continuationContext(std::string_view rest, bool pastClause) {
  if (rest[0] == ',') return &kJuxtaposedItem;
  if (rest[0] == '(') return &kJuxtaposedOperand;
  size_t w = 0;
  while (w < rest.size() && (isWordByte(rest[w]) || rest[w] == '.' || rest[w] == '$')) ++w;
  if (w > 0 && w < rest.size() && rest[w] == '(') return &kJuxtaposedOperand;  // a call written as code
  if (startsWordCI(rest, 0, "case")) return &kJuxtaposedOperand;
  if (startsWordCI(rest, 0, "where")) return &kAfterTable;
  if (startsWordCI(rest, 0, "as")) return &kAfterDerivedTable;
  return pastClause ? &kAfterValue : nullptr;
}

semanticResult scanSQLInContextsOnce(std::string_view text, const SemanticConfig& c) {
  const bool hasComma = commaThenExpression(text);
  const bool bareFails = opensWithStrayOperator(text);
  // bare, and in quotes of each kind: strings, MySQL's `names`, T-SQL's [names]
  for (char quote : {'\0', '\'', '"', '`', ']'}) {
    if (quote != 0 && text.find(quote) == std::string_view::npos) continue;
    // A name is one word: text that reaches its first "`" or "]" through spaces (JSON, markdown,
    // code with arrays) is not a value inside a quoted name.
    if ((quote == '`' || quote == ']') && !nameLike(text.substr(0, text.find(quote)))) continue;
    if (quote == 0 && bareFails) continue;
    std::array<const Context*, 4> contexts{};
    size_t n = 0;
    contexts[n++] = &kComparedValue;
    if (hasComma) contexts[n++] = &kListedValue;
    if (quote == 0 && startsAfterValue(text)) contexts[n++] = &kAfterValue;
    if (quote == 0 && hasComma) contexts[n++] = &kSortKey;
    const ValueShape whole = shapeOf(text, quote);
    for (size_t i = 0; i < n; ++i) {
      auto sp = parseInContext(*contexts[i], quote, text, whole);
      if (!sp) continue;
      if (std::string detail = judgeSplice(text, c, *sp, quote, *contexts[i]); !detail.empty()) {
        return sqlResult(c, detail);
      }
    }
    // The value ended, and what follows it is SQL no context of the whole text reads.
    const Continuation cont = continuationOf(text, quote, whole);
    if (cont.at == std::string_view::npos) continue;
    const std::string_view rest = text.substr(cont.at);
    const Context* ctx = continuationContext(rest, cont.pastClause);
    if (ctx == nullptr) continue;
    auto sp = parseInContext(*ctx, 0, rest, shapeOf(rest, 0));
    if (!sp) continue;
    if (std::string detail = judgeSplice(text, c, *sp, quote, *ctx, true); !detail.empty()) {
      return sqlResult(c, detail);
    }
  }
  return {};
}

bool hasPercentEscape(std::string_view t) {
  for (size_t i = t.find('%'); i != std::string_view::npos && i + 2 < t.size(); i = t.find('%', i + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(t[i + 1])) && std::isxdigit(static_cast<unsigned char>(t[i + 2]))) {
      return true;
    }
  }
  return false;
}

// A value the application decodes once more (`%27%20OR%201=1`) is read decoded as well.
semanticResult scanSQLInContexts(std::string_view text, const SemanticConfig& c) {
  if (semanticResult r = scanSQLInContextsOnce(text, c); !r.reason.empty()) return r;
  if (!hasPercentEscape(text)) return {};
  std::string decoded = common::LenientUnescape(text, false);
  if (decoded == text) return {};
  return scanSQLInContextsOnce(decoded, c);
}

// The gate's single characters, found without the regular expression; RE2's \s is [\t\n\f\r ].
bool mayHoldSQL(std::string_view text) {
  static constexpr common::ByteSet kGateBytes("'\"\t\n\f\r ;=()");
  return kGateBytes.AnyIn(text) || hasSQLSpecialChars(text);
}

semanticResult scanSQLOnce(std::string_view text, const SemanticConfig& c) {
  // The gate also looks through one more percent-decoding: `%27%20OR%20...` holds no quote or
  // space of its own, yet the analyzer and the application both decode it.
  if (!mayHoldSQL(text) && !(hasPercentEscape(text) && mayHoldSQL(common::LenientUnescape(text, false)))) {
    return {};
  }
  auto parsed = opensWithStrayOperator(text) ? analyzers::pooledSQLParser::Parsed{} : analyzers::parsePooledSQL(text);
  if (parsed.ok && !parsed.statements.empty()) {
    std::string detail = analyzerFinding(text, c, parsed.statements.Statements(), false);
    if (!detail.empty()) return sqlResult(c, detail);
  }
  if (semanticResult r = scanSQLInContexts(text, c); !r.reason.empty()) return r;
  if (text.find('(') != std::string_view::npos && text.find_first_of("'\"") != std::string_view::npos &&
      RE2::PartialMatch(text, *kQuoteConcatSubquery)) {
    return sqlResult(c, "sql_subquery");
  }
  if (selfEqualityProbe(text)) return sqlResult(c, analyzers::sqlSignalToMatchDetail("boolean_blind_pattern"));
  std::string detail = analyzers::sqlRawDangerDetail(text);
  if (!detail.empty()) return sqlResult(c, detail);
  return {};
}

}  // namespace

semanticResult scanSQL(std::string_view text, const SemanticConfig& c) {
  if (semanticResult r = scanSQLOnce(text, c); !r.reason.empty()) return r;
  // A value whose quotes or words are written as script escapes (`\x27 OR 1=1`, `\u0027`)
  // reaches a query that way where the application unescapes it, as a script or a JSON reader does.
  if (text.find('\\') == std::string_view::npos) return {};
  std::string decoded = analyzers::DecodeScriptEscapes(text);
  if (decoded.empty()) return {};
  return scanSQLOnce(decoded, c);
}

}  // namespace quarn::engine
