// The verify path: form handling, return-path sanitising, each mode's judgement and the
// clearance cookie.
#include <gtest/gtest.h>

#include "agent/challenge/challenge_serving.h"
#include "agent/challenge/challenge_test_util.h"
#include "engine/challenge/test_env.h"

namespace quarn::agent {
namespace {

using namespace quarn::agent::testing;

constexpr std::string_view kClient = "203.0.113.5";

// The client address is fixed to kClient, so a cookie issued through this helper is bound to it.
net::HttpResponse Post(const engine::ChallengeConfig* cfg, const std::string& body,
                       const ChallengeOptions& opts = DefaultChallengeOptions(), net::HeaderList headers = {}) {
  net::HttpResponse resp;
  handleChallengeVerify(Request("POST", "/_quarn/challenge/verify", std::move(headers), body), resp, cfg, kClient,
                        opts);
  return resp;
}

// Uses the default clock and random source, so it fits posts with default options. Tests that run
// on a TestEnv make their nonce from that environment instead.
std::string Nonce() {
  auto n = engine::GenerateChallengeNonce(kSecret);
  EXPECT_TRUE(n);
  return *n;
}

// The pages are told apart by their form fields: hless belongs to the JavaScript check, sig to the
// puzzle, and a stage of 2 marks the adaptive puzzle.
bool IsJSPage(const net::HttpResponse& r) {
  return r.status == 200 && r.body.find("name=\"hless\"") != std::string::npos;
}
bool IsPuzzlePage(const net::HttpResponse& r) {
  return r.status == 200 && r.body.find("name=\"sig\"") != std::string::npos;
}
bool IsAdaptivePuzzle(const net::HttpResponse& r) {
  return IsPuzzlePage(r) && r.body.find("name=\"stage\" value=\"2\"") != std::string::npos;
}
bool HasMessage(const net::HttpResponse& r) {
  return r.body.find(kIncorrectSelectionMessage) != std::string::npos;
}
// A redirect alone is not a clearance; the cookie has to come with it.
bool Cleared(const net::HttpResponse& r) { return r.status == 302 && !SetCookies(r).empty(); }

struct ReturnPathCase {
  std::string redirect;
  std::string want;
};

class ReturnPathSanitising : public ::testing::TestWithParam<ReturnPathCase> {};

TEST_P(ReturnPathSanitising, LocalPathsOnly) {
  const auto& c = GetParam();
  EXPECT_EQ(sanitizeReturnPath(c.redirect), c.want);
  // And end to end: the Location of a clearance.
  auto cfg = Config("js_challenge");
  auto answer = MakeJSAnswer(Nonce(), "", false);
  // Form() percent-encodes the path, so tabs, line breaks and backslashes reach the handler intact
  // and it is the handler's own cleaning that is tested.
  auto resp = Post(&cfg, Form({{"token", answer.token}, {"hless", "0"}, {"redirect", c.redirect}}));
  ASSERT_EQ(resp.status, 302);
  EXPECT_EQ(ResponseHeader(resp, "Location"), c.want);
}

// Besides full URLs, forms that browsers turn into another host must collapse to "/": a double
// slash, a slash and backslash, and a tab between two slashes, since browsers drop the tab. Line
// breaks could start a new header. A backslash later in the path is harmless and stays, as
// /ok/\path shows.
INSTANTIATE_TEST_SUITE_P(Table, ReturnPathSanitising,
                         ::testing::Values(ReturnPathCase{"", "/"}, ReturnPathCase{"/shop?id=1", "/shop?id=1"},
                                           ReturnPathCase{"/a/b#frag", "/a/b#frag"},
                                           ReturnPathCase{"https://evil.example/x", "/"},
                                           ReturnPathCase{"//evil.example/x", "/"},
                                           ReturnPathCase{"/\\evil.example", "/"},
                                           ReturnPathCase{"shop", "/"}, ReturnPathCase{"/", "/"},
                                           ReturnPathCase{"/\t/evil.example", "/"},
                                           ReturnPathCase{"/x\r\nSet-Cookie: a=b", "/"},
                                           ReturnPathCase{"/ok/\\path", "/ok/\\path"}));

TEST(ChallengeVerify, DisabledOrMissingSettingsAnswer404) {
  auto cfg = Config("js_challenge");
  cfg.Enabled = false;
  // The element type is spelled out because a braced list mixing nullptr with a pointer has no
  // type the loop could deduce.
  const std::vector<const engine::ChallengeConfig*> settings{nullptr, &cfg};
  for (const engine::ChallengeConfig* c : settings) {
    auto resp = Post(c, "token=x");
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.body, "not found");
  }
}

TEST(ChallengeVerify, MalformedFormAnswers400) {
  auto cfg = Config("js_challenge");
  // One bad form each: an escape with non-hex digits, a semicolon in the body, and an escape cut
  // off at the end.
  for (std::string body : {"token=%zz", "a;b=1", "redirect=%"}) {
    auto resp = Post(&cfg, body);
    EXPECT_EQ(resp.status, 400) << body;
    EXPECT_EQ(resp.body, "bad request") << body;
  }
}

TEST(ChallengeVerify, ClearanceCookieAttributes) {
  struct Case {
    std::string name;
    // Zero or less leaves out Max-Age, which makes it a session cookie in the browser, while the
    // signed value inside still expires after 3600 seconds.
    int64_t ttl;
    net::HeaderList headers;
    bool tls;
    std::string maxAge;  // empty: none expected
    bool secure;
  };
  // Secure follows either a direct TLS connection or a forwarded protocol of https in any letter
  // case. The last row combines TLS with a negative lifetime, which must act like zero.
  const std::vector<Case> cases{
      {"SessionCookie", 0, {}, false, "", false},
      {"WithTTL", 7200, {}, false, "Max-Age=7200", false},
      {"ForwardedHTTPS", 600, {{"X-Forwarded-Proto", "HTTPS"}}, false, "Max-Age=600", true},
      {"ForwardedHTTP", 600, {{"X-Forwarded-Proto", "http"}}, false, "Max-Age=600", false},
      {"DirectTLS", -5, {}, true, "", true},
  };
  for (const auto& c : cases) {
    auto cfg = Config("js_challenge");
    cfg.CookieTTLSec = c.ttl;
    auto answer = MakeJSAnswer(Nonce(), "", false);
    auto req = Request("POST", "/_quarn/challenge/verify", c.headers,
                       Form({{"token", answer.token}, {"hless", "0"}, {"redirect", "/cart"}}));
    req.tls = c.tls;
    net::HttpResponse resp;
    handleChallengeVerify(req, resp, &cfg, kClient);
    ASSERT_EQ(resp.status, 302) << c.name;
    EXPECT_EQ(ResponseHeader(resp, "Cache-Control"), "no-store") << c.name;
    EXPECT_TRUE(resp.body.empty()) << c.name;
    auto cookies = SetCookies(resp);
    ASSERT_EQ(cookies.size(), 1u) << c.name;
    const std::string& ck = cookies[0];
    EXPECT_EQ(ck.rfind("_quarn_ch=", 0), 0u) << ck;
    EXPECT_NE(ck.find("; Path=/"), std::string::npos) << ck;
    EXPECT_NE(ck.find("; HttpOnly"), std::string::npos) << ck;
    EXPECT_NE(ck.find("; SameSite=Lax"), std::string::npos) << ck;
    EXPECT_EQ(ck.find("Max-Age") != std::string::npos, !c.maxAge.empty()) << ck;
    if (!c.maxAge.empty()) {
      EXPECT_NE(ck.find(c.maxAge), std::string::npos) << ck;
    }
    EXPECT_EQ(ck.find("; Secure") != std::string::npos, c.secure) << ck;

    // The value clears this client, not its neighbour, and lasts the configured time.
    std::string value = ck.substr(10, ck.find(';') - 10);
    auto later = Request("GET", "/cart", {{"Cookie", "_quarn_ch=" + value}});
    EXPECT_TRUE(hasValidChallengeCookie(later, cfg, "203.0.113.5")) << c.name;
    EXPECT_FALSE(hasValidChallengeCookie(later, cfg, "203.0.113.6")) << c.name;
    // The value begins with its expiry in Unix seconds, up to the first colon. A ttl of 7200
    // should give now plus 7200, while 0 and -5 both give now plus 3600. The check below allows
    // five seconds because the clock is read again after the cookie was made.
    int64_t expiry = std::stoll(value.substr(0, value.find(':')));
    int64_t want = engine::UnixSeconds(engine::DefaultChallengeEnv()) + (c.ttl > 0 ? c.ttl : 3600);
    EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(want), 5.0) << c.name;
  }
}

