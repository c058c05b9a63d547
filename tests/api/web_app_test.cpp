// The assembled web application: the route table against its golden listing, the matching
// rules over HTTP with curl, the access and rate steps in place, the request log and the
// setup-mode application.
#include "api/web_app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>

#include "api/auth/jwt.h"
#include "api/handlers/security_data.h"
#include "api/storage.h"
#include "api_fixture.h"
#include "common/log.h"
#include "net/http_server.h"
#include "support/test_support.h"

namespace quarn::api {
namespace {

using testing::Answer;
using testing::Call;

// Tests an assembled WebApp both in process, by passing requests to its route table, and over
// loopback with curl against a real HttpServer. WebAppServer's Start builds the app, serves it and
// collects the request log for NormalApp and SetupModeApp. RateLimitedApp sets up only the app and
// opens no socket, so its tests go through Status rather than Curl. The in-memory user and role
// stores stay shared with the app, which lets a test change a user between two requests. None of
// the apps has a database, so a 500 often serves as proof that a request got past the access
// checks.
constexpr const char* kWebAppSecret = "web-app-secret";

// Tokens in these tests are signed with the same secret that this configuration carries; the two
// must stay equal or signed-in requests would be refused.
config::Config defaults() { return testing::DefaultConfig(kWebAppSecret); }

// The decision broker's type belongs to the control server; the table only asks whether one
// is given.
std::shared_ptr<agentserver::DecisionBroker> someBroker() {
  // Only the address of this int is used. The aliasing constructor pairs it with an empty owner,
  // so the pointer tests as non-null but nothing is ever deleted through it. It must not be
  // dereferenced, since no broker lives there.
  static int token;
  return std::shared_ptr<agentserver::DecisionBroker>(std::shared_ptr<void>(),
                                                      reinterpret_cast<agentserver::DecisionBroker*>(&token));
}

// Makes a concrete path that the pattern matches: "/api/projects/:id/config" becomes
// "/api/projects/P/config" and a "*" becomes "x". Parameter names are taken as letters only, so a
// digit in a name would stay behind in the path.
std::string samplePath(const std::string& pattern) {
  return std::regex_replace(std::regex_replace(pattern, std::regex(":[A-Za-z]+"), "P"), std::regex("\\*"), "x");
}

// One line per route: method, pattern, and the steps a request passes when every check lets
// it through, or the route that answers it first.
std::string listing(const net::Router& r) {
  std::string out;
  auto entries = r.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Entries added with use are not routes and get no line, but i still counts them because
    // answeredBy is an index into the full list.
    if (e.use) continue;
    auto [steps, answeredBy] = r.Trace(e.method, samplePath(e.pattern));
    out += e.method + " " + e.pattern + " |";
    for (const auto& s : steps) out += " " + s;
    // A differing index means another entry catches the sample path before this route, so the
    // golden file makes shadowed routes visible.
    if (answeredBy != static_cast<int>(i)) out += "  (answered by " + entries[answeredBy].pattern + ")";
    out += "\n";
  }
  return out;
}

// Building the table runs no handler, so empty stores and a null third Storage member are enough
// here.
TEST(RouteTable, MatchesTheGoldenListing) {
  WebAppInputs in;
  in.config = defaults();
  in.repo = std::make_shared<Storage>(Storage{std::make_shared<testing::MemoryUsers>(), std::make_shared<testing::MemoryRoles>(), nullptr});
  in.broker = someBroker();
  in.securityData = std::make_shared<SecurityDataHandler>();
  auto app = NewWebApp(in);
  ASSERT_TRUE(app) << app.error().message;
  std::string got = listing((*app)->Routes());
  std::string goldenPath = std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/api/route_table.golden";
  // Any value of the variable, even an empty one, rewrites the golden file. The comparison below
  // then reads back what was just written and passes, so the change has to be judged from the
  // file's diff.
  if (std::getenv("QUARN_UPDATE_GOLDEN")) quarn::testing::WriteFile(goldenPath, got);
  EXPECT_EQ(got, quarn::testing::ReadFile(goldenPath)) << "regenerate with QUARN_UPDATE_GOLDEN=1 after a deliberate change";

  // without the broker and the security-data handler their three routes are not registered
  in.broker = nullptr;
  in.securityData = nullptr;
  std::string reduced = listing((*NewWebApp(in))->Routes());
  // Each route gives one line with one newline, so the difference in newlines is the number of
  // routes that disappeared.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n') - std::count(reduced.begin(), reduced.end(), '\n'), 3);
  EXPECT_EQ(reduced.find("agent-decisions"), std::string::npos);
  EXPECT_EQ(reduced.find("security-data/status"), std::string::npos);
}

// A wildcard origin together with credentials must make NewWebApp return an error that mentions
// cors, instead of an app that fails later in the browser.
TEST(RouteTable, UnusableCORSSettingsStopStartUp) {
  WebAppInputs in;
  in.config = defaults();
  in.config.Server.CORSEnabled = true;
  in.config.Server.CORSAllowOrigins = "*";
  in.config.Server.CORSAllowCredentials = true;
  auto app = NewWebApp(in);
  ASSERT_FALSE(app);
  EXPECT_NE(app.error().message.find("cors"), std::string::npos);
}

// A running application on a loopback port, with a frontend directory of its own.
class WebAppServer : public ::testing::Test {
 protected:
  // Builds the app, then the server, then the base URL. A failed ASSERT leaves only this method:
  // the caller's SetUp carries on, and gtest then skips the test body.
  void Start(WebAppInputs in) {
    // This replaces a requestLog set by the caller. It is called while requests are served on
    // other threads, hence the lock.
    in.requestLog = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logLines.emplace_back(line);
    };
    in.workers = 4;
    auto made = NewWebApp(std::move(in));
    ASSERT_TRUE(made) << made.error().message;
    app = std::move(*made);
    auto options = app->ServerOptions();
    options.threads = 2;
    server = std::make_unique<net::HttpServer>(options, app->Handler());
    // Port 0 lets the system pick a free port, so parallel test runs don't collide. The real
    // address is known only after listening, which is why base is set last.
    ASSERT_TRUE(server->ListenTCP("127.0.0.1:0"));
    server->Start();
    base = "http://" + server->BoundAddress(0);
  }
  void TearDown() override {
    // The server is null when Start failed early. Stopping it here matters because logLines and mu
    // are declared after server and are destroyed before it, while a request still running could
    // write to them.
    if (server) server->Stop();
  }
  // "status body" of one curl request; extra holds curl options.
  std::string Curl(const std::string& extra, const std::string& path) {
    // The -w option appends a space and the status to the body. The path sits in single quotes for
    // the shell and so must not contain one; extra is passed unquoted, and callers quote their own
    // values.
    auto r = quarn::testing::RunCommand("curl -s -o - -w ' %{http_code}' " + extra + " '" + base + path + "'");
    std::string out = r.output;
    // The body may contain spaces but the status has none, so the last space is the cut:
    // {"status":"ok"} 200 turns into 200 {"status":"ok"}.
    size_t sp = out.rfind(' ');
    return out.substr(sp + 1) + " " + out.substr(0, sp);
  }

