/*
 * Checks the host key format and its argon2id hashes: keys are generated or fixed, hashed, and
 * verified against the stored text, either intact or with one part altered. Hash takes a fresh
 * salt on each call, so its results are judged through Verify, while HashWithSalt fixes the salt
 * and lets the whole text be compared with what the argon2 command prints.
 */
#include "keyauth/host_key.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace quarn::keyauth {
namespace {

TEST(HostKeyFormat, GeneratedKeysHaveTheKeyShapeAndAFreshHash) {
  for (int i = 0; i < 3; ++i) {
    auto g = Generate();
    ASSERT_TRUE(g) << g.error().message;
    // 29 is the five-character tag plus 24 characters of lower-case base32; the short prefix keeps
    // the tag and the next four.
    EXPECT_EQ(g->Key.size(), 29u);
    EXPECT_EQ(g->Key.substr(0, 5), "vuvo_");
    EXPECT_EQ(g->Key.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 5), std::string::npos) << g->Key;
    EXPECT_EQ(g->Prefix, g->Key.substr(0, 9));
    // 31 characters up to the salt, 22 for a 16-byte salt in unpadded base64, one '$' and 43 for a
    // 32-byte digest make 97.
    EXPECT_EQ(g->Hash.size(), 97u);
    EXPECT_EQ(g->Hash.rfind("$argon2id$v=19$m=65536,t=2,p=2$", 0), 0u) << g->Hash;
    EXPECT_TRUE(Verify(g->Key, g->Hash));
  }
}

TEST(HostKeyFormat, TheSameKeyHashesToDifferentTextsThatBothVerify) {
  const std::string key = "vuvo_abcdefghijklmnopqrstuvwx";
  auto a = Hash(key), b = Hash(key);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(Verify(key, *a));
  EXPECT_TRUE(Verify(key, *b));
}

// A bare "vuvo_" counts as a host key because IsHostKey goes by the tag, not the length. The VUVO_
// row has 29 characters, so it still yields a short prefix although the other two checks refuse
// it.
TEST(HostKeyFormat, SmallChecks) {
  struct Case {
    std::string text;
    bool valid, hostKey;
    std::string prefix;
  } cases[] = {
      {"vuvo_abcdefghijklmnopqrstuvwx", true, true, "vuvo_abcd"},
      {"vuvo_abcdefghijklmnopqrstuvw", false, true, ""},    // 28
      {"vuvo_abcdefghijklmnopqrstuvwxy", false, true, ""},  // 30
      {"VUVO_abcdefghijklmnopqrstuvwx", false, false, "VUVO_abcd"},
      {"", false, false, ""},
      {"vuvo_", false, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateFormat(c.text), c.valid) << c.text;
    EXPECT_EQ(IsHostKey(c.text), c.hostKey) << c.text;
    EXPECT_EQ(ShortPrefix(c.text), c.prefix) << c.text;
  }
  auto bad = Hash("vuvo_short");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "keyauth: invalid key format");
}

TEST(HostKeyVerify, RefusesWrongKeysAndMalformedHashes) {
  const std::string key = "vuvo_abcdefghijklmnopqrstuvwx";
  auto h = Hash(key);
  ASSERT_TRUE(h);
  const std::string good = *h;
  const std::string withoutDigest = good.substr(0, good.rfind('$') + 1);
  // Cutting at the last '$' leaves five parts; withoutDigest keeps that '$', so it has six with
  // the last one empty. substr(9) skips "$argon2id", so that row changes only the variant name.
  struct Case {
    std::string name, key, stored;
  } cases[] = {
      {"other key", "vuvo_abcdefghijklmnopqrstuvwy", good},
      {"28 characters", key.substr(0, 28), good},
      {"30 characters", key + "a", good},
      {"upper-case prefix", "VUVO_" + key.substr(5), good},
      {"five parts", key, good.substr(0, good.rfind('$'))},
      {"argon2i", key, "$argon2i" + good.substr(9)},
      {"padded base64", key, good + "="},
      {"not base64", key, good.substr(0, good.size() - 1) + "!"},
      {"empty digest", key, withoutDigest},
      {"empty", key, ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(Verify(c.key, c.stored)) << c.name;
  EXPECT_TRUE(Verify(key, good));
}

// The parameters written in a stored hash are not trusted: the derivation always uses 2 passes,
// 64 MiB and 2 lanes, so a text claiming cheaper ones cannot lower the cost or match.
TEST(HostKeyVerify, IgnoresTheParametersWrittenInTheText) {
  const std::string key = "vuvo_abcdefghijklmnopqrstuvwx";
  auto h = Hash(key);
  ASSERT_TRUE(h);
  std::string relabelled = *h;
  // 15 is the length of the replaced parameter text. Salt and digest stay as they were, so
  // deriving with the fixed costs still gives the stored digest.
  relabelled.replace(relabelled.find("m=65536,t=2,p=2"), 15, "m=8,t=1,p=1");
  EXPECT_TRUE(Verify(key, relabelled));
}

// Debian's argon2 command is an independent implementation of the same function.
class Argon2Command : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PEER(quarn::testing::RunCommand("command -v argon2").status == 0,
                       "the argon2 command (Debian package argon2)");
  }
  static std::string cli(const std::string& key, const std::string& salt, int memoryLog2) {
    // printf adds no newline, which would be hashed as part of the key. Key and salt stand in
    // single quotes, so neither may contain one. -m is a power of two in KiB: 16 means 65536, 12
    // means 4096.
    auto r = quarn::testing::RunCommand("printf %s '" + key + "' | argon2 '" + salt + "' -id -t 2 -m " +
                                        std::to_string(memoryLog2) + " -p 2 -l 32 -e");
    EXPECT_EQ(r.status, 0) << r.output;
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
  }
};

TEST_F(Argon2Command, HashesAgreeBothWays) {
  struct Case {
    std::string key, salt;
  } cases[] = {
      {"vuvo_abcdefghijklmnopqrstuvwx", "saltsaltsaltsalt"},
      {"vuvo_234567234567234567234567", "0123456789abcdef"},
      {"vuvo_zzzzzzzzzzzzzzzzzzzzzzzz", "a salt of 20 bytes!!"},
  };
  // The third salt has 20 bytes, so Verify must also take salts that are not 16 bytes long.
  for (const auto& c : cases) {
    std::string theirs = cli(c.key, c.salt, 16);
    auto ours = HashWithSalt(c.key, c.salt);
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, theirs) << c.key;
    EXPECT_TRUE(Verify(c.key, theirs)) << c.key;
    EXPECT_FALSE(Verify("vuvo_aaaaaaaaaaaaaaaaaaaaaaaa", theirs));
  }
  // A hash made with other costs does not verify: the costs in force are fixed.
  EXPECT_FALSE(Verify(cases[0].key, cli(cases[0].key, cases[0].salt, 12)));
}

}  // namespace
}  // namespace quarn::keyauth
