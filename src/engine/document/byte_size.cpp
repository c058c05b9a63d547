/*
 * Turns a size such as "10M", or a whole JSON number, into a byte count that is never negative,
 * with 0 for text or values it cannot use.
 */
#include <charconv>
#include <limits>

#include "common/unicode.h"
#include "engine/document/byte_size.h"
#include "engine/document/rules_parse.h"

namespace quarn::engine {

int64_t parseByteSize(std::string_view text) {
  std::string upper = common::ToUpperASCII(text);
  std::string_view s = common::TrimSpace(upper);
  if (s.empty()) return 0;
  int64_t unit = 1;
  switch (s.back()) {
    case 'K': unit = int64_t{1} << 10; break;
    case 'M': unit = int64_t{1} << 20; break;
    case 'G': unit = int64_t{1} << 30; break;
    default: break;
  }
  // The second trim lets "10 M" work like "10M".
  if (unit != 1) s = common::TrimSpace(s.substr(0, s.size() - 1));
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  if (negative) return 0;  // digits after "-" are never above 0
  int64_t number = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
  if (ec != std::errc() || ptr != s.data() + s.size() || number <= 0) return 0;
  // Dividing first avoids signed overflow in the product: with G the limit is 8589934591, so
  // "9000000000G" returns the maximum.
  if (number > std::numeric_limits<int64_t>::max() / unit) return std::numeric_limits<int64_t>::max();
  return number * unit;
}

int64_t byteSizeFromValue(const json::Value& v) {
  switch (v.kind) {
    case json::Kind::String: return parseByteSize(v.text);
    case json::Kind::Integer: return v.integer < 0 ? 0 : v.integer;
    // The parser uses this kind just for numbers above the int64_t range, so they are capped.
    case json::Kind::Unsigned: return std::numeric_limits<int64_t>::max();
    default: return 0;
  }
}

int64_t parseByteSizeFromJSON(std::string_view rawJSON) {
  auto v = json::Parse(rawJSON);
  return v ? byteSizeFromValue(*v) : 0;
}

}  // namespace quarn::engine