  // Declared before server so that it outlives it, since the server runs the app's handler.
  std::unique_ptr<WebApp> app;
  std::unique_ptr<net::HttpServer> server;
  std::string base;
  // Guards logLines, which server threads append to and tests read.
  std::mutex mu;
  std::vector<std::string> logLines;
};

class NormalApp : public WebAppServer {
 protected:
  void SetUp() override {
    users = std::make_shared<testing::MemoryUsers>();
    roles = std::make_shared<testing::MemoryRoles>();
    users->Put({"user-1", "ann@example.com", "user"});
    users->Put({"admin-1", "root@example.com", "admin"});
    // The only role anyone holds: user-1 may read P1 but not write to it, and has no access to
    // other projects. The admin has no project role, so its access rests on the admin role alone.
    roles->Set("P1", "user-1", "viewer");
    quarn::testing::WriteFile(frontend.path() / "index.html", "<html>quarn</html>");
    quarn::testing::WriteFile(frontend.path() / "assets" / "app.js", "run()");
    WebAppInputs in;
    in.config = defaults();
    in.config.Server.FrontendPath = frontend.str();
    // The case tables send many requests in a row; with limits on, some could answer 429 instead
    // of the expected status.
    in.config.Server.RateLimitEnabled = false;
    // A loopback address with no listener makes a feed request fail locally, without reaching the
    // network.
    in.config.Updates.FeedURL = "https://127.0.0.1:1";
    in.repo = std::make_shared<Storage>(Storage{users, roles, nullptr});
    Start(std::move(in));
    user = *SignJWT("user-1", "ann@example.com", "user", kWebAppSecret, 1);
    admin = *SignJWT("admin-1", "root@example.com", "admin", kWebAppSecret, 1);
  }
  std::string Bearer(const std::string& token) { return "-H 'Authorization: Bearer " + token + "'"; }

