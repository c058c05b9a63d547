/*
 * Condenses a request's body and headers into the two short texts that an event carries. A body is
 * judged by its look to be JSON, multipart or form text, has the values of secret-sounding fields
 * masked, and is then put on one line and capped. Headers take another path: five names are looked
 * up, and only values that resemble injected markup or SQL, raw or decoded, are joined into one
 * text. The maskers scan the text instead of parsing it, so malformed bodies still give a summary.
 */
#include <array>
#include <cctype>

#include "common/unicode.h"
#include "common/url.h"
#include "siem/siem.h"

namespace quarn::siem {
namespace {

constexpr size_t kSummaryCap = 512;
constexpr std::string_view kMask = "***";

// The cap counts bytes, so the result is at most 515 bytes long and may be cut inside a multi-byte
// character; EncodeEvent turns such a remnant into U+FFFD.
std::string capSummary(std::string text) {
  if (text.size() > kSummaryCap) {
    text.resize(kSummaryCap);
    text += "...";
  }
  return text;
}

// Field names whose values must not reach the SIEM in the clear.
bool sensitiveFieldName(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kMarks = {
      "pass", "pwd", "secret", "token", "apikey", "api_key", "api-key", "credential", "private_key"};
  // The marks match anywhere in the name, so "userPassword" and "X-Api-Key" both count. "auth" and
  // "authorization" must be the whole name, or "author" would be masked too.
  std::string lower = common::ToLowerASCII(name);
  for (auto mark : kMarks) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return lower == "authorization" || lower == "auth";
}

// End of the JSON string whose opening quote is at `open` (index of the closing quote), or npos.
size_t jsonStringEnd(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Index of the "]" closing the list that opens at `open`, skipping strings; npos when unclosed.
size_t matchingBracket(std::string_view text, size_t open) {
  int depth = 0;
  // The caller passes the index of a "[", so depth is 1 after the first step. In ["a]",[1]] the
  // bracket inside the string is skipped, the inner list takes depth to 2 and back, and index 9 is
  // returned.
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '"') {
      i = jsonStringEnd(text, i);
      if (i == std::string_view::npos) return i;
    } else if (text[i] == '[') {
      ++depth;
    } else if (text[i] == ']' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  return i;
}

// Masks the scalar value of every member with a sensitive name, leaving the text's layout as it
// was. Works on broken JSON too: it only looks at "name": value pairs.
std::string maskJSONText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    size_t close = jsonStringEnd(text, i);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view name = text.substr(i + 1, close - i - 1);
    out.append(text.substr(i, close - i + 1));
    i = close + 1;
    size_t colon = skipSpace(text, i);
    // The string is already copied at this point. When it is a value itself, or a name that is not
    // sensitive, the loop simply goes on after its closing quote.
    if (colon >= text.size() || text[colon] != ':' || !sensitiveFieldName(name)) continue;
    size_t value = skipSpace(text, colon + 1);
    out.append(text.substr(i, value - i));
    i = value;
    if (i >= text.size()) break;
    if (text[i] == '"') {
      size_t end = jsonStringEnd(text, i);
      out += '"';
      out += kMask;
      out += '"';
      // An unclosed value is taken to run to the end of the text, so none of it is copied.
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text[i] == '[') {
      // A list of secrets ("tokens": [...]) is masked as a whole.
      size_t end = matchingBracket(text, i);
      out += "[\"";
      out += kMask;
      out += "\"]";
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text[i] != '{') {
      // Numbers, true, false and null have no closing mark of their own, so the value ends at a
      // comma, a closing bracket or a line end: "token": 12, "a": 1 becomes "token": ***, "a": 1.
      // An object is not replaced; the loop enters it and judges its members by their own names.
      size_t end = i;
      while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' && text[end] != '\n') ++end;
      out += kMask;
      i = end;
    }
  }
  return out;
}

// Masks the values of form pairs with a sensitive name.
std::string maskFormText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view pair = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = pair.find('=');
    // The name is decoded for the test only and copied as it came: "p%61ss=x&a=1" becomes
    // "p%61ss=***&a=1". An empty value stays empty.
    if (eq != std::string_view::npos && sensitiveFieldName(common::LenientUnescape(pair.substr(0, eq), true))) {
      out.append(pair.substr(0, eq + 1));
      if (eq + 1 < pair.size()) out += kMask;
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

// Multipart parts named like a secret: the part's content (after the blank line) is masked.
std::string maskMultipartText(std::string_view text) {
  std::string out(text);
  size_t pos = 0;
  // The search also hits filename=", so a part whose file is named like a secret is masked too.
  while ((pos = out.find("name=\"", pos)) != std::string::npos) {
    size_t nameStart = pos + 6;
    size_t nameEnd = out.find('"', nameStart);
    if (nameEnd == std::string::npos) break;
    pos = nameEnd;
    if (!sensitiveFieldName(std::string_view(out).substr(nameStart, nameEnd - nameStart))) continue;
    size_t blank = out.find("\r\n\r\n", nameEnd);
    size_t sep = 4;
    size_t lf = out.find("\n\n", nameEnd);
    // The nearer blank line ends the part's headers, whether it is made of CRLF (4 bytes) or LF (2
    // bytes).
    if (blank == std::string::npos || (lf != std::string::npos && lf < blank)) {
      blank = lf;
      sep = 2;
    }
    if (blank == std::string::npos) break;
    size_t valueStart = blank + sep;
    size_t valueEnd = out.find("\n--", valueStart);
    if (valueEnd == std::string::npos) valueEnd = out.size();
    // The CR belongs to the line break before the boundary and stays outside the mask:
    // "abc\r\n--X" becomes "***\r\n--X".
    if (valueEnd > valueStart && out[valueEnd - 1] == '\r') --valueEnd;
    if (valueEnd > valueStart) out.replace(valueStart, valueEnd - valueStart, kMask);
    pos = valueStart + kMask.size();
  }
  return out;
}

std::string maskSecrets(std::string_view body) {
  std::string_view trimmed = common::TrimSpace(body);
  // JSON is tested before form text because its strings may hold "=" as well. The maskers get the
  // untrimmed body, so its layout is kept.
  if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) return maskJSONText(body);
  if (trimmed.substr(0, 2) == "--" && body.find("name=\"") != std::string_view::npos) return maskMultipartText(body);
  if (body.find('=') != std::string_view::npos) return maskFormText(body);
  return std::string(body);
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string BodyInjectionFieldsForLog(std::string_view body, std::string_view method) {
  if (body.empty()) return {};
  std::string m = common::ToUpperASCII(common::TrimSpace(method));
  if (m != "POST" && m != "PUT" && m != "PATCH") return {};
  // Masking comes first, since maskMultipartText finds a part's content by the line breaks that
  // sanitizeLogValue removes. The cap comes last, so that the maskers see whole names and values.
  std::string text = maskSecrets(body);
  return capSummary(sanitizeLogValue(text));
}

std::string sanitizeLogValue(std::string_view value) {
  // One pass gives the same text as replacing "\r\n", then "\n", then "\r".
  std::string text;
  text.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
      text += ' ';
      ++i;
    } else if (c == '\r' || c == '\n') {
      text += ' ';
    } else {
      text += c;
    }
  }
  return text;
}

