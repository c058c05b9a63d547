// The first-run setup wizard's routes against the private PostgreSQL cluster.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/handlers/setup.h"
#include "api/handlers/setup_payload.h"
#include "api/route_table.h"
#include "api/storage.h"
#include "repository/repository.h"
#include "net/router.h"
#include "support/pg_database.h"
#include "support/test_support.h"

namespace quarn::api {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using quarn::testing::PgDatabase;
using quarn::testing::TempDir;

struct WizardAnswer {
  int status = 0;
  json body;
};

// The cluster's connection pieces, from its "postgresql://user:password@host:port/db?..." DSN.
struct ClusterAddr {
  std::string user, password, host;
  int64_t port = 0;
};
std::optional<ClusterAddr> clusterAddr() {
  std::string dsn = quarn::testing::TestClusterDSN();
  if (dsn.empty()) return std::nullopt;
  auto scheme = dsn.find("://");
  auto at = dsn.find('@', scheme + 3);
  auto colon = dsn.find(':', scheme + 3);
  auto slash = dsn.find('/', at);
  std::string hostPort = dsn.substr(at + 1, slash - at - 1);
  auto portColon = hostPort.rfind(':');
  return ClusterAddr{dsn.substr(scheme + 3, colon - scheme - 3), dsn.substr(colon + 1, at - colon - 1),
                     hostPort.substr(0, portColon), std::stoll(hostPort.substr(portColon + 1))};
}

uint16_t deadPort() {
  uint16_t port = 0;
  int fd = quarn::testing::ListenLoopback(port);
  ::close(fd);
  return port;
}

class Wizard {
 public:
  explicit Wizard(const std::string& tag) : dir_(tag), router_([](net::Ctx& c, const Error& e) {
                                                (void)c.SendJSON(500, json{{"error", e.message}}.dump());
                                              }) {
    handler_ = std::make_shared<SetupHandler>();
    handler_->ConfigPath = (dir_.path() / "config" / "config.yaml").string();
    handler_->MigrationsPath = fs::absolute(fs::path(QUARN_SOURCE_DIR) / "migrations").string();
    handler_->LoadWith.WorkingDir = dir_.str();
    handler_->LoadWith.Getenv = [](const std::string&) { return std::optional<std::string>(); };
    handler_->Restart = [this] { restarts_++; };
    handler_->Token = kToken;
    RegisterSetupRoutes(router_, handler_);
  }

  static constexpr const char* kToken = "wizard-test-token";

  // token: the "X-Setup-Token" sent; empty: none.
  WizardAnswer Call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& token = kToken) {
    net::HttpRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    if (!token.empty()) req.headers.push_back({"X-Setup-Token", token});
    req.peer.address = "127.0.0.1:40000";
    net::HttpResponse resp;
    router_.Serve(req, resp);
    json parsed = json::parse(resp.body, nullptr, false);
    return {resp.status, parsed};
  }

  // A full payload from the defaults, with the database settings of the test cluster.
  json Payload(const ClusterAddr& pg, const std::string& dbName) {
    auto d = setup::DefaultPayload();
    EXPECT_TRUE(d);
    json p = json::parse(d ? d->dump() : "{}");
    p["db_host"] = pg.host;
    p["db_port"] = pg.port;
    p["db_user"] = pg.user;
    p["db_password"] = pg.password;
    p["db_name"] = dbName;
    return p;
  }

  std::string Phase() { return Call("GET", "/api/setup/status").body.value("phase", "?"); }

  TempDir dir_;
  net::Router router_;
  std::shared_ptr<SetupHandler> handler_;
  std::atomic<int> restarts_{0};
};

// Drops the wizard's database at the end of a test.
struct DropDatabase {
  std::string name;
  ~DropDatabase() {
    std::string dsn = quarn::testing::TestClusterDSN();
    if (dsn.empty()) return;
    std::string quoted;
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quarn::testing::RunCommand(quarn::testing::PgBinDir() + "/psql -q '" + dsn + "' -c 'DROP DATABASE IF EXISTS \"" +
                               quoted + "\" WITH (FORCE)' 2>&1");
  }
};

std::string uniqueName(const std::string& tag) { return "setup_" + tag + "_" + std::to_string(::getpid()); }

