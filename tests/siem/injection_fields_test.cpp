// The body and header summaries of a SIEM event, and the match sources.
#include <gtest/gtest.h>

#include "siem/siem.h"

namespace quarn::siem {
namespace {

// GET gives no summary even with a body, while " patch " and "put" show that case and outer blanks
// in the method do not matter. Exactly 512 characters stay whole; 600 are cut to 512 plus an
// ellipsis. A CRLF pair becomes one space, so the tail \r\r\n gives two.
TEST(BodyInjectionFields, MethodsLengthAndLineBreaks) {
  struct Case {
    std::string body;
    std::string method;
    std::string want;
  } cases[] = {
      {std::string(600, 'a'), "POST", std::string(512, 'a') + "..."},
      {std::string(512, 'a'), "POST", std::string(512, 'a')},
      {"q=1", "GET", ""},
      {"q=1", " patch ", "q=1"},
      {"q=1", "put", "q=1"},
      {"", "POST", ""},
      {"a\r\nb\nc\rd\r\r\n", "POST", "a b c d  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BodyInjectionFieldsForLog(c.body, c.method), c.want) << c.body.substr(0, 20) << " " << c.method;
  }
  EXPECT_EQ(BodyInjectionFieldsForLog(std::string(600, 'a'), "POST").size(), 515u);
}

// Mend: the event must not carry passwords or tokens in the clear.
TEST(BodyInjectionFields, MasksSecretFieldValues) {
  // Masking goes by field name and leaves the attack text in q readable. New%5FPassword matches
  // and is written back still escaped; an empty pwd stays empty. Bare JSON values such as 12345 or
  // null become an unquoted ***, so a masked body need not be valid JSON. A list under a secret
  // key shrinks to one masked item, even when a string in it holds a bracket or the list is never
  // closed.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"user=bob&password=hunter2&q=1' or 1=1--", "user=bob&password=***&q=1' or 1=1--"},
      {"user=bob&New%5FPassword=x&pwd=&api_key=k", "user=bob&New%5FPassword=***&pwd=&api_key=***"},
      {R"({"user":"bob","Password" : "hunter2","q":"<script>"})", R"({"user":"bob","Password" : "***","q":"<script>"})"},
      {R"({"token":12345,"nested":{"client_secret":"s\"x","keep":"v"}})",
       R"({"token":***,"nested":{"client_secret":"***","keep":"v"}})"},
      {R"([{"access_token":null}])", R"([{"access_token":***}])"},
      {R"({"tokens":["a","b]",["c"]],"next":"keep"})", R"({"tokens":["***"],"next":"keep"})"},
      {R"({"secret":["unclosed)", R"({"secret":["***"])"},
      {"--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nhunter2\r\n--b--",
       "--b Content-Disposition: form-data; name=\"password\"  *** --b--"},
      {"plain text with password inside", "plain text with password inside"},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyInjectionFieldsForLog(c.body, "POST"), c.want) << c.body;
}

// An apostrophe alone is not enough: "it's fine" passes, while a quote that ends the value, as in
// session=abc', is flagged. Escaped forms count too: %2527 decodes to %27 and then to a quote.
TEST(SuspiciousHeaderValue, Table) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {
      {"", false},
      {"Mozilla/5.0 (X11; Linux x86_64)", false},
      {"https://shop.example.test/a?b=1", false},
      {"<img>", true},
      {"%3Cscript", true},
      {"JavaScript:void(0)", true},
      {"x onerror=1", true},
      {"UNION SELECT 1", true},
      {"sleep(5)", true},
      {"a -- b", true},
      {"/* c */", true},
      {"session=abc'", true},
      {"name=\"x\"", true},
      {"a' b", false},
      {"it's fine", false},
      {"%2527", true},
      {"&#60;", true},
  };
  for (const auto& c : cases) EXPECT_EQ(looksSuspiciousHeaderValue(c.value), c.want) << c.value;
}

