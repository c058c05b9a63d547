// Arbitrary verify-path bodies and request targets/headers: no crash, and no answer that both
// clears the client and sends it off the site.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/challenge/challenge_serving.h"
#include "engine/challenge/good_bots.h"

namespace {

const quarn::engine::ChallengeConfig& settings(int mode) {
  // Built once, on the first call, and then shared by all inputs, so the reference handed out
  // stays valid and no run pays for the preparation again.
  static const auto all = [] {
    std::array<quarn::engine::ChallengeConfig, 3> c;
    const char* types[] = {"js_challenge", "click_puzzle", "adaptive"};
    for (int i = 0; i < 3; ++i) {
      c[i].Enabled = true;
      c[i].Type = types[i];
      c[i].Trigger = "on_bot_detect";
      c[i].SecretKey = "fuzz-secret";
      quarn::engine::PrepareChallengeCfg(&c[i]);
    }
    return c;
  }();
  return all[mode % 3];
}

}  // namespace

// The first byte steers the run and the rest is the text. Modulo 3 it picks the mode, and its top
// bit forces the challenge: 0x81 is 129, which gives index 0, js_challenge, forced.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& cfg = settings(data[0]);
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  quarn::net::HttpRequest post;
  post.method = "POST";
  post.target = "/_quarn/challenge/verify";
  post.body = text;
  quarn::net::HttpResponse resp;
  quarn::agent::handleChallengeVerify(post, resp, &cfg, "203.0.113.5");
  if (resp.status == 302) {
    std::string_view location = quarn::net::HeaderValue(resp.headers, "Location");
    if (location.empty() || location[0] != '/' || (location.size() > 1 && (location[1] == '/' || location[1] == '\\'))) {
      std::abort();
    }
  }
  std::string ret = quarn::agent::sanitizeReturnPath(text);
  // An empty string yields a null character here, so an empty result aborts too.
  if (ret[0] != '/') std::abort();

  // The same bytes as a target and as header values.
  quarn::net::HttpRequest get;
  get.method = "GET";
  get.target = text;
  size_t cut = text.size() / 2;
  get.headers = {{"User-Agent", text.substr(0, cut)}, {"Cookie", text.substr(cut)}, {"Accept", text.substr(cut)}};
  quarn::net::HttpResponse page;
  quarn::agent::serveChallengeIfNeeded(get, page, &cfg, "203.0.113.5", data[0] & 0x80, nullptr);
  return 0;
}
