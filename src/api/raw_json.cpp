/*
 * Parses a JSON text by recursive descent into a tree of values that each carry their byte
 * offsets. One cursor, pos_, runs through the text: a reading method starts on the first byte of
 * its construct and leaves the cursor just past it on success, and an error names the offset where
 * the cursor stood. Document drives this through value, which picks the method by the first byte
 * and recurses for members and items. LastMember searches such a tree, while CompactJSON uses the
 * reader only as a check and then copies the bytes itself.
 */
#include "api/raw_json.h"

#include "common/unicode.h"

namespace quarn::api {
namespace {

// value, object and array call each other, so depth costs stack; the limit turns deeply nested
// input into an error before the stack runs out. The outermost value has depth 0.
constexpr int kMaxDepth = 512;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

class rawReader {
 public:
  explicit rawReader(std::string_view s) : s_(s) {}

  Result<RawJSON> Document() {
    RawJSON v;
    skipSpace();
    if (auto st = value(v, 0); !st) return Fail(st.error());
    skipSpace();
    if (pos_ != s_.size()) return Fail(failAt("unexpected data after the value").error());
    return v;
  }

 private:
  Status failAt(std::string_view what) const { return Fail(std::string(what) + " at offset " + std::to_string(pos_)); }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  Status value(RawJSON& v, int depth) {
    if (depth > kMaxDepth) return failAt("nesting too deep");
    if (pos_ >= s_.size()) return failAt("unexpected end of input");
    // Callers have skipped white space already, so the range starts on the value itself; for a
    // string it includes both quotes.
    v.begin = pos_;
    Status st;
    switch (s_[pos_]) {
      case '{':
        v.kind = RawJSON::Kind::Object;
        st = object(v, depth);
        break;
      case '[':
        v.kind = RawJSON::Kind::Array;
        st = array(v, depth);
        break;
      case '"':
        v.kind = RawJSON::Kind::String;
        st = string(v.text);
        break;
      case 't':
        v.kind = RawJSON::Kind::Bool;
        st = literal("true");
        break;
      case 'f':
        v.kind = RawJSON::Kind::Bool;
        st = literal("false");
        break;
      case 'n':
        v.kind = RawJSON::Kind::Null;
        st = literal("null");
        break;
      default:
        v.kind = RawJSON::Kind::Number;
        st = number();
    }
    v.end = pos_;
    return st;
  }

  Status object(RawJSON& v, int depth) {
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      // A comma leads back here, so a name must follow it and {"a":1,} fails; the empty object was
      // dealt with above.
      if (pos_ >= s_.size() || s_[pos_] != '"') return failAt("expected a member name");
      std::string key;
      if (auto st = string(key); !st) return st;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return failAt("expected ':'");
      ++pos_;
      skipSpace();
      RawJSON member;
      if (auto st = value(member, depth + 1); !st) return st;
      v.members.emplace_back(std::move(key), std::move(member));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        skipSpace();
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return failAt("expected ',' or '}'");
    }
  }

  Status array(RawJSON& v, int depth) {
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      RawJSON item;
      // After a comma, a closing bracket reaches value and fails there as a number, so [1,] is
      // refused.
      if (auto st = value(item, depth + 1); !st) return st;
      v.items.push_back(std::move(item));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        skipSpace();
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return failAt("expected ',' or ']'");
    }
  }

  Status literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return failAt("invalid literal");
    pos_ += word.size();
    return {};
  }

  // Checks the form only and converts nothing; the digits stay available through the offsets, so
  // no precision is lost.
  Status number() {
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !isDecimalDigit(s_[pos_])) return failAt("invalid value");
    // A leading zero ends the integer part: in 01 the 1 is left over and the caller refuses it.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && isDecimalDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !isDecimalDigit(s_[pos_])) return failAt("invalid number");
      while (pos_ < s_.size() && isDecimalDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !isDecimalDigit(s_[pos_])) return failAt("invalid number");
      while (pos_ < s_.size() && isDecimalDigit(s_[pos_])) ++pos_;
    }
    return pos_ > start ? Status{} : failAt("invalid value");
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Moves the cursor only when all four digits are good; 00e9 gives 0xE9.
  bool hex4(char32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexValue(s_[pos_ + i]);
      if (h < 0) return false;
      out = out * 16 + static_cast<char32_t>(h);
    }
    pos_ += 4;
    return true;
  }

  // Plain bytes are copied in runs from runStart, cut at each escape, whose decoded form is
  // appended between them.
  Status string(std::string& out) {
    ++pos_;  // the opening quote
    size_t runStart = pos_;
    for (;;) {
      if (pos_ >= s_.size()) return failAt("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.substr(runStart, pos_ - runStart));
        ++pos_;
        break;
      }
      if (c < 0x20) return failAt("control character in string");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(s_.substr(runStart, pos_ - runStart));
      ++pos_;
      if (pos_ >= s_.size()) return failAt("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(cp)) return failAt("invalid \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            size_t save = pos_;
            if (s_.substr(pos_, 2) == "\\u" && (pos_ += 2, hex4(low)) && low >= 0xDC00 && low <= 0xDFFF) {
              // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;  // a lone surrogate, as decoders replace it
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          common::AppendRune(out, cp);
          break;
        }
        default:
          return failAt("invalid escape");
      }
      runStart = pos_;
    }
    // Raw bytes above 0x7F were copied unchecked, so the decoded string is checked as a whole.
    if (!common::IsValidUTF8(out)) return failAt("invalid UTF-8 in string");
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<RawJSON> ReadRawJSON(std::string_view text) { return rawReader(text).Document(); }

const RawJSON* LastMember(const RawJSON& object, std::string_view name, bool ignoreCase) {
  const RawJSON* found = nullptr;
  for (const auto& [key, value] : object.members) {
    // No early exit, so later matches replace earlier ones; with ignoreCase an exact match gets no
    // preference. The pointer lies inside object and lasts no longer than it.
    if (key == name || (ignoreCase && common::EqualFoldASCII(key, name))) found = &value;
  }
  return found;
}

Result<std::string> CompactJSON(std::string_view text) {
  // Validation comes first, so the loop needs to know only whether it is inside a string; { "a b"
  // : 1 } becomes {"a b":1}.
  if (auto read = ReadRawJSON(text); !read) return Fail(read.error());
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\') {
        out += text[++i];  // a valid text never ends inside an escape
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (isSpace(c)) continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

}  // namespace quarn::api