bool looksSuspiciousHeaderValue(std::string_view value) {
  if (value.empty()) return false;
  std::string lower = common::ToLowerUnicode(value);
  if (containsAny(lower, {"<", "%3c", "%3e", "script", "javascript:", "onerror=", "onload=", "onclick=", "alert(",
                          "confirm("})) {
    return true;
  }
  if (containsAny(lower, {"union ", "select ", "insert ", "delete ", "drop ", "sleep(", "benchmark(", "--", "/*",
                          "*/"})) {
    return true;
  }
  // A quote is common in plain text, so it counts only together with a joining word or an
  // operator: "O'Brien" passes, "x' or 1" does not.
  if (value.find_first_of("'\"") != std::string_view::npos && containsAny(lower, {" or ", " and ", "=", ";"})) {
    return true;
  }
  return containsAny(value, {"%25", "&#"});
}

std::string HeaderInjectionFieldsForLog(const domain::HeaderMap& headers) {
  if (headers.empty()) return {};
  static constexpr std::array<std::string_view, 5> kNames = {"Referer", "User-Agent", "Cookie", "Origin",
                                                             "X-Forwarded-For"};
  std::string out;
  for (auto name : kNames) {
    const std::vector<std::string>* values = nullptr;
    for (const auto& [key, vals] : headers) {
      if (!vals.empty() && common::EqualFoldASCII(key, name)) {
        values = &vals;
        break;
      }
    }
    if (values == nullptr) continue;
    for (const auto& raw : *values) {
      if (raw.empty()) continue;
      auto decodedOr = common::QueryUnescape(raw);
      const std::string& decoded = decodedOr ? *decodedOr : raw;
      // Both forms are tested because each can show what the other hides: "%27+or+1" is caught
      // only once decoded to "' or 1", and "%2541" only while raw, by its "%25".
      if (!looksSuspiciousHeaderValue(raw) && !looksSuspiciousHeaderValue(decoded)) continue;
      if (!out.empty()) out += "; ";
      out += name;
      out += ": ";
      out += sanitizeLogValue(decoded);
    }
  }
  return capSummary(std::move(out));
}

}  // namespace quarn::siem
