// The SIEM event's JSON form: key order, left-out keys, timestamp form, invalid UTF-8.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "siem/siem.h"

namespace quarn::siem {
namespace {

using namespace std::chrono;

// The nanoseconds are added to the seconds, also before 1970: -1 second plus 250000000 gives
// 23:59:59.25 on the last day of 1969.
TimePoint at(int64_t seconds, int64_t nanos = 0) {
  return TimePoint(duration_cast<TimePoint::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

// ordered_json keeps the keys as they stand in the text. The plain json type sorts them, which
// would hide a wrong order.
std::vector<std::string> keysOf(const std::string& json) {
  std::vector<std::string> keys;
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json);
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A zero fraction disappears along with its point, and trailing zeros are cut: 120000000
// nanoseconds becomes .12, while a single nanosecond needs all nine digits.
TEST(SIEMTimestamp, RFC3339InUTCWithTrimmedFraction) {
  struct Case {
    int64_t seconds;
    int64_t nanos;
    const char* want;
  } cases[] = {
      {1797469323, 0, "2026-12-17T01:02:03Z"},
      {1797469323, 500000000, "2026-12-17T01:02:03.5Z"},
      {1797469323, 1, "2026-12-17T01:02:03.000000001Z"},
      {1797469323, 120000000, "2026-12-17T01:02:03.12Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 250000000, "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimestamp(at(c.seconds, c.nanos)), c.want);
}

TEST(SIEMEncoding, FullEventKeepsTheKeyOrder) {
  Event e;
  e.Action = "block";
  e.Score = 180;
  e.RuleIDs = {942100, 942190};
  e.Categories = {"SQLi"};
  e.AnalyzeMethod = "semantic";
  // 5000000 nanoseconds are 5 milliseconds, so the leading zeros of the fraction must survive as
  // .005.
  e.Timestamp = at(1797469323, 5000000);
  e.Method = "POST";
  e.URI = "/login?x=1";
  e.Host = "shop.example.test";
  e.RemoteAddr = "127.0.0.1:5555";
  e.UserAgent = "curl/8";
  e.RequestID = "r-1";
  e.MatchDetail = "tautology";
  e.MatchSource = "body";
  e.CWE = "CWE-89";
  e.MITRETechniques = {"T1190"};
  e.BodyInjectionFields = "a=1' or '1'='1";
  // The empty value is deliberate: the key is still expected in the list below.
  e.HeaderInjectionFields = "";
  std::string out = EncodeEvent(e);
  EXPECT_EQ(keysOf(out),
            (std::vector<std::string>{"action", "score", "rule_ids", "categories", "analyze_method", "timestamp", "method",
                                      "uri", "host", "remote_addr", "user_agent", "request_id", "match_detail",
                                      "match_source", "cwe", "mitre_techniques", "body_injection_fields",
                                      "header_injection_fields"}));
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["timestamp"], "2026-12-17T01:02:03.005Z");
  EXPECT_EQ(j["rule_ids"], nlohmann::json::array({942100, 942190}));
  EXPECT_EQ(j["score"], 180);
}

// Empty strings and lists lose their keys, except for the two injection fields, which stay as
// empty strings.
TEST(SIEMEncoding, BotEventLeavesOutEmptyOptionalKeys) {
  domain::IncomingRequest req;
  req.Method = "GET";
  req.URI = "/";
  req.UserAgent = "sqlmap/1.7";
  Event e = NewEventForRequest(req);
  e.Action = "block";
  e.Score = 100;
  e.Categories = {"Bot"};
  e.AnalyzeMethod = "bot";
  e.MatchDetail = "ua:sqlmap/1.7";
  e.MatchSource = "header:User-Agent";
  auto j = nlohmann::json::parse(EncodeEvent(e));
  EXPECT_FALSE(j.contains("cwe"));
  EXPECT_FALSE(j.contains("rule_ids"));
  EXPECT_FALSE(j.contains("mitre_techniques"));
  EXPECT_FALSE(j.contains("host"));
  EXPECT_FALSE(j.contains("request_id"));
  EXPECT_EQ(j["body_injection_fields"], "");
  EXPECT_EQ(j["header_injection_fields"], "");
  EXPECT_EQ(j["user_agent"], "sqlmap/1.7");
  // The test sets no time itself, so it checks just the UTC suffix and not a fixed value.
  EXPECT_TRUE(std::string(j["timestamp"]).ends_with("Z"));
}

// A default event marks the minimum that a receiver can rely on: six keys, present even when their
// values are empty or zero.
TEST(SIEMEncoding, EmptyEventStillHasTheRequiredKeys) {
  EXPECT_EQ(keysOf(EncodeEvent(Event{})),
            (std::vector<std::string>{"action", "score", "timestamp", "match_source", "body_injection_fields",
                                      "header_injection_fields"}));
}

TEST(SIEMEncoding, InvalidUTF8IsReplacedNotThrown) {
  Event e;
  // Neither byte can occur in UTF-8. Each is replaced on its own, so two bad bytes become two
  // U+FFFD characters, EF BF BD in UTF-8.
  e.URI = std::string("/a\xff\xfe", 4);
  e.BodyInjectionFields = std::string("x\xc3", 2);  // cut inside a character, as the 512-byte cap can
  // A lone continuation byte inside a list, which shows that the replacement also reaches array
  // elements.
  e.Categories = {std::string("\x80")};
  std::string out;
  // The JSON library's default dump throws on invalid UTF-8, so the encoder has to ask for
  // replacement. Parsing the result then confirms that the output is valid JSON.
  ASSERT_NO_THROW(out = EncodeEvent(e));
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["uri"], "/a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(j["body_injection_fields"], "x\xEF\xBF\xBD");
  EXPECT_EQ(j["categories"][0], "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quarn::siem
