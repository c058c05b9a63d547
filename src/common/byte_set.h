#pragma once
// A set of bytes looked up by table. std::string_view::find_first_of searches the set once per
// byte of the text; a gate that runs on every text of every request reads one table entry instead.
#include <array>
#include <string_view>

namespace quarn::common {

class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) in_[static_cast<unsigned char>(c)] = true;
  }

  // Every byte that is not in this set.
  constexpr ByteSet Complement() const {
    ByteSet out{std::string_view()};
    for (size_t c = 0; c < in_.size(); ++c) out.in_[c] = !in_[c];
    return out;
  }

  constexpr bool Has(char c) const { return in_[static_cast<unsigned char>(c)]; }

  // Whether text holds any byte of the set.
  constexpr bool AnyIn(std::string_view text) const {
    for (char c : text)
      if (Has(c)) return true;
    return false;
  }

  // Whether every byte of text is in the set (an empty text too).
  constexpr bool AllIn(std::string_view text) const {
    for (char c : text)
      if (!Has(c)) return false;
    return true;
  }

 private:
  std::array<bool, 256> in_{};
};

// The bytes of an HTTP token: a header name, a method.
inline constexpr ByteSet kHTTPTokenBytes(
    "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");

}  // namespace quarn::common
