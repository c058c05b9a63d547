/*
 * Feeds tables of input text to phpNormalize and to the single decoders and compares the exact
 * output. The first table checks a full run: text, number of percent-decoding passes and five
 * flags. The second calls one decoder per row through a function pointer, so a failure there
 * points at one step and not at their order. Size limits use generated strings, and the truncCtx
 * tests cover the cleaning and cutting of context text.
 */
#include <gtest/gtest.h>

#include <string>

#include "analyzers/php/php_normalize.h"

namespace quarn::analyzers {
namespace {

// Rows fill this by position, so the flag order is part of the table. Flags left off at the end of
// a row mean false, and the test checks those too. A new member belongs at the end, or the values
// in existing rows shift.
struct NormCase {
  const char* name;
  // Not const char*, because some rows hold NUL bytes and give their length explicitly.
  std::string input;
  std::string want;
  int passes = 0;
  bool null = false, hex = false, chr = false, octal = false, unicode = false;
};

void PrintTo(const NormCase& c, std::ostream* os) { *os << c.name; }

class PHPNormalize : public ::testing::TestWithParam<NormCase> {};

TEST_P(PHPNormalize, TextPassesAndFlags) {
  const auto& c = GetParam();
  auto r = phpNormalize(c.input);
  EXPECT_EQ(r.Text, c.want);
  // A pass counts when it changes the text, so "%4" ends with 0. "%2541" becomes "%41" and then
  // "A", which makes 2. "%25252541" would need four, but the cap of three leaves "%41".
  EXPECT_EQ(r.DecodePasses, c.passes);
  // Raw NULs are dropped before percent decoding: the NUL that "a%00b" decodes to stays in the
  // text and leaves this flag false.
  EXPECT_EQ(r.HadNull, c.null);
  // The \x prefix alone sets this, even when bad digits leave the text as it was. Percent decoding
  // runs first, so "%5cx41" turns into "\x41" and then "A".
  EXPECT_EQ(r.HadHex, c.hex);
  EXPECT_EQ(r.HadChrChain, c.chr);
  // Set by a match of two or three digits, not by a successful decode: \400 is 256, too big for a
  // byte, so it stays in the text but is flagged.
  EXPECT_EQ(r.HadOctal, c.octal);
  EXPECT_EQ(r.HadUnicode, c.unicode);
}

const NormCase kNormCases[] = {
    {"double_percent", "%2541", "A", 2},
    {"single_pass", "%41%42", "AB", 1},
    {"three_passes_cap", "%25252541", "%41", 3},
    {"short_percent_stays", "%4", "%4"},
    {"bad_percent_stays", "%zz", "%zz"},
    {"plus_kept", "a+b", "a+b"},
    {"nul_removed", std::string("sys\0tem", 7), "system", 0, true},
    {"encoded_nul_survives_removal", "a%00b", std::string("a\0b", 3), 1},
    {"hex", "\\x41", "A", 0, false, true},
    {"bad_hex_sets_flag", "\\xZZ", "\\xZZ", 0, false, true},
    {"upper_X_not_hex", "\\X41", "\\X41"},
    {"short_hex", "\\x4", "\\x4", 0, false, true},
    {"octal", "\\101", "A", 0, false, false, false, true},
    {"octal_two_digits", "\\12x", "\nx", 0, false, false, false, true},
    {"octal_too_big_stays_flagged", "\\400", "\\400", 0, false, false, false, true},
    {"single_octal_digit_not_matched", "\\7", "\\7"},
    {"unicode", "\\u{73}", "s", 0, false, false, false, false, true},
    {"unicode_beyond_range_stays", "\\u{110000}", "\\u{110000}", 0, false, false, false, false, true},
    {"unicode_overflow_stays", "\\u{fffffffff}", "\\u{fffffffff}", 0, false, false, false, false, true},
    {"unicode_surrogate", "\\u{d800}", "\xEF\xBF\xBD", 0, false, false, false, false, true},
    {"unicode_several", "a\\u{65}v\\u{61}l", "aeval", 0, false, false, false, false, true},
    {"chr_chain", "chr(115).chr(121)", "chr(115).chr(121)", 0, false, false, true},
    {"chr_chain_spaced_any_case", "CHR ( 115 ) . Chr(121)", "CHR ( 115 ) . Chr(121)", 0, false, false, true},
    {"chr_alone", "chr(115)", "chr(115)"},
    {"percent_then_hex", "%5cx41", "A", 1, false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PHPNormalize, ::testing::ValuesIn(kNormCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PHPNormalizeLimit, CutsTo64KiB) {
  std::string big(70000, 'a');
  EXPECT_EQ(phpNormalize(big).Text.size(), 65536u);
}

struct DecodeCase {
  const char* name;
  std::string (*fn)(std::string_view);
  std::string input;
  std::string want;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class PHPDecoders : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PHPDecoders, Decode) {
  const auto& c = GetParam();
  EXPECT_EQ(c.fn(c.input), c.want);
}

// Octal takes at most three digits, so "\1011" is 0101, or 'A', followed by a plain '1'. A lone
// chr() call is no chain and gives an empty string, while a chain skips values it can't use and
// keeps the rest. One control byte other than tab or newline empties a whole base64 result.
const DecodeCase kDecodeCases[] = {
    {"url_plain", urlDecodePHP, "abc", "abc"},
    {"url_trailing_percent", urlDecodePHP, "a%", "a%"},
    {"url_mixed", urlDecodePHP, "%3Cb%3e%g1", "<b>%g1"},
    {"hex_mixed", phpDecodeHex, "\\x73\\x79s\\xg0", "sys\\xg0"},
    {"hex_at_end", phpDecodeHex, "a\\x7", "a\\x7"},
    {"octal_no_backslash", phpDecodeOctal, "abc", "abc"},
    {"octal_three_then_digit", phpDecodeOctal, "\\1011", "A1"},
    {"octal_at_end_short", phpDecodeOctal, "x\\1", "x\\1"},
    {"octal_8_stops", phpDecodeOctal, "\\18", "\\18"},
    {"unicode_one", phpDecodeUnicode, "\\u{1F600}", "\xF0\x9F\x98\x80"},
    {"unicode_max", phpDecodeUnicode, "\\u{10FFFF}", "\xF4\x8F\xBF\xBF"},
    {"chr_joined", phpResolveChrChain, "chr(115).chr(121)", "sy"},
    {"chr_not_joined", phpResolveChrChain, "chr(115) chr(121)", "sy"},
    {"chr_out_of_range_skipped", phpResolveChrChain, "chr(200).chr(65)", "A"},
    {"chr_single", phpResolveChrChain, "chr(65)", ""},
    {"chr_huge_number_skipped", phpResolveChrChain, "chr(99999999999999999999).chr(66)", "B"},
    {"b64_system", phpDecodeBase64Content, "base64_decode('c3lzdGVt')", "system"},
    {"b64_padded", phpDecodeBase64Content, "BASE64_DECODE ( \"c3lzdGVtKCdpZCcpOw==\")", "system('id');"},
    {"b64_unpadded", phpDecodeBase64Content, "base64_decode('c3lzdGVtMQ')", "system1"},
    {"b64_control_byte", phpDecodeBase64Content, "base64_decode('AXN5c3RlbQ==')", ""},
    {"b64_tab_and_newline_allowed", phpDecodeBase64Content, "base64_decode('CWEKYg==')", "\ta\nb"},
    {"b64_too_short", phpDecodeBase64Content, "base64_decode('c3lz')", ""},
    {"b64_invalid", phpDecodeBase64Content, "base64_decode('c3l=zdGVt')", ""},
    {"b64_variable_arg", phpDecodeBase64Content, "base64_decode($x)", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, PHPDecoders, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The input has 200 calls, so 72 of them must be left out.
TEST(PHPChrChain, ReadsAtMost128Calls) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "chr(65).";
  EXPECT_EQ(phpResolveChrChain(text), std::string(128, 'A'));
}

// 50 pieces of 4 bytes make 200. Controls are replaced one for one, so the cut falls at byte 120.
TEST(TruncCtx, ControlsBecomeSpacesAndCutAt120) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "ab\nd";
  std::string got = truncCtx(text);
  ASSERT_EQ(got.size(), 120u);
  EXPECT_EQ(got.find('\n'), std::string::npos);
  EXPECT_EQ(got.substr(0, 8), "ab dab d");
}

TEST(TruncCtx, InvalidUTF8AndC1Controls) {
  // The literals are split because a hex escape would otherwise take the following "b" as another
  // digit.
  EXPECT_EQ(truncCtx("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // C2 85 is U+0085, a two-byte control that becomes a single space.
  EXPECT_EQ(truncCtx("x\xC2\x85y\x7F"), "x y ");
  EXPECT_EQ(truncCtx("caf\xC3\xA9"), "caf\xC3\xA9");
}

// The limit counts bytes: 119 letters plus the first byte of a two-byte character make 120.
TEST(TruncCtx, CutMaySplitCharacter) {
  std::string text(119, 'a');
  text += "\xC3\xA9\xC3\xA9";
  std::string got = truncCtx(text);
  EXPECT_EQ(got.size(), 120u);
  EXPECT_EQ(got.back(), '\xC3');
}

}  // namespace
}  // namespace quarn::analyzers
