// The editors' reference lists: the JA3 reader's line rules, and the three routes through the
// route table (sign-in, the JA3 file read on every request, the bad-bot list, the countries).
#include "api/handlers/reference_lists.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "api/auth/jwt.h"
#include "api/storage.h"
#include "api/web_app.h"
#include "api_fixture.h"
#include "support/test_support.h"

namespace quarn::api {
namespace {

using nlohmann::json;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

// Reduces a list to plain hash and comment pairs, so one EXPECT_EQ compares a whole result at
// once: its order, its length and the text of both parts.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<JA3DefaultBlocklistItem>& items) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& i : items) out.emplace_back(i.Hash, i.Comment);
  return out;
}

// Calls the reader directly on temporary files. The first case shows the rules together:
// ABCDEF0123 is stored in lower case, so the later abcdef0123 line is a duplicate and is dropped
// with its comment, while "bare" is kept with an empty one.
TEST(JA3ListReader, LineRules) {
  TempDir dir("ja3-reader");
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"comments, blanks, case and duplicates", "# defaults\n\nABCDEF0123 two words\nabcdef0123 other\nbare\n",
       {{"abcdef0123", "two words"}, {"bare", ""}}},
      {"tab splits like a space; trimmed parts", "aa\tfirst comment\n  bb    spaced   out  \n",
       {{"aa", "first comment"}, {"bb", "spaced   out"}}},
      {"a hash sign after the hash is comment", "cc # not a comment line\n", {{"cc", "# not a comment line"}}},
      {"last line without a newline", "dd\nee last", {{"dd", ""}, {"ee", "last"}}},
      {"only comments", "# a\n#b\n", {}},
  };
  // The cases share one path, so the file must be rewritten before the reader runs or a case would
  // be judged on its predecessor's text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.path() / "ja3.txt", c.text);
    auto got = readJA3BlocklistWithComments({(dir.path() / "ja3.txt").string()});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(pairs(*got), c.want);
  }

  // the first candidate that opens is the one read
  WriteFile(dir.path() / "second.txt", "ff\n");
  // This file has to exist and hold another entry: a reader that went on after the first readable
  // candidate would return gg as well and fail the comparison.
  WriteFile(dir.path() / "third.txt", "gg\n");
  auto got = readJA3BlocklistWithComments(
      {(dir.path() / "missing.txt").string(), (dir.path() / "second.txt").string(), (dir.path() / "third.txt").string()});
  ASSERT_TRUE(got);
  EXPECT_EQ(pairs(*got), (std::vector<std::pair<std::string, std::string>>{{"ff", ""}}));
  // none opens: no list and no error
  got = readJA3BlocklistWithComments({(dir.path() / "missing.txt").string()});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  // a line over 512 KiB fails the read
  WriteFile(dir.path() / "long.txt", "aa\n" + std::string(512 * 1024 + 1, 'b') + "\ncc\n");
  // The long line has 524,289 bytes, one more than 512 * 1024. The valid "aa" before it does not
  // help: the call returns an error, not a shortened list.
  EXPECT_FALSE(readJA3BlocklistWithComments({(dir.path() / "long.txt").string()}));
}

// Sets an environment variable for the life of the object.
struct ScopedEnv {
  std::string name;
  // The final 1 makes setenv replace a value that is already there. setenv copies both strings, so
  // a temporary value is fine; name is kept because the destructor needs it to remove the
  // variable.
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

// Builds the web application over in-memory users and roles and sends requests straight to its
// route table, without a socket. The working directory belongs to the whole process, so these
// tests must not share it with others running at the same time.
class ReferenceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto users = std::make_shared<testing::MemoryUsers>();
    users->Put({"user-1", "ann@example.com", "user"});
    WebAppInputs in;
    in.config = testing::DefaultConfig("reference-secret");
    // Keeps the request-rate classes out of the way, so a status can come only from the route or
    // its sign-in check.
    in.config.Server.RateLimitEnabled = false;
    in.repo = std::make_shared<Storage>(Storage{users, std::make_shared<testing::MemoryRoles>(), nullptr});
    in.requestLog = [](std::string_view) {};
    auto made = NewWebApp(std::move(in));
    ASSERT_TRUE(made) << made.error().message;
    app = std::move(*made);
    // User ID, e-mail, role and secret repeat what was put into the user store and the
    // configuration above. Change one side alone and the signed-in requests may be refused.
    token = *SignJWT("user-1", "ann@example.com", "user", "reference-secret", 1);
    // no security-data directory under the working directory
    previous = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
  }
  // TearDown runs before the members are destroyed, so the process has left the temporary
  // directory by the time TempDir goes away.
  void TearDown() override { std::filesystem::current_path(previous); }
  testing::Answer Get(const std::string& path) {
    return testing::Call(app->Routes(), "GET", path, {{"Authorization", "Bearer " + token}});
  }

  std::unique_ptr<WebApp> app;
  std::string token;
  TempDir work{"reference-work"};
  std::filesystem::path previous;
};

