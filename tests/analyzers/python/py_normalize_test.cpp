/*
 * Pins pyNormalize and its helper decoders by exact output. Each row of a table sets the wanted
 * text, the number of percent-decoding passes and five flags, and one parameterized test checks
 * them all. The later tests call the URL, chr(), base64, truncation and byte-repair helpers
 * directly, so a failure there points at one step and not at the whole chain. The cases do not
 * depend on one another and may run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "analyzers/python/py_normalize.h"

namespace quarn::analyzers {
namespace {

// Rows fill this by position, so reordering the four flags before chr, or chr itself, would still
// compile and silently test the wrong thing. A flag means the escape form was seen, not that it
// was decoded: "\\x4" keeps its text yet wants hex set.
struct NormCase {
  const char* name;
  std::string input;
  std::string want;
  int passes;
  bool nul, hex, octal, unicode, chr;
};

class PyNormalize : public ::testing::TestWithParam<NormCase> {};

TEST_P(PyNormalize, TextAndFlags) {
  const auto& c = GetParam();
  auto r = pyNormalize(c.input);
  EXPECT_EQ(r.Text, c.want);
  EXPECT_EQ(r.URLPasses, c.passes);
  EXPECT_EQ(r.NullBytes, c.nul);
  EXPECT_EQ(r.HexEscapes, c.hex);
  EXPECT_EQ(r.OctalEscapes, c.octal);
  EXPECT_EQ(r.UnicodeEscapes, c.unicode);
  EXPECT_EQ(r.ChrChain, c.chr);
}

// Percent decoding runs first and at most three times: "%25252541" becomes "%252541", "%2541",
// then "%41" and stops there. Backslash escapes come after it, so "%5Cx65val" turns into
// "\\x65val" and then "eval". Values out of range stay as written but still set their flag: octal
// 777 is 511, more than a byte. A surrogate becomes U+FFFD instead. A chr() chain only sets its
// flag and leaves the text alone.
const NormCase kNormCases[] = {
    {"empty", "", "", 0, false, false, false, false, false},
    {"blank", "   ", "   ", 0, false, false, false, false, false},
    {"double_percent", "%2565", "e", 2, false, false, false, false, false},
    {"percent_percent", "%%41", "%A", 1, false, false, false, false, false},
    {"plus_and_bad", "a+b%zz", "a+b%zz", 0, false, false, false, false, false},
    {"triple_percent_capped", "%252541", "A", 3, false, false, false, false, false},
    {"four_levels_stop_at_three", "%25252541", "%41", 3, false, false, false, false, false},
    {"nul_removed", std::string("ev\0al", 5), "eval", 0, true, false, false, false, false},
    {"hex_short", "\\x4", "\\x4", 0, false, true, false, false, false},
    {"hex_bad", "\\xZZ", "\\xZZ", 0, false, true, false, false, false},
    {"hex_ok", "\\x41", "A", 0, false, true, false, false, false},
    {"octal_ok", "\\101", "A", 0, false, false, true, false, false},
    {"octal_single", "\\7", "\\7", 0, false, false, false, false, false},
    {"octal_big", "\\777", "\\777", 0, false, false, true, false, false},
    {"octal_two", "\\62c", "2c", 0, false, false, true, false, false},
    {"unicode_ok", "\\u0041", "A", 0, false, false, false, true, false},
    {"unicode_big", "\\UFFFFFFFF", "\\UFFFFFFFF", 0, false, false, false, true, false},
    {"unicode_beyond_max", "\\U00110000", "\\U00110000", 0, false, false, false, true, false},
    {"unicode_surrogate", "\\ud800", "\xef\xbf\xbd", 0, false, false, false, true, false},
    {"unicode_astral", "\\U0001F600", "\xf0\x9f\x98\x80", 0, false, false, false, true, false},
    {"chr_chain", "chr(101)+chr(118)+chr(97)+chr(108)", "chr(101)+chr(118)+chr(97)+chr(108)", 0, false, false, false,
     false, true},
    {"single_chr", "chr(101)", "chr(101)", 0, false, false, false, false, false},
    {"percent_then_hex", "%5Cx65val", "eval", 1, false, true, false, false, false},
};

// gtest needs names that are unique within the suite and made of letters, digits and underscores,
// so the name field of a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, PyNormalize, ::testing::ValuesIn(kNormCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The letters hold no escapes and nothing to remove, so the output length shows the input bound
// alone.
TEST(PyNormalizeBound, UsesFirst64KiB) {
  std::string big(70000, 'a');
  EXPECT_EQ(pyNormalize(big).Text.size(), kPyMaxInput);
}

// A single pass: hex digits work in either case, an incomplete "%" or "%4" stays, and "+" is not
// turned into a space. "%00" yields a real NUL here; it is pyNormalize that drops such bytes.
TEST(PyURLDecode, Cases) {
  EXPECT_EQ(pyURLDecode("plain"), "plain");
  EXPECT_EQ(pyURLDecode("%41%4a%4A%"), "AJJ%");
  EXPECT_EQ(pyURLDecode("%4"), "%4");
  EXPECT_EQ(pyURLDecode("a+b"), "a+b");
  EXPECT_EQ(pyURLDecode("%00"), std::string(1, '\0'));
}

// At least two calls are needed, but a value that is too large counts as a call while adding no
// character: chr(200)+chr(101) gives "e", although chr(101) alone gives nothing. Text between the
// calls is skipped.
TEST(PyResolveChrChain, Cases) {
  struct {
    std::string in, want;
  } cases[] = {
      {"chr(101)+chr(118)+chr(97)+chr(108)", "eval"},
      {"chr(101)", ""},
      {"chr(200)+chr(101)", "e"},
      {"CHR( 111 ) x chr(115)", "os"},
      {"chr(99999999999999999999999)+chr(97)", "a"},
      {"nothing", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pyResolveChrChain(c.in), c.want) << c.in;
}

TEST(PyResolveChrChain, StopsAfter128Calls) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "chr(97)+";
  EXPECT_EQ(pyResolveChrChain(text), std::string(128, 'a'));
}

// Decoded bytes are returned only when they read as text: "AAECAwQF" holds the bytes 0 to 5 and
// gives nothing, while tabs, line feeds and other blanks pass.
TEST(PyDecodeBase64Content, Cases) {
  struct {
    std::string in, want;
  } cases[] = {
      {"b64decode('AAECAwQF')", ""},
      {"b64decode('cHJpbnQoMSk=')", "print(1)"},
      {"base64.b64decode(b\"cHJpbnQoMSk=\")", "print(1)"},
      {"b64decode('cHJpbnQoMSk')", "print(1)"},  // unpadded
      {"b64decode('cHJpbnQoMSl=')", "print(1)"},  // unused low bits set, as Python accepts
      {"b64decode('cHJpbnQoMSl')", "print(1)"},
      {"b64decode('cHJpbnQ')", ""},              // seven characters: too short
      {"binascii.a2b_base64('aW1wb3J0IG9z')", "import os"},
      {"codecs.decode('aW1wb3J0IG9z', 'base64')", "import os"},
      {"b64decode('aW1w=b3J0')", ""},  // padding in the middle
      {"b64decode('CQoNDAsgICA=')", "\t\n\r\f\v   "},
      {"no call here", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pyDecodeBase64Content(c.in), c.want) << c.in;
}

// The limit is 120 bytes of output. A stray byte in the input becomes U+FFFD, yet the half
// character left by the cut stays a bare 0xC3, which fits a cut made after the repair.
TEST(PyTruncCtx, Cases) {
  EXPECT_EQ(pyTruncCtx(std::string(200, 'a')), std::string(120, 'a'));
  EXPECT_EQ(pyTruncCtx("a\tb\nc"), "a b c");
  EXPECT_EQ(pyTruncCtx("x\xffy"), "x\xef\xbf\xbdy");
  EXPECT_EQ(pyTruncCtx("\xc2\x85z"), " z");  // C1 control
  EXPECT_EQ(pyTruncCtx("h\xc3\xa9"), "h\xc3\xa9");
  std::string cut = std::string(119, 'a') + "\xc3\xa9";
  EXPECT_EQ(pyTruncCtx(cut), std::string(119, 'a') + "\xc3");  // the cut may split a character
  std::string expand = std::string(119, 'a') + "\t\xff\xff";
  EXPECT_EQ(pyTruncCtx(expand), std::string(119, 'a') + " ");
}

TEST(PyPatternText, RepairsInvalidBytes) {
  std::string scratch;
  EXPECT_EQ(pyPatternText("valid \xc3\xa9", scratch), "valid \xc3\xa9");
  EXPECT_EQ(pyPatternText("a\x80z", scratch), "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace quarn::analyzers
