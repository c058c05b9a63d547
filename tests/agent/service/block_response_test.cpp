// Block bodies: format choice, templates, placeholders and escaping, byte for byte.
#include "agent/service/block_response.h"

#include <gtest/gtest.h>

#include "engine/rules/builtin_pages.h"

namespace quarn::agent {
namespace {

// Calls buildBlockResponse with fixed inputs and checks the body and content type it returns. The
// method string decides which config fields count: "geo" and "policy" have their own format and
// template, while "semantic" and "rule_based" share the WAF ones. The built-in JSON and XML bodies
// are compared whole, the built-in HTML pages only by fragments. Tests build their own config or
// pass null, so they depend on no order. The constant holds the UTF-8 bytes of U+2014, the dash
// shown for an empty field.
constexpr const char* kDash = "\xE2\x80\x94";

// Comparing whole bodies fixes key order, indentation and the lack of a final newline. Geo and
// policy bodies carry no score, categories or detail, and an empty message becomes "Request
// blocked by WAF." in both shapes.
TEST(BuildBlockResponse, DefaultBodiesByteForByte) {
  engine::ChallengeConfig json;
  // All three formats are set alike, so one config serves rows of different methods.
  json.WAFBlockFormat = json.PolicyBlockFormat = json.GeoBlockFormat = "json";
  engine::ChallengeConfig xml;
  xml.WAFBlockFormat = xml.PolicyBlockFormat = xml.GeoBlockFormat = "xml";
  struct Case {
    const char* name;
    const engine::ChallengeConfig* ch;
    int64_t score;
    std::vector<std::string> cats;
    std::string method, detail, cwe, message;
    std::string body, type;
  } cases[] = {
      {"semantic json", &json, 420, {"SQLi", "XSS"}, "semantic", "union select", "CWE-89", "bad <thing>",
       "{\n  \"blocked\": true,\n  \"status\": 403,\n  \"threat_score\": 420,\n  \"categories\": \"SQLi, XSS\",\n"
       "  \"method\": \"semantic\",\n  \"detail\": \"union select\",\n  \"cwe\": \"CWE-89\",\n"
       "  \"message\": \"bad \\u003cthing\\u003e\"\n}",
       "application/json; charset=utf-8"},
      {"empty fields json", &json, 0, {}, "", "", "", "",
       std::string("{\n  \"blocked\": true,\n  \"status\": 403,\n  \"threat_score\": 0,\n  \"categories\": \"") + kDash +
           "\",\n  \"method\": \"" + kDash + "\",\n  \"detail\": \"" + kDash + "\",\n  \"cwe\": \"" + kDash +
           "\",\n  \"message\": \"Request blocked by WAF.\"\n}",
       "application/json; charset=utf-8"},
      {"rule xml", &xml, 7, {"RCE"}, "rule_based", "a&b", "", "x'y",
       std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<block>\n  <status>403</status>\n  <blocked>true</blocked>\n"
                   "  <threat_score>7</threat_score>\n  <categories>RCE</categories>\n  <method>rule_based</method>\n"
                   "  <detail>a&amp;b</detail>\n  <cwe>") + kDash + "</cwe>\n  <message>x&apos;y</message>\n</block>",
       "application/xml; charset=utf-8"},
      {"geo json", &json, 0, {}, "geo", "", "", "Country <XX> blocked",
       "{\n  \"blocked\": true,\n  \"status\": 403,\n  \"message\": \"Country \\u003cXX\\u003e blocked\"\n}",
       "application/json; charset=utf-8"},
      {"policy xml", &xml, 0, {}, "policy", "", "", "",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<block>\n  <status>403</status>\n  <blocked>true</blocked>\n"
       "  <message>Request blocked by WAF.</message>\n</block>",
       "application/xml; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = buildBlockResponse(c.score, c.cats, c.method, c.detail, c.ch, c.cwe, c.message);
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.contentType, c.type) << c.name;
  }
}

TEST(BuildBlockResponse, FormatsAreExactAndDefaultToHTML) {
  // Format names match in exact lower case only: "JSON" and "Xml" fall back to HTML just as the
  // unknown "yaml" does.
  for (const char* format : {"", "JSON", "Xml", "html", "yaml"}) {
    engine::ChallengeConfig ch;
    ch.WAFBlockFormat = format;
    auto r = buildBlockResponse(1, {}, "semantic", "", &ch, "", "");
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8") << format;
  }
  // A null config is allowed and selects the HTML page too.
  auto none = buildBlockResponse(1, {}, "semantic", "", nullptr, "", "");
  EXPECT_EQ(none.contentType, "text/html; charset=utf-8");
}

TEST(BuildBlockResponse, CustomTemplatesReplaceEveryPlaceholder) {
  engine::ChallengeConfig ch;
  // The score appears twice, so replacing just the first occurrence would fail.
  ch.CustomBlockHTML = "<p>{{QUARN_SCORE}}/{{QUARN_SCORE}} {{QUARN_CATEGORIES}} {{QUARN_MESSAGE}}</p>";
  ch.CustomGeoBlockHTML = "<b>{{QUARN_MESSAGE}}</b>";
  ch.GeoBlockFormat = "html";
  ch.PolicyBlockFormat = "json";
  // The template supplies the quotes around the placeholder, so the filled value must be escaped
  // text without quotes of its own: rate "limit" goes in as rate \"limit\".
  ch.CustomPolicyBlockJSON = R"({"why":"{{QUARN_MESSAGE}}"})";
  auto semantic = buildBlockResponse(310, {"SQLi"}, "semantic", "", &ch, "", "<x>");
  EXPECT_EQ(semantic.body, "<p>310/310 SQLi &lt;x&gt;</p>");
  auto geo = buildBlockResponse(0, {}, "geo", "", &ch, "", "A&B");
  EXPECT_EQ(geo.body, "<b>A&amp;B</b>");
  auto policy = buildBlockResponse(0, {}, "policy", "", &ch, "", "rate \"limit\"");
  EXPECT_EQ(policy.body, R"({"why":"rate \"limit\""})");
  EXPECT_EQ(policy.contentType, "application/json; charset=utf-8");
}