struct JSCase {
  std::string name;
  // A function rather than ready strings, so the nonce is made when the test runs and not when the
  // table is built.
  std::function<std::pair<std::string, std::string>()> tokenAndHless;
  std::string outcome;  // "cleared", "js", "puzzle"
};

class JSModeVerify : public ::testing::TestWithParam<JSCase> {};

TEST_P(JSModeVerify, Judges) {
  const auto& c = GetParam();
  auto cfg = Config("js_challenge");
  auto [token, hless] = c.tokenAndHless();
  auto resp = Post(&cfg, Form({{"token", token}, {"hless", hless}, {"redirect", "/next"}}));
  if (c.outcome == "cleared") {
    EXPECT_TRUE(Cleared(resp));
  } else if (c.outcome == "js") {
    EXPECT_TRUE(IsJSPage(resp)) << resp.status;
    EXPECT_TRUE(SetCookies(resp).empty());
  } else {
    EXPECT_TRUE(IsPuzzlePage(resp));
    // The visitor has not answered a puzzle yet, so the first one must not claim that a selection
    // was wrong.
    EXPECT_FALSE(HasMessage(resp));
    EXPECT_TRUE(SetCookies(resp).empty());
  }
  EXPECT_EQ(resp.body.empty(), c.outcome == "cleared");
}

