// Sign-in tokens, with Debian's python3-jwt (PyJWT) as the independent side: it reads the
// tokens we sign, and makes the tokens we must accept or refuse.
#include "api/auth/jwt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "support/test_support.h"

namespace quarn::api {
namespace {

using json = nlohmann::json;
using std::chrono::seconds;

// Checks token signing and parsing against a second implementation that runs as a child process.
// python() writes a script to a temporary directory, runs it and returns its output as JSON, so
// tokens pass between the two sides as plain strings in both directions. Where an exact instant
// matters, at() supplies a frozen clock set relative to kNow. Tests that need the peer ask
// havePyJWT() before they call python().
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kSecret = "s3cret-for-tests";
// The script in TokensMadeByPyJWT repeats this value as the literal 1700000000, and
// LifetimeAndRoundTrip expects it as IssuedAt, so the three have to change together.
const TimePoint kNow{seconds(1'700'000'000)};

// A failed import makes Python exit with a nonzero status, so the status alone tells whether the
// peer can be used.
bool havePyJWT() { return quarn::testing::RunCommand(std::string(kPython) + " -c 'import jwt' 2>&1").status == 0; }

// Runs a Python program that prints one JSON document, and parses it.
json python(const std::string& program, const std::string& arg = "") {
  quarn::testing::TempDir dir("jwt-py");
  auto script = dir.path() / "p.py";
  quarn::testing::WriteFile(script, program);
  // The argument stands between single quotes on a command line, so it must not hold a single
  // quote itself; a token is base64url segments joined by dots. Stderr is merged in to show a
  // traceback on failure, which means a Python warning would also land in the text to parse.
  auto r = quarn::testing::RunCommand(std::string(kPython) + " " + script.string() + " '" + arg + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  // With exceptions turned off, unreadable output becomes a discarded value that callers test for,
  // instead of a throw.
  return json::parse(r.output, nullptr, false);
}

// The returned clock holds its own copy of t and gives it on every call, so a parse sees one
// instant however often it asks.
Clock at(TimePoint t) {
  return [t] { return t; };
}

TEST(SignJWT, PyJWTReadsExactlyTheFivePayloadKeys) {
  QUARN_REQUIRE_PEER(havePyJWT(), "python3-jwt (Debian python3-jwt) is not installed");
  // Zero hours asks for the default lifetime, checked below as 72 * 3600 = 259200 seconds. No
  // frozen clock is passed because PyJWT compares exp with the real time and would refuse a token
  // dated at kNow.
  auto token = SignJWT("0b7c5f9e-0000-4000-8000-000000000001", "Ann@Example.com", "admin", kSecret, 0);
  ASSERT_TRUE(token) << token.error().message;
  auto out = python(R"(import jwt, json, sys
tok = sys.argv[1]
claims = jwt.decode(tok, ")" + std::string(kSecret) + R"(", algorithms=["HS256"])
print(json.dumps({"header": jwt.get_unverified_header(tok), "keys": list(claims.keys()), "claims": claims,
                  "types": [type(claims["exp"]).__name__, type(claims["iat"]).__name__]}))
)",
                    *token);
  ASSERT_FALSE(out.is_discarded());
  EXPECT_EQ(out["header"], json::parse(R"({"alg":"HS256","typ":"JWT"})"));
  // The keys travel as a list, so their order is pinned too. The header comparison above cannot do
  // that, as nlohmann::json sorts object keys, hence the separate look at the raw segment below.
  EXPECT_EQ(out["keys"], json::parse(R"(["user_id","email","role","exp","iat"])"));
  EXPECT_EQ(out["claims"]["email"], "Ann@Example.com");
  EXPECT_EQ(out["types"], json::parse(R"(["int","int"])"));
  EXPECT_EQ(out["claims"]["exp"].get<int64_t>() - out["claims"]["iat"].get<int64_t>(), 72 * 3600);

  // the raw header segment is byte for byte the fixed one
  EXPECT_EQ(common::Base64Decode(token->substr(0, token->find('.')), common::Base64Alphabet::URL, false),
            R"({"alg":"HS256","typ":"JWT"})");
}

TEST(ParseJWT, TokensMadeByPyJWT) {
  QUARN_REQUIRE_PEER(havePyJWT(), "python3-jwt (Debian python3-jwt) is not installed");
  // exp is kNow + 100 s; nbf tokens start later than kNow
  auto made = python(R"(import jwt, json
s = ")" + std::string(kSecret) + R"("
now = 1700000000
p = {"user_id": "u1", "email": "u1@example.com", "role": "user", "exp": now + 100, "iat": now}
out = {
  "hs256": jwt.encode(p, s, algorithm="HS256"),
  "hs384": jwt.encode(p, s, algorithm="HS384"),
  "hs512": jwt.encode(p, s, algorithm="HS512"),
  "none": jwt.encode(p, None, algorithm="none"),
  "wrong_secret": jwt.encode(p, s + "x", algorithm="HS256"),
  "expired_wrong_secret": jwt.encode(dict(p, exp=now - 10), s + "x", algorithm="HS256"),
  "not_yet": jwt.encode(dict(p, nbf=now + 50), s, algorithm="HS256"),
  "no_exp": jwt.encode({"user_id": "u1", "email": "e", "role": "user"}, s, algorithm="HS256"),
  "float_exp": jwt.encode(dict(p, exp=now + 0.5), s, algorithm="HS256"),
  "numeric_user": jwt.encode(dict(p, user_id=7), s, algorithm="HS256"),
  "extra_claims": jwt.encode(dict(p, iss="elsewhere", admin=True), s, algorithm="HS256"),
  "typ_other": jwt.encode(p, s, algorithm="HS256", headers={"typ": "at+jwt"}),
}
print(json.dumps(out))
)");
  ASSERT_FALSE(made.is_discarded());
  auto tok = [&](const char* name) { return made[name].get<std::string>(); };
  auto tampered = tok("hs256");
  // Changes the third payload character. A payload that begins with a brace and a quote encodes as
  // eyJ, so J becomes K: still a base64url letter, but different bytes under an unchanged
  // signature.
  tampered[tampered.find('.') + 3] ^= 1;

  // The rows probe both sides of each time bound. With exp at kNow + 100 the token passes at 100 s
  // and fails at 101 s; with exp at kNow + 0.5 it passes at 499 ms and fails at 501 ms; with nbf
  // at kNow + 50 it fails at kNow and passes at 50 s.
  struct Case {
    std::string name;
    std::string token;
    TimePoint now;
    // Searched for inside the error message, so the bare "token" of the tampered case leaves open
    // which check refuses it.
    const char* want;  // "" for success
  } cases[] = {
      {"hs256", tok("hs256"), kNow, ""},
      {"at the expiry instant", tok("hs256"), kNow + seconds(100), ""},
      {"one second after expiry", tok("hs256"), kNow + seconds(101), "token expired"},
      {"fraction after a fractional expiry", tok("float_exp"), kNow + std::chrono::milliseconds(501), "token expired"},
      {"before a fractional expiry", tok("float_exp"), kNow + std::chrono::milliseconds(499), ""},
      {"hs384", tok("hs384"), kNow, "token signature is invalid"},
      {"hs512", tok("hs512"), kNow, "token signature is invalid"},
      {"none", tok("none"), kNow, "token signature is invalid"},
      {"wrong secret", tok("wrong_secret"), kNow, "signature is invalid"},
      // the signature is checked before the expiry: an expired forgery is just invalid
      {"expired under the wrong secret", tok("expired_wrong_secret"), kNow, "signature is invalid"},
      {"tampered", tampered, kNow, "token"},
      {"not valid yet", tok("not_yet"), kNow, "not valid yet"},
      {"valid from nbf on", tok("not_yet"), kNow + seconds(50), ""},
      {"no exp at all", tok("no_exp"), kNow, ""},
      {"numeric user id", tok("numeric_user"), kNow, "malformed"},
      {"other registered and private claims", tok("extra_claims"), kNow, ""},
      {"another typ", tok("typ_other"), kNow, ""},
      {"quoted", "\"" + tok("hs256") + "\"", kNow, ""},
      {"quoted several times, with blanks", "  \"\"\"" + tok("hs256") + "\"\"  ", kNow, ""},
      {"one quote on one side", "\"" + tok("hs256"), kNow, "malformed"},
      {"a lone quote", "\"", kNow, "malformed"},
      {"two segments", tok("hs256").substr(0, tok("hs256").rfind('.')), kNow, "malformed"},
      {"padded signature", tok("hs256") + "=", kNow, "signature is invalid"},
      {"empty", "", kNow, "malformed"},
  };
  for (const auto& tc : cases) {
    auto claims = ParseJWT(tc.token, kSecret, at(tc.now));
    if (std::string(tc.want).empty()) {
      ASSERT_TRUE(claims) << tc.name << ": " << claims.error().message;
      EXPECT_EQ(claims->UserID, "u1") << tc.name;
      continue;
    }
    ASSERT_FALSE(claims) << tc.name;
    EXPECT_NE(claims.error().message.find(tc.want), std::string::npos) << tc.name << ": " << claims.error().message;
    // Tested in both directions: the expiry must be recognised, and no other refusal may pass for
    // one.
    EXPECT_EQ(IsTokenExpired(claims.error()), std::string(tc.want) == "token expired") << tc.name;
  }
}

TEST(SignJWT, LifetimeAndRoundTrip) {
  struct Case {
    // Zero and negative hours both give the 72-hour default, while 720 hours shows that a longer
    // request is not cut down to it.
    int64_t hours;
    int64_t lifetime;
  } cases[] = {{0, 72 * 3600}, {-5, 72 * 3600}, {1, 3600}, {720, 720 * 3600}};
  for (const auto& tc : cases) {
    // a clock reading inside a second: both times are truncated to it
    TimePoint now = kNow + std::chrono::milliseconds(900);
    auto token = SignJWT("u", "e@x", "user", kSecret, tc.hours, at(now));
    ASSERT_TRUE(token);
    auto claims = ParseJWT(*token, kSecret, at(now));
    ASSERT_TRUE(claims) << claims.error().message;
    EXPECT_EQ(claims->IssuedAt, 1'700'000'000);
    EXPECT_EQ(claims->ExpiresAt - claims->IssuedAt, tc.lifetime) << tc.hours;
    // The expiry second itself still passes and the next one fails, the same inclusive bound as
    // for PyJWT's tokens.
    EXPECT_TRUE(ParseJWT(*token, kSecret, at(TimePoint(seconds(claims->ExpiresAt)))));
    auto late = ParseJWT(*token, kSecret, at(TimePoint(seconds(claims->ExpiresAt + 1))));
    ASSERT_FALSE(late);
    EXPECT_TRUE(IsTokenExpired(late.error()));
  }
  // Quotes, a backslash, a newline and angle brackets must come through JSON escaping and back
  // unchanged.
  auto claims = ParseJWT(*SignJWT("id-1", "a\"b\\c\n<d>@x", "user", kSecret, 1), kSecret);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->Email, "a\"b\\c\n<d>@x");
}

TEST(SignJWT, EmptySecretIsRefusedBothWays) {
  // These two checks need no peer, so they stand before the requirement that may end the test.
  EXPECT_FALSE(SignJWT("u", "e", "user", "", 1));
  EXPECT_FALSE(ParseJWT(*SignJWT("u", "e", "user", kSecret, 1), ""));
  QUARN_REQUIRE_PEER(havePyJWT(), "python3-jwt (Debian python3-jwt) is not installed");
  // a token signed with an empty key (as HMAC allows) must not verify under an empty secret
  auto forged = python(R"(import jwt, json
print(json.dumps(jwt.encode({"user_id": "u", "email": "e", "role": "admin"}, "", algorithm="HS256")))
)");
  ASSERT_TRUE(forged.is_string());
  // The forged token has no exp, which the table above accepts, so expiry cannot be what refuses
  // it here.
  EXPECT_FALSE(ParseJWT(forged.get<std::string>(), ""));
}

}  // namespace
}  // namespace quarn::api
