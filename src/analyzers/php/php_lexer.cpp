/*
 * Turns text into a flat list of PHP tokens in one forward pass, reading it as code from the first
 * byte whether or not an open tag is present. The main loop chooses a token by the byte at its
 * position and tries longer forms before single bytes. The helpers for strings and heredocs take
 * that position by reference and move it past what they read. Whitespace and comments leave no
 * token, and an unclosed string, comment or heredoc runs to the end instead of failing. A separate
 * pass over the finished list then joins neighbouring identifiers that together spell a name in
 * the tables.
 */
#include "analyzers/php/php_lexer.h"

#include <algorithm>

#include "analyzers/php/php_tables.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

// Only pairs that share the plain operator type belong here. "=>", "->" and "::" return false and
// so reach their own branches in the caller. There is no three-byte form: "===" comes out as "=="
// followed by "=".
bool isOperatorPair(char a, char b) {
  switch (a) {
    case '!': return b == '=';
    case '&': return b == '&';
    case '*': return b == '*';
    case '<': return b == '=' || b == '>';
    case '=': return b == '=';
    case '>': return b == '=';
    case '?': return b == '?';
    case '|': return b == '|';
    default: return false;
  }
}

size_t identEnd(std::string_view s, size_t from) {
  size_t j = from;
  while (j < s.size() && isIdentChar(static_cast<unsigned char>(s[j]))) ++j;
  return j;
}

// Scans a quoted run after the opening quote at pos; a backslash steps over the byte after it.
// Returns the contents and moves pos past the closing quote (or to the end).
std::string_view quoted(std::string_view s, size_t& pos, char quote) {
  // Escapes stay in the contents undecoded: 'a\'b' yields a\'b, because the backslash at offset 2
  // moves j to 4, past the inner quote. The std::min keeps j within the text when a backslash is
  // the last byte.
  size_t start = pos + 1, j = start;
  while (j < s.size() && s[j] != quote) j = s[j] == '\\' ? std::min(j + 2, s.size()) : j + 1;
  std::string_view body = s.substr(start, j - start);
  pos = j < s.size() ? j + 1 : s.size();
  return body;
}

// Lets a heredoc's closing label match on lines that end in CRLF or trailing blanks.
std::string_view rtrimLine(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The longest key of the merge tables; longer runs can't match.
constexpr size_t kMaxMergeKey = 32;

bool mergeKey(std::string_view joined) {
  return phpFuncClasses(joined) != nullptr || phpIncludeWords(joined);
}

}  // namespace

// Expects pos at the "<<<". A closing line holds just the label, or the label and a semicolon. For
// "<<<A\nid\nA;\n" the body starts at 5, the line at 8 matches, the result is "id\n" and pos
// becomes 11. If no line matches, the body runs to the limit.
std::pair<phpTokenType, std::string> tokenizeHeredoc(std::string_view s, size_t& pos, size_t limit) {
  size_t n = std::min(limit, s.size());
  size_t j = pos + 3;
  while (j < n && s[j] == ' ') ++j;
  char labelQuote = 0;
  if (j < n && (s[j] == '\'' || s[j] == '"')) labelQuote = s[j++];
  size_t labelStart = j;
  while (j < n && isIdentChar(static_cast<unsigned char>(s[j]))) ++j;
  // Without a label this is no heredoc, but pos still moves past the "<<<", so the caller makes
  // progress.
  if (j == labelStart) {
    pos = j;
    return {phpTokOther, "<<<"};
  }
  std::string_view label = s.substr(labelStart, j - labelStart);
  if (labelQuote != 0 && j < n && s[j] == labelQuote) ++j;
  size_t nl = s.substr(0, n).find('\n', j);
  size_t bodyStart = nl == std::string_view::npos ? n : nl + 1;
  for (size_t lineStart = bodyStart; lineStart < n;) {
    size_t lineEnd = s.substr(0, n).find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = n;
    std::string_view line = rtrimLine(s.substr(lineStart, lineEnd - lineStart));
    if (line == label || (line.size() == label.size() + 1 && line.starts_with(label) && line.back() == ';')) {
      pos = lineEnd < n ? lineEnd + 1 : n;
      return {phpTokString, std::string(s.substr(bodyStart, lineStart - bodyStart))};
    }
    lineStart = lineEnd + 1;
  }
  pos = n;
  return {phpTokString, std::string(s.substr(bodyStart, n - bodyStart))};
}

