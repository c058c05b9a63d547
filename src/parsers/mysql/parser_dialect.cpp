// Statements of the other dialects injected text is written in, read under Grammar::AnyDialect:
// T-SQL's WAITFOR, EXEC, DECLARE, IF and statements written one after another without
// ";", PL/SQL's and T-SQL's BEGIN ... END blocks, HSQLDB's CALL of an expression, PostgreSQL's COPY,
// and VALUES as a query of its own.
#include <algorithm>

#include "parsers/mysql/parser_impl.h"

namespace quarn::parsers::mysql::detail {

ParserImpl::DialectWord ParserImpl::dialectWord() const {
  // Looked at for nearly every word that opens a statement or may be an alias: the length and
  // first letter rule out most words before any comparison.
  if (!is(Tok::Ident) || cur().kw != Kw::None) return DialectWord::None;
  const std::string_view w = cur().text;
  switch (w.size()) {
    case 4:
      if (equalsLowerWord(w, "exec")) return DialectWord::Exec;
      return equalsLowerWord(w, "copy") ? DialectWord::Copy : DialectWord::None;
    case 5:
      return equalsLowerWord(w, "minus") ? DialectWord::Minus : DialectWord::None;
    case 7:
      return equalsLowerWord(w, "waitfor") ? DialectWord::Waitfor : DialectWord::None;
    case 11:
      return equalsLowerWord(w, "reconfigure") ? DialectWord::Reconfigure : DialectWord::None;
    default:
      return DialectWord::None;
  }
}

bool ParserImpl::startsBatchStatement() const {
  if (startsTSQLStatement()) return true;
  if (!is(Tok::Ident)) return false;
  switch (cur().kw) {
    case Kw::SELECT: case Kw::INSERT: case Kw::UPDATE: case Kw::DELETE: case Kw::DROP: case Kw::SET:
    case Kw::CALL: case Kw::TRUNCATE: case Kw::CREATE: case Kw::ALTER: case Kw::GRANT: case Kw::SHUTDOWN:
      return true;
    default:
      return false;
  }
}

bool ParserImpl::startsTSQLStatement() const {
  if (!is(Tok::Ident)) return false;
  switch (cur().kw) {
    case Kw::EXECUTE: case Kw::DECLARE: case Kw::IF: case Kw::BEGIN:
      return true;
    case Kw::None: {
      const DialectWord w = dialectWord();
      return w == DialectWord::Exec || w == DialectWord::Waitfor || w == DialectWord::Reconfigure;
    }
    default:
      return false;
  }
}

bool isTSQLStatement(const Node* n) {
  if (n->kind == NodeKind::ExecuteStmt) return true;
  if (n->kind != NodeKind::OtherStmt) return false;
  for (std::string_view w : {"declare", "if", "waitfor", "begin", "reconfigure"}) {
    if (n->name.size() == w.size() && std::equal(w.begin(), w.end(), n->name.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b);
        })) {
      return true;
    }
  }
  return false;
}

// A name with "(" right after it, dotted or not: sleep(5), dbms_lock.sleep(5).
bool ParserImpl::writtenAsCall() const {
  size_t k = 0;
  while (true) {
    const Token t = peek(k);
    if (t.type != Tok::Ident && t.type != Tok::QuotedIdent) return false;
    const Token next = peek(k + 1);
    if (next.type == Tok::LParen) return next.pos == t.pos + t.text.size();
    if (next.type != Tok::Dot || k >= 4) return false;
    k += 2;
  }
}

bool ParserImpl::startsDialectClause() const {
  if (!anyDialect_ || !is(Tok::Ident)) return false;
  if (cur().kw == Kw::END) return blockDepth_ > 0;
  if (cur().kw != Kw::None) return startsBatchStatement();
  switch (dialectWord()) {
    case DialectWord::Exec: case DialectWord::Waitfor: case DialectWord::Reconfigure:
      return true;
    case DialectWord::Minus:
      return peekKw(1, Kw::SELECT) || peek().type == Tok::LParen;
    default:
      return false;
  }
}

