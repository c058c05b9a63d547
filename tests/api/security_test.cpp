// The CORS step (settings checked at start, then simple and preflight requests) and the
// security headers.
#include "api/middleware/security.h"

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "common/log.h"

namespace quarn::api {
namespace {

using testing::Answer;
using testing::Call;

config::ServerConfig corsConfig(std::string origins, bool credentials = false, int64_t maxAge = 600) {
  config::ServerConfig s;
  s.CORSEnabled = true;
  s.CORSAllowOrigins = std::move(origins);
  s.CORSAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
  s.CORSAllowHeaders = "Origin,Content-Type,Accept,Authorization";
  s.CORSAllowCredentials = credentials;
  s.CORSMaxAgeSec = maxAge;
  return s;
}

TEST(CORSPolicy, SettingsThatCannotBeUsedStopStartUp) {
  struct Case {
    const char* origins;
    bool credentials;
    bool ok;
  } cases[] = {
      {"https://app.example.com", true, true},
      {" https://a.example.com , http://localhost:5173 ", false, true},
      {"https://*.example.com", true, true},
      {"http://[::1]:8080", false, true},
      {"https://app.example.com/", false, true},
      {"*", false, true},
      {"*", true, false},
      {"*, https://a.example.com", false, false},
      {"ftp://files.example.com", false, false},
      {"https://", false, false},
      {"https://app.example.com/path", false, false},
      {"https://app.example.com?x=1", false, false},
      {"https://user@app.example.com", false, false},
      {"app.example.com", false, false},
      {"https://app.example.com:99999", false, false},
      {"https://a.*.example.com", false, false},
      {"https://app.example.com,", false, false},
  };
  for (const auto& tc : cases) {
    auto p = NewCORSPolicy(corsConfig(tc.origins, tc.credentials));
    EXPECT_EQ(static_cast<bool>(p), tc.ok) << tc.origins << (p ? "" : ": " + p.error().message);
  }
}

TEST(CORSPolicy, EmptyOriginsFallBackToTheDevServerWithAWarning) {
  std::string logged;
  log::SetSink([&](std::string_view line) { logged += std::string(line); });
  auto p = NewCORSPolicy(corsConfig("   "));
  log::SetSink(nullptr);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Allows(kDevFrontendOrigin));
  EXPECT_FALSE(p->Allows("http://localhost:5174"));
  EXPECT_NE(logged.find("[SECURITY WARNING] server.cors_enabled=true but server.cors_allow_origins is empty; "
                        "defaulting to http://localhost:5173"),
            std::string::npos);
}

TEST(CORS, RequestsTable) {
  struct Case {
    const char* name;
    config::ServerConfig server;
    const char* method;
    net::HeaderList headers;
    int status;
    // expected response headers; "" means absent
    const char *allowOrigin, *allowCredentials, *allowMethods, *maxAge, *expose, *vary;
    bool reachedHandler;
  };
  auto withExpose = [](config::ServerConfig s) {
    s.CORSExposeHeaders = " X-RateLimit-Remaining ";
    return s;
  };
  std::vector<Case> cases = {
      {"no Origin", corsConfig("https://app.example.com"), "GET", {}, 200, "", "", "", "", "", "Origin", true},
      {"allowed origin", corsConfig("https://app.example.com", true), "GET", {{"Origin", "https://app.example.com"}},
       200, "https://app.example.com", "true", "", "", "", "Origin", true},
      {"origin compared without case", corsConfig("https://App.Example.com"), "POST", {{"Origin", "https://app.EXAMPLE.com"}},
       200, "https://app.EXAMPLE.com", "", "", "", "", "Origin", true},
      {"other origin", corsConfig("https://app.example.com", true), "GET", {{"Origin", "https://evil.example.net"}},
       200, "", "", "", "", "", "Origin", true},
      {"other port", corsConfig("https://app.example.com"), "GET", {{"Origin", "https://app.example.com:444"}},
       200, "", "", "", "", "", "Origin", true},
      {"exposed headers", withExpose(corsConfig("https://app.example.com")), "GET", {{"Origin", "https://app.example.com"}},
       200, "https://app.example.com", "", "", "", "X-RateLimit-Remaining", "Origin", true},
      {"any origin", corsConfig("*"), "GET", {{"Origin", "https://x.example"}}, 200, "*", "", "", "", "", "Origin", true},
      {"subdomain", corsConfig("https://*.example.com"), "GET", {{"Origin", "https://a.b.example.com"}},
       200, "https://a.b.example.com", "", "", "", "", "Origin", true},
      {"not the bare domain", corsConfig("https://*.example.com"), "GET", {{"Origin", "https://example.com"}},
       200, "", "", "", "", "", "Origin", true},
      {"not a look-alike", corsConfig("https://*.example.com"), "GET", {{"Origin", "https://badexample.com"}},
       200, "", "", "", "", "", "Origin", true},
      {"not another scheme", corsConfig("https://*.example.com"), "GET", {{"Origin", "http://a.example.com"}},
       200, "", "", "", "", "", "Origin", true},
      {"preflight", corsConfig("https://app.example.com", true), "OPTIONS",
       {{"Origin", "https://app.example.com"}, {"Access-Control-Request-Method", "PUT"}}, 204,
       "https://app.example.com", "true", "GET,POST,PUT,PATCH,DELETE,OPTIONS", "600", "",
       "Access-Control-Request-Method, Access-Control-Request-Headers, Origin", false},
      {"preflight, negative max age", corsConfig("https://app.example.com", false, -1), "OPTIONS",
       {{"Origin", "https://app.example.com"}, {"Access-Control-Request-Method", "PUT"}}, 204,
       "https://app.example.com", "", "GET,POST,PUT,PATCH,DELETE,OPTIONS", "0", "",
       "Access-Control-Request-Method, Access-Control-Request-Headers, Origin", false},
      {"preflight, no max age", corsConfig("https://app.example.com", false, 0), "OPTIONS",
       {{"Origin", "https://app.example.com"}, {"Access-Control-Request-Method", "PUT"}}, 204,
       "https://app.example.com", "", "GET,POST,PUT,PATCH,DELETE,OPTIONS", "", "",
       "Access-Control-Request-Method, Access-Control-Request-Headers, Origin", false},
      {"preflight from another origin", corsConfig("https://app.example.com", true), "OPTIONS",
       {{"Origin", "https://evil.example.net"}, {"Access-Control-Request-Method", "DELETE"}}, 204, "", "", "", "", "",
       "Access-Control-Request-Method, Access-Control-Request-Headers, Origin", false},
      {"OPTIONS without a request method is no preflight", corsConfig("https://app.example.com"), "OPTIONS",
       {{"Origin", "https://app.example.com"}}, 200, "https://app.example.com", "", "", "", "", "Origin", true},
  };
  for (const auto& tc : cases) {
    auto policy = NewCORSPolicy(tc.server);
    ASSERT_TRUE(policy) << tc.name;
    bool reached = false;
    net::Router router([](net::Ctx& c, const Error&) { c.Response().status = 500; });
    router.Use("/", {{"cors", CORS(*policy)}});
    router.Add(tc.method, "/x", {{"ok", [&](net::Ctx& c) {
                                    reached = true;
                                    return c.SendJSON(200, "{}");
                                  }}});
    Answer a = Call(router, tc.method, "/x", tc.headers);
    EXPECT_EQ(a.status, tc.status) << tc.name;
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), tc.allowOrigin) << tc.name;
    EXPECT_EQ(a.Header("Access-Control-Allow-Credentials"), tc.allowCredentials) << tc.name;
    EXPECT_EQ(a.Header("Access-Control-Allow-Methods"), tc.allowMethods) << tc.name;
    EXPECT_EQ(a.Header("Access-Control-Max-Age"), tc.maxAge) << tc.name;
    EXPECT_EQ(a.Header("Access-Control-Expose-Headers"), tc.expose) << tc.name;
    EXPECT_EQ(a.Header("Vary"), tc.vary) << tc.name;
    EXPECT_EQ(reached, tc.reachedHandler) << tc.name;
    std::string wantHeaders = std::string(tc.allowMethods).empty() ? "" : "Origin,Content-Type,Accept,Authorization";
    EXPECT_EQ(a.Header("Access-Control-Allow-Headers"), wantHeaders) << tc.name;
  }
}

