// Routes: upstream forms, host look-up and the main listener's answers without an upstream.
#include <gtest/gtest.h>

#include "agent/proxy/app_route.h"
#include "agent/proxy/inline_proxy.h"
#include "agent/proxy/upstream_client.h"
#include "common/unicode.h"
#include "proxy_fixture.h"

namespace quarn::agent {
namespace {

// Found by fuzzing: a client's TRACE with a body made the forwarding step throw.
TEST(UpstreamWire, EveryMethodIsForwardedWithTheBodyItWasJudgedWith) {
  for (std::string method : {"TRACE", "GET", "POST", "PUT", "OPTIONS", "DELETE", "PROPFIND"}) {
    for (std::string body : {"", "a=1&b=2"}) {
      SCOPED_TRACE(method + " body=" + body);
      // The target is in absolute form and names another host. On the wire it must shrink to
      // "/p?q=1", since the upstream is named by the Host header.
      upstreamRequest r{method, "http://other.example/p?q=1", {{"Host", "upstream.example"}}, body};
      std::string wire;
      ASSERT_NO_THROW(wire = upstreamRequestWire(r, {}));
      // Reading the bytes back with the listener's own parser checks the framing as well: a body
      // sent without a usable length would not come back equal, whatever the method.
      auto sent = net::ParseRequest(wire, 1 << 20);
      ASSERT_TRUE(sent) << wire;
      EXPECT_EQ(sent->method, method);
      EXPECT_EQ(sent->target, "/p?q=1");
      EXPECT_EQ(sent->body, body);
    }
  }
}

// One row of the table. error is read only for rows with ok false, and the fields after it only
// for rows with ok true, so the unused ones stay empty. host is the name as the URL has it, while
// dialHost and dialPort are what is connected to: "[::1]:9000" splits into "::1" and "9000".
struct upstreamCase {
  const char* upstream;
  bool ok;
  const char* error;  // substring when !ok
  const char* scheme;
  const char* host;
  const char* dialHost;
  const char* dialPort;
  const char* unixPath;
  bool tls;
};

class UpstreamForms : public ::testing::TestWithParam<upstreamCase> {};

TEST_P(UpstreamForms, BuildsTheRoute) {
  const auto& c = GetParam();
  BundleApp app;
  app.AppID = "a1";
  app.Upstream = c.upstream;
  auto r = newAppRoute(app);
  if (!c.ok) {
    ASSERT_FALSE(r) << c.upstream;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    // There is no route to look at after a refusal, and the rest of the row is filler.
    return;
  }
  ASSERT_TRUE(r) << r.error().message;
  const appRoute& route = **r;
  ASSERT_TRUE(route.client);
  EXPECT_EQ(route.url.scheme, c.scheme);
  EXPECT_EQ(route.url.host, c.host);
  EXPECT_EQ(route.client->options().host, c.dialHost);
  EXPECT_EQ(route.client->options().port, c.dialPort);
  EXPECT_EQ(route.client->options().unixPath, c.unixPath);
  EXPECT_EQ(route.client->options().tls, c.tls);
  EXPECT_EQ(route.upstream, common::TrimSpace(c.upstream));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpstreamForms,
    ::testing::Values(
        upstreamCase{"http://127.0.0.1:8080/ignored/path", true, "", "http", "127.0.0.1:8080", "127.0.0.1", "8080", "",
                     false},
        upstreamCase{"https://app.example", true, "", "https", "app.example", "app.example", "443", "", true},
        upstreamCase{"http://app.example", true, "", "http", "app.example", "app.example", "80", "", false},
        upstreamCase{"HTTP://[::1]:9000", true, "", "http", "[::1]:9000", "::1", "9000", "", false},
        upstreamCase{"  http://h:1  ", true, "", "http", "h:1", "h", "1", "", false},
        upstreamCase{"unix:/run/app.sock:", true, "", "http", "localhost", "localhost", "", "/run/app.sock", false},
        upstreamCase{"http://unix:/run/app.sock:/", true, "", "http", "localhost", "localhost", "", "/run/app.sock",
                     false},
        upstreamCase{"https://unix:/run/app.sock", true, "", "http", "localhost", "localhost", "", "/run/app.sock",
                     false},
        upstreamCase{"", false, "app \"a1\": empty upstream", "", "", "", "", "", false},
        upstreamCase{"   ", false, "app \"a1\": empty upstream", "", "", "", "", "", false},
        upstreamCase{"unix:", false, "upstream scheme must be http or https (or unix:/path), got \"unix\"", "", "", "",
                     "", "", false},
        upstreamCase{"localhost:8080", false, "got \"localhost\"", "", "", "", "", "", false},
        upstreamCase{"127.0.0.1:8080", false, "app \"a1\": parse upstream \"127.0.0.1:8080\"", "", "", "", "", "",
                     false},
        upstreamCase{"ftp://h/", false, "got \"ftp\"", "", "", "", "", "", false},
        upstreamCase{"fcgi://", false, "app \"a1\": ", "", "", "", "", "", false}));

TEST(UpstreamForms, FastCGIRouteGetsAPoolWithTheConnectionLimit) {
  BundleApp app;
  app.AppID = "php";
  app.Upstream = "fcgi://127.0.0.1:9000";
  app.FCGIDocRoot = "/srv/www";
  app.ProxyMaxConns = 7;
  auto r = newAppRoute(app);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE((*r)->fcgi);
  // A route has either an HTTP client or a FastCGI pool, so code that uses client must expect null
  // on an fcgi route.
  EXPECT_FALSE((*r)->client);
  EXPECT_EQ((*r)->fcgi->maxConns, 7);
  EXPECT_EQ((*r)->fcgi->DocRoot, "/srv/www");
}

// Zero and negative settings both mean "not set". The first two rows therefore give 512
// connections, a wait of 5000 and 16384-byte buffers, while the third row's values, all above
// zero, pass through as they are.
TEST(UpstreamForms, ClientLimitsTakeDefaultsBelowOne) {
  struct limitsCase {
    int64_t maxConns, waitMs, readBuf, writeBuf;
    int wantConns;
    int64_t wantWait;
    size_t wantRead, wantWrite;
  } cases[] = {{0, 0, 0, 0, 512, 5000, 16384, 16384},
               {-3, -1, -1, -1, 512, 5000, 16384, 16384},
               {4, 250, 4096, 8192, 4, 250, 4096, 8192}};
  for (const auto& c : cases) {
    BundleApp app;
    app.AppID = "x";
    app.Upstream = "http://127.0.0.1:1";
    app.ProxyMaxConns = c.maxConns;
    app.ProxyConnWaitMs = c.waitMs;
    app.ProxyReadBuf = c.readBuf;
    app.ProxyWriteBuf = c.writeBuf;
    auto r = newAppRoute(app);
    ASSERT_TRUE(r);
    const auto& o = (*r)->client->options();
    EXPECT_EQ(o.maxConns, c.wantConns);
    EXPECT_EQ(o.connWait.count(), c.wantWait);
    EXPECT_EQ(o.readBuf, c.wantRead);
    EXPECT_EQ(o.writeBuf, c.wantWrite);
    EXPECT_EQ(o.name, "quarn-inline-proxy");
  }
}

TEST(RouteModes, TrimmedLowerCasedElseBlock) {
  // Only the exact word monitor, after trimming and lower-casing, turns blocking off. "monitoring"
  // and "observe" fall back to block, so a misspelt mode leaves the app protected.
  struct {
    const char* mode;
    const char* want;
  } cases[] = {{"monitor", "monitor"}, {"  MONITOR ", "monitor"}, {"Block", "block"},
               {"observe", "block"},   {"", "block"},                {"monitoring", "block"}};
  for (const auto& c : cases) {
    BundleApp app;
    app.AppID = "m";
    app.Upstream = "http://127.0.0.1:1";
    app.Mode = c.mode;
    auto r = newAppRoute(app);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->mode, c.want) << c.mode;
  }
}

TEST(UnixSocketUpstream, Forms) {
  // All trailing colons are cut, so "/a/b.sock:::" gives "/a/b.sock". The prefix is matched with
  // its case, which is why "UNIX:/a" is refused, and a form that leaves no path is refused as
  // well.
  struct {
    const char* in;
    const char* path;
    bool ok;
  } cases[] = {{"unix:/a/b.sock", "/a/b.sock", true},       {"unix:/a/b.sock:::", "/a/b.sock", true},
               {"http://unix:/a.sock:/", "/a.sock", true},  {"https://unix:/a.sock", "/a.sock", true},
               {"unix:", "", false},                        {"unix::", "", false},
               {"http://unix:/", "", false},                {"http://localhost/", "", false},
               {"UNIX:/a", "", false}};
  for (const auto& c : cases) {
    auto [path, ok] = parseUnixSocketUpstream(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    // A refused form also returns an empty path, so no partial path can be picked up by mistake.
    EXPECT_EQ(path, c.path) << c.in;
  }
}

TEST(LowerAll, CopiesLowerCased) {
  EXPECT_EQ(lowerAll({"WWW.Example.COM", "a"}), (std::vector<std::string>{"www.example.com", "a"}));
  EXPECT_TRUE(lowerAll({}).empty());
}

// Takes the result without checking it, which holds because the fixed upstream is a valid URL.
// Nothing connects to it: the look-up tests only read the app's id.
std::shared_ptr<const appRoute> route(const char* id, const char* host, std::vector<std::string> aliases = {}) {
  BundleApp app;
  app.AppID = id;
  app.ListenHost = host;
  app.Aliases = std::move(aliases);
  app.Upstream = "http://127.0.0.1:1";
  return *newAppRoute(app);
}

TEST(RouteLookup, ExactHostOrDefault) {
  appTable withDefault;
  auto shop = route("shop", "Shop.Example", {"WWW.Shop.Example"});
  // Keys must be stored in lower case, since the look-up lower-cases only the host it is asked
  // for. The alias is a second key to the same route object.
  withDefault.byHost["shop.example"] = shop;
  withDefault.byHost["www.shop.example"] = shop;
  withDefault.defaultRoute = route("static", "*");
  // Copied before the default is cleared, so the two tables differ in nothing but the fallback.
  appTable noDefault = withDefault;
  noDefault.defaultRoute = nullptr;

  struct {
    const char* host;
    const char* withDefault;  // app id, "" for none
    const char* withoutDefault;
  } cases[] = {
      {"shop.example", "shop", "shop"},
      {"SHOP.example:8443", "shop", "shop"},
      {"www.shop.example", "shop", "shop"},
      {"api.shop.example", "static", ""},  // no suffix matching
      {"[::1]:8080", "static", ""},        // cut before the first ":"
      {"", "static", ""},
      {"*", "static", ""},
  };
  // The port is dropped at the first colon, so "SHOP.example:8443" finds shop, but "[::1]:8080" is
  // cut to "[" and matches no key. "*" is no key either: it gets the default route as a fallback,
  // like any unknown name, and nothing where there is no default.
  for (const auto& c : cases) {
    auto a = withDefault.lookupRoute(c.host);
    auto b = noDefault.lookupRoute(c.host);
    EXPECT_EQ(a ? a->appID : "", c.withDefault) << c.host;
    EXPECT_EQ(b ? b->appID : "", c.withoutDefault) << c.host;
  }
}

// Calls Handle directly, with no listener and no bundle, so the answer comes from the failed route
// look-up alone.
TEST(MainListener, UnknownHostWithoutDefaultRouteIs404JSON) {
  auto proxy = newInlineProxy({}, "", testing::StandInExecutor(), "", "", testing::TestOptions());
  ASSERT_TRUE(proxy);
  net::HttpRequest req;
  req.method = "GET";
  req.target = "/";
  req.headers = {{"Host", "nobody.example"}};
  net::HttpResponse resp;
  (*proxy)->Handle(req, resp);
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(net::HeaderValue(resp.headers, "Content-Type"), "application/json");
  EXPECT_EQ(resp.body, R"({"error":"unknown host","hint":"no app bundle configured for this Host header"})");
}

// A bad default upstream is reported when the proxy is built, before any request. The error names
// the app "static", the id given to the default route.
TEST(MainListener, BadDefaultUpstreamFailsConstruction) {
  struct {
    const char* upstream;
    const char* error;
  } cases[] = {{"ftp://x/", "app \"static\": upstream scheme must be http or https (or unix:/path), got \"ftp\""},
               {"127.0.0.1:80", "app \"static\": parse upstream \"127.0.0.1:80\""}};
  for (const auto& c : cases) {
    auto proxy = newInlineProxy({}, c.upstream, testing::StandInExecutor(), "", "", testing::TestOptions());
    ASSERT_FALSE(proxy);
    EXPECT_NE(proxy.error().message.find(c.error), std::string::npos) << proxy.error().message;
  }
  // Blanks around the upstream are accepted, as they are for an upstream in a bundle.
  auto ok = newInlineProxy({}, " http://127.0.0.1:1 ", testing::StandInExecutor(), "", "", testing::TestOptions());
  ASSERT_TRUE(ok);
  auto def = (*ok)->Routes()->defaultRoute;
  ASSERT_TRUE(def);
  EXPECT_EQ(def->appID, "static");
  EXPECT_EQ(def->host, "*");
  EXPECT_EQ(def->mode, "block");
  EXPECT_FALSE(def->rulesJSON);
  // Before any bundle is applied the table is at generation 0 and has no host entries; the default
  // route stands outside byHost.
  EXPECT_EQ((*ok)->Routes()->generation, 0);
  EXPECT_TRUE((*ok)->Routes()->byHost.empty());
}

}  // namespace
}  // namespace quarn::agent