TEST(BuildBlockResponse, BuiltInPages) {
  auto block = buildBlockResponse(260, {"SQLi"}, "rule_based", "id=1 <union>", nullptr, "CWE-89", "");
  EXPECT_NE(block.body.find("Potential Threat Detected"), std::string::npos);
  EXPECT_NE(block.body.find("<td>260</td>"), std::string::npos);
  EXPECT_NE(block.body.find("id=1 &lt;union&gt;"), std::string::npos);
  EXPECT_NE(block.body.find("Request blocked by WAF."), std::string::npos);
  // A leftover marker would mean the page names a placeholder that the builder does not fill.
  EXPECT_EQ(block.body.find("{{QUARN_"), std::string::npos);
  // A value that looks like a placeholder is not filled again.
  auto sneaky = buildBlockResponse(1, {"{{QUARN_MESSAGE}}"}, "semantic", "", nullptr, "", "msg");
  // Filling placeholders one after another over the whole page would turn this cell into "msg",
  // letting request data pull in other fields.
  EXPECT_NE(sneaky.body.find("<td>{{QUARN_MESSAGE}}</td>"), std::string::npos);
  auto geo = buildBlockResponse(0, {}, "geo", "", nullptr, "", "Region XX");
  EXPECT_NE(geo.body.find("Region Access Restricted"), std::string::npos);
  EXPECT_NE(geo.body.find("Region XX"), std::string::npos);
  auto policy = buildBlockResponse(0, {}, "policy", "", nullptr, "", "");
  EXPECT_NE(policy.body.find("Access Temporarily Suspended"), std::string::npos);
}

}  // namespace
}  // namespace quarn::agent
