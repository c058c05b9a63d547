#include "common/unicode.h"

#include <gtest/gtest.h>

namespace quarn::common {
namespace {

TEST(Unicode, NFKCFoldsCompatibilityForms) {
  EXPECT_EQ(NFKC("\xef\xbc\x9c\xef\xbd\x93\xef\xbd\x83\xef\xbd\x92\xef\xbd\x89\xef\xbd\x90\xef\xbd\x94\xef\xbc\x9e"),
            "<script>");                                   // full-width
  EXPECT_EQ(NFKC("\xef\xac\x81"), "fi");                   // ligature
  EXPECT_EQ(NFKC("e\xcc\x81"), "\xc3\xa9");                // composition
  EXPECT_EQ(NFKC("plain ascii"), "plain ascii");
  std::string invalid = "ab\xff\xfe";
  EXPECT_EQ(NFKC(invalid), invalid);  // invalid UTF-8 is left alone
}

TEST(Unicode, LowerCasingKeepsInvalidBytes) {
  EXPECT_EQ(ToLowerUnicode("ÀÉÎ SCRIPT"), "àéî script");
  EXPECT_EQ(ToLowerUnicode("A\xffZ"), "a\xffz");
  EXPECT_EQ(ToLowerASCII("ÀB"), "Àb");
}

// Every byte value at every offset of a word and of the tail: only 'A'..'Z' change.
TEST(Unicode, ASCIILowerCasingByteByByte) {
  for (size_t len : {1u, 7u, 8u, 9u, 16u, 23u}) {
    for (int b = 0; b < 256; ++b) {
      for (size_t at = 0; at < len; ++at) {
        std::string text(len, 'Q');
        text[at] = static_cast<char>(b);
        std::string want(len, 'q');
        want[at] = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b);
        ASSERT_EQ(ToLowerASCII(text), want) << "byte " << b << " at " << at << " of " << len;
      }
    }
  }
  EXPECT_EQ(ToLowerASCII(""), "");
  EXPECT_EQ(ToLowerASCII("X-Quarn-URI: @[`{\x80\xC3\x80Z"), "x-quarn-uri: @[`{\x80\xC3\x80z");
}

TEST(Unicode, TrimSpaceUnicode) {
  EXPECT_EQ(TrimSpace(" \t\xc2\xa0x y\xe3\x80\x80\n"), "x y");
  EXPECT_EQ(TrimSpace("\xe2\x80\x83"), "");
  EXPECT_EQ(TrimSpace("x\xff "), "x\xff");
  EXPECT_EQ(TrimSpace(""), "");
  // Texts whose ends are plain ASCII, or that hold only spaces and controls.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"x", "x"},          {"\x7f", "\x7f"}, {std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
      {"\vx\f", "x"},      {"\r\n", ""},      {" ", ""},
      {"x\xc2\xa0", "x"},   {"\x1fx\x0e", "\x1fx\x0e"}, {"a b", "a b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

// A stray continuation byte or a cut sequence is found wherever it stands, in a word or in the tail.
TEST(Unicode, ValidityAtEveryPosition) {
  for (size_t len = 1; len <= 19; ++len) {
    for (size_t at = 0; at < len; ++at) {
      std::string text(len, 'a');
      text[at] = '\x80';
      EXPECT_FALSE(IsValidUTF8(text)) << "continuation at " << at << " of " << len;
      text[at] = '\xC3';
      EXPECT_EQ(IsValidUTF8(text), false) << "cut sequence at " << at << " of " << len;
      if (at + 1 < len) {
        text[at + 1] = '\xA9';
        EXPECT_TRUE(IsValidUTF8(text)) << "two-byte sequence at " << at << " of " << len;
      }
    }
    EXPECT_TRUE(IsValidUTF8(std::string(len, '\x7F'))) << len;
  }
}

TEST(Unicode, Validity) {
  EXPECT_TRUE(IsValidUTF8("héllo"));
  EXPECT_FALSE(IsValidUTF8("\xc3"));
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));  // surrogate
  // A broken or whole sequence at every offset of a longer ASCII text, and at its very end.
  const std::string ascii = "Mozilla/5.0 (X11; Linux x86_64)";
  for (size_t at = 0; at <= ascii.size(); ++at) {
    for (auto [seq, valid] : {std::pair<std::string_view, bool>{"\xc3\xa9", true}, {"\xe2\x82\xac", true},
                              {"\xc3", false}, {"\xff", false}, {"\xe2\x82", false}}) {
      std::string t = ascii.substr(0, at) + std::string(seq) + ascii.substr(at);
      EXPECT_EQ(IsValidUTF8(t), valid) << at;
      EXPECT_EQ(IsValidUTF8(ascii.substr(0, at) + std::string(seq)), valid) << at;
    }
  }
  EXPECT_TRUE(IsValidUTF8(ascii));
}

}  // namespace
}  // namespace quarn::common
