// Statements: queries with set operations, INSERT / REPLACE, UPDATE, DELETE, DROP, SET, and the
// smaller statements injected text uses. Statements whose inside the analysis never looks at
// (SHOW, CREATE, GRANT, transactions ...) are read loosely: balanced tokens up to ";", with any
// embedded query parsed in full.
#include "parsers/mysql/parser_impl.h"

namespace quarn::parsers::mysql::detail {

// Turns the tokens into one tree per statement, stopping at the first failure. The first word of a
// statement picks the method that reads it, and queries go through parseQuery, which remembers
// results by token position, down to the single SELECT. The methods share one scratch stack: each
// takes a mark, pushes children as it reads them, and hands everything above the mark to finish,
// so children keep the order of the text. Many parts, such as table aliases, index hints and
// partitions, are checked but leave no node. A null or false result is passed up to the caller.
bool ParserImpl::ParseStatements(std::vector<Node*>& out) {
  out.clear();
  while (true) {
    while (accept(Tok::Semi)) {
    }
    // Empty text, or nothing but semicolons, is an error, while semicolons after a statement are
    // fine.
    if (is(Tok::End)) return out.empty() ? fail("empty query") : true;
    if (is(Tok::Error)) return fail();
    afterStatement_ = !out.empty() && out.back()->kind != NodeKind::ExprStmt;
    Node* s = parseStatement();
    if (s == nullptr) return false;
    out.push_back(s);
    if (accept(Tok::Semi)) continue;
    if (is(Tok::End)) return true;
    // T-SQL runs statements written one after another: a statement of its own, or any after one
    if (anyDialect_ && (startsTSQLStatement() || (isTSQLStatement(s) && startsBatchStatement()))) continue;
    // Under the MySQL grammar "USE a USE b" ends here: the first statement stops after a, and the
    // second USE is neither ";" nor the end.
    return fail();
  }
}

// Chooses by the first token and consumes nothing itself for most statements, so the method it
// calls starts on its own keyword. Words left over after a statement are not looked at here;
// ParseStatements turns them down.
Node* ParserImpl::parseStatement() {
  if (is(Tok::LParen)) return parseQuery();
  if (!is(Tok::Ident)) return failNode();
  if (anyDialect_) {
    // Null without a failure means that no dialect statement starts here, and the switch below
    // gets its turn. Null with a failure is final.
    if (Node* n = parseDialectStatement(); n != nullptr || failed()) return n;
  }
  switch (cur().kw) {
    case Kw::SELECT:
    case Kw::WITH:
      return parseQuery();
    case Kw::INSERT:
      return parseInsert(false);
    case Kw::REPLACE:
      return parseInsert(true);
    case Kw::UPDATE:
      return parseUpdate();
    case Kw::DELETE:
      return parseDelete();
    case Kw::DROP:
      return parseDrop();
    case Kw::SET:
      return parseSet();
    case Kw::EXPLAIN:
    case Kw::DESCRIBE:
    case Kw::DESC:
      return parseExplain();
    case Kw::USE: {
      advance();
      if (!isIdent()) return failNode();
      Node* n = make(NodeKind::UseStmt);
      n->name = cur().text;
      advance();
      return n;
    }
    case Kw::TRUNCATE: {
      advance();
      // TABLE is optional, so TRUNCATE t and TRUNCATE TABLE t give the same tree.
      acceptKw(Kw::TABLE);
      Node* t = parseTableName();
      if (t == nullptr) return nullptr;
      return make1(NodeKind::TruncateStmt, Opcode::None, t);
    }
    case Kw::CALL: {
      advance();
      if (!isIdent()) return failNode();
      Node* call = parsePrimary();
      if (call == nullptr) return nullptr;
      // CALL p(1) comes back from parsePrimary as a function call, and CALL p without parentheses
      // as a column name. Any other expression is no procedure.
      if (call->kind != NodeKind::FuncCallExpr && call->kind != NodeKind::ColumnNameExpr) return failNode();
      return make1(NodeKind::CallStmt, Opcode::None, call);
    }
    case Kw::DO: {
      advance();
      size_t from = mark();
      if (!parseExprList()) return nullptr;
      return finish(make(NodeKind::DoStmt), from);
    }
    case Kw::PREPARE: {
      advance();
      if (!isIdent()) return failNode();
      Node* n = make(NodeKind::PrepareStmt);
      n->name = cur().text;
      advance();
      if (!expectKw(Kw::FROM)) return nullptr;
      if (is(Tok::String)) {
        Node* text = parseLiteral();
        if (text == nullptr) return nullptr;
        // The text to prepare is kept on the node only when it is a literal. With a user variable
        // it is not known at parse time, so value stays unset.
        n->value = text->value;
      } else if (is(Tok::UserVar)) {
        advance();
      } else {
        return failNode();
      }
      return n;
    }
    case Kw::EXECUTE: {
      advance();
      if (!isIdent()) return failNode();
      Node* n = make(NodeKind::ExecuteStmt);
      n->name = cur().text;
      advance();
      size_t from = mark();
      if (acceptKw(Kw::USING)) {
        do {
          // EXECUTE passes user variables alone, so a literal such as 5 after USING is refused
          // before parsePrimary could accept it.
          if (!is(Tok::UserVar)) return failNode();
          Node* v = parsePrimary();
          push(v);
        } while (accept(Tok::Comma));
      }
      return finish(n, from);
    }
    case Kw::DEALLOCATE: {
      advance();
      if (!expectKw(Kw::PREPARE) || !isIdent()) return failNode();
      Node* n = make(NodeKind::DeallocateStmt);
      n->name = cur().text;
      advance();
      return n;
    }
    case Kw::CREATE:
      return parseLoose(NodeKind::CreateStmt);
    case Kw::ALTER:
      return parseLoose(NodeKind::AlterStmt);
    case Kw::SHOW:
      return parseLoose(NodeKind::ShowStmt);
    case Kw::BEGIN:
    case Kw::COMMIT:
    case Kw::ROLLBACK: {
      // only the plain forms: "begin again" is a sentence, not a statement
      Node* n = make(NodeKind::OtherStmt);
      n->name = cur().text;
      advance();
      // WORK is the one extra word taken. In COMMIT AND CHAIN the rest is left standing, and
      // ParseStatements fails on AND.
      acceptKw(Kw::WORK);
      return n;
    }
    case Kw::START:
    case Kw::LOCK:
    case Kw::UNLOCK:
    case Kw::GRANT:
    case Kw::REVOKE:
    case Kw::KILL:
    case Kw::SHUTDOWN:
    case Kw::RENAME:
    case Kw::LOAD:
    case Kw::HANDLER:
    case Kw::ANALYZE:
    case Kw::OPTIMIZE:
    case Kw::CHECK:
    case Kw::PURGE:
    case Kw::RELEASE:
    case Kw::SIGNAL:
      return parseLoose(NodeKind::OtherStmt);
    default:
      if (isWord("flush") || isWord("reset") || isWord("checksum") || isWord("repair") || isWord("install") ||
          isWord("uninstall") || isWord("xa") || isWord("savepoint") || isWord("help") || isWord("binlog") ||
          isWord("cache")) {
        return parseLoose(NodeKind::OtherStmt);
      }
      return failNode();
  }
}

// Reads a statement without checking its grammar: the first word becomes the name, and any queries
// found inside become the children. It has to be called on that first word. The end is the end of
// the text or a ";" outside parentheses.
Node* ParserImpl::parseLoose(NodeKind k) {
  Node* n = make(k);
  n->name = cur().text;
  advance();
  if (is(Tok::End) || is(Tok::Semi)) return failNode();  // SHOW, CREATE ... say what
  size_t from = mark();
  int depth = 0;
  while (true) {
    if (is(Tok::Error)) return failNode();
    if (is(Tok::End) || (depth == 0 && is(Tok::Semi))) break;
    // A query is read in full at the top level or straight after "(". The token behind pos_
    // exists, as the statement's first word has been consumed. In CREATE VIEW v AS (SELECT 1),
    // depth is 1 when the query is parsed, and its ")" is then counted by this loop.
    if ((isKw(Kw::SELECT) || isKw(Kw::WITH)) && (depth == 0 || toks_[pos_ - 1].type == Tok::LParen)) {
      // CREATE TABLE t AS SELECT ..., CREATE VIEW v AS (SELECT ...): parse the query itself
      Node* q = parseQuery();
      if (q == nullptr) return nullptr;
      push(q);
      continue;
    }
    if (is(Tok::LParen)) ++depth;
    // A ")" with no partner fails at once instead of being evened out by a later "(".
    if (is(Tok::RParen) && --depth < 0) return failNode();
    advance();
  }
  if (depth != 0) return failNode();
  return finish(n, from);
}

// ---- queries

Node* ParserImpl::parseQuery() {
  // Callers that step back, such as parseTableFactor, can come to the same token twice, and nested
  // parentheses would multiply that work at each level. The table therefore grows to cover this
  // position: state 1 is a parsed query, 2 a failed one, and other states mean it still has to be
  // parsed.
  if (memo_.size() <= pos_) memo_.resize(pos_ + 1);
  size_t start = pos_;
  if (memo_[start].state == 1) {
    pos_ = memo_[start].end;
    return memo_[start].node;
  }
  if (memo_[start].state == 2) {
    // Moves to where the first attempt stopped, so that the failure is raised at the same token
    // again.
    pos_ = memo_[start].end;
    return failNode();
  }
  // Nested queries come through parseQuery too and may resize memo_, so the entry is indexed again
  // after this call. A reference taken before it could dangle.
  Node* n = parseQueryUncached();
  if (n != nullptr) {
    memo_[start] = QueryMemo{n, static_cast<uint32_t>(pos_), 1};
  } else if (!tooDeep()) {
    // A failure from nesting too deep is not stored. It depends on how deep the caller was and not
    // on the text at this position.
    memo_[start] = QueryMemo{nullptr, static_cast<uint32_t>(pos_), 2};
  }
  return n;
}

// Reads an optional WITH, the set operations and the closing clauses. The guard counts this level
// and gives it back on every return.
Node* ParserImpl::parseQueryUncached() {
  DepthGuard g(*this);
  if (!g.ok()) return failNode(kTooDeep);
  Node* with = nullptr;
  if (isKw(Kw::WITH)) {
    with = parseWith();
    if (with == nullptr) return nullptr;
  }
  Node* body = parseSetOprChain();
  if (body == nullptr) return nullptr;
  // ORDER BY / LIMIT / INTO / locking after the last operand apply to the whole query
  size_t from = mark();
  // The body's children are pushed again so that the same node can be refilled with the extra
  // parts around them. WITH c AS (...) SELECT a FROM c LIMIT 1 ends as WithClause, SelectField,
  // TableSource, Limit.
  if (with != nullptr) push(with);
  for (uint32_t i = 0; i < body->childCount; ++i) push(body->children[i]);
  if (!parseSelectTail()) return nullptr;
  return finish(body, from);
}

// Builds a WithClause with one CommonTableExpr per name, each holding its query as the single
// child. Must be called on WITH.
Node* ParserImpl::parseWith() {
  advance();  // WITH
  size_t from = mark();
  Node* w = make(NodeKind::WithClause);
  if (acceptKw(Kw::RECURSIVE)) w->negated = true;  // recursive
  do {
    if (!isIdent()) return failNode();
    Node* cte = make(NodeKind::CommonTableExpr);
    cte->name = cur().text;
    advance();
    // A "(" that does not open a query starts the list of column names, as in c (a, b) AS (...).
    // The names are checked and dropped.
    if (is(Tok::LParen) && !startsQuery()) {
      advance();
      if (!parseIdentList() || !expect(Tok::RParen)) return nullptr;
    }
    if (!expectKw(Kw::AS)) return nullptr;
    Node* sub = trySubquery();
    // trySubquery may return null without recording a failure, so one is recorded here.
    if (sub == nullptr) return failNode();
    // The second mark lies above the one for the whole clause, so finish gives the query to this
    // name alone, and the finished name is then pushed one level up.
    size_t cm = mark();
    push(sub);
    push(finish(cte, cm));
  } while (accept(Tok::Comma));
  return finish(w, from);
}

// INTERSECT binds tighter because each operand comes from parseIntersectChain: SELECT 1 UNION
// SELECT 2 INTERSECT SELECT 3 becomes a UNION of 1 and the INTERSECT of 2 and 3. Operators on this
// level share one flat node, named after the first of them, so a UNION b EXCEPT c has three
// children and the name UNION.
Node* ParserImpl::parseSetOprChain() {
  // Oracle's MINUS is EXCEPT
  auto setOperator = [&] {
    // minus is an ordinary name as well, so it counts as an operator only when SELECT or "("
    // follows.
    return isKw(Kw::UNION) || isKw(Kw::EXCEPT) ||
           (anyDialect_ && isWord("minus") && (peekKw(1, Kw::SELECT) || peek().type == Tok::LParen));
  };
  Node* first = parseIntersectChain();
  if (first == nullptr) return nullptr;
  // A query without a set operator comes back as it is, with no wrapping node.
  if (!setOperator()) return first;
  size_t from = mark();
  push(first);
  Node* n = make(NodeKind::SetOprStmt);
  n->name = cur().text;
  while (setOperator()) {
    advance();
    if (anyDialect_) {
      while (acceptKw(Kw::ALL) || acceptKw(Kw::DISTINCT)) {  // UNION DISTINCT ALL, as attackers write it
      }
    } else if (!acceptKw(Kw::ALL)) {
      // MySQL takes at most one of ALL and DISTINCT. Neither is recorded on the node.
      acceptKw(Kw::DISTINCT);
    }
    Node* next = parseIntersectChain();
    if (next == nullptr) return nullptr;
    push(next);
  }
  return finish(n, from);
}

// Works like parseSetOprChain one level further down, with single queries as operands. Without
// INTERSECT the first operand is returned unwrapped.
Node* ParserImpl::parseIntersectChain() {
  Node* first = parseQueryPrimary();
  if (first == nullptr) return nullptr;
  if (!isKw(Kw::INTERSECT)) return first;
  size_t from = mark();
  push(first);
  Node* n = make(NodeKind::SetOprStmt);
  n->name = cur().text;
  while (acceptKw(Kw::INTERSECT)) {
    if (!acceptKw(Kw::ALL)) acceptKw(Kw::DISTINCT);
    Node* next = parseQueryPrimary();
    if (next == nullptr) return nullptr;
    push(next);
  }
  return finish(n, from);
}

// Reads one operand. ORDER BY and LIMIT are not read for a bare SELECT, so that they fall to the
// whole set operation; inside parentheses the operand is a full query and may have its own.
Node* ParserImpl::parseQueryPrimary() {
  if (isKw(Kw::SELECT)) return parseSelectCore();
  if (anyDialect_ && isKw(Kw::VALUES) && peek().type == Tok::LParen) return parseValuesQuery();
  if (is(Tok::LParen)) {
    // A parenthesised query uses up two levels of the depth limit, one here and one in
    // parseQueryUncached. The parentheses leave no trace in the tree.
    DepthGuard g(*this);
    if (!g.ok()) return failNode(kTooDeep);
    advance();
    Node* q = parseQuery();
    if (q == nullptr || !expect(Tok::RParen)) return nullptr;
    return q;
  }
  return failNode();
}

// The clauses are read in one fixed order, each optional, and pushed flat under the SelectStmt.
// Fields and GROUP BY items get a node around them, while the WHERE and HAVING conditions go in as
// bare expressions.
Node* ParserImpl::parseSelectCore() {
  advance();  // SELECT
  Node* sel = make(NodeKind::SelectStmt);
  size_t from = mark();
  // The modifiers may come in any order and repeat, and none is recorded.
  while (isKw(Kw::ALL) || isKw(Kw::DISTINCT) || isKw(Kw::DISTINCTROW) || isKw(Kw::HIGH_PRIORITY) ||
         isKw(Kw::STRAIGHT_JOIN) || isKw(Kw::SQL_SMALL_RESULT) || isKw(Kw::SQL_BIG_RESULT) ||
         isKw(Kw::SQL_BUFFER_RESULT) || isKw(Kw::SQL_CACHE) || isKw(Kw::SQL_NO_CACHE) ||
         isKw(Kw::SQL_CALC_FOUND_ROWS)) {
    advance();
  }
  // T-SQL's TOP n [PERCENT] [WITH TIES], TOP (n)
  if (anyDialect_ && isWord("top") && (peek().type == Tok::Int || peek().type == Tok::LParen)) {
    advance();
    // parsePrimary stops right after the number. In SELECT TOP 5 * FROM t, parseExpr would take
    // the star as a multiplication. The count itself is dropped.
    Node* count = parsePrimary();
    if (count == nullptr) return nullptr;
    if (isWord("percent")) advance();
    if (isKw(Kw::WITH) && peekWord(1, "ties")) {
      advance();
      advance();
    }
  }
  // select list
  bool firstItem = true;
  do {
    if (anyDialect_) {
      while (accept(Tok::Comma)) {  // "SELECT 1,,2": a column left out, as attackers write it
      }
    }
    if (is(Tok::Star)) {
      // A bare star is allowed only as the first item: SELECT *, 1 passes and SELECT 1, * does
      // not. A qualified t.* comes through parseExpr and may stand anywhere.
      if (!firstItem) return failNode();
      advance();
      push(make1(NodeKind::SelectField, Opcode::None, make(NodeKind::WildcardExpr)));
    } else {
      Node* e = parseExpr();
      if (e == nullptr) return nullptr;
      Node* f = make1(NodeKind::SelectField, Opcode::None, e);
      // A wildcard takes no alias. For other fields the alias is kept as the field's name, with or
      // without AS.
      if (e->kind != NodeKind::WildcardExpr) {
        if (acceptKw(Kw::AS)) {
          if (!(isIdent() || is(Tok::String))) return failNode();
          f->name = cur().text;
          advance();
        } else if ((isIdent() || is(Tok::String)) && !startsDialectClause()) {
          f->name = cur().text;
          advance();
        }
      }
      push(f);
    }
    firstItem = false;
  } while (accept(Tok::Comma));

  // INTO may stand here, before FROM, or after the closing clauses, where parseSelectTail reads
  // it.
  if (isKw(Kw::INTO)) {
    Node* into = parseInto();
    if (into == nullptr) return nullptr;
    push(into);
  }
  if (acceptKw(Kw::FROM)) {
    // FROM DUAL adds no child, so SELECT 1 FROM DUAL gives the same tree as SELECT 1.
    if (acceptKw(Kw::DUAL)) {
    } else {
      Node* refs = parseTableRefs();
      if (refs == nullptr) return nullptr;
      push(refs);
    }
  }
  if (acceptKw(Kw::WHERE)) {
    Node* w = parseExpr();
    if (w == nullptr) return nullptr;
    push(w);
  }
  if (isKw(Kw::GROUP)) {
    advance();
    if (!expectKw(Kw::BY)) return nullptr;
    do {
      Node* e = parseExpr();
      if (e == nullptr) return nullptr;
      // The direction of a GROUP BY item is swallowed, unlike in parseOrderBy, which records DESC.
      if (!acceptKw(Kw::ASC)) acceptKw(Kw::DESC);
      push(make1(NodeKind::ByItem, Opcode::None, e));
    } while (accept(Tok::Comma));
    if (isKw(Kw::WITH) && peekKw(1, Kw::ROLLUP)) {
      advance();
      advance();
    }
  }
  if (acceptKw(Kw::HAVING)) {
    Node* h = parseExpr();
    if (h == nullptr) return nullptr;
    push(h);
  }
  if (acceptKw(Kw::WINDOW)) {
    do {
      if (!isIdent()) return failNode();
      advance();
      if (!expectKw(Kw::AS)) return nullptr;
      // The parenthesis is checked first because skipWindowSpec would also accept a bare name,
      // which is right after OVER but not in a definition.
      if (!is(Tok::LParen) || !skipWindowSpec()) return failNode();
    } while (accept(Tok::Comma));
  }
  return finish(sel, from);
}

// Pushes its items on the caller's scratch range instead of returning a node, so the caller must
// have taken its mark before. DESC is stored as negated: ORDER BY a DESC, b gives two items with
// the first negated.
bool ParserImpl::parseOrderBy() {
  advance();  // ORDER
  if (!expectKw(Kw::BY)) return false;
  do {
    Node* e = parseExpr();
    if (e == nullptr) return false;
    Node* item = make1(NodeKind::ByItem, Opcode::None, e);
    if (acceptKw(Kw::DESC)) {
      item->negated = true;
    } else {
      acceptKw(Kw::ASC);
    }
    push(item);
  } while (accept(Tok::Comma));
  return true;
}

// Pushes one Limit node on the caller's scratch range. Its children keep the order of the text:
// LIMIT 5, 10 gives 5 and 10, LIMIT 10 OFFSET 5 gives 10 and 5, and the node does not tell which
// form was written.
bool ParserImpl::parseLimit(bool allowOffset) {
  advance();  // LIMIT
  size_t lm = mark();
  auto count = [&]() -> bool {
    if (is(Tok::Int) || is(Tok::Param)) {
      push(parsePrimary());
      return true;
    }
    return fail();
  };
  if (!count()) return false;
  // UPDATE and DELETE pass false. A second number is then left unread, and the statement fails on
  // the comma.
  if (allowOffset && (accept(Tok::Comma) || acceptKw(Kw::OFFSET))) {
    if (!count()) return false;
  }
  push(finish(make(NodeKind::Limit), lm));
  return true;
}

// Reads the clauses that close a query, in this order, and pushes them on the caller's scratch
// range. Returning true with nothing read is normal, since all are optional. The locking clauses
// are checked but leave no node.
bool ParserImpl::parseSelectTail() {
  if (isKw(Kw::ORDER) && !parseOrderBy()) return false;
  if (isKw(Kw::LIMIT) && !parseLimit()) return false;
  if (acceptKw(Kw::PROCEDURE)) {
    if (!isIdent()) return fail();
    Node* call = parseNameOrCall();
    if (call == nullptr) return false;
    // parseNameOrCall also accepts a plain name, but PROCEDURE needs a call with parentheses.
    if (call->kind != NodeKind::FuncCallExpr) return fail();
    push(call);
  }
  if (isKw(Kw::INTO)) {
    Node* into = parseInto();
    if (into == nullptr) return false;
    push(into);
  }
  // Both words are checked before either is consumed, so a FOR that is not followed by UPDATE
  // stays for the caller.
  if (isKw(Kw::FOR) && peekKw(1, Kw::UPDATE)) {
    advance();
    advance();
    if (isWord("nowait")) {
      advance();
    } else if (isWord("skip") ) {
      advance();
      if (!isWord("locked")) return fail();
      advance();
    } else if (isWord("wait")) {
      advance();
      if (!expect(Tok::Int)) return false;
    }
  } else if (isKw(Kw::LOCK) && peekKw(1, Kw::IN)) {
    advance();
    advance();
    if (!expectKw(Kw::SHARE) || !expectKw(Kw::MODE)) return false;
  }
  return true;
}

// With a file, the node's name is OUTFILE or DUMPFILE as written and the child is the path
// literal. With variables the name stays unset.
Node* ParserImpl::parseInto() {
  advance();  // INTO
  Node* n = make(NodeKind::IntoClause);
  size_t from = mark();
  if (acceptKw(Kw::OUTFILE) || acceptKw(Kw::DUMPFILE)) {
    // acceptKw has already moved past the word, so its text is taken from the token behind.
    n->name = toks_[pos_ - 1].text;
    if (!is(Tok::String)) return failNode();
    Node* file = parseLiteral();
    if (file == nullptr) return nullptr;
    push(file);
    // The length tells the two words apart whatever their case: OUTFILE has 7 letters, DUMPFILE 8.
    if (n->name.size() == 7) {  // OUTFILE: export options
      if (isKw(Kw::CHARACTER) && peekKw(1, Kw::SET)) {
        advance();
        advance();
        if (!parseCharsetName()) return nullptr;
      }
      auto byString = [&]() -> bool {
        if (!expectKw(Kw::BY)) return false;
        if (!is(Tok::String)) return fail();
        advance();
        return true;
      };
      if (acceptKw(Kw::FIELDS) || acceptKw(Kw::COLUMN) || isWord("columns")) {
        if (isWord("columns")) advance();
        // The options may come in any order and repeat, but FIELDS with none after it is an error.
        // LINES below follows the same rule.
        bool any = false;
        while (true) {
          if (acceptKw(Kw::TERMINATED)) {
            if (!byString()) return nullptr;
          } else if (acceptKw(Kw::OPTIONALLY)) {
            if (!expectKw(Kw::ENCLOSED) || !byString()) return nullptr;
          } else if (acceptKw(Kw::ENCLOSED) || acceptKw(Kw::ESCAPED)) {
            if (!byString()) return nullptr;
          } else {
            break;
          }
          any = true;
        }
        if (!any) return failNode();
      }
      if (acceptKw(Kw::LINES)) {
        bool any = false;
        while (acceptKw(Kw::STARTING) || acceptKw(Kw::TERMINATED)) {
          if (!byString()) return nullptr;
          any = true;
        }
        if (!any) return failNode();
      }
    }
    return finish(n, from);
  }
  // User variables become children, while names without "@" are only consumed, so the clause can
  // end up with no children.
  do {
    if (is(Tok::UserVar)) {
      push(parsePrimary());
    } else if (isIdent()) {
      advance();  // a stored-program variable
    } else {
      return failNode();
    }
  } while (accept(Tok::Comma));
  return finish(n, from);
}

// ---- tables

Node* ParserImpl::parseTableName() {
  // Reads a name with an optional schema, and fills schemaLower only when there is one.
  if (!isIdent()) return failNode();
  Node* t = make(NodeKind::TableName);
  t->name = cur().text;
  advance();
  auto qualified = [&](size_t k) {
    // After a dot a reserved word is a valid name, so the token type is tested here and not
    // isIdent.
    const Tok next = peek(k).type;
    return next == Tok::Ident || next == Tok::QuotedIdent;
  };
  // The dot is taken only when a name follows. In t.* it is left for parseDelete, which expects
  // the star itself.
  if (is(Tok::Dot) && qualified(1)) {
    advance();
    t->schema = t->name;
    t->schemaLower = lower(t->schema);
    t->name = cur().text;
    advance();
    // The middle part is lost: a.b.c gives schema a and name c.
    if (anyDialect_ && is(Tok::Dot) && qualified(1)) {  // database.schema.table
      advance();
      t->name = cur().text;
      advance();
    }
  } else if (anyDialect_ && ((is(Tok::Dot) && peek().type == Tok::Dot && qualified(2)) ||
                             (is(Tok::Colon) && qualified(1)))) {
    // T-SQL's master..sysdatabases (default schema), Informix's sysmaster:sysdual
    advance();
    // The ".." form has a second dot to skip, the ":" form does not. master..sysdatabases gives
    // schema master and name sysdatabases.
    if (is(Tok::Dot)) advance();
    t->schema = t->name;
    t->schemaLower = lower(t->schema);
    t->name = cur().text;
    advance();
  }
  return t;
}

// Consumes an alias without keeping it. After AS a name must follow, while a bare alias may be
// missing unless required is set under the MySQL grammar.
bool ParserImpl::parseAlias(bool required) {
  if (acceptKw(Kw::AS)) {
    if (!(isIdent() || is(Tok::String))) return fail();
    advance();
    return true;
  }
  if ((isIdent() || is(Tok::String)) && !startsDialectClause()) {
    advance();
    return true;
  }
  // a derived table without the alias MySQL wants, as injected text writes one: FROM (VALUES(0))
  return required && !anyDialect_ ? fail() : true;
}

// Needs at least one name, so callers that allow an empty list test for ")" first. The names are
// not kept.
bool ParserImpl::parseIdentList() {
  do {
    if (!isIdent()) return fail();
    advance();
  } while (accept(Tok::Comma));
  return true;
}

// Takes any number of hints one after another, and returns true when there are none. The keyword
// is consumed only when INDEX or KEY follows it.
bool ParserImpl::parseIndexHints() {
  while ((isKw(Kw::USE) || isKw(Kw::IGNORE) || isKw(Kw::FORCE)) && (peekKw(1, Kw::INDEX) || peekKw(1, Kw::KEY))) {
    advance();
    advance();
    if (acceptKw(Kw::FOR)) {
      if (acceptKw(Kw::JOIN)) {
      } else if (acceptKw(Kw::ORDER) || acceptKw(Kw::GROUP)) {
        if (!expectKw(Kw::BY)) return false;
      } else {
        return fail();
      }
    }
    if (!expect(Tok::LParen)) return false;
    // The list may be empty, as in USE INDEX ().
    if (!is(Tok::RParen) && !parseIdentList()) return false;
    if (!expect(Tok::RParen)) return false;
  }
  return true;
}

// Reads one item of a FROM list: a derived table, a join in parentheses, a row function of another
// dialect or a named table. Each is wrapped in a TableSource.
Node* ParserImpl::parseTableFactor() {
  DepthGuard g(*this);
  if (!g.ok()) return failNode(kTooDeep);
  Node* src = make(NodeKind::TableSource);
  size_t from = mark();
  if (is(Tok::LParen)) {
    // "(" followed by a query may still be a join, as in ((SELECT 1) AS a JOIN b), so the subquery
    // is tried first.
    if (startsQuery()) {
      Node* sub = trySubquery();
      if (sub != nullptr) {
        push(sub);
        // a derived table must have an alias
        if (!parseAlias(true)) return nullptr;
        if (accept(Tok::LParen) && (!parseIdentList() || !expect(Tok::RParen))) return nullptr;  // (col, ...)
        return finish(src, from);
      }
      // Null without a failure leaves the position back on "(", and the text is then read as a
      // parenthesised join.
      if (failed()) return nullptr;
    }
    advance();
    Node* inner = parseTableRefs();
    if (inner == nullptr || !expect(Tok::RParen)) return nullptr;
    push(inner);
    return finish(src, from);
  }
  if (anyDialect_ && (isIdent() || (is(Tok::Ident) && !grammarKeyword(cur().kw))) && peek().type == Tok::LParen) {
    // a function returning rows: pg_sleep(5), generate_series(1, 5), TABLE(...)
    Node* call = parseNameOrCall();
    if (call == nullptr) return nullptr;
    push(call);
    if (!parseAlias(false)) return nullptr;
    return finish(src, from);
  }
  Node* t = parseTableName();
  if (t == nullptr) return nullptr;
  push(t);
  if (acceptKw(Kw::PARTITION)) {
    if (!expect(Tok::LParen) || !parseIdentList() || !expect(Tok::RParen)) return nullptr;
  }
  // The alias comes before the index hints, as in t AS x USE INDEX (i).
  if (!parseAlias(false) || !parseIndexHints()) return nullptr;
  return finish(src, from);
}

// Joins group to the left: a JOIN b JOIN c becomes a Join of Join(a, b) and c. The node holds both
// sides and, when there is one, the ON condition, but not the kind of join.
Node* ParserImpl::parseTableRef() {
  Node* l = parseTableFactor();
  while (l != nullptr) {
    bool natural = false, outer = false;
    size_t save = pos_;
    if (acceptKw(Kw::NATURAL)) {
      natural = true;
      if (acceptKw(Kw::LEFT) || acceptKw(Kw::RIGHT)) {
        outer = true;
        acceptKw(Kw::OUTER);
      } else {
        acceptKw(Kw::INNER);
      }
      if (!isKw(Kw::JOIN)) return failNode();
    } else if (isKw(Kw::LEFT) || isKw(Kw::RIGHT)) {
      advance();
      acceptKw(Kw::OUTER);
      outer = true;
      if (!isKw(Kw::JOIN)) return failNode();
    } else if (isKw(Kw::INNER) || isKw(Kw::CROSS)) {
      advance();
      if (!isKw(Kw::JOIN)) return failNode();
    }
    if (!acceptKw(Kw::JOIN) && !acceptKw(Kw::STRAIGHT_JOIN)) {
      pos_ = save;
      break;
    }
    Node* r = outer || natural ? parseTableFactor() : parseTableFactor();
    if (r == nullptr) return nullptr;
    size_t from = mark();
    push(l);
    push(r);
    // A NATURAL join takes no condition, so an ON after it stays unread. The columns of USING are
    // checked but leave no node. An inner join may do without either.
    if (!natural && acceptKw(Kw::ON)) {
      Node* on = parseExpr();
      if (on == nullptr) return nullptr;
      push(make1(NodeKind::OnCondition, Opcode::None, on));
    } else if (!natural && acceptKw(Kw::USING)) {
      if (!expect(Tok::LParen) || !parseIdentList() || !expect(Tok::RParen)) return nullptr;
    } else if (outer && !natural) {
      return failNode();  // LEFT / RIGHT JOIN needs a condition
    }
    l = finish(make(NodeKind::Join), from);
  }
  return l;
}

// The comma binds more loosely than JOIN: a, b JOIN c gives a Join of a and Join(b, c). A Join
// built here has one child per item and so can have more than two tables, while a lone item comes
// back unwrapped.
Node* ParserImpl::parseTableRefs() {
  Node* first = parseTableRef();
  if (first == nullptr || !is(Tok::Comma)) return first;
  size_t from = mark();
  push(first);
  while (accept(Tok::Comma)) {
    Node* next = parseTableRef();
    if (next == nullptr) return nullptr;
    push(next);
  }
  return finish(make(NodeKind::Join), from);
}

// ---- data changes

Node* ParserImpl::parseAssignment() {
  // parsePrimary stops before "=", where parseExpr would read the whole of a = 1 as a comparison.
  Node* col = parsePrimary();
  if (col == nullptr) return nullptr;
  if (col->kind != NodeKind::ColumnNameExpr) return failNode();
  if (!accept(Tok::Eq) && !accept(Tok::Assign)) return failNode();
  Node* v = parseExpr();
  if (v == nullptr) return nullptr;
  return make2(NodeKind::Assignment, Opcode::None, col, v);
}

// Serves INSERT and REPLACE, told apart by negated, which is true for REPLACE. The children are
// the table, then the rows, assignments or query, then any ON DUPLICATE KEY assignments.
Node* ParserImpl::parseInsert(bool replace) {
  advance();  // INSERT / REPLACE
  Node* n = make(NodeKind::InsertStmt);
  n->negated = replace;
  size_t from = mark();
  while (acceptKw(Kw::LOW_PRIORITY) || acceptKw(Kw::DELAYED) || acceptKw(Kw::HIGH_PRIORITY)) {
  }
  if (!replace) acceptKw(Kw::IGNORE);
  acceptKw(Kw::INTO);
  Node* t = parseTableName();
  if (t == nullptr) return nullptr;
  push(t);
  if (acceptKw(Kw::PARTITION)) {
    if (!expect(Tok::LParen) || !parseIdentList() || !expect(Tok::RParen)) return nullptr;
  }
  // "(" starts the column list unless a query opens there, as in INSERT INTO t (SELECT 1). The
  // columns may be qualified, and they are not kept.
  if (is(Tok::LParen) && !startsQuery()) {
    advance();
    if (!is(Tok::RParen)) {
      do {
        Node* c = parseNameOrCall();
        if (c == nullptr) return nullptr;
        if (c->kind != NodeKind::ColumnNameExpr) return failNode();
      } while (accept(Tok::Comma));
    }
    if (!expect(Tok::RParen)) return nullptr;
  }
  if (acceptKw(Kw::VALUES) || acceptKw(Kw::VALUE)) {
    do {
      if (!expect(Tok::LParen)) return nullptr;
      // Each row takes its own mark, so VALUES (1, 2), (3) gives two RowExpr nodes with two
      // children and one. Row lengths are not compared, and an empty row is allowed.
      size_t rm = mark();
      if (!is(Tok::RParen) && !parseExprList()) return nullptr;
      if (!expect(Tok::RParen)) return nullptr;
      push(finish(make(NodeKind::RowExpr), rm));
    } while (accept(Tok::Comma));
  } else if (isKw(Kw::SET)) {
    advance();
    do {
      Node* a = parseAssignment();
      if (a == nullptr) return nullptr;
      push(a);
    } while (accept(Tok::Comma));
  } else if (isKw(Kw::SELECT) || isKw(Kw::WITH) || is(Tok::LParen)) {
    Node* q = parseQuery();
    if (q == nullptr) return nullptr;
    push(q);
  } else {
    return failNode();
  }
  // REPLACE has no such clause. These assignments are pushed beside those of SET, with nothing on
  // the nodes to mark the difference.
  if (!replace && isKw(Kw::ON) && peekKw(1, Kw::DUPLICATE)) {
    advance();
    advance();
    if (!expectKw(Kw::KEY) || !expectKw(Kw::UPDATE)) return nullptr;
    do {
      Node* a = parseAssignment();
      if (a == nullptr) return nullptr;
      push(a);
    } while (accept(Tok::Comma));
  }
  return finish(n, from);
}

// parseTableRefs reads the target, so joins and lists of tables work too. The children follow the
// text: tables, assignments, condition, sort items, limit.
Node* ParserImpl::parseUpdate() {
  advance();  // UPDATE
  Node* n = make(NodeKind::UpdateStmt);
  size_t from = mark();
  acceptKw(Kw::LOW_PRIORITY);
  acceptKw(Kw::IGNORE);
  Node* refs = parseTableRefs();
  if (refs == nullptr) return nullptr;
  push(refs);
  if (!expectKw(Kw::SET)) return nullptr;
  do {
    Node* a = parseAssignment();
    if (a == nullptr) return nullptr;
    push(a);
  } while (accept(Tok::Comma));
  if (acceptKw(Kw::WHERE)) {
    Node* w = parseExpr();
    if (w == nullptr) return nullptr;
    push(w);
  }
  if (isKw(Kw::ORDER) && !parseOrderBy()) return nullptr;
  if (isKw(Kw::LIMIT) && !parseLimit(false)) return nullptr;  // a row count only
  return finish(n, from);
}

// Reads three forms: DELETE FROM t, DELETE FROM a, b USING tables, and DELETE a, b FROM tables. In
// the last two the children start with the targets, followed by the tables to read from.
Node* ParserImpl::parseDelete() {
  advance();  // DELETE
  Node* n = make(NodeKind::DeleteStmt);
  size_t from = mark();
  while (acceptKw(Kw::LOW_PRIORITY) || acceptKw(Kw::QUICK) || acceptKw(Kw::IGNORE)) {
  }
  auto targets = [&]() -> bool {
    do {
      Node* t = parseTableName();
      if (t == nullptr) return false;
      // Allows a.* as a target; a dot without the star after it is an error.
      if (accept(Tok::Dot) && !expect(Tok::Star)) return false;
      push(t);
    } while (accept(Tok::Comma));
    return true;
  };
  bool multi = false;
  if (acceptKw(Kw::FROM)) {
    size_t save = pos_;
    Node* t = parseTableName();
    if (t == nullptr) return nullptr;
    // What follows the first name decides the form. For a list of targets the position goes back,
    // so that targets reads that name again along with the others.
    if (is(Tok::Comma) || isKw(Kw::USING) || (is(Tok::Dot) && peek().type == Tok::Star)) {
      pos_ = save;
      if (!targets() || !expectKw(Kw::USING)) return nullptr;
      multi = true;
    } else {
      // A single table is pushed as a plain TableName and not as a TableSource.
      push(t);
      if (acceptKw(Kw::PARTITION)) {
        if (!expect(Tok::LParen) || !parseIdentList() || !expect(Tok::RParen)) return nullptr;
      }
      if (!parseAlias(false)) return nullptr;
    }
  } else {
    if (!targets() || !expectKw(Kw::FROM)) return nullptr;
    multi = true;
  }
  if (multi) {
    Node* refs = parseTableRefs();
    if (refs == nullptr) return nullptr;
    push(refs);
  }
  if (acceptKw(Kw::WHERE)) {
    Node* w = parseExpr();
    if (w == nullptr) return nullptr;
    push(w);
  }
  // MySQL allows ORDER BY and LIMIT only when deleting from one table.
  if (!multi) {
    if (isKw(Kw::ORDER) && !parseOrderBy()) return nullptr;
    if (isKw(Kw::LIMIT) && !parseLimit(false)) return nullptr;
  }
  return finish(n, from);
}

// The node's name is the word for the kind of object, as written, and the children are the tables
// or views dropped. Some kinds have their name checked without a child being made.
Node* ParserImpl::parseDrop() {
  advance();  // DROP
  Node* n = make(NodeKind::DropStmt);
  size_t from = mark();
  bool temporary = acceptKw(Kw::TEMPORARY);
  auto ifExists = [&]() -> bool {
    if (!acceptKw(Kw::IF)) return true;
    return expectKw(Kw::EXISTS);
  };
  // TEMPORARY goes with tables only, so DROP TEMPORARY VIEW fails at the check below this branch.
  if (isKw(Kw::TABLE) || isKw(Kw::TABLES) || (!temporary && isKw(Kw::VIEW))) {
    n->name = cur().text;
    advance();
    if (!ifExists()) return nullptr;
    do {
      Node* t = parseTableName();
      if (t == nullptr) return nullptr;
      push(t);
    } while (accept(Tok::Comma));
    if (!acceptKw(Kw::RESTRICT)) acceptKw(Kw::CASCADE);
    return finish(n, from);
  }
  if (temporary) return failNode();
  if (isKw(Kw::DATABASE) || isKw(Kw::SCHEMA)) {
    n->name = cur().text;
    advance();
    if (!ifExists() || !isIdent()) return failNode();
    advance();
    return finish(n, from);
  }
  if (isKw(Kw::PROCEDURE) || isKw(Kw::FUNCTION) || isKw(Kw::EVENT) || isKw(Kw::TRIGGER)) {
    n->name = cur().text;
    advance();
    if (!ifExists()) return nullptr;
    Node* t = parseTableName();
    if (t == nullptr) return nullptr;
    return finish(n, from);
  }
  if (isKw(Kw::INDEX)) {
    n->name = cur().text;
    advance();
    if (!isIdent()) return failNode();
    advance();
    if (!expectKw(Kw::ON)) return nullptr;
    Node* t = parseTableName();
    if (t == nullptr) return nullptr;
    // The child is the table the index belongs to; the name of the index is dropped.
    push(t);
    return finish(n, from);
  }
  if (isKw(Kw::PREPARE)) {
    advance();
    if (!isIdent()) return failNode();
    // DROP PREPARE s means the same as DEALLOCATE PREPARE s, so it gives the same node.
    Node* d = make(NodeKind::DeallocateStmt);
    d->name = cur().text;
    advance();
    scratch_.resize(from);
    return d;
  }
  if (isKw(Kw::USER)) {
    scratch_.resize(from);
    // parseLoose makes its own node and starts on USER, which becomes the name.
    return parseLoose(NodeKind::DropStmt);
  }
  return failNode();
}

// Reads SET NAMES and the character set forms, which leave a node without children, or a list of
// assignments. The password and transaction forms are handed to parseLoose.
Node* ParserImpl::parseSet() {
  advance();  // SET
  Node* n = make(NodeKind::SetStmt);
  size_t from = mark();
  if (isKw(Kw::NAMES)) {
    advance();
    if (!parseCharsetName()) return nullptr;
    if (acceptKw(Kw::COLLATE) && !parseCharsetName()) return nullptr;
    return finish(n, from);
  }
  if ((isKw(Kw::CHARACTER) && peekKw(1, Kw::SET)) || isKw(Kw::CHARSET)) {
    // CHARACTER SET is two words and CHARSET one, hence the extra step.
    if (isKw(Kw::CHARACTER)) advance();
    advance();
    if (!parseCharsetName()) return nullptr;
    return finish(n, from);
  }
  if (isKw(Kw::PASSWORD) || isKw(Kw::TRANSACTION) ||
      ((isKw(Kw::GLOBAL) || isKw(Kw::SESSION)) && peekKw(1, Kw::TRANSACTION))) {
    scratch_.resize(from);
    // Goes back onto SET, because parseLoose takes the current word as the statement's name and
    // needs at least one more after it.
    pos_--;
    return parseLoose(NodeKind::SetStmt);
  }
  do {
    Node* target;
    if (is(Tok::UserVar) || is(Tok::SysVar)) {
      target = parsePrimary();
    } else {
      // The scope is read anew for each assignment and is not recorded.
      if (isKw(Kw::GLOBAL) || isKw(Kw::SESSION) || isKw(Kw::LOCAL)) advance();
      if (!isIdent()) return failNode();
      target = make(NodeKind::VariableExpr);
      target->name = cur().text;
      // Marks a variable written without "@", whose node is made here and not by parsePrimary.
      target->negated = true;
      advance();
      if (accept(Tok::Dot)) {
        if (!(is(Tok::Ident) || is(Tok::QuotedIdent))) return failNode();
        // The last part wins: SET a.b = 1 stores b as the name.
        target->name = cur().text;
        advance();
      }
    }
    if (!accept(Tok::Eq) && !accept(Tok::Assign)) return failNode();
    Node* v;
    // These keywords are valid settings but do not start an expression that stands for them, so
    // they are stored by name: SET autocommit = ON gives an IdentExpr named ON.
    if (isKw(Kw::ON) || isKw(Kw::BINARY) || isKw(Kw::ALL)) {
      v = make(NodeKind::IdentExpr);
      v->name = cur().text;
      advance();
    } else {
      v = parseExpr();
      if (v == nullptr) return nullptr;
    }
    push(make2(NodeKind::Assignment, Opcode::None, target, v));
  } while (accept(Tok::Comma));
  return finish(n, from);
}

// The single child is either the statement explained or, for DESCRIBE t, a TableName.
Node* ParserImpl::parseExplain() {
  advance();  // EXPLAIN / DESCRIBE / DESC
  if (isKw(Kw::EXTENDED) || isWord("partitions")) advance();
  if (isKw(Kw::FORMAT)) {
    advance();
    if (!expect(Tok::Eq) || !isIdent()) return failNode();
    advance();
  }
  // Only these openings go back into parseStatement, which keeps statements such as EXPLAIN DROP
  // TABLE t from passing.
  if (is(Tok::LParen) || isKw(Kw::SELECT) || isKw(Kw::WITH) || isKw(Kw::INSERT) || isKw(Kw::REPLACE) ||
      isKw(Kw::UPDATE) || isKw(Kw::DELETE)) {
    Node* s = parseStatement();
    if (s == nullptr) return nullptr;
    return make1(NodeKind::ExplainStmt, Opcode::None, s);
  }
  Node* t = parseTableName();
  if (t == nullptr) return nullptr;
  // DESCRIBE t may be followed by a column name or a pattern string, which is dropped.
  if (isIdent() || is(Tok::String)) advance();
  return make1(NodeKind::ExplainStmt, Opcode::None, t);
}

}  // namespace quarn::parsers::mysql::detail

