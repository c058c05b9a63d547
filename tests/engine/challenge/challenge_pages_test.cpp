/*
 * Checks the HTML that the challenge page builders produce, mostly by searching the text for exact
 * fragments. Puzzle pages are also parsed back into cells and compared with a puzzle generated
 * separately from an equal seed. Parameterised suites run the same checks over custom page
 * injection, return path escaping and the two captcha providers. Much of the expected markup is
 * spelled out character by character, so a change of wording or attribute order in a builder has
 * to be repeated here.
 */
#include "engine/challenge/challenge_pages.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "engine/challenge/click_puzzle.h"
#include "engine/challenge/test_env.h"

namespace quarn::engine {
namespace {

using testing::TestEnv;

constexpr std::string_view kPagesSecret = "page-secret";

// Counts matches that do not overlap: "aa" occurs once in "aaa". The needle must not be empty,
// since its length is what moves the search on.
size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// The name becomes part of the generated test's name, so it has to be unique and made of letters
// and digits.
struct InjectCase {
  std::string_view name;
  std::string_view page;
  std::string_view want;
};

class InjectCustomPageCases : public ::testing::TestWithParam<InjectCase> {};

// Every placeholder is replaced if there is one; otherwise the fragment and a newline go before
// the last closing body tag in any letter case; failing that, a newline and the fragment are
// appended. The partial placeholder lacks one brace, so it counts as plain text and takes the last
// route.
TEST_P(InjectCustomPageCases, PlaceholderElseLastBodyEndElseAppend) {
  EXPECT_EQ(InjectCustomPage(GetParam().page, "{{QUARN_INJECT}}", "<F>"), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InjectCustomPageCases,
    ::testing::Values(
        InjectCase{"twice", "a{{QUARN_INJECT}}b{{QUARN_INJECT}}c", "a<F>b<F>c"},
        InjectCase{"placeholderWins", "<body>{{QUARN_INJECT}}</body>", "<body><F></body>"},
        InjectCase{"capitals", "<BODY>x</BODY></HTML>", "<BODY>x<F>\n</BODY></HTML>"},
        InjectCase{"mixedCase", "x</BoDy>", "x<F>\n</BoDy>"},
        InjectCase{"twoBodies", "<body>1</body><body>2</body>", "<body>1</body><body>2<F>\n</body>"},
        InjectCase{"neither", "<p>plain</p>", "<p>plain</p>\n<F>"},
        InjectCase{"empty", "", "\n<F>"},
        InjectCase{"partialPlaceholder", "{{QUARN_INJECT}", "{{QUARN_INJECT}\n<F>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Cells of a page in order: index, fill and SVG element name.
struct PageCell {
  int idx;
  std::string fill;
  std::string element;
};

// The pattern spells out the whole cell markup, so a cell that is drawn differently is skipped and
// shows up as a wrong count in the callers.
std::vector<PageCell> cellsOf(const std::string& page) {
  static const RE2 cellRe(
      R"re(<div class="cell" data-idx="(\d)"><svg viewBox="0 0 60 60" xmlns="http://www.w3.org/2000/svg"><(\w+) [^>]*fill="(#[0-9a-f]{6})"/></svg><div class="ck">&#10003;</div></div>)re");
  std::vector<PageCell> out;
  // FindAndConsume moves this view past each match, which yields the cells in page order and ends
  // the loop when none is left.
  re2::StringPiece in(page);
  int idx;
  std::string element, fill;
  while (RE2::FindAndConsume(&in, cellRe, &idx, &element, &fill)) out.push_back({idx, fill, element});
  return out;
}

// Only circles and squares have an element of their own. The other shapes all come back as
// polygon, so comparing elements cannot tell those apart.
std::string elementOf(std::string_view shape) {
  if (shape == "circle") return "circle";
  if (shape == "square") return "rect";
  return "polygon";
}

// An unknown colour gives an empty string, which never equals a parsed fill because the cell
// pattern demands a hash sign and six hex digits.
std::string fillOf(std::string_view color) {
  for (const auto& c : kPuzzleColors) {
    if (c.Name == color) return std::string(c.Fill);
  }
  return {};
}

TEST(ClickChallengePage, NineCellsMatchingThePuzzleDrawn) {
  for (uint64_t seed = 1; seed <= 50; ++seed) {
    // Two environments with the same seed let the page builder and the direct generator draw the
    // same puzzle. The comparison relies on both using up random data in the same order.
    TestEnv pageEnv(seed), puzzleEnv(seed);
    auto page = BuildClickChallengePage(kPagesSecret, "/shop", "", pageEnv.Env());
    auto puzzle = GenerateClickPuzzleToken(kPagesSecret, puzzleEnv.Env());
    ASSERT_TRUE(page && puzzle);
    auto cells = cellsOf(*page);
    // This must be fatal, because the loops below index nine cells.
    ASSERT_EQ(cells.size(), 9u);
    int targets = 0, targetMarkup = 0;
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(cells[i].idx, i);
      EXPECT_EQ(cells[i].fill, fillOf(puzzle->Cells[i].Color));
      EXPECT_EQ(cells[i].element, elementOf(puzzle->Cells[i].Shape));
    }
    // As many target cells in the markup as the token's answer holds.
    const std::string targetColor = puzzle->Token.substr(33, puzzle->Token.find('|', 33) - 33);
    // The target colour is the token text from offset 33 up to the next bar. isTarget then tests
    // only the shape: with the label "red circles" and the colour "red" it holds for every circle.
    // Colour is compared separately, once in the puzzle and once through the fill in the page, and
    // the two counts must agree.
    for (int i = 0; i < 9; ++i) {
      bool isTarget = puzzle->Label == targetColor + " " + puzzle->Cells[i].Shape + "s";
      targets += isTarget && puzzle->Cells[i].Color == targetColor;
      targetMarkup += isTarget && cells[i].fill == fillOf(targetColor);
    }
    EXPECT_EQ(targets, targetMarkup);
    // Equal counts of zero would pass the check above, yet leave a puzzle with nothing to select.
    EXPECT_GE(targets, 1);
    // The form has to send back the very token and signature of the puzzle that is drawn.
    EXPECT_NE(page->find("value=\"" + puzzle->Token + "\""), std::string::npos);
    EXPECT_NE(page->find("value=\"" + puzzle->Signature + "\""), std::string::npos);
    EXPECT_NE(page->find("Select all <b>" + puzzle->Label + "</b>"), std::string::npos);
  }
}

// The empty redirect passed here has to appear as "/" in the form.
TEST(ClickChallengePage, FrameFormAndTexts) {
  TestEnv t;
  auto page = *BuildClickChallengePage(kPagesSecret, "", "", t.Env());
  for (std::string_view want :
       {"<title>Security Check — Quarn</title>", "<h1>Security Check</h1>",
        "Select the images matching the description below to continue.",
        R"(<form id="f" method="POST" action="/_quarn/challenge/verify">)", R"(name="clicked" id="cl")",
        R"(name="redirect" value="/")", R"(<button type="submit" class="btn" id="sb">Verify &rarr;</button>)",
        "Protected by", ">Quarn</a>", "Web Application Firewall", "#14b8a6", "querySelectorAll(\".cell\")"}) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  // An empty message must leave out the error box altogether, and the ct and stage fields belong
  // to the adaptive variant alone.
  EXPECT_EQ(page.find("class=\"err\""), std::string::npos);
  EXPECT_EQ(page.find("name=\"ct\""), std::string::npos);
  EXPECT_EQ(page.find("name=\"stage\""), std::string::npos);
}

// The message is expected to reach the page as markup, with its italic tags intact, whereas the
// return path is expected to be escaped.
TEST(ClickChallengePage, ErrorMessageAboveTheInstruction) {
  TestEnv t;
  auto page = *BuildClickChallengePage(kPagesSecret, "/", "Wrong selection, <i>try again</i>", t.Env());
  size_t err = page.find("<div class=\"err\">Wrong selection, <i>try again</i></div>");
  ASSERT_NE(err, std::string::npos);
  EXPECT_LT(err, page.find("Select all"));
}

// The extra hidden fields must come in addition to a complete puzzle, hence the cell count at the
// end.
TEST(AdaptiveClickChallengePage, CarriesTheSecondStageFields) {
  TestEnv t;
  auto page = *BuildAdaptiveClickChallengePage(kPagesSecret, "/x", "", t.Env());
  EXPECT_NE(page.find(R"(<input type="hidden" name="ct" value="adaptive">)"), std::string::npos);
  EXPECT_NE(page.find(R"(<input type="hidden" name="stage" value="2">)"), std::string::npos);
  EXPECT_EQ(cellsOf(page).size(), 9u);
}

// The widget is a fragment for use inside another page, so it may bring no html element, and its
// styles and script selector must stay within its own container.
TEST(ClickPuzzleWidget, ScopedStylesExtraFieldsAndOwnCells) {
  TestEnv t;
  auto w = *BuildClickPuzzleWidget(kPagesSecret, "/w", "bad",
                                   R"(<input type="hidden" name="ct" value="adaptive"><input type="hidden" name="stage" value="2">)",
                                   t.Env());
  EXPECT_EQ(w.find("<html"), std::string::npos);
  size_t styleStart = w.find("<style>\n");
  size_t styleEnd = w.find("</style>");
  ASSERT_NE(styleStart, std::string::npos);
  // The 8 skips the opening style tag and its newline, leaving just the rules, one to a line.
  std::string_view style(w.data() + styleStart + 8, styleEnd - styleStart - 8);
  size_t rules = 0;
  for (size_t from = 0; from < style.size();) {
    size_t nl = style.find('\n', from);
    std::string_view line = style.substr(from, nl - from);
    if (!line.empty()) {
      // ".quarn-puzzle" is 13 characters long. A rule that starts with anything else could restyle
      // the surrounding page.
      EXPECT_EQ(line.substr(0, 13), ".quarn-puzzle") << line;
      ++rules;
    }
    from = nl + 1;
  }
  // Without a minimum count, an empty style block would pass the loop unnoticed.
  EXPECT_GT(rules, 3u);
  EXPECT_NE(w.find("width:82px"), std::string::npos);
  EXPECT_NE(w.find("<div class=\"quarn-puzzle\">"), std::string::npos);
  EXPECT_NE(w.find("<div class=\"err\">bad</div>"), std::string::npos);
  EXPECT_NE(w.find(R"(name="stage" value="2">)"), std::string::npos);
  // The caller's extra fields belong after the redirect field and before the submit button.
  EXPECT_LT(w.find(R"(name="redirect")"), w.find(R"(name="ct")"));
  EXPECT_LT(w.find(R"(name="ct")"), w.find("id=\"sb\""));
  EXPECT_NE(w.find("querySelectorAll(\".quarn-puzzle .cell\")"), std::string::npos);
  EXPECT_EQ(cellsOf(w).size(), 9u);
}

// Each builder has to report the failure instead of returning a page whose puzzle was made without
// random data.
TEST(PuzzleBuilders, RandomSourceFailureBuildsNothing) {
  TestEnv t;
  t.failRandom = true;
  EXPECT_FALSE(BuildClickChallengePage(kPagesSecret, "/", "", t.Env()));
  EXPECT_FALSE(BuildAdaptiveClickChallengePage(kPagesSecret, "/", "", t.Env()));
  EXPECT_FALSE(BuildClickPuzzleWidget(kPagesSecret, "/", "", "", t.Env()));
}

// path is what the builder receives, written is how it must appear inside the attribute.
struct ReturnPathCase {
  std::string_view path;
  std::string_view written;
};

class ReturnPathEscaping : public ::testing::TestWithParam<ReturnPathCase> {};

TEST_P(ReturnPathEscaping, EscapedInEveryPage) {
  TestEnv t;
  const std::string redirect = "name=\"redirect\" value=\"" + std::string(GetParam().written) + "\"";
  // The click builders return a result that can fail, so they are dereferenced; the others return
  // the page text directly.
  const std::string pagesWithForm[] = {
      BuildJSChallengePage(GetParam().path, "n"),
      BuildAdaptiveJSChallengePage(GetParam().path, "n"),
      BuildJSChallengeInject(GetParam().path, "n"),
      BuildTurnstileChallengePage("k", GetParam().path, "n"),
      BuildHCaptchaChallengePage("k", GetParam().path, "n"),
      *BuildClickChallengePage(kPagesSecret, GetParam().path, "", t.Env()),
      *BuildClickPuzzleWidget(kPagesSecret, GetParam().path, "", "", t.Env()),
  };
  for (const auto& page : pagesWithForm) EXPECT_NE(page.find(redirect), std::string::npos) << redirect;
  // The simulation page has no form and carries the path in a link, which needs the same escaping.
  EXPECT_NE(BuildSimulationSuccessPage(GetParam().path).find("href=\"" + std::string(GetParam().written) + "\""),
            std::string::npos);
}

// An empty path falls back to "/". In the second case only the ampersand changes; the third would
// close the attribute and open a script element if its quote and angle brackets were left as they
// are.
INSTANTIATE_TEST_SUITE_P(Cases, ReturnPathEscaping,
                         ::testing::Values(ReturnPathCase{"", "/"}, ReturnPathCase{"/a/b?c=1&d=2", "/a/b?c=1&amp;d=2"},
                                           ReturnPathCase{"/\"><script>x</script>", "/&#34;&gt;&lt;script&gt;x&lt;/script&gt;"},
                                           ReturnPathCase{"/it's", "/it&#39;s"}));

TEST(JSChallengePage, FormScriptAndTexts) {
  const std::string nonce = "0123456789abcdef0123456789abcdef:1800000300:" + std::string(64, 'a');
  auto page = BuildJSChallengePage("/home", nonce);
  for (std::string_view want :
       {"<title>Security Check — Quarn</title>", "Verifying your browser", "<h1>Security Check</h1>",
        "Please wait while we verify your browser environment. This process is automatic and usually takes less than a second.",
        "<p id=\"st\">Checking browser environment…</p>", "<p id=\"ok\">✓ Verified — redirecting you now…</p>",
        R"(<form id="f" method="POST" action="/_quarn/challenge/verify")", R"(name="token" id="tk")",
        R"(name="hless" id="hl" value="0")", "animation:fill .9s", "},900);", "\"wd\"", "\"sw\"", "\"ex\"",
        "\"__phantomas\"", "x.fillText(\"Quarn\",4,18)", "\":b:\""}) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  // This nonce holds only hex digits and colons, so it must appear in the script unchanged.
  EXPECT_NE(page.find("var t=\"" + nonce + "\";"), std::string::npos);
  EXPECT_EQ(page.find("name=\"ct\""), std::string::npos);
}

// An HTML parser ends a script at its closing tag even within a JavaScript string. The quote and
// the angle brackets therefore have to be written as unicode escapes, which the script still reads
// as the same characters.
TEST(JSChallengePage, NonceCannotBreakOutOfTheScript) {
  auto page = BuildJSChallengePage("/", "\"</script><script>alert(1)//");
  EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
  EXPECT_NE(page.find("var t=\"\\u0022\\u003c/script\\u003e"), std::string::npos);
}

// The visitor is told that another challenge is loading, and the ct field marks the submission as
// adaptive.
TEST(AdaptiveJSChallengePage, FirstStage) {
  auto page = BuildAdaptiveJSChallengePage("/", "n");
  EXPECT_NE(page.find("✓ Verified — loading challenge…"), std::string::npos);
  EXPECT_NE(page.find(R"(<input type="hidden" name="ct" value="adaptive">)"), std::string::npos);
}

TEST(JSChallengeInject, OnlyFormAndScript) {
  auto frag = BuildJSChallengeInject("/", "n");
  EXPECT_EQ(frag.find("<html"), std::string::npos);
  EXPECT_EQ(frag.find("<style"), std::string::npos);
  EXPECT_NE(frag.find(R"(<form id="f" method="POST" action="/_quarn/challenge/verify")"), std::string::npos);
  // The host page may lack the status element, so the script has to test for it before touching
  // its style.
  EXPECT_NE(frag.find("if(st)st.style.display"), std::string::npos);
  EXPECT_EQ(count(frag, "<script>"), 1u);
}

// build takes the site key, the return path and the nonce, in that order, so both providers can
// share one test.
struct CaptchaCase {
  std::string_view name;
  std::string (*build)(std::string_view, std::string_view, std::string_view);
  std::string_view widgetClass;
  std::string_view scriptHost;
};

class CaptchaPages : public ::testing::TestWithParam<CaptchaCase> {};

// The quote in the site key checks that the key is escaped within its attribute.
TEST_P(CaptchaPages, WidgetCallbackAndHiddenForm) {
  auto page = GetParam().build("site\"key", "/r", "the-nonce");
  EXPECT_NE(page.find("<div class=\"" + std::string(GetParam().widgetClass) +
                      "\" data-sitekey=\"site&#34;key\" data-callback=\"onVerify\" data-theme=\"dark\">"),
            std::string::npos);
  size_t head = page.find("</head>");
  size_t script = page.find(GetParam().scriptHost);
  // A missing script gives npos, the largest position there is, so this comparison fails in that
  // case as well.
  EXPECT_LT(script, head);
  EXPECT_NE(page.find("Please complete the CAPTCHA below to verify you're a human and continue to this resource."),
            std::string::npos);
  EXPECT_NE(page.find("function onVerify(r)"), std::string::npos);
  EXPECT_NE(page.find(R"(name="token" id="tk")"), std::string::npos);
  // The nonce has a field of its own next to the token.
  EXPECT_NE(page.find(R"(name="nonce" value="the-nonce")"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Providers, CaptchaPages,
                         ::testing::Values(CaptchaCase{"turnstile", BuildTurnstileChallengePage, "cf-turnstile",
                                                       "challenges.cloudflare.com"},
                                           CaptchaCase{"hcaptcha", BuildHCaptchaChallengePage, "h-captcha",
                                                       "js.hcaptcha.com"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimulationSuccessPage, Texts) {
  auto page = BuildSimulationSuccessPage("/back");
  for (std::string_view want : {"<title>Simulation — Quarn</title>", "Challenge Passed", "Simulation Mode",
                                "The visitor successfully completed the security challenge.",
                                "What happens in production?", "Why am I seeing this page?", "Try Again →",
                                "href=\"/back\""}) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  // Passing the simulation submits nothing further; the page only links back.
  EXPECT_EQ(page.find("<form"), std::string::npos);
}

}  // namespace
}  // namespace quarn::engine
