// The `fetch-data` command as a process, pointed at the loopback server through the
// configuration's environment variables: summary, profiles, error report and exit status.
#include "setup/fetch_all_fixture.h"

namespace quarn::setup {
namespace {

using namespace testing;

// The tests start the built program, so it must exist under QUARN_BINARY_DIR before they run.
const std::string kQuarn = std::string(QUARN_BINARY_DIR) + "/cmd/quarn/quarn";

// Runs the real executable through a shell, with each source's base URL pointed at the loopback
// server, and checks its exit status, standard output, standard error and the files below
// work/data. A test may replace routes after SetUp and before run().
class FetchDataCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sharedCerts().ok());
    server().clear();
    // The child process reads the real clock, so the routes are made for the current time and not
    // for a fixed one.
    ServeEverything(std::chrono::system_clock::now());
  }
  struct Run {
    int status;
    std::string out;
    std::string err;
  };
  // The command starts inside the work directory, which is how a config.yaml written there comes
  // into play. args goes into the shell line as it is, so a case can bring its own quotes, as in
  // --only ' crs , '.
  Run run(const std::string& args) {
    std::string base = server().base();
    std::string env = "cd " + work.str() + " && env QUARN_SECURITY_DATA_MAXMIND_URL=" + base +
                      " QUARN_SECURITY_DATA_DBIP_URL=" + base + " QUARN_SECURITY_DATA_CRS_URL=" + base +
                      " QUARN_SECURITY_DATA_RAW_URL=" + base + " QUARN_SECURITY_DATA_SSLBL_URL=" + base +
                      " QUARN_SECURITY_DATA_BAD_BOT_URL=" + base + "/owner" +
                      " QUARN_SECURITY_DATA_CA_BUNDLE=" + sharedCerts().path("ca.pem") +
                      " QUARN_JWT_SECRET=test-secret-for-fetch-data ";
    // Standard error goes to a file so that the two streams can be checked apart; each run
    // overwrites that file.
    auto r = quarn::testing::RunCommand(env + kQuarn + " fetch-data --dir " + work.str() + "/data " + args + " 2>" +
                                        work.str() + "/stderr");
    return {r.status, r.output, ReadFile(work.path() / "stderr")};
  }
  TempDir work{"fetch-data-cmd"};
};

// The rule the program prints: 52 copies of U+2500. It is built in a lambda so that the constant
// can stay const.
const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 52; ++i) r += "\u2500";
  return r;
}();

TEST_F(FetchDataCommand, FetchesEverythingAndSaysWhatIsNext) {
  auto r = run("");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Quarn Security Data Fetcher\n" + kRule + "\n\n[GeoIP] Provider: DB-IP")) << r.out;
  // The elapsed time differs from run to run, so this match stops at the opening bracket and the
  // next one resumes at the "s)" behind the figure.
  EXPECT_NE(r.out.find("\n\n" + kRule + "\n\u2705  All security data fetched successfully ("), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("s)\n\nNext step: quarn serve\n")) << r.out;
  EXPECT_EQ(r.out.find("Profile:"), std::string::npos);
  // crs-setup.conf is not in the served archive, which has only crs-setup.conf.example; finding it
  // shows that the fetch step provides the active name as well.
  for (const char* f : {"geoip/country.mmdb", "geoip/city.mmdb", "geoip/asn.mmdb", "crs/coreruleset/crs-setup.conf",
                        "firehol/firehol_level1.netset", "firehol/firehol_level2.netset", "ja3/ja3.txt",
                        "user-agents/bot.txt"})
    EXPECT_TRUE(existsPath(work.path() / "data" / f)) << f;

  // kept files are no failure
  r = run("");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  \u2713 bot.txt \u2014 already exists (use --force to re-download)"), std::string::npos);
}