  quarn::testing::TempDir frontend{"webapp-frontend"};
  std::shared_ptr<testing::MemoryUsers> users;
  std::shared_ptr<testing::MemoryRoles> roles;
  std::string user, admin;
};

// The answer both for a handler that fails without a database and for a request no route takes,
// such as an unknown POST.
const std::string kGeneric = R"({"error":"An error occurred. Please try again or contact support.","code":"INTERNAL_ERROR"})";
const std::string kMissing = R"({"error":"missing Authorization header"})";

TEST_F(NormalApp, MatchingOverHTTP) {
  std::string u = Bearer(user), a = Bearer(admin);
  struct Case {
    std::string name, options, path, want;
  } cases[] = {
      {"health without a token", "", "/health", R"(200 {"status":"ok"})"},
      {"version without a token", "", "/api/version", R"(200 {"version":"dev"})"},
      {"case and trailing slash", "", "/API/Version/", R"(200 {"version":"dev"})"},
      {"/apix falls under the /api group", "", "/apix", "401 " + kMissing},
      {"unknown /api GET without a token", "", "/api/no-such-route", "401 " + kMissing},
      {"unknown /api GET with a token: the frontend", u, "/api/no-such-route", "200 <html>quarn</html>"},
      {"token in the query", "", "/api/no-such-route?token=" + user, "200 <html>quarn</html>"},
      {"lower-case scheme", "-H 'Authorization: bearer " + user + "'", "/api/no-such-route?token=" + user,
       R"(401 {"error":"invalid Authorization format"})"},
      {"blank Bearer and a query token", "-H 'Authorization: Bearer    '", "/api/no-such-route?token=" + user,
       "200 <html>quarn</html>"},
      {"client-side route", "", "/projects/42/settings", "200 <html>quarn</html>"},
      {"static file", "", "/assets/app.js", "200 run()"},
      {"unknown POST", "-X POST", "/no-such-route", "500 " + kGeneric},
      {"unknown POST under /api", "-X POST " + u, "/api/no-such-route", "500 " + kGeneric},
      {"OPTIONS gets no preflight answer with CORS off", "-X OPTIONS -H 'Origin: http://a.example' "
       "-H 'Access-Control-Request-Method: GET'", "/health", "500 " + kGeneric},
      {"parameter keeps its case; not a member", u, "/API/PROJECTS/AbC/", R"(403 {"error":"access denied"})"},
      {"viewer reaches a read route", u, "/api/projects/P1/config", "500 " + kGeneric},
      {"viewer's write", "-X PUT " + u, "/api/projects/P1/config", R"(403 {"error":"member access required"})"},
      {"viewer's delete", "-X DELETE " + u, "/api/projects/P1", R"(403 {"error":"owner access required"})"},
      {"admin gate", u, "/api/admin/users", R"(403 {"error":"admin access required"})"},
      {"admin passes every project check", "-X DELETE " + a, "/api/projects/P1", "500 " + kGeneric},
      {"no security-data handler: a GET no route answers", a, "/api/admin/security-data/status", "200 <html>quarn</html>"},
      {"public login route", "-X POST -d '{}'", "/api/login", R"(400 {"error":"email: is required"})"},
  };
  // In these rows a 500 for a project route means every check let the request through and the
  // handler then failed for lack of a database. A 403 means a check stopped it first. Unanswered
  // GETs end at the frontend page, other methods do not.
  for (const auto& tc : cases) EXPECT_EQ(Curl(tc.options, tc.path), tc.want) << tc.name;
  // host routes check the viewer twice; the type catalogue is the one host read without storage
  EXPECT_EQ(Curl(u, "/api/projects/P1/host/trace/types").substr(0, 32), R"(200 [{"category":"process","desc)");
  EXPECT_EQ(Curl(u, "/api/projects/P2/host/trace/types"), R"(403 {"error":"access denied"})");
  // the parameter reached the role lookup as sent
  bool askedAbC = false;
  // Asked holds the lookups of all requests so far, so one match is enough. Had routing folded the
  // parameter's case along with the rest of the path, the lookup would have been for "abc".
  for (const auto& [p, who] : roles->Asked()) askedAbC |= p == "AbC" && who == "user-1";
  EXPECT_TRUE(askedAbC);
}

