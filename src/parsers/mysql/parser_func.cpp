// Function calls, including the ones with their own syntax (CAST, CONVERT, EXTRACT, SUBSTRING,
// TRIM, POSITION, GROUP_CONCAT, DATE_ADD ...), their type and unit arguments, and windows.
#include <string>

#include "parsers/mysql/parser_impl.h"

namespace quarn::parsers::mysql::detail {
namespace {

// Reads the inside of a function call's parentheses and picks the argument syntax by the
// lower-cased function name. The caller has made the call node and stands on "(". Arguments are
// pushed on the shared scratch stack above a mark, and finish turns them into the call's children,
// while words that merely steer the syntax are checked and dropped. Cast types are tried as MySQL
// types first and, when other dialects are allowed, once more as loose type names.
constexpr std::string_view kIntervalUnits[] = {
    "microsecond", "second", "minute", "hour", "day", "week", "month", "quarter", "year",
    "second_microsecond", "minute_microsecond", "minute_second", "hour_microsecond", "hour_second",
    "hour_minute", "day_microsecond", "day_second", "day_minute", "day_hour", "year_month"};

}  // namespace

// Matches a bare word whatever its case, so Day_Hour passes, while a quoted name does not. The
// node keeps the spelling of the text, so code comparing it has to ignore case.
Node* ParserImpl::parseIntervalUnit() {
  if (!is(Tok::Ident)) return failNode();
  for (std::string_view u : kIntervalUnits) {
    if (equalsLowerWord(cur().text, u)) {
      Node* n = make(NodeKind::IdentExpr);
      n->name = cur().text;
      advance();
      return n;
    }
  }
  return failNode();
}

// Must be called on INTERVAL, which is skipped unchecked. The children are the amount, then the
// unit: INTERVAL 2 DAY gives 2 and DAY.
Node* ParserImpl::parseInterval() {
  advance();  // INTERVAL
  Node* e = parseExpr();
  if (e == nullptr) return nullptr;
  Node* unit = parseIntervalUnit();
  if (unit == nullptr) return nullptr;
  return make2(NodeKind::IntervalExpr, Opcode::None, e, unit);
}

bool ParserImpl::parseCharsetName() {
  // BINARY and DEFAULT are reserved in MySQL, so isIdent alone would refuse them. The name leaves
  // no node.
  if (isIdent() || is(Tok::String) || isKw(Kw::BINARY) || isKw(Kw::DEFAULT)) {
    advance();
    return true;
  }
  return fail();
}

// The node holds just the first word of the type. Length, scale, character set and a trailing INT
// are checked and dropped, so DECIMAL(10,2) and DECIMAL give like nodes.
Node* ParserImpl::parseCastType() {
  Node* n = make(NodeKind::TypeExpr);
  if (!is(Tok::Ident)) return failNode();
  n->name = cur().text;
  // A missing parenthesis is fine and returns true. With scale set, (10) and (10,2) both pass;
  // without it, the comma in (10,2) stands where ")" is expected and fails.
  auto optLength = [&](bool scale) -> bool {
    if (!accept(Tok::LParen)) return true;
    if (!expect(Tok::Int)) return false;
    if (scale && accept(Tok::Comma) && !expect(Tok::Int)) return false;
    return expect(Tok::RParen);
  };
  switch (cur().kw) {
    case Kw::BINARY:
    case Kw::NCHAR:
      advance();
      if (!optLength(false)) return nullptr;
      return n;
    case Kw::CHAR:
      advance();
      if (!optLength(false)) return nullptr;
      if (isKw(Kw::CHARACTER) && peekKw(1, Kw::SET)) {
        advance();
        advance();
        if (!parseCharsetName()) return nullptr;
      } else if (acceptKw(Kw::CHARSET)) {
        if (!parseCharsetName()) return nullptr;
      } else if (isWord("ascii") || isWord("unicode") || isKw(Kw::BINARY)) {
        advance();
      }
      return n;
    case Kw::DATE:
      advance();
      return n;
    case Kw::DATETIME:
    case Kw::TIME:
    case Kw::FLOAT:
    case Kw::INT:
    case Kw::INTEGER:
      advance();
      if (!optLength(false)) return nullptr;
      return n;
    case Kw::DECIMAL:
    case Kw::DEC:
      advance();
      if (!optLength(true)) return nullptr;
      return n;
    case Kw::DOUBLE:
      advance();
      acceptKw(Kw::PRECISION);
      return n;
    case Kw::SIGNED:
    case Kw::UNSIGNED:
      advance();
      if (!acceptKw(Kw::INT)) acceptKw(Kw::INTEGER);
      return n;
    default:
      return failNode();
  }
}

// Takes any name as a type, with no list to check it against, and keeps the first word alone:
// DOUBLE PRECISION is stored as DOUBLE.
Node* ParserImpl::parseAnyType() {
  // NVARCHAR(4000), VARCHAR(MAX), NUMERIC(10,2), TEXT, CHARACTER VARYING, DOUBLE PRECISION, INT[]
  if (!is(Tok::Ident) && !is(Tok::QuotedIdent)) return failNode();
  Node* n = make(NodeKind::TypeExpr);
  n->name = cur().text;
  advance();
  if (isWord("varying") || isKw(Kw::PRECISION)) advance();
  if (accept(Tok::LParen)) {
    if (!accept(Tok::Int) && !isWord("max")) return failNode();
    if (isWord("max")) advance();
    if (accept(Tok::Comma) && !expect(Tok::Int)) return nullptr;
    if (!expect(Tok::RParen)) return nullptr;
  }
  while (is(Tok::QuotedIdent) && cur().text.empty()) advance();  // "[]": an array of the type
  return n;
}

bool ParserImpl::skipWindowSpec() {
  // OVER name | OVER ( ... ): the window itself carries nothing the analyzer looks at
  if (isIdent()) {
    advance();
    return true;
  }
  if (!expect(Tok::LParen)) return false;
  // Starts at 1 for the parenthesis just consumed. In (ORDER BY f(a)) it goes 1, 2, 1, 0, and the
  // last ")" is consumed before the loop ends.
  int depth = 1;
  while (depth > 0) {
    // advance stays put on the last token, so without this stop an unclosed window would loop for
    // ever.
    if (is(Tok::End) || is(Tok::Error) || is(Tok::Semi)) return fail();
    if (is(Tok::LParen)) ++depth;
    if (is(Tok::RParen)) --depth;
    advance();
  }
  return true;
}

// The argument branches leave the closing ")" to the shared end of the method, except the DATE_ADD
// group, which closes and finishes the call itself. call->nameLower must be set beforehand.
Node* ParserImpl::parseFuncArgs(Node* call) {
  // on "("
  advance();
  size_t from = mark();
  std::string_view fn = call->nameLower;
  // Empty parentheses pass here whatever the name, so code reading the tree can't count on a CAST
  // node having children.
  if (accept(Tok::RParen)) {
    Node* n = finish(call, from);
    if (acceptKw(Kw::OVER) && !skipWindowSpec()) return nullptr;
    return n;
  }

  const bool dialectCast = anyDialect_ && (fn == "try_cast" || fn == "try_convert");
  if (fn == "cast" || fn == "convert" || dialectCast) {
    const bool isCast = fn == "cast" || fn == "try_cast";
    Node* e = parseExpr();
    if (e == nullptr) return nullptr;
    push(e);
    // The other dialects' types (NVARCHAR(4000), TEXT ...), and T-SQL's CONVERT(type, value[, style])
    auto anyType = [&]() -> Node* {
      const size_t save = pos_;
      const size_t scratchMark = mark();
      Node* type = parseCastType();
      // Nesting too deep is not a matter of dialect, so that failure stays. Any other is cleared
      // and the type is read again from the same token.
      if (type != nullptr || !anyDialect_ || tooDeep()) return type;
      pos_ = save;
      scratch_.resize(scratchMark);
      clearFailure();
      return parseAnyType();
    };
    // CAST without AS records its failure here, then drops through to the last branch, which
    // returns null.
    if (isCast ? expectKw(Kw::AS) : false) {
      Node* type = anyType();
      if (type == nullptr) return nullptr;
      push(type);
    } else if (!isCast && anyDialect_ && accept(Tok::Comma)) {
      // The comma fits both CONVERT(x, CHAR) and CONVERT(varchar, date, 120). DATE is itself a
      // type, so a type is believed only when ")" follows it; otherwise the rest is read again as
      // plain arguments.
      const size_t save = pos_;
      const size_t scratchMark = mark();
      Node* type = parseCastType();
      if (type == nullptr || !is(Tok::RParen)) {
        pos_ = save;
        scratch_.resize(scratchMark);
        clearFailure();
        if (!parseExprList()) return nullptr;
      } else {
        push(type);
      }
    } else if (fn == "convert" && acceptKw(Kw::USING)) {
      if (!parseCharsetName()) return nullptr;
    } else if (fn == "convert" && accept(Tok::Comma)) {
      Node* type = parseCastType();
      if (type == nullptr) return nullptr;
      push(type);
    } else {
      return failNode();
    }
  } else if (fn == "extract") {
    Node* unit = parseIntervalUnit();
    if (unit == nullptr || !expectKw(Kw::FROM)) return nullptr;
    Node* e = parseExpr();
    if (e == nullptr) return nullptr;
    push(unit);
    push(e);
  } else if (fn == "position") {
    // parseBitExpr stops before IN, where parseExpr would read POSITION('b' IN s) as an IN
    // predicate.
    Node* a = parseBitExpr(1);
    if (a == nullptr || !expectKw(Kw::IN)) return nullptr;
    Node* b = parseExpr();
    if (b == nullptr) return nullptr;
    push(a);
    push(b);
  } else if (fn == "substring" || fn == "substr" || fn == "mid") {
    // SUBSTRING(s FROM 2 FOR 3) and SUBSTRING(s, 2, 3) end up with the same three children.
    Node* s = parseExpr();
    if (s == nullptr) return nullptr;
    push(s);
    if (acceptKw(Kw::FROM)) {
      Node* a = parseExpr();
      if (a == nullptr) return nullptr;
      push(a);
      if (acceptKw(Kw::FOR)) {
        Node* b = parseExpr();
        if (b == nullptr) return nullptr;
        push(b);
      }
    } else {
      while (accept(Tok::Comma)) {
        Node* a = parseExpr();
        if (a == nullptr) return nullptr;
        push(a);
      }
    }
  } else if (fn == "trim") {
    // The side is not stored. TRIM(BOTH FROM s) and TRIM(s) give one child, the string; TRIM('x'
    // FROM s) gives two, the text to remove first. A side with an expression but no FROM after it
    // is refused.
    bool side = acceptKw(Kw::BOTH) || acceptKw(Kw::LEADING) || acceptKw(Kw::TRAILING);
    if (side && acceptKw(Kw::FROM)) {
      Node* s = parseExpr();
      if (s == nullptr) return nullptr;
      push(s);
    } else {
      Node* a = parseExpr();
      if (a == nullptr) return nullptr;
      push(a);
      if (acceptKw(Kw::FROM)) {
        Node* s = parseExpr();
        if (s == nullptr) return nullptr;
        push(s);
      } else if (side) {
        return failNode();
      }
    }
  } else if (fn == "timestampadd" || fn == "timestampdiff" || fn == "date_add" || fn == "date_sub" ||
             fn == "adddate" || fn == "subdate" || fn == "get_format") {
    if (fn.starts_with("timestamp")) {
      Node* unit = parseIntervalUnit();
      if (unit == nullptr) return nullptr;
      push(unit);
      if (!expect(Tok::Comma)) return nullptr;
    } else if (fn == "get_format") {
      if (!(isKw(Kw::DATE) || isKw(Kw::TIME) || isKw(Kw::DATETIME) || isKw(Kw::TIMESTAMP))) return failNode();
      advance();
      if (!expect(Tok::Comma)) return nullptr;
    } else {
      // date_add(d, INTERVAL n unit) or adddate(d, n)
      Node* d = parseExpr();
      if (d == nullptr || !expect(Tok::Comma)) return nullptr;
      push(d);
      // INTERVAL before "(" may be MySQL's function INTERVAL(n, ...), so that case is left to
      // parseExpr.
      Node* amount = isKw(Kw::INTERVAL) && peek().type != Tok::LParen ? parseInterval() : parseExpr();
      if (amount == nullptr) return nullptr;
      push(amount);
      if (!expect(Tok::RParen)) return nullptr;
      Node* n = finish(call, from);
      return n;
    }
    if (!parseExprList()) return nullptr;
  } else {
    bool distinct = acceptKw(Kw::DISTINCT) || acceptKw(Kw::DISTINCTROW);
    if (!distinct) acceptKw(Kw::ALL);
    // The star is taken here only when it stands alone, as in COUNT(*). DISTINCT is not recorded
    // on the node.
    if (!distinct && is(Tok::Star) && peek().type == Tok::RParen) {
      advance();
      push(make(NodeKind::WildcardExpr));
    } else {
      if (!parseExprList()) return nullptr;
    }
    if (fn == "group_concat") {
      if (isKw(Kw::ORDER)) {
        // The sort items land in the same scratch range, so they become children of the call after
        // its arguments. The separator is dropped.
        if (!parseOrderBy()) return nullptr;
      }
      if (acceptKw(Kw::SEPARATOR)) {
        if (!is(Tok::String) && !is(Tok::Hex) && !is(Tok::Bit)) return failNode();
        advance();
      }
    } else if (fn == "char" && acceptKw(Kw::USING)) {
      if (!parseCharsetName()) return nullptr;
    } else if (fn == "weight_string" && acceptKw(Kw::AS)) {
      if (!(isKw(Kw::CHAR) || isKw(Kw::BINARY))) return failNode();
      advance();
      if (accept(Tok::LParen) && !(expect(Tok::Int) && expect(Tok::RParen))) return nullptr;
    }
  }
  if (!expect(Tok::RParen)) return nullptr;
  // The count has to be taken while the arguments are still on the scratch stack, so before
  // finish. With a schema in front, as in db.if(...), the name is a stored function and the rule
  // of three arguments does not apply.
  if (fn == "if" && call->schema.empty() && scratch_.size() - from != 3) return failNode();
  Node* n = finish(call, from);
  if (isKw(Kw::OVER)) {
    advance();
    if (!skipWindowSpec()) return nullptr;
  }
  return n;
}

}  // namespace quarn::parsers::mysql::detail