// The posted hless must agree with the codes inside the proof. "wd" with hless 0 and no codes with
// hless 1 are both refused and get the check again. "wd,np" with hless 1 is consistent, so it
// moves on to the puzzle. "ce" does not count as a headless sign, so with hless 0 it clears.
INSTANTIATE_TEST_SUITE_P(
    Table, JSModeVerify,
    ::testing::Values(
        JSCase{"ValidProof", [] { auto a = MakeJSAnswer(Nonce(), "", false); return std::pair{a.token, a.hless}; },
               "cleared"},
        JSCase{"FailedCanvasIsNotHeadless",
               [] { auto a = MakeJSAnswer(Nonce(), "ce", false); return std::pair{a.token, a.hless}; }, "cleared"},
        JSCase{"HeadlessEscalatesToPuzzle",
               [] { auto a = MakeJSAnswer(Nonce(), "wd,np", true); return std::pair{a.token, a.hless}; }, "puzzle"},
        JSCase{"NonceWithoutProof", [] { return std::pair{Nonce(), std::string("0")}; }, "js"},
        JSCase{"NonceAndJunkProof", [] { return std::pair{Nonce() + "|anything", std::string("0")}; }, "js"},
        JSCase{"ProofOfAnotherNonce",
               [] {
                 auto a = MakeJSAnswer(Nonce(), "", false);
                 // Puts a second fresh nonce in front of the old proof. Both nonces are genuine,
                 // but the proof still names the first one, so the pair must be refused.
                 return std::pair{Nonce() + a.token.substr(a.token.find('|')), a.hless};
               },
               "js"},
        JSCase{"HlessDenied",
               [] { auto a = MakeJSAnswer(Nonce(), "wd", true); return std::pair{a.token, std::string("0")}; }, "js"},
        JSCase{"HlessClaimedWithoutSignal",
               [] { auto a = MakeJSAnswer(Nonce(), "", false); return std::pair{a.token, std::string("1")}; }, "js"},
        JSCase{"ForgedNonce",
               [] {
                 // The proof matches its nonce here; the foreign secret is the sole reason for
                 // refusal.
                 auto n = engine::GenerateChallengeNonce("other-secret");
                 auto a = MakeJSAnswer(*n, "", false);
                 return std::pair{a.token, a.hless};
               },
               "js"},
        JSCase{"Empty", [] { return std::pair{std::string(), std::string()}; }, "js"}),
    [](const auto& info) { return info.param.name; });

TEST(JSModeVerify, ExpiredNonceIsRefused) {
  engine::testing::TestEnv t;
  auto env = t.Env();
  ChallengeOptions opts;
  opts.env = &env;
  auto cfg = Config("js_challenge");
  auto nonce = engine::GenerateChallengeNonce(kSecret, env);
  auto answer = MakeJSAnswer(*nonce, "", false, env);
  // Nonce, proof and judgement share this clock, so the 301 seconds are the one thing that makes a
  // complete answer fail.
  t.Advance(301);
  EXPECT_TRUE(IsJSPage(Post(&cfg, Form({{"token", answer.token}, {"hless", "0"}}), opts)));
}

