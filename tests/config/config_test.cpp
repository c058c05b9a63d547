#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "common/log.h"

namespace quarn::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("quarn-config-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    log::SetSink([this](std::string_view line) { logged += line; });
  }
  void TearDown() override {
    log::SetSink(nullptr);
    fs::remove_all(dir);
  }
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  }
  Result<Config> load() {
    LoadOptions o;
    o.WorkingDir = dir.string();
    o.Getenv = [this](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return Load(o);
  }

  fs::path dir;
  std::map<std::string, std::string> env;
  std::string logged;
};

TEST_F(ConfigTest, DefaultsWithoutFileOrEnvironment) {
  auto c = load();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Server.HTTPAddr, ":9087");
  EXPECT_EQ(c->Server.AgentGRPCAddr, ":9090");
  EXPECT_EQ(c->Server.CORSMaxAgeSec, 600);
  EXPECT_TRUE(c->Server.SecurityHeadersEnabled);
  EXPECT_EQ(c->Server.RateLimitAgentMax, 300);
  EXPECT_EQ(c->Database.Port, 5432);
  EXPECT_EQ(c->Database.SSLMode, "disable");
  EXPECT_EQ(c->Database.Name, "");
  EXPECT_EQ(c->Server.BaseURL, "");
  EXPECT_EQ(c->CRS.CRSRules, "coreruleset/rules/*.conf");
  EXPECT_EQ(c->Geo.CountryDBPath, "security-data/geoip/country.mmdb");
  EXPECT_EQ(c->BotDefaults.UABadBotFile, "security-data/user-agents/bot.txt");
  EXPECT_EQ(c->SMTP.Host, "");  // no relay until one is configured
  EXPECT_EQ(c->Database.DecisionRetentionDays, 30);
  EXPECT_EQ(c->JWT.Secret.size(), 64u);
  EXPECT_EQ(c->JWT.Secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(logged.find("[SECURITY WARNING] insecure JWT secret detected."), std::string::npos);
  auto again = load();
  EXPECT_NE(again->JWT.Secret, c->JWT.Secret);
}

TEST_F(ConfigTest, FileSearchOrder) {
  write("config/config.yaml", "server:\n  http_addr: ':1'\n");
  write("config.yaml", "server:\n  http_addr: ':2'\n");
  EXPECT_EQ(load()->Server.HTTPAddr, ":1");
  write("config/config.json", "SERVER:\n  HTTP_ADDR: ':3'\n");  // .json comes first and is read as YAML
  EXPECT_EQ(load()->Server.HTTPAddr, ":3");
  fs::remove_all(dir / "config");
  EXPECT_EQ(load()->Server.HTTPAddr, ":2");
}

TEST_F(ConfigTest, EnvironmentPrecedence) {
  write("config.yaml", "database:\n  port: 5432\n  name: app\nserver:\n  http_addr: ':7'\n");
  env["QUARN_DATABASE_PORT"] = "6543";
  env["QUARN_DATABASE_PASSWORD"] = "secret";  // no key in the file: ignored
  env["QUARN_DATABASE_NAME"] = "fromenv";     // key in the file: wins
  env["QUARN_SERVER_HTTP_ADDR"] = "";         // empty: ignored
  env["QUARN_JWT_EXPIRE_HOURS"] = "0x10";
  env["QUARN_DATABASE_DECISION_RETENTION_DAYS"] = "7";
  auto c = load();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Database.Port, 6543);
  EXPECT_EQ(c->Database.Password, "");
  EXPECT_EQ(c->Database.Name, "fromenv");
  EXPECT_EQ(c->Server.HTTPAddr, ":7");
  EXPECT_EQ(c->JWT.ExpireHours, 16);
  EXPECT_EQ(c->Database.DecisionRetentionDays, 7);
}

TEST_F(ConfigTest, ConversionErrorsNameTheKey) {
  env["QUARN_SERVER_CORS_ENABLED"] = "maybe";
  auto c = load();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find("server.cors_enabled"), std::string::npos);
  env.clear();
  write("config.yaml", "database:\n  port: [1, 2]\n");
  c = load();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find("database.port"), std::string::npos);
  write("config.yaml", "server: {http_addr: ':1'\n");
  c = load();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message.rfind("While parsing config: ", 0), 0u);
}

