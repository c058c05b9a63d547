/*
 * Guards against false positives by running ordinary request values through the analyzer under the
 * default policy. One list must come out with neither flag, for GET as well as POST; the other may
 * be flagged softly but must not block. Each failure message carries the text, its score and its
 * top signal, so a new rule that hits harmless input can be traced from the log. A value that a
 * rule change must leave alone belongs in one of these two lists.
 */
#include <gtest/gtest.h>

#include <string>

#include "analyzers/php/php_analyzer.h"

namespace quarn::analyzers {
namespace {

// Ordinary request values: form fields, JSON bodies, prose that names PHP functions in words.
const char* const kBenign[] = {
    // form values
    "alice", "Bob O'Brien", "first.last+news@example.com", "+44 20 7946 0958", "221B Baker Street, London NW1 6XE",
    "2026-12-17", "12.50", "on", "Zürich", "東京都", "password123!", "P@ssw0rd$$", "C:\\Users\\ann\\file.txt",
    "/var/www/html/index.php", "https://example.com/search?q=php+eval&lang=en",
    "https://shop.example/products?id=7&sort=price_asc", "#ff00aa", "50% off (today only)",
    // JSON bodies
    R"({"name":"Ann","age":31,"tags":["php","system","eval"]})",
    R"({"query":"how do I call exec() safely","page":2})",
    R"({"order":{"id":12,"items":[{"sku":"A1","qty":2}]},"note":"system update at 5pm"})",
    R"([{"op":"replace","path":"/title","value":"Include files in PHP"}])",
    R"({"template":"Hello {name}, your order {id} shipped"})",
    R"({"price":"$5.00","discount":"$1"})",
    // prose mentioning PHP functions in words
    "The eval() function is dangerous and the system() call should be disabled in production.",
    "See the documentation: exec() returns the last line of output.",
    "passthru() is deprecated in our coding standard; shell_exec() is removed.",
    "Why does my include statement fail when the path has spaces?",
    "I use require_once for the autoloader and include for templates.",
    "Use base64 encoding for binary attachments; decode on the server.",
    "The assert() method should never be used for input validation.",
    "Our system (version 2) was updated; exec summary attached.",
    "phpinfo shows the loaded extensions",
    "Call me at 5 (after lunch) or email me.",
    "Price: 3 * 4 = 12, and (a + b) / 2 is the mean.",
    "She said \"hello\" and left; then 'goodbye'.",
    "Markdown: **bold**, _italic_, `code`",
    "Ingredients: flour (200 g), sugar (100 g), eggs (2)",
    "Regards,\nAnn\n-- \nSent from my phone",
    "The file() function returns lines; unlink() removes a file.",
    "curl_init and fsockopen are network functions",
    "Template syntax uses {name} placeholders",
    "array_map is handy; usort sorts by callback.",
    "See section 3.2.1 of the manual.",
    "The system (see figure 2) restarts nightly.",
    "Exec (executive) committee minutes",
    "Our new system (beta 3) has been released",
};

// Values that look enough like PHP to earn a soft flag, but must never block.
const char* const kSoftOnly[] = {
    "${HOME}/bin", "Read $_GET and $_POST in the PHP manual", "{% raw %}",
};

// POST is the stricter choice here, as its factor of 1.15 lets a raw sum of about 2.61 reach the
// block limit of 3.0. The soft flag is allowed but not required.
TEST(PHPBenignCorpus, SoftAtMost) {
  for (const char* text : kSoftOnly) {
    auto r = AnalyzePHPSemantic(text, "POST", "/form", "payload", nullptr);
    EXPECT_FALSE(r.Block) << text << " score " << r.Score << " top " << r.TopSignal;
  }
}

TEST(PHPBenignCorpus, NothingBlocks) {
  for (const char* text : kBenign) {
    // Both methods are tried because the factor differs: a raw sum of 1.4 stays under the soft
    // limit for GET but becomes 1.61 for POST.
    for (const char* method : {"GET", "POST"}) {
      auto r = AnalyzePHPSemantic(text, method, "/form", "payload", nullptr);
      EXPECT_FALSE(r.Block) << text << " score " << r.Score << " top " << r.TopSignal;
      // Checked apart from Block, since a score from 1.5 up to 3.0 sets only the soft flag.
      EXPECT_FALSE(r.Soft) << text << " score " << r.Score << " top " << r.TopSignal;
    }
  }
}

}  // namespace
}  // namespace quarn::analyzers
