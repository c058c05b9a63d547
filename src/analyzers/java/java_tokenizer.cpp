/*
 * Turns Java-like source text into a flat token list in a single left-to-right pass, with one
 * index moving forward through the text. Blanks and comments vanish, newlines become tokens of
 * their own, and the list ends with an EOF token even for empty input. Malformed input raises no
 * error: an unterminated string or block comment runs to the end of the text, and a byte that fits
 * no rule becomes a token by itself. A separate pass can then join neighbouring identifiers.
 */
#include <string>
#include <string_view>
#include <vector>

#include "analyzers/java/java_lexer.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Writes `type` only when it returns true, so the caller must not read it after a false. A "/" has
// no case here: one that opens no comment ends up as javaTokOther.
bool punctuationType(char c, javaTokenType& type) {
  switch (c) {
    case '(': type = javaTokLParen; return true;
    case ')': type = javaTokRParen; return true;
    case '[': type = javaTokLBracket; return true;
    case ']': type = javaTokRBracket; return true;
    case '{': type = javaTokLBrace; return true;
    case '}': type = javaTokRBrace; return true;
    case ':': type = javaTokColon; return true;
    case ';': type = javaTokSemicolon; return true;
    case ',': type = javaTokComma; return true;
    case '.': type = javaTokDot; return true;
    case '=': type = javaTokAssign; return true;
    case '+': type = javaTokPlus; return true;
    case '-': type = javaTokMinus; return true;
    case '*': type = javaTokStar; return true;
    case '@': type = javaTokAt; return true;
    case '#': type = javaTokHash; return true;
    case '%': type = javaTokPercent; return true;
    case '!': type = javaTokBang; return true;
    case '<': type = javaTokLess; return true;
    case '>': type = javaTokGreater; return true;
    case '|': type = javaTokPipe; return true;
    case '&': type = javaTokAmp; return true;
    case '?': type = javaTokQuestion; return true;
    default: return false;
  }
}

bool isNumberSuffix(char c) { return c == 'D' || c == 'F' || c == 'L' || c == 'd' || c == 'f' || c == 'l'; }

}  // namespace

bool isJavaHexDigit(char c) { return javaUnhex(c) >= 0; }
bool isJavaIdentStart(char c) { return isLetter(c) || c == '_' || c == '$'; }
bool isJavaIdentPart(char c) { return isJavaIdentStart(c) || isDigit(c); }

// `pos` must be on the opening quote and is left just past the closing one, or at the end of the
// text. The result keeps its quotes and its escapes undecoded.
std::string javaLexString(std::string_view text, size_t& pos) {
  const size_t start = pos;
  const char quote = text[pos];
  size_t j = pos + 1;
  while (j < text.size()) {
    // Skipping two characters keeps an escaped quote from closing the string: "a\"b" is one token.
    // A backslash that is the last byte falls through as an ordinary character.
    if (text[j] == '\\' && j + 1 < text.size()) {
      j += 2;
      continue;
    }
    if (text[j++] == quote) break;
  }
  pos = j;
  return std::string(text.substr(start, j - start));
}

// Backslashes have no meaning here, so the next backtick closes the string.
std::string javaLexBacktickString(std::string_view text, size_t& pos) {
  const size_t start = pos;
  size_t close = text.find('`', pos + 1);
  pos = close == std::string_view::npos ? text.size() : close + 1;
  return std::string(text.substr(start, pos - start));
}

std::vector<javaToken> tokenizeJava(std::string_view text) {
  std::vector<javaToken> tokens;
  tokens.reserve(std::min<size_t>(kJavaMaxTokens + 1, text.size() / 2 + 2));
  size_t i = 0;
  const size_t n = text.size();
  auto emit = [&](javaTokenType type, std::string value) { tokens.push_back({type, std::move(value)}); };
  // The cap leaves room for the EOF token, so at most kJavaMaxTokens + 1 come back. Text beyond it
  // is dropped, and EOF then doesn't mean that all input was read.
  while (i < n && tokens.size() < kJavaMaxTokens) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '\n') {
      emit(javaTokNewline, "\n");
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      size_t nl = text.find('\n', i + 2);
      // Stops on the newline, not after it, so that a line ending in a comment still yields its
      // newline token.
      i = nl == std::string_view::npos ? n : nl;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
      continue;
    }
    // Must come before the identifier and punctuation rules, which would otherwise take "$", "#"
    // or "%" alone.
    if ((c == '$' || c == '#' || c == '%') && i + 1 < n && text[i + 1] == '{') {
      emit(javaTokTemplateOpen, std::string(text.substr(i, 2)));
      i += 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      emit(javaTokString, javaLexString(text, i));
      continue;
    }
    if (c == '`') {
      emit(javaTokString, javaLexBacktickString(text, i));
      continue;
    }
    if (isDigit(c)) {
      size_t j = i + 1;
      // In "0x1FL" the F is read as a hex digit and L as the suffix. Signs are not part of a
      // number: "1e-5" gives "1e", "-" and "5".
      if (c == '0' && j < n && (text[j] == 'x' || text[j] == 'X')) {
        ++j;
        while (j < n && isJavaHexDigit(text[j])) ++j;
      } else {
        while (j < n && (isDigit(text[j]) || text[j] == '.' || text[j] == '_' || text[j] == 'e' || text[j] == 'E')) ++j;
      }
      if (j < n && isNumberSuffix(text[j])) ++j;
      emit(javaTokNumber, std::string(text.substr(i, j - i)));
      i = j;
      continue;
    }
    if (isJavaIdentStart(c)) {
      size_t j = i + 1;
      while (j < n && isJavaIdentPart(text[j])) ++j;
      emit(javaTokIdent, std::string(text.substr(i, j - i)));
      i = j;
      continue;
    }
    javaTokenType type;
    if (punctuationType(c, type)) {
      if (c == '=' && i + 1 < n && text[i + 1] == '=') {
        // Shares its type with "=", so only the value tells them apart. "!=" stays two tokens.
        emit(javaTokAssign, "==");
        i += 2;
      } else {
        emit(type, std::string(1, c));
        ++i;
      }
      continue;
    }
    // A byte taken as a character code: bytes of 128 and above become two-byte UTF-8.
    std::string value;
    common::AppendRune(value, static_cast<char32_t>(static_cast<unsigned char>(c)));
    emit(javaTokOther, std::move(value));
    ++i;
  }
  tokens.push_back({javaTokEOF, std::string()});
  return tokens;
}

// Blanks leave no token, so "new Foo" becomes the single identifier "newFoo", while a newline
// token between two identifiers keeps them apart.
std::vector<javaToken> javaMergeAdjacentIdents(std::vector<javaToken> tokens) {
  if (tokens.size() < 2) return tokens;
  std::vector<javaToken> out;
  out.reserve(tokens.size());
  for (auto& t : tokens) {
    if (t.Type == javaTokIdent && !out.empty() && out.back().Type == javaTokIdent) {
      out.back().Value += t.Value;
    } else {
      out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace quarn::analyzers
