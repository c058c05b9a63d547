/*
 * Builds the requests, settings and posted answers that the suites feed to the challenge code, and
 * reads headers and cookies back from the responses. Config() puts kSecret in the settings, so
 * nonces, puzzles and cookies made with kSecret verify against them. MakeJSAnswer() and Solve()
 * play the browser: one wraps a nonce in a proof, the other works out the cells to click. Form()
 * then encodes their results as a body for Request().
 */
#pragma once
// Requests, settings and answers for the challenge-serving suites.
#include <string>
#include <string_view>
#include <vector>

#include "agent/challenge/challenge_serving.h"
#include "common/encoding.h"
#include "common/url.h"
#include "engine/challenge/challenge_tokens.h"
#include "engine/challenge/click_puzzle.h"
#include "engine/challenge/good_bots.h"
#include "net/http.h"

namespace quarn::agent::testing {

inline constexpr std::string_view kSecret = "serving-test-secret";
inline constexpr std::string_view kChromeUA =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

inline net::HttpRequest Request(std::string method, std::string target, net::HeaderList headers = {},
                                std::string body = {}) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.peer.address = "203.0.113.5:40000";
  return r;
}

// What a browser sends for a page.
inline net::HeaderList BrowserHeaders() {
  return {{"User-Agent", std::string(kChromeUA)},
          {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
          {"Accept-Language", "en-GB,en;q=0.9"},
          {"Sec-Fetch-Mode", "navigate"},
          {"Sec-Fetch-Site", "none"}};
}

inline engine::ChallengeConfig Config(std::string type) {
  engine::ChallengeConfig c;
  c.Enabled = true;
  c.Type = std::move(type);
  c.SecretKey = std::string(kSecret);
  c.Trigger = "always";
  c.SiteKey = "site-key-123";
  // Comes last so that it sees the fields set above; what a test changes afterwards is not
  // prepared again.
  engine::PrepareChallengeCfg(&c);
  return c;
}

inline std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += common::QueryEscape(k) + "=" + common::QueryEscape(v);
  }
  return out;
}

// What the browser-check script posts: nonce, "|" and its proof; the codes decide hless.
struct JSAnswer {
  std::string token;
  std::string hless;
};
inline JSAnswer MakeJSAnswer(std::string_view nonce, std::string_view codes, bool headless,
                             const engine::ChallengeEnv& env = engine::DefaultChallengeEnv()) {
  const int64_t millis = engine::UnixSeconds(env) * 1000 + 123;
  // The time comes from env, so pass the one that made the nonce. The flag is not checked against
  // the codes, which lets a test build answers that disagree.
  std::string proof = std::string(nonce) + ":" + std::to_string(millis) + ":b:" + std::string(codes);
  return {std::string(nonce) + "|" + common::Base64Encode(proof), headless ? "1" : "0"};
}

// The cells showing the target named in the token, as the "clicked" field.
inline std::string Solve(const engine::ClickPuzzle& p, bool right = true) {
  // Colour and shape are the second and third fields. For "n|red|circle|t" the bars are at 1, 5
  // and 12, giving "red" and "circle".
  std::string_view token = p.Token;
  size_t a = token.find('|');
  size_t b = token.find('|', a + 1);
  size_t c = token.find('|', b + 1);
  std::string color(token.substr(a + 1, b - a - 1));
  std::string shape(token.substr(b + 1, c - b - 1));
  std::string out;
  int firstOther = -1;
  for (int i = 0; i < engine::kPuzzleCells; ++i) {
    if (p.Cells[i].Color == color && p.Cells[i].Shape == shape) {
      if (!out.empty()) out += ',';
      out += std::to_string(i);
    } else if (firstOther < 0) {
      firstOther = i;
    }
  }
  // A wrong answer is the right one plus one cell too many: if cells 0 and 4 match, "0,4" becomes
  // "0,4,1".
  if (!right) out += "," + std::to_string(firstOther);
  return out;
}

inline std::string_view ResponseHeader(const net::HttpResponse& r, std::string_view name) {
  return net::HeaderValue(r.headers, name);
}

inline std::vector<std::string> SetCookies(const net::HttpResponse& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (k == "Set-Cookie") out.push_back(v);
  }
  return out;
}

}  // namespace quarn::agent::testing
