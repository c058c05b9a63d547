// The files deploy/ ships: systemd accepts the units, and the server reads the example
// configuration.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "support/test_support.h"

namespace quarn::deploy {
namespace {

namespace fs = std::filesystem;
using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

const fs::path kSource = QUARN_SOURCE_DIR;

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Copies pointed at this build's executable, since verify checks that each command exists; any
// line verify prints (an unknown key, a bad value) counts as a failure.
TEST(SystemdUnits, SystemdAnalyzeVerifyAcceptsThem) {
  QUARN_REQUIRE_PEER(RunCommand("command -v systemd-analyze >/dev/null").status == 0,
                     "systemd-analyze (Debian systemd, scripts/bootstrap installs it)");
  TempDir dir("units");
  std::string files;
  int units = 0;
  for (const auto& e : fs::directory_iterator(kSource / "deploy/systemd")) {
    if (e.path().extension() != ".service") continue;
    std::string text = ReadFile(e.path());
    replaceAll(text, "/usr/local/bin/quarn", (fs::path(QUARN_BINARY_DIR) / "cmd/quarn/quarn").string());
    WriteFile(dir.path() / e.path().filename(), text);
    files += " '" + (dir.path() / e.path().filename()).string() + "'";
    ++units;
  }
  EXPECT_EQ(units, 3);
  auto r = RunCommand("systemd-analyze verify --man=no" + files + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
}

TEST(ExampleConfiguration, TheServerReadsIt) {
  TempDir dir("example-config");
  fs::copy_file(kSource / "deploy/config.example.yaml", dir.path() / "config.yaml");
  config::LoadOptions options;
  options.WorkingDir = dir.str();
  options.Getenv = [](const std::string&) { return std::nullopt; };
  auto cfg = config::Load(options);
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->Server.HTTPAddr, "127.0.0.1:9087");
  EXPECT_EQ(cfg->Server.AgentGRPCAddr, "0.0.0.0:9090");
  EXPECT_EQ(cfg->Database.DSN(), "postgres://quarn:change-me@localhost:5432/quarn?sslmode=disable");
  EXPECT_EQ(cfg->SMTP.Host, "");
  EXPECT_EQ(cfg->MTLS.CertValidityDays, 365);
  EXPECT_EQ(cfg->Geo.CountryDBPath, "security-data/geoip/country.mmdb");
}

}  // namespace
}  // namespace quarn::deploy
