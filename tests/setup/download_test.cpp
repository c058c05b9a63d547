// Requests and streamed writes against the loopback HTTPS server: statuses, redirects, time
// limits, broken gzip, the User-Agent, the CA bundle, and what a failure leaves on disk.
#include "setup/fetch_steps.h"
#include "setup/setup_fixture.h"

namespace quarn::setup {
namespace {

using namespace testing;

// Every test starts with no routes and an empty request log, because SetUp clears the server
// before the body registers its own replies. A test then calls a probe or download step against
// url(path) and judges it by the returned value, the file in dir and the requests the server
// logged.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
    // certificates.
    ASSERT_TRUE(sharedCerts().ok()) << "openssl could not make the test CA";
    server().clear();
  }
  TempDir dir{"fetch-download"};
  Lines lines;
  // Built from dir and lines, so it has to stay declared below both: members are initialised in
  // declaration order.
  FetchConfig cfg = configFor(dir.str(), lines);
  std::string url(const std::string& path) { return server().base() + path; }
};

// Runs every reply through the same steps over an existing file. A success must replace that file,
// a failure must leave it as it was, and neither may leave anything else in the directory.
TEST_F(Download, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  const std::string text = "# list\n198.51.100.0/24\n203.0.113.7\n";
  const std::string big(300 << 10, 'x');  // spans many reads
  server().serve("/ok", {200, {}, text});
  server().serve("/missing", {404, {}, "no"});
  server().serve("/denied", {401, {}, "no"});
  server().serve("/moved", {302, {{"Location", "/ok"}}, ""});
  server().serve("/moved-twice", {301, {{"Location", url("/moved")}}, ""});
  // Sends 1000 bytes and then stalls for 30 s, far past the 2 s deadline of a case, so the limit
  // strikes with part of the body already received.
  server().serve("/slow", FixtureReply{200, {}, big, 1000, std::chrono::seconds(30)});
  // Announces 307200 bytes, sends 102400 and ends the connection.
  server().serve("/cut", FixtureReply{200, {}, big, 100 << 10, {}, true});
  server().serve("/gz-ok", {200, {}, Gzip(text)});
  server().serve("/gz-bad", {200, {}, "this is not gzip at all"});
  // Only the two gzip magic bytes, too few for a header, which takes at least ten.
  server().serve("/gz-short", {200, {}, "\x1f\x8b"});
  std::string gz = Gzip(big);
  // The first half keeps the header intact, so the failure comes from a compressed stream that
  // stops early.
  server().serve("/gz-truncated", {200, {}, gz.substr(0, gz.size() / 2)});
  std::string corrupt = gz;
  // Starts past the ten fixed header bytes, so the damage falls on what follows them. XOR with a
  // non-zero value changes each byte it touches.
  for (size_t i = 20; i < 60; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  server().serve("/gz-corrupt", {200, {}, corrupt});

  enum Kind { Text, Gunzip };
  struct Case {
    const char* path;
    Kind kind;
    // Matched as a substring of the message, so a case pins only the part that matters; for /cut
    // that is the method and the start of the URL.
    const char* error;  // empty: success
    std::string want;
  } cases[] = {
      {"/ok", Text, "", text},
      {"/moved", Text, "", text},
      {"/moved-twice", Text, "", text},
      {"/missing", Text, "HTTP 404", ""},
      {"/denied", Gunzip, "HTTP 401", ""},
      {"/slow", Text, "deadline exceeded", ""},
      {"/cut", Text, "GET https://127.0.0.1", ""},
      {"/nowhere", Text, "HTTP 404", ""},
      {"/gz-ok", Gunzip, "", text},
      {"/gz-bad", Gunzip, "gzip: invalid header", ""},
      {"/gz-short", Gunzip, "gzip: invalid header", ""},
      {"/gz-truncated", Gunzip, "unexpected EOF", ""},
      {"/gz-corrupt", Gunzip, "invalid", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto target = dir.path() / "list.txt";
    const std::string old = "old content\n\x01\x02 kept byte for byte";
    // Written again for each case, since a successful one before it has replaced the content.
    WriteFile(target, old);
    domain::Context ctx;
    // The deadline is a point in time, not a duration, so each case needs its own; /slow alone
    // uses up the full two seconds.
    ctx.deadline = std::chrono::system_clock::now() + std::chrono::seconds(2);
    auto n = c.kind == Text ? downloadText(ctx, cfg, url(c.path), target.string())
                            : downloadGunzip(ctx, cfg, url(c.path), target.string());
    if (*c.error == '\0') {
      ASSERT_TRUE(n) << n.error().message;
      // The count is of bytes written, not received: /gz-ok must report the 35 bytes of the
      // unpacked text, whatever the size of the gzip body.
      EXPECT_EQ(*n, static_cast<int64_t>(c.want.size()));
      EXPECT_EQ(ReadFile(target), c.want);
    } else {
      ASSERT_FALSE(n);
      EXPECT_NE(n.error().message.find(c.error), std::string::npos) << n.error().message;
      EXPECT_EQ(ReadFile(target), old);
    }
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  }
}

TEST_F(Download, EveryRequestCarriesTheUserAgentAndProbesFollowRedirects) {
  server().serve("/there", {200, {}, "x"});
  server().serve("/hop", {307, {{"Location", "/there"}}, ""});
  server().serve("/gone", {410, {}, ""});
  domain::Context ctx;
  EXPECT_TRUE(probeURL(ctx, cfg, url("/there")));
  EXPECT_TRUE(probeURL(ctx, cfg, url("/hop")));
  // 410 has a route here, while /unknown has none and gets the server's 404; a probe must say no
  // to both.
  EXPECT_FALSE(probeURL(ctx, cfg, url("/gone")));
  EXPECT_FALSE(probeURL(ctx, cfg, url("/unknown")));
  ASSERT_TRUE(downloadText(ctx, cfg, url("/hop"), (dir.path() / "f").string()));
  std::vector<std::string> methods;
  for (const auto& r : server().requests()) {
    methods.push_back(r.method + " " + r.path);
    EXPECT_EQ(r.userAgent, "Quarn/1.0 (security-data-fetcher)") << r.method << " " << r.path;
  }
  // Each hop of a redirect is logged as a request of its own. Four probes therefore give five HEAD
  // entries, and the one download adds two GET entries, with the method kept across the 307.
  EXPECT_EQ(methods, (std::vector<std::string>{"HEAD /there", "HEAD /hop", "HEAD /there", "HEAD /gone", "HEAD /unknown",
                                               "GET /hop", "GET /there"}));
}

TEST_F(Download, TimeLimitsAndCancellationEndARequest) {
  // A pause after 0 bytes sends the headers at once and then nothing of the body for 30 s.
  server().serve("/stall-head", FixtureReply{200, {}, "abc", 0, std::chrono::seconds(30)});
  // the probe's own limit, far below the context's
  cfg.Sources.ProbeTimeout = std::chrono::milliseconds(300);
  // The answer after 2 s would be a 200, so a false probe can only come from the 300 ms limit.
  server().route("/probe-slow", [](const FixtureRequest&) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return FixtureReply{200, {}, ""};
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probeURL({}, cfg, url("/probe-slow")));
  // the whole-request limit of a GET
  cfg.Sources.GetTimeout = std::chrono::milliseconds(300);
  auto n = downloadText({}, cfg, url("/stall-head"), (dir.path() / "f").string());
  ASSERT_FALSE(n);
  // Leaves out the first letter to match both "Timed out" and "timed out".
  EXPECT_NE(n.error().message.find("imed out"), std::string::npos) << n.error().message;
  // a stop request
  cfg.Sources.GetTimeout = std::chrono::seconds(20);
  // The request limit goes up to 20 s first; at 300 ms it would compete with the stop that comes
  // after 200 ms.
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  domain::Context ctx;
  ctx.stop = stop.get_token();
  n = downloadText(ctx, cfg, url("/stall-head"), (dir.path() / "f").string());
  // Joined before the assertion, because a fatal failure returns from the test and destroying a
  // joinable thread ends the process.
  stopper.join();
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message.find("cancelled"), std::string::npos) << n.error().message;
  // The three calls should need about 0.8 s together. The bound lies below the 20 s request limit
  // and the 30 s stall, so a stop that went unnoticed would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));  // none waited for the stall
  EXPECT_FALSE(existsPath(dir.path() / "f"));
}

TEST_F(Download, OnlyTheConfiguredCAIsTrusted) {
  server().serve("/ok", {200, {}, "x"});
  cfg.Sources.CABundle = sharedCerts().path("other.pem");  // a CA that did not sign the server
  auto n = downloadText({}, cfg, url("/ok"), (dir.path() / "f").string());
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message.find("certificate"), std::string::npos) << n.error().message;
  // Same URL and same server, now with the signing CA: the success shows that the refusal above
  // was due to the bundle alone.
  cfg.Sources.CABundle = sharedCerts().path("ca.pem");
  EXPECT_TRUE(downloadText({}, cfg, url("/ok"), (dir.path() / "f").string()));
}

// A gzip file may hold several members in a row, and a reader that stops after the first would
// write only "first half, ".
TEST_F(Download, GunzipReadsConcatenatedMembers) {
  server().serve("/multi", {200, {}, Gzip("first half, ") + Gzip("second half")});
  auto n = downloadGunzip({}, cfg, url("/multi"), (dir.path() / "f").string());
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(ReadFile(dir.path() / "f"), "first half, second half");
}

TEST_F(Download, WrittenFilesHaveTheUsualMode) {
  server().serve("/ok", {200, {}, "x"});
  // The umask belongs to the whole process, so it is fixed for the expected mode and put back
  // before any assertion can leave the test.
  mode_t old = ::umask(022);
  auto n = downloadText({}, cfg, url("/ok"), (dir.path() / "f").string());
  ::umask(old);
  ASSERT_TRUE(n);
  EXPECT_EQ(fileMode(dir.path() / "f"), "0644");  // 0666 less the umask
}

}  // namespace
}  // namespace quarn::setup
