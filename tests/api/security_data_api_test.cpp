// The security data routes on a loopback web application: the status document beside the agents'
// reports, the update stream read with curl -N while a loopback HTTPS feed serves the downloads,
// and the server's GeoIP databases reloaded under running lookups.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "agentserver/commands.h"
#include "api/analytics_fixture.h"
#include "api/handlers/security_data.h"
#include "geo/enricher.h"
#include "geo/maxmind_lookup.h"
#include "setup/fetch_all_fixture.h"
#include "setup/fetch_format.h"

namespace quarn::api::testing {
namespace {

namespace fs = std::filesystem;
using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;
using setup::testing::Gzip;
using setup::testing::sharedCerts;

// The order matters: status rows, the start event and the download sequence are all compared with
// it, and tests use its positions directly, such as 3 for crs, 4 and 5 for the FireHOL lists and 6
// for ja3.
const std::vector<std::string> kAll = {"geoip-country", "geoip-city", "geoip-asn", "crs",
                                       "firehol-level1", "firehol-level2", "ja3",      "ua"};

// the loopback HTTPS feed standing in for the data services
quarn::testing::FixtureServer& feed() { return setup::testing::server(); }

std::string geoDB(const std::string& name) { return std::string(QUARN_BINARY_DIR) + "/tests/geo/mmdb/" + name + ".mmdb"; }

// The first time is the access time, the second the modification time that the status document
// shows. A failed ASSERT here leaves this helper but not the calling test, which goes on with the
// failure recorded.
void setMTime(const fs::path& p, int64_t unixSeconds) {
  timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The connected fleet as the control server reports it; counts every broadcast.
class Fleet final : public agentserver::AgentFetcher {
 public:
  // Two separate inputs: nothing derives merged from perAgent, so a test sets both to describe one
  // fleet. They are not covered by mu_ and must be changed between requests, not during one.
  agentserver::ComponentReport merged;
  std::vector<agentserver::AgentComponentReport> perAgent;

  int BroadcastFetchSecurityData(const std::vector<std::string>& components, bool force) override {
    std::lock_guard l(mu_);
    sent_.push_back({components, force});
    // The update stream repeats this number in its "Broadcast update to 3 connected agent(s)"
    // message, so the two have to change together.
    return 3;
  }
  agentserver::ComponentReport GetAgentComponentStatus() const override { return merged; }
  std::vector<agentserver::AgentComponentReport> GetAgentComponentStatusPerAgent() const override { return perAgent; }

  // Hands out a copy made under the lock, so a test can look through it while a broadcast is being
  // recorded.
  std::vector<std::pair<std::vector<std::string>, bool>> sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::vector<std::string>, bool>> sent_;
};

// One frame of the update stream: the name from its "event:" line and the JSON from its "data:"
// line.
struct Event {
  std::string name;
  json data;
};

// Runs the security data routes with a temporary working directory, the loopback feed as download
// source and Fleet in place of the control server. The test and the server share the handler, so a
// test can change its configuration, fleet or reloaders after the start, between requests.
class SecurityDataAPI : public AnalyticsAPI {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sharedCerts().ok());
    // Clearing drops both the recorded requests and the served content, so it has to come before
    // ServeEverything. The feed is shared by the tests, and its requests are later expected to be
    // empty.
    feed().clear();
    setup::testing::ServeEverything(std::chrono::system_clock::now());
    // the update writes under the working directory's security-data
    char* cwd = ::getcwd(nullptr, 0);
    // getcwd with a null buffer allocates the text itself, so it is copied into the string before
    // being freed.
    previousDir = cwd;
    std::free(cwd);
    ASSERT_EQ(::chdir(work.str().c_str()), 0);
    handler = std::make_shared<SecurityDataHandler>();
    handler->Cfg.emplace();
    auto& src = handler->Cfg->SecurityData;
    // Points these sources at the loopback feed, as the next lines do for the bad-bot list,
    // together with the test CA that lets the feed's certificate be verified.
    src.MaxMindURL = src.DBIPURL = src.CRSURL = src.RawURL = src.SSLBLURL = feed().base();
    src.BadBotURL = feed().base() + "/owner";
    src.CABundle = sharedCerts().path("ca.pem");
    handler->AgentSrv = fleet;
    // Must be set before StartServer. The handler member keeps a second reference, through which
    // the tests reach it later.
    securityData = handler;
    StartServer(nullptr);
    // A skip or fatal failure inside StartServer ends only that function, so it is checked here
    // before a user is created on a server that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    adminID = newUser("admin", adminToken);
  }
  // The base class goes first, so the working directory changes back after its clean-up.
  // previousDir is still empty when SetUp stopped early, and then there is nothing to return to.
  void TearDown() override {
    AnalyticsAPI::TearDown();
    if (!previousDir.empty()) {
      EXPECT_EQ(::chdir(previousDir.c_str()), 0);
    }
  }