TEST(SecurityHeaders, ElevenInOrderUnlessSwitchedOffAndReplaceable) {
  config::Config cfg;
  cfg.Server.SecurityHeadersEnabled = true;
  net::Router router([](net::Ctx& c, const Error&) { c.Response().status = 500; });
  ASSERT_TRUE(ApplySecurityMiddleware(&router, &cfg));
  router.Add("GET", "/x", {{"ok", [](net::Ctx& c) { return c.SendJSON(200, "{}"); }}});
  router.Add("GET", "/framed", {{"own", [](net::Ctx& c) {
                                   c.SetHeader("X-Frame-Options", "DENY");
                                   return c.SendJSON(200, "{}");
                                 }}});
  Answer a = Call(router, "GET", "/x");
  net::HeaderList want = {
      {"X-XSS-Protection", "0"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"Cross-Origin-Embedder-Policy", "require-corp"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Origin-Agent-Cluster", "?1"},
      {"Referrer-Policy", "no-referrer"},
      {"X-DNS-Prefetch-Control", "off"},
      {"X-Download-Options", "noopen"},
      {"X-Permitted-Cross-Domain-Policies", "none"},
  };
  ASSERT_GE(a.headers.size(), want.size());
  EXPECT_EQ(net::HeaderList(a.headers.begin(), a.headers.begin() + want.size()), want);
  for (const char* absent : {"Strict-Transport-Security", "Content-Security-Policy", "Permissions-Policy"})
    EXPECT_EQ(a.Header(absent), "") << absent;
  EXPECT_EQ(Call(router, "GET", "/framed").Header("X-Frame-Options"), "DENY");

  cfg.Server.SecurityHeadersEnabled = false;
  net::Router bare([](net::Ctx& c, const Error&) { c.Response().status = 500; });
  ASSERT_TRUE(ApplySecurityMiddleware(&bare, &cfg));
  bare.Add("GET", "/x", {{"ok", [](net::Ctx& c) { return c.SendJSON(200, "{}"); }}});
  Answer plain = Call(bare, "GET", "/x");
  EXPECT_EQ(plain.Header("X-Frame-Options"), "");
  EXPECT_EQ(plain.Header("Vary"), "");  // CORS is off: no CORS header at all

  // no configuration: the headers only; no application: nothing to do
  net::Router noConfig([](net::Ctx& c, const Error&) { c.Response().status = 500; });
  ASSERT_TRUE(ApplySecurityMiddleware(&noConfig, nullptr));
  EXPECT_EQ(noConfig.Entries().size(), 1u);
  EXPECT_TRUE(ApplySecurityMiddleware(nullptr, &cfg));
}

}  // namespace
}  // namespace quarn::api
