/*
 * Turns Python-like text into a flat token list and can rejoin identifiers that were split by
 * spaces. tokenizePython reads left to right, trying blanks, newlines, comments, strings, numbers,
 * identifiers and operators in that order, and hands literals to tokenizePyString, which moves the
 * shared position past them. It reports no errors: malformed or unclosed input still gives tokens.
 * The list has no end marker, so readers must check bounds. mergeAdjacentPyIdents is a separate
 * pass over a finished list and returns a new one.
 */
#include "analyzers/python/py_tokenizer.h"

#include "analyzers/python/py_tables.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

bool isQuote(unsigned char c) { return c == '\'' || c == '"'; }

bool isPrefixLetter(unsigned char c) {
  switch (c) {
    case 'r': case 'R': case 'b': case 'B': case 'u': case 'U': case 'f': case 'F':
      return true;
    default:
      return false;
  }
}

// Letters that may pair up in a two-letter prefix ("u" only stands alone).
char pairLetter(unsigned char c) {
  switch (c) {
    case 'r': case 'R': return 'r';
    case 'b': case 'B': return 'b';
    case 'f': case 'F': return 'f';
    default: return 0;
  }
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Returns the end offset of the number at pos, which must hold a digit; the result is at least pos
// + 1, so the caller always advances. "0x1F" is read whole by its base's digits. Elsewhere digits,
// dots, exponent letters and underscores are taken loosely, so "1.2.3" is one token, while "1e-5"
// splits at the minus sign.
size_t scanNumber(std::string_view s, size_t pos) {
  size_t n = s.size();
  if (s[pos] == '0' && pos + 1 < n) {
    unsigned char p = static_cast<unsigned char>(s[pos + 1]);
    auto run = [&](auto accept) {
      size_t i = pos + 2;
      while (i < n && accept(static_cast<unsigned char>(s[i]))) ++i;
      return i;
    };
    if (p == 'x' || p == 'X') return run(isHexDigit);
    if (p == 'o' || p == 'O') return run([](unsigned char c) { return c >= '0' && c <= '7'; });
    if (p == 'b' || p == 'B') return run([](unsigned char c) { return c == '0' || c == '1'; });
  }
  size_t i = pos + 1;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '_') {
      ++i;
    } else {
      break;
    }
  }
  if (i < n && (s[i] == 'j' || s[i] == 'J')) ++i;
  return i;
}

// pyTokOther here means no pair matched, which sends the caller on to the single-character lookup.
// Three-character operators come out in two parts: "//=" gives "//" and then "=".
pyTokenType twoCharOperator(char a, char b) {
  if (a == '*' && b == '*') return pyTokPower;
  if (a == '-' && b == '>') return pyTokArrow;
  if (a == ':' && b == '=') return pyTokWalrus;
  if ((a == '=' && b == '=') || (a == '!' && b == '=') || (a == '<' && b == '=') || (a == '>' && b == '=') ||
      (a == '<' && b == '<') || (a == '>' && b == '>') || (a == '/' && b == '/') || (a == '/' && b == '=') ||
      (a == '+' && b == '=') || (a == '-' && b == '=') || (a == '*' && b == '='))
    return pyTokOperator;
  return pyTokOther;
}

pyTokenType singleCharType(char c) {
  switch (c) {
    case '(': return pyTokLParen;
    case ')': return pyTokRParen;
    case '[': return pyTokLBracket;
    case ']': return pyTokRBracket;
    case '{': return pyTokLBrace;
    case '}': return pyTokRBrace;
    case ':': return pyTokColon;
    case ';': return pyTokSemicolon;
    case ',': return pyTokComma;
    case '.': return pyTokDot;
    case '=': return pyTokOperator;
    case '+': return pyTokPlus;
    case '*': return pyTokStar;
    case '%': return pyTokPercent;
    case '@': return pyTokAt;
    default: return pyTokOther;
  }
}

}  // namespace

// True for a quote, or for one or two prefix letters right before a quote. A pair must be two
// different letters out of r, b and f: rb" starts a string, while rr" and ub" do not. Nothing at
// or past limit is read.
bool isStringStart(std::string_view text, size_t pos, size_t limit) {
  if (pos >= limit) return false;
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (isQuote(c)) return true;
  if (!isPrefixLetter(c)) return false;
  if (pos + 1 < limit && isQuote(static_cast<unsigned char>(text[pos + 1]))) return true;
  if (pos + 2 < limit && isQuote(static_cast<unsigned char>(text[pos + 2]))) {
    char a = pairLetter(c);
    char b = pairLetter(static_cast<unsigned char>(text[pos + 1]));
    return a != 0 && b != 0 && a != b;
  }
  return false;
}

