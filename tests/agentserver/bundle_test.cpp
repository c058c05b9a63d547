/*
 * Compares the JSON text a bundle loader produces for one agent of one project with exact expected
 * documents. Each test writes its rows through raw SQL and repository calls, asks the loader for a
 * bundle by project id and agent name, and compares strings, so key order and left-out fields
 * count too. Placeholders in the expected text are swapped for the random ids of the run. The last
 * test also feeds the loader crawler address ranges, fetched from a small HTTP server inside the
 * test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>

#include "agentserver/bundle_loader.h"
#include "agentserver/goodbot_fetcher.h"
#include "agentserver/loopback_http.h"
#include "repository/repo_fixture.h"
#include "repository/repository.h"

namespace quarn::agentserver {
namespace {

using repository::testing::RepoTest;

class BundleTest : public RepoTest {
 protected:
  // A fatal failure or skip inside the base SetUp returns from that function alone, so the state
  // is checked before pool and the SQL helpers are used.
  void SetUp() override {
    RepoTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    repo = std::make_shared<repository::Repository>(pool, repository::CAKeyOptions{});
    user = NewUser();
    project = NewProject(user);
  }

  std::string agent(const std::string& name) {
    return SQL("INSERT INTO agents (user_id, project_id, name, kind) VALUES ('" + user + "', '" + project + "', '" +
               name + "', 'waf') RETURNING id");
  }
  std::string app(const std::string& name, const std::string& listenHost, int port, const std::string& upstream) {
    // An empty text becomes SQL NULL, and so does a negative port, while port 0 is stored as 0.
    // The tests need both to cover a missing and a zero port.
    auto q = [](const std::string& s) { return s.empty() ? std::string("NULL") : "'" + s + "'"; };
    return SQL("INSERT INTO apps (project_id, name, listen_host, listen_port, upstream_url) VALUES ('" + project +
               "', '" + name + "', " + q(listenHost) + ", " + (port < 0 ? "NULL" : std::to_string(port)) + ", " +
               q(upstream) + ") RETURNING id");
  }
  std::string load(BundleLoader& l, const std::string& name, int64_t* generation = nullptr) {
    auto b = l.LoadBundle(ctx, project, name);
    // EXPECT is used because ASSERT cannot return from a function with a result. On failure the
    // caller gets an empty string and generation stays untouched.
    EXPECT_TRUE(b) << (b ? "" : b.error().message);
    if (!b) return {};
    if (generation) *generation = b->Generation;
    return b->JSON;
  }
  // Ids are random: the golden texts name them by placeholders.
  static std::string with(std::string golden, const std::vector<std::pair<std::string, std::string>>& ids) {
    // Replaces every occurrence of each placeholder, searching from the start again after each
    // one. A value must therefore not contain its own placeholder, or the loop would not end.
    for (const auto& [k, v] : ids)
      for (size_t at; (at = golden.find(k)) != std::string::npos;) golden.replace(at, k.size(), v);
    return golden;
  }

  std::shared_ptr<repository::Repository> repo;
  std::string user, project;
};

TEST_F(BundleTest, GoldenDocuments) {
  auto loader = NewProjectBundleLoaderWithGoodBot(repo, nullptr);
  // no configuration row, unknown agent: apps null, nothing else
  EXPECT_EQ(load(*loader, "ghost"), with(R"({"generation":0,"project_id":"<P>","apps":null})", {{"<P>", project}}));

  // An agent that exists but has no apps gives an empty list, where the unknown agent above gives
  // null. The empty rules and sensitivity 0 stored next add no keys.
  auto bare = agent("bare");
  (void)bare;
  ASSERT_TRUE(repo->Project.UpsertConfig(ctx, project, "", "", 0));
  EXPECT_EQ(load(*loader, "bare"), with(R"({"generation":0,"project_id":"<P>","apps":[]})", {{"<P>", project}}));

  ASSERT_TRUE(repo->Project.UpsertConfig(ctx, project, R"({"mode":"block","rules":[1]})", "", 2));
  auto edge = agent("edge");
  // listen hosts are unique over all projects
  auto shopHost = "shop-" + project + ".local";
  auto shop = app("shop", shopHost, 8080, "http://127.0.0.1:3000");
  auto api = app("api", "", 9090, "http://127.0.0.1:4000");
  auto noPort = app("noport", "x-" + project + ".local", -1, "http://127.0.0.1:5000");
  auto zeroPort = app("zeroport", "y-" + project + ".local", 0, "http://127.0.0.1:5000");
  // Four apps are assigned but two are expected in the document: those with a NULL port and with
  // port 0 are left out.
  for (const auto& [a, mode] : std::vector<std::pair<std::string, std::string>>{
           {shop, "block"}, {api, "monitor"}, {noPort, "block"}, {zeroPort, "block"}})
    ASSERT_TRUE(repo->WAF.AssignApp(ctx, edge, a, mode));
  ASSERT_TRUE(repo->WAF.UpsertAppConfig(ctx, shop, R"({"paranoia":2})", 3));
  // Empty rules and sensitivity -1 mean that api carries neither rules_json nor sensitivity, while
  // shop shows both of its own values.
  ASSERT_TRUE(repo->WAF.UpsertAppConfig(ctx, api, "", -1));
  SQL("UPDATE apps SET proxy_max_conns = 0, proxy_conn_wait_ms = 0, proxy_read_buf = 0, proxy_write_buf = 0 "
      "WHERE id = '" + shop + "'");
  // Of the four proxy numbers just the 7 reaches the document, since zeros are omitted. The empty
  // fcgi_index is omitted as well, whereas shop, where the test never sets it, shows index.php.
  SQL("UPDATE apps SET proxy_max_conns = 7, proxy_conn_wait_ms = 0, proxy_read_buf = 0, proxy_write_buf = 0, "
      "fcgi_doc_root = '/srv/www', fcgi_index = '' WHERE id = '" + api + "'");
  int64_t generation = 0;
  auto doc = load(*loader, "edge", &generation);
  EXPECT_GT(generation, 0);
  // The generation is not known beforehand, so the value returned beside the JSON fills the
  // placeholder. This also proves that the two agree.
  EXPECT_EQ(doc, with(R"({"generation":<G>,"project_id":"<P>","apps":[)"
                      R"({"app_id":"<SHOP>","listen_host":"<SHOPHOST>","listen_port":8080,"upstream":"http://127.0.0.1:3000",)"
                      R"("mode":"block","rules_json":{"paranoia":2},"sensitivity":3,"fcgi_index":"index.php"},)"
                      R"({"app_id":"<API>","listen_port":9090,"upstream":"http://127.0.0.1:4000","mode":"monitor",)"
                      R"("proxy_max_conns":7,"fcgi_doc_root":"/srv/www"}],)"
                      R"("rules_json":{"mode":"block","rules":[1]},"sensitivity":2})",
                      {{"<SHOPHOST>", shopHost}, {"<P>", project}, {"<SHOP>", shop}, {"<API>", api}, {"<G>", std::to_string(generation)}}));
}

TEST_F(BundleTest, MissingProject) {
  auto loader = NewProjectBundleLoaderWithGoodBot(repo, nullptr);
  auto none = loader->LoadBundle(ctx, "", "edge");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "missing project_id");
}

TEST_F(BundleTest, CrawlerRangesOnlyForKnownAgents) {
  testing::LoopbackHTTP server(std::map<std::string, std::string>{{"/g", R"({"prefixes":[{"ipv4Prefix":"66.249.64.0/27"},{"ipv6Prefix":"2001:4860::/64"}]})"}});
  GoodBotSources sources;
  sources.Sources = {{"Googlebot", server.URL("/g")}};
  std::stop_source stop;
  auto fetcher = NewGoodBotFetcher(stop.get_token(), sources);
  // The ranges arrive in the background. Without this wait the bundle could be built before the
  // first fetch and lack good_bot_cidrs.
  ASSERT_TRUE(::quarn::testing::WaitUntil([&] { return !fetcher->GetCIDRs().empty(); }));
  auto loader = NewProjectBundleLoaderWithGoodBot(repo, fetcher);
  agent("edge");
  // The source lists an IPv4 and an IPv6 prefix, and the bundle carries the IPv4 one alone.
  EXPECT_EQ(load(*loader, "edge"),
            with(R"({"generation":0,"project_id":"<P>","apps":[],"good_bot_cidrs":["66.249.64.0/27"]})",
                 {{"<P>", project}}));
  EXPECT_EQ(load(*loader, "ghost"), with(R"({"generation":0,"project_id":"<P>","apps":null})", {{"<P>", project}}));
  stop.request_stop();
}

}  // namespace
}  // namespace quarn::agentserver