TEST_F(NormalApp, HeadBodyLimitAndHeaders) {
  // HEAD answers every GET route, without a body
  auto head = quarn::testing::RunCommand("curl -s -I " + base + "/health");
  EXPECT_NE(head.output.find("HTTP/1.1 200"), std::string::npos) << head.output;
  EXPECT_NE(head.output.find("X-Content-Type-Options: nosniff"), std::string::npos);

  // exactly 4 MiB is read and routed (the role check answers); one byte more is refused
  quarn::testing::TempDir dir("webapp-body");
  quarn::testing::WriteFile(dir.path() / "limit", std::string(4 << 20, 'a'));
  quarn::testing::WriteFile(dir.path() / "over", std::string((4 << 20) + 1, 'a'));
  // Ends in "@" so that a file name can follow; --data-binary sends that file byte for byte,
  // without the newline stripping of plain -d.
  std::string put = "-X PUT -H 'Content-Type: application/octet-stream' " + Bearer(user) + " --data-binary @";
  // The viewer may not write, so a 403 from the role check shows that the body of 4194304 bytes
  // was accepted and the request routed.
  EXPECT_EQ(Curl(put + (dir.path() / "limit").string(), "/api/projects/P1/config"),
            R"(403 {"error":"member access required"})");
  EXPECT_EQ(Curl(put + (dir.path() / "over").string(), "/api/projects/P1/config"),
            R"x(413 {"error":"request body too large (at most 4 MiB)","code":"BODY_TOO_LARGE"})x");

  // refusals carry the security headers and no CORS header
  auto refused = quarn::testing::RunCommand("curl -s -D - -o /dev/null " + base + "/api/me");
  EXPECT_NE(refused.output.find("HTTP/1.1 401"), std::string::npos);
  EXPECT_NE(refused.output.find("Cross-Origin-Opener-Policy: same-origin"), std::string::npos);
  // Searching for the common prefix covers the whole family of CORS headers at once.
  EXPECT_EQ(refused.output.find("Access-Control"), std::string::npos);
}

// What the client got wrong is answered as its mistake, never as the server's failure.
TEST_F(NormalApp, ClientMistakesAreRefusedNotFailures) {
  quarn::testing::TempDir dir("webapp-head");
  // a request head over 64 KiB, sent from a file so that no shell limit cuts it
  quarn::testing::WriteFile(dir.path() / "big.h", "X-Big: " + std::string(65 << 10, 'a') + "\n");
  // The value alone has 66560 bytes, above the limit of 65536, so the outcome does not depend on
  // which other headers curl adds.
  EXPECT_EQ(Curl("-H @" + (dir.path() / "big.h").string(), "/health"),
            R"x(431 {"error":"request header fields too large (at most 64 KiB)","code":"HEADERS_TOO_LARGE"})x");
  std::string u = Bearer(user);
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/api/users/search?email=ab%FFcd", R"(400 {"error":"query parameter \"email\" is not valid UTF-8","code":"INVALID_QUERY"})"},
      {"/api/projects/P1/dashboard/logs?search=%C3%28", R"(400 {"error":"query parameter \"search\" is not valid UTF-8","code":"INVALID_QUERY"})"},
      {"/api/projects/P1/host/status?agent_id=1%27%20OR%201=1", R"(400 {"error":"query parameter \"agent_id\" must be a UUID","code":"INVALID_QUERY"})"},
      {"/api/projects/P1/host/status?host_id=nope", R"(400 {"error":"query parameter \"host_id\" must be a UUID","code":"INVALID_QUERY"})"},
      {"/api/fleet/agents?project=P1", R"(400 {"error":"query parameter \"project\" must be a UUID","code":"INVALID_QUERY"})"},
      {"/api/projects/P1/overview?waf_agent_id=x", R"(400 {"error":"query parameter \"waf_agent_id\" must be a UUID","code":"INVALID_QUERY"})"},
      {"/api/fleet/agents?kind=%FF", R"(400 {"error":"query parameter \"kind\" is not valid UTF-8","code":"INVALID_QUERY"})"},
  };
  // The user is signed in and a viewer of P1, so neither the sign-in nor the role check hides the
  // answer about the query parameter.
  for (const auto& c : cases) EXPECT_EQ(Curl(u, c.path), c.want) << c.path;
  // without a token the sign-in check answers first
  EXPECT_EQ(Curl("", "/api/fleet/agents?project=P1"), "401 " + kMissing);
}