  // under the working directory as the server sees it
  fs::path root() const { return fs::canonical(work.path()); }
  fs::path data(const std::string& rel) const { return root() / "security-data" / rel; }

  Reply status() { return Get("/api/admin/security-data/status", adminToken); }

  // The whole update stream (it ends with "complete"), response head in head.
  std::vector<Event> update(const std::string& query, std::string* head = nullptr) {
    // -D - writes the response head to the same output ahead of the body, -N turns off curl's
    // buffering, and --max-time ends a stream that never completes.
    auto out = RunCommand("curl -s -N -D - --max-time 120 -H 'Authorization: Bearer " + adminToken + "' '" + base +
                          "/api/admin/security-data/update" + query + "'")
                   .output;
    // The first empty line with CRLF ends ends the head; frames in the body end with two plain
    // newlines, so the two cannot be confused.
    size_t split = out.find("\r\n\r\n");
    if (head) *head = out.substr(0, split);
    std::string body = split == std::string::npos ? "" : out.substr(split + 4);
    std::vector<Event> events;
    // Walks the body frame by frame. A rest without its closing blank line is recorded as a
    // failure, and the loop stops there, as it has no further end to move to.
    for (size_t at = 0; at < body.size();) {
      size_t end = body.find("\n\n", at);
      if (end == std::string::npos) {
        ADD_FAILURE() << "unterminated frame: " << body.substr(at);
        break;
      }
      std::string frame = body.substr(at, end - at);
      at = end + 2;
      size_t nl = frame.find('\n');
      EXPECT_EQ(frame.rfind("event: ", 0), 0u) << frame;
      EXPECT_EQ(frame.compare(nl + 1, 6, "data: "), 0) << frame;
      // For "event: done" the newline is at 11, so the name is the 4 characters from 7 on. The
      // JSON starts at nl + 7, past the newline and the 6 characters of "data: ". The false
      // argument turns a parse error into a discarded value instead of an exception.
      Event e{frame.substr(7, nl - 7), json::parse(frame.substr(nl + 7), nullptr, false)};
      // The type inside the data repeats the event name, so a client may go by either.
      EXPECT_EQ(e.data.value("type", ""), e.name) << frame;
      events.push_back(std::move(e));
    }
    return events;
  }

  static std::vector<Event> only(const std::vector<Event>& events, const std::string& name) {
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Gives the components in stream order, with an empty string for an event that has none, so a
  // missing key shows up in the comparison instead of shortening the list.
  static std::vector<std::string> componentsOf(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.data.value("component", ""));
    return out;
  }

  TempDir work{"security-data-api"};
  std::string previousDir;
  std::shared_ptr<Fleet> fleet = std::make_shared<Fleet>();
  std::shared_ptr<SecurityDataHandler> handler;
  std::string adminID, adminToken;
};

TEST(SecurityDataParams, ProfilesComponentsAndFlags) {
  struct ProfileCase {
    std::string in;
    std::string want;  // empty: refused
  } profiles[] = {{"", "all"}, {"  ", "all"}, {"all", "all"}, {" agent ", "agent"},
                  {"control-plane", "control-plane"}, {"Agent", ""}, {"host-agent", ""}};
  // Surrounding blanks are trimmed and an empty value means "all", but case counts: "Agent" is
  // refused although " agent " is accepted.
  for (const auto& c : profiles) {
    auto p = parseSecurityProfile(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(p) << c.in;
      EXPECT_EQ(p.error().message, "invalid profile");
    } else {
      ASSERT_TRUE(p) << c.in;
      EXPECT_EQ(*p, c.want);
    }
  }

  const std::vector<std::string> controlPlane = {"geoip-country", "geoip-city", "geoip-asn", "ja3", "ua"};
  struct ComponentCase {
    std::string profile, list;
    std::vector<std::string> want;
    std::string error;
  } components[] = {
      {"all", "", kAll, ""},
      {"agent", " ", kAll, ""},
      {"control-plane", "", controlPlane, ""},
      {"all", "GeoIP", {"geoip-country", "geoip-city", "geoip-asn"}, ""},
      {"all", "ua, FIREHOL ,crs", {"crs", "firehol-level1", "firehol-level2", "ua"}, ""},
      {"control-plane", "ja3,,", controlPlane, ""},
      {"control-plane", "crs,all", {"geoip-country", "geoip-city", "geoip-asn", "crs", "ja3", "ua"}, ""},
      {"all", "firehol-level1", {"firehol-level1"}, ""},
      {"all", "ja3, Foo", {}, "invalid component \"foo\""},
      {"all", "geoip-country,geo\"ip", {}, "invalid component \"geo\\\"ip\""},
  };
  // List entries, unlike profiles, ignore case, and geoip and firehol stand for their members. The
  // result follows the order of kAll, not of the request: "ua, FIREHOL ,crs" starts with crs. A
  // named component may lie outside the profile: "crs,all" under control-plane adds crs to its
  // five. Errors quote the lower-cased name with its quotes escaped.
  for (const auto& c : components) {
    SCOPED_TRACE(c.profile + " / " + c.list);
    auto got = requestedSecurityComponents(c.profile, c.list);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }

  // Three words count as true, in any of the cases and with the blanks tried here; "on" and "y"
  // are not among them and read as false.
  for (auto [in, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"1", true}, {"TRUE", true}, {" yes ", true}, {"on", false}, {"0", false}, {"", false}, {"y", false}})
    EXPECT_EQ(parseBoolQuery(in), want) << in;