TEST(HeaderInjectionFields, OrderDecodingAndSanitising) {
  domain::HeaderMap h;
  h["user-agent"] = {"<script>alert(1)</script>"};
  h["Referer"] = {"https://example.test/?q=%3Cscript%3Ealert(1)%3C%2Fscript%3E"};
  h["Accept"] = {"<ignored>"};
  // Accept is left out although its value holds markup. The user-agent entry is added first and in
  // lower case, yet comes out second and in its usual spelling.
  EXPECT_EQ(HeaderInjectionFieldsForLog(h),
            "Referer: https://example.test/?q=<script>alert(1)</script>; User-Agent: <script>alert(1)</script>");

  domain::HeaderMap cookie{{"Cookie", {"id=1' OR '1'='1", "plain=1", ""}}};
  EXPECT_EQ(HeaderInjectionFieldsForLog(cookie), "Cookie: id=1' OR '1'='1");
  EXPECT_EQ(HeaderInjectionFieldsForLog({{"Cookie", {"session=abc123"}}}), "");

  // The first entry with a value counts; a malformed escape keeps the raw value; line breaks go.
  domain::HeaderMap multi{{"ORIGIN", {}}, {"Origin", {"<x>%zz\r\nInjected: 1"}}, {"origin", {"<y>"}}};
  EXPECT_EQ(HeaderInjectionFieldsForLog(multi), "Origin: <x>%zz Injected: 1");

  EXPECT_EQ(HeaderInjectionFieldsForLog({}), "");
  domain::HeaderMap big{{"X-Forwarded-For", {std::string(600, '<')}}};
  // The cap covers the whole summary, name included: "X-Forwarded-For: " takes 17 of the 512
  // characters, which leaves 495 of the value before the ellipsis.
  EXPECT_EQ(HeaderInjectionFieldsForLog(big), "X-Forwarded-For: " + std::string(512 - 17, '<') + "...");
}

// The first parameter is named only if it has both a name and an equals sign, so /a?flag and /a?=1
// give plain "query". Names are decoded, but a malformed escape such as b%zz stays raw.
TEST(MatchSource, FromURI) {
  struct Case {
    const char* uri;
    const char* want;
  } cases[] = {{"/a?x=1&y=2", "query:x"}, {"/a?=1", "query"},       {"/a?", "path"},     {"/a", "path"},
               {"", ""},                  {"/a?flag", "query"},      {"/a?b%5B%5D=1", "query:b[]"},
               {"/a?b%zz=1", "query:b%zz"}, {"/a?+=1", "query: "}, {"/a?x?y=1", "query:x?y"}};
  for (const auto& c : cases) EXPECT_EQ(matchSourceFromURI(c.uri), c.want) << c.uri;
}

// The name must stand before a colon in the first field; a colon in a later field does not help,
// and a blank name gives plain "header".
TEST(MatchSource, FromHeaderFields) {
  struct Case {
    const char* fields;
    const char* want;
  } cases[] = {{"Cookie: id=1'", "header:Cookie"},
               {": x", "header"},
               {"", ""},
               {"Referer: a; User-Agent: b", "header:Referer"},
               {"nocolon; User-Agent: b", "header"},
               {" : x", "header"}};
  for (const auto& c : cases) EXPECT_EQ(matchSourceFromHeaderFields(c.fields), c.want) << c.fields;
}

TEST(MatchSource, GuessPrefersHeadersThenBodyThenURI) {
  domain::IncomingRequest req;
  req.URI = "/s?q=1";
  EXPECT_EQ(guessMatchSource(req, "a=1", "User-Agent: <x>"), "header:User-Agent");
  EXPECT_EQ(guessMatchSource(req, "a=1", ""), "body");
  EXPECT_EQ(guessMatchSource(req, "", ""), "query:q");
}

}  // namespace
}  // namespace quarn::siem
