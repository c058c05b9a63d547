// The rule set: which archive entries become the tree, how a new tree replaces the old one, and
// Debian's Core Rule Set packed as a release archive, extracted and loaded by the rule engine.
#include <unistd.h>

#include "setup/fetch_steps.h"
#include "setup/setup_fixture.h"
#include "common/log.h"
#include "waf/rule_engine.h"

namespace quarn::setup {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Downloads rule set archives from a fixture server through FetchAll and checks the returned
// result, the printed lines and the resulting directory tree. A test registers a reply under an
// archive path, calls run(), and compares whole directory listings, so a stray file fails it as
// surely as a missing one. The server outlives a single test and is cleared before each. This path
// belongs to the default tag, so tests that leave CRSVersion alone must serve their archive here.
// The last test hands the extracted tree to the rule engine and sends it a request.
const std::string kArchivePath = "/coreruleset/coreruleset/archive/refs/tags/v4.9.0.tar.gz";

class CRS : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no download is
    // tried without certificates.
    ASSERT_TRUE(sharedCerts().ok());
    // Replies and recorded requests from an earlier test would otherwise remain, and the request
    // checks below count them.
    server().clear();
    // Limits FetchAll to one component, which is why run() expects exactly one result.
    cfg.Only = {"crs"};
  }
  fs::path tree() const { return dir.path() / "crs/coreruleset"; }
  // Sorted because directory iteration has no fixed order. Callers use it to see that nothing but
  // the tree itself is left beside it.
  std::vector<std::string> crsDirEntries() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir.path() / "crs")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Returns an empty result when there is none, so a wrong count is reported without indexing an
  // empty vector. ASSERT_EQ cannot be used in a function that returns a value.
  FetchResult run() {
    auto rs = FetchAll({}, cfg);
    EXPECT_EQ(rs.size(), 1u);
    return rs.empty() ? FetchResult{} : rs[0];
  }
  TempDir dir{"fetch-crs"};
  Lines lines;
  // Built from dir and lines, so it must stay declared after both: members are initialised in
  // declaration order.
  FetchConfig cfg = configFor(dir.str(), lines);
};

