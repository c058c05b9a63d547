// Header look-up, client address, block keys, named fields, temporary blocks and login limits.
#include <gtest/gtest.h>

#include "application/analyze.h"
#include "application/fakes.h"
#include "application/request_fields.h"
#include "engine/rules/path_exceptions.h"

namespace quarn::application {
namespace {

using testing::Get;
using testing::Harness;
using testing::Post;

// Each parse result is dereferenced unchecked, so the literals must be valid ranges.
std::vector<common::IPNetwork> nets(std::initializer_list<const char*> list) {
  std::vector<common::IPNetwork> out;
  for (auto* s : list) out.push_back(*common::ParseCIDR(s));
  return out;
}

TEST(GetHeaderValue, CanonicalThenCaseInsensitive) {
  // Two keys differ only in case. Asking for x-api-key finds the canonical X-Api-Key first and
  // returns the first of its values, k1; the lower-case key with no values does not hide it. The
  // other entries are stored in forms that are not canonical and are found by ignoring case.
  domain::HeaderMap h{{"X-FORWARDED-FOR", {"1.1.1.1"}}, {"x-api-key", {}}, {"X-Api-Key", {"k1", "k2"}},
                      {"cookie", {"a=b"}}};
  EXPECT_EQ(getHeaderValue(h, "X-Forwarded-For"), "1.1.1.1");
  EXPECT_EQ(getHeaderValue(h, "x-api-key"), "k1");
  EXPECT_EQ(getHeaderValue(h, "Cookie"), "a=b");
  EXPECT_EQ(getHeaderValue(h, "Missing"), "");
  EXPECT_EQ(getHeaderValue(h, ""), "");
  EXPECT_EQ(getHeaderValue({}, "Cookie"), "");
}

TEST(ClientIPForGeo, ForwardedHeadersOnlyFromTrustedPeers) {
  struct Case {
    const char* name;
    std::string remote, xff, realIP;
    std::vector<common::IPNetwork> trusted;
    std::string want;
  } cases[] = {
      {"no_headers", "198.51.100.1:5000", "", "", {}, "198.51.100.1"},
      {"untrusted_peer_xff_ignored", "198.51.100.1:5000", "203.0.113.7", "", {}, "198.51.100.1"},
      {"peer_outside_trusted", "198.51.100.1:5000", "203.0.113.7", "", nets({"10.0.0.0/8"}), "198.51.100.1"},
      {"trusted_first_entry", "10.0.0.5:443", "203.0.113.7, 10.0.0.1", "", nets({"10.0.0.0/8"}), "203.0.113.7"},
      {"client_prepended_fake", "10.0.0.5:443", "1.2.3.4, 203.0.113.7", "", nets({"10.0.0.0/8"}), "203.0.113.7"},
      {"all_trusted_takes_leftmost", "10.0.0.5:443", "10.1.1.1, 10.0.0.1", "", nets({"10.0.0.0/8"}), "10.1.1.1"},
      {"garbage_entry_falls_back", "10.0.0.5:443", "not-an-ip", "", nets({"10.0.0.0/8"}), "10.0.0.5"},
      // what stands left of an entry that is not an address was written by whoever sent it
      {"walk_stops_at_garbage", "10.0.0.5:443", "203.0.113.7, not-an-ip, 10.0.0.1", "", nets({"10.0.0.0/8"}),
       "10.0.0.5"},
      {"walk_stops_at_empty_entry", "10.0.0.5:443", "203.0.113.7, , 10.0.0.1", "", nets({"10.0.0.0/8"}), "10.0.0.5"},
      // an IPv4 proxy seen through a dual-stack socket
      {"mapped_peer_trusted", "[::ffff:10.0.0.5]:443", "203.0.113.7", "", nets({"10.0.0.0/8"}), "203.0.113.7"},
      {"mapped_hop_trusted", "10.0.0.5:443", "203.0.113.7, ::ffff:10.0.0.1", "", nets({"10.0.0.0/8"}),
       "203.0.113.7"},
      {"mapped_peer_outside_trusted", "[::ffff:198.51.100.1]:443", "203.0.113.7", "", nets({"10.0.0.0/8"}),
       "::ffff:198.51.100.1"},
      {"real_ip", "10.0.0.5:443", "", "203.0.113.9", nets({"10.0.0.0/8"}), "203.0.113.9"},
      {"ipv6_peer", "[::1]:8080", "2001:db8::1", "", nets({"::1/128"}), "2001:db8::1"},
  };
  for (const auto& c : cases) {
    domain::IncomingRequest r;
    r.RemoteAddr = c.remote;
    // An empty string in the table means the header is absent, not present with an empty value.
    if (!c.xff.empty()) r.Headers["X-Forwarded-For"] = {c.xff};
    if (!c.realIP.empty()) r.Headers["X-Real-IP"] = {c.realIP};
    // A mapped address is matched against IPv4 ranges but returned as written, so the last mapped
    // case expects the ::ffff: prefix.
    EXPECT_EQ(clientIPForGeo(r, c.trusted), c.want) << c.name;
  }
}

TEST(BlockPolicyKey, Fields) {
  domain::IncomingRequest r;
  r.RemoteAddr = "198.51.100.1:5000";
  r.UserAgent = "ua";
  r.Host = "h";
  r.RequestID = "rid";
  r.Headers["X-API-KEY"] = {"secret"};
  using V = std::vector<std::string>;
  // Parts are joined with a NUL. An unknown name adds an empty part, so the second key with an
  // address is 12 characters plus one NUL, while a blank name adds nothing. Blanks around names
  // are dropped. The header prefix ignores case but the plain names do not, so Remote_Addr gives
  // nothing. Lengths are passed explicitly because a plain literal would end at the first NUL.
  struct Case {
    V fields;
    std::string want;
  } cases[] = {
      {{}, "198.51.100.1"},
      {{"remote_addr", "header:X-Api-Key"}, std::string("198.51.100.1\0secret", 19)},
      {{"remote_addr", "unknown"}, std::string("198.51.100.1\0", 13)},
      {{" user_agent ", "", "host", "request_id"}, std::string("ua\0h\0rid", 8)},
      {{"HEADER: x-api-key "}, "secret"},
      {{"header:"}, ""},
      {{"Remote_Addr"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(blockPolicyKey(r, c.fields), c.want) << ::testing::PrintToString(c.fields);
  // A key is usable once some part of it is not empty. One made only of separators would be shared
  // by all clients that lack the chosen fields.
  EXPECT_TRUE(blockKeyUsable("a"));
  EXPECT_TRUE(blockKeyUsable(std::string("\0a", 2)));
  EXPECT_FALSE(blockKeyUsable(""));
  EXPECT_FALSE(blockKeyUsable(std::string("\0\0", 2)));
}

TEST(ExtractBodyField, Sources) {
  // With "any" the order is body, query, header, and the first source that has the field wins,
  // even with an empty string. A JSON value that is not a string does not count as found. A form
  // body with one bad escape or a semicolon in a key is dropped whole, so username=bob is lost
  // there and the query answers. No content type is set, so the body is recognized without one.
  struct Case {
    const char* name;
    std::string uri, body, source, want;
  } cases[] = {
      {"json", "/login", R"({"username" :  "bob", "password":"x"})", "any", "bob"},
      {"json_empty_value_wins", "/login?username=q", R"({"username":""})", "any", ""},
      {"json_not_string_falls_to_query", "/login?username=q", R"({"username":5})", "any", "q"},
      {"form", "/login", "a=1&username=al+ice%21", "any", "al ice!"},
      {"form_malformed_escape", "/login?username=q", "username=bob&x=%zz", "any", "q"},
      {"form_semicolon_key", "/login?username=q", "username=bob&a;b=1", "any", "q"},
      {"query", "/login?username=carol", "", "any", "carol"},
      {"header", "/login", "", "any", "hdr"},
      {"only_query", "/login?username=carol", R"({"username":"bob"})", "query", "carol"},
      {"nothing", "/login", "", "form", ""},
  };
  for (const auto& c : cases) {
    domain::IncomingRequest r;
    r.URI = c.uri;
    r.Body = c.body;
    // Present in every case, so a result other than hdr also shows that the header was not used,
    // as in the last case, where only the form is asked.
    r.Headers["Username"] = {"hdr"};
    EXPECT_EQ(extractBodyField(r, "username", c.source), c.want) << c.name;
  }
}

engine::BlockPolicyConfig blockPolicy(int64_t after, int64_t seconds, std::vector<std::string> fields = {}) {
  engine::BlockPolicyConfig bp;
  bp.Enabled = true;
  bp.BlockAfterNBlocks = after;
  bp.BlockDurationSec = seconds;
  bp.KeyFields = std::move(fields);
  bp.ApplyDefaults();
  return bp;
}

TEST(TemporaryBlock, ActiveBlockThenExpiry) {
  Harness h;
  // Two blocks start a window of 600 seconds. The first attack brings the count to 1 and leaves
  // BlockUntil at zero; the second brings it to 2 and sets the end.
  h.config.BlockPolicy = blockPolicy(2, 600);
  auto attack = Get("/search?q=1%27%20OR%201%3D1--");
  h.waf->ids = {942100};
  auto first = h.Run(attack);
  EXPECT_EQ(first.Action, "block");
  EXPECT_TRUE(IsZero(first.BlockUntil));
  auto second = h.Run(attack);
  // Stops here if no window was opened, since the checks below depend on it.
  ASSERT_FALSE(IsZero(second.BlockUntil));
  EXPECT_EQ(h.blocks->GetBlockCount("198.51.100.10"), 2);
  size_t events = h.siem->events.size();

  // While active, even a clean request from the same address is refused, with no event.
  auto during = h.Run(Get("/"));
  EXPECT_EQ(during.Action, "block");
  EXPECT_EQ(during.Categories, std::vector<std::string>{"Policy"});
  EXPECT_EQ(during.BlockUntil, second.BlockUntil);
  EXPECT_EQ(h.siem->events.size(), events);

  // One second past the window. The rule answer is cleared too, so the next verdict depends only
  // on whether the block has ended, and the count must be back at 0.
  h.clock.Advance(std::chrono::seconds(601));
  h.waf->ids = {};
  auto after = h.Run(Get("/"));
  EXPECT_EQ(after.Action, "allow");
  EXPECT_EQ(h.blocks->GetBlockCount("198.51.100.10"), 0);
}

TEST(TemporaryBlock, EmptyKeyIsNeverEscalated) {
  Harness h;
  // The attack carries no X-Api-Key, so its key is empty. The threshold of 1 would open a window
  // at the first block if empty keys were counted, and all clients without the header would share
  // it.
  h.config.BlockPolicy = blockPolicy(1, 600, {"header:X-Api-Key"});
  h.waf->ids = {942100};
  auto attack = Get("/search?q=1%27%20OR%201%3D1--");
  for (int i = 0; i < 3; ++i) {
    auto r = h.Run(attack);
    EXPECT_EQ(r.Action, "block");
    EXPECT_TRUE(IsZero(r.BlockUntil));
  }
  EXPECT_EQ(h.blocks->GetBlockCount(""), 0);
  // Another client without the header is not caught by anything shared.
  h.waf->ids = {};
  EXPECT_EQ(h.Run(Get("/", "203.0.113.50:1")).Action, "allow");
}

// A Harness with one protected path. The window and lock-out are always 60 and 300 seconds,
// whatever the caller set, and an attempt limit left at zero becomes 2. Tests that ask the limit
// store directly must pass these same numbers.
struct LoginHarness : Harness {
  explicit LoginHarness(engine::PathLoginProtection lp) {
    engine::PathExceptionConfig pe;
    pe.Path = "/login";
    pe.Match = "prefix";
    lp.Enabled = true;
    lp.MaxAttempts = lp.MaxAttempts ? lp.MaxAttempts : 2;
    lp.WindowSec = 60;
    lp.LockoutSec = 300;
    pe.LoginProtection = lp;
    config.PathExceptions = {pe};
    engine::PreparePathExceptions(config.PathExceptions);
  }
  // Rebuilds the store's scope for a kind of counter. It holds the project p1, so a test using it
  // must set ProjectID to p1 first. The NUL is pushed separately because a literal would end
  // there.
  std::string scope(std::string_view kind) {
    std::string k = "login:p1:/login";
    k.push_back('\0');
    k += kind;
    return k;
  }
};

domain::IncomingRequest login(std::string body, std::string uri = "/login", std::string remote = "198.51.100.7:1") {
  auto r = Post(std::move(uri), std::move(body), "application/json");
  r.RemoteAddr = std::move(remote);
  return r;
}

TEST(LoginProtection, IdentifierKeyedOnCleanPath) {
  engine::PathLoginProtection lp;
  lp.IdentifierField = "username";
  LoginHarness h(lp);
  h.config.ProjectID = "p1";
  EXPECT_EQ(h.Run(login(R"({"username":"bob"})")).Action, "allow");
  // A query string or a dotted path does not open a fresh counter.
  EXPECT_EQ(h.Run(login(R"({"username":"bob"})", "/login?x=1")).Action, "allow");
  // The dotted path cleans to /login and the query is ignored, so this is bob's third attempt
  // against a limit of 2. Alice, tried last, has her own counter and passes.
  auto third = h.Run(login(R"({"username":"bob"})", "/x/../login?y=2"));
  EXPECT_EQ(third.Action, "block");
  EXPECT_EQ(third.Categories, std::vector<std::string>{"LoginProtection"});
  EXPECT_EQ(third.Message, "Login attempt limit exceeded");
  // The counter lives under "login:p1:/login" NUL "f" with the identifier.
  EXPECT_FALSE(h.limits->AllowLogin(h.scope("f"), "bob", 2, 60, 300));
  EXPECT_EQ(h.Run(login(R"({"username":"alice"})")).Action, "allow");
}

TEST(LoginProtection, MissingIdentifierCountedByAddress) {
  engine::PathLoginProtection lp;
  lp.IdentifierField = "username";
  // The body has user instead of username, so there is no identifier to count and the address
  // counter takes over: two attempts pass and the third is refused.
  lp.ByIP = true;
  LoginHarness h(lp);
  h.config.ProjectID = "p1";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(h.Run(login(R"({"user":"x"})")).Action, "allow");
  EXPECT_EQ(h.Run(login(R"({"user":"x"})")).Action, "block");
  // Another address has its own count.
  EXPECT_EQ(h.Run(login(R"({"user":"x"})", "/login", "198.51.100.8:1")).Action, "allow");
}

TEST(LoginProtection, MissingIdentifierWithoutAddressCountingIsNotLimited) {
  engine::PathLoginProtection lp;
  // With no address counting to fall back on, a request without the identifier touches no counter,
  // so all five pass a limit of 2.
  lp.IdentifierField = "username";
  LoginHarness h(lp);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.Run(login(R"({"user":"x"})")).Action, "allow") << i;
}

TEST(LoginProtection, AddressCheckAlsoAskedAfterIdentifierRefused) {
  engine::PathLoginProtection lp;
  lp.IdentifierField = "username";
  lp.ByIP = true;
  // Not zero, so the harness keeps it, and the direct question to the store below passes 3 as
  // well.
  lp.MaxAttempts = 3;
  LoginHarness h(lp);
  h.config.ProjectID = "p1";
  for (int i = 0; i < 4; ++i) h.Run(login(R"({"username":"bob"})"));
  // Four attempts were counted for the address as well, so it is locked too.
  EXPECT_FALSE(h.limits->AllowLogin(h.scope("ip"), "198.51.100.7", 3, 60, 300));
}

TEST(LoginProtection, ByUserAgentAndMethods) {
  engine::PathLoginProtection lp;
  lp.ByUserAgent = true;
  // Lower case here still matches the POST method. The four GET requests are not counted either,
  // since two POST requests with the same agent pass after them.
  lp.Methods = {"post"};
  LoginHarness h(lp);
  auto get = Get("/login");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(h.Run(get).Action, "allow") << "GET is not limited";
  // Each attempt comes from a different address but has the same browser agent, so the refusal of
  // the third can only come from the agent's counter.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(h.Run(login("{}", "/login", "198.51.100." + std::to_string(i) + ":1")).Action, "allow");
  EXPECT_EQ(h.Run(login("{}", "/login", "198.51.100.99:1")).Action, "block");
}

}  // namespace
}  // namespace quarn::application