Node* ParserImpl::parseDialectStatement() {
  // MySQL's own statements, the most of what is parsed, go on at once
  switch (cur().kw) {
    case Kw::SELECT: case Kw::WITH: case Kw::INSERT: case Kw::REPLACE: case Kw::UPDATE: case Kw::DELETE:
    case Kw::DROP: case Kw::SET: case Kw::SHOW: case Kw::CREATE: case Kw::ALTER: case Kw::USE:
      return nullptr;
    default:
      break;
  }
  const DialectWord word = dialectWord();
  // a word of none of them, outside a block and at the text's first statement: MySQL's grammar goes on
  if (word == DialectWord::None && cur().kw == Kw::None && blockDepth_ == 0 && !afterStatement_) return nullptr;
  if (word == DialectWord::Waitfor && (peekWord(1, "delay") || peekWord(1, "time"))) {
    Node* n = make(NodeKind::OtherStmt);
    n->name = cur().text;
    advance();
    advance();
    // a time as a string or a variable, nothing else
    if (!is(Tok::String) && !is(Tok::NString) && !is(Tok::UserVar)) return failNode();
    Node* e = parsePrimary();
    if (e == nullptr) return nullptr;
    size_t from = mark();
    push(e);
    return finish(n, from);
  }
  if (word == DialectWord::Exec || isKw(Kw::EXECUTE)) return parseExec();
  if (isKw(Kw::DECLARE) && peek().type == Tok::UserVar) return parseDeclare();
  if (isKw(Kw::IF)) return parseIfStatement();
  if (isKw(Kw::BEGIN) && !(peek().type == Tok::End || peek().type == Tok::Semi || peekKw(1, Kw::WORK) ||
                           peekKw(1, Kw::TRANSACTION) || peekWord(1, "tran"))) {
    return parseBlock();
  }
  if (word == DialectWord::Reconfigure) {
    Node* n = make(NodeKind::OtherStmt);
    n->name = cur().text;
    advance();
    if (isKw(Kw::WITH) && peekWord(1, "override")) {
      advance();
      advance();
    }
    return n;
  }
  if (isKw(Kw::CALL) && !(peek().type == Tok::QuotedIdent || (peek().type == Tok::Ident && !peek().reserved))) {
    // HSQLDB's CALL of an expression: CALL CASE WHEN ... END
    Node* n = make(NodeKind::CallStmt);
    advance();
    Node* e = parseExpr();
    if (e == nullptr) return nullptr;
    size_t from = mark();
    push(e);
    return finish(n, from);
  }
  if (word == DialectWord::Copy && peek().type != Tok::End && peek().type != Tok::Semi) return parseLoose(NodeKind::OtherStmt);
  if (blockDepth_ == 0 && afterStatement_ && isIdent() && !isKw(Kw::END) && writtenAsCall()) {
    // a function called as a statement of its own after a query, as injected text does after
    // ";": IIF(...), SLEEP(5). Code made of calls (`init(); run();`) does not open with a query.
    Node* e = parseUnary();
    if (e == nullptr) return nullptr;
    if (e->kind != NodeKind::FuncCallExpr) return failNode();
    Node* n = make(NodeKind::ExprStmt);
    size_t from = mark();
    push(e);
    return finish(n, from);
  }
  if (blockDepth_ > 0 && (isKw(Kw::NULL_) || (isIdent() && !isKw(Kw::END)))) {
    // a procedure called by name inside a block: dbms_lock.sleep(5); NULL;
    Node* e = parseExpr();
    if (e == nullptr) return nullptr;
    if (e->kind != NodeKind::FuncCallExpr && e->kind != NodeKind::ValueExpr && e->kind != NodeKind::ColumnNameExpr &&
        !(e->kind == NodeKind::BinaryOperationExpr && e->op == Opcode::Assign)) {
      return failNode();
    }
    Node* n = make(NodeKind::ExprStmt);
    size_t from = mark();
    push(e);
    return finish(n, from);
  }
  return nullptr;
}

// EXEC[UTE] proc [args], EXEC (text), EXECUTE IMMEDIATE text, EXEC @ret = proc, and MySQL's
// EXECUTE stmt USING @a.
Node* ParserImpl::parseExec() {
  Node* n = make(NodeKind::ExecuteStmt);
  advance();  // EXEC / EXECUTE
  size_t from = mark();
  if (isWord("immediate")) advance();
  if (is(Tok::LParen) || is(Tok::String) || is(Tok::NString)) {
    Node* e = parseExpr();
    if (e == nullptr) return nullptr;
    push(e);
    return finish(n, from);
  }
  if (is(Tok::UserVar) && peek().type == Tok::Eq) {
    advance();
    advance();
  }
  if (is(Tok::UserVar)) {
    push(parsePrimary());  // EXEC @sql
    return finish(n, from);
  }
  if (!is(Tok::Ident) && !is(Tok::QuotedIdent)) return failNode();
  Node* name = parseNameOrCall();  // master..xp_cmdshell, sp_configure, proc(args)
  if (name == nullptr) return nullptr;
  n->name = name->name;
  n->schema = name->kind == NodeKind::FuncCallExpr ? name->schema : name->value.s;
  n->schemaLower = lower(n->schema);
  if (name->kind == NodeKind::FuncCallExpr) {
    for (Node* c : name->Children()) push(c);
    return finish(n, from);
  }
  if (acceptKw(Kw::USING)) {
    do {
      if (!is(Tok::UserVar)) return failNode();
      push(parsePrimary());
    } while (accept(Tok::Comma));
    return finish(n, from);
  }
  if (is(Tok::End) || is(Tok::Semi) || startsBatchStatement()) return finish(n, from);
  do {
    if (is(Tok::UserVar) && peek().type == Tok::Eq) {  // @name = value
      advance();
      advance();
    }
    Node* e = parseExpr();
    if (e == nullptr) return nullptr;
    push(e);
    if (isWord("output") || isWord("out")) advance();
  } while (accept(Tok::Comma));
  return finish(n, from);
}

