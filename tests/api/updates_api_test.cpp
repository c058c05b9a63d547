// Software updates against a loopback HTTPS release feed (python3 over a CA made with openssl,
// trusted through the updates CA-bundle setting): the three admin routes through the route
// table, and the server's own update with its installation step pointed at a test target.
#include "api/handlers/updates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agentserver/commands.h"
#include "api/auth/jwt.h"
#include "api/storage.h"
#include "api/web_app.h"
#include "api_fixture.h"
#include "repository/repository.h"
#include "support/pg_database.h"
#include "support/test_certs.h"
#include "support/test_support.h"
#include "updater/file_server.h"
#include "updater/updater.h"

namespace quarn::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarn::testing::Certs;
using quarn::testing::FileServer;
using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::ScopedTmpDir;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

// app() puts this key in the configuration and as() signs its tokens with it. The two must agree,
// or requests sent as the administrator would fail authentication.
constexpr const char* kSecret = "updates-secret-0123456789abcdef";
// The one answer expected for eight different feed failures, so the body does not tell the client
// which of them happened.
const std::string kUnreachable = R"({"error":"could not reach releases server"})";

// Hands the request straight to the router's Serve, so no listening socket is needed, and returns
// what the tests compare. Leaving headers out makes the request unauthenticated.
testing::Answer send(const net::Router& r, const std::string& method, const std::string& target,
                     const std::string& body, net::HeaderList headers = {}) {
  net::HttpRequest req;
  req.method = method;
  req.target = target;
  req.headers = std::move(headers);
  // With an empty body the header is left out too, so the "no body" case is a bare POST without a
  // content type.
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  req.peer.address = "127.0.0.1:40000";
  net::HttpResponse resp;
  r.Serve(req, resp);
  return {resp.status, resp.body, resp.headers};
}