// Uses Call directly because Get would add the token. The 401 must come without any file being set
// up for the lists.
TEST_F(ReferenceRoutes, SignInRequired) {
  for (const char* path : {"/api/country-codes", "/api/bot-defaults/ua-blocklist", "/api/bot-defaults/ja3-blocklist"})
    EXPECT_EQ(testing::Call(app->Routes(), "GET", path).status, 401) << path;
}

// One application serves all the cases, so a list remembered from an earlier request would show up
// as the previous case's body. The replies also keep the fixed source text, although the variable
// points to another path.
TEST_F(ReferenceRoutes, JA3ListIsReadOnEveryRequest) {
  auto file = work.path() / "lists" / "ja3.txt";
  ScopedEnv env("QUARN_JA3_BLACKLIST_FILE", (work.path() / "lists" / ".." / "lists" / "ja3.txt").string());
  // In the first case "771,4865 " ends in a space, which gives an empty comment, and the reply
  // then has no comment key. A list without entries is null, not an empty array, whether the file
  // is missing or holds comments alone.
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: the file is missing
    int status;
    std::string body;
  } cases[] = {
      {"comment kept, empty comment left out", "E7D705A3286E19EA42F587B344EE6865 curl 7.x\n771,4865 \n", 200,
       R"({"source":"security-data/ja3/ja3.txt","items":[{"hash":"e7d705a3286e19ea42f587b344ee6865","comment":"curl 7.x"},{"hash":"771,4865"}]})"},
      {"changed since the last request", "abc\n", 200, R"({"source":"security-data/ja3/ja3.txt","items":[{"hash":"abc"}]})"},
      {"no entries", "# none yet\n", 200, R"({"source":"security-data/ja3/ja3.txt","items":null})"},
      {"missing file", std::nullopt, 200, R"({"source":"security-data/ja3/ja3.txt","items":null})"},
      {"a line over the limit", "abc\n" + std::string(600 * 1024, 'x') + "\n", 500,
       R"({"error":"Failed to load default JA3 blocklist","code":"INTERNAL_ERROR"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removing first is what makes the missing-file case real, since the case before it left a
    // file. The error_code overload keeps a failed removal from throwing.
    std::filesystem::remove(file, ec);
    if (c.text) WriteFile(file, *c.text);
    auto a = Get("/api/bot-defaults/ja3-blocklist");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST_F(ReferenceRoutes, BadBotListAndCountries) {
  // read once per process: this is the first read in this one
  WriteFile(work.path() / "bot.txt", "BadBot/1.0\n# comment\n\n  Scraper 2  \nBadBot/1.0\n");
  // Has to be in place before the first request that reads this list, because later ones in the
  // same process would not see a changed file. Five lines give two items: the comment, the blank
  // line and the repeated BadBot/1.0 go, and "  Scraper 2  " is trimmed but keeps its inner space.
  ScopedEnv env("QUARN_UA_BAD_BOT_FILE", (work.path() / "bot.txt").string());
  auto ua = Get("/api/bot-defaults/ua-blocklist");
  EXPECT_EQ(ua.status, 200);
  EXPECT_EQ(ua.body, R"({"source":"security-data/user-agents/bot.txt","items":["BadBot/1.0","Scraper 2"]})");

  auto countries = Get("/api/country-codes");
  ASSERT_EQ(countries.status, 200);
  auto doc = json::parse(countries.body);
  const auto& codes = doc["codes"];
  const auto& list = doc["list"];
  ASSERT_EQ(codes.size(), 195u);
  ASSERT_EQ(list.size(), 195u);
  EXPECT_EQ(codes.front(), "AD");
  EXPECT_EQ(codes.back(), "ZW");
  // The two arrays run in parallel: entry i of list describes codes[i] and has two keys. The
  // strict less-than proves both the sorting and that no code occurs twice.
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(list[i]["code"], codes[i]);
    EXPECT_EQ(list[i].size(), 2u);
    if (i > 0) {
      EXPECT_LT(codes[i - 1].get<std::string>(), codes[i].get<std::string>());
    }
  }
  // The position of DE among the codes serves as the index into list, which works because the loop
  // above checked that both have the same order.
  EXPECT_EQ(list[std::find(codes.begin(), codes.end(), "DE") - codes.begin()]["name"], "Germany");
}

}  // namespace
}  // namespace quarn::api