TEST(SetupPayload, DefaultsAreFreshAndComplete) {
  Wizard w("setup-defaults");
  auto a = w.Call("GET", "/api/setup/defaults");
  auto b = w.Call("GET", "/api/setup/defaults");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), 56u);
  EXPECT_EQ(a.body["http_addr"], ":9087");
  EXPECT_EQ(a.body["db_port"], 5432);
  EXPECT_EQ(a.body["cors_enabled"], true);
  std::string secret = a.body["jwt_secret"];
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(secret, b.body["jwt_secret"].get<std::string>());
}

TEST(SetupPayload, ConfigWithoutAFileAnswersLoadDefaultsAndNoSecrets) {
  auto pg = clusterAddr();
  QUARN_REQUIRE_PEER(pg.has_value(), "no PostgreSQL test cluster (QUARN_TEST_PG_DSN)");
  Wizard w("setup-config");
  EXPECT_EQ(w.Call("GET", "/api/setup/status").body, (json{{"needs_setup", true}, {"phase", "config"}}));
  // a database that does not exist yet on a server that answers: nothing to protect
  fs::create_directories(w.dir_.path() / "config");
  quarn::testing::WriteFile(w.dir_.path() / "config" / "config.yaml",
                            "database:\n  host: " + pg->host + "\n  port: " + std::to_string(pg->port) +
                                "\n  user: " + pg->user + "\n  password: " + pg->password +
                                "\n  name: " + uniqueName("never") + "\njwt:\n  secret: s3cret\nsmtp:\n  password: mailpass\n");
  auto r = w.Call("GET", "/api/setup/config");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["db_host"], pg->host);
  for (const char* secret : {"db_password", "jwt_secret", "smtp_password"}) EXPECT_EQ(r.body[secret], "") << secret;
  // a database section without a name is not a saved configuration
  quarn::testing::WriteFile(w.dir_.path() / "config" / "config.yaml", "database:\n  host: " + pg->host + "\n  name: \" \"\n");
  EXPECT_EQ(w.Phase(), "config");
}

TEST(SetupValidate, ChecksTable) {
  Wizard w("setup-validate");
  TempDir files("setup-validate-files");
  quarn::testing::WriteFile(files.path() / "bot.txt", "x\n");
  uint16_t closed = deadPort();
  struct Case {
    const char* what;
    json fields;
    const char* id;
    const char* status;
    std::string message;
  };
  std::string secret31(31, 'a'), secret32(32, 'a');
  std::vector<Case> cases = {
      {"31-byte secret", {{"jwt_secret", secret31}}, "jwt_secret", "error", "JWT secret too short (31 chars); minimum 32"},
      {"32-byte secret", {{"jwt_secret", secret32}}, "jwt_secret", "ok", "Length OK (32 chars)"},
      {"blanks do not count", {{"jwt_secret", "  " + secret31 + " "}}, "jwt_secret", "error",
       "JWT secret too short (31 chars); minimum 32"},
      {"no secret", json::object(), "jwt_secret", "error", "JWT secret is required"},
      {"port only", {{"http_addr", ":9087"}}, "http_addr", "ok", "Listening on :9087"},
      {"IPv6", {{"http_addr", "[::1]:80"}}, "http_addr", "ok", "Listening on [::1]:80"},
      {"no addr", json::object(), "http_addr", "error", "http_addr is required (e.g. :9087)"},
      {"no port", {{"http_addr", "localhost"}}, "http_addr", "error",
       "Invalid address format \"localhost\": address localhost: missing port in address"},
      {"port 0", {{"http_addr", ":0"}}, "http_addr", "error", "Invalid port 0 in \":0\""},
      {"port 65536", {{"http_addr", "127.0.0.1:65536"}}, "http_addr", "error",
       "Invalid port 65536 in \"127.0.0.1:65536\""},
      {"port x", {{"http_addr", "h:x"}}, "http_addr", "error", "Invalid port 0 in \"h:x\""},
      {"no smtp", json::object(), "smtp", "skip", "Not configured (optional)"},
      {"dead smtp", {{"smtp_host", "127.0.0.1"}, {"smtp_port", closed}}, "smtp", "warning",
       "Cannot reach 127.0.0.1:" + std::to_string(closed) + ": dial tcp 127.0.0.1:" + std::to_string(closed) +
           ": Connection refused"},
      {"file", {{"bot_ua_bad_bot_file", (files.path() / "bot.txt").string()}}, "bot_ua_file", "ok",
       (files.path() / "bot.txt").string()},
      {"directory", {{"bot_ja3_blacklist_file", files.str()}}, "bot_ja3_file", "warning",
       files.str() + " is a directory, expected a file"},
      {"missing", {{"geo_city_db_path", files.str() + "/none.mmdb"}}, "geo_city_db", "warning",
       "Path not found: " + files.str() + "/none.mmdb"},
      {"no path", json::object(), "geo_asn_db", "skip", "Not configured (optional)"},
      {"no database", {{"db_host", "127.0.0.1"}, {"db_port", closed}, {"db_user", "u"}}, "postgres", "error", ""},
  };
  for (const auto& c : cases) {
    auto r = w.Call("POST", "/api/setup/validate", c.fields.dump());
    ASSERT_EQ(r.status, 200) << c.what;
    ASSERT_EQ(r.body["checks"].size(), 9u) << c.what;
    bool found = false;
    for (const auto& check : r.body["checks"]) {
      if (check["id"] != c.id) continue;
      found = true;
      EXPECT_EQ(check["status"], c.status) << c.what << ": " << check;
      if (!c.message.empty()) EXPECT_EQ(check["message"], c.message) << c.what;
      else EXPECT_TRUE(check["message"].get<std::string>().starts_with("Connection failed: ")) << check;
    }
    EXPECT_TRUE(found) << c.what;
  }
  std::vector<std::string> order;
  auto empty = w.Call("POST", "/api/setup/validate", "{}");
  for (const auto& check : empty.body["checks"]) order.push_back(check["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"postgres", "jwt_secret", "http_addr", "smtp", "bot_ua_file",
                                             "bot_ja3_file", "geo_country_db", "geo_city_db", "geo_asn_db"}));
  EXPECT_EQ(empty.body["can_proceed"], false);
  for (const char* body : {"[]", "nope", R"({"db_port":"5432"})", R"({"cors_enabled":1})"})
    EXPECT_EQ(w.Call("POST", "/api/setup/validate", body).body, (json{{"error", "invalid body"}})) << body;
}