TEST_F(NormalApp, RequestLogShowsTheFinalStatus) {
  Curl("-X POST", "/no-such-route");
  Curl("", "/apix");
  std::lock_guard lock(mu);
  // The curl calls run one after the other, so the lines come in request order, and both must be
  // written by the time curl returns.
  ASSERT_EQ(logLines.size(), 2u);
  // The last column keeps the router's own error text, though the client saw only the generic
  // message.
  EXPECT_TRUE(std::regex_match(logLines[0], std::regex(
                  R"(\d\d:\d\d:\d\d \| 500 \| [0-9.]+(ns|µs|ms|s) \| 127\.0\.0\.1 \| POST \| /no-such-route \| Cannot POST /no-such-route\n)")))
      << logLines[0];
  // A refusal by the sign-in check is an ordinary answer, so the error column stays empty.
  EXPECT_TRUE(std::regex_match(logLines[1], std::regex(R"(\d\d:\d\d:\d\d \| 401 \| .* \| GET \| /apix \| \n)"))) << logLines[1];
}

// Both tokens were signed in SetUp and are never renewed. The admin token still claims the admin
// role after the demotion, so the new answers can come only from looking the user up again on each
// request.
TEST_F(NormalApp, DeletedUserAndDemotedAdminLoseAccessOnTheNextRequest) {
  auto get = [&](const std::string& token, const std::string& path) {
    return Call(app->Routes(), "GET", path, {{"Authorization", "Bearer " + token}});
  };
  // past the gate: the handler asks the release feed, where nothing listens
  EXPECT_EQ(get(admin, "/api/admin/updates/version").status, 503);
  // Put under the same ID replaces the stored user with one whose role is plain user.
  users->Put({"admin-1", "root@example.com", "user"});
  Answer demoted = get(admin, "/api/admin/updates/version");
  EXPECT_EQ(demoted.status, 403);
  EXPECT_EQ(demoted.body, R"({"error":"admin access required"})");
  // and the project checks stop waving them through
  EXPECT_EQ(get(admin, "/api/projects/P1/config").body, R"({"error":"access denied"})");
  users->Remove("admin-1");
  EXPECT_EQ(get(admin, "/api/me").body, R"({"error":"invalid token"})");
}

