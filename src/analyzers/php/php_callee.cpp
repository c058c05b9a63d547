// What a dynamic callee names: PHP calls whatever string an expression yields, so
// ("sys"."tem")("id"), strrev("metsys")("id") and base64_decode("c3lzdGVt")("id") all run system.
#include <optional>

#include "analyzers/php/php_evidence.h"
#include "common/encoding.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

// Callee expressions are short; deeper or longer ones are not worth folding.
constexpr int kMaxDepth = 4;
constexpr size_t kMaxName = 64;
constexpr size_t kMaxCalleeTokens = 48;
// How far back a called variable's assignment is looked for; payloads assign right before the call.
constexpr size_t kMaxAssignReach = 64;

size_t matchingParen(const std::vector<phpToken>& t, size_t open, size_t end) {
  int depth = 0;
  for (size_t k = open; k < end; ++k) {
    if (t[k].Type == phpTokLParen) ++depth;
    if (t[k].Type == phpTokRParen && --depth == 0) return k;
  }
  return std::string::npos;
}

std::optional<std::string> applyPure(std::string_view fn, std::string arg) {
  std::string f = common::ToLowerASCII(fn);
  if (f == "strrev") return std::string(arg.rbegin(), arg.rend());
  if (f == "strtolower") return common::ToLowerASCII(arg);
  if (f == "strtoupper") return common::ToUpperASCII(arg);
  if (f == "trim" || f == "ltrim" || f == "rtrim") return std::string(common::TrimSpace(arg));
  if (f == "ucfirst" || f == "lcfirst" || f == "ucwords") return arg;  // case never changes a lookup
  if (f == "str_rot13") {
    for (char& c : arg) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
    }
    return arg;
  }
  if (f == "base64_decode") {
    auto d = common::Base64Decode(arg, common::Base64Alphabet::Standard, true);
    if (!d) d = common::Base64Decode(arg, common::Base64Alphabet::Standard, false);
    return d;
  }
  if (f == "hex2bin") return common::HexDecode(arg);
  if (f == "chr") {
    int v = 0;
    for (char c : arg) {
      if (c < '0' || c > '9' || v > 1000) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return arg.empty() ? std::nullopt : std::optional<std::string>(std::string(1, static_cast<char>(v % 256)));
  }
  return std::nullopt;
}

// Folds [from, to): terms joined by "."; a term is a string, a parenthesised expression or a
// call of a string function on one folded argument.
std::optional<std::string> fold(const std::vector<phpToken>& t, size_t from, size_t to, int depth) {
  if (depth > kMaxDepth || from >= to) return std::nullopt;
  std::string out;
  size_t k = from;
  while (true) {
    if (k >= to) return std::nullopt;
    const phpToken& tok = t[k];
    if (tok.Type == phpTokString || tok.Type == phpTokNumber) {
      out += tok.Value;
      ++k;
    } else if (tok.Type == phpTokLParen || (tok.Type == phpTokIdent && k + 1 < to && t[k + 1].Type == phpTokLParen)) {
      const size_t open = tok.Type == phpTokLParen ? k : k + 1;
      const size_t close = matchingParen(t, open, to);
      if (close == std::string::npos) return std::nullopt;
      auto inner = fold(t, open + 1, close, depth + 1);
      if (!inner) return std::nullopt;
      if (tok.Type == phpTokIdent) inner = applyPure(tok.Value, std::move(*inner));
      if (!inner) return std::nullopt;
      out += *inner;
      k = close + 1;
    } else {
      return std::nullopt;
    }
    if (out.size() > kMaxName) return std::nullopt;
    if (k == to) return out;
    if (t[k].Type != phpTokDot) return std::nullopt;
    ++k;
  }
}

}  // namespace

std::string phpFoldCallee(const std::vector<phpToken>& t, size_t lparen) {
  if (lparen == 0 || lparen >= t.size() || t[lparen].Type != phpTokLParen) return {};
  size_t from = lparen - 1;
  const phpToken& last = t[from];
  if (last.Type == phpTokRParen) {
    int depth = 0;
    while (true) {
      if (t[from].Type == phpTokRParen) ++depth;
      if (t[from].Type == phpTokLParen && --depth == 0) break;
      if (from == 0 || lparen - from > kMaxCalleeTokens) return {};
      --from;
    }
    if (from > 0 && t[from - 1].Type == phpTokIdent) --from;  // f(...)(...): the call of f
  } else if (last.Type != phpTokString) {
    return {};
  }
  // A name, variable or arrow right before the callee makes it part of another expression.
  if (from > 0 && (t[from - 1].Type == phpTokIdent || t[from - 1].Type == phpTokArrow ||
                   t[from - 1].Type == phpTokDoubleColon || t[from - 1].Type == phpTokVariable))
    return {};
  auto name = fold(t, from, lparen, 0);
  return name ? std::move(*name) : std::string();
}

std::string phpFoldVariableCallee(const std::vector<phpToken>& t, size_t var) {
  if (var >= t.size() || t[var].Type != phpTokVariable) return {};
  const size_t stop = var > kMaxAssignReach ? var - kMaxAssignReach : 0;
  for (size_t k = var; k-- > stop;) {
    if (t[k].Type != phpTokVariable || t[k].Value != t[var].Value || k + 2 >= var) continue;
    if (t[k + 1].Type != phpTokOperator || t[k + 1].Value != "=") continue;
    size_t end = k + 2;
    while (end < var && t[end].Type != phpTokSemicolon && t[end].Type != phpTokCloseTag) ++end;
    auto name = fold(t, k + 2, end, 0);
    return name ? std::move(*name) : std::string();
  }
  return {};
}

}  // namespace quarn::analyzers