TEST(SetupValidate, AnUnreachableSMTPDoesNotBlock) {
  auto pg = clusterAddr();
  QUARN_REQUIRE_PEER(pg.has_value(), "no PostgreSQL test cluster (QUARN_TEST_PG_DSN)");
  Wizard w("setup-proceed");
  json p = w.Payload(*pg, "postgres");
  p["smtp_host"] = "127.0.0.1";
  p["smtp_port"] = deadPort();
  auto r = w.Call("POST", "/api/setup/validate", p.dump());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["checks"][0]["status"], "ok") << r.body;
  EXPECT_EQ(r.body["checks"][0]["message"], "Connected to " + pg->host + ":" + std::to_string(pg->port) + " (credentials OK)");
  EXPECT_EQ(r.body["checks"][3]["status"], "warning");
  EXPECT_EQ(r.body["can_proceed"], true);
}

TEST(SetupSaveConfig, RefusesOnlyTheBoundedFields) {
  Wizard w("setup-save-bounds");
  json base = w.Call("GET", "/api/setup/defaults").body;
  struct Case {
    const char* key;
    json value;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"db_host", "  ", "db_host is required"},
      {"jwt_secret", "", "jwt_secret is required"},
      {"db_port", 0, "db_port must be greater than 0"},
      {"jwt_expire_hours", -1, "jwt_expire_hours must be greater than 0"},
      {"smtp_port", 0, "smtp_port must be greater than 0"},
      {"smtp_otp_expiry_min", 0, "smtp_otp_expiry_min must be greater than 0"},
      {"rate_limit_max", 0, "rate_limit_max must be greater than 0"},
      {"rate_limit_auth_max", 0, ""},
      {"cors_max_age_sec", -5, ""},
  };
  for (const auto& c : cases) {
    json p = base;
    p[c.key] = c.value;
    auto r = w.Call("POST", "/api/setup/save-config", p.dump());
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << c.key << r.body;
      // a saved configuration whose database cannot be reached closes the wizard
      fs::remove(w.handler_->configPath());
    } else {
      EXPECT_EQ(r.status, 400) << c.key;
      EXPECT_EQ(r.body, (json{{"error", c.error}})) << c.key;
    }
  }
}