TEST_F(CRS, ExtractsOnlyTheRuleSetAndNothingOutsideIt) {
  // The process id keeps a file left by another run from being taken for an escape of this one.
  std::string escapeName = "escape-" + std::to_string(::getpid());
  const std::string top = "coreruleset-4.9.0/";
  // The type flags are tar's: 0 file, 1 hard link, 2 symbolic link, 5 directory. Names are judged
  // after their dots are resolved: rules/./docs/../REQUEST-911.conf is kept as
  // rules/REQUEST-911.conf, while rules/../.hidden becomes a dot file at the top and is dropped.
  // Also dropped are links, util, tests, names that climb above the top directory, and the
  // README.md that lies outside it.
  server().serve(kArchivePath,
                 {200,
                  {},
                  MakeTarGz({
                      {top, '5'},
                      {top + "crs-setup.conf.example", '0', "SecAction \"id:900990,phase:1,pass,nolog\"\n"},
                      {top + "rules/", '5'},
                      {top + "rules/REQUEST-901-INITIALIZATION.conf", '0', "# init\n"},
                      {top + "rules/php-errors.data", '0', "PHP Parse error\n"},
                      {top + "rules/./docs/../REQUEST-911.conf", '0', "# method\n"},
                      {top + "util/crs-rules-check/rules-check.py", '0', "print()\n"},
                      {top + "util/", '5'},
                      {top + "tests/regression/tests/REQUEST-911/911100.yaml", '0', "tests: []\n"},
                      {top + ".github/workflows/ci.yml", '0', "on: push\n"},
                      {top + ".gitignore", '0', "*.swp\n"},
                      {"README.md", '0', "top-level file\n"},
                      {top + "../x", '0', "parent\n"},
                      {top + "rules/../../x", '0', "parent\n"},
                      {top + "rules/../../../../" + escapeName, '0', "far away\n"},
                      {top + "rules/../.hidden", '0', "hidden\n"},
                      {top + "rules/evil.conf", '2', "", "/etc/passwd"},
                      {top + "rules/hard.conf", '1', "", top + "rules/php-errors.data"},
                      {top + "docs/README", '0', "docs\n"},
                      {top + "CHANGES.md", '0', "changes\n"},
                  })});
  // The modes checked below depend on the umask: 022 turns 0666 into 0644 and 0777 into 0755. The
  // old value is restored before the first ASSERT, which could leave the function early.
  mode_t old = ::umask(022);
  auto r = run();
  ::umask(old);
  ASSERT_FALSE(r.Err) << r.Err->message;
  EXPECT_EQ(r.Component, "crs");
  EXPECT_EQ(r.Path, dir.str() + "/crs/coreruleset");
  // crs-setup.conf is not in the archive; it is made from the example file after extraction.
  EXPECT_EQ(treeOf(tree()), (std::vector<std::string>{"CHANGES.md", "crs-setup.conf", "crs-setup.conf.example", "docs/",
                                                      "docs/README", "rules/", "rules/REQUEST-901-INITIALIZATION.conf",
                                                      "rules/REQUEST-911.conf", "rules/php-errors.data"}));
  // Lists the whole target directory, so a staging directory or a file written beside the tree
  // would show.
  EXPECT_EQ(treeOf(dir.path()), (std::vector<std::string>{".fetch.lock", "crs/", "crs/coreruleset/",
                                                          "crs/coreruleset/CHANGES.md", "crs/coreruleset/crs-setup.conf",
                                                          "crs/coreruleset/crs-setup.conf.example", "crs/coreruleset/docs/",
                                                          "crs/coreruleset/docs/README", "crs/coreruleset/rules/",
                                                          "crs/coreruleset/rules/REQUEST-901-INITIALIZATION.conf",
                                                          "crs/coreruleset/rules/REQUEST-911.conf",
                                                          "crs/coreruleset/rules/php-errors.data"}));
  // Looks outside the target directory, which the listings above cannot cover.
  EXPECT_FALSE(existsPath(fs::temp_directory_path() / escapeName));
  EXPECT_EQ(ReadFile(tree() / "crs-setup.conf"), ReadFile(tree() / "crs-setup.conf.example"));
  EXPECT_EQ(fileMode(tree() / "crs-setup.conf"), "0644");
  EXPECT_EQ(fileMode(tree() / "rules"), "0755");
  EXPECT_EQ(fileMode(tree() / "docs"), "0755");
  EXPECT_EQ(fileMode(tree()), "0755");
  // The size counts the six files taken from the archive and leaves out the crs-setup.conf copy,
  // as does the "6 files" in the printed line.
  int64_t bytes = 0;
  for (const char* f : {"CHANGES.md", "crs-setup.conf.example", "docs/README", "rules/REQUEST-901-INITIALIZATION.conf",
                        "rules/REQUEST-911.conf", "rules/php-errors.data"})
    bytes += static_cast<int64_t>(fs::file_size(tree() / f));
  EXPECT_EQ(r.Size, bytes);
  EXPECT_EQ(*lines.all, (std::vector<std::string>{
                            "\n[CRS] OWASP Core Rule Set v4.9.0",
                            "  \u2193 coreruleset v4.9.0 from GitHub...",
                            "  \u2713 coreruleset/ \u2192 " + r.Path + " (6 files, " + std::to_string(bytes) + " B)",
                            "  \u2713 crs-setup.conf created from .example",
                        }));
}

