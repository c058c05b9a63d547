/*
 * Checks the Base64 and hex helpers in both directions: what is encoded must decode to the same
 * bytes under the same alphabet and padding choice, and malformed text must give an empty result
 * rather than a partial one.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

namespace quarn::common {
namespace {

using A = Base64Alphabet;

TEST(Base64, RoundTripsEveryAlphabetAndPadding) {
  // The last sample contains a zero byte, so its length is given explicitly.
  const std::string samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00\x01", 4)};
  for (const auto& s : samples) {
    for (A a : {A::Standard, A::URL}) {
      for (bool pad : {true, false}) {
        auto enc = Base64Encode(s, a, pad);
        auto dec = Base64Decode(enc, a, pad);
        ASSERT_TRUE(dec) << enc;
        EXPECT_EQ(*dec, s);
      }
    }
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // Bytes fb ff split into 62, 63 and 60, the last filled up with two zero bits: '-', '_' and '8'.
  EXPECT_EQ(Base64Encode(std::string("\xfb\xff", 2), A::URL, false), "-_8");
}

// "Zm9=" differs from the valid "Zm8=" only in two unused low bits: '9' is 61, binary 111101.
TEST(Base64, RejectsMalformedInput) {
  struct Case {
    const char* text;
    A alphabet;
    bool pad;
  } cases[] = {
      {"Zm8", A::Standard, true},    // missing padding
      {"Zm8==", A::Standard, true},  // too much padding
      {"Zm8=", A::Standard, false},  // padding where none is expected
      {"Z", A::Standard, false},     // impossible length
      {"-_8=", A::Standard, true},   // URL characters in the standard alphabet
      {"+/8=", A::URL, true},        // standard characters in the URL alphabet
      {"Zm9=", A::Standard, true},   // non-zero trailing bits
      {"Zm 8", A::Standard, true},
  };
  for (const auto& c : cases) EXPECT_FALSE(Base64Decode(c.text, c.alphabet, c.pad)) << c.text;
}

TEST(Hex, DecodesBothCasesAndRejectsOddOrBadDigits) {
  // Digits of either case decode; encoding gives lower case.
  EXPECT_EQ(HexDecode("aCed0005"), std::string("\xac\xed\x00\x05", 4));
  EXPECT_EQ(HexEncode(std::string("\xac\xed", 2)), "aced");
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

}  // namespace
}  // namespace quarn::common
