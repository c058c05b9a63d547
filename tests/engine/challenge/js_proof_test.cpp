/*
 * Checks which browser proofs are accepted for a nonce. A posted token is the nonce, a bar and the
 * Base64 of a proof that repeats the nonce and adds a time in milliseconds, the marker "b" and a
 * list of codes. The tests change the codes against the headless flag, the time against the
 * nonce's lifetime, and the shape of the text.
 */
#include "engine/challenge/js_proof.h"

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "engine/challenge/test_env.h"

namespace quarn::engine {
namespace {

using testing::TestEnv;

constexpr std::string_view kProofSecret = "js-secret";

// What the browser-check script posts.
std::string posted(std::string_view nonce, int64_t millis, std::string_view codes) {
  // With nonce N, time 1800000000010 and no codes the proof is "N:1800000000010:b:", which ends in
  // a colon.
  std::string proof = std::string(nonce) + ":" + std::to_string(millis) + ":b:" + std::string(codes);
  return std::string(nonce) + "|" + common::Base64Encode(proof);
}

struct CodesCase {
  std::string_view codes;
  std::string_view hless;
  bool valid;
};

class JSProofCodes : public ::testing::TestWithParam<CodesCase> {};

// In these cases "ce" and "ex" alone go with flag "0", and another known code calls for "1".
// Unknown, repeated, empty or upper-case codes fail, and the flag must be exactly "0" or "1".
TEST_P(JSProofCodes, HeadlessFlagMustAgreeWithTheCodes) {
  TestEnv t;
  auto env = t.Env();
  auto nonce = *GenerateChallengeNonce(kProofSecret, env);
  t.Advance(1);
  EXPECT_EQ(ValidateJSChallengeToken(kProofSecret, posted(nonce, (testing::kStartSec + 1) * 1000 + 250, GetParam().codes),
                                     GetParam().hless, env),
            GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JSProofCodes,
    ::testing::Values(CodesCase{"", "0", true}, CodesCase{"", "1", false}, CodesCase{"sw", "1", true},
                      CodesCase{"sw", "0", false}, CodesCase{"ce", "0", true}, CodesCase{"ce", "1", false},
                      CodesCase{"ex", "0", true}, CodesCase{"ce,ex", "0", true}, CodesCase{"ce,sw", "1", true},
                      CodesCase{"wd,nc,np,nl,sd,au,cf,sw", "1", true}, CodesCase{"wd", "0", false},
                      CodesCase{"zz", "0", false}, CodesCase{"sw,sw", "1", false}, CodesCase{"sw,", "1", false},
                      CodesCase{",", "0", false}, CodesCase{"SW", "1", false}, CodesCase{"", "", false},
                      CodesCase{"", "false", false}, CodesCase{"np", "true", false}));

struct TimeCase {
  int64_t offsetMillis;  // from the nonce's issue
  bool valid;
};

class JSProofTime : public ::testing::TestWithParam<TimeCase> {};

// The clock stays at the moment of issue, so a time 150 seconds ahead of it still passes: the
// limits come from the nonce. An offset of 300'999 ms falls in the expiry second 1800000300,
// 301'000 in the next. The last case posts time 0.
TEST_P(JSProofTime, WithinTheNonceLifetime) {
  TestEnv t;
  auto env = t.Env();
  auto nonce = *GenerateChallengeNonce(kProofSecret, env);
  EXPECT_EQ(ValidateJSChallengeToken(kProofSecret, posted(nonce, testing::kStartSec * 1000 + GetParam().offsetMillis, ""),
                                     "0", env),
            GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Boundary, JSProofTime,
                         ::testing::Values(TimeCase{0, true}, TimeCase{-1, false}, TimeCase{-1000, false},
                                           TimeCase{150'000, true}, TimeCase{300'999, true},
                                           TimeCase{301'000, false}, TimeCase{-testing::kStartSec * 1000, false}));

TEST(JSProofShape, MalformedProofsFail) {
  TestEnv t;
  auto env = t.Env();
  auto nonce = *GenerateChallengeNonce(kProofSecret, env);
  // Drawn from the same generator after the first, so it has a different random part but the same
  // expiry.
  auto other = *GenerateChallengeNonce(kProofSecret, env);
  const int64_t ms = testing::kStartSec * 1000 + 10;
  const std::string ok = posted(nonce, ms, "");
  ASSERT_TRUE(ValidateJSChallengeToken(kProofSecret, ok, "0", env));
  const std::string bad[] = {
      nonce,                                                   // no proof
      nonce + "|",                                             // empty proof
      nonce + "|%%%",                                          // not base64
      nonce + "|" + common::Base64Encode("x"),                 // not a proof
      nonce + "|" + common::Base64Encode(other + ":" + std::to_string(ms) + ":b:"),  // another nonce
      other.substr(0, 10) + "|" + posted(nonce, ms, "").substr(nonce.size() + 1),     // bad nonce
      nonce + "|" + common::Base64Encode(nonce + ":" + std::to_string(ms) + ":x:"),  // no ":b:"
      nonce + "|" + common::Base64Encode(nonce + ":12a:b:"),                         // time not digits
      nonce + "|" + common::Base64Encode(nonce + "::b:"),                            // no time
      nonce + "|" + common::Base64Encode(nonce + ":-5:b:"),                          // negative time
      nonce + "|" + common::Base64Encode(nonce),                                     // nothing after
      nonce + "|" + common::Base64Encode(nonce + ":" + std::to_string(ms) + ":b:"),  // unpadded below
  };
  for (size_t i = 0; i < std::size(bad); ++i) {
    if (i + 1 == std::size(bad)) {
      // The last entry is a valid proof as it stands, so it is tested with its padding removed.
      // The proof has 108 + 1 + 13 + 3 = 125 bytes, two more than a multiple of three, so its
      // Base64 ends in one '='.
      std::string unpadded = bad[i];
      while (unpadded.back() == '=') unpadded.pop_back();
      if (unpadded != bad[i]) {
        EXPECT_FALSE(ValidateJSChallengeToken(kProofSecret, unpadded, "0", env));
      }
      // Skips the check below, which would wrongly expect the padded entry to fail.
      continue;
    }
    EXPECT_FALSE(ValidateJSChallengeToken(kProofSecret, bad[i], "0", env)) << i << " " << bad[i];
  }
  EXPECT_FALSE(ValidateJSChallengeToken("other-secret", ok, "0", env));
  // Comes last because the moved clock makes the nonce too old for any further check.
  t.Advance(301);
  EXPECT_FALSE(ValidateJSChallengeToken(kProofSecret, ok, "0", env));  // the nonce itself expired
}

}  // namespace
}  // namespace quarn::engine
