// The escapes of a script string literal, undone as a script or a JSON reader undoes them.
#include <gtest/gtest.h>

#include "analyzers/common/script_escapes.h"

namespace quarn::analyzers {
namespace {

TEST(ScriptEscapes, Decoded) {
  struct Case {
    const char* text;
    const char* decoded;  // "" when the text holds no escape
  } cases[] = {
      {"\\x27 OR 1=1", "' OR 1=1"},
      {"\\u0027UNION SELECT", "'UNION SELECT"},
      {"\\u{27}\\u{4F}R", "'OR"},
      {"\\x3cscript\\x3e", "<script>"},
      {"caf\\u00e9", "caf\xC3\xA9"},
      {"\\u{1F600}", "\xF0\x9F\x98\x80"},
      {"a\\\\x27", "a\\'"},  // the escape after a backslash still counts, as a lenient reader takes it
      // no escape: too few digits, not hex, a surrogate or past the last code point
      {"plain text", ""},
      {"C:\\xampp\\htdocs", ""},
      {"\\x2", ""},
      {"\\u12", ""},
      {"\\ud800", ""},
      {"\\u{110000}", ""},
      {"\\u{}", ""},
      {"trailing \\", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeScriptEscapes(c.text), c.decoded) << c.text;
    EXPECT_EQ(HasScriptEscape(c.text), std::string_view(c.decoded).size() > 0) << c.text;
  }
}

}  // namespace
}  // namespace quarn::analyzers
