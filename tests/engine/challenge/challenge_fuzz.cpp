// Feeds arbitrary text to every validator and to the bot check. Besides crashes it watches for
// forgeries: no value the fuzzer makes up may pass a signature check.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bot/bot_detect.h"
#include "engine/challenge/challenge_tokens.h"
#include "engine/challenge/click_puzzle.h"
#include "engine/challenge/js_proof.h"

using namespace quarn::engine;

namespace {

// Splits at newlines into exactly n views of data, for n of at least 1. The last one keeps any
// further newlines, and absent ones are empty: with n = 4, five lines give a fourth field holding
// lines four and five.
std::vector<std::string_view> fields(std::string_view data, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(data.substr(0, nl));
    data.remove_prefix(nl + 1);
  }
  out.push_back(data);
  while (out.size() < n) out.emplace_back();
  return out;
}

// Built on the first call and shared by all later inputs, so PrepareBotProtection runs once per
// process.
const BotProtectionConfig& botConfig() {
  static BotProtectionConfig cfg = [] {
    BotProtectionConfig c;
    c.Enabled = true;
    c.Mode = "score";
    c.BaseScore = 100;
    c.EmptyUABlock = true;
    c.HeaderChecks = true;
    c.UABlocklist = {"^sqlmap", "nikto", "bot{1}", "(?:zgrab|masscan)"};
    c.UAAllowlist = {"Googlebot"};
    c.JA3Blocklist = {"e7d705a3286e19ea42f587b344ee6865"};
    PrepareBotProtection(&c);
    return c;
  }();
  return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = fields(in, 4);
  constexpr std::string_view secret = "fuzz-secret";
  // The nonce check sees the whole input, the others its fields. An accepted value aborts, which
  // the fuzzer records as a crash.
  if (ValidateChallengeNonce(secret, in)) std::abort();
  if (ValidateChallengeCookie(secret, f[0], f[1])) std::abort();
  if (ValidateClickPuzzleToken(secret, f[0], f[1], f[2])) std::abort();
  if (ValidateJSChallengeToken(secret, f[0], f[1])) std::abort();
  (void)sanitizeIP(in);

  quarn::domain::IncomingRequest req;
  req.UserAgent = std::string(f[0]);
  req.JA3 = std::string(f[1]);
  req.Headers[std::string(f[2])] = {std::string(f[3])};
  auto v = BotDetect(req, &botConfig());
  // BaseScore is 100, so the verdict may only be that or 0; a partial or doubled score counts as a
  // bug.
  if (v.Score != 0 && v.Score != 100) std::abort();
  (void)getHeader(req.Headers, f[3]);
  (void)buildCombinedRegex({std::string(f[2]), std::string(f[3])});
  return 0;
}