// Reads a file's "section.key" values back through python3's YAML reader, as JSON.
json readByPython(const fs::path& file) {
  auto r = quarn::testing::RunCommand(
      "python3 -c 'import sys, json, yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding=\"utf-8\"))))' '" +
      file.string() + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  return json::parse(r.output, nullptr, false);
}

TEST(SetupSaveConfig, TextsReadBackUnchangedByTwoReaders) {
  auto pg = clusterAddr();
  QUARN_REQUIRE_PEER(pg.has_value(), "no PostgreSQL test cluster (QUARN_TEST_PG_DSN)");
  Wizard w("setup-yaml");
  json p = w.Call("GET", "/api/setup/defaults").body;
  struct Case {
    const char* key;
    const char* section;
    const char* fileKey;
    std::string value;
  };
  // passwords keep their blanks; every other text is trimmed first
  std::vector<Case> cases = {
      {"db_password", "database", "password", "a: b"},
      {"smtp_password", "smtp", "password", " #x "},
      {"base_url", "server", "base_url", "'quoted"},
      {"grpc_domain", "server", "grpc_domain", "\"dq"},
      {"cors_expose_headers", "server", "cors_expose_headers", ""},
      {"smtp_from", "smtp", "from", "Qu\u00e4rn \u2603 <n@x.test>"},
      {"geo_asn_db_path", "geo", "asn_db_path", "- [x] {y} & *z ! | > % @ `"},
      {"env", "server", "env", "true"},
      {"mtls_certs_dir", "mtls", "certs_dir", "0123"},
      {"smtp_username", "smtp", "username", "~"},
      {"agent_grpc_addr", "server", "agent_grpc_addr", "yes"},
      {"db_ssl_mode", "database", "sslmode", "1.5"},
      {"geo_city_db_path", "geo", "city_db_path", "2026-01-02"},
      {"bot_ua_bad_bot_file", "bot_defaults", "ua_bad_bot_file", "1:30"},
  };
  for (const auto& c : cases) p[c.key] = c.value;
  auto r = w.Call("POST", "/api/setup/save-config", p.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, (json{{"ok", true}}));
  fs::path file = w.handler_->ConfigPath;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = quarn::testing::ReadFile(file);
  EXPECT_TRUE(text.starts_with("# Quarn configuration \u2014 generated by setup wizard\n"
                               "# Override with QUARN_* environment variables.\n\nserver:\n  env: "))
      << text;
  EXPECT_NE(text.find("\n  cors_expose_headers: \"\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\nbot_defaults:\n  ua_bad_bot_file: "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n") && !text.ends_with("\n\n"));

  YAML::Node byCpp = YAML::LoadFile(file.string());
  json byPython = readByPython(file);
  for (const auto& c : cases) {
    EXPECT_EQ(byCpp[c.section][c.fileKey].as<std::string>(), c.value) << c.key;
    EXPECT_EQ(byPython[c.section][c.fileKey], c.value) << c.key;
  }
  EXPECT_EQ(byPython["server"]["rate_limit_max"], 120);
  EXPECT_EQ(byPython["mtls"]["server_cert_auto_renew"], true);

  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // a file that already existed with wider rights is narrowed on the next save; its directory
  // keeps the rights the operator gave it
  ASSERT_EQ(::chmod(file.parent_path().c_str(), 0700), 0);
  // (the saved password is not the cluster's: the file in place must name a database that can
  // be checked, or the wizard stays closed)
  quarn::testing::WriteFile(file, setup::ConfigYAML(setup::normalized(w.Payload(*pg, uniqueName("never")))));
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(w.Call("POST", "/api/setup/save-config", p.dump()).status, 200);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SetupHelpers, YamlStringAndErrors) {
  EXPECT_EQ(setup::yamlString(""), "\"\"");
  EXPECT_EQ(setup::yamlString("plain"), "plain");
  EXPECT_EQ(setup::simplifyConnErr("dial tcp (refused)"), "dial tcp");
  EXPECT_EQ(setup::simplifyConnErr(" (x) y"), " (x) y");
  EXPECT_EQ(setup::createDatabaseSQL("a\"b"), "CREATE DATABASE \"a\"\"b\"");
  // user and password cannot reach past their part of the URL
  EXPECT_EQ(setup::maintenanceURL("u@h/x", "p#?%", "db", 5432, "disable"),
            "postgres://u%40h%2Fx:p%23%3F%25@db:5432/postgres?sslmode=disable");
}

TEST(SetupMigrate, CountsThePendingFiles) {
  auto pg = clusterAddr();
  QUARN_REQUIRE_PEER(pg.has_value(), "no PostgreSQL test cluster (QUARN_TEST_PG_DSN)");
  Wizard w("setup-count");
  TempDir migrations("setup-count-migrations");
  for (const char* n : {"1_a", "2_b", "7_c"}) {
    quarn::testing::WriteFile(migrations.path() / (std::string(n) + ".up.sql"), "SELECT 1;");
    quarn::testing::WriteFile(migrations.path() / (std::string(n) + ".down.sql"), "SELECT 1;");
  }
  quarn::testing::WriteFile(migrations.path() / "notes.up.sql.txt", "");
  w.handler_->MigrationsPath = migrations.str();
  // a double quote in the name stays inside the quoted identifier
  DropDatabase drop{uniqueName("q\"uote")};
  ASSERT_EQ(w.Call("POST", "/api/setup/save-config", w.Payload(*pg, drop.name).dump()).status, 200);
  auto first = w.Call("POST", "/api/setup/migrate", "ignored");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, (json{{"ok", true}, {"postgres", "applied 3 migrations"}}));
  auto again = w.Call("POST", "/api/setup/migrate");
  EXPECT_EQ(again.body, (json{{"ok", true}, {"postgres", "applied 0 migrations"}}));
  quarn::testing::WriteFile(migrations.path() / "9_d.up.sql", "SELECT 1;");
  quarn::testing::WriteFile(migrations.path() / "9_d.down.sql", "SELECT 1;");
  EXPECT_EQ(w.Call("POST", "/api/setup/migrate").body, (json{{"ok", true}, {"postgres", "applied 1 migrations"}}));
  EXPECT_EQ(setup::countAppliedMigrations(migrations.str(), std::nullopt, 7), 3);
  EXPECT_EQ(setup::countAppliedMigrations(migrations.str(), 1, 9), 3);
}

TEST(SetupMigrate, CannotReachTheServerOfANewDatabase) {
  // the saved configuration names a server that does not answer: nothing can be checked, so
  // the wizard stays closed rather than let anyone replace the configuration
  Wizard w("setup-migrate-dead");
  json p = w.Call("GET", "/api/setup/defaults").body;
  p["db_host"] = "127.0.0.1";
  p["db_port"] = deadPort();
  ASSERT_EQ(w.Call("POST", "/api/setup/save-config", p.dump()).status, 200);
  EXPECT_EQ(w.Phase(), "migrate");
  auto r = w.Call("POST", "/api/setup/migrate");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["code"], "SETUP_UNVERIFIABLE") << r.body;
}

// A server that has a configuration may have an administrator in a database that is merely
// down: no setup route but status may change anything then, whatever body it is sent.
TEST(SetupGate, ClosedWhileAConfiguredDatabaseCannotBeChecked) {
  uint16_t dead = deadPort();
  auto fromFile = [&](Wizard& w) {
    fs::create_directories(w.dir_.path() / "config");
    quarn::testing::WriteFile(w.handler_->ConfigPath, "database:\n  host: 127.0.0.1\n  port: " + std::to_string(dead) +
                                                          "\n  name: quarn\n  user: postgres\n");
  };
  auto fromEnvironment = [&](Wizard& w) {
    w.handler_->LoadWith.Getenv = [dead](const std::string& n) -> std::optional<std::string> {
      if (n == "QUARN_DATABASE_HOST") return std::string("127.0.0.1");
      if (n == "QUARN_DATABASE_PORT") return std::to_string(dead);
      return std::nullopt;
    };
  };
  auto fromWorkingDir = [&](Wizard& w) {
    quarn::testing::WriteFile(w.dir_.path() / "config.yaml", "database:\n  port: " + std::to_string(dead) + "\n");
  };
  auto unreadable = [&](Wizard& w) {
    fs::create_directories(w.dir_.path() / "config");
    quarn::testing::WriteFile(w.handler_->ConfigPath, "database: [unclosed\n");
  };
  struct Case {
    const char* what;
    std::function<void(Wizard&)> configure;
  } cases[] = {{"config/config.yaml", fromFile},
               {"environment only", fromEnvironment},
               {"./config.yaml", fromWorkingDir},
               {"a file that does not load", unreadable}};
  std::string admin = R"({"email":"taker@b.test","name":"T","password":"12345678"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Wizard w("setup-gate");
    c.configure(w);
    json mine = w.Call("GET", "/api/setup/status").body;
    auto saved = [&] {
      std::error_code ec;
      return fs::exists(w.handler_->configPath(), ec) ? quarn::testing::ReadFile(w.handler_->configPath()) : "-";
    };
    std::string before = saved();
    auto defaults = setup::DefaultPayload();
    ASSERT_TRUE(defaults);
    json payload = json::parse(defaults->dump());
    payload["db_host"] = "attacker.example";
    for (auto [method, route] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "defaults"}, {"GET", "config"}, {"POST", "validate"}, {"POST", "save-config"},
             {"POST", "migrate"}, {"POST", "complete"}}) {
      auto r = w.Call(method, "/api/setup/" + route, route == "complete" ? admin : payload.dump());
      EXPECT_EQ(r.status, 503) << route << " " << r.body;
      EXPECT_EQ(r.body, (json{{"error", "setup is closed while the configured database cannot be checked"},
                              {"code", "SETUP_UNVERIFIABLE"}}))
          << route;
    }
    EXPECT_EQ(saved(), before);
    EXPECT_EQ(w.restarts_, 0);
    EXPECT_EQ(w.Call("GET", "/api/setup/status").body, mine);
  }
  // a server without any configuration is the fresh one the wizard is for
  Wizard fresh("setup-gate-fresh");
  EXPECT_EQ(fresh.Call("GET", "/api/setup/defaults").status, 200);
}