std::vector<phpToken> tokenizePHP(std::string_view s) {
  std::vector<phpToken> out;
  const size_t n = s.size();
  size_t i = 0;
  auto emit = [&](phpTokenType t, std::string_view v) { out.push_back({t, std::string(v)}); };
  // One pass adds at most one token, so the list never exceeds the cap; text after that point is
  // not read.
  while (i < n && out.size() < kPHPMaxTokens) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool hasNext = i + 1 < n;
    const char next = hasNext ? s[i + 1] : '\0';
    if (c <= 0x20) {
      ++i;
      continue;
    }
    if (c == '<' && hasNext && next == '?') {
      // The byte after "php" must not continue the word: "<?phpx" gives the short tag "<?" and
      // then the identifier phpx.
      if (i + 4 < n && common::EqualFoldASCII(s.substr(i + 2, 3), "php") &&
          (i + 5 >= n || !isIdentChar(static_cast<unsigned char>(s[i + 5])))) {
        emit(phpTokOpenTag, "<?php");
        i += 5;
      } else if (i + 2 < n && s[i + 2] == '=') {
        emit(phpTokShortTag, "<?=");
        i += 3;
      } else {
        emit(phpTokShortTag, "<?");
        i += 2;
      }
      continue;
    }
    if (c == '?' && hasNext && next == '>') {
      emit(phpTokCloseTag, "?>");
      i += 2;
      continue;
    }
    if (c == '$') {
      if (hasNext && next == '$') {
        size_t j = identEnd(s, i + 2);
        emit(phpTokVarVar, s.substr(i, j - i));
        i = j;
      } else {
        size_t j = identEnd(s, i + 1);
        // A dollar with no name after it, as in "${x}", becomes a token of its own and the brace
        // is read next.
        if (j > i + 1) {
          emit(phpTokVariable, s.substr(i, j - i));
          i = j;
        } else {
          emit(phpTokOther, "$");
          ++i;
        }
      }
      continue;
    }
    if (c == '`') {
      emit(phpTokBacktick, quoted(s, i, '`'));
      continue;
    }
    if (c == '\'' || c == '"') {
      emit(phpTokString, quoted(s, i, static_cast<char>(c)));
      continue;
    }
    if (c >= '0' && c <= '9') {
      size_t j = i + 1;
      // Tested first, since otherwise "0x1f" would split into the number 0 and the identifier x1f.
      if (c == '0' && hasNext && (next == 'x' || next == 'X')) {
        j = i + 2;
        while (j < n && isHexDigit(static_cast<unsigned char>(s[j]))) ++j;
      } else {
        while (j < n && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
      }
      emit(phpTokNumber, s.substr(i, j - i));
      i = j;
      continue;
    }
    if (isIdentStart(c)) {
      size_t j = identEnd(s, i);
      emit(phpTokIdent, s.substr(i, j - i));
      i = j;
      continue;
    }
    if (hasNext) {
      if (isOperatorPair(static_cast<char>(c), next)) {
        emit(phpTokOperator, s.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == '=' && next == '>') {
        emit(phpTokDoubleArrow, "=>");
        i += 2;
        continue;
      }
      if (c == '-' && next == '>') {
        emit(phpTokArrow, "->");
        i += 2;
        continue;
      }
      if (c == ':' && next == ':') {
        emit(phpTokDoubleColon, "::");
        i += 2;
        continue;
      }
      if (c == '/' && next == '*') {
        size_t end = s.find("*/", i + 2);
        i = end == std::string_view::npos ? n : end + 2;
        continue;
      }
      if (c == '/' && next == '/') {
        size_t end = s.find('\n', i + 2);
        i = end == std::string_view::npos ? n : end;
        continue;
      }
      // The leading backslash is dropped, so \system yields the same token as system.
      if (c == '\\' && isIdentStart(static_cast<unsigned char>(next))) {
        size_t j = identEnd(s, i + 1);
        emit(phpTokIdent, s.substr(i + 1, j - i - 1));
        i = j;
        continue;
      }
      if (c == '<' && i + 2 < n && next == '<' && s[i + 2] == '<') {
        auto [type, body] = tokenizeHeredoc(s, i, n);
        // A "<<<" without a label adds no token.
        if (type == phpTokString) out.push_back({phpTokString, std::move(body)});
        continue;
      }
    }
    switch (c) {
      case '#': {
        size_t end = s.find('\n', i + 1);
        i = end == std::string_view::npos ? n : end;
        continue;
      }
      case '(': emit(phpTokLParen, "("); break;
      case ')': emit(phpTokRParen, ")"); break;
      case '{': emit(phpTokLBrace, "{"); break;
      case '}': emit(phpTokRBrace, "}"); break;
      case '[': emit(phpTokLBracket, "["); break;
      case ']': emit(phpTokRBracket, "]"); break;
      case ';': emit(phpTokSemicolon, ";"); break;
      case ',': emit(phpTokComma, ","); break;
      case '.': emit(phpTokDot, "."); break;
      // A lone "=" is typed as an operator because phpFoldVariableCallee looks for it to find
      // assignments; other single operators such as "+" fall to the default.
      case '=': emit(phpTokOperator, "="); break;
      default: {
        // A byte stands for the code point of the same number, as Latin-1 would read it.
        std::string v;
        common::AppendRune(v, static_cast<char32_t>(c));
        out.push_back({phpTokOther, std::move(v)});
      }
    }
    // Reached only by the one-byte tokens of the switch; every other branch has moved i itself and
    // continues.
    ++i;
  }
  return out;
}

std::vector<phpToken> mergeAdjacentIdents(std::vector<phpToken> tokens) {
  if (tokens.size() < 2) return tokens;
  std::vector<phpToken> out;
  out.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size();) {
    if (tokens[i].Type != phpTokIdent) {
      out.push_back(std::move(tokens[i++]));
      continue;
    }
    // Copied, not moved, because the token is still emitted unchanged when no run matches.
    std::string joined = tokens[i].Value;
    size_t best = 0;  // tokens after i in the longest matching run
    for (size_t k = i + 1; k < tokens.size() && tokens[k].Type == phpTokIdent; ++k) {
      joined += tokens[k].Value;
      // Identifiers only make the run longer, so no later one can match. This also bounds the work
      // done for each start in a long stretch of words.
      if (joined.size() > kMaxMergeKey) break;
      if (mergeKey(joined)) best = k - i;
    }
    if (best == 0) {
      out.push_back(std::move(tokens[i++]));
      continue;
    }
    std::string merged;
    // Built again from the tokens because joined may have grown past the best run: with sys, tem,
    // foo it ends as systemfoo, while a match on system leaves best at 1.
    for (size_t k = i; k <= i + best; ++k) merged += tokens[k].Value;
    out.push_back({phpTokIdent, std::move(merged)});
    i += best + 1;
  }
  return out;
}

}  // namespace quarn::analyzers