  EXPECT_EQ(formatTimestamp(std::nullopt), "");
  // The 750 milliseconds are cut off, not rounded: rounding would give second 41.
  EXPECT_EQ(formatTimestamp(TimePoint(std::chrono::milliseconds(1'765'000'000'750))), "2025-12-06T05:46:40Z");
}

TEST_F(SecurityDataAPI, StatusOfTheServersFiles) {
  // Nothing has been downloaded yet, and still the reply has a row for every component, with zero
  // and empty figures instead of missing keys.
  auto empty = status();
  ASSERT_EQ(empty.status, 200) << empty.body;
  auto doc = empty.ordered();
  // ordered() keeps the keys as sent, so this comparison covers their order as well as their
  // names.
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"components", "last_updated", "agent_reports"}));
  EXPECT_EQ(doc["last_updated"], "");
  EXPECT_TRUE(doc["agent_reports"].is_array() && doc["agent_reports"].empty());
  const std::vector<std::pair<std::string, std::string>> table = {
      {"GeoIP Country", "geoip/country.mmdb"}, {"GeoIP City", "geoip/city.mmdb"},
      {"GeoIP ASN", "geoip/asn.mmdb"},         {"OWASP CRS", "crs/coreruleset"},
      {"FireHOL Level 1", "firehol/firehol_level1.netset"}, {"FireHOL Level 2", "firehol/firehol_level2.netset"},
      {"JA3", "ja3/ja3.txt"},                  {"Bot User Agents", "user-agents/bot.txt"}};
  ASSERT_EQ(doc["components"].size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    const auto& row = doc["components"][i];
    EXPECT_EQ(Keys(row), (std::vector<std::string>{"component", "label", "profile", "path", "exists", "size_bytes",
                                                   "modified_at"}));
    EXPECT_EQ(row["component"], kAll[i]);
    EXPECT_EQ(row["label"], table[i].first);
    // The rule set and the FireHOL lists are for agents alone; the others are used on both sides.
    EXPECT_EQ(row["profile"], (kAll[i] == "crs" || kAll[i].starts_with("firehol")) ? "agent" : "both");
    EXPECT_EQ(row["path"], data(table[i].second).string());
    EXPECT_EQ(row["exists"], false);
    EXPECT_EQ(row["size_bytes"], 0);
    EXPECT_EQ(row["modified_at"], "");
  }

  // a rule set counts once rules/*.conf matches; then every file of the tree is summed
  WriteFile(data("geoip/country.mmdb"), "0123456789");
  setMTime(data("geoip/country.mmdb"), 1'765'000'000);
  fs::create_directories(data("geoip/city.mmdb"));  // a directory is no database
  WriteFile(data("crs/coreruleset/crs-setup.conf.example"), "12345");
  setMTime(data("crs/coreruleset/crs-setup.conf.example"), 1'765'100'000);
  // So far the tree holds only the setup example, which lies outside rules, so crs does not count
  // as present. City stays missing because its path is a directory.
  auto noRules = status().doc();
  EXPECT_EQ(noRules["components"][3]["exists"], false);
  EXPECT_EQ(noRules["components"][1]["exists"], false);
  WriteFile(data("crs/coreruleset/rules/REQUEST-901.conf"), "abc");
  WriteFile(data("crs/coreruleset/rules/data.txt"), "xy");
  setMTime(data("crs/coreruleset/rules/REQUEST-901.conf"), 1'765'200'000);
  setMTime(data("crs/coreruleset/rules/data.txt"), 1'765'000'500);
  // The tree now has 5 + 3 + 2 = 10 bytes, the same figure as the country file by coincidence. Its
  // time is the newest of its files, 1,765,200,000, and not that of the file written last, whose
  // time is older. As the newest of all the rows it is also last_updated.
  auto withRules = status().doc();
  EXPECT_EQ(withRules["components"][0]["exists"], true);
  EXPECT_EQ(withRules["components"][0]["size_bytes"], 10);
  EXPECT_EQ(withRules["components"][0]["modified_at"], "2025-12-06T05:46:40Z");
  EXPECT_EQ(withRules["components"][3]["exists"], true);
  EXPECT_EQ(withRules["components"][3]["size_bytes"], 10);
  EXPECT_EQ(withRules["components"][3]["modified_at"], "2025-12-08T13:20:00Z");
  EXPECT_EQ(withRules["last_updated"], "2025-12-08T13:20:00Z");

  // configured paths, relative ones made absolute and cleaned
  handler->Cfg->Geo.CountryDBPath = " ./elsewhere/../countries.mmdb ";
  handler->Cfg->CRS.DefaultDir = "/etc/rules";
  auto configured = status().doc();
  // The blanks are trimmed and "elsewhere/.." cancels out although no such directory exists, so
  // the path is cleaned as text. The change shows without a restart because the handler looks at
  // its configuration again for this request.
  EXPECT_EQ(configured["components"][0]["path"], (root() / "countries.mmdb").string());
  EXPECT_EQ(configured["components"][0]["exists"], false);
  EXPECT_EQ(configured["components"][3]["path"], "/etc/rules/coreruleset");
}

TEST_F(SecurityDataAPI, StatusMergesTheAgentsReports) {
  WriteFile(data("crs/coreruleset/rules/REQUEST-901.conf"), "abc");
  WriteFile(data("firehol/firehol_level1.netset"), "192.0.2.0/24\n");
  WriteFile(data("ja3/ja3.txt"), "x\n");
  // In merged the fleet has the country database, which the server lacks, and neither crs nor
  // FireHOL, which the server has. The two sides disagree on purpose, so the rows below show whose
  // word counts.
  fleet->merged = {{"geoip-country", {true, 5, "2026-12-01T11:00:00+01:00", "/etc/quarn/country.mmdb"}}};
  fleet->perAgent = {
      {"web-1", "project-1", "cred-1", "host",
       {{"geoip-country", {true, 5, "2026-12-01T11:00:00+01:00", "/etc/quarn/country.mmdb"}},
        {"ja3", {false, 0, "not a time", ""}},
        {"unknown", {true, 1, "", ""}}}},
      {"", "", "cred-2", "waf", {}},
  };
  auto doc = status().ordered();
  const auto& rows = doc["components"];
  // the server's file is missing, the agent has it: present with the server's (empty) figures
  EXPECT_EQ(rows[0]["exists"], true);
  EXPECT_EQ(rows[0]["size_bytes"], 0);
  EXPECT_EQ(rows[0]["modified_at"], "");
  // agent-only rows follow the agents once any agent reports, whatever the server holds
  for (size_t i : {3, 4, 5}) {
    EXPECT_EQ(rows[i]["exists"], false) << rows[i];
    EXPECT_EQ(rows[i]["size_bytes"], 0);
    EXPECT_EQ(rows[i]["modified_at"], "");
  }
  EXPECT_EQ(rows[6]["exists"], true);  // the server's own file
  EXPECT_EQ(rows[6]["size_bytes"], 2);

  ASSERT_EQ(doc["agent_reports"].size(), 2u);
  const auto& web = doc["agent_reports"][0];
  // The project ID given to the first agent does not appear in its report.
  EXPECT_EQ(Keys(web), (std::vector<std::string>{"agent_name", "credential_id", "agent_kind", "components"}));
  EXPECT_EQ(web["agent_name"], "web-1");
  EXPECT_EQ(web["credential_id"], "cred-1");
  EXPECT_EQ(web["agent_kind"], "host");
  // Three components were reported; "unknown" is not in the component table and is dropped.
  ASSERT_EQ(web["components"].size(), 2u);
  // The agent's 11:00 at +01:00 is shown as 10:00 UTC, the form the server's own times have.
  EXPECT_EQ(web["components"][0],
            (nlohmann::ordered_json{{"component", "geoip-country"}, {"label", "GeoIP Country"},
                                    {"path", "/etc/quarn/country.mmdb"}, {"exists", true}, {"size_bytes", 5},
                                    {"modified_at", "2026-12-01T10:00:00Z"}}));
  EXPECT_EQ(web["components"][1]["component"], "ja3");
  // An agent that sends no path gets the server's path for that component, and a time that cannot
  // be read becomes empty.
  EXPECT_EQ(web["components"][1]["path"], data("ja3/ja3.txt").string());
  EXPECT_EQ(web["components"][1]["modified_at"], "");
  EXPECT_TRUE(doc["agent_reports"][1]["components"].is_array() && doc["agent_reports"][1]["components"].empty());

  // an agent that reports everything missing leaves the merged map empty: the server's files count
  fleet->merged.clear();
  auto serverOnly = status().doc();
  EXPECT_EQ(serverOnly["components"][0]["exists"], false);
  EXPECT_EQ(serverOnly["components"][3]["exists"], true);
  EXPECT_EQ(serverOnly["components"][4]["exists"], true);
}

TEST_F(SecurityDataAPI, RefusedUpdatesDownloadNothing) {
  std::string userToken;
  newUser("user", userToken);
  struct Case {
    std::string query, jwt;
    int status;
    std::string error;
  } cases[] = {
      {"?profile=Agent", adminToken, 400, "invalid profile"},
      {"?components=ja3,foo", adminToken, 400, "invalid component \"foo\""},
      {"?components=ja3", userToken, 403, ""},
  };
  // Covers a bad profile, a bad component in a list that also has a good one, and a valid request
  // from a user without the admin role. For the last only the status is compared.
  for (const auto& c : cases) {
    auto r = Get("/api/admin/security-data/update" + c.query, c.jwt);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.doc(), json({{"error", c.error}})) << c.query;
    }
  }
  EXPECT_EQ(Get("/api/admin/security-data/status", userToken).status, 403);
  // A refusal has to come before any effect. SetUp cleared the feed, so a request seen here would
  // stem from a refused update; likewise no data directory may appear and no broadcast may be
  // sent.
  EXPECT_TRUE(feed().requests().empty());
  EXPECT_FALSE(fs::exists(data("")));
  EXPECT_TRUE(fleet->sent().empty());
}

TEST_F(SecurityDataAPI, UpdateStreamsEveryStepThenKeepsWhatIsThere) {
  std::string head;
  // The temporary directory starts out empty, so this run fetches everything. The force flag is
  // there to be seen again in the broadcast.
  auto events = update("?force=1", &head);
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  for (auto h : {"Content-Type: text/event-stream", "Cache-Control: no-cache", "Connection: keep-alive",
                 "X-Accel-Buffering: no"})
    EXPECT_NE(head.find(h), std::string::npos) << h;
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().data, json({{"type", "start"}, {"total", 8}, {"components", kAll}}));
  // Components are handled one after another in the order of kAll, which is why entry 3 is the
  // rule set in the next check.
  EXPECT_EQ(componentsOf(only(events, "downloading")), kAll);
  EXPECT_EQ(only(events, "downloading")[3].data,
            json({{"type", "downloading"}, {"component", "crs"}, {"label", "OWASP CRS"}, {"message", "Updating OWASP CRS..."}}));
  auto done = only(events, "done");
  EXPECT_EQ(componentsOf(done), kAll);
  for (const auto& d : done) {
    int64_t size = d.data.value("size_bytes", int64_t{0});
    EXPECT_GT(size, 0) << d.data;
    // The text is built from the event's own size_bytes, so the readable figure and the number
    // must agree.
    EXPECT_EQ(d.data["message"], "Downloaded " + setup::humanSize(size)) << d.data;
  }
  EXPECT_EQ(done[6].data["size_bytes"], fs::file_size(data("ja3/ja3.txt")));
  // progress lines go to the component they are about
  bool sawCRSLine = false;
  // The version in the expected text has to match the release that the feed serves; a new one
  // there needs a change here.
  for (const auto& l : only(events, "log")) {
    if (l.data["component"] == "crs" && l.data["message"].get<std::string>().starts_with("\u2193 coreruleset v4.9.0"))
      sawCRSLine = true;
  }
  EXPECT_TRUE(sawCRSLine);
  EXPECT_TRUE(only(events, "error").empty());
  auto agents = only(events, "agents");
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].data, json({{"type", "agents"}, {"message", "Broadcast update to 3 connected agent(s)"}}));
  const auto& last = events.back().data;
  EXPECT_EQ(last["type"], "complete");
  EXPECT_EQ(last["ok"], true);
  // The failed key is present only when something failed, although the message counts in both
  // cases.
  EXPECT_FALSE(last.contains("failed"));
  EXPECT_EQ(last["message"], "Update complete \u2014 0 failed");
  // The broadcast comes after the downloads and just before the final event, so "complete" remains
  // the last frame a client waits for.
  EXPECT_EQ(events[events.size() - 2].name, "agents");
  ASSERT_EQ(fleet->sent().size(), 1u);
  // Agents know the two FireHOL lists under the single name "firehol", so the eight components
  // become seven names here.
  EXPECT_EQ(fleet->sent()[0].first,
            (std::vector<std::string>{"geoip-country", "geoip-city", "geoip-asn", "crs", "firehol", "ja3", "ua"}));
  EXPECT_TRUE(fleet->sent()[0].second);
  EXPECT_TRUE(fs::exists(data("crs/coreruleset/rules/REQUEST-901-INITIALIZATION.conf")));

  // again without force: every file is kept with its size, nothing is asked for
  feed().clear();
  // The agent profile covers all eight components, so this second run meets exactly the files the
  // first one left.
  auto again = update("?profile=agent");
  auto skipped = only(again, "skipped");
  EXPECT_EQ(componentsOf(skipped), kAll);
  // done and skipped line up by position because both follow kAll. The rule set is the one entry
  // skipped without a size.
  for (size_t i = 0; i < skipped.size(); ++i) {
    EXPECT_EQ(skipped[i].data["message"], "File already up-to-date");
    if (kAll[i] == "crs")
      EXPECT_FALSE(skipped[i].data.contains("size_bytes"));
    else
      EXPECT_EQ(skipped[i].data["size_bytes"], done[i].data["size_bytes"]) << kAll[i];
  }
  EXPECT_TRUE(only(again, "done").empty());
  EXPECT_EQ(again.back().data["ok"], true);
  EXPECT_FALSE(again.back().data.contains("failed"));
  // Keeping a file is decided locally: the feed does not even get a question about a newer
  // version.
  EXPECT_TRUE(feed().requests().empty());
  // The agents are still told when the server itself downloads nothing, this time without force,
  // so that they can decide for themselves.
  EXPECT_FALSE(fleet->sent()[1].second);
}

