/*
 * Each test gets its own application and server, built in SetUp on top of a database and mail
 * relay that the whole suite shares. SetUp works bottom up: repository, configuration,
 * application, then a listening server whose bound address becomes the base of the request URLs.
 * Helpers write accounts and projects straight through the repository, while call() goes over HTTP
 * and mailTo() and codeFrom() read what the relay recorded. Because rows and messages outlive a
 * single test, addresses and project values draw on one static counter.
 */
#pragma once
// The web application on a loopback port over the test cluster, with a hand-moved clock and a
// recording SMTP server as its mail relay; requests go through curl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>

#include "api/auth/jwt.h"
#include "api/auth/password.h"
#include "api/storage.h"
#include "api/web_app.h"
#include "email/email.h"
#include "net/http_server.h"
#include "repository/repository.h"
#include "support/pg_database.h"
#include "support/smtp_sink.h"
#include "support/test_support.h"

namespace quarn::api::testing {

inline constexpr const char* kAccountsSecret = "accounts-test-secret";

struct Reply {
  int status = 0;
  std::string body;
  // Parses with exceptions off, so a body that is not JSON gives a discarded value instead of
  // throwing in the middle of a test.
  nlohmann::json doc() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string error() const {
    auto j = doc();
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : std::string();
  }
};

struct Account {
  std::string id, email, token;
};

class AccountsAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_SMTP_SINK();
    QUARN_REQUIRE_PG(db, "accounts");
    // Made once and reused, so it still holds the mail of earlier tests; readers have to pick
    // theirs out by address.
    if (!sink) sink = std::make_unique<quarn::testing::Sink>(std::vector<std::string>{});
    ASSERT_GT(sink->port(), 0) << "the SMTP sink did not start";
    auto made = repository::Repository::New(ctx, db->DSN());
    ASSERT_TRUE(made) << made.error().message;
    repo = std::move(*made);

    // An empty working directory and a Getenv that reports each variable as unset keep the
    // machine's own settings out of the loaded configuration.
    quarn::testing::TempDir empty("accounts-config");
    config::LoadOptions o;
    o.WorkingDir = empty.str();
    o.Getenv = [](const std::string&) { return std::optional<std::string>(); };
    auto cfg = config::Load(o);
    ASSERT_TRUE(cfg) << cfg.error().message;
    // account() signs with the same constant; if the two differed, its tokens would not verify.
    cfg->JWT.Secret = kAccountsSecret;
    cfg->Server.RateLimitEnabled = false;
    cfg->Server.BaseURL = "https://waf.example.test//";
    cfg->SMTP.Host = "127.0.0.1";
    cfg->SMTP.Port = sink->port();
    cfg->SMTP.From = "quarn@example.test";
    cfg->SMTP.Encryption = "none";
    // Runs after the settings above and before the copy into the inputs, so a subclass can
    // override them here but not later.
    configure(*cfg);
    WebAppInputs in;
    in.config = *cfg;
    in.repo = NewStorage(repo);
    in.workers = 4;
    // account() signs with this clock too, so moving it ages tokens and application together.
    in.clock = clock.AsClock();
    in.requestLog = [](std::string_view) {};
    auto app = NewWebApp(std::move(in));
    ASSERT_TRUE(app) << app.error().message;
    webApp = std::move(*app);
    auto options = webApp->ServerOptions();
    options.threads = 2;
    server = std::make_unique<net::HttpServer>(options, webApp->Handler());
    // Port 0 lets the system pick a free port, so the base URL can only be built after listening.
    ASSERT_TRUE(server->ListenTCP("127.0.0.1:0"));
    server->Start();
    base = "http://" + server->BoundAddress(0);
  }
  // Runs even when SetUp stopped early, hence the null checks. The server stops first, so no
  // handler is left using a closed repository.
  void TearDown() override {
    if (server) server->Stop();
    if (repo) repo->Close();
  }
  static void TearDownTestSuite() {
    sink.reset();
    db.reset();
  }
  virtual void configure(config::Config&) {}

  // A unique address for this run (suites of other engineers share the cluster).
  static std::string address(const std::string& who) {
    return who + "-" + std::to_string(::getpid()) + "-" + std::to_string(++made_) + "@example.test";
  }
  // An account with a real password hash and a token for it.
  Account account(const std::string& who, const std::string& role = "user", const std::string& password = "") {
    // Without a password the stored hash is just "-". If the insert fails, the account comes back
    // with its email only.
    Account a;
    a.email = address(who);
    auto hash = password.empty() ? std::string("-") : *HashPassword(password);
    auto u = repo->User.CreateWithRole(ctx, a.email, hash, who, role);
    EXPECT_TRUE(u) << u.error().message;
    if (!u) return a;
    a.id = u->ID;
    a.token = *SignJWT(a.id, a.email, role, kAccountsSecret, 1, clock.AsClock());
    return a;
  }
  std::string project(const Account& owner, const std::string& name = "Shop") {
    auto p = repo->Project.Create(ctx, owner.id, name, "p" + std::to_string(++made_), "");
    EXPECT_TRUE(p) << p.error().message;
    return p ? p->ID : std::string();
  }

  // token may be empty; from is the client's source address.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "", const std::string& from = "127.0.0.1") {
    // curl appends a space and the status to the body, so {"ok":true} with 200 arrives as
    // {"ok":true} 200. Binding to another loopback address makes the request come from a different
    // client.
    std::string cmd = "curl -s -o - -w ' %{http_code}' --interface " + from + " -X " + method;
    if (!token.empty()) cmd += " -H 'Authorization: Bearer " + token + "'";
    if (!body.empty()) {
      std::string file = bodies.str() + "/body-" + std::to_string(++bodyCount_) + ".json";
      quarn::testing::WriteFile(file, body);
      cmd += " -H 'Content-Type: application/json' --data-binary @" + file;
    }
    std::string out = quarn::testing::RunCommand(cmd + " '" + base + path + "'").output;
    // Splits at the last space, since the body may contain spaces of its own.
    size_t sp = out.rfind(' ');
    if (sp == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + sp + 1), out.substr(0, sp)};
  }

  // Messages the relay received for the address, in order.
  std::vector<quarn::testing::Record> mailTo(const std::string& to) const {
    std::vector<quarn::testing::Record> out;
    for (auto& r : sink->records())
      if (!r.rcpt.empty() && r.rcpt[0] == to) out.push_back(std::move(r));
    return out;
  }
  // The code of the nth (0-based) code mail to the address, waiting for it to arrive.
  std::string codeFrom(const std::string& to, size_t nth = 0) {
    // Stays empty if the mail never arrives or holds no code; the wait ends once the nth mail is
    // there, whatever its text.
    std::string code;
    quarn::testing::WaitUntil([&] {
      auto mails = mailTo(to);
      if (mails.size() <= nth) return false;
      std::smatch m;
      static const std::regex re("login code is: ([0-9]{6})");
      if (std::regex_search(mails[nth].data, m, re)) code = m[1];
      return true;
    });
    return code;
  }

  static inline std::unique_ptr<quarn::testing::PgDatabase> db;
  static inline std::atomic<int> made_{0};
  std::atomic<int> bodyCount_{0};
  quarn::testing::TempDir bodies{"accounts-body"};
  static inline std::unique_ptr<quarn::testing::Sink> sink;  // one relay per suite; addresses are unique
  ManualClock clock;
  domain::Context ctx;
  std::shared_ptr<repository::Repository> repo;
  std::unique_ptr<WebApp> webApp;
  std::unique_ptr<net::HttpServer> server;
  std::string base;
};

}  // namespace quarn::api::testing