TEST_F(CRS, ARefreshReplacesTheTreeAndKeepsTheEditedSetup) {
  fs::create_directories(tree() / "rules");
  WriteFile(tree() / "rules/REQUEST-OLD.conf", "# gone after the refresh\n");
  WriteFile(tree() / "crs-setup.conf.example", "old example\n");
  WriteFile(tree() / "crs-setup.conf", "# edited by the operator\nSecAction \"id:900000,pass,setvar:tx.paranoia_level=2\"\n");
  // The archive lacks REQUEST-OLD.conf, so its absence afterwards shows that the tree was replaced
  // and not merged.
  server().serve(kArchivePath, {200, {}, MakeTarGz({{"coreruleset-4.9.0/crs-setup.conf.example", '0', "new example\n"},
                                                    {"coreruleset-4.9.0/rules/REQUEST-NEW.conf", '0', "# new\n"}})});
  // Without Force the example file already present would make the run skip the download.
  cfg.Force = true;
  auto r = run();
  ASSERT_FALSE(r.Err) << r.Err->message;
  EXPECT_EQ(treeOf(tree()), (std::vector<std::string>{"crs-setup.conf", "crs-setup.conf.example", "crs-setup.conf.previous",
                                                      "rules/", "rules/REQUEST-NEW.conf"}));
  // The active setup comes from the new example. The operator's edits are neither merged nor lost:
  // they move to crs-setup.conf.previous and have to be carried over by hand.
  EXPECT_EQ(ReadFile(tree() / "crs-setup.conf"), "new example\n");
  EXPECT_EQ(ReadFile(tree() / "crs-setup.conf.previous"),
            "# edited by the operator\nSecAction \"id:900000,pass,setvar:tx.paranoia_level=2\"\n");
  EXPECT_EQ(lines.all->back(), "  \u2713 previous crs-setup.conf kept as crs-setup.conf.previous");
  // Neither the replaced tree nor a staging directory remains beside the new one.
  EXPECT_EQ(crsDirEntries(), std::vector<std::string>{"coreruleset"});
}

TEST_F(CRS, AFailedRefreshLeavesTheOldTree) {
  fs::create_directories(tree() / "rules");
  WriteFile(tree() / "rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf", "# the rules in force\n");
  WriteFile(tree() / "crs-setup.conf.example", "example\n");
  WriteFile(tree() / "crs-setup.conf", "# edited\n");
  // Records the file names only; the loop checks the content of crs-setup.conf separately.
  const auto before = treeOf(tree());

  std::vector<TarEntry> many;
  // Each file takes 2,560 bytes in the tar, a 512-byte header and 2,000 bytes padded to 2,048. The
  // 200 files make about 512,000 bytes, so an archive cut in half breaks off after many files
  // could already have been unpacked.
  for (int i = 0; i < 200; ++i)
    many.push_back({"coreruleset-4.9.0/rules/R" + std::to_string(i) + ".conf", '0', std::string(2000, 'a' + i % 26)});
  std::string tar = MakeTar(many);
  std::string tgz = Gzip(tar);
  // The error is only the start of the expected message, since the rest can vary. The cases fail
  // at different stages: the HTTP status, the gzip header, the middle of the stream, and archives
  // that read well but hold nothing to keep. A cut connection must name the GET that failed, where
  // a shortened but complete download is an unexpected EOF.
  struct Case {
    const char* name;
    FixtureReply reply;
    const char* error;
  } cases[] = {
      {"unknown tag", {404, {}, "Not Found"}, "HTTP 404 (unknown version \"v4.9.0\"?)"},
      {"bad gzip", {200, {}, "<html>rate limited</html>"}, "gzip: invalid header"},
      {"truncated tar", {200, {}, Gzip(tar.substr(0, tar.size() / 2))}, "tar: "},
      {"truncated gzip", {200, {}, tgz.substr(0, tgz.size() / 2)}, "tar: unexpected EOF"},
      {"connection cut", FixtureReply{200, {}, tgz, tgz.size() / 2, {}, true}, "tar: GET "},
      {"not a tar", {200, {}, Gzip(std::string(5000, 'z'))}, "tar: "},
      {"empty archive", {200, {}, MakeTarGz({})}, "the archive holds no rule set files"},
      {"only skipped entries", {200, {}, MakeTarGz({{"coreruleset-4.9.0/tests/a.yaml", '0', "x"}})},
       "the archive holds no rule set files"},
  };
  // The old tree has its example file, so without Force every case would be skipped and never
  // reach its error.
  cfg.Force = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().serve(kArchivePath, c.reply);
    lines.all->clear();
    auto r = run();
    // Must be fatal, because the lines below dereference the error.
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(r.Err->message.starts_with(c.error)) << r.Err->message << "\n" << lines.joined();
    // Stays 0 even when files were unpacked before the failure.
    EXPECT_EQ(r.Size, 0);
    EXPECT_EQ(lines.all->back(), "  \u2717 CRS: " + r.Err->message);
    // All cases share one tree, so damage done by one would also show in those after it.
    EXPECT_EQ(treeOf(tree()), before);
    EXPECT_EQ(ReadFile(tree() / "crs-setup.conf"), "# edited\n");
    EXPECT_EQ(crsDirEntries(), std::vector<std::string>{"coreruleset"});  // no staging tree left
  }
}

