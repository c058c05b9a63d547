// The release manifest as read from a document and from a loopback HTTPS feed (python3 over a
// CA made with openssl), and a download over the same feed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_certs.h"
#include "support/test_support.h"
#include "updater/file_server.h"
#include "updater/updater.h"

namespace quarn::updater {
namespace {

namespace fs = std::filesystem;
using quarn::testing::Certs;
using quarn::testing::FileServer;
using quarn::testing::ScopedTmpDir;
using quarn::testing::TempDir;

// Absent and empty differ for binaries: no key or a null gives no map, while {} gives a map
// without entries. Text fields make no such difference and read as empty when absent or null. The
// "full" row also shows that an unknown key is ignored, that a digest keeps its letter case and
// that an entry may lack its sha256.
TEST(ParseManifest, KeysTypesAndAbsence) {
  struct Case {
    const char* name;
    std::string body;
    std::string version, releasedAt, changelog;
    std::optional<std::map<std::string, std::pair<std::string, std::string>>> binaries;
  } cases[] = {
      {"full", R"({"version":"1.4.0","released_at":"2026-12-01T10:00:00Z","changelog":"fixes",
          "binaries":{"server":{"url":"https://x/s","sha256":"ab"},"waf-agent":{"url":"https://x/w","sha256":"CD"},
                      "other":{"url":"u"}},"extra":[1,2]})",
       "1.4.0", "2026-12-01T10:00:00Z", "fixes",
       std::map<std::string, std::pair<std::string, std::string>>{
           {"server", {"https://x/s", "ab"}}, {"waf-agent", {"https://x/w", "CD"}}, {"other", {"u", ""}}}},
      {"empty object", "{}", "", "", "", std::nullopt},
      {"null document", "null", "", "", "", std::nullopt},
      {"null keys read as empty", R"({"version":null,"binaries":null})", "", "", "", std::nullopt},
      {"empty binaries", R"({"version":"2","binaries":{}})", "2", "", "",
       std::map<std::string, std::pair<std::string, std::string>>{}},
      {"null entry", R"({"binaries":{"server":null}})", "", "", "",
       std::map<std::string, std::pair<std::string, std::string>>{{"server", {"", ""}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseManifest(c.body);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->Version, c.version);
    EXPECT_EQ(m->ReleasedAt, c.releasedAt);
    EXPECT_EQ(m->Changelog, c.changelog);
    ASSERT_EQ(m->Binaries.has_value(), c.binaries.has_value());
    // The assertion above has made sure that both sides are present or both absent, so past this
    // line both can be dereferenced.
    if (!c.binaries) continue;
    std::map<std::string, std::pair<std::string, std::string>> got;
    // Flattened to plain pairs so that one comparison catches missing, extra and differing
    // entries.
    for (const auto& [name, b] : *m->Binaries) got[name] = {b.URL, b.SHA256};
    EXPECT_EQ(got, *c.binaries);
  }
}

// A value of the wrong type fails the whole document, unlike a null, which reads as empty. The
// message names the key, and for an entry also its binary, so "host-agent" with a boolean digest
// can be found from the error alone.
TEST(ParseManifest, RefusesWhatDoesNotDecode) {
  struct Case {
    const char* name;
    std::string body, want;
  } cases[] = {
      {"no JSON", "<html>maintenance</html>", ""},
      {"empty", "", ""},
      {"a list", "[]", "the document is array, not an object"},
      {"number as version", R"({"version":2})", "\"version\" is number, not a text"},
      {"changelog as list", R"({"changelog":["a"]})", "\"changelog\" is array, not a text"},
      {"binaries as list", R"({"binaries":[]})", "\"binaries\" is array, not an object"},
      {"entry as text", R"({"binaries":{"server":"https://x"}})", "binary \"server\" is string, not an object"},
      {"url as number", R"({"binaries":{"server":{"url":1}}})", "binary \"server\": \"url\" is number, not a text"},
      {"sha256 as bool", R"({"binaries":{"host-agent":{"url":"u","sha256":true}}})",
       "binary \"host-agent\": \"sha256\" is boolean, not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseManifest(c.body);
    ASSERT_FALSE(m);
    // An empty want checks only that parsing fails; the two rows that use it are not JSON at all.
    if (!c.want.empty()) {
      EXPECT_EQ(m.error().message, c.want);
    }
  }
}

// An HTTPS feed with a certificate from a throw-away authority. The members are built before SetUp
// runs, so a missing tool shows up there as a failed or skipped test.
class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PEER(quarn::testing::HavePython(), "python3 (Debian python3)");
    QUARN_REQUIRE_PEER(certs.ok(), "openssl (Debian openssl)");
    ASSERT_TRUE(feed.Ready());
    trusted.CAFile = certs.path("ca.pem");
  }
  // Must stay declared before feed, whose initializer takes the certificate paths from it.
  Certs certs;
  FileServer feed{certs.path("srv.pem"), certs.path("srv.key")};
  FetchOptions trusted;
  TempDir tmp{"feed-tmp"};
};

TEST_F(FeedTest, LatestFromTheFeed) {
  feed.Put("latest.json", R"({"version":"3.1.0","changelog":"x","binaries":{"server":{"url":"u","sha256":"s"}}})");
  // A base address with a trailing slash must lead to the same document as one without.
  for (const std::string& base : {feed.Base(), feed.Base() + "/"}) {
    SCOPED_TRACE(base);
    auto m = CheckLatest(base, trusted);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->Version, "3.1.0");
    EXPECT_EQ(m->Changelog, "x");
    ASSERT_TRUE(m->Binaries);
    EXPECT_EQ(m->Binaries->at("server").URL, "u");
  }
  // nothing is kept: the next call reads the feed anew
  feed.Put("latest.json", R"({"version":"3.2.0"})");
  auto m = CheckLatest(feed.Base(), trusted);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Version, "3.2.0");
  // The second document has no binaries, so finding some here would mean the first answer had
  // leaked into this one.
  EXPECT_FALSE(m->Binaries);
}

