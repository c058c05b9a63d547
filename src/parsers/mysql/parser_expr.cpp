// Expressions, with MySQL's operator precedence (lowest first): :=, OR ||, XOR, AND &&, NOT,
// comparison / IS / LIKE / IN / BETWEEN, |, &, << >>, + -, * / DIV MOD %, ^, unary - ~, !,
// BINARY COLLATE.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "parsers/mysql/parser_impl.h"

namespace quarn::parsers::mysql::detail {
namespace {

// ASCII-only, case-insensitive match. Just the first argument is folded, so lowerWord must already
// be lower case: "LIKE" matches "like", but nothing containing a capital can match a lowerWord of
// "Like".
bool equalsLower(std::string_view word, std::string_view lowerWord) {
  if (word.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lowerWord[i]) return false;
  }
  return true;
}

// Entries are lower case and keep the leading underscore, because parsePrimary compares them with
// the lowered text of the whole token. An introducer absent from this list is read as an ordinary
// name there.
constexpr std::string_view kCharsetIntroducers[] = {
    "_binary", "_utf8", "_utf8mb3", "_utf8mb4", "_latin1", "_ascii", "_ucs2", "_utf16", "_utf16le", "_utf32",
    "_cp1250", "_cp1251", "_cp1256", "_cp1257", "_cp850", "_cp852", "_cp866", "_gbk", "_gb2312", "_gb18030",
    "_big5", "_sjis", "_cp932", "_ujis", "_eucjpms", "_euckr", "_koi8r", "_koi8u", "_latin2", "_latin5",
    "_latin7", "_greek", "_hebrew", "_armscii8", "_swe7", "_tis620", "_hp8", "_dec8", "_macce", "_macroman",
    "_geostd8", "_keybcs2", "_filename"};

// Reserved words that still name a function when "(" follows.
bool reservedFunction(Kw k) {
  switch (k) {
    case Kw::IF: case Kw::LEFT: case Kw::RIGHT: case Kw::REPLACE: case Kw::INSERT: case Kw::MOD:
    case Kw::CHAR: case Kw::DATABASE: case Kw::SCHEMA: case Kw::REPEAT: case Kw::VALUES: case Kw::CONVERT:
    // These words are also in niladicFunction. With "(" after them they go through
    // parseNameOrCall, so that an argument as in CURRENT_TIMESTAMP(6) is read; without it
    // parsePrimary builds a call that has no arguments.
    case Kw::CURRENT_USER: case Kw::CURRENT_DATE: case Kw::CURRENT_TIME: case Kw::CURRENT_TIMESTAMP:
    case Kw::LOCALTIME: case Kw::LOCALTIMESTAMP: case Kw::UTC_DATE: case Kw::UTC_TIME: case Kw::UTC_TIMESTAMP:
      return true;
    default:
      return false;
  }
}

// Reserved words that are functions even without parentheses.
bool niladicFunction(Kw k) {
  switch (k) {
    case Kw::CURRENT_USER: case Kw::CURRENT_DATE: case Kw::CURRENT_TIME: case Kw::CURRENT_TIMESTAMP:
    case Kw::LOCALTIME: case Kw::LOCALTIMESTAMP: case Kw::UTC_DATE: case Kw::UTC_TIME: case Kw::UTC_TIMESTAMP:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool equalsLowerWord(std::string_view word, std::string_view lowerWord) { return equalsLower(word, lowerWord); }

// Reserved words that keep their grammatical role even when other dialects are accepted. With
// anyDialect_ set, parsePrimary lets a reserved word outside this list stand as a name, so taking
// FROM out would make it readable as a column wherever an operand is expected.
bool grammarKeyword(Kw k) {
  switch (k) {
    case Kw::AND: case Kw::OR: case Kw::XOR: case Kw::NOT: case Kw::IS: case Kw::IN: case Kw::LIKE:
    case Kw::BETWEEN: case Kw::REGEXP: case Kw::RLIKE: case Kw::DIV: case Kw::MOD: case Kw::SELECT:
    case Kw::FROM: case Kw::WHERE: case Kw::GROUP: case Kw::HAVING: case Kw::ORDER: case Kw::LIMIT:
    case Kw::UNION: case Kw::EXCEPT: case Kw::INTERSECT: case Kw::INTO: case Kw::AS: case Kw::ON:
    case Kw::USING: case Kw::JOIN: case Kw::INNER: case Kw::CROSS: case Kw::NATURAL: case Kw::STRAIGHT_JOIN:
    case Kw::LEFT: case Kw::RIGHT: case Kw::OUTER: case Kw::CASE: case Kw::WHEN: case Kw::THEN: case Kw::ELSE:
    case Kw::WITH: case Kw::FOR: case Kw::LOCK: case Kw::PROCEDURE: case Kw::DESC: case Kw::ASC: case Kw::BY:
    case Kw::SET: case Kw::VALUES: case Kw::DEFAULT: case Kw::NULL_: case Kw::TRUE: case Kw::FALSE:
    case Kw::DISTINCT: case Kw::DISTINCTROW: case Kw::ALL: case Kw::INTERVAL: case Kw::EXISTS: case Kw::BINARY:
    case Kw::COLLATE: case Kw::PARTITION: case Kw::CHARACTER: case Kw::SEPARATOR: case Kw::INSERT:
    case Kw::UPDATE: case Kw::DELETE: case Kw::DROP: case Kw::CREATE: case Kw::ALTER: case Kw::CALL: case Kw::USE:
    case Kw::RENAME: case Kw::GRANT: case Kw::REVOKE: case Kw::LOAD: case Kw::OUTFILE: case Kw::HIGH_PRIORITY:
    case Kw::LOW_PRIORITY: case Kw::IGNORE: case Kw::FORCE: case Kw::IF: case Kw::ELSEIF: case Kw::LEAVE:
    case Kw::LOOP: case Kw::WHILE: case Kw::REPEAT: case Kw::RETURN: case Kw::DECLARE: case Kw::EXPLAIN:
    case Kw::DESCRIBE: case Kw::SHOW: case Kw::TO: case Kw::UNIQUE: case Kw::PRIMARY: case Kw::FOREIGN:
    case Kw::REFERENCES: case Kw::CONSTRAINT: case Kw::CHECK: case Kw::TERMINATED: case Kw::ENCLOSED:
    case Kw::ESCAPED: case Kw::OPTIONALLY: case Kw::STARTING: case Kw::LINES: case Kw::KILL: case Kw::MATCH:
      return true;
    default:
      return false;
  }
}

// Compares the token's text and ignores its keyword code, so it also works for words that have no
// Kw entry. A quoted identifier has a token type of its own and does not match.
bool ParserImpl::isWord(std::string_view lowerWord) const {
  return is(Tok::Ident) && equalsLower(cur().text, lowerWord);
}

bool ParserImpl::peekWord(size_t k, std::string_view lowerWord) const {
  const Token t = peek(k);
  return t.type == Tok::Ident && equalsLower(t.text, lowerWord);
}

// Records a syntax error at the current token and returns false, so that a caller can return the
// result directly. The first failure wins: callers further up may report again while they unwind,
// and that must not replace the position and text of the original error. A non-null what is kept
// as a pointer, not copied, so it has to outlive the parser.
bool ParserImpl::fail(const char* what) {
  if (!failed_) {
    // The tail: the end, the last token before it, or a malformed last token (the lexer stops there).
    const bool atLast = is(Tok::End) || is(Tok::Error);
    // Both flags need a null what. A failure with its own text, such as kTooDeep, is therefore not
    // taken for input that merely stops too early, even when it happens on the last token.
    failedAtEnd_ = what == nullptr && is(Tok::End);
    failedAtTail_ = what == nullptr && (atLast || peek().type == Tok::End);
    failed_ = true;
    if (what != nullptr) {
      what_ = what;
    } else if (is(Tok::End)) {
      what_ = "syntax error at end of input";
    } else {
      what_ = is(Tok::Error) ? "syntax error: malformed token" : "syntax error";
    }
    errorAt_ = cur().pos;
  }
  return false;
}

const char* ParserImpl::error() const { return failed_ ? what_ : ""; }

// Recognises the nesting failure by its text, so kTooDeep must be passed to fail unchanged.
// trySubquery depends on this to tell a hard stop from a wrong guess.
bool ParserImpl::tooDeep() const { return failed_ && what_ != nullptr && std::string_view(what_) == kTooDeep; }

// Moves the nodes pushed since from into the children of n, in the order they were pushed, then
// cuts the scratch stack back to from. Taking mark() first, pushing, and finishing last lets
// nested lists share one stack, since an inner list is removed before the outer one grows again.
Node* ParserImpl::finish(Node* n, size_t from) {
  size_t count = scratch_.size() - from;
  n->children = arena_.NewArray<Node*>(count);
  for (size_t i = 0; i < count; ++i) n->children[i] = scratch_[from + i];
  n->childCount = static_cast<uint32_t>(count);
  scratch_.resize(from);
  return n;
}

// Builds a node with two children directly, without the scratch stack. Both operands must already
// be parsed; a null one would be stored as a child, which is why callers test for null first.
Node* ParserImpl::make2(NodeKind k, Opcode op, Node* l, Node* r) {
  Node* n = make(k);
  n->op = op;
  n->children = arena_.NewArray<Node*>(2);
  n->children[0] = l;
  n->children[1] = r;
  n->childCount = 2;
  return n;
}

Node* ParserImpl::make1(NodeKind k, Opcode op, Node* c) {
  Node* n = make(k);
  n->op = op;
  n->children = arena_.NewArray<Node*>(1);
  n->children[0] = c;
  n->childCount = 1;
  return n;
}

// Lowers ASCII letters. Text without capitals is returned as the same view and costs no
// allocation; otherwise the result lives in the arena. The result may thus point into the caller's
// text, which has to stay alive as long as the node that stores it.
std::string_view ParserImpl::lower(std::string_view s) {
  bool has = false;
  for (char c : s) has |= (c >= 'A' && c <= 'Z');
  if (!has) return s;
  char* p = static_cast<char*>(arena_.Allocate(s.size(), 1));
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    p[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return {p, s.size()};
}

Node* ParserImpl::parseExpr() {
  DepthGuard g(*this);
  if (!g.ok()) return failNode(kTooDeep);
  Node* l = parseOr();
  if (l == nullptr) return nullptr;
  // Assignment recurses into parseExpr for its right side, so it groups to the right: @a := @b :=
  // 1 becomes @a := (@b := 1). The left side has to be a plain variable; a parenthesised one has
  // another node kind and is refused.
  if (is(Tok::Assign)) {
    if (l->kind != NodeKind::VariableExpr) return failNode();
    advance();
    Node* r = parseExpr();
    if (r == nullptr) return nullptr;
    return make2(NodeKind::BinaryOperationExpr, Opcode::Assign, l, r);
  }
  return l;
}

// parseOr, parseXor and parseAnd share one pattern: read an operand one level tighter, then fold
// further operands into l. This groups to the left, so a OR b OR c is (a OR b) OR c, and a OR b
// AND c keeps b AND c together because parseXor reaches parseAnd before returning.
Node* ParserImpl::parseOr() {
  Node* l = parseXor();
  while (l != nullptr && (isKw(Kw::OR) || is(Tok::OrOr))) {
    advance();
    Node* r = parseXor();
    if (r == nullptr) return nullptr;
    l = make2(NodeKind::BinaryOperationExpr, Opcode::LogicOr, l, r);
  }
  return l;
}

Node* ParserImpl::parseXor() {
  Node* l = parseAnd();
  while (l != nullptr && isKw(Kw::XOR)) {
    advance();
    Node* r = parseAnd();
    if (r == nullptr) return nullptr;
    l = make2(NodeKind::BinaryOperationExpr, Opcode::LogicXor, l, r);
  }
  return l;
}

Node* ParserImpl::parseAnd() {
  Node* l = parseNot();
  while (l != nullptr && (isKw(Kw::AND) || is(Tok::AndAnd))) {
    advance();
    Node* r = parseNot();
    if (r == nullptr) return nullptr;
    l = make2(NodeKind::BinaryOperationExpr, Opcode::LogicAnd, l, r);
  }
  return l;
}

Node* ParserImpl::parseNot() {
  // NOT covers the whole comparison after it: NOT a = b is NOT (a = b), while !a = b is (!a) = b
  // because parseUnary handles "!". Both give Opcode::Not, and the shape of the tree holds the
  // difference. The depth guard is needed because a run of NOTs recurses here without reaching
  // another guard.
  if (isKw(Kw::NOT)) {
    DepthGuard g(*this);
    if (!g.ok()) return failNode(kTooDeep);
    advance();
    Node* e = parseNot();
    if (e == nullptr) return nullptr;
    return make1(NodeKind::UnaryOperationExpr, Opcode::Not, e);
  }
  return parseBoolPrimary();
}

Node* ParserImpl::parseBoolPrimary() {
  Node* l = parsePredicate();
  // Each round wraps l in a new node, so comparisons and IS tests chain to the left: 3 = 3 = 1 is
  // read as (3 = 3) = 1, and a = b IS NULL as (a = b) IS NULL.
  while (l != nullptr) {
    if (isKw(Kw::IS)) {
      advance();
      bool neg = acceptKw(Kw::NOT);
      Node* n;
      if (acceptKw(Kw::NULL_)) {
        n = make1(NodeKind::IsNullExpr, Opcode::None, l);
      } else if (isKw(Kw::TRUE) || isKw(Kw::FALSE) || isKw(Kw::UNKNOWN)) {
        n = make1(NodeKind::IsTruthExpr, Opcode::None, l);
        // The node keeps the word as written, in its original case, and this is what separates IS
        // TRUE, IS FALSE and IS UNKNOWN, which share one kind.
        n->name = cur().text;
        advance();
      } else {
        return failNode();
      }
      n->negated = neg;
      l = n;
      continue;
    }
    Opcode op = Opcode::None;
    switch (cur().type) {
      case Tok::Eq: op = Opcode::EQ; break;
      case Tok::NullEq: op = Opcode::NullEQ; break;
      case Tok::GE: op = Opcode::GE; break;
      case Tok::GT: op = Opcode::GT; break;
      case Tok::LE: op = Opcode::LE; break;
      case Tok::LT: op = Opcode::LT; break;
      case Tok::NE: op = Opcode::NE; break;
      case Tok::DialectCompare: op = Opcode::DialectCompare; break;
      default: break;
    }
    if (op == Opcode::None) break;
    const std::string_view opText = cur().text;
    advance();
    // The parenthesis is checked first, so the word is taken as a quantifier just when "("
    // follows; otherwise the right side goes through parsePredicate as usual. Once taken there is
    // no other reading, so a missing subquery is an error.
    if ((isKw(Kw::ANY) || isKw(Kw::SOME) || isKw(Kw::ALL)) && peek().type == Tok::LParen) {
      std::string_view quantifier = cur().text;
      advance();
      Node* sub = trySubquery();
      if (sub == nullptr) return failNode();
      Node* n = make2(NodeKind::CompareSubqueryExpr, op, l, sub);
      n->name = quantifier;
      l = n;
      continue;
    }
    // The right side is a predicate, not a bit expression, so a = b IN (1, 2) is read as a = (b IN
    // (1, 2)).
    Node* r = parsePredicate();
    if (r == nullptr) return nullptr;
    l = make2(NodeKind::BinaryOperationExpr, op, l, r);
    if (op == Opcode::DialectCompare) l->name = opText;
  }
  return l;
}

Node* ParserImpl::parsePredicate() {
  Node* l = parseBitExpr(1);
  // a IN (...) IN (...) and a LIKE b LIKE c chain to the left
  while (l != nullptr) {
    Node* next = parsePredicateTail(l);
    // Getting l back unchanged means that no predicate follows, and null means failure. Any other
    // result is a new node that becomes the left side of the next round.
    if (next == l || next == nullptr) return next;
    l = next;
  }
  return nullptr;
}

// Reads one predicate after l and returns a new node around it, or l itself when none follows.
// parsePredicate compares the pointers to know when to stop, so a branch that consumes tokens must
// not return l.
Node* ParserImpl::parsePredicateTail(Node* l) {
  bool neg = false;
  // PostgreSQL's ILIKE and SIMILAR TO, SQLite's GLOB
  auto dialectLike = [&](size_t k) {
    if (!anyDialect_) return false;
    const Token t = peek(k);
    // The size test rejects words shorter than "glob" and also makes reading the first character
    // valid. Choosing by first letter then leaves one full comparison for a candidate, and none
    // for words that start differently.
    if (t.type != Tok::Ident || t.kw != Kw::None || t.text.size() < 4) return false;
    const char first = static_cast<char>(t.text[0] | 0x20);  // the words are unreserved, in any case
    if (first == 'i') return equalsLower(t.text, "ilike");
    if (first == 'g') return equalsLower(t.text, "glob");
    return first == 's' && equalsLower(t.text, "similar") && peekKw(k + 1, Kw::TO);
  };
  // NOT is consumed just when a predicate word follows. Otherwise it stays in place and l is
  // returned unchanged, leaving the caller to deal with the token.
  if (isKw(Kw::NOT) && (peekKw(1, Kw::IN) || peekKw(1, Kw::BETWEEN) || peekKw(1, Kw::LIKE) ||
                        peekKw(1, Kw::REGEXP) || peekKw(1, Kw::RLIKE) || dialectLike(1))) {
    neg = true;
    advance();
  }
  if (anyDialect_ && is(Tok::Ident) && cur().kw == Kw::None && dialectLike(0)) {
    Node* n = make(NodeKind::PatternLikeExpr);
    n->name = cur().text;
    // SIMILAR TO is two words, so one more advance is needed to pass TO. dialectLike has already
    // checked that TO is there.
    if (isWord("similar")) advance();
    advance();
    Node* pattern = parseBitExpr(1);
    if (pattern == nullptr) return nullptr;
    size_t from = mark();
    push(l);
    push(pattern);
    n = finish(n, from);
    n->negated = neg;
    return n;
  }
  if (acceptKw(Kw::IN)) {
    if (!is(Tok::LParen)) return failNode();
    size_t from = mark();
    push(l);
    // A leading query can still be an element of a longer list, as in a IN ((SELECT 1), 2). If
    // trySubquery gives up without a recorded failure it has gone back to the "(", and the tokens
    // are read again as a list. The l pushed above survives, because trySubquery cuts the stack
    // back to its own mark, taken after that push.
    if (startsQuery()) {
      Node* sub = trySubquery();
      if (sub != nullptr) {
        push(sub);
        Node* n = finish(make(NodeKind::PatternInExpr), from);
        n->negated = neg;
        return n;
      }
      if (failed()) return nullptr;
    }
    advance();  // (
    if (!parseExprList()) return nullptr;
    if (!expect(Tok::RParen)) return nullptr;
    Node* n = finish(make(NodeKind::PatternInExpr), from);
    n->negated = neg;
    return n;
  }
  if (acceptKw(Kw::BETWEEN)) {
    // The lower bound is a bit expression, which cannot consume AND, so the next AND belongs to
    // BETWEEN. The upper bound stops before AND as well: in a BETWEEN 1 AND 2 AND b the last AND
    // is left for parseAnd.
    Node* lo = parseBitExpr(1);
    if (lo == nullptr || !expectKw(Kw::AND)) return nullptr;
    Node* hi = parsePredicate();
    if (hi == nullptr) return nullptr;
    size_t from = mark();
    push(l);
    push(lo);
    push(hi);
    Node* n = finish(make(NodeKind::BetweenExpr), from);
    n->negated = neg;
    return n;
  }
  if (acceptKw(Kw::LIKE)) {
    // The pattern is a single unary operand, not a bit expression, so an operator after it is not
    // drawn into the pattern. The optional ESCAPE operand becomes a third child.
    Node* pattern = parseUnary();
    if (pattern == nullptr) return nullptr;
    size_t from = mark();
    push(l);
    push(pattern);
    if (acceptKw(Kw::ESCAPE)) {
      Node* esc = parseUnary();
      if (esc == nullptr) return nullptr;
      push(esc);
    }
    Node* n = finish(make(NodeKind::PatternLikeExpr), from);
    n->negated = neg;
    return n;
  }
  if (acceptKw(Kw::REGEXP) || acceptKw(Kw::RLIKE)) {
    Node* pattern = parseBitExpr(1);
    if (pattern == nullptr) return nullptr;
    Node* n = make2(NodeKind::PatternRegexpExpr, Opcode::None, l, pattern);
    n->negated = neg;
    return n;
  }
  if (neg) return failNode();
  if (isKw(Kw::SOUNDS) && peekKw(1, Kw::LIKE)) {
    advance();
    advance();
    Node* r = parseBitExpr(1);
    if (r == nullptr) return nullptr;
    Node* n = make2(NodeKind::PatternLikeExpr, Opcode::None, l, r);
    // SOUNDS LIKE shares its node kind with LIKE; the fixed lower-case name is what tells them
    // apart.
    n->name = "sounds like";
    return n;
  }
  return l;
}

namespace {

// Binary operators of bit_expr with their precedence (higher binds tighter).
int bitPrecedence(const Token& t, Opcode& op) {
  // Returns 0 for a token that is not a binary operator here and leaves op untouched. Real levels
  // start at 1, so parseBitExpr(1) accepts every operator in this table.
  switch (t.type) {
    case Tok::Pipe: op = Opcode::BitOr; return 1;
    case Tok::Amp: op = Opcode::BitAnd; return 2;
    case Tok::Shl: op = Opcode::LeftShift; return 3;
    case Tok::Shr: op = Opcode::RightShift; return 3;
    case Tok::Plus: op = Opcode::Plus; return 4;
    case Tok::Minus: op = Opcode::Minus; return 4;
    case Tok::Star: op = Opcode::Mul; return 5;
    case Tok::Slash: op = Opcode::Div; return 5;
    case Tok::Percent: op = Opcode::Mod; return 5;
    case Tok::Caret: op = Opcode::BitXor; return 6;
    case Tok::Ident:
      if (t.kw == Kw::DIV) { op = Opcode::IntDiv; return 5; }
      if (t.kw == Kw::MOD) { op = Opcode::Mod; return 5; }
      return 0;
    default:
      return 0;
  }
}

}  // namespace

// Precedence climbing: it takes operators of at least minPrec and reads the right side one level
// tighter. In 1 + 2 * 3, "+" has level 4 and the right side is read with minimum 5, which takes 2
// * 3 whole. In 1 - 2 - 3 the right side stops at the second "-", since 4 < 5, and the loop builds
// (1 - 2) - 3.
Node* ParserImpl::parseBitExpr(int minPrec) {
  Node* l = parseUnary();
  while (l != nullptr) {
    Opcode op = Opcode::None;
    int prec = bitPrecedence(cur(), op);
    if (prec == 0 || prec < minPrec) break;
    advance();
    Node* r;
    // An interval is a valid right operand just for plus and minus, so it is handled here and not
    // left to parsePrimary, which would read INTERVAL followed by "(" as a function call.
    if ((op == Opcode::Plus || op == Opcode::Minus) && isKw(Kw::INTERVAL)) {
      r = parseInterval();
    } else {
      r = parseBitExpr(prec + 1);
    }
    if (r == nullptr) return nullptr;
    l = make2(NodeKind::BinaryOperationExpr, op, l, r);
  }
  return l;
}

Node* ParserImpl::parseUnary() {
  // Operands of bit expressions pass through here, so this guard bounds the recursion of
  // parseBitExpr as well as runs of prefix operators such as - - - 1.
  DepthGuard g(*this);
  if (!g.ok()) return failNode(kTooDeep);
  Opcode op = Opcode::None;
  switch (cur().type) {
    case Tok::Minus: op = Opcode::UnaryMinus; break;
    case Tok::Plus: op = Opcode::UnaryPlus; break;
    case Tok::Tilde: op = Opcode::BitNeg; break;
    case Tok::Bang: op = Opcode::Not; break;
    case Tok::Ident:
      if (cur().kw == Kw::BINARY) op = Opcode::Binary;
      break;
    default: break;
  }
  if (op != Opcode::None) {
    advance();
    Node* e = parseUnary();
    if (e == nullptr) return nullptr;
    return make1(NodeKind::UnaryOperationExpr, op, e);
  }
  Node* e = parsePrimary();
  if (e == nullptr) return nullptr;
  // Suffixes are applied before the prefix operators of the outer calls, so -a COLLATE c is -(a
  // COLLATE c).
  return parsePostfix(e);
}

Node* ParserImpl::parsePostfix(Node* e) {
  while (true) {
    if (isKw(Kw::COLLATE)) {
      advance();
      if (!(isIdent() || is(Tok::String) || isKw(Kw::BINARY))) return failNode();
      Node* n = make1(NodeKind::UnaryOperationExpr, Opcode::Collate, e);
      n->name = cur().text;
      advance();
      // Without other dialects the arrow needs a bare column on its left, so a second arrow in a
      // chain is not consumed: after the first one, e is a binary operation.
      e = n;
    } else if ((is(Tok::Arrow) || is(Tok::Arrow2)) && (anyDialect_ || e->kind == NodeKind::ColumnNameExpr)) {
      Opcode op = is(Tok::Arrow) ? Opcode::JSONExtract : Opcode::JSONExtractUnquote;
      advance();
      // PostgreSQL takes a key or an index of any expression: data->'a'->>0
      if (!is(Tok::String) && !(anyDialect_ && is(Tok::Int))) return failNode();
      Node* path = parseLiteral();
      if (path == nullptr) return nullptr;
      e = make2(NodeKind::BinaryOperationExpr, op, e, path);
    } else if (anyDialect_ && is(Tok::DoubleColon)) {
      advance();
      Node* type = parseAnyType();
      if (type == nullptr) return nullptr;
      Node* n = make1(NodeKind::UnaryOperationExpr, Opcode::Cast, e);
      // The cast keeps just the name from the type node; the type node itself does not become a
      // child.
      n->name = type->name;
      e = n;
    } else {
      return e;
    }
  }
}

// Expects the current token to be a string. A lone string reuses the token's view without copying.
// Adjacent ones are joined in a local std::string, which dies on return, so the result has to be
// copied into the arena.
Node* ParserImpl::parseStringLiteral(bool bytes) {
  // adjacent quoted strings are one literal: 'a' 'b' is 'ab'
  std::string_view first = cur().str;
  advance();
  if (!is(Tok::String)) {
    Node* n = make(NodeKind::ValueExpr);
    n->value.kind = bytes ? ValueKind::Bytes : ValueKind::String;
    n->value.s = first;
    return n;
  }
  std::string joined(first);
  while (is(Tok::String)) {
    joined += cur().str;
    advance();
  }
  Node* n = make(NodeKind::ValueExpr);
  n->value.kind = bytes ? ValueKind::Bytes : ValueKind::String;
  n->value.s = arena_.Copy(joined);
  return n;
}

Node* ParserImpl::parseLiteral() {
  const Token& t = cur();
  Node* n = make(NodeKind::ValueExpr);
  switch (t.type) {
    case Tok::String:
    case Tok::NString:
      if (t.type == Tok::NString) {
        n->value.kind = ValueKind::String;
        n->value.s = t.str;
        advance();
        return n;
      }
      return parseStringLiteral(false);
    case Tok::Int: {
      if (t.text.size() <= 18) {  // digits alone, below 10^18: no overflow to look for
        int64_t v = 0;
        for (char c : t.text) v = v * 10 + (c - '0');
        n->value.kind = ValueKind::Int64;
        n->value.i = v;
        break;
      }
      // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
      // be mistaken for one. The digits are copied because strtoull needs a terminating null,
      // which a string_view does not promise.
      errno = 0;
      std::string digits(t.text);
      char* end = nullptr;
      unsigned long long u = std::strtoull(digits.c_str(), &end, 10);
      // The value picks the narrowest kind that holds it: 9223372036854775807 is Int64,
      // 9223372036854775808 is Uint64, and 18446744073709551616 no longer fits in 64 bits, so its
      // text is kept as a Decimal.
      if (errno == ERANGE) {
        n->value.kind = ValueKind::Decimal;
        n->value.s = t.text;
      } else if (u <= static_cast<unsigned long long>(INT64_MAX)) {
        n->value.kind = ValueKind::Int64;
        n->value.i = static_cast<int64_t>(u);
      } else {
        n->value.kind = ValueKind::Uint64;
        n->value.u = u;
      }
      break;
    }
    case Tok::Decimal:
      n->value.kind = ValueKind::Decimal;
      n->value.s = t.text;
      break;
    case Tok::Float: {
      std::string digits(t.text);
      n->value.kind = ValueKind::Float64;
      n->value.f = std::strtod(digits.c_str(), nullptr);
      break;
    }
    case Tok::Hex:
    case Tok::Bit:
      n->value.kind = ValueKind::Bytes;
      n->value.s = t.str;
      break;
    case Tok::Null:
      n->value.kind = ValueKind::Null;
      break;
    case Tok::Ident:
      if (t.kw == Kw::NULL_) {
        n->value.kind = ValueKind::Null;
      } else if (t.kw == Kw::TRUE || t.kw == Kw::FALSE) {
        n->value.kind = ValueKind::Bool;
        n->value.b = t.kw == Kw::TRUE;
      } else {
        return failNode();
      }
      break;
    default:
      return failNode();
  }
  advance();
  return n;
}

// Looks past any number of opening parentheses for a word that starts a query, consuming nothing.
// At least one "(" is required. A true result is just a hint: ((SELECT 1) + 2) passes too, so
// callers must be ready for trySubquery to return null.
bool ParserImpl::startsQuery() const {
  size_t k = 0;
  while (peek(k).type == Tok::LParen) ++k;
  if (k == 0) return false;
  const Token& t = peek(k);
  return t.type == Tok::Ident && (t.kw == Kw::SELECT || t.kw == Kw::WITH || (anyDialect_ && t.kw == Kw::VALUES));
}

// Tries to read "(" query ")". On a wrong guess it restores the token position and the scratch
// stack, clears the failure and returns null, so the caller can read the same tokens another way.
// Null together with failed() means that the nesting limit was hit.
Node* ParserImpl::trySubquery() {
  size_t save = pos_;
  size_t scratchMark = mark();
  if (!is(Tok::LParen)) return nullptr;
  DepthGuard g(*this);
  if (!g.ok()) return failNode(kTooDeep);
  advance();
  Node* q = parseQuery();
  if (q != nullptr && accept(Tok::RParen)) {
    return make1(NodeKind::SubqueryExpr, Opcode::None, q);
  }
  // A nesting failure is left recorded, so that callers which test failed() stop here. Clearing it
  // would make them parse the same deep input once more as a list.
  if (tooDeep()) return nullptr;
  pos_ = save;
  scratch_.resize(scratchMark);
  clearFailure();
  return nullptr;
}

// Pushes one or more expressions on the scratch stack and leaves them there. The caller must take
// mark() before the call and collect the nodes afterwards. An empty list fails, because parseExpr
// needs an operand.
bool ParserImpl::parseExprList() {
  do {
    Node* e = parseExpr();
    if (e == nullptr) return false;
    push(e);
  } while (accept(Tok::Comma));
  return true;
}

Node* ParserImpl::parseParenthesized() {
  if (startsQuery()) {
    Node* sub = trySubquery();
    if (sub != nullptr) return sub;
    if (failed()) return nullptr;
  }
  DepthGuard g(*this);
  if (!g.ok()) return failNode(kTooDeep);
  advance();  // (
  size_t from = mark();
  if (!parseExprList()) return nullptr;
  if (!expect(Tok::RParen)) return nullptr;
  // One expression in parentheses stays a ParenthesesExpr, while two or more form a row: (1)
  // against (1, 2). The single node is taken off the stack by hand because make1 does not use the
  // stack.
  if (scratch_.size() - from == 1) {
    Node* inner = scratch_.back();
    scratch_.resize(from);
    return make1(NodeKind::ParenthesesExpr, Opcode::None, inner);
  }
  return finish(make(NodeKind::RowExpr), from);
}

Node* ParserImpl::parseCase() {
  advance();  // CASE
  size_t from = mark();
  Node* n = make(NodeKind::CaseExpr);
  // Children are the optional operand, then one WhenClause per branch, then the optional ELSE
  // value. CASE x WHEN 1 THEN 'a' ELSE 'b' END gives x, a WhenClause and 'b'.
  if (!isKw(Kw::WHEN)) {
    Node* v = parseExpr();
    if (v == nullptr) return nullptr;
    push(v);
  }
  if (!isKw(Kw::WHEN)) return failNode();
  while (acceptKw(Kw::WHEN)) {
    Node* w = parseExpr();
    if (w == nullptr || !expectKw(Kw::THEN)) return nullptr;
    Node* t = parseExpr();
    if (t == nullptr) return nullptr;
    push(make2(NodeKind::WhenClause, Opcode::None, w, t));
  }
  if (acceptKw(Kw::ELSE)) {
    Node* e = parseExpr();
    if (e == nullptr) return nullptr;
    push(e);
    n->negated = false;
    // The name marks that the last child is the ELSE value.
    n->name = "else";
    // `(CASE WHEN ... ELSE x)`: an END left out, as sqlmap's own templates write it
    if (anyDialect_ && (is(Tok::RParen) || is(Tok::End) || is(Tok::Semi))) return finish(n, from);
  }
  if (!expectKw(Kw::END)) return nullptr;
  return finish(n, from);
}

Node* ParserImpl::parseNameOrCall() {
  // on an identifier (or a reserved word usable as a function)
  std::string_view first = cur().text;
  advance();
  if (is(Tok::LParen)) {  // `f`(...) calls a stored function
    Node* call = make(NodeKind::FuncCallExpr);
    call->name = first;
    call->nameLower = lower(first);
    return parseFuncArgs(call);
  }
  if (!is(Tok::Dot)) {
    Node* col = make(NodeKind::ColumnNameExpr);
    col->name = first;
    return col;
  }
  // qualified: a.b, a.b.c, a.*, a.b.*, schema.func(...)
  std::string_view parts[3] = {first, {}, {}};
  size_t count = 1;
  while (accept(Tok::Dot)) {
    // Skipping the extra dot adds no part, so master..xp_cmdshell ends with two parts: master as
    // the qualifier and xp_cmdshell as the name.
    if (anyDialect_ && is(Tok::Dot)) continue;  // T-SQL's master..xp_cmdshell: the schema left out
    if (is(Tok::Star)) {
      advance();
      Node* w = make(NodeKind::WildcardExpr);
      // The nearest qualifier goes into name: a.* has name a, and a.b.* has name b with schema a.
      w->name = parts[count - 1];
      if (count > 1) w->schema = parts[0];
      return w;
    }
    // after a dot any word is a name, reserved or not
    if (!(is(Tok::Ident) || is(Tok::QuotedIdent)) || count == 3) return failNode();
    parts[count++] = cur().text;
    advance();
    if (is(Tok::LParen)) {
      // db.func(...), or db.package.func(...) as MariaDB allows
      Node* call = make(NodeKind::FuncCallExpr);
      call->schema = parts[0];
      call->schemaLower = lower(parts[0]);
      call->name = parts[count - 1];
      call->nameLower = lower(parts[count - 1]);
      return parseFuncArgs(call);
    }
  }
  Node* col = make(NodeKind::ColumnNameExpr);
  // For a.b.c the schema is a, the table qualifier b and the name c. For a.b the qualifier is a
  // and the schema stays unset.
  col->name = parts[count - 1];
  if (count == 3) {
    col->schema = parts[0];
    col->schemaLower = lower(parts[0]);
    col->value.s = parts[1];  // table qualifier
  } else {
    col->value.s = parts[0];
  }
  return col;
}

Node* ParserImpl::parsePrimary() {
  const Token t = cur();  // a copy: looking ahead may move the token buffer
  switch (t.type) {
    case Tok::String:
    case Tok::NString:
    case Tok::Int:
    case Tok::Decimal:
    case Tok::Float:
    case Tok::Hex:
    case Tok::Bit:
    case Tok::Null:
      return parseLiteral();
    case Tok::Param:
      advance();
      return make(NodeKind::ParamMarkerExpr);
    case Tok::UserVar:
    case Tok::SysVar: {
      Node* n = make(NodeKind::VariableExpr);
      n->name = t.str;
      n->negated = t.type == Tok::SysVar;  // system variable
      advance();
      return n;
    }
    case Tok::LParen:
      return parseParenthesized();
    case Tok::LBrace: {
      // ODBC escape {d '2020-01-01'}
      advance();
      // The word after the brace is checked and skipped, and the inner expression is returned by
      // itself, so the tree shows no trace of the escape.
      if (!isIdent()) return failNode();
      advance();
      Node* e = parseExpr();
      if (e == nullptr || !expect(Tok::RBrace)) return nullptr;
      return e;
    }
    case Tok::QuotedIdent:
      return parseNameOrCall();
    case Tok::Ident:
      break;
    default:
      return failNode();
  }
  // words
  switch (t.kw) {
    case Kw::NULL_:
    case Kw::TRUE:
    case Kw::FALSE:
      return parseLiteral();
    case Kw::DATE:
    case Kw::TIME:
    case Kw::TIMESTAMP:
      // DATE, TIME and TIMESTAMP start a temporal literal just when a string follows directly.
      // Otherwise they are names or calls, as in DATE(created).
      if (peek().type == Tok::String) {
        advance();
        Node* n = make(NodeKind::ValueExpr);
        n->value.kind = ValueKind::Temporal;
        n->value.s = cur().str;
        advance();
        return n;
      }
      return parseNameOrCall();
    case Kw::CASE:
      return parseCase();
    case Kw::EXISTS: {
      advance();
      Node* sub = trySubquery();
      if (sub == nullptr) return failNode();
      // The query is taken out of its SubqueryExpr wrapper, so the child of EXISTS is the query
      // itself.
      return make1(NodeKind::ExistsSubqueryExpr, Opcode::None, sub->children[0]);
    }
    case Kw::ROW:
      if (peek().type == Tok::LParen) {
        advance();
        advance();
        size_t from = mark();
        if (!parseExprList() || !expect(Tok::RParen)) return nullptr;
        // ROW(1) gives a RowExpr with a single child, unlike (1), which parseParenthesized turns
        // into a ParenthesesExpr.
        return finish(make(NodeKind::RowExpr), from);
      }
      return parseNameOrCall();
    case Kw::INTERVAL:
      if (peek().type == Tok::LParen) {
        Node* call = make(NodeKind::FuncCallExpr);
        call->name = t.text;
        call->nameLower = "interval";
        advance();
        return parseFuncArgs(call);
      }
      {
        // INTERVAL n unit stands alone only as the left side of "+"
        Node* iv = parseInterval();
        if (iv == nullptr) return nullptr;
        // The plus is checked but not consumed; parseBitExpr takes it next and makes the interval
        // its left operand.
        if (!is(Tok::Plus)) return failNode();
        return iv;
      }
    case Kw::DEFAULT: {
      advance();
      Node* n = make(NodeKind::DefaultExpr);
      if (accept(Tok::LParen)) {
        if (!isIdent()) return failNode();
        n->name = cur().text;
        advance();
        if (!expect(Tok::RParen)) return nullptr;
      }
      return n;
    }
    case Kw::MATCH: {
      advance();
      if (!expect(Tok::LParen)) return nullptr;
      size_t from = mark();
      if (!parseExprList() || !expect(Tok::RParen) || !expectKw(Kw::AGAINST) || !expect(Tok::LParen))
        return nullptr;
      // The search text is a bit expression because a predicate would take the IN of IN BOOLEAN
      // MODE as its own operator. It is pushed after the columns, so it is the last child. The
      // mode words are checked but not stored in the node.
      Node* e = parseBitExpr(1);
      if (e == nullptr) return nullptr;
      push(e);
      if (acceptKw(Kw::IN)) {
        if (isWord("natural")) {
          advance();
          if (!isWord("language")) return failNode();
          advance();
          if (!expectKw(Kw::MODE)) return nullptr;
          if (acceptKw(Kw::WITH)) {
            if (!isWord("query")) return failNode();
            advance();
            if (!isWord("expansion")) return failNode();
            advance();
          }
        } else if (isKw(Kw::BOOLEAN)) {
          advance();
          if (!expectKw(Kw::MODE)) return nullptr;
        } else {
          return failNode();
        }
      } else if (acceptKw(Kw::WITH)) {
        if (!isWord("query")) return failNode();
        advance();
        if (!isWord("expansion")) return failNode();
        advance();
      }
      if (!expect(Tok::RParen)) return nullptr;
      return finish(make(NodeKind::MatchAgainstExpr), from);
    }
    default:
      break;
  }
  if (t.reserved) {
    // Order matters: a niladic word without "(" becomes a call here, before the test below that
    // requires a parenthesis. Both use t, which is a copy and so survives the lookahead.
    if (niladicFunction(t.kw) && peek().type != Tok::LParen) {
      Node* call = make(NodeKind::FuncCallExpr);
      call->name = t.text;
      call->nameLower = lower(t.text);
      advance();
      return call;
    }
    if (reservedFunction(t.kw) && peek().type == Tok::LParen) return parseNameOrCall();
    // KEY, SQL, TABLE ... name columns in the other dialects; LIKE(a, b) is SQLite's function
    if (anyDialect_ && (!grammarKeyword(t.kw) || (t.kw == Kw::LIKE && peek().type == Tok::LParen))) {
      return parseNameOrCall();
    }
    return failNode();
  }
  // an unreserved word: charset introducer, name, qualified name or call
  if (t.text.size() > 1 && t.text[0] == '_' &&
      (peek().type == Tok::String || peek().type == Tok::Hex || peek().type == Tok::Bit)) {
    std::string_view word = lower(t.text);
    for (std::string_view cs : kCharsetIntroducers) {
      if (word == cs) {
        advance();
        // For strings just _binary changes the result, giving Bytes where the other introducers
        // give String. Hex and bit literals are Bytes under any introducer, and the character set
        // is not kept in the node.
        bool bytes = word == "_binary";
        if (is(Tok::String)) return parseStringLiteral(bytes);
        Node* n = make(NodeKind::ValueExpr);
        n->value.kind = ValueKind::Bytes;
        n->value.s = cur().str;
        advance();
        return n;
      }
    }
  }
  return parseNameOrCall();
}

}  // namespace quarn::parsers::mysql::detail