TEST_F(ConfigTest, LenientValues) {
  write("config.yaml", "server:\n  cors_enabled: T\n  rate_limit_max: '42'\n  env: 5\n  cors_max_age_sec: ''\n");
  auto c = load();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->Server.CORSEnabled);
  EXPECT_EQ(c->Server.RateLimitMax, 42);
  EXPECT_EQ(c->Server.Env, "5");
  EXPECT_EQ(c->Server.CORSMaxAgeSec, 0);
}

TEST_F(ConfigTest, Corrections) {
  write("config.yaml",
        "jwt:\n  secret: '   '\n  expire_hours: -5\nmtls:\n  server_cert_auto_renew: false\n  "
        "server_cert_renew_before_days: 0\n  certs_dir: ''\n  cert_validity_days: 0\nsmtp:\n  otp_expiry_min: 0\n"
        "database:\n  decision_retention_days: -1\n");
  auto c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->JWT.ExpireHours, 72);
  EXPECT_EQ(c->JWT.Secret.size(), 64u);
  EXPECT_EQ(c->MTLS.ServerCertRenewBefore, 0);
  EXPECT_EQ(c->MTLS.CertsDir, "certs");
  EXPECT_EQ(c->MTLS.CertValidityDays, 365);
  EXPECT_EQ(c->SMTP.OTPExpiryMin, 10);
  EXPECT_EQ(c->Database.DecisionRetentionDays, 30);
  write("config.yaml", "jwt:\n  secret: ' keep me '\n");
  EXPECT_EQ(load()->JWT.Secret, " keep me ");
}

TEST_F(ConfigTest, OlderEnvironmentNames) {
  write("config.yaml", "crs:\n  default_dir: /from/file\n");
  env["QUARN_CRS_DIR"] = "/older";
  env["QUARN_GEOIP_DB_PATH"] = "/geo.mmdb";
  auto c = load();
  EXPECT_EQ(c->CRS.DefaultDir, "/older");
  EXPECT_EQ(c->Geo.CountryDBPath, "/geo.mmdb");
  env["QUARN_CRS_DEFAULT_DIR"] = "/current";
  EXPECT_EQ(load()->CRS.DefaultDir, "/current");
}

TEST(DSN, EncodesUserAndPassword) {
  DatabaseConfig d;
  d.User = "app";
  d.Password = "p@ss/w#rd?";
  d.Host = "db.local";
  d.Port = 5432;
  d.Name = "quarn";
  d.SSLMode = "disable";
  EXPECT_EQ(d.DSN(), "postgres://app:p%40ss%2Fw%23rd%3F@db.local:5432/quarn?sslmode=disable");
}

// Files the server makes that belong with the configuration (the agent CA's key file) go
// beside the file that was read, or where one would be.
TEST_F(ConfigTest, FileDirIsWhereTheConfigurationLives) {
  struct Case {
    std::vector<std::string> files;
    fs::path want;
  } cases[] = {
      {{}, ""},
      {{"config/"}, "config"},
      {{"config.yaml"}, ""},
      {{"config/config.yaml", "config.yaml"}, "config"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& f : c.files) {
      if (f.back() == '/') fs::create_directories(dir / f);
      else write(f, "server:\n  env: test\n");
    }
    auto cfg = load();
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(fs::path(cfg->FileDir), c.want.empty() ? dir : dir / c.want)
        << c.files.size();
  }
}

TEST_F(ConfigTest, CAKeySecretComesFromTheFileOrTheEnvironment) {
  auto none = load();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->MTLS.CAKeySecret, "");
  env["QUARN_MTLS_CA_KEY_SECRET"] = std::string(64, 'a');
  auto fromEnv = load();
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(fromEnv->MTLS.CAKeySecret, std::string(64, 'a'));
}

}  // namespace
}  // namespace quarn::config