class RateLimitedApp : public WebAppServer {
 protected:
  void SetUp() override {
    users = std::make_shared<testing::MemoryUsers>();
    roles = std::make_shared<testing::MemoryRoles>();
    users->Put({"user-1", "ann@example.com", "user"});
    roles->Set("P1", "user-1", "viewer");
    WebAppInputs in;
    in.config = defaults();
    in.config.Server.RateLimitEnabled = true;
    // Limits this small are used up by a few calls: the fourth agent request, the third write and
    // the third read must be refused.
    in.config.Server.RateLimitAgentMax = 3;
    in.config.Server.RateLimitWriteMax = 2;
    in.config.Server.RateLimitReadMax = 2;
    in.repo = std::make_shared<Storage>(Storage{users, roles, nullptr});
    // The app and the token signing share one manual clock, so the token is valid in the app's
    // time and a window passes without waiting.
    in.clock = clock.AsClock();
    in.requestLog = [](std::string_view) {};
    app = std::move(*NewWebApp(std::move(in)));
    user = *SignJWT("user-1", "ann@example.com", "user", kWebAppSecret, 1, clock.AsClock());
  }
  // Sends one request straight to the route table and returns the status. Passing false for
  // signedIn leaves the Authorization header out, as the agent routes and the health probe need
  // here.
  int Status(const std::string& method, const std::string& path, bool signedIn = true) {
    net::HeaderList h;
    if (signedIn) h.emplace_back("Authorization", "Bearer " + user);
    return Call(app->Routes(), method, path, h).status;
  }
  ManualClock clock;
  std::shared_ptr<testing::MemoryUsers> users;
  std::shared_ptr<testing::MemoryRoles> roles;
  std::string user;
};

TEST_F(RateLimitedApp, ClassesInTheirPlaces) {
  // both agent groups draw on one count per IP (no key: the host-key check answers 401)
  EXPECT_EQ(Status("POST", "/api/internal/host/ingest", false), 401);
  EXPECT_EQ(Status("GET", "/api/internal/waf/bundle", false), 401);
  EXPECT_EQ(Status("POST", "/api/internal/waf/ingest", false), 401);
  EXPECT_EQ(Status("POST", "/api/internal/host/ingest", false), 429);

  // a role check refuses before the rate class counts
  // (this application has no database: only routes that need none run their handler)
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Status("PUT", "/api/projects/P1/config"), 403);
  EXPECT_EQ(Status("POST", "/api/projects"), 500);
  EXPECT_EQ(Status("POST", "/api/projects"), 500);
  // The third counted write, on another route and with another method, is refused, so writes share
  // a count across routes.
  EXPECT_EQ(Status("DELETE", "/api/fleet/agents/a2"), 429);

  // reads have their own count; the health probe none
  EXPECT_EQ(Status("GET", "/api/country-codes"), 200);
  EXPECT_EQ(Status("GET", "/api/projects/P1/config"), 500);
  // The two reads above used up the read count, even though one succeeded and the other failed.
  EXPECT_EQ(Status("GET", "/api/fleet/agents"), 429);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Status("GET", "/health", false), 200);

  // After a minute the read count starts afresh, so the next read reaches its handler and fails
  // there with 500 instead of 429.
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(Status("GET", "/api/projects"), 500);
}

class SetupModeApp : public WebAppServer {
 protected:
  // No Storage is given, only the configuration and the wizard's directory, and the test asserts
  // first that this yields setup mode.
  void SetUp() override {
    quarn::testing::WriteFile(web.path() / "index.html", "<html>wizard</html>");
    WebAppInputs in;
    in.config = defaults();
    in.setupWebDir = web.str();
    Start(std::move(in));
  }
  quarn::testing::TempDir web{"webapp-setup"};
};

TEST_F(SetupModeApp, OnlyTheWizardAnswers) {
  ASSERT_TRUE(app->SetupMode());
  const std::string gate = R"(503 {"error":"setup_required","redirect":"/setup"})";
  struct Case {
    std::string options, path, want;
  } cases[] = {
      {"", "/api/setup/status", R"(200 {"needs_setup":true,"phase":"config"})"},  // the wizard's own route
      {"", "/api/projects", gate},
      {"-X POST -d '{}'", "/api/login", gate},
      {"-X DELETE", "/API/anything/", gate},
      {"", "/health", R"(200 {"status":"setup_required"})"},
      {"", "/health/ready", R"(503 {"status":"setup_required"})"},
      {"", "/some/page", "200 <html>wizard</html>"},
      {"", "/", "200 <html>wizard</html>"},
  };
  // The gate covers API paths whether or not a route exists, with case ignored. Health stays 200
  // for a live process while readiness reports 503, and other GET paths get the wizard page.
  for (const auto& tc : cases) EXPECT_EQ(Curl(tc.options, tc.path), tc.want) << tc.path;
}

}  // namespace
}  // namespace quarn::api
