// The gate: exemptions, bot-likeness, the clearance cookie and the page each mode serves.
#include <gtest/gtest.h>

#include <stop_token>

#include "agent/challenge/challenge_serving.h"
#include "agent/challenge/challenge_tables.h"
#include "agent/challenge/challenge_test_util.h"
#include "agent/reputation/ip_reputation.h"
#include "engine/challenge/test_env.h"

namespace quarn::agent {
namespace {

using namespace quarn::agent::testing;

// Pins the size, first and last entry of both tables, plus one marker in the middle, so adding or
// dropping an entry means changing these numbers too.
TEST(ChallengeTables, CountsAndOrder) {
  EXPECT_EQ(staticAssetExtensions.size(), 20u);
  EXPECT_EQ(automationClientMarkers.size(), 26u);
  EXPECT_EQ(staticAssetExtensions.front(), ".css");
  EXPECT_EQ(staticAssetExtensions.back(), ".webm");
  EXPECT_EQ(automationClientMarkers.front(), "curl/");
  EXPECT_EQ(automationClientMarkers[9], "libwww-perl");
  EXPECT_EQ(automationClientMarkers.back(), "pycurl");
  for (auto e : staticAssetExtensions) {
    EXPECT_EQ(e[0], '.');
    // Entries have to be lower-case: the UpperCaseJS row below expects /bundle.JS to count as a
    // static asset, so case must carry no meaning in the table.
    for (char c : e) EXPECT_FALSE(c >= 'A' && c <= 'Z') << e;
  }
}

struct SkipCase {
  std::string name;
  std::string target;
  net::HeaderList headers;
  bool skippable;
};

// The fixture holds no state. Each row's name becomes part of the test name, so names must be
// unique and made of letters, digits or underscores.
class ChallengeSkippable : public ::testing::TestWithParam<SkipCase> {};

TEST_P(ChallengeSkippable, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(isChallengeSkippable(Request("GET", c.target, c.headers)), c.skippable);
}

// Accepts HTML, so the Accept rule does not exempt the request and the path alone decides the rows
// that use it.
const net::HeaderList kHTMLAccept{{"Accept", "text/html,*/*"}};

// The near misses mark the limits of each rule. /_quarnish/page shares its first letters with the
// gate's own path but is an ordinary page. An Accept header without text/html exempts, even when
// it is empty, while a missing one does not. The extension comes from the last path segment with
// the query cut off: /font.woff2?v=3 is an asset, but /page?file=a.css and /release-1.2/notes are
// not.
INSTANTIATE_TEST_SUITE_P(
    Table, ChallengeSkippable,
    ::testing::Values(
        SkipCase{"OwnVerifyPath", "/_quarn/challenge/verify", kHTMLAccept, true},
        SkipCase{"OwnPrefixOnly", "/_quarnish/page", kHTMLAccept, false},
        SkipCase{"JSONOnlyAccept", "/api/items", {{"Accept", "application/json"}}, true},
        SkipCase{"AcceptCaseSensitive", "/", {{"Accept", "TEXT/HTML"}}, true},
        SkipCase{"EmptyAcceptPresent", "/", {{"Accept", ""}}, true},
        SkipCase{"NoAcceptHeader", "/", {}, false},
        SkipCase{"XHRAnyCase", "/", {{"Accept", "text/html"}, {"X-Requested-With", "xmlhttprequest"}}, true},
        SkipCase{"OtherRequestedWith", "/", {{"Accept", "text/html"}, {"X-Requested-With", "fetch"}}, false},
        SkipCase{"StaticCSS", "/static/app.css", kHTMLAccept, true},
        SkipCase{"UpperCaseJS", "/bundle.JS", kHTMLAccept, true},
        SkipCase{"ExtensionBeforeQuery", "/font.woff2?v=3", kHTMLAccept, true},
        SkipCase{"QueryIsNotPath", "/page?file=a.css", kHTMLAccept, false},
        SkipCase{"DotInDirectory", "/release-1.2/notes", kHTMLAccept, false},
        SkipCase{"IndexHTML", "/index.html", kHTMLAccept, false},
        SkipCase{"Root", "/", kHTMLAccept, false},
        SkipCase{"TrailingDot", "/file.", kHTMLAccept, false}),
    [](const auto& info) { return info.param.name; });

struct BotCase {
  std::string name;
  net::HeaderList headers;
  bool botLike;
};

class BotLike : public ::testing::TestWithParam<BotCase> {};

// Method and target are the same for each row, so the headers alone decide the result.
TEST_P(BotLike, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(isBotLike(Request("GET", "/", c.headers)), c.botLike);
}

// A std::string copy, because a string_view cannot be joined to a literal with + as the marker row
// does.
const std::string kUA(kChromeUA);

// A missing User-Agent or a client marker anywhere in it, in any letter case, is enough to be
// bot-like. The Chrome agent must also bring a non-empty Accept-Language and at least one of
// Sec-Fetch-Mode and Sec-Fetch-Site. Agents that do not look like a full browser, such as
// MyReader/1.0, are not held to the fetch headers, so the last two rows pass without them.
INSTANTIATE_TEST_SUITE_P(
    Table, BotLike,
    ::testing::Values(
        BotCase{"NoUserAgent", {{"Accept-Language", "en"}}, true},
        BotCase{"Curl", {{"User-Agent", "curl/8.1.2"}, {"Accept-Language", "en"}}, true},
        BotCase{"MarkerAnyCase", {{"User-Agent", "Python-Requests/2.31"}, {"Accept-Language", "en"}}, true},
        BotCase{"MarkerInsideBrowserName",
                {{"User-Agent", kUA + " okhttp/4.0"}, {"Accept-Language", "en"}, {"Sec-Fetch-Mode", "navigate"}},
                true},
        BotCase{"BrowserNoLanguage", {{"User-Agent", kUA}, {"Sec-Fetch-Mode", "navigate"}}, true},
        BotCase{"BrowserEmptyLanguage", {{"User-Agent", kUA}, {"Accept-Language", ""}, {"Sec-Fetch-Site", "none"}},
                true},
        BotCase{"BrowserNoFetchMetadata", {{"User-Agent", kUA}, {"Accept-Language", "en"}}, true},
        BotCase{"BrowserWithFetchMode", {{"User-Agent", kUA}, {"Accept-Language", "en"}, {"Sec-Fetch-Mode", "navigate"}},
                false},
        BotCase{"BrowserWithFetchSite", {{"User-Agent", kUA}, {"Accept-Language", "en"}, {"Sec-Fetch-Site", "none"}},
                false},
        BotCase{"FirefoxWithFetch",
                {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"},
                 {"Accept-Language", "de"},
                 {"Sec-Fetch-Mode", "navigate"}},
                false},
        BotCase{"MozillaWithoutEngine", {{"User-Agent", "Mozilla/5.0 (compatible)"}, {"Accept-Language", "en"}}, false},
        BotCase{"UnknownClient", {{"User-Agent", "MyReader/1.0"}, {"Accept-Language", "en"}}, false}),
    [](const auto& info) { return info.param.name; });

// A clearance issued to one address.
std::string CookieFor(std::string_view ip, const engine::ChallengeEnv& env = engine::DefaultChallengeEnv()) {
  // The gate table calls this while its parameters are built, before the test bodies run, so the
  // hour has to cover the whole run.
  auto v = engine::GenerateChallengeCookieWithTTL(kSecret, ip, std::chrono::hours(1), env);
  EXPECT_TRUE(v);
  return std::string(kChallengeCookieName) + "=" + *v;
}

// The same value in double quotes, as cookie syntax allows: `name="value"`.
std::string QuotedCookieFor(std::string_view ip) {
  std::string c = CookieFor(ip);
  // The first '=' ends the cookie name, so the opening quote goes right after it and everything
  // later counts as value.
  size_t eq = c.find('=');
  return c.substr(0, eq + 1) + "\"" + c.substr(eq + 1) + "\"";
}

// Rows fill the fields by position, so their order here is part of the table. The expected result
// comes last: a row that stopped early would leave it false and quietly expect an exemption.
struct GateCase {
  std::string name;
  // Runs after Config() has prepared the settings, so a row changes a prepared config and nothing
  // prepares it again.
  std::function<void(engine::ChallengeConfig&)> settings;
  net::HeaderList headers;
  std::string target = "/";
  std::string clientIP = "203.0.113.5";
  // Forcing overrides the good-bot exemptions, the on_bot_detect trigger and a valid cookie. It
  // does not override disabled settings, the verify path or static assets; the table has a row for
  // each.
  bool forced = false;
  bool withGoodBotRanges = false;
  bool challenged;
};

const auto kNoChange = [](engine::ChallengeConfig&) {};

net::HeaderList BrowserWith(std::vector<std::pair<std::string, std::string>> extra) {
  auto h = BrowserHeaders();
  for (auto& e : extra) h.push_back(std::move(e));
  return h;
}

// The GoodBotAgent row passes no range checker, so this agent text exempts the request by itself.
// That row also sends no Accept header, which keeps the Accept rule from being the reason.
const std::string kGooglebotUA = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";

class ChallengeGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(ChallengeGate, Decides) {
  const auto& c = GetParam();
  auto cfg = Config("js_challenge");
  c.settings(cfg);
  std::stop_source stop;
  goodBotIPChecker ranges(stop.get_token(), {}, false);
  ranges.LoadFromCIDRs({"66.249.64.0/19"});
  net::HttpResponse resp;
  auto req = Request("GET", c.target, c.headers);
  bool served = serveChallengeIfNeeded(req, resp, &cfg, c.clientIP, c.forced, c.withGoodBotRanges ? &ranges : nullptr);
  EXPECT_EQ(served, c.challenged);
  if (served) {
    EXPECT_EQ(ResponseHeader(resp, "X-Quarn-Mitigated"), "challenge");
  } else {
    EXPECT_TRUE(resp.headers.empty()) << "an exempt request must reach the application untouched";
    EXPECT_TRUE(resp.body.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChallengeGate,
    ::testing::Values(
        GateCase{"Disabled", [](auto& c) { c.Enabled = false; }, BrowserHeaders(), "/", "203.0.113.5", true, false,
                 false},
        GateCase{"PlainBrowser", kNoChange, BrowserHeaders(), "/", "203.0.113.5", false, false, true},
        GateCase{"VerifyPathGet", kNoChange, BrowserHeaders(), "/_quarn/challenge/verify", "203.0.113.5", true, false,
                 false},
        GateCase{"StaticAssetEvenForced", kNoChange, BrowserHeaders(), "/static/app.css", "203.0.113.5", true, false,
                 false},
        GateCase{"GoodBotRange", kNoChange, BrowserHeaders(), "/", "66.249.66.1", false, true, false},
        GateCase{"GoodBotRangeForced", kNoChange, BrowserHeaders(), "/", "66.249.66.1", true, true, true},
        GateCase{"OutsideGoodBotRange", kNoChange, BrowserHeaders(), "/", "66.249.96.1", false, true, true},
        GateCase{"GoodBotAgent", kNoChange, {{"User-Agent", kGooglebotUA}}, "/", "198.51.100.9", false, false, false},
        GateCase{"OnBotDetectBrowser", [](auto& c) { c.Trigger = "on_bot_detect"; }, BrowserHeaders(), "/",
                 "203.0.113.5", false, false, false},
        GateCase{"OnBotDetectCurl", [](auto& c) { c.Trigger = "on_bot_detect"; },
                 {{"User-Agent", "curl/8.1.2"}, {"Accept", "*/*"}}, "/", "203.0.113.5", false, false, false},
        GateCase{"OnBotDetectCurlWithoutAccept", [](auto& c) { c.Trigger = "on_bot_detect"; },
                 {{"User-Agent", "curl/8.1.2"}}, "/", "203.0.113.5", false, false, true},
        GateCase{"OnBotDetectForcedBrowser", [](auto& c) { c.Trigger = "on_bot_detect"; }, BrowserHeaders(), "/",
                 "203.0.113.5", true, false, true},
        GateCase{"ValidCookie", kNoChange, BrowserWith({{"Cookie", "a=b; " + CookieFor("203.0.113.5") + "; c=d"}}),
                 "/", "203.0.113.5", false, false, false},
        GateCase{"QuotedCookie", kNoChange, BrowserWith({{"Cookie", "a=b; " + QuotedCookieFor("203.0.113.5")}}), "/",
                 "203.0.113.5", false, false, false},
        GateCase{"HalfQuotedCookie", kNoChange, BrowserWith({{"Cookie", QuotedCookieFor("203.0.113.5") + "x"}}),
                 "/", "203.0.113.5", false, false, true},
        GateCase{"CookieOfAnotherAddress", kNoChange, BrowserWith({{"Cookie", CookieFor("203.0.113.5")}}), "/",
                 "203.0.113.6", false, false, true},
        GateCase{"CookieSignedWithOtherSecret", [](auto& c) { c.SecretKey = "another"; },
                 BrowserWith({{"Cookie", CookieFor("203.0.113.5")}}), "/", "203.0.113.5", false, false, true},
        GateCase{"TamperedCookie", kNoChange, BrowserWith({{"Cookie", CookieFor("203.0.113.5") + "0"}}), "/",
                 "203.0.113.5", false, false, true},
        GateCase{"CookieInSimulation", [](auto& c) { c.Simulation = true; },
                 BrowserWith({{"Cookie", CookieFor("203.0.113.5")}}), "/", "203.0.113.5", false, false, true},
        GateCase{"ForcedWithCookieAndGoodBotAgent", kNoChange,
                 {{"User-Agent", kGooglebotUA}, {"Cookie", CookieFor("203.0.113.5")}}, "/", "203.0.113.5", true,
                 false, true}),
    [](const auto& info) { return info.param.name; });

// Null settings mean no gate at all, so even a forced request passes.
TEST(ChallengeGate, NoSettingsNeverChallenges) {
  net::HttpResponse resp;
  EXPECT_FALSE(serveChallengeIfNeeded(Request("GET", "/", BrowserHeaders()), resp, nullptr, "203.0.113.5", true,
                                      nullptr));
}

TEST(ChallengeGate, ExpiredCookieIsChallenged) {
  engine::testing::TestEnv t;
  auto env = t.Env();
  ChallengeOptions opts;
  opts.env = &env;
  auto cfg = Config("js_challenge");
  auto req = Request("GET", "/", BrowserWith({{"Cookie", CookieFor("203.0.113.5", env)}}));
  EXPECT_TRUE(hasValidChallengeCookie(req, cfg, "203.0.113.5", opts));
  // The cookie was issued for one hour by this same clock, so 3601 seconds is one second past its
  // 3600. The check before the advance proves that the cookie was good and that time alone ends
  // it.
  t.Advance(3601);
  EXPECT_FALSE(hasValidChallengeCookie(req, cfg, "203.0.113.5", opts));
}

struct PageCase {
  std::string type;
  std::vector<std::string> mustContain;
};

class ChallengePage : public ::testing::TestWithParam<PageCase> {};

TEST_P(ChallengePage, ServedWithHeaders) {
  const auto& c = GetParam();
  auto cfg = Config(c.type);
  net::HttpResponse resp;
  ASSERT_TRUE(serveChallengeIfNeeded(Request("GET", "/shop?id=1", BrowserHeaders()), resp, &cfg, "203.0.113.5", false,
                                     nullptr));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(ResponseHeader(resp, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(ResponseHeader(resp, "Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(ResponseHeader(resp, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(ResponseHeader(resp, "X-Quarn-Mitigated"), "challenge");
  // The target holds no ampersand, quote or angle bracket, so a plain search finds it whether or
  // not the page escapes HTML.
  EXPECT_NE(resp.body.find("/shop?id=1"), std::string::npos) << "return path missing";
  for (const auto& s : c.mustContain) EXPECT_NE(resp.body.find(s), std::string::npos) << c.type << ": " << s;
}

// A type the gate does not know falls back to the JavaScript check. Adaptive starts with that same
// check and adds its own field value. The two widget modes must show the site key that Config()
// sets.
INSTANTIATE_TEST_SUITE_P(
    Modes, ChallengePage,
    ::testing::Values(PageCase{"js_challenge", {"name=\"hless\"", "/_quarn/challenge/verify"}},
                      PageCase{"unknown_mode", {"name=\"hless\""}},
                      PageCase{"click_puzzle", {"name=\"sig\"", "name=\"clicked\""}},
                      PageCase{"adaptive", {"value=\"adaptive\"", "name=\"hless\""}},
                      PageCase{"hcaptcha", {"site-key-123", "h-captcha"}},
                      PageCase{"turnstile", {"site-key-123", "cf-turnstile"}}),
    [](const auto& info) { return info.param.type; });

struct CustomCase {
  std::string type;
  std::string marker;  // what the injected fragment carries
};

class CustomChallengePage : public ::testing::TestWithParam<CustomCase> {};

TEST_P(CustomChallengePage, FragmentGoesIntoTheOperatorsPage) {
  const auto& c = GetParam();
  auto cfg = Config(c.type);
  // Both templates are set for each mode, so picking the wrong one shows up as the wrong heading.
  // Adaptive opens with its JavaScript stage and therefore expects the Shop JS page.
  cfg.CustomJSChallengeHTML = "<html><body><h1>Shop JS</h1>{{QUARN_INJECT}}</body></html>";
  cfg.CustomClickPuzzleHTML = "<html><body><h1>Shop Puzzle</h1>{{QUARN_INJECT}}</body></html>";
  net::HttpResponse resp;
  ASSERT_TRUE(serveChallengeIfNeeded(Request("GET", "/", BrowserHeaders()), resp, &cfg, "203.0.113.5", false, nullptr));
  EXPECT_NE(resp.body.find(c.type == "click_puzzle" ? "Shop Puzzle" : "Shop JS"), std::string::npos);
  EXPECT_EQ(resp.body.find("{{QUARN_INJECT}}"), std::string::npos);
  EXPECT_NE(resp.body.find(c.marker), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, CustomChallengePage,
                         ::testing::Values(CustomCase{"js_challenge", "name=\"hless\""},
                                           CustomCase{"adaptive", "name=\"hless\""},
                                           CustomCase{"click_puzzle", "name=\"sig\""}),
                         [](const auto& info) { return info.param.type; });

TEST(ChallengePage, EmptyTargetReturnsToRoot) {
  auto cfg = Config("js_challenge");
  net::HttpResponse resp;
  // Calls the page writer directly, past the gate, to see that an empty target becomes "/" in the
  // hidden return field.
  serveJSChallenge(Request("GET", ""), resp, cfg);
  EXPECT_NE(resp.body.find("value=\"/\""), std::string::npos);
}

// Without random bytes no token can be made. The gate still returns true and sets its mitigation
// header, so the request counts as challenged instead of passing through, but body and
// Content-Type stay empty.
TEST(ChallengePage, FailedRandomSourceWritesNoPage) {
  for (std::string type : {"js_challenge", "click_puzzle", "adaptive", "hcaptcha", "turnstile"}) {
    engine::testing::TestEnv t;
    t.failRandom = true;
    auto env = t.Env();
    ChallengeOptions opts;
    opts.env = &env;
    auto cfg = Config(type);
    net::HttpResponse resp;
    EXPECT_TRUE(serveChallengeIfNeeded(Request("GET", "/", BrowserHeaders()), resp, &cfg, "203.0.113.5", false,
                                       nullptr, opts))
        << type;
    EXPECT_TRUE(resp.body.empty()) << type;
    EXPECT_EQ(ResponseHeader(resp, "X-Quarn-Mitigated"), "challenge") << type;
    EXPECT_EQ(ResponseHeader(resp, "Content-Type"), "") << type;
  }
}

struct ClientIPCase {
  std::string name;
  std::string peer;
  net::HeaderList headers;
  std::vector<std::string> trusted;
  std::string want;
};

class ClientIPFromRequestTable : public ::testing::TestWithParam<ClientIPCase> {};

TEST_P(ClientIPFromRequestTable, Resolves) {
  const auto& c = GetParam();
  std::vector<common::IPNetwork> nets;
  // Every trusted entry in the table must be a valid address or network, because the parse result
  // is dereferenced directly.
  for (const auto& t : c.trusted) nets.push_back(*common::ParseCIDROrIP(t));
  EXPECT_EQ(ClientIPFromRequest(c.peer, c.headers, nets), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientIPFromRequestTable,
    ::testing::Values(
        ClientIPCase{"PeerWithoutPort", "203.0.113.5:4000", {}, {}, "203.0.113.5"},
        ClientIPCase{"HeadersIgnoredByDefault", "203.0.113.5:4000",
                     {{"X-Real-IP", "66.249.66.1"}, {"X-Forwarded-For", "66.249.66.1"}}, {}, "203.0.113.5"},
        ClientIPCase{"HeadersIgnoredFromUntrustedPeer", "203.0.113.5:4000", {{"X-Real-IP", "66.249.66.1"}},
                     {"10.0.0.0/8"}, "203.0.113.5"},
        ClientIPCase{"ForwardedFromTrustedProxy", "10.1.2.3:4000", {{"X-Forwarded-For", "198.51.100.7"}},
                     {"10.0.0.0/8"}, "198.51.100.7"},
        ClientIPCase{"RightmostUntrustedEntry", "10.1.2.3:4000",
                     {{"X-Forwarded-For", "66.249.66.1, 198.51.100.7, 10.9.9.9"}}, {"10.0.0.0/8"}, "198.51.100.7"},
        ClientIPCase{"RealIPFromTrustedProxy", "[::1]:4000", {{"X-Real-IP", "198.51.100.8"}}, {"::1/128"},
                     "198.51.100.8"},
        ClientIPCase{"GarbageForwardedFallsBackToPeer", "10.1.2.3:4000", {{"X-Forwarded-For", "not-an-ip"}},
                     {"10.0.0.0/8"}, "10.1.2.3"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quarn::agent