TEST_F(SecurityDataAPI, UpdateSelectionsFailuresAndWithoutControlServer) {
  // one FireHOL list asked for: both are downloaded, only it is reported, the agents get "firehol"
  auto firehol = update("?components=firehol-level1&force=yes");
  EXPECT_EQ(firehol.front().data["components"], json({"firehol-level1"}));
  EXPECT_EQ(firehol.front().data["total"], 1);
  // start, agents and complete speak for the whole update and carry no component, so they are left
  // out of the check.
  for (const auto& e : firehol) {
    if (e.name == "start" || e.name == "agents" || e.name == "complete") continue;
    EXPECT_EQ(e.data["component"], "firehol-level1") << e.data;
  }
  EXPECT_EQ(componentsOf(only(firehol, "done")), std::vector<std::string>{"firehol-level1"});
  EXPECT_TRUE(fs::exists(data("firehol/firehol_level1.netset")));
  EXPECT_TRUE(fs::exists(data("firehol/firehol_level2.netset")));
  EXPECT_EQ(fleet->sent().back().first, std::vector<std::string>{"firehol"});

  // The events are ignored here; what matters is that the broadcast leaves out crs and firehol,
  // just as the profile does.
  update("?profile=control-plane");
  EXPECT_EQ(fleet->sent().back().first,
            (std::vector<std::string>{"geoip-country", "geoip-city", "geoip-asn", "ja3", "ua"}));

  // neither JA3 source answers: an error for it, the previous file stays, the stream completes
  WriteFile(data("ja3/ja3.txt"), "previous\n");
  // Takes the served content away, so the forced download cannot succeed.
  feed().clear();
  auto failed = update("?components=ja3&force=true");
  auto errors = only(failed, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].data, json({{"type", "error"}, {"component", "ja3"}, {"label", "JA3"},
                                  {"message", "Download failed: no JA3 entries fetched from any source"}}));
  // The elapsed time differs from run to run. It is checked for its sign and then removed from a
  // copy, so the rest can be compared exactly, including that "ok" is absent after a failure.
  auto complete = failed.back().data;
  EXPECT_GE(complete.value("elapsed_ms", 0), 0);
  complete.erase("elapsed_ms");
  EXPECT_EQ(complete, json({{"type", "complete"}, {"failed", 1}, {"message", "Update complete \u2014 1 failed"}}));
  // A failed download must not touch the list in use, even when force asked for a new one.
  EXPECT_EQ(ReadFile(data("ja3/ja3.txt")), "previous\n");

  // without a control server: no broadcast and no "agents" event
  handler->AgentSrv = nullptr;
  size_t before = fleet->sent().size();
  // The feed is still empty, so this download fails too; the check is just that the stream ends
  // properly without the "agents" event.
  auto alone = update("?components=ja3&force=1");
  EXPECT_TRUE(only(alone, "agents").empty());
  EXPECT_EQ(alone.back().name, "complete");
  EXPECT_EQ(fleet->sent().size(), before);
}