// The setup token guards every route that changes something; the others do not ask for it.
TEST(SetupGate, ChangesNeedTheSetupToken) {
  auto pg = clusterAddr();
  QUARN_REQUIRE_PEER(pg.has_value(), "no PostgreSQL test cluster (QUARN_TEST_PG_DSN)");
  Wizard w("setup-token");
  DropDatabase drop{uniqueName("token")};
  json payload = w.Payload(*pg, drop.name);
  std::string admin = R"({"email":"first@b.test","name":"F","password":"12345678"})";
  json refused = {{"error", "setup token required (see the server's log or its setup-token file)"},
                  {"code", "SETUP_TOKEN_REQUIRED"}};
  std::string real = Wizard::kToken;
  for (const std::string& token : std::vector<std::string>{"", "wrong", real + "x", real.substr(1)}) {
    for (auto route : {"save-config", "migrate", "complete"}) {
      auto r = w.Call("POST", std::string("/api/setup/") + route, route == std::string("complete") ? admin : payload.dump(), token);
      EXPECT_EQ(r.status, 401) << route << " '" << token << "'";
      EXPECT_EQ(r.body, refused) << route;
    }
  }
  EXPECT_FALSE(fs::exists(w.handler_->configPath()));
  EXPECT_EQ(w.Call("GET", "/api/setup/defaults", "", "").status, 200);
  EXPECT_EQ(w.Call("POST", "/api/setup/validate", "{}", "").status, 200);
  EXPECT_EQ(w.Call("GET", "/api/setup/status", "", "").status, 200);

  // a server that issued none refuses every change, even with an empty header
  w.handler_->Token.clear();
  EXPECT_EQ(w.Call("POST", "/api/setup/save-config", payload.dump(), "").status, 401);

  // with it the wizard runs to the end, and the token is spent with its file
  w.handler_->Token = Wizard::kToken;
  w.handler_->TokenFile = (w.dir_.path() / "setup-token").string();
  quarn::testing::WriteFile(w.handler_->TokenFile, std::string(Wizard::kToken) + "\n");
  ASSERT_EQ(w.Call("POST", "/api/setup/save-config", payload.dump()).status, 200);
  ASSERT_EQ(w.Call("POST", "/api/setup/migrate").status, 200);
  auto done = w.Call("POST", "/api/setup/complete", admin);
  ASSERT_EQ(done.status, 201) << done.body;
  EXPECT_TRUE(w.handler_->Token.empty());
  EXPECT_FALSE(fs::exists(w.handler_->TokenFile));
}