// The prefix tells which step failed: reaching the feed, its status code or decoding the document.
// The last two rows serve a valid "{}", so their failure can only come from the connection.
TEST_F(FeedTest, FeedFailuresNameTheStep) {
  uint16_t closedPort = 0;
  // Binding and closing yields a port on which a connection is refused.
  int fd = quarn::testing::ListenLoopback(closedPort);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // none: no latest.json
    std::string base;
    FetchOptions options;
    std::string wantPrefix;
  } cases[] = {
      {"not found", std::nullopt, feed.Base(), trusted, "releases server returned 404"},
      {"not JSON", "<html></html>", feed.Base(), trusted, "decode latest.json: "},
      {"wrong type", R"({"version":1.5})", feed.Base(), trusted, "decode latest.json: \"version\" is number"},
      {"refused", "{}", "https://127.0.0.1:" + std::to_string(closedPort), trusted, "fetch latest.json: "},
      {"CA not trusted", "{}", feed.Base(), FetchOptions{}, "fetch latest.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The feed is shared by all rows, so each one puts its own document in place or removes that
    // of the row before.
    if (c.manifest) {
      feed.Put("latest.json", *c.manifest);
    } else {
      feed.Remove("latest.json");
    }
    auto m = CheckLatest(c.base, c.options);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message.starts_with(c.wantPrefix)) << m.error().message;
  }
}

// What is fetched gets installed and run: with HTTPSOnly, a plain http address and a redirect to
// one are refused, for the manifest and for the executable alike.
TEST_F(FeedTest, PlainHTTPRefusedWhenHTTPSOnly) {
  FileServer plain;
  ASSERT_TRUE(plain.Ready());
  const std::string body = R"({"version":"4.0.0"})";
  plain.Put("latest.json", body);
  plain.Put("server", "#!/bin/sh\n");
  // The doubled backslash reaches the shell as \n, which printf turns into a line break, so the
  // digest matches the served bytes. With a correct digest, a refusal below cannot be a checksum
  // mismatch.
  auto digest = quarn::testing::RunCommand("printf '#!/bin/sh\\n' | sha256sum").output.substr(0, 64);
  // The feed answers a request for latest.json with a redirect to the address held in
  // latest.json.redirect; the same goes for server.
  feed.Put("latest.json.redirect", plain.URL("latest.json"));
  feed.Put("server.redirect", plain.URL("server"));
  ScopedTmpDir t(tmp.str());
  // Copied from trusted so that the CA stays accepted and HTTPSOnly is the only difference between
  // the calls that pass and those that fail.
  FetchOptions strict = trusted;
  strict.HTTPSOnly = true;

  // without the setting both ways reach the plain server
  ASSERT_TRUE(CheckLatest(plain.Base(), trusted));
  auto followed = CheckLatest(feed.Base(), trusted);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->Version, "4.0.0");

  auto direct = CheckLatest(plain.Base(), strict);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message,
            "fetch latest.json: not an https address (plain http is refused unless updates.allow_http is set)");
  auto redirected = CheckLatest(feed.Base(), strict);
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().message.starts_with("fetch latest.json: ")) << redirected.error().message;
  // The first address is plain http itself, the second is https and redirects to plain http. In
  // both cases the error names the address that was asked for, not the redirect's target.
  for (const auto& url : {plain.URL("server"), feed.URL("server")}) {
    SCOPED_TRACE(url);
    auto file = Download(url, digest, strict);
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().message.starts_with("download " + url + ": ")) << file.error().message;
  }
  // Both refusals came without leaving a file in the temporary directory.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // an https feed that stays https passes
  feed.Remove("latest.json.redirect");
  feed.Put("latest.json", body);
  auto ok = CheckLatest(feed.Base(), strict);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->Version, "4.0.0");
}

// The same address and correct digest are used twice, first with default options and then with the
// test CA, so trust in the certificate alone decides between failure and success.
TEST_F(FeedTest, DownloadOverTheFeedTrustsOnlyTheNamedCA) {
  feed.Put("server", "#!/bin/sh\necho release\n");
  auto digest = quarn::testing::RunCommand("printf '#!/bin/sh\\necho release\\n' | sha256sum").output.substr(0, 64);
  ScopedTmpDir t(tmp.str());
  auto untrusted = Download(feed.URL("server"), digest);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message.starts_with("download " + feed.URL("server") + ": "))
      << untrusted.error().message;
  auto path = Download(feed.URL("server"), digest, trusted);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(quarn::testing::ReadFile(*path), "#!/bin/sh\necho release\n");
  EXPECT_EQ(fs::path(*path).parent_path(), tmp.path());
}

}  // namespace
}  // namespace quarn::updater
