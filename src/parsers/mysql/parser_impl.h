#pragma once
// Internal: the recursive-descent parser shared by the expression and statement halves.
#include <initializer_list>
#include <string>
#include <vector>

#include "parsers/mysql/ast.h"
#include "parsers/mysql/lexer.h"
#include "parsers/mysql/parser.h"

namespace quarn::parsers::mysql::detail {

inline constexpr const char* kTooDeep = "nesting too deep";

// Reserved words the grammar needs where they stand: operators, clause and statement words,
// literals. The other reserved words are names in the other dialects (KEY, SQL, TABLE, INDEX ...),
// read as names under Grammar::AnyDialect.
bool grammarKeyword(Kw k);

// word, of any case, is lowerWord (of the same length or not).
bool equalsLowerWord(std::string_view word, std::string_view lowerWord);

// A statement only T-SQL has (DECLARE, EXEC, IF, WAITFOR, BEGIN ... END), after which T-SQL goes
// on with the next statement without a ";".
bool isTSQLStatement(const Node* n);

class ParserImpl {
 public:
  // tokens holds at least the first token of lexer's text; the rest is lexed as the parse needs it.
  ParserImpl(std::vector<Token>& tokens, Lexer& lexer, Arena& arena, std::vector<Node*>& scratch,
             std::vector<QueryMemo>& memo, Grammar grammar = Grammar::MySQL)
      : toks_(tokens), lexer_(lexer), arena_(arena), scratch_(scratch), memo_(memo),
        anyDialect_(grammar == Grammar::AnyDialect) {}

  // Fills out with the statements; false and error() on failure.
  bool ParseStatements(std::vector<Node*>& out);
  // What failed, as a fixed text, and where in the text.
  const char* error() const;
  size_t errorAt() const { return errorAt_; }
  // The syntax error was met at the text's last token or at its end: the text is a statement
  // with a cut-short or stray tail.
  bool failedAtTail() const { return failedAtTail_; }
  bool failedAtEnd() const { return failedAtEnd_; }

 private:
  // ---- tokens
  // The current token is always lexed; a token ahead may have to be, which can move the buffer,
  // so tokens ahead are handed out as copies.
  const Token& cur() const { return toks_[pos_]; }
  Token peek(size_t k = 1) const {
    size_t i = pos_ + k;
    while (i >= toks_.size() && lexer_.Next()) {
    }
    return i < toks_.size() ? toks_[i] : toks_.back();
  }
  bool is(Tok t) const { return cur().type == t; }
  bool isKw(Kw k) const { return cur().type == Tok::Ident && cur().kw == k; }
  bool peekKw(size_t k, Kw kw) const { return peek(k).type == Tok::Ident && peek(k).kw == kw; }
  void advance() {
    if (pos_ + 1 >= toks_.size()) lexer_.Next();
    if (pos_ + 1 < toks_.size()) ++pos_;
  }
  bool accept(Tok t) {
    if (!is(t)) return false;
    advance();
    return true;
  }
  bool acceptKw(Kw k) {
    if (!isKw(k)) return false;
    advance();
    return true;
  }
  bool expect(Tok t) { return accept(t) || fail(); }
  bool expectKw(Kw k) { return acceptKw(k) || fail(); }
  bool isIdent() const { return is(Tok::QuotedIdent) || (is(Tok::Ident) && !cur().reserved); }
  bool isWord(std::string_view lowerWord) const;  // an unreserved bare word, compared case-insensitively
  bool fail(const char* what = nullptr);
  bool failed() const { return failed_; }
  bool tooDeep() const;
  void clearFailure() {
    failed_ = false;
    what_ = nullptr;
  }
  Node* failNode(const char* what = nullptr) {
    fail(what);
    return nullptr;
  }

  // ---- nodes
  Node* make(NodeKind k) { return arena_.New<Node>(k); }
  size_t mark() const { return scratch_.size(); }
  void push(Node* n) { scratch_.push_back(n); }
  Node* finish(Node* n, size_t from);
  Node* make2(NodeKind k, Opcode op, Node* l, Node* r);
  Node* make1(NodeKind k, Opcode op, Node* c);
  std::string_view lower(std::string_view s);