// The puzzle a headless client is escalated to can be answered: a right selection clears, a
// wrong one gets the puzzle again.
TEST(JSModeVerify, EscalatedPuzzleAnswer) {
  for (bool custom : {false, true}) {
    auto cfg = Config("js_challenge");
    if (custom) cfg.CustomClickPuzzleHTML = "<html><body><p>Mine</p>{{QUARN_INJECT}}</body></html>";
    // Equal seeds give equal random bytes, so the mirror can make the very puzzle that the handler
    // serves and show its cells to the test.
    engine::testing::TestEnv served(7), mirror(7);
    auto env = served.Env();
    ChallengeOptions opts;
    opts.env = &env;
    engine::testing::TestEnv other(99);  // same clock, its own random bytes
    auto otherEnv = other.Env();
    // The nonce is drawn from a separate source because taking it from "served" would use up
    // random bytes, and the puzzle on the page would no longer match the mirror's.
    auto answer = MakeJSAnswer(*engine::GenerateChallengeNonce(kSecret, otherEnv), "wd", true, otherEnv);
    auto page = Post(&cfg, Form({{"token", answer.token}, {"hless", "1"}, {"redirect", "/r"}}), opts);
    ASSERT_TRUE(IsPuzzlePage(page));
    // The ct field belongs to adaptive mode; a puzzle reached from js_challenge must not carry it.
    EXPECT_EQ(page.body.find("name=\"ct\""), std::string::npos);
    // Same random bytes, same puzzle: its cells tell the answer.
    auto puzzle = engine::GenerateClickPuzzleToken(kSecret, mirror.Env());
    ASSERT_TRUE(puzzle);
    ASSERT_NE(page.body.find(puzzle->Token), std::string::npos);

    auto wrong = Post(&cfg, Form({{"token", puzzle->Token}, {"sig", puzzle->Signature},
                                  {"clicked", Solve(*puzzle, false)}, {"redirect", "/r"}}), opts);
    EXPECT_TRUE(IsPuzzlePage(wrong));
    EXPECT_TRUE(HasMessage(wrong));
    // In js_challenge mode the retry keeps the operator's template, unlike click_puzzle mode,
    // which falls back to the built-in page. The wrong post also does not use up the puzzle: the
    // same token and signature clear with the right cells next.
    EXPECT_EQ(wrong.body.find("Mine") != std::string::npos, custom);
    auto right = Post(&cfg, Form({{"token", puzzle->Token}, {"sig", puzzle->Signature},
                                  {"clicked", Solve(*puzzle)}, {"redirect", "/r"}}), opts);
    EXPECT_TRUE(Cleared(right));
    EXPECT_EQ(ResponseHeader(right, "Location"), "/r");
  }
}

TEST(ClickPuzzleVerify, RightClearsWrongRetriesWithBuiltInPage) {
  auto cfg = Config("click_puzzle");
  cfg.CustomClickPuzzleHTML = "<html><body><p>Mine</p>{{QUARN_INJECT}}</body></html>";
  auto puzzle = engine::GenerateClickPuzzleToken(kSecret);
  ASSERT_TRUE(puzzle);
  auto wrong = Post(&cfg, Form({{"token", puzzle->Token}, {"sig", puzzle->Signature},
                                {"clicked", Solve(*puzzle, false)}}));
  EXPECT_TRUE(IsPuzzlePage(wrong));
  EXPECT_TRUE(HasMessage(wrong));
  EXPECT_EQ(wrong.body.find("Mine"), std::string::npos) << "the retry is the built-in page";
  EXPECT_EQ(ResponseHeader(wrong, "Cache-Control"), "no-store, no-cache, must-revalidate");
  // The cells are right and only the signature has one character too many. It gets the same
  // message as a wrong selection.
  auto tampered = Post(&cfg, Form({{"token", puzzle->Token}, {"sig", puzzle->Signature + "0"},
                                   {"clicked", Solve(*puzzle)}}));
  EXPECT_TRUE(HasMessage(tampered));
  auto right = Post(&cfg, Form({{"token", puzzle->Token}, {"sig", puzzle->Signature}, {"clicked", Solve(*puzzle)}}));
  EXPECT_TRUE(Cleared(right));
  // A JavaScript answer means nothing in puzzle mode.
  auto js = MakeJSAnswer(Nonce(), "", false);
  // The form has no sig or clicked field, so even a genuine proof is judged as a failed puzzle.
  EXPECT_TRUE(HasMessage(Post(&cfg, Form({{"token", js.token}, {"hless", "0"}}))));
}

