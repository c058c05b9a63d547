/*
 * Checks the proof posted by the browser-check script without any stored state. The nonce is
 * validated first, then the proof is decoded and has to repeat that nonce, carry a time within its
 * lifetime and list known signal codes. The headless flag is worked out again from those codes and
 * compared with the posted one.
 */
#include "engine/challenge/js_proof.h"

#include <array>
#include <charconv>

#include "common/encoding.h"

namespace quarn::engine {
namespace {

struct SignalCode {
  std::string_view code;
  bool headless;
};

// The browser-check script's codes; "ce" and "ex" report a failed test, not a headless browser.
constexpr std::array<SignalCode, 10> kSignalCodes{{
    {"wd", true},
    {"nc", true},
    {"np", true},
    {"nl", true},
    {"sd", true},
    {"au", true},
    {"cf", true},
    {"ce", false},
    {"sw", true},
    {"ex", false},
}};

// The whole text has to be a number: "12x", an overflow and "-5" are all refused.
bool parseDigits(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size() && out >= 0;
}

// Whether the codes are well-formed; sets headless when one of them marks a headless browser.
bool readCodes(std::string_view codes, bool& headless) {
  headless = false;
  if (codes.empty()) return true;
  uint32_t seen = 0;
  while (true) {
    size_t comma = codes.find(',');
    std::string_view code = codes.substr(0, comma);
    size_t i = 0;
    while (i < kSignalCodes.size() && kSignalCodes[i].code != code) ++i;
    // Refuses unknown codes, repeats and empty pieces, so "wd,wd" and "wd," both fail.
    if (i == kSignalCodes.size() || (seen & (1u << i)) != 0) return false;
    seen |= 1u << i;
    headless = headless || kSignalCodes[i].headless;
    if (comma == std::string_view::npos) return true;
    codes.remove_prefix(comma + 1);
  }
}

}  // namespace

bool ValidateJSChallengeToken(std::string_view secret, std::string_view token, std::string_view hless,
                              const ChallengeEnv& env) {
  size_t bar = token.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view nonce = token.substr(0, bar);
  if (!ValidateChallengeNonce(secret, nonce, env)) return false;

  auto decoded = common::Base64Decode(token.substr(bar + 1));
  if (!decoded) return false;
  std::string_view proof = *decoded;
  // The length test comes first, so that the index for the colon stays inside the proof.
  if (proof.size() <= nonce.size() || proof.substr(0, nonce.size()) != nonce || proof[nonce.size()] != ':') {
    return false;
  }
  proof.remove_prefix(nonce.size() + 1);
  size_t marker = proof.find(":b:");
  if (marker == std::string_view::npos) return false;
  int64_t millis = 0;
  if (!parseDigits(proof.substr(0, marker), millis)) return false;

  // The nonce's expiry sits between its second colon and its signature; it parsed above.
  size_t c1 = nonce.find(':');
  size_t c2 = nonce.find(':', c1 + 1);
  int64_t expiry = 0;
  std::string_view e = nonce.substr(c1 + 1, c2 - c1 - 1);
  if (std::from_chars(e.data(), e.data() + e.size(), expiry).ec != std::errc()) return false;
  const int64_t proofSec = millis / 1000;
  // The time comes from the browser's clock. With expiry 1700000300, seconds 1700000000 to
  // 1700000300 pass, both ends included.
  if (proofSec < expiry - kChallengeNonceLifetimeSec || proofSec > expiry) return false;

  bool headless = false;
  if (!readCodes(proof.substr(marker + 3), headless)) return false;
  // Any value other than "0" or "1" fails too.
  return hless == (headless ? "1" : "0");
}

}  // namespace quarn::engine
