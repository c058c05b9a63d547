/*
 * Provides text lookups and conversions that the agent's request and answer code shares: finding a
 * header, reducing a content type to a short label, and escaping text for JSON or XML. The
 * functions keep no state and do not call each other. The escapers return only the inner text, so
 * the caller adds quotes or elements around it.
 */
#include "agent/service/text_helpers.h"

#include "common/unicode.h"

namespace quarn::agent {

std::string headerValue(const domain::HeaderMap* headers, std::string_view name) {
  if (!headers || name.empty()) return {};
  for (const auto& [key, values] : *headers) {
    // Matching ignores case. An entry without values is passed over, so a later key that differs
    // only in case can still answer.
    if (!values.empty() && common::EqualFoldASCII(key, name)) return values.front();
  }
  return {};
}

std::string normalizeContentType(std::string_view contentType) {
  if (contentType.empty()) return {};
  auto semi = contentType.find(';');
  // Cuts parameters before comparing, so "Application/JSON; charset=utf-8" gives "json". Only
  // exact names match: "application/problem+json" stays as it is.
  if (semi != std::string_view::npos) contentType = contentType.substr(0, semi);
  std::string v(common::TrimSpace(common::ToLowerASCII(contentType)));
  if (v == "application/json") return "json";
  if (v == "application/x-www-form-urlencoded") return "form";
  if (v == "multipart/form-data") return "multipart";
  if (v == "text/xml" || v == "application/xml" || v == "application/soap+xml") return "xml";
  if (v == "text/plain") return "text";
  if (v == "application/graphql" || v == "application/graphql+json") return "graphql";
  if (v == "application/grpc" || v == "application/grpc+proto") return "grpc";
  if (v == "application/octet-stream") return "binary";
  // An unknown type is returned in lower case, at most 64 bytes long.
  if (v.size() > 64) v.resize(64);
  return v;
}

std::string jsonEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    int n = common::DecodeRune(text, i, rune);
    if (n <= 0 || rune == 0xFFFD) {
      // Either invalid bytes or a real U+FFFD: both are written as the replacement character.
      bool valid = n > 0;
      out += "\xEF\xBF\xBD";
      // An undecodable byte advances by one, so the loop moves on and decoding resumes at the next
      // byte.
      i += valid ? static_cast<size_t>(n) : 1;
      continue;
    }
    // These two separators are legal in JSON, but older JavaScript ends a line at them inside a
    // string literal.
    if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

// One pass over the input, so the ampersand of an entity just written is not escaped again. Bytes
// of multi-byte UTF-8 characters never equal the five special ones and are copied as they are.
std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace quarn::agent