TEST(AdaptiveVerify, StagesLeadToTheCookie) {
  auto cfg = Config("adaptive");
  // Stage 1: a valid proof always leads to the stage-2 puzzle, whatever hless says.
  for (bool headless : {false, true}) {
    // Both answers are consistent in themselves. In js_challenge mode the first would clear at
    // once; here neither may earn a cookie before the puzzle.
    auto a = MakeJSAnswer(Nonce(), headless ? "wd" : "", headless);
    auto resp = Post(&cfg, Form({{"token", a.token}, {"hless", a.hless}, {"ct", "adaptive"}}));
    EXPECT_TRUE(IsAdaptivePuzzle(resp)) << headless;
    EXPECT_FALSE(HasMessage(resp));
    EXPECT_TRUE(SetCookies(resp).empty());
  }
  // A bad stage-1 token: stage 1 again.
  auto again = Post(&cfg, Form({{"token", Nonce()}, {"hless", "0"}, {"ct", "adaptive"}}));
  EXPECT_TRUE(IsJSPage(again));
  EXPECT_NE(again.body.find("value=\"adaptive\""), std::string::npos);
  // ct does not choose the path: without stage=2 a puzzle answer is judged as stage 1.
  auto puzzle = engine::GenerateClickPuzzleToken(kSecret);
  auto noStage = Post(&cfg, Form({{"token", puzzle->Token}, {"sig", puzzle->Signature},
                                  {"clicked", Solve(*puzzle)}, {"ct", "adaptive"}}));
  // A correct, signed puzzle is still no JavaScript proof, so the client is sent back to stage 1
  // instead of being cleared.
  EXPECT_TRUE(IsJSPage(noStage));
  // Stage 2.
  auto wrong = Post(&cfg, Form({{"token", puzzle->Token}, {"sig", puzzle->Signature},
                                {"clicked", Solve(*puzzle, false)}, {"ct", "adaptive"}, {"stage", "2"}}));
  EXPECT_TRUE(IsAdaptivePuzzle(wrong));
  EXPECT_TRUE(HasMessage(wrong));
  // Reuses the puzzle that was answered wrongly above. Stage 2 is reached by the posted field, and
  // the right cells now earn the cookie and the redirect.
  auto right = Post(&cfg, Form({{"token", puzzle->Token}, {"sig", puzzle->Signature}, {"clicked", Solve(*puzzle)},
                                {"ct", "adaptive"}, {"stage", "2"}, {"redirect", "/shop?id=1"}}));
  EXPECT_TRUE(Cleared(right));
  EXPECT_EQ(ResponseHeader(right, "Location"), "/shop?id=1");
}

TEST(AdaptiveVerify, CustomPuzzlePageCarriesTheStageFields) {
  auto cfg = Config("adaptive");
  cfg.CustomClickPuzzleHTML = "<html><body><p>Mine</p>{{QUARN_INJECT}}</body></html>";
  auto a = MakeJSAnswer(Nonce(), "", false);
  // The post leaves out ct on purpose: the stage fields in the next page must come from the
  // configured mode, not from echoing the form. They also have to survive inside a custom
  // template, or the following answer would be judged as stage 1.
  auto resp = Post(&cfg, Form({{"token", a.token}, {"hless", "0"}}));
  EXPECT_TRUE(IsAdaptivePuzzle(resp));
  EXPECT_NE(resp.body.find("Mine"), std::string::npos);
  EXPECT_NE(resp.body.find("name=\"ct\" value=\"adaptive\""), std::string::npos);
}

// A correct answer shows a result page that names the return path instead of redirecting. With no
// cookie set, the visitor stays subject to the gate, and the CookieInSimulation row shows that
// even a valid cookie would not change that.
TEST(SimulationVerify, PassedAnswerGetsThePageButNoCookie) {
  auto cfg = Config("js_challenge");
  cfg.Simulation = true;
  auto a = MakeJSAnswer(Nonce(), "", false);
  auto resp = Post(&cfg, Form({{"token", a.token}, {"hless", "0"}, {"redirect", "/x"}}));
  EXPECT_EQ(resp.status, 200);
  EXPECT_TRUE(SetCookies(resp).empty());
  EXPECT_EQ(ResponseHeader(resp, "Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_NE(resp.body.find("/x"), std::string::npos);
  EXPECT_FALSE(IsJSPage(resp));
  // The next request is challenged again.
  net::HttpResponse next;
  EXPECT_TRUE(serveChallengeIfNeeded(Request("GET", "/x", BrowserHeaders()), next, &cfg, "203.0.113.5", false, nullptr));
}

TEST(ChallengeVerify, FailedRandomSourceLeavesTheAnswerEmpty) {
  engine::testing::TestEnv t;
  t.failRandom = true;
  auto env = t.Env();
  ChallengeOptions opts;
  opts.env = &env;
  auto cfg = Config("js_challenge");
  // The token "x" is refused, so the handler has to serve a new check, and that needs a fresh
  // nonce. With no random bytes the body stays empty rather than holding a page without a usable
  // token.
  auto resp = Post(&cfg, Form({{"token", "x"}}), opts);
  EXPECT_TRUE(resp.body.empty());
}

}  // namespace
}  // namespace quarn::agent