  // ---- depth
  struct DepthGuard {
    explicit DepthGuard(ParserImpl& p) : p_(p) { ++p_.depth_; }
    ~DepthGuard() { --p_.depth_; }
    bool ok() const { return p_.depth_ <= kMaxDepth; }
    ParserImpl& p_;
  };
  static constexpr int kMaxDepth = kMaxNestingDepth;
  struct BlockGuard {
    explicit BlockGuard(ParserImpl& p) : p_(p) { ++p_.blockDepth_; }
    ~BlockGuard() { --p_.blockDepth_; }
    ParserImpl& p_;
  };

  // ---- expressions (parser_expr.cpp)
  Node* parseExpr();
  Node* parseOr();
  Node* parseXor();
  Node* parseAnd();
  Node* parseNot();
  Node* parseBoolPrimary();
  Node* parsePredicate();
  Node* parsePredicateTail(Node* l);  // l itself when no predicate operator follows
  Node* parseBitExpr(int minPrec);
  Node* parseUnary();
  Node* parsePrimary();
  Node* parsePostfix(Node* e);
  Node* parseLiteral();
  Node* parseStringLiteral(bool bytes);
  Node* parseParenthesized();
  Node* parseNameOrCall();
  Node* parseFuncArgs(Node* call);
  Node* parseCase();
  Node* parseInterval();
  Node* parseIntervalUnit();
  Node* parseCastType();
  Node* parseAnyType();  // a type name of any dialect: CAST(x AS type), x::type
  bool peekWord(size_t k, std::string_view lowerWord) const;
  bool parseCharsetName();
  bool skipWindowSpec();
  bool startsQuery() const;  // ( ... ( SELECT | WITH
  Node* trySubquery();       // "(" query ")" or nullptr with the position restored
  bool parseExprList();

  // ---- statements (parser_stmt.cpp)
  Node* parseStatement();
  Node* parseQuery();  // memoised by position
  Node* parseQueryUncached();  // WITH ... set operations ... ORDER BY ... LIMIT ... locking
  Node* parseSetOprChain();
  Node* parseIntersectChain();
  Node* parseQueryPrimary();
  Node* parseSelectCore();
  bool parseSelectTail();  // ORDER BY / LIMIT / PROCEDURE / INTO / locking
  bool parseOrderBy();
  bool parseLimit(bool allowOffset = true);
  Node* parseInto();
  Node* parseValuesQuery();
  Node* parseWith();
  Node* parseTableRefs();
  Node* parseTableRef();
  Node* parseTableFactor();
  Node* parseTableName();
  bool parseAlias(bool required);
  bool parseIndexHints();
  Node* parseInsert(bool replace);
  Node* parseUpdate();
  Node* parseDelete();
  Node* parseDrop();
  Node* parseSet();
  Node* parseExplain();
  Node* parseLoose(NodeKind k);
  // other dialects (Grammar::AnyDialect)
  Node* parseDialectStatement();  // nullptr without a failure when the text opens none
  // The unreserved words the other dialects' statements and set operations turn on.
  enum class DialectWord : uint8_t { None, Exec, Copy, Minus, Waitfor, Reconfigure };
  DialectWord dialectWord() const;
  bool startsBatchStatement() const;
  bool startsTSQLStatement() const;
  bool writtenAsCall() const;
  // A bare word that opens a statement or a set operation of another dialect, not an alias.
  bool startsDialectClause() const;
  Node* parseExec();
  Node* parseDeclare();
  Node* parseIfStatement();
  Node* parseBlock();
  bool parseStatementsUntil(std::initializer_list<Kw> enders, std::string_view enderWord = {});
  Node* parseAssignment();
  bool parseIdentList();

  std::vector<Token>& toks_;
  Lexer& lexer_;
  Arena& arena_;
  std::vector<Node*>& scratch_;
  std::vector<QueryMemo>& memo_;
  const bool anyDialect_;
  size_t pos_ = 0;
  int depth_ = 0;
  int blockDepth_ = 0;  // inside BEGIN ... END or IF ... END IF, where a bare call is a statement
  bool afterStatement_ = false;  // at the top, after a statement other than a bare call
  bool failed_ = false;
  const char* what_ = nullptr;  // what failed, a fixed text: formatting a message per failure costs more than the parse
  size_t errorAt_ = 0;
  bool failedAtTail_ = false;
  bool failedAtEnd_ = false;
};

}  // namespace quarn::parsers::mysql::detail
