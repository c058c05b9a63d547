/*
 * Runs the whole web application for each test on a port the system picks and sends it real HTTP
 * requests through curl. SetUp opens the repository, loads a bare configuration, lets the suite
 * change the inputs, starts the server and only then creates the default user and project, whose
 * token and ID the request helpers use. Pushes made by the application land in RecordingPusher,
 * where a mutex and condition variable let the test thread wait for them. The database handle is
 * static and lives until the suite ends, so names are made unique for each user and project.
 */
#pragma once
// The web application on a loopback port over the test cluster, driven with curl, with a
// recording stand-in for the agent control server's pushes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "api/auth/jwt.h"
#include "api/policy_pusher.h"
#include "api/storage.h"
#include "api/web_app.h"
#include "net/http_server.h"
#include "repository/repository.h"
#include "support/pg_database.h"
#include "support/test_support.h"

namespace quarn::api::testing {

using nlohmann::json;

// What the control server would have been asked to send, in order.
class RecordingPusher : public GRPCPolicyPusher {
 public:
  struct Send {
    std::string AgentID, ProjectID, Document;
  };
  // What a trace-policy push sends the agent; empty when not set.
  std::function<std::string(const std::string& agentID)> policyBundle;
  void PushTracePoliciesViaGRPC(const std::string& agentID, const std::string& projectID) override {
    // Called before the lock is taken, so a slow callback, or one that waits on this recorder,
    // cannot block on mu_.
    std::string bundle = policyBundle ? policyBundle(agentID) : std::string();
    std::lock_guard lock(mu_);
    policySends_.push_back({agentID, projectID, std::move(bundle)});
    cv_.notify_all();
  }
  // Returns a copy of the whole list, which may hold more than n entries, or fewer if 20 seconds
  // pass first; check the size before indexing.
  std::vector<Send> WaitForPolicyPushes(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return policySends_.size() >= n; });
    return policySends_;
  }
  void SendEBPFStateViaGRPC(const std::string& agentID, const std::string& projectID,
                            const std::string& document) override {
    std::lock_guard lock(mu_);
    sends_.push_back({agentID, projectID, document});
    cv_.notify_all();
  }
  // The first n sends, once they have arrived (pushes run on their own task).
  std::vector<Send> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // Both kinds of push signal cv_, so the predicate looks at its own list: a policy push wakes
    // this wait but does not end it.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sends_.size() >= n; });
    return sends_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Send> sends_;
  std::vector<Send> policySends_;
};

class HostAPIFixture : public ::testing::Test {
 protected:
  // Signs the tokens in newUser and is also set as the application's JWT secret; the two must
  // match for requests to be accepted.
  static constexpr const char* kSecret = "host-api-secret";