// DECLARE @v [AS] type [= value] [, ...]
Node* ParserImpl::parseDeclare() {
  Node* n = make(NodeKind::OtherStmt);
  n->name = cur().text;
  advance();
  size_t from = mark();
  do {
    if (!is(Tok::UserVar)) return failNode();
    push(parsePrimary());
    acceptKw(Kw::AS);
    Node* type = parseAnyType();
    if (type == nullptr) return nullptr;
    if (accept(Tok::Eq)) {
      Node* e = parseExpr();
      if (e == nullptr) return nullptr;
      push(e);
    }
  } while (accept(Tok::Comma));
  return finish(n, from);
}

// T-SQL's IF cond statement [ELSE statement], and PL/SQL's IF cond THEN ... [ELSIF ...] [ELSE ...] END IF.
Node* ParserImpl::parseIfStatement() {
  DepthGuard g(*this);  // IF IF IF ... nests statements as deep as the text goes
  if (!g.ok()) return failNode(kTooDeep);
  Node* n = make(NodeKind::OtherStmt);
  n->name = cur().text;
  advance();  // IF
  Node* cond = parseExpr();
  if (cond == nullptr) return nullptr;
  size_t from = mark();
  push(cond);
  if (acceptKw(Kw::THEN)) {
    BlockGuard inBlock(*this);
    while (true) {
      if (!parseStatementsUntil({Kw::ELSE, Kw::ELSEIF}, "elsif")) return nullptr;
      if (acceptKw(Kw::ELSE)) continue;
      if (acceptKw(Kw::ELSEIF) || isWord("elsif")) {
        if (isWord("elsif")) advance();
        Node* c = parseExpr();
        if (c == nullptr || !expectKw(Kw::THEN)) return nullptr;
        push(c);
        continue;
      }
      break;
    }
    if (!isWord("end") || !peekKw(1, Kw::IF)) return failNode();
    advance();
    advance();
    return finish(n, from);
  }
  Node* then = parseStatement();
  if (then == nullptr) return nullptr;
  push(then);
  if (acceptKw(Kw::ELSE)) {
    Node* other = parseStatement();
    if (other == nullptr) return nullptr;
    push(other);
  }
  return finish(n, from);
}

// Statements separated by ";" or written one after another, up to END or one of enders (not
// taken); the statements become children of the node being built.
bool ParserImpl::parseStatementsUntil(std::initializer_list<Kw> enders, std::string_view enderWord) {
  auto atEnd = [&] {
    if (isWord("end") || (!enderWord.empty() && isWord(enderWord))) return true;
    for (Kw k : enders) {
      if (isKw(k)) return true;
    }
    return false;
  };
  bool any = false;
  while (true) {
    while (accept(Tok::Semi)) {
    }
    if (atEnd()) return any || fail();
    if (is(Tok::End) || is(Tok::Error)) return fail();
    Node* s = parseStatement();
    if (s == nullptr) return false;
    push(s);
    any = true;
    if (!is(Tok::Semi) && !atEnd() && !startsBatchStatement()) return fail();
  }
}

// BEGIN statements END: T-SQL's and PL/SQL's blocks.
Node* ParserImpl::parseBlock() {
  DepthGuard g(*this);
  if (!g.ok()) return failNode(kTooDeep);
  Node* n = make(NodeKind::OtherStmt);
  n->name = cur().text;
  advance();  // BEGIN
  size_t from = mark();
  BlockGuard inBlock(*this);
  if (!parseStatementsUntil({})) return nullptr;
  advance();  // END
  return finish(n, from);
}

// VALUES (a, b), (c, d) as a query of its own (PostgreSQL, DB2, HSQLDB)
Node* ParserImpl::parseValuesQuery() {
  advance();  // VALUES
  Node* sel = make(NodeKind::SelectStmt);
  size_t from = mark();
  do {
    if (!expect(Tok::LParen)) return nullptr;
    size_t rm = mark();
    if (!parseExprList() || !expect(Tok::RParen)) return nullptr;
    push(finish(make(NodeKind::RowExpr), rm));
  } while (accept(Tok::Comma));
  return finish(sel, from);
}

}  // namespace quarn::parsers::mysql::detail