// Real databases from the geo writer script, gzipped on the feed; lookups run all along.
TEST_F(SecurityDataAPI, DownloadedGeoIPDatabasesAreReloadedWhereTheServerReadsThem) {
  const std::string fresh = ReadFile(geoDB("country-v6"));  // 81.0.0.1 in DE
  const std::string old = ReadFile(geoDB("country-alt-v6"));  // 81.0.0.1 in AT
  ASSERT_FALSE(fresh.empty());
  ASSERT_FALSE(old.empty());
  setup::testing::ServeDBIP(std::chrono::system_clock::now(), "country", Gzip(fresh));
  fs::create_directories(root() / "elsewhere");
  fs::create_directories(data("geoip"));
  // The link points at the download's target under another name. It is created before that file
  // exists, which symlink allows.
  ASSERT_EQ(::symlink(data("geoip/country.mmdb").c_str(), (root() / "elsewhere/linked.mmdb").c_str()), 0);

  // The first three cases name the downloaded file in different ways: by default, by a relative
  // path and through a link. The fourth configures a separate file. So the reload depends on which
  // file is meant, not on how its path is written.
  struct Case {
    std::string configured;  // geo.country_db_path
    std::string served;      // the file the lookup opened
    bool reloads;
  } cases[] = {
      {"", data("geoip/country.mmdb").string(), true},
      {"./security-data/geoip/country.mmdb", data("geoip/country.mmdb").string(), true},
      {"elsewhere/linked.mmdb", (root() / "elsewhere/linked.mmdb").string(), true},
      {(root() / "elsewhere/country.mmdb").string(), (root() / "elsewhere/country.mmdb").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    // new files: the previous case's lookup still maps the old ones
    fs::remove(data("geoip/country.mmdb"));
    WriteFile(data("geoip/country.mmdb"), old);
    // In the other cases served is the downloaded file itself, which was just written.
    if (!c.reloads) WriteFile(c.served, old);
    auto opened = geo::NewMaxMindLookup(c.served);
    ASSERT_TRUE(opened) << opened.error().message;
    std::shared_ptr<domain::GeoLookup> lookup = *opened;
    handler->Cfg->Geo.CountryDBPath = c.configured;
    // Wraps the lookup that the readers below use, so the reload has to take effect in this same
    // object. An empty reloader would mean that this kind of lookup cannot be reloaded.
    handler->GeoLookupReloader = CountryLookupReloader(lookup);
    ASSERT_TRUE(handler->GeoLookupReloader);

    std::atomic<bool> stop{false};
    std::atomic<int> lookups{0}, errors{0}, strange{0};
    std::vector<std::thread> readers;
    // Four threads keep asking during the whole update. At each moment the old answer AT or the
    // new one DE is right; an error or another country would mean that a lookup saw a half-changed
    // database.
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
        while (!stop) {
          auto got = lookup->Country("81.0.0.1");
          if (!got) {
            ++errors;
          } else if (*got != "AT" && *got != "DE") {
            ++strange;
          }
          ++lookups;
        }
      });
    }
    auto events = update("?components=geoip-country&force=1");
    // The threads use this round's variables by reference, so they must be joined before the
    // counters are judged and the round ends.
    stop = true;
    for (auto& t : readers) t.join();
    // Without this check, zero errors could also mean that no lookup ever ran.
    EXPECT_GT(lookups.load(), 0);
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(strange.load(), 0);

    // Holds in all the cases: the update writes the new file, unpacked, whether or not the server
    // reads it.
    EXPECT_EQ(ReadFile(data("geoip/country.mmdb")), fresh);
    auto done = only(events, "done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data["size_bytes"], fresh.size());
    auto notes = only(events, "log");
    ASSERT_FALSE(notes.empty());
    const auto& note = notes.back().data;
    // Reload notes carry no label, unlike the progress lines of a download; the sequence check
    // further down tells the two apart by it.
    EXPECT_FALSE(note.contains("label")) << note;
    EXPECT_EQ(note["component"], "geoip-country");
    if (c.reloads) {
      EXPECT_EQ(note["message"], "Hot-reloaded country GeoIP database");
      EXPECT_EQ(*lookup->Country("81.0.0.1"), "DE");
    } else {
      // The message names both files, so an administrator can see that the download went to a
      // place the configured lookup does not read.
      EXPECT_EQ(note["message"], "Not hot-reloaded: the server keeps its country GeoIP database " + c.served +
                                     " (this update wrote " + data("geoip/country.mmdb").string() + ")");
      EXPECT_EQ(*lookup->Country("81.0.0.1"), "AT");
      EXPECT_EQ(ReadFile(c.served), old);
    }
    EXPECT_EQ(events.back().data["ok"], true);
  }

  // city and ASN: the enricher reloads once for each of the two downloaded
  setup::testing::ServeDBIP(std::chrono::system_clock::now(), "city", Gzip(ReadFile(geoDB("city-v6"))));
  setup::testing::ServeDBIP(std::chrono::system_clock::now(), "asn", Gzip(ReadFile(geoDB("asn-v6"))));
  // The starting files are the v4 databases while the feed serves the v6 ones, so the file
  // comparison at the end can tell the new from the old.
  WriteFile(data("geoip/city.mmdb"), ReadFile(geoDB("city-v4")));
  WriteFile(data("geoip/asn.mmdb"), ReadFile(geoDB("asn-v4")));
  auto enricher = geo::NewMaxMindEnricher(data("geoip/city.mmdb").string(), data("geoip/asn.mmdb").string());
  ASSERT_TRUE(enricher) << enricher.error().message;
  handler->GeoEnricherReloader = EnricherReloader(*enricher);
  ASSERT_TRUE(handler->GeoEnricherReloader);
  // An enricher without databases yields an empty reloader, which a caller can test before use.
  EXPECT_FALSE(EnricherReloader(std::make_shared<geo::NoopEnricher>()));
  auto events = update("?components=geoip-city,geoip-asn&force=1");
  // Shortens an event to its name, component and first word of the message, as in "done geoip-city
  // Downloaded". Download progress is filtered out by its label, so what remains shows that a
  // reload follows its own download directly, before the next component.
  std::vector<std::string> sequence;
  for (const auto& e : events)
    if (e.name == "done" || (e.name == "log" && !e.data.contains("label")))
      sequence.push_back(e.name + " " + e.data.value("component", "") + " " +
                         e.data.value("message", "").substr(0, e.data.value("message", "").find(' ')));
  EXPECT_EQ(sequence, (std::vector<std::string>{"done geoip-city Downloaded", "log geoip-city Hot-reloaded",
                                                "done geoip-asn Downloaded", "log geoip-asn Hot-reloaded"}))
      << ::testing::PrintToString(sequence);
  EXPECT_EQ(only(events, "log").back().data["message"], "Hot-reloaded GeoIP city/ASN databases");
  EXPECT_EQ(ReadFile(data("geoip/city.mmdb")), ReadFile(geoDB("city-v6")));

  // a reload that cannot open the file counts as a failure after "done"
  setup::testing::ServeDBIP(std::chrono::system_clock::now(), "city", Gzip("not a database"));
  // The text unpacks without trouble and is stored as the city file, so the failure shows up only
  // when the reload tries to open it as a database.
  auto broken = update("?components=geoip-city&force=1");
  auto errors = only(broken, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].data["message"].get<std::string>().starts_with("Hot-reload failed: ")) << errors[0].data;
  // The component has reported "done" and still counts as failed, so a client must look at the
  // final event for the result.
  EXPECT_EQ(broken.back().data["failed"], 1);
}

}  // namespace
}  // namespace quarn::api::testing
