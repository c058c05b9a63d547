// Password hashes cross-checked with python3-bcrypt as an independent implementation.
#include "api/auth/password.h"

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "support/test_support.h"

namespace quarn::api {
namespace {

using quarn::testing::InCI;
using quarn::testing::RunCommand;

// Compares bcrypt hashing with python3-bcrypt in both directions: hashes made here are checked
// there, and hashes made there are checked here. pyBcrypt() passes the password as hex, so its
// characters need no quoting on the command line. Without the peer the cross-check fails in CI and
// is skipped elsewhere, while the test of limits and malformed hashes always runs.
bool havePyBcrypt() { return RunCommand("/usr/bin/python3 -c 'import bcrypt' 2>&1").status == 0; }

// Runs python3-bcrypt: "check" prints 1/0 for hashpw(password, hash) == hash, "hash" prints a new hash.
std::string pyBcrypt(const std::string& op, const std::string& password, const std::string& hash = "") {
  // The hash is put in single quotes because it contains dollar signs, which a shell would expand.
  // The last line of the program asks for cost 10 and the 2b prefix, the form HashPassword is
  // expected to give.
  std::string cmd = "/usr/bin/python3 -c 'import bcrypt,sys; p=bytes.fromhex(sys.argv[2]); "
                    "print(int(bcrypt.checkpw(p, sys.argv[3].encode())) if sys.argv[1]==\"check\" "
                    "else bcrypt.hashpw(p, bcrypt.gensalt(10, prefix=b\"2b\")).decode())' " +
                    op + " '" + common::HexEncode(password) + "' '" + hash + "'";
  auto r = RunCommand(cmd + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

TEST(PasswordTest, HashAndCheckBothWaysWithAnIndependentBcrypt) {
  if (!havePyBcrypt()) {
    if (InCI()) FAIL() << "python3-bcrypt is missing (scripts/bootstrap installs it)";
    GTEST_SKIP() << "python3-bcrypt is not installed";
  }
  // Includes multi-byte characters, the full 72 bytes and a single byte.
  const std::string passwords[] = {"correct horse battery", "Pässwörd-ü€", std::string(72, 'x'), "a"};
  for (const auto& pw : passwords) {
    SCOPED_TRACE(pw);
    auto ours = HashPassword(pw);
    ASSERT_TRUE(ours) << ours.error().message;
    EXPECT_EQ(ours->rfind("$2b$10$", 0), 0u) << *ours;
    EXPECT_EQ(ours->size(), 60u);
    EXPECT_TRUE(CheckPassword(pw, *ours));
    // The wrong password has its extra character in front. Added at the end of the 72-byte
    // password, it would lie past the bytes bcrypt reads.
    EXPECT_FALSE(CheckPassword("!" + pw, *ours));
    EXPECT_EQ(pyBcrypt("check", pw, *ours), "1");
    EXPECT_EQ(pyBcrypt("check", "!" + pw, *ours), "0");

    std::string theirs = pyBcrypt("hash", pw);
    EXPECT_TRUE(CheckPassword(pw, theirs)) << theirs;
    EXPECT_FALSE(CheckPassword("wrong", theirs));
  }
}

TEST(PasswordTest, RefusesWhatBcryptWouldCutOrCannotRead) {
  EXPECT_TRUE(HashPassword(std::string(72, 'a')));
  auto tooLong = HashPassword(std::string(73, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().message.find("72 bytes"), std::string::npos);
  // The explicit length of 5 keeps the zero byte inside the string; built from the bare literal it
  // would end after ab.
  EXPECT_FALSE(HashPassword(std::string("ab\0cd", 5)));

  auto hash = HashPassword(std::string(72, 'a'));
  ASSERT_TRUE(hash);
  // bcrypt ignores bytes past 72; the check must not accept a longer password for the same prefix.
  EXPECT_FALSE(CheckPassword(std::string(73, 'a'), *hash));
  // A hash that cannot be read, the empty string included, has to count as a wrong password.
  const char* malformed[] = {"", "plain", "$1$abc$def", "$2b$10$short", "*0"};
  for (const char* h : malformed) EXPECT_FALSE(CheckPassword("a", h)) << h;
}

}  // namespace
}  // namespace quarn::api