TEST_F(CRS, TheExampleFileKeepsTheTree) {
  fs::create_directories(tree());
  WriteFile(tree() / "crs-setup.conf.example", "");  // any size, and no rules directory
  auto r = run();
  EXPECT_TRUE(r.Skipped);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Size, 0);
  EXPECT_EQ(lines.all->back(), "  \u2713 coreruleset/ \u2014 already exists (use --force to re-download)");
  // The skip is decided from the local files alone, without asking the server.
  EXPECT_TRUE(server().requests().empty());

  // without the example file a tree is downloaded again
  fs::remove(tree() / "crs-setup.conf.example");
  // Only the example file marks a tree as present; a crs-setup.conf on its own does not.
  WriteFile(tree() / "crs-setup.conf", "x");
  server().serve(kArchivePath, {200, {}, MakeTarGz({{"coreruleset-4.9.0/crs-setup.conf.example", '0', "e"}})});
  r = run();
  ASSERT_FALSE(r.Err) << r.Err->message;
  EXPECT_FALSE(r.Skipped);
  // One request in total, which also confirms that the first run sent none.
  EXPECT_EQ(server().requests().size(), 1u);
}

TEST_F(CRS, OtherTagsAreAskedForByName) {
  // Nothing is served under the default tag's path, so falling back to it would fail the run.
  cfg.CRSVersion = "v3.3.4";
  // The Location has no host, so the download must resolve it against the first address and follow
  // it to reach the archive.
  server().serve("/coreruleset/coreruleset/archive/refs/tags/v3.3.4.tar.gz",
                 {302, {{"Location", "/codeload/v3.3.4"}}, ""});
  server().serve("/codeload/v3.3.4", {200, {}, MakeTarGz({{"coreruleset-3.3.4/crs-setup.conf.example", '0', "e"}})});
  auto r = run();
  ASSERT_FALSE(r.Err) << r.Err->message;
  EXPECT_EQ(lines.all->at(0), "\n[CRS] OWASP Core Rule Set v3.3.4");
  EXPECT_EQ(lines.all->at(1), "  \u2193 coreruleset v3.3.4 from GitHub...");
}