  void SetUp() override {
    QUARN_REQUIRE_PG(db, "hostapi");
    auto made = repository::Repository::New(ctx, db->DSN());
    ASSERT_TRUE(made) << made.error().message;
    repo = std::move(*made);

    quarn::testing::TempDir empty("hostapi-config");
    config::LoadOptions o;
    o.WorkingDir = empty.str();
    o.Getenv = [](const std::string&) { return std::optional<std::string>(); };
    auto cfg = config::Load(o);
    ASSERT_TRUE(cfg) << cfg.error().message;
    cfg->JWT.Secret = kSecret;
    cfg->Server.RateLimitEnabled = false;
    clock.Set(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    WebAppInputs in;
    in.config = *cfg;
    in.repo = NewStorage(repo);
    in.workers = 4;
    in.clock = clock.AsClock();
    in.policyPusher = pusher;
    in.requestLog = [](std::string_view) {};
    // Runs once the defaults are set and before the inputs are moved away, so an override can
    // replace them; user and projectID are still empty here.
    Adjust(in);
    auto app = NewWebApp(std::move(in));
    ASSERT_TRUE(app) << app.error().message;
    webApp = std::move(*app);
    auto options = webApp->ServerOptions();
    options.threads = 2;
    server = std::make_unique<net::HttpServer>(options, webApp->Handler());
    // Port 0 asks the system for a free port, so the base address can be built only after
    // listening.
    ASSERT_TRUE(server->ListenTCP("127.0.0.1:0"));
    server->Start();
    base = "http://" + server->BoundAddress(0);

    user = newUser("owner");
    projectID = newProject(user, "owner");
  }
  void TearDown() override {
    // TearDown also runs when an assertion ends SetUp early, hence the null checks. The server
    // stops first so that no request meets a closed repository.
    if (server) server->Stop();
    if (repo) repo->Close();
  }
  static void TearDownTestSuite() { db.reset(); }
  // A suite's own inputs of the web application.
  virtual void Adjust(WebAppInputs&) {}

  struct Signed {
    std::string ID, Token;
  };
  Signed newUser(const std::string& tag) {
    std::string email = tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++made_) + "@example.test";
    auto u = repo->User.CreateWithRole(ctx, email, "-", tag, "user");
    EXPECT_TRUE(u) << u.error().message;
    return {u->ID, *SignJWT(u->ID, email, "user", kSecret, 1)};
  }
  std::string newProject(const Signed& owner, const std::string& role) {
    auto p = repo->Project.Create(ctx, owner.ID, "Shop", "shop-" + std::to_string(::getpid()) + "-" +
                                                             std::to_string(++made_), "");
    EXPECT_TRUE(p) << p.error().message;
    EXPECT_TRUE(repo->ProjectMember.Add(ctx, p->ID, owner.ID, role));
    return p->ID;
  }

  struct Reply {
    // Stays 0 when no HTTP answer came, since curl then prints 000 as the code.
    int status = 0;
    std::string body;
    // Parsing does not throw: a body that is not JSON gives a discarded value, for which
    // is_object() is false.
    json doc() const { return json::parse(body, nullptr, false); }
  };
  // One request with curl; extra is further curl arguments (headers).
  Reply curl(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "", const std::string& extra = "") {
    std::string cmd = "curl -s -o - -w ' %{http_code}' -X " + method + " -H 'User-Agent: host-test/1' " + extra;
    // An empty token means the default user, while "-" sends no Authorization header at all.
    const std::string& bearer = token.empty() ? user.Token : token;
    if (bearer != "-") cmd += " -H 'Authorization: Bearer " + bearer + "'";
    if (!body.empty()) {
      std::string file = bodies.str() + "/body-" + std::to_string(++bodies_) + ".json";
      quarn::testing::WriteFile(file, body);
      cmd += " -H 'Content-Type: application/json' --data-binary @" + file;
    }
    auto out = quarn::testing::RunCommand(cmd + " '" + base + path + "'").output;
    // The code follows the last space, so spaces in the body do no harm: `{"a": 1} 200` splits
    // into status 200 and body `{"a": 1}`.
    size_t sp = out.rfind(' ');
    if (sp == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + sp + 1), out.substr(0, sp)};
  }
  std::string psql(const std::string& sql) { return db->Psql(sql); }
  std::string storedState(const std::string& agentID) {
    return psql("SELECT coalesce(desired_state::text, '') FROM agents WHERE id = '" + agentID + "'");
  }
  std::string project(const std::string& rest) { return "/api/projects/" + projectID + rest; }

  static inline std::unique_ptr<quarn::testing::PgDatabase> db;
  // Static, so numbering goes on from test to test although each test gets a new fixture object.
  static inline int made_ = 0;
  int bodies_ = 0;
  quarn::testing::TempDir bodies{"hostapi-body"};
  domain::Context ctx;
  ManualClock clock;
  std::shared_ptr<RecordingPusher> pusher = std::make_shared<RecordingPusher>();
  std::shared_ptr<repository::Repository> repo;
  std::unique_ptr<WebApp> webApp;
  // Declared after webApp and so destroyed before it, because it calls the handler webApp gave it.
  std::unique_ptr<net::HttpServer> server;
  std::string base, projectID;
  Signed user;
};

}  // namespace quarn::api::testing