// Three URLs fail but two errors are counted: the JA3 lists form one component, which fails here
// with both its sources down, while the second Firehol list counts by itself. The first Firehol
// list is still served.
TEST_F(FetchDataCommand, FailuresAreListedAndEndWithStatusOne) {
  server().serve("/salesforce/ja3/master/lists/osx-nix-ja3.csv", {404, {}, ""});
  server().serve("/blacklist/ja3_fingerprints.csv", {503, {}, ""});
  server().serve("/firehol/blocklist-ipsets/master/firehol_level2.netset", {500, {}, ""});
  auto r = run("--only ja3,firehol");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\u26A0\uFE0F   Completed with 2 error(s) ("), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Next step"), std::string::npos);
  // One contiguous match, so the order is checked too: firehol comes before ja3 although --only
  // names them the other way round.
  EXPECT_NE(r.err.find("  ERROR [firehol/firehol_level2.netset]: HTTP 500\n"
                       "  ERROR [ja3]: no JA3 entries fetched from any source\n"
                       "Error: 2 component(s) failed to download\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("--profile"), std::string::npos) << "the command's usage follows: " << r.err;
}

// An unknown profile prints an empty list and fetches everything. --only takes precedence over
// --profile and suppresses its line, even when it holds just a comma, which again means
// everything. An unknown component name differs from an empty list: it fetches nothing and still
// ends with status 0.
TEST_F(FetchDataCommand, ProfilesAndOnly) {
  struct Case {
    const char* args;
    const char* profileLine;  // empty: none printed
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"--profile host-agent", "  Profile: host-agent \u2192 geoip-country\n\n", {"geoip/country.mmdb"},
       {"geoip/city.mmdb", "crs", "ja3"}},
      {"--profile control-plane",
       "  Profile: control-plane \u2192 geoip-country, geoip-city, geoip-asn, ja3, ua\n\n",
       {"geoip/asn.mmdb", "ja3/ja3.txt", "user-agents/bot.txt"},
       {"crs", "firehol"}},
      {"--profile bogus", "  Profile: bogus \u2192 \n\n", {"crs/coreruleset/rules", "firehol/firehol_level2.netset"}, {}},
      {"--only , --profile host-agent", "", {"crs/coreruleset/rules", "geoip/asn.mmdb"}, {}},
      {"--only ' crs , ' --profile host-agent", "", {"crs/coreruleset/rules"}, {"geoip"}},
      {"--only firehol-level1", "", {}, {"geoip", "crs", "firehol", "ja3", "user-agents"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Files from the case before would satisfy the presence checks and break the absence checks.
    std::filesystem::remove_all(work.path() / "data");
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (*c.profileLine) {
      // Includes the rule before the line and the blank line after it, so the position is checked
      // as well as the text.
      EXPECT_NE(r.out.find(kRule + "\n" + c.profileLine), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find("Profile:"), std::string::npos) << r.out;
    }
    for (const auto& p : c.present) EXPECT_TRUE(existsPath(work.path() / "data" / p)) << p;
    for (const auto& p : c.absent) EXPECT_FALSE(existsPath(work.path() / "data" / p)) << p;
  }
}

TEST_F(FetchDataCommand, TheLicenceKeyIsNeverPrinted) {
  const std::string key = "Zq8LicenceKeyNeverPrinted";
  // Without this route the server would answer 404, and the message about an invalid key would not
  // appear.
  server().route("/app/geoip_download", [](const FixtureRequest&) { return FixtureReply{401, {}, "Invalid license key"}; });
  auto r = run("--only geoip --maxmind-key " + key);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[GeoIP] Provider: MaxMind GeoLite2 (license key configured)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  \u2717 city.mmdb: HTTP 401 \u2014 invalid MaxMind license key"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("  ERROR [geoip/asn.mmdb]: MaxMind GeoLite2-ASN: HTTP 401 \u2014 invalid MaxMind license key"),
            std::string::npos)
      << r.err;
  // Checked over both streams, since progress goes to one and the error report to the other.
  EXPECT_EQ((r.out + r.err).find(key), std::string::npos);

  // the key from the configuration file when the flag is absent
  WriteFile(work.path() / "config.yaml", "geo:\n  maxmind_license_key: \"" + key + "\"\n");
  // No key on the command line this time; the MaxMind heading below shows that the one in
  // config.yaml was picked up.
  r = run("--only geoip-country");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("MaxMind GeoLite2 (license key configured)"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find(key), std::string::npos);
  // Proves that the key really was sent. Otherwise its absence from the output would say nothing.
  // The log covers both runs, as nothing clears it between them.
  bool sawKey = false;
  for (const auto& q : server().requests()) sawKey |= q.query.find("license_key=" + key) != std::string::npos;
  EXPECT_TRUE(sawKey);
}

TEST_F(FetchDataCommand, HelpNamesTheFlags) {
  // Needs neither server nor configuration, so it bypasses run(); 2>&1 accepts the help text on
  // either stream.
  auto r = quarn::testing::RunCommand(kQuarn + " fetch-data --help 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  // Besides flags and descriptions, the list holds the default version and directory and the name
  // of the configuration key.
  for (const char* text :
       {"Download external security data (GeoIP, CRS, Firehol, JA3, Bot UA)", "--dir", "Base directory for security data",
        "--maxmind-key", "MaxMind GeoLite2 license key (overrides config)", "--crs-version",
        "OWASP CRS version tag to download", "--force", "Re-download even if files already exist", "--only",
        "Comma-separated components: geoip,geoip-country,geoip-city,geoip-asn,crs,firehol,ja3,ua", "--profile",
        "Preset component set: \"all\", \"control-plane\", \"agent\"", "v4.9.0", "security-data", "geo.maxmind_license_key"})
    EXPECT_NE(r.output.find(text), std::string::npos) << text;
  EXPECT_NE(quarn::testing::RunCommand(kQuarn + " --help").output.find("fetch-data"), std::string::npos);
}

}  // namespace
}  // namespace quarn::setup
