// libFuzzer target: Analyze over arbitrary URIs, bodies and header values, with every stage on
// and a rule engine that reports fixed rule numbers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "analyzers/sql/sql_parser_pool.h"
#include "application/analyze.h"
#include "application/fakes.h"
#include "engine/bot/bot_detect.h"
#include "engine/rules/path_exceptions.h"

namespace {

using namespace quarn;

// Turns each fuzz input into one request and runs it through Analyze, whose result is dropped
// because only crashes and sanitizer reports matter. The bytes are cut by nextField into the text
// parts of the request. The configuration is built and prepared once, on the first input, and kept
// until the process ends, so later inputs pay only for the analysis.
application::testing::Harness* harness() {
  static application::testing::Harness* h = [] {
    analyzers::ProbeSQLParser();
    auto* h = new application::testing::Harness();
    h->waf->ids = {920100, 942100, 901100};
    engine::BlockPolicyConfig bp;
    bp.Enabled = true;
    bp.ApplyDefaults();
    h->config.BlockPolicy = bp;
    engine::BotProtectionConfig bot;
    bot.Enabled = true;
    bot.Mode = "score";
    bot.ApplyDefaults();
    engine::PrepareBotProtection(&bot);
    h->config.BotProtection = bot;
    engine::PathExceptionConfig pe;
    pe.Path = "/login";
    engine::PathLoginProtection lp;
    lp.Enabled = true;
    lp.MaxAttempts = 3;
    lp.WindowSec = 60;
    lp.LockoutSec = 60;
    lp.IdentifierField = "user";
    lp.ByIP = true;
    pe.LoginProtection = lp;
    h->config.PathExceptions = {pe};
    engine::PreparePathExceptions(h->config.PathExceptions);
    application::PrecomputeSemanticConfig(h->config);
    return h;
  }();
  return h;
}

// Fields separated by 0xFF bytes: URI, body, Cookie, Referer, X-Forwarded-For, User-Agent.
std::string_view nextField(std::string_view& rest) {
  // For "a", 0xFF, "b" this returns "a" and leaves "b". Without a separator the field takes
  // everything, and later calls return empty fields.
  size_t cut = rest.find('\xff');
  std::string_view field = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  domain::IncomingRequest req;
  // The method follows the input's length, so both kinds are reached without spending a byte on
  // it.
  req.Method = size % 2 ? "POST" : "GET";
  req.URI = nextField(rest);
  req.Body = nextField(rest);
  req.RemoteAddr = "10.0.0.5:1234";
  for (const char* name : {"Cookie", "Referer", "X-Forwarded-For"}) {
    std::string_view v = nextField(rest);
    // An empty field leaves the header out altogether instead of sending it with an empty value.
    if (!v.empty()) req.Headers[name] = {std::string(v)};
  }
  req.UserAgent = nextField(rest);
  auto* h = harness();
  (void)application::Analyze({}, req, h->config);
  return 0;
}