TEST(SetupGate, IssuedTokenFileIsPrivate) {
  TempDir dir("setup-token-file");
  std::string file = (dir.path() / "setup-token").string();
  quarn::testing::WriteFile(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto a = setup::IssueSetupToken(file);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(quarn::testing::ReadFile(file), *a + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto b = setup::IssueSetupToken(file);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  // never written through a link someone else planted
  std::string link = (dir.path() / "planted").string();
  ASSERT_EQ(::symlink((dir.path() / "elsewhere").c_str(), link.c_str()), 0);
  EXPECT_FALSE(setup::IssueSetupToken(link));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// Setup is complete only with its marker: when the marker cannot be written, no administrator
// is left behind; a configuration from the environment alone gets its marker all the same.
TEST(SetupGate, CompletionMarkerIsPartOfCompletion) {
  auto pg = clusterAddr();
  QUARN_REQUIRE_PEER(pg.has_value(), "no PostgreSQL test cluster (QUARN_TEST_PG_DSN)");
  DropDatabase drop{uniqueName("marker")};
  Wizard w("setup-marker");
  ASSERT_EQ(w.Call("POST", "/api/setup/save-config", w.Payload(*pg, drop.name).dump()).status, 200);
  ASSERT_EQ(w.Call("POST", "/api/setup/migrate").status, 200);
  // a dangling link where the marker goes: the write fails
  ASSERT_EQ(::symlink((w.dir_.path() / "nowhere" / "x").c_str(), w.handler_->completionMarkerPath().c_str()), 0);
  std::string admin = R"({"email":"first@b.test","name":"F","password":"12345678"})";
  auto failed = w.Call("POST", "/api/setup/complete", admin);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, (json{{"error", "failed to record setup completion"}, {"code", "INTERNAL_ERROR"}}));
  EXPECT_EQ(w.restarts_, 0);
  EXPECT_EQ(w.Phase(), "admin");
  fs::remove(w.handler_->completionMarkerPath());

  // the same database, configured by ./config.yaml: no config directory exists yet
  Wizard env("setup-marker-env");
  auto workingDirConfig = [&](int64_t port) {
    quarn::testing::WriteFile(env.dir_.path() / "config.yaml",
                              "database:\n  host: " + pg->host + "\n  port: " + std::to_string(port) + "\n  user: " +
                                  pg->user + "\n  password: " + pg->password + "\n  name: " + drop.name + "\n");
  };
  workingDirConfig(pg->port);
  ASSERT_FALSE(fs::exists(env.dir_.path() / "config"));
  auto done = env.Call("POST", "/api/setup/complete", admin);
  ASSERT_EQ(done.status, 201) << done.body;
  struct stat st {};
  ASSERT_EQ(::stat(env.handler_->completionMarkerPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // with the database down, the marker keeps the wizard closed
  workingDirConfig(deadPort());
  EXPECT_EQ(env.Call("POST", "/api/setup/save-config", "{}").status, 409);
}

// With storage, the server's own database says whether setup is done; while it cannot answer,
// the wizard is closed.
TEST(SetupGate, TheServersOwnStorageDecides) {
  std::unique_ptr<PgDatabase> db;
  QUARN_REQUIRE_PG(db, "setupgate");
  domain::Context ctx;
  auto made = repository::Repository::New(ctx, db->DSN());
  ASSERT_TRUE(made) << made.error().message;
  std::shared_ptr<repository::Repository> repo = std::move(*made);
  Wizard w("setup-storage");
  w.handler_->Repo = NewStorage(repo);
  EXPECT_EQ(w.Call("GET", "/api/setup/defaults").status, 200);
  ASSERT_TRUE(repo->User.CreateWithRole(ctx, "root-" + std::to_string(::getpid()) + "@b.test", "-", "R", "admin"));
  EXPECT_EQ(w.Call("GET", "/api/setup/defaults").body["code"], "SETUP_COMPLETE");
  repo->Close();
  auto r = w.Call("POST", "/api/setup/save-config", "{}");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["code"], "SETUP_UNVERIFIABLE");
}

TEST(SetupFlow, PhasesThroughCompleteAndRefusalAfter) {
  auto pg = clusterAddr();
  QUARN_REQUIRE_PEER(pg.has_value(), "no PostgreSQL test cluster (QUARN_TEST_PG_DSN)");
  Wizard w("setup-flow");
  DropDatabase drop{uniqueName("flow")};
  EXPECT_EQ(w.Phase(), "config");
  json payload = w.Payload(*pg, drop.name);
  ASSERT_EQ(w.Call("POST", "/api/setup/save-config", payload.dump()).status, 200);
  EXPECT_EQ(w.Phase(), "migrate");  // the database does not exist yet
  auto m = w.Call("POST", "/api/setup/migrate");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.body["postgres"], "applied " + std::to_string(setup::migrationVersions(w.handler_->MigrationsPath).size()) +
                                    " migrations");
  EXPECT_EQ(w.Phase(), "admin");

  struct Bad {
    std::string body;
    int status;
    json answer;
  };
  std::vector<Bad> bad = {
      {R"({"email":"a@b.test","name":"A","password":"1234567"})", 400,
       {{"error", "password: must be at least 8 character(s)"}}},
      {R"({"email":"a@b.test","name":"A","password":")" + std::string(73, 'p') + "\"}", 500,
       {{"error", "failed to hash password"}, {"code", "INTERNAL_ERROR"}}},
      {R"({"email":"a@b.test","name":"   ","password":"12345678"})", 400, {{"error", "name: is required"}}},
      {"[1]", 400, {{"error", "invalid body"}}},
  };
  for (const auto& b : bad) {
    auto r = w.Call("POST", "/api/setup/complete", b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_EQ(r.body, b.answer) << b.body;
  }
  // a user that is no administrator holding the address
  auto dsn = quarn::testing::DSNForDatabase(drop.name);
  auto psql = [&](const std::string& sql) {
    return quarn::testing::RunCommand(quarn::testing::PgBinDir() + "/psql -qAt '" + dsn + "' -c \"" + sql + "\" 2>&1");
  };
  ASSERT_EQ(psql("INSERT INTO users (id, email, password_hash, name, role) VALUES (gen_random_uuid(), "
                 "'taken@b.test', 'x', 'T', 'user')")
                .status,
            0);
  auto taken = w.Call("POST", "/api/setup/complete", R"({"email":"Taken@B.test","name":"T","password":"12345678"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, (json{{"error", "email already registered"}, {"code", "CONFLICT"}}));
  EXPECT_EQ(w.restarts_, 0);

  auto done = w.Call("POST", "/api/setup/complete", R"({"email":"  Admin@Example.TEST ","name":" Ad ","password":"12345678"})");
  ASSERT_EQ(done.status, 201) << done.body;
  EXPECT_EQ(done.body["ok"], true);
  EXPECT_EQ(psql("SELECT email || '|' || name || '|' || role FROM users WHERE id = '" +
                 done.body["user_id"].get<std::string>() + "'")
                .output,
            "admin@example.test|Ad|admin\n");
  EXPECT_EQ(w.restarts_, 1);
  EXPECT_EQ(w.Call("GET", "/api/setup/status").body, (json{{"needs_setup", false}, {"phase", "done"}}));
  struct stat st {};
  ASSERT_EQ(::stat(w.handler_->completionMarkerPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // the administrator closes setup; then the marker alone does, with the database gone
  json refused = {{"error", "setup already complete"}, {"code", "SETUP_COMPLETE"}};
  auto expectRefused = [&](const std::string& when) {
    std::string admin = R"({"email":"second@b.test","name":"S","password":"12345678"})";
    for (auto [method, route] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "defaults"}, {"GET", "config"}, {"POST", "validate"}, {"POST", "save-config"},
             {"POST", "migrate"}, {"POST", "complete"}}) {
      auto r = w.Call(method, "/api/setup/" + route, route == "complete" ? admin : payload.dump());
      EXPECT_EQ(r.status, 409) << when << " " << route;
      EXPECT_EQ(r.body, refused) << when << " " << route;
    }
  };
  expectRefused("admin present");
  fs::remove(w.handler_->completionMarkerPath());
  expectRefused("admin present, no marker");
  ASSERT_EQ(::stat(w.handler_->completionMarkerPath().c_str(), &st), -1);
  quarn::testing::WriteFile(w.handler_->completionMarkerPath(), "");
  std::string saved = quarn::testing::ReadFile(w.handler_->ConfigPath);
  payload["db_port"] = deadPort();
  quarn::testing::WriteFile(w.handler_->ConfigPath, setup::ConfigYAML(setup::normalized(payload)));
  EXPECT_EQ(w.Phase(), "migrate");
  expectRefused("database unreachable, marker present");
  EXPECT_EQ(quarn::testing::ReadFile(w.handler_->ConfigPath), setup::ConfigYAML(setup::normalized(payload)));
  EXPECT_EQ(w.restarts_, 1);
}

}  // namespace
}  // namespace quarn::api