// Expects pos where isStringStart was true and leaves it after the literal. The content excludes
// prefix and quotes and keeps escapes as written.
pyStringLiteral tokenizePyString(std::string_view text, size_t& pos, size_t limit) {
  pyStringLiteral lit;
  bool fPrefix = false;
  while (pos < limit && !isQuote(static_cast<unsigned char>(text[pos]))) {
    if (text[pos] == 'f' || text[pos] == 'F') fPrefix = true;
    ++pos;
  }
  lit.Type = fPrefix ? pyTokFString : pyTokString;
  if (pos >= limit) return lit;
  char q = text[pos];
  // Checked before the single-quote form, which would read the first two of three quotes as an
  // empty string.
  if (pos + 2 < limit && text[pos + 1] == q && text[pos + 2] == q) {
    size_t start = pos + 3;
    const char triple[3] = {q, q, q};
    std::string_view closing(triple, 3);
    std::string_view body = text.substr(0, limit);
    size_t from = start;
    while (true) {
      size_t at = body.find(closing, from);
      // An unclosed triple-quoted string takes the rest of the text up to limit as its content.
      if (at == std::string_view::npos) {
        lit.Content.assign(body.substr(start));
        pos = limit;
        return lit;
      }
      if (at > 0 && body[at - 1] == '\\') {
        from = at + 3;
        continue;
      }
      lit.Content.assign(body.substr(start, at - start));
      pos = at + 3;
      return lit;
    }
  }
  size_t i = pos + 1;
  size_t start = i;
  while (i < limit) {
    char c = text[i];
    if (c == q || c == '\n') break;
    // Steps over the escaped character, so an escaped quote does not close the string and a
    // backslash before a newline carries it on to the next line. A backslash that is the last
    // character is taken alone, which keeps i within limit.
    if (c == '\\' && i + 1 < limit) {
      i += 2;
      continue;
    }
    ++i;
  }
  lit.Content.assign(text.substr(start, i - start));
  // A string ended by a newline leaves that newline unread, so tokenizePython still emits a token
  // for it and line-based checks see the break.
  pos = (i < limit && text[i] == q) ? i + 1 : i;
  return lit;
}

std::vector<pyToken> tokenizePython(std::string_view text) {
  std::vector<pyToken> tokens;
  tokens.reserve(64);
  size_t n = text.size();
  size_t pos = 0;
  // Tokens stop at kPyMaxTokens and the text beyond is left out, which bounds the work on long
  // input.
  while (pos < n && tokens.size() < kPyMaxTokens) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos;
      continue;
    }
    if (c == '\n') {
      tokens.push_back({pyTokNewline, "\n"});
      ++pos;
      continue;
    }
    if (c == '#') {
      size_t nl = text.find('\n', pos);
      // Stops on the line feed, not after it, so the comment's line still ends with a newline
      // token.
      pos = nl == std::string_view::npos ? n : nl;
      continue;
    }
    // Must come before the identifier test, or the f of f"..." would become an identifier and the
    // literal would lose its prefix.
    if (isStringStart(text, pos, n)) {
      auto lit = tokenizePyString(text, pos, n);
      tokens.push_back({lit.Type, std::move(lit.Content)});
      continue;
    }
    if (isDigit(c)) {
      size_t end = scanNumber(text, pos);
      tokens.push_back({pyTokNumber, std::string(text.substr(pos, end - pos))});
      pos = end;
      continue;
    }
    if (isPyIdentStart(c)) {
      size_t end = pos + 1;
      while (end < n && isPyIdentChar(static_cast<unsigned char>(text[end]))) ++end;
      tokens.push_back({pyTokIdent, std::string(text.substr(pos, end - pos))});
      pos = end;
      continue;
    }
    // Pairs go first, so "**" and ":=" are not split into two single tokens.
    if (pos + 1 < n) {
      pyTokenType t = twoCharOperator(text[pos], text[pos + 1]);
      if (t != pyTokOther) {
        tokens.push_back({t, std::string(text.substr(pos, 2))});
        pos += 2;
        continue;
      }
    }
    pyTokenType t = singleCharType(static_cast<char>(c));
    if (t == pyTokOther) {
      std::string v;
      // Treats the byte as a code point, so a value from 0x80 up is stored as UTF-8, not as a
      // stray byte: 0xE9 becomes C3 A9.
      common::AppendRune(v, static_cast<char32_t>(c));
      tokens.push_back({t, std::move(v)});
    } else {
      tokens.push_back({t, std::string(1, static_cast<char>(c))});
    }
    ++pos;
  }
  return tokens;
}

namespace {

// Longest dangerous name; a longer concatenation can never match.
constexpr size_t kMaxDangerNameLength = 15;

}  // namespace

// Replaces a run of neighbouring identifiers with one token when their joined text is a dangerous
// name. If "eval" is in the table, "ev al" becomes a single "eval". Any other token between them,
// a newline included, ends the run.
std::vector<pyToken> mergeAdjacentPyIdents(const std::vector<pyToken>& tokens) {
  if (tokens.size() < 2) return tokens;
  std::vector<pyToken> out;
  out.reserve(tokens.size());
  std::string joined;
  size_t i = 0;
  while (i < tokens.size()) {
    if (tokens[i].Type != pyTokIdent || i + 1 >= tokens.size() || tokens[i + 1].Type != pyTokIdent) {
      out.push_back(tokens[i]);
      ++i;
      continue;
    }
    joined = common::ToLowerASCII(tokens[i].Value);
    // 0 can mean no match because k starts at i + 1 and is never 0.
    size_t best = 0;
    for (size_t k = i + 1; k < tokens.size() && tokens[k].Type == pyTokIdent; ++k) {
      joined += common::ToLowerASCII(tokens[k].Value);
      // The joined text only grows, so no later k can match either. The limit must be no smaller
      // than the longest name in the table.
      if (joined.size() > kMaxDangerNameLength) break;
      // Keeps going after a match, so the longest matching run wins.
      if (pyIsDangerName(joined)) best = k;
    }
    if (best == 0) {
      // Emits just this identifier, so the next one can start a run of its own, as in "x ev al".
      out.push_back(tokens[i]);
      ++i;
      continue;
    }
    pyToken merged{pyTokIdent, {}};
    // Joins the original values, so the merged token keeps the case of the input; only the lookup
    // used lower case.
    for (size_t k = i; k <= best; ++k) merged.Value += tokens[k].Value;
    out.push_back(std::move(merged));
    i = best + 1;
  }
  return out;
}

}  // namespace quarn::analyzers