// Counts direct children only and throws if dir does not exist. The update tests use it to show
// that no downloaded file stays behind.
size_t entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// A directory on tmpfs, a file system other than the one the test targets live on.
class ShmDir {
 public:
  // The process id keeps test processes running side by side apart, and create_directories accepts
  // a directory that is already there.
  ShmDir() : path_(fs::path("/dev/shm") / ("quarn-updates-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~ShmDir() {
    // The error_code overload reports a failure here instead of throwing, which would end the
    // process if it escaped a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Holds an https feed and a plain http one, and builds manifests whose server entry matches the
// file really on offer. Derived fixtures add either the whole route table or a handler with its
// own small router.
class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PEER(quarn::testing::HavePython(), "python3 (Debian python3)");
    QUARN_REQUIRE_PEER(certs.ok(), "openssl (Debian openssl)");
    ASSERT_TRUE(feed.Ready());
    feed.Put("quarn-server", release);
    WriteFile(scratch.path() / "release", release);
    // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the
    // digest. Taking it from another program checks the updater's own hashing independently.
    // serverEntry() depends on this value, so it must be set before a manifest is built.
    digest = RunCommand("sha256sum " + (scratch.path() / "release").string()).output.substr(0, 64);
    ASSERT_EQ(digest.size(), 64u);
    ASSERT_TRUE(plain.Ready());
    // This manifest is complete and its binaries still point at the https feed. When a test of the
    // plain feed gets a 503, the cause is therefore the scheme and not the content.
    plain.Put("latest.json", manifest("1.1.0", serverEntry()).dump());  // a good manifest, over http
  }

  // The working baseline. Failure cases copy it and change one setting, so that setting alone
  // explains the different answer.
  config::UpdatesConfig feedConfig() const {
    config::UpdatesConfig f;
    f.FeedURL = feed.Base();
    f.CABundle = certs.path("ca.pem");
    f.ManifestTimeoutSec = 30;
    f.DownloadTimeoutSec = 60;
    return f;
  }

  // A manifest of version with the three executables; the server's entry as given.
  json manifest(const std::string& version, json server) const {
    // The nested pairs become JSON objects. The two agent executables are never put on the feed,
    // yet the agent routes answer 200 for them, because those routes pass the entry on and do not
    // download it.
    return {{"version", version},
            {"released_at", "2026-12-01T10:00:00Z"},
            {"changelog", "Fixes"},
            {"binaries",
             {{"server", std::move(server)},
              {"waf-agent", {{"url", feed.URL("quarn-waf")}, {"sha256", "aa"}}},
              {"host-agent", {{"url", feed.URL("quarn-host")}, {"sha256", "bb"}}}}}};
  }
  // Reads digest when called, so it gives a usable entry only after SetUp has filled it.
  json serverEntry() const { return {{"url", feed.URL("quarn-server")}, {"sha256", digest}}; }
  // The same feed over plain http, directly or through a redirect from the https feed.
  config::UpdatesConfig plainFeed() const {
    auto f = feedConfig();
    f.FeedURL = plain.Base();
    return f;
  }
  config::UpdatesConfig redirectedFeed() const {
    // Calling this also prepares the feed: it stores the address that via/latest.json is
    // redirected to. The first hop is https with a trusted certificate, and only the second is
    // plain http.
    feed.Put("via/latest.json.redirect", plain.URL("latest.json"));
    auto f = feedConfig();
    f.FeedURL = feed.Base() + "/via";
    return f;
  }
  // Replaces the manifest in place. Tests call it repeatedly against one running app and expect
  // the new content at once, so a manifest cached between requests would break them.
  void publish(const json& m) const { feed.Put("latest.json", m.dump()); }

  Certs certs;
  // Must stay below certs, since members are initialised in declaration order and these paths come
  // from it.
  FileServer feed{certs.path("srv.pem"), certs.path("srv.key")};
  FileServer plain;
  TempDir scratch{"updates-scratch"};
  // 200,017 bytes: a long shell comment, a newline and one echo command. The tests compare the
  // installed file with this whole string, so a truncated copy would show.
  std::string release = std::string(200'000, '#') + "\necho new server\n";
  std::string digest;
};

// The routes as the route table registers them: an administrator, a plain user, no control server.
class UpdatesRoutes : public UpdatesTest {
 protected:
  // Builds the application from in-memory users and roles, without a database. On failure it
  // records the error and returns null, so callers assert the pointer before they use it.
  std::unique_ptr<WebApp> app(const config::UpdatesConfig& feedSettings) {
    auto users = std::make_shared<testing::MemoryUsers>();
    users->Put({"admin-1", "root@example.com", "admin"});
    users->Put({"user-1", "ann@example.com", "user"});
    WebAppInputs in;
    in.config = testing::DefaultConfig(kSecret);
    // The loops send many requests from one peer address, and a limiter could answer in place of
    // the route under test.
    in.config.Server.RateLimitEnabled = false;
    in.config.Updates = feedSettings;
    // The running version that the manifests are compared with: publishing 1.0.0 means nothing
    // new, and another string means an update.
    in.version = "1.0.0";
    in.commands = agentserver::NoAgentCommands();
    in.repo = std::make_shared<Storage>(Storage{users, std::make_shared<testing::MemoryRoles>(), nullptr});
    in.requestLog = [](std::string_view) {};
    auto made = NewWebApp(std::move(in));
    EXPECT_TRUE(made) << made.error().message;
    return made ? std::move(*made) : nullptr;
  }
  net::HeaderList as(const char* id, const char* email, const char* role) const {
    // The ids, emails and roles passed in match the users that app() stores, so the token and the
    // user record agree.
    return {{"Authorization", "Bearer " + *SignJWT(id, email, role, kSecret, 1)}};
  }
  net::HeaderList admin() const { return as("admin-1", "root@example.com", "admin"); }
};

// The feed is healthy and the body valid, so a refusal can come only from the access check.
// Without a token the answer is 401, and with a valid token of a plain user it is 403.
TEST_F(UpdatesRoutes, AdministratorsOnly) {
  publish(manifest("1.1.0", serverEntry()));
  auto a = app(feedConfig());
  ASSERT_TRUE(a);
  for (auto [method, path] : {std::pair{"GET", "/api/admin/updates/version"},
                              std::pair{"POST", "/api/admin/updates/apply-server"},
                              std::pair{"POST", "/api/admin/updates/apply-agents"}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(send(a->Routes(), method, path, "").status, 401);
    auto user = send(a->Routes(), method, path, R"({"kind":"waf"})", as("user-1", "ann@example.com", "user"));
    EXPECT_EQ(user.status, 403);
    EXPECT_EQ(user.body, R"({"error":"admin access required"})");
  }
}

// Bodies are compared as text, so key order counts. Inside binaries the keys are in alphabetical
// order, as the JSON library sorts them, while the outer document has a fixed order of its own.
TEST_F(UpdatesRoutes, VersionDocument) {
  auto a = app(feedConfig());
  ASSERT_TRUE(a);
  const std::string bins = R"({"host-agent":{"url":")" + feed.URL("quarn-host") + R"(","sha256":"bb"},"server":{"url":")" +
                           feed.URL("quarn-server") + R"(","sha256":")" + digest + R"("},"waf-agent":{"url":")" +
                           feed.URL("quarn-waf") + R"(","sha256":"aa"}})";
  auto doc = [&](const std::string& latest, const std::string& released, const std::string& changelog, bool available,
                 const std::string& binaries) {
    return R"({"current_version":"1.0.0","waf_current_version":"","host_current_version":"","waf_agents":[],)"
           R"("host_agents":[],"latest_version":")" +
           latest + R"(","released_at":")" + released + R"(","changelog":")" + changelog +
           R"(","update_available":)" + (available ? "true" : "false") + R"(,"binaries":)" + binaries + "}";
  };
  // update_available is a test for inequality, not for a higher number: against 1.0.0, both 1.1.0
  // and 0.9.0 give true, and so does a manifest without a version. Absent text fields come out as
  // empty strings and absent binaries as null.
  struct Case {
    const char* name;
    json manifest;
    std::string want;
  } cases[] = {
      {"newer", manifest("1.1.0", serverEntry()), doc("1.1.0", "2026-12-01T10:00:00Z", "Fixes", true, bins)},
      {"the running version", manifest("1.0.0", serverEntry()), doc("1.0.0", "2026-12-01T10:00:00Z", "Fixes", false, bins)},
      {"an older one is an update too", manifest("0.9.0", serverEntry()),
       doc("0.9.0", "2026-12-01T10:00:00Z", "Fixes", true, bins)},
      {"differs only in case", manifest("1.0.0-RC", serverEntry()), doc("1.0.0-RC", "2026-12-01T10:00:00Z", "Fixes", true, bins)},
      {"no binaries, other keys", json{{"version", "1.0.0"}, {"notes", "x"}}, doc("1.0.0", "", "", false, "null")},
      {"empty object", json::object(), doc("", "", "", true, "null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.manifest);
    auto r = send(a->Routes(), "GET", "/api/admin/updates/version", "", admin());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
}

TEST_F(UpdatesRoutes, FeedFailuresAre503OnEveryRoute) {
  uint16_t closedPort = 0;
  // Binding a port and closing it again yields a number on which nothing listens, so a connection
  // there is refused.
  int fd = quarn::testing::ListenLoopback(closedPort);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto untrusted = feedConfig();
  // The feed and manifest stay good and only the trust setting changes, so the 503 must come from
  // certificate verification.
  untrusted.CABundle = "";
  auto refused = feedConfig();
  refused.FeedURL = "https://127.0.0.1:" + std::to_string(closedPort);
  struct Case {
    const char* name;
    std::optional<std::string> latest;  // none: the feed answers 404
    config::UpdatesConfig settings;
  } cases[] = {
      {"404", std::nullopt, feedConfig()},
      {"not JSON", "<html>down for maintenance</html>", feedConfig()},
      {"a key of the wrong type", R"({"version":["1.1.0"]})", feedConfig()},
      {"binaries of the wrong type", R"({"version":"1.1.0","binaries":"server"})", feedConfig()},
      {"CA not in the bundle", manifest("1.1.0", serverEntry()).dump(), untrusted},
      {"nothing listening", manifest("1.1.0", serverEntry()).dump(), refused},
      {"a plain http feed", manifest("1.1.0", serverEntry()).dump(), plainFeed()},
      {"an https feed sent on to plain http", manifest("1.1.0", serverEntry()).dump(), redirectedFeed()},
  };
  // The settings are fixed when the app is built, hence a new one for each case. The loop changes
  // latest.json only at the top of the https feed. The redirect and the plain feed's manifest stay
  // as they were prepared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.latest) {
      feed.Put("latest.json", *c.latest);
    } else {
      feed.Remove("latest.json");
    }
    auto a = app(c.settings);
    ASSERT_TRUE(a);
    for (auto [method, path] : {std::pair{"GET", "/api/admin/updates/version"},
                                std::pair{"POST", "/api/admin/updates/apply-server"},
                                std::pair{"POST", "/api/admin/updates/apply-agents"}}) {
      // The body names a valid kind so that apply-agents gets past its own checks and reaches the
      // feed. The other two routes take no notice of it.
      auto r = send(a->Routes(), method, path, R"({"kind":"waf"})", admin());
      EXPECT_EQ(r.status, 503) << path;
      EXPECT_EQ(r.body, kUnreachable) << path;
    }
    // the body is judged before the feed is asked
    auto bad = send(a->Routes(), "POST", "/api/admin/updates/apply-agents", "{", admin());
    // The feed is failing at this point, so a 400 in place of the 503 proves the order of the two
    // checks.
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error":"invalid body"})");
  }
}

