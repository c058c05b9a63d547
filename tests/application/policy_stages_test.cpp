// The policy stages of Analyze, in order, each with the verdict it gives.
#include <gtest/gtest.h>

#include <functional>

#include "application/analyze.h"
#include "application/fakes.h"
#include "application/request_fields.h"
#include "engine/bot/bot_detect.h"
#include "engine/rules/geo_rules.h"
#include "engine/rules/path_exceptions.h"

namespace quarn::application {
namespace {

using testing::Get;
using testing::Harness;
using testing::Post;

// Gives only the path and its match mode; the caller fills in the limits or rules under test
// before passing it to addException.
engine::PathExceptionConfig pathException(std::string path) {
  engine::PathExceptionConfig pe;
  pe.Path = std::move(path);
  pe.Match = "prefix";
  return pe;
}

void addException(Harness& h, engine::PathExceptionConfig pe) {
  h.config.PathExceptions.push_back(std::move(pe));
  // The whole list is prepared again after each addition, so the new entry must be complete before
  // it gets here.
  engine::PreparePathExceptions(h.config.PathExceptions);
}

void geo(Harness& h, std::function<void(engine::GeoConfig&)> fill) {
  engine::GeoConfig g;
  fill(g);
  // Preparation comes after fill, so it sees the lists the test wrote, and before the move into
  // the config.
  engine::PrepareGeoConfig(&g);
  h.config.Geo = std::move(g);
}

void botBlock(Harness& h) {
  engine::BotProtectionConfig b;
  b.Enabled = true;
  b.Mode = "block";
  b.UABlocklist = {"sqlmap"};
  // Defaults go in after the explicit settings and before preparation, which then works on the
  // finished configuration.
  b.ApplyDefaults();
  engine::PrepareBotProtection(&b);
  h.config.BotProtection = std::move(b);
}

// Temporary blocks after the given number of blocks, for the given number of seconds.
void temporaryBlocks(Harness& h, int64_t after, int64_t seconds) {
  engine::BlockPolicyConfig bp;
  bp.Enabled = true;
  bp.BlockAfterNBlocks = after;
  bp.BlockDurationSec = seconds;
  bp.ApplyDefaults();
  h.config.BlockPolicy = bp;
}

// A request botBlock refuses.
domain::IncomingRequest sqlmap() {
  auto req = Get("/");
  // The agent is held twice, as a field and as a header. Both are changed so that the request does
  // not show sqlmap in one place and a browser in the other.
  req.UserAgent = "sqlmap/1.7";
  req.Headers["User-Agent"] = {req.UserAgent};
  return req;
}

void trustLoopbackProxy(Harness& h) { h.config.TrustedProxies = {*common::ParseCIDR("10.0.0.0/8")}; }

// One row of the table. Setup and request are functions, so each test configures its own fresh
// Harness and builds its own request when it runs. An empty category means the verdict must carry
// no categories at all.
struct StageCase {
  const char* name;
  std::function<void(Harness&)> setup;
  std::function<domain::IncomingRequest()> request;
  std::string action, category, message, method;
};

class PolicyStages : public ::testing::TestWithParam<StageCase> {};

TEST_P(PolicyStages, Verdict) {
  const StageCase& tc = GetParam();
  Harness h;
  h.waf->ids = {};  // a request reaching the rule engine is clean there
  // Setup runs after the default rule answer is set, so a case may replace it, and before the
  // request is built and analyzed.
  tc.setup(h);
  auto r = h.Run(tc.request());
  EXPECT_EQ(r.Action, tc.action);
  EXPECT_EQ(r.Message, tc.message);
  EXPECT_EQ(r.AnalyzeMethod, tc.method);
  if (tc.category.empty()) {
    EXPECT_TRUE(r.Categories.empty());
  } else {
    EXPECT_EQ(r.Categories, std::vector<std::string>{tc.category});
  }
  // The method bot is left out because a bot block does send an event, as
  // BlockSendsEventAndEscalates checks. The all_engines_off case is an allow with the method
  // policy, so it is held to these checks as well.
  if (tc.method == "policy" || tc.method == "body_limit" || tc.method == "geo") {
    EXPECT_EQ(r.Score, 0);
    EXPECT_TRUE(r.RuleIDs.empty());
    EXPECT_TRUE(r.MatchDetail.empty());
    EXPECT_TRUE(h.siem->events.empty()) << "policy verdicts send no event";
  }
}

const auto kNothing = [](Harness&) {};
const auto kBenign = [] { return Get("/products?id=12"); };

// Sets the declared size apart from the real length, so a case can make them disagree. With a
// limit of 1000, declared 0 and 2000 real bytes is refused by the body's length, while declared
// 500 with the same 2000 bytes passes because a nonzero declaration is preferred.
domain::IncomingRequest withBody(int64_t declared, size_t actual, std::string uri = "/upload") {
  auto r = Post(std::move(uri), std::string(actual, 'a'), "text/plain");
  r.BodySize = declared;
  return r;
}

domain::IncomingRequest viaProxy(std::string xff) {
  auto r = Get("/admin/panel", "10.0.0.5:443");
  r.Headers["X-FORWARDED-FOR"] = {std::move(xff)};
  return r;
}

// The function at the end turns each case name into part of the test name, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyStages,
    ::testing::Values(
        StageCase{"clean_request_allowed", kNothing, kBenign, "allow", "", "Request allowed.", "rule_based"},
        StageCase{"global_limit_counts_body_length",
                  [](Harness& h) { h.config.RequestBodyLimit = 1000; }, [] { return withBody(0, 2000); }, "block",
                  "BodyLimit", "Request body exceeds configured limit", "body_limit"},
        StageCase{"global_limit_prefers_declared_size",
                  [](Harness& h) { h.config.RequestBodyLimit = 1000; }, [] { return withBody(500, 2000); }, "allow",
                  "", "Request allowed.", "rule_based"},
        StageCase{"global_limit_zero_checks_nothing", kNothing, [] { return withBody(0, 5000); }, "allow", "",
                  "Request allowed.", "rule_based"},
        StageCase{"path_limit",
                  [](Harness& h) {
                    auto pe = pathException("/upload");
                    // The request declares 0 and carries 101 bytes, one more than the limit, so
                    // the real length decides.
                    pe.BodySizeLimit = 100;
                    addException(h, pe);
                  },
                  [] { return withBody(0, 101); }, "block", "BodyLimit",
                  "Request body exceeds path-specific size limit", "body_limit"},
        StageCase{"path_limit_other_path",
                  [](Harness& h) {
                    auto pe = pathException("/upload");
                    // Same limit and same 101 bytes as the case before, but /other does not start
                    // with /upload, so the limit is not applied.
                    pe.BodySizeLimit = 100;
                    addException(h, pe);
                  },
                  [] { return withBody(0, 101, "/other"); }, "allow", "", "Request allowed.", "rule_based"},
        StageCase{"flood_limit",
                  [](Harness& h) {
                    engine::L7FloodConfig f;
                    f.Enabled = true;
                    // Two requests are allowed in 60 seconds. The setup spends both directly on
                    // the store, so the single request the test sends is the third and is refused.
                    // The key is the address without its port, which is why the request from port
                    // 4321 meets the same counter.
                    f.MaxRequests = 2;
                    f.WindowSec = 60;
                    f.ApplyDefaults();
                    h.config.L7Flood = f;
                    // Two earlier requests from the same client, on other ports, in the default scope.
                    h.limits->Allow("default", "198.51.100.10", 2, 60);
                    h.limits->Allow("default", "198.51.100.10", 2, 60);
                  },
                  kBenign, "block", "L7Flood", "L7 HTTP flood: request rate exceeded", "policy"},
        StageCase{"geo_block_ip",
                  [](Harness& h) { geo(h, [](auto& g) { g.BlockIPs = {"198.51.100.0/24"}; }); }, kBenign, "block",
                  "Geo", "Request blocked: geoblocking (IP or range not allowed).", "geo"},
        StageCase{"geo_allow_ip_beats_country",
                  [](Harness& h) {
                    geo(h, [](auto& g) {
                      // The client matches both lists: its address is allowed and its country is
                      // blocked. The address decides, so the request goes on to the rule engine.
                      g.AllowIPs = {"198.51.100.10"};
                      g.BlockCountries = {"DE"};
                    });
                    h.geo->countries["198.51.100.10"] = "DE";
                  },
                  kBenign, "allow", "", "Request allowed.", "rule_based"},
        StageCase{"geo_block_country",
                  [](Harness& h) {
                    // The rule says "de" and the look-up answers " de " with spaces. They still
                    // match, so neither letter case nor surrounding blanks let a country slip
                    // past.
                    geo(h, [](auto& g) { g.BlockCountries = {"de"}; });
                    h.geo->countries["198.51.100.10"] = " de ";
                  },
                  kBenign, "block", "Geo", "Request blocked: geoblocking (country not allowed).", "geo"},
        StageCase{"geo_allow_countries_rejects_others",
                  [](Harness& h) {
                    geo(h, [](auto& g) { g.AllowCountries = {"FR"}; });
                    h.geo->countries["198.51.100.10"] = "DE";
                  },
                  kBenign, "block", "Geo", "Request blocked: geoblocking (country not allowed).", "geo"},
        StageCase{"geo_allow_countries_lookup_fails",
                  [](Harness& h) { geo(h, [](auto& g) { g.AllowCountries = {"FR"}; }); }, kBenign, "allow", "",
                  "Request allowed.", "rule_based"},
        StageCase{"geo_forwarded_for_ignored_from_untrusted_peer",
                  [](Harness& h) { geo(h, [](auto& g) { g.AllowCountries = {"FR"}; });
                                   h.geo->countries["203.0.113.7"] = "FR";
                                   h.geo->countries["10.0.0.5"] = "DE"; },
                  [] { return viaProxy("203.0.113.7, 10.0.0.1"); }, "block", "Geo",
                  "Request blocked: geoblocking (country not allowed).", "geo"},
        StageCase{"geo_forwarded_for_from_trusted_proxy",
                  [](Harness& h) { geo(h, [](auto& g) { g.AllowCountries = {"FR"}; });
                                   h.geo->countries["203.0.113.7"] = "FR";
                                   trustLoopbackProxy(h); },
                  [] { return viaProxy("203.0.113.7, 10.0.0.1"); }, "allow", "", "Request allowed.", "rule_based"},
        StageCase{"bot_block",
                  botBlock, [] { auto r = Get("/"); r.UserAgent = "sqlmap/1.7"; r.Headers["User-Agent"] = {r.UserAgent};
                                 return r; },
                  "block", "Bot", "bot detected: BOT_UA_BLOCK", "bot"},
        StageCase{"path_ip_allowlist",
                  [](Harness& h) {
                    auto pe = pathException("/admin");
                    pe.IPRules = engine::PathIPRules{"allowlist", {"203.0.113.0/24"}};
                    addException(h, pe);
                  },
                  [] { return Get("/admin/panel"); }, "block", "PathIPRule", "IP not in path allowlist", "policy"},
        StageCase{"path_ip_allowlist_trusted_forwarded",
                  [](Harness& h) {
                    auto pe = pathException("/admin");
                    pe.IPRules = engine::PathIPRules{"allowlist", {"203.0.113.0/24"}};
                    addException(h, pe);
                    trustLoopbackProxy(h);
                  },
                  [] { return viaProxy("203.0.113.7, 10.0.0.1"); }, "allow", "", "Request allowed.", "rule_based"},
        StageCase{"path_ip_allowlist_spoofed_forwarded",
                  [](Harness& h) {
                    auto pe = pathException("/admin");
                    pe.IPRules = engine::PathIPRules{"allowlist", {"203.0.113.0/24"}};
                    addException(h, pe);
                  },
                  [] { auto r = Get("/admin/panel"); r.Headers["X-Forwarded-For"] = {"203.0.113.7"}; return r; },
                  "block", "PathIPRule", "IP not in path allowlist", "policy"},
        StageCase{"path_ip_blocklist",
                  [](Harness& h) {
                    auto pe = pathException("/admin");
                    // A bare address works as an entry without a prefix length.
                    pe.IPRules = engine::PathIPRules{"blocklist", {"198.51.100.10"}};
                    addException(h, pe);
                  },
                  [] { return Get("/admin/panel"); }, "block", "PathIPRule", "IP blocked by path rule", "policy"},
        StageCase{"path_ip_other_mode",
                  [](Harness& h) {
                    auto pe = pathException("/admin");
                    // The client is listed, yet a mode that is neither allowlist nor blocklist
                    // refuses nobody.
                    pe.IPRules = engine::PathIPRules{"whatever", {"198.51.100.10"}};
                    addException(h, pe);
                  },
                  [] { return Get("/admin/panel"); }, "allow", "", "Request allowed.", "rule_based"},
        StageCase{"all_engines_off",
                  [](Harness& h) {
                    auto pe = pathException("/static");
                    // Both switches are needed for this early end. The query decodes to 1' OR
                    // 1=1--, so the allow comes from the exception and not from a harmless
                    // request.
                    pe.DisableSemantic = true;
                    pe.DisableRuleBased = true;
                    addException(h, pe);
                  },
                  [] { return Get("/static/x?q=1'%20OR%201=1--"); }, "allow", "",
                  "path exception: WAF engines disabled for this path", "policy"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PolicyStagesOrder, BodyLimitComesBeforeEverything) {
  Harness h;
  // The body is 11 bytes against a limit of 10, and the geo rule covers every IPv4 address, so two
  // stages would refuse this request. The method shows that the size check answered first, and the
  // call count of 0 that the rule engine was never asked.
  h.config.RequestBodyLimit = 10;
  geo(h, [](auto& g) { g.BlockIPs = {"0.0.0.0/0"}; });
  botBlock(h);
  auto r = h.Run(withBody(0, 11));
  EXPECT_EQ(r.AnalyzeMethod, "body_limit");
  EXPECT_EQ(h.waf->calls, 0);
}

TEST(PolicyStagesBot, AllowListedAgentContinues) {
  Harness h;
  botBlock(h);
  h.config.BotProtection->UAAllowlist = {"sqlmap"};
  // botBlock has already prepared the configuration, so it is prepared again once the allow list
  // is added. The agent is then on both lists, and the allow list wins.
  engine::PrepareBotProtection(&*h.config.BotProtection);
  auto req = Get("/");
  req.UserAgent = "sqlmap/1.7";
  req.Headers["User-Agent"] = {req.UserAgent};
  auto r = h.Run(req);
  EXPECT_EQ(r.Action, "allow");
  // One call shows that an allowed agent is not waved through: the request still goes on to the
  // rule engine.
  EXPECT_EQ(h.waf->calls, 1);
}

TEST(PolicyStagesBot, BlockSendsEventAndEscalates) {
  Harness h;
  botBlock(h);
  // The threshold is 2, so the first block only counts and leaves BlockUntil at zero, and the
  // second starts the 60 second window. The clock is not moved in between, which is why the end
  // can be compared exactly.
  temporaryBlocks(h, 2, 60);
  auto req = sqlmap();
  auto first = h.Run(req);
  EXPECT_TRUE(IsZero(first.BlockUntil));
  EXPECT_EQ(first.MatchSource, "header:User-Agent");
  auto second = h.Run(req);
  EXPECT_EQ(second.BlockUntil, h.clock.Now() + std::chrono::seconds(60));
  EXPECT_EQ(second.Message, "bot detected: BOT_UA_BLOCK");
  // Stops the test if the count is wrong, since the next line takes the first element.
  ASSERT_EQ(h.siem->events.size(), 2u);
  const auto& ev = h.siem->events[0];
  EXPECT_EQ(ev.Action, "block");
  EXPECT_EQ(ev.AnalyzeMethod, "bot");
  EXPECT_EQ(ev.Categories, std::vector<std::string>{"Bot"});
  EXPECT_EQ(ev.MatchSource, "header:User-Agent");
  EXPECT_TRUE(ev.BodyInjectionFields.empty());
  EXPECT_TRUE(ev.CWE.empty());
  // The third request meets the temporary block before bot detection, with no event.
  auto third = h.Run(req);
  EXPECT_EQ(third.AnalyzeMethod, "policy");
  EXPECT_EQ(third.Message, "blocked by policy (temporary block window)");
  EXPECT_EQ(h.siem->events.size(), 2u);
}

// A document loaded without validation may name a duration the clock cannot count: the block
// then lasts to the clock's end instead of wrapping into the past and never holding.
TEST(PolicyStagesBot, HugeBlockDurationHolds) {
  Harness h;
  botBlock(h);
  // The first block is enough to start the window. Ten billion seconds is about 317 years, more
  // than a signed 64-bit count of nanoseconds can hold (about 292), so the end is cut to the
  // clock's maximum.
  temporaryBlocks(h, 1, 10'000'000'000);
  auto bot = sqlmap();
  auto first = h.Run(bot);
  EXPECT_EQ(first.AnalyzeMethod, "bot");
  EXPECT_EQ(first.BlockUntil, TimePoint::max());
  // A year later the block must still hold, and it answers before bot detection does.
  h.clock.Advance(std::chrono::hours(24 * 365));
  auto later = h.Run(bot);
  EXPECT_EQ(later.AnalyzeMethod, "policy");
  EXPECT_EQ(later.Categories, std::vector<std::string>{"Policy"});
}

// Login protection with a window and a lock-out longer than the clock can count still refuses.
TEST(PolicyStagesLogin, HugeWindowAndLockOutRefuse) {
  Harness h;
  auto pe = pathException("/login");
  engine::PathLoginProtection lp;
  lp.Enabled = true;
  lp.MaxAttempts = 3;
  lp.WindowSec = 10'000'000'000;
  lp.LockoutSec = 10'000'000'000;
  // Only the address is counted, so the ten requests share one counter.
  lp.ByIP = true;
  pe.LoginProtection = lp;
  addException(h, pe);
  int refused = 0;
  // The comparison is made before the addition, so each refusal adds 1. Attempts 1 to 3 pass and
  // attempts 4 to 10 are refused, which makes 7.
  for (int i = 0; i < 10; ++i) refused += h.Run(Post("/login", "user=a&pass=b", "application/x-www-form-urlencoded"))
                                               .Categories == std::vector<std::string>{"LoginProtection"};
  EXPECT_EQ(refused, 7);
}

}  // namespace
}  // namespace quarn::application
