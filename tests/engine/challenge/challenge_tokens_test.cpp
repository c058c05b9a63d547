/*
 * Checks that nonces and cookies are accepted while their fields, signature, expiry and, for
 * cookies, client address fit, and refused once one of them does not. The issuing tests build a
 * fresh TestEnv, issue a value through its env, then validate after changing one thing: the clock,
 * the secret, a character or the address. The env reads the TestEnv's own clock, so moving that
 * clock after the issue changes what validation sees. Other cases use known answers or values
 * built by hand, so a mistake shared by issuing and checking still shows.
 */
#include "engine/challenge/challenge_tokens.h"

#include <gtest/gtest.h>

#include "engine/challenge/test_env.h"

namespace quarn::engine {
namespace {

using testing::TestEnv;

constexpr std::string_view kSecret = "s3cret-for-tests";

// Every single-character edit of a value: each position replaced by another character that
// keeps the value's shape (a digit stays a digit, a separator becomes a letter).
std::vector<std::string> oneCharEdits(const std::string& value) {
  // One result per position: "19:" gives "29:", "10:" and "19x". An 'x' in the value would come
  // back unedited, so callers pass text made of digits, a to f, colons and dots.
  std::vector<std::string> out;
  for (size_t i = 0; i < value.size(); ++i) {
    std::string v = value;
    char c = v[i];
    // The range stops at 8 because '9' + 1 is ':', which would turn a digit edit into an extra
    // separator.
    if (c >= '0' && c <= '8') v[i] = static_cast<char>(c + 1);
    else if (c == '9') v[i] = '0';
    else if (c >= 'a' && c <= 'e') v[i] = static_cast<char>(c + 1);
    else if (c == 'f') v[i] = 'a';
    else v[i] = 'x';
    out.push_back(std::move(v));
  }
  return out;
}

struct ExpiryCase {
  int64_t advanceSec;
  // Added on top of advanceSec, to reach points inside a second.
  int64_t extraMillis;
  bool valid;
};

class NonceExpiry : public ::testing::TestWithParam<ExpiryCase> {};

// The nonce lasts 300 seconds and its age counts in whole seconds: at 300.999 s the clock is still
// in second 300 and the nonce passes, at 301 s it fails.
TEST_P(NonceExpiry, ValidUntilAndIncludingTheExpirySecond) {
  TestEnv t;
  auto env = t.Env();
  auto nonce = GenerateChallengeNonce(kSecret, env);
  ASSERT_TRUE(nonce);
  t.Advance(GetParam().advanceSec);
  t.clock->Advance(std::chrono::milliseconds(GetParam().extraMillis));
  EXPECT_EQ(ValidateChallengeNonce(kSecret, *nonce, env), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Boundary, NonceExpiry,
                         ::testing::Values(ExpiryCase{0, 0, true}, ExpiryCase{299, 0, true},
                                           ExpiryCase{300, 0, true}, ExpiryCase{300, 999, true},
                                           ExpiryCase{301, 0, false}, ExpiryCase{3600, 0, false}));

TEST(NonceFormat, ThreeFieldsRandomExpirySignature) {
  TestEnv t;
  auto env = t.Env();
  auto nonce = GenerateChallengeNonce(kSecret, env);
  ASSERT_TRUE(nonce);
  size_t c1 = nonce->find(':');
  // If the first colon is missing, c1 + 1 wraps to 0 and this search finds nothing either, so the
  // one assertion on c2 covers both colons.
  size_t c2 = nonce->find(':', c1 + 1);
  ASSERT_NE(c2, std::string::npos);
  EXPECT_EQ(c1, 32u);
  // The expiry is an absolute second in decimal, here 1800000000 + 300 = 1800000300.
  EXPECT_EQ(nonce->substr(c1 + 1, c2 - c1 - 1), std::to_string(testing::kStartSec + 300));
  std::string sig = nonce->substr(c2 + 1);
  // The signed text is everything before the second colon, so the random part and the expiry are
  // covered together.
  EXPECT_EQ(sig, signHMAC(deriveChallengeHMACKey(kSecret), nonce->substr(0, c2)));
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(NonceTampering, EveryOneCharacterEditFails) {
  TestEnv t;
  auto env = t.Env();
  auto nonce = GenerateChallengeNonce(kSecret, env);
  ASSERT_TRUE(nonce);
  // A nonce has 32 + 1 + 10 + 1 + 64 = 108 characters, hence 108 edits. Some leave it in time,
  // such as expiry 1800000300 turned into 1900000300, and there the signature has to refuse it.
  for (const auto& edited : oneCharEdits(*nonce)) {
    EXPECT_FALSE(ValidateChallengeNonce(kSecret, edited, env)) << edited;
  }
}

TEST(NonceTampering, ForeignSecretAndBadShapesFail) {
  TestEnv t;
  auto env = t.Env();
  auto nonce = GenerateChallengeNonce(kSecret, env);
  ASSERT_TRUE(nonce);
  // Shows that the nonce itself is good, so the failures below come from the secret or shape that
  // was changed.
  EXPECT_TRUE(ValidateChallengeNonce(kSecret, *nonce, env));
  EXPECT_FALSE(ValidateChallengeNonce("other-secret", *nonce, env));
  size_t c2 = nonce->rfind(':');
  const std::string shapes[] = {
      "",
      "abc",
      nonce->substr(0, c2),                  // one colon left
      *nonce + ":",                          // extra colon
      *nonce + ":00",                        // extra field
      nonce->substr(0, c2) + ":" + std::string(64, '0'),
  };
  for (const auto& s : shapes) EXPECT_FALSE(ValidateChallengeNonce(kSecret, s, env)) << s;
}

TEST(NonceRandomSource, FailureYieldsErrorAndNoNonce) {
  TestEnv t;
  t.failRandom = true;
  auto nonce = GenerateChallengeNonce(kSecret, t.Env());
  ASSERT_FALSE(nonce);
  // The word comes from the text TestEnv's source fails with, so the generator must pass the
  // source's message on.
  EXPECT_NE(nonce.error().message.find("entropy"), std::string::npos);
}

TEST(EmptySecret, IssuedAndCheckedWithTheEmptySecretAgree) {
  TestEnv t;
  auto env = t.Env();
  auto nonce = GenerateChallengeNonce("", env);
  ASSERT_TRUE(nonce);
  EXPECT_TRUE(ValidateChallengeNonce("", *nonce, env));
  auto foreign = GenerateChallengeNonce(kSecret, env);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(ValidateChallengeNonce("", *foreign, env));
  auto cookie = GenerateChallengeCookieWithTTL("", "10.0.0.1:5000", std::chrono::seconds(60), env);
  ASSERT_TRUE(cookie);
  EXPECT_TRUE(ValidateChallengeCookie("", *cookie, "10.0.0.1", env));
}

// The empty secret must not act as a key anyone can compute.
TEST(EmptySecret, NeverSignsWithTheKeyOfTheEmptyText) {
  TestEnv t;
  auto env = t.Env();
  const auto publicKey = deriveChallengeHMACKey("");
  auto nonce = GenerateChallengeNonce("", env);
  ASSERT_TRUE(nonce);
  size_t c2 = nonce->rfind(':');
  EXPECT_NE(nonce->substr(c2 + 1), signHMAC(publicKey, nonce->substr(0, c2)));

  // Built by hand with the right shape and an expiry ahead of the clock, so the signature is the
  // field left to refuse it. The cookie below is made the same way.
  const std::string body = std::string(32, 'a') + ":" + std::to_string(testing::kStartSec + 300);
  EXPECT_FALSE(ValidateChallengeNonce("", body + ":" + signHMAC(publicKey, body), env));
  const std::string cookieBody = std::to_string(testing::kStartSec + 3600) + ":10.0.0.1";
  EXPECT_FALSE(ValidateChallengeCookie("", cookieBody + ":" + signHMAC(publicKey, cookieBody), "10.0.0.1", env));

  // An empty secret is replaced by a non-empty one, the same on both calls, while "given" comes
  // back unchanged.
  auto effective = EffectiveChallengeSecret("");
  ASSERT_TRUE(effective);
  EXPECT_FALSE(effective->empty());
  EXPECT_EQ(*EffectiveChallengeSecret(""), *effective);  // made once per process
  EXPECT_EQ(*EffectiveChallengeSecret("given"), "given");
}

struct SanitizeCase {
  std::string_view in;
  std::string_view out;
};

class SanitizeIP : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeIP, RemovesOnlyAPortAfterOneColon) { EXPECT_EQ(sanitizeIP(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(Cases, SanitizeIP,
                         ::testing::Values(SanitizeCase{"1.2.3.4:5678", "1.2.3.4"}, SanitizeCase{"1.2.3.4", "1.2.3.4"},
                                           SanitizeCase{"2001:db8::1", "2001:db8::1"}, SanitizeCase{"::1", "::1"},
                                           SanitizeCase{":80", ":80"}, SanitizeCase{"host:", "host"},
                                           SanitizeCase{"[2001:db8::1]:443", "[2001:db8::1]:443"},
                                           SanitizeCase{"", ""}));

// Either address may carry a port, which takes no part in the comparison.
struct BindingCase {
  std::string_view issuedFor;
  std::string_view checkedFrom;
  bool valid;
};

class CookieBinding : public ::testing::TestWithParam<BindingCase> {};

TEST_P(CookieBinding, BoundToTheClientAddressWithoutPort) {
  TestEnv t;
  auto env = t.Env();
  auto cookie = GenerateChallengeCookieWithTTL(kSecret, GetParam().issuedFor, std::chrono::hours(1), env);
  ASSERT_TRUE(cookie);
  EXPECT_EQ(ValidateChallengeCookie(kSecret, *cookie, GetParam().checkedFrom, env), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    IPv4AndIPv6, CookieBinding,
    ::testing::Values(BindingCase{"1.2.3.4:5678", "1.2.3.4", true}, BindingCase{"1.2.3.4:5678", "1.2.3.4:9999", true},
                      BindingCase{"1.2.3.4:5678", "1.2.3.5", false}, BindingCase{"1.2.3.4", "1.2.3.4:1", true},
                      BindingCase{"1.2.3.4", "11.2.3.4", false}, BindingCase{"2001:db8::1", "2001:db8::1", true},
                      BindingCase{"2001:db8::1", "2001:db8::2", false}, BindingCase{"2001:db8::1", "2001:db8::", false},
                      BindingCase{"::1", "::1", true}, BindingCase{"::1", "127.0.0.1", false},
                      BindingCase{"2001:db8::1", "2001:DB8::1", false}));

// Known answers, computed apart from this code (Python's hashlib and hmac) from the definition:
// key = SHA-256("quarn-challenge-v1" ":" secret), signature = hex HMAC-SHA-256(key, E ":" A).
TEST(CookieFormat, KnownAnswers) {
  // The client may carry a port, which the expected cookie lacks. The cookie begins with the start
  // second plus ttl, as in 1800000000 + 600 = 1800000600.
  struct {
    const char* client;
    int64_t ttl;
    const char* cookie;
  } cases[] = {
      {"2001:db8::7", 600, "1800000600:2001:db8::7:3d5f5581a3f074921b7670795f2eb6b0575f6ed77f1b89975f0daa44f717ed24"},
      {"203.0.113.5:4711", 3600,
       "1800003600:203.0.113.5:d775570e6479f68a899315a061a17e69b38751ca9cd7dc5c311dd1d10aa0efbf"},
  };
  for (const auto& c : cases) {
    // A new env for each case starts the clock at the second from which the expected expiries were
    // worked out.
    TestEnv t;
    auto env = t.Env();
    auto cookie = GenerateChallengeCookieWithTTL(kSecret, c.client, std::chrono::seconds(c.ttl), env);
    ASSERT_TRUE(cookie);
    EXPECT_EQ(*cookie, c.cookie) << c.client;
    EXPECT_TRUE(ValidateChallengeCookie(kSecret, c.cookie, c.client, env)) << c.client;
  }
}

// Uses ExpiryCase again, with a lifetime of 600 seconds set at issue, so the edge lies between
// 600.999 and 601 seconds.
class CookieExpiry : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(CookieExpiry, ValidUntilAndIncludingTheExpirySecond) {
  TestEnv t;
  auto env = t.Env();
  auto cookie = GenerateChallengeCookieWithTTL(kSecret, "9.9.9.9:1", std::chrono::seconds(600), env);
  ASSERT_TRUE(cookie);
  t.Advance(GetParam().advanceSec);
  t.clock->Advance(std::chrono::milliseconds(GetParam().extraMillis));
  EXPECT_EQ(ValidateChallengeCookie(kSecret, *cookie, "9.9.9.9", env), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Boundary, CookieExpiry,
                         ::testing::Values(ExpiryCase{0, 0, true}, ExpiryCase{600, 0, true}, ExpiryCase{600, 999, true},
                                           ExpiryCase{601, 0, false}));

TEST(CookieTampering, EveryOneCharacterEditFails) {
  TestEnv t;
  auto env = t.Env();
  // The IPv6 address brings its own colons into the cookie, so a check that split at every colon
  // and expected three fields would fail on it.
  for (std::string_view addr : {"1.2.3.4", "2001:db8::1"}) {
    auto cookie = GenerateChallengeCookieWithTTL(kSecret, addr, std::chrono::hours(1), env);
    ASSERT_TRUE(cookie);
    ASSERT_TRUE(ValidateChallengeCookie(kSecret, *cookie, addr, env));
    for (const auto& edited : oneCharEdits(*cookie)) {
      EXPECT_FALSE(ValidateChallengeCookie(kSecret, edited, addr, env)) << edited;
    }
    EXPECT_FALSE(ValidateChallengeCookie("other", *cookie, addr, env));
  }
  EXPECT_FALSE(ValidateChallengeCookie(kSecret, "", "1.2.3.4", env));
  // This expiry lies 100000000 seconds ahead of the clock, so the missing field, not lateness, is
  // what must be refused.
  EXPECT_FALSE(ValidateChallengeCookie(kSecret, "1900000000:abc", "1.2.3.4", env));
}

TEST(ConstantTimeEqual, LengthAndBytes) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A value that merely begins with the other one is not equal to it.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

TEST(ChallengeKey, Sha256OfLabelColonSecret) {
  // Known answers (Python's hashlib): SHA-256 of the 18-byte label, ":" and the secret.
  auto hex = [](const ChallengeKey& k) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : k) {
      // High half first, so the byte 0x16 becomes "16".
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  };
  EXPECT_EQ(hex(deriveChallengeHMACKey(kSecret)), "16c4c0176c68b442a2f9c9743ed2c5f20dc3fef7ed2177c8ff097c953cdb1064");
  EXPECT_EQ(hex(deriveChallengeHMACKey("")), "7228a1a5939a187cf06c4224055d94aab86efdd4742b942787e85f149eb86261");
  // A nonce made by hand from the definition is accepted: R ":" E ":" HMAC(key, R ":" E).
  TestEnv t;
  EXPECT_TRUE(ValidateChallengeNonce(
      kSecret,
      "00112233445566778899aabbccddeeff:1800000300:28b7e6ae98153a6d0031b599f4528dc84f7c8453dd862837e137acdfdf5f3f87",
      t.Env()));
  // RFC 4231 test case 2 checks the HMAC itself.
  const std::string_view jefe = "Jefe";
  // The key is passed as a view of the four characters, not a copy, and is shorter than the 32
  // bytes of a derived key.
  EXPECT_EQ(signHMAC(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(jefe.data()), jefe.size()),
                     "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace quarn::engine