// A plain http feed serves only where the setting allows it (a local test feed).
TEST_F(UpdatesRoutes, PlainHTTPOnlyWhenAllowed) {
  // These are the same two configurations that are answered 503 in the failure table. Only the
  // flag differs, and it has to cover the redirect target as well as the first address.
  for (auto settings : {plainFeed(), redirectedFeed()}) {
    settings.AllowHTTP = true;
    auto a = app(settings);
    ASSERT_TRUE(a);
    auto r = send(a->Routes(), "GET", "/api/admin/updates/version", "", admin());
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

// An agent is sent the executable of its own kind only: the other kind's would replace it with
// a program it is not.
class UpdatesToAgents : public UpdatesRoutes {
 protected:
  // Takes the place of the control server and accepts whatever is pushed, so that an agent counts
  // as connected. A push that the handler should have refused is then visible in sent.
  class Recorder : public agentserver::AgentUpdater {
   public:
    int BroadcastSelfUpdate(const std::string&, const std::string&, const std::string&, const std::string&) override {
      return 0;
    }
    std::vector<agentserver::ConnectedAgentInfo> GetConnectedAgentsByKind(const std::string&) const override {
      return {};
    }
    std::string GetConnectedVersionByKind(const std::string&) const override { return ""; }
    bool PushSelfUpdateToAgent(const std::string& id, const std::string&, const std::string& url,
                               const std::string&) override {
      sent.push_back(id + " " + url);
      return true;
    }
    std::vector<std::string> sent;
  };
};

TEST_F(UpdatesToAgents, OnlyTheAgentsOwnKind) {
  // Declared before the repository so that it is destroyed after it.
  std::unique_ptr<quarn::testing::PgDatabase> db;
  QUARN_REQUIRE_PG(db, "updates_kind");
  domain::Context ctx;
  auto made = repository::Repository::New(ctx, db->DSN());
  ASSERT_TRUE(made) << made.error().message;
  std::shared_ptr<repository::Repository> repo = std::move(*made);
  auto owner = repo->User.CreateWithRole(ctx, "kind-owner@example.test", "-", "O", "admin");
  ASSERT_TRUE(owner);
  auto project = repo->Project.Create(ctx, owner->ID, "Shop", "kind", "");
  ASSERT_TRUE(project);
  // The agent stored as "ebpf" is the one the API calls "host": the expected answers below name it
  // a host agent, and a request must say "host" to update it.
  auto waf = repo->EBPF.RegisterAgentKind(ctx, owner->ID, project->ID, "gate", "", "waf");
  auto host = repo->EBPF.RegisterAgentKind(ctx, owner->ID, project->ID, "box", "", "ebpf");
  ASSERT_TRUE(waf && host);
  publish(manifest("1.1.0", serverEntry()));
  // The handler is wired by hand and reached without the route table, so the requests below carry
  // no token.
  UpdatesHandler h;
  h.CurrentVersion = "1.0.0";
  h.Feed = feedConfig();
  h.Repo = NewStorage(repo);
  auto recorder = std::make_shared<Recorder>();
  h.AgentServer = recorder;
  // The handler lives on the stack, so the shared pointer gets a deleter that does nothing. h is
  // declared before the router and therefore outlives it.
  auto handler = std::shared_ptr<UpdatesHandler>(&h, [](UpdatesHandler*) {});
  // An error that escapes the handler becomes a 500, a status none of the cases expects.
  net::Router router{[](net::Ctx& c, const Error&) { c.Response().status = 500; }};
  router.Add("POST", "/apply", {Handle(handler, &UpdatesHandler::ApplyAgentsUpdate, "apply")});
  // Each agent is asked for once with the wrong kind and once with its own. The mismatch is a 409
  // that names both kinds, and an unknown id is a 404.
  struct Case {
    std::string agent, kind;
    int status;
    std::string body;
  } cases[] = {
      {waf->ID, "host", 409, R"({"error":"agent )" + waf->ID + R"( is a waf agent, not host","code":"AGENT_KIND_MISMATCH"})"},
      {host->ID, "waf", 409, R"({"error":"agent )" + host->ID + R"( is a host agent, not waf","code":"AGENT_KIND_MISMATCH"})"},
      {"00000000-0000-0000-0000-000000000000", "waf", 404, R"({"error":"agent not found"})"},
      {waf->ID, "waf", 200, R"({"ok":true,"version":"1.1.0","count":1})"},
      {host->ID, "host", 200, R"({"ok":true,"version":"1.1.0","count":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.kind);
    auto r = send(router, "POST", "/apply", json{{"agent_id", c.agent}, {"kind", c.kind}}.dump());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Five requests, two pushes: the refused ones sent nothing, and each agent got the address of
  // its own executable.
  EXPECT_EQ(recorder->sent, (std::vector<std::string>{waf->ID + " " + feed.URL("quarn-waf"),
                                                      host->ID + " " + feed.URL("quarn-host")}));
  repo->Close();
}

TEST_F(UpdatesRoutes, AgentsWithoutAControlServer) {
  auto a = app(feedConfig());
  ASSERT_TRUE(a);
  // An entry that is missing and one with an empty url must give the same 400, and neither may
  // affect the other kind.
  auto noHost = manifest("1.1.0", serverEntry());
  noHost["binaries"].erase("host-agent");
  auto emptyHostURL = manifest("1.1.0", serverEntry());
  emptyHostURL["binaries"]["host-agent"]["url"] = "";
  // An empty agent_id means all agents of the kind, and reaching nobody is still a success with
  // count 0. Unlike the server's update, publishing the running version 1.0.0 does not end the
  // request early. A missing body is an invalid one, while "{}" parses and fails on the kind.
  struct Case {
    const char* name;
    json manifest;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"broadcast reaches nobody", manifest("1.1.0", serverEntry()), R"({"kind":"waf"})", 200,
       R"({"ok":true,"version":"1.1.0","count":0})"},
      {"host agents, the running version too", manifest("1.0.0", serverEntry()), R"({"agent_id":"","kind":"host"})", 200,
       R"({"ok":true,"version":"1.0.0","count":0})"},
      {"one agent that is not connected", manifest("1.1.0", serverEntry()), R"({"agent_id":"a-1","kind":"host"})", 404,
       R"({"error":"agent not connected"})"},
      {"no host-agent entry", noHost, R"({"kind":"host"})", 400, R"({"error":"no host-agent binary in manifest"})"},
      {"empty host-agent url", emptyHostURL, R"({"kind":"host"})", 400, R"({"error":"no host-agent binary in manifest"})"},
      {"the waf entry is still there", noHost, R"({"kind":"waf"})", 200, R"({"ok":true,"version":"1.1.0","count":0})"},
      {"not JSON", manifest("1.1.0", serverEntry()), "kind=waf", 400, R"({"error":"invalid body"})"},
      {"a list", manifest("1.1.0", serverEntry()), "[]", 400, R"({"error":"invalid body"})"},
      {"kind of the wrong type", manifest("1.1.0", serverEntry()), R"({"kind":1})", 400, R"({"error":"invalid body"})"},
      {"no body", manifest("1.1.0", serverEntry()), "", 400, R"({"error":"invalid body"})"},
      {"no kind", manifest("1.1.0", serverEntry()), "{}", 400, R"({"error":"kind must be \"waf\" or \"host\""})"},
      {"another kind", manifest("1.1.0", serverEntry()), R"({"kind":"ebpf"})", 400,
       R"({"error":"kind must be \"waf\" or \"host\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.manifest);
    auto r = send(a->Routes(), "POST", "/api/admin/updates/apply-agents", c.body, admin());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
}

// The server's own update, with the installation aimed at a target of the test's instead of
// the running executable; downloads land on tmpfs, the target on the disk.
class ServerUpdate : public UpdatesTest {
 protected:
  void SetUp() override {
    UpdatesTest::SetUp();
    // A failed assertion or a skip in the base SetUp returns only from that function, so this one
    // has to stop by itself.
    if (HasFatalFailure() || IsSkipped()) return;
    struct stat a {}, b {};
    ASSERT_EQ(::stat(shm.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(targets.str().c_str(), &b), 0);
    // A rename cannot cross file systems. If both directories shared a device, the installation
    // test would pass even with an installer that merely renames the download.
    ASSERT_NE(a.st_dev, b.st_dev) << "tmpfs and the test directory share a file system";
    target = targets.path() / "quarn";
    WriteFile(target, oldImage);
    handler = std::make_shared<UpdatesHandler>();
    handler->CurrentVersion = "1.0.0";
    handler->Feed = feedConfig();
    // Takes the place of the step that would replace and restart the running program. The real
    // Install runs, but on the test's target, and nothing is executed.
    handler->InstallAndExec = [this](const std::string& downloaded, std::chrono::milliseconds delay) {
      // Recorded before Install runs, so a failed attempt is counted too.
      installs.push_back({downloaded, delay});
      return updater::Install(downloaded, target.string());
    };
    router.Add("POST", "/apply-server", {Handle(handler, &UpdatesHandler::ApplyServerUpdate, "apply-server")});
  }
  testing::Answer apply() { return send(router, "POST", "/apply-server", "{\"ignored\":true}"); }

  TempDir targets{"updates-target"};  // before TMPDIR moves: test directories follow it
  ShmDir shm;
  // Points temporary files at tmpfs, which is where the handler's download then lands. It needs
  // shm to exist already, so it is declared after it.
  ScopedTmpDir tmpdir{shm.path().string()};
  fs::path target;
  std::string oldImage = "old image";
  std::shared_ptr<UpdatesHandler> handler;
  net::Router router{[](net::Ctx& c, const Error&) { c.Response().status = 500; }};
  std::vector<std::pair<std::string, std::chrono::milliseconds>> installs;
};

// Covers requests that end before the installation step: nothing newer to fetch is a 200, an
// unusable manifest entry a 400, and a failed or mismatching download a 500.
TEST_F(ServerUpdate, NothingToInstall) {
  std::string upper = digest;
  // The right digest in capitals. The comparison is exact, so it is refused, and the message shows
  // both spellings. The cast avoids passing a negative char to toupper.
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  auto emptyURL = manifest("1.1.0", {{"url", ""}, {"sha256", digest}});
  auto noServer = manifest("1.1.0", serverEntry());
  noServer["binaries"].erase("server");
  struct Case {
    const char* name;
    json manifest;
    int status;
    std::string want;
  } cases[] = {
      {"already up to date", manifest("1.0.0", serverEntry()), 200, R"({"ok":true,"message":"already up to date"})"},
      {"no server entry", noServer, 400, R"({"error":"no server binary in manifest"})"},
      {"no binaries at all", json{{"version", "1.1.0"}}, 400, R"({"error":"no server binary in manifest"})"},
      {"empty url", emptyURL, 400, R"({"error":"no server binary in manifest"})"},
      {"digest in upper case", manifest("1.1.0", {{"url", feed.URL("quarn-server")}, {"sha256", upper}}), 500,
       R"({"error":"download failed: sha256 mismatch: got )" + digest + ", want " + upper + R"("})"},
      {"a different file", manifest("1.1.0", {{"url", feed.URL("quarn-server")}, {"sha256", std::string(64, '0')}}),
       500, R"({"error":"download failed: sha256 mismatch: got )" + digest + ", want " + std::string(64, '0') + R"("})"},
      {"download not found", manifest("1.1.0", {{"url", feed.URL("missing")}, {"sha256", digest}}), 500,
       R"({"error":"download failed: download returned 404 for )" + feed.URL("missing") + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.manifest);
    auto r = apply();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
    // Checked after each case, so a leftover is blamed on the request that caused it. A mismatch
    // is found only once the file has been downloaded, so that path has something to remove.
    EXPECT_EQ(entries(shm.path()), 0u) << "a download was left behind";
  }
  EXPECT_TRUE(installs.empty());
  EXPECT_EQ(ReadFile(target), oldImage);
}

// An older release is installed like a newer one: rolling back goes through the feed.
TEST_F(ServerUpdate, InstallsAcrossFileSystemsThenAnswers) {
  publish(manifest("0.9.0", serverEntry()));
  auto r = apply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"message":"installing 0.9.0 and restarting…","version":"0.9.0"})");
  ASSERT_EQ(installs.size(), 1u);
  // The handler asks for a delay of half a second. The hook only records it, so the test does not
  // wait.
  EXPECT_EQ(installs[0].second, std::chrono::milliseconds(500));
  // Confirms that the download really lay on tmpfs, and so that this installation crossed file
  // systems.
  EXPECT_EQ(fs::path(installs[0].first).parent_path(), shm.path());
  EXPECT_EQ(ReadFile(target), release);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and set-id bits, so an unexpected extra
  // bit fails as well.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(target.string() + ".new"));
  EXPECT_TRUE(fs::exists(installs[0].first));  // copied, not moved
}

TEST_F(ServerUpdate, FailedInstallationKeepsTheOldExecutableAndSaysSo) {
  publish(manifest("1.1.0", serverEntry()));
  // Puts a directory where the installer wants to open its new file, so the open fails. The child
  // inside keeps a plain rmdir from clearing it.
  fs::create_directories(target.string() + ".new/in-the-way");
  auto r = apply();
  EXPECT_EQ(r.status, 500);
  // The text carries the failing step and the system's reason through to the client.
  EXPECT_EQ(r.body, R"({"error":"install failed: install binary: open )" + target.string() +
                        R"(.new: Is a directory"})");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(ReadFile(target), oldImage);
  // After a failed installation the handler removes the download, whereas after a successful one
  // it is still there.
  EXPECT_EQ(entries(shm.path()), 0u) << "the failed download was left behind";

  // once the way is clear the same request installs
  fs::remove_all(target.string() + ".new");
  // The manifest is still published and the handler is the same object, so the failed attempt must
  // leave no state that blocks a second one.
  r = apply();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ReadFile(target), release);
}

}  // namespace
}  // namespace quarn::api