// Debian's Core Rule Set, packed by GNU tar the way a release archive is laid out, extracted
// by the downloader and loaded by the rule engine.
TEST_F(CRS, DebianRuleSetAsAReleaseLoadsInTheRuleEngine) {
  const fs::path debRules = "/usr/share/modsecurity-crs/rules";
  const fs::path debSetup = "/etc/modsecurity/crs/crs-setup.conf";
  QUARN_REQUIRE_PEER(fs::exists(debRules) && fs::exists(debSetup), "Debian modsecurity-crs");
  TempDir src("fetch-crs-src");
  // This directory name does not match the v4.9.0 tag it is served under: the leading directory is
  // stripped whatever version it names.
  fs::path top = src.path() / "coreruleset-3.3.4";
  fs::create_directories(top / "util/regexp-assemble");
  fs::create_directories(top / "tests/regression/tests");
  fs::create_directories(top / ".github");
  fs::copy(debRules, top / "rules", fs::copy_options::recursive);
  // Stored under the example name because that is the file the downloader turns into
  // crs-setup.conf.
  fs::copy_file(debSetup, top / "crs-setup.conf.example");
  // The util, tests and .github files are there to be left out; LICENSE is there to be kept.
  WriteFile(top / "util/regexp-assemble/regexp-assemble.pl", "#!/usr/bin/perl\n");
  WriteFile(top / "tests/regression/tests/942100.yaml", "tests: []\n");
  WriteFile(top / ".github/CODEOWNERS", "* @owner\n");
  WriteFile(top / "LICENSE", "Apache-2.0\n");
  auto packed = quarn::testing::RunCommand("tar -C " + src.str() + " -czf " + src.str() + "/release.tar.gz coreruleset-3.3.4 2>&1");
  ASSERT_EQ(packed.status, 0) << packed.output;
  server().serve(kArchivePath, {200, {}, ReadFile(src.path() / "release.tar.gz")});

  auto r = run();
  ASSERT_FALSE(r.Err) << r.Err->message;
  size_t confs = 0, files = 0;
  // Counted from the installed package, so the expectations follow whatever version of it is
  // present.
  for (auto& e : fs::directory_iterator(debRules)) {
    ++files;
    confs += e.path().extension() == ".conf";
  }
  // The two extra files are LICENSE and crs-setup.conf.example; with 40 rule files the line would
  // say 42.
  EXPECT_NE(lines.joined().find("(" + std::to_string(files + 2) + " files, "), std::string::npos) << lines.joined();
  EXPECT_FALSE(existsPath(tree() / "util"));
  EXPECT_FALSE(existsPath(tree() / "tests"));
  EXPECT_FALSE(existsPath(tree() / ".github"));

  std::string logged;
  // The sink writes to a local string, so it is removed right after loading, before an ASSERT
  // could leave the function and let the string go.
  log::SetSink([&](std::string_view l) { logged += l; });
  auto w = waf::NewWAF({(tree() / "crs-setup.conf").string(), (tree() / "rules/*.conf").string(), 0, 0, 0, ""});
  log::SetSink(nullptr);
  ASSERT_TRUE(w) << w.error().message;
  // The setup file comes before the rules, which read the variables it sets. Only .conf files
  // count here, while the download total above includes the data files too.
  EXPECT_EQ((*w)->LoadedSources(), (std::vector<std::string>{"crs-setup", "rules (" + std::to_string(confs) + " files)"}));
  domain::IncomingRequest req;
  req.Method = "GET";
  // Decodes to id=1' UNION SELECT username,password FROM users--, a classic SQL injection.
  req.URI = "/products?id=1%27%20UNION%20SELECT%20username,password%20FROM%20users--";
  req.RemoteAddr = "192.0.2.10:40000";
  req.Host = "shop.example";
  // Usual browser headers, so that the query is what stands out in the request.
  req.Headers = {{"User-Agent", {"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"}}, {"Accept", {"text/html"}}};
  auto ids = waf::NewRuleEngineAnalyzer(*w)->Analyze({}, req);
  ASSERT_TRUE(ids) << ids.error().message;
  // Core Rule Set ids carry their rule file's number in front: 942100 / 1000 is 942, the SQL
  // injection file. Any one match is enough, since the exact ids depend on the installed version.
  EXPECT_TRUE(std::any_of(ids->begin(), ids->end(), [](int64_t id) { return id / 1000 == 942; }))
      << ::testing::PrintToString(*ids);
}

}  // namespace
}  // namespace quarn::setup
