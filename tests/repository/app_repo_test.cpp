/*
 * Exercises the app repository on a Postgres database: apps, their listen address and limits, the
 * lists built from them, and deployments. SetUp gives each test a new user and project, so name
 * and address clashes, lists and counts concern the rows that the test itself made. Routing and
 * limit setters are checked on the bare columns through columns(), which returns them as text
 * joined by bars; this shows a NULL apart from an empty string or a fallback value.
 */
#include "repository/app_repo.h"

#include <gtest/gtest.h>

#include "repository/errors.h"
#include "repository/repo_fixture.h"

namespace quarn::repository::testing {
namespace {

class AppRepoTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    user = NewUser();
    project = NewProject(user);
    apps = std::make_unique<AppRepo>(pool);
  }

  // A failed creation is reported but does not end the test; the caller then gets an App with
  // default values.
  App create(const std::string& name, const std::string& inProject = "") {
    App a;
    a.ProjectID = inProject.empty() ? project : inProject;
    a.Name = name;
    auto r = apps->Create(ctx, a);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : App{};
  }

  // cols goes into the statement as it is, so a caller can ask for expressions such as
  // "listen_host IS NULL", which come back as t or f.
  std::string columns(const std::string& id, const std::string& cols) {
    return SQL("SELECT " + cols + " FROM apps WHERE id = '" + id + "'");
  }

  std::string user, project;
  std::unique_ptr<AppRepo> apps;
};

TEST_F(AppRepoTest, CreateReadRenameDelete) {
  auto a = create("shop");
  EXPECT_FALSE(a.ID.empty());
  EXPECT_EQ(a.CreatedAt, a.UpdatedAt);
  auto got = apps->GetByID(ctx, a.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "shop");
  EXPECT_FALSE(got->ListenHost || got->ListenPort || got->UpstreamURL);

  App again;
  again.ProjectID = project;
  again.Name = "shop";
  auto dup = apps->Create(ctx, again);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  again.ProjectID = NewProject(user);
  EXPECT_TRUE(apps->Create(ctx, again));

  a.Name = "store";
  ASSERT_TRUE(apps->Update(ctx, a));
  got = apps->GetByID(ctx, a.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "store");
  EXPECT_GT(got->UpdatedAt, got->CreatedAt);

  ASSERT_TRUE(apps->Delete(ctx, a.ID));
  auto gone = apps->GetByID(ctx, a.ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNoRows(gone.error()));
  // Deleting or updating an app that is gone changes no row and still succeeds, so the result does
  // not tell a caller whether the app existed.
  EXPECT_TRUE(apps->Delete(ctx, a.ID));
  EXPECT_TRUE(apps->Update(ctx, a));
}

TEST_F(AppRepoTest, RoutingSettersStoreEmptyValuesAsNull) {
  auto a = create("api");
  ASSERT_TRUE(apps->SetInlineProxy(ctx, a.ID, "10.0.0.5", 8080, "http://127.0.0.1:3000"));
  EXPECT_EQ(columns(a.ID, "listen_host, listen_port, upstream_url"), "10.0.0.5|8080|http://127.0.0.1:3000");
  auto targets = apps->ListListenTargets(ctx, project);
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, (std::map<std::string, std::string>{{"10.0.0.5:8080", a.ID}}));

  // SetRouting leaves the port alone: 8080 stays while the host becomes NULL, and without a host
  // the app drops out of the listen targets.
  ASSERT_TRUE(apps->SetRouting(ctx, a.ID, "", ""));
  EXPECT_EQ(columns(a.ID, "listen_host IS NULL, listen_port, upstream_url IS NULL"), "t|8080|t");
  targets = apps->ListListenTargets(ctx, project);
  ASSERT_TRUE(targets);
  EXPECT_TRUE(targets->empty());

  for (int64_t port : {0, -3}) {
    ASSERT_TRUE(apps->SetInlineProxy(ctx, a.ID, "api.local", port, "http://u"));
    EXPECT_EQ(columns(a.ID, "listen_host, listen_port IS NULL"), "api.local|t") << port;
  }
}

TEST_F(AppRepoTest, AListenAddressInUseByAnotherAppIsRefused) {
  auto a = create("one");
  auto b = create("two");
  ASSERT_TRUE(apps->SetInlineProxy(ctx, a.ID, "shop.local", 8080, "http://a"));
  // the address is host and port: the same host on another port, or on none yet, is free
  struct Case {
    int64_t port;
    bool clash;
  } cases[] = {{8080, true}, {8081, false}, {0, false}};
  // The cases run in order on one app. 8080 is refused, 8081 is accepted, and port 0 is stored as
  // none, which leaves b on shop.local without a port; the check after the loop depends on that.
  for (const auto& c : cases) {
    auto set = apps->SetInlineProxy(ctx, b.ID, "shop.local", c.port, "http://b");
    EXPECT_EQ(!set, c.clash) << c.port;
    if (!set) {
      EXPECT_TRUE(IsUniqueViolation(set.error())) << c.port;
    }
  }
  // two apps on one host, neither with a port yet, do clash
  auto c = create("three");
  // A plain Postgres unique index treats NULLs as distinct, so a clash here means that a missing
  // port is compared like a value.
  auto hostClash = apps->SetRouting(ctx, c.ID, "shop.local", "http://c");
  ASSERT_FALSE(hostClash);
  EXPECT_TRUE(IsUniqueViolation(hostClash.error()));
  // moving an app frees its address; apps without a host never clash
  ASSERT_TRUE(apps->SetRouting(ctx, b.ID, "api.local", "http://b"));
  EXPECT_TRUE(apps->SetRouting(ctx, c.ID, "shop.local", "http://c"));
  EXPECT_TRUE(apps->SetRouting(ctx, b.ID, "", ""));
  EXPECT_TRUE(apps->SetRouting(ctx, create("four").ID, "", ""));
  // another project may use the same address
  auto other = create("five", NewProject(user));
  EXPECT_TRUE(apps->SetInlineProxy(ctx, other.ID, "shop.local", 8080, "http://c"));
}

TEST_F(AppRepoTest, FastCGIAndClientLimitsFallBackToDefaults) {
  auto a = create("php");
  ASSERT_TRUE(apps->SetFCGIConfig(ctx, a.ID, "", ""));
  EXPECT_EQ(columns(a.ID, "fcgi_doc_root = '', fcgi_index"), "t|index.php");
  ASSERT_TRUE(apps->SetFCGIConfig(ctx, a.ID, "/srv/www", "app.php"));
  EXPECT_EQ(columns(a.ID, "fcgi_doc_root, fcgi_index"), "/srv/www|app.php");

  // Zero and negative limits count as unset and take the defaults; 7 is stored as given, with no
  // lower bound applied to it.
  struct Case {
    int64_t value;
    std::string want;
  } cases[] = {{0, "512|5000|16384|16384"}, {-1, "512|5000|16384|16384"}, {7, "7|7|7|7"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(apps->SetProxyClientConfig(ctx, a.ID, c.value, c.value, c.value, c.value));
    EXPECT_EQ(columns(a.ID, "proxy_max_conns, proxy_conn_wait_ms, proxy_read_buf, proxy_write_buf"), c.want) << c.value;
  }
}

TEST_F(AppRepoTest, ListsAndCounts) {
  auto first = create("first");
  auto second = create("second");
  auto third = create("third");
  // Moved an hour back, the third app must come first: the list goes by creation time, and by name
  // it would come last.
  SQL("UPDATE apps SET created_at = created_at - interval '1 hour' WHERE id = '" + third.ID + "'");
  auto list = apps->ListByProject(ctx, project);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "third");
  EXPECT_EQ((*list)[2].Name, "second");

  ASSERT_TRUE(apps->SetInlineProxy(ctx, first.ID, "a.local", 9000, "http://a"));
  ASSERT_TRUE(apps->SetInlineProxy(ctx, second.ID, "b.local", 8000, "http://b"));
  ASSERT_TRUE(apps->SetInlineProxy(ctx, third.ID, "c.local", 7000, ""));  // no upstream: not in a bundle
  SQL("UPDATE apps SET updated_at = to_timestamp(1797465001) WHERE id = '" + first.ID + "'");
  SQL("UPDATE apps SET updated_at = to_timestamp(1797465000.9) WHERE id = '" + second.ID + "'");
  auto bundle = apps->ListBundleApps(ctx, project);
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->Apps.size(), 2u);
  EXPECT_EQ(bundle->Apps[0].AppID, second.ID);
  EXPECT_EQ(bundle->Apps[0].ListenPort, 8000);
  EXPECT_EQ(bundle->Apps[0].Upstream, "http://b");
  EXPECT_EQ(bundle->Apps[1].Mode, "block");
  // The generation is the latest updated_at among the listed apps, in Unix seconds: 1797465001
  // from the first app, past 1797465000.9 from the second. An empty bundle gives 0, not an error.
  EXPECT_EQ(bundle->Generation, 1797465001);
  auto empty = apps->ListBundleApps(ctx, NewProject(user));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Generation, 0);

  auto byProject = apps->CountByProject(ctx, project);
  ASSERT_TRUE(byProject);
  EXPECT_EQ(*byProject, 3);
  create("elsewhere", NewProject(user));
  auto byUser = apps->CountByUser(ctx, user);
  ASSERT_TRUE(byUser);
  EXPECT_EQ(*byUser, 4);
}

TEST_F(AppRepoTest, Deployments) {
  auto a = create("deployed");
  auto d = apps->CreateDeployment(ctx, a.ID);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->Status, "pending");
  EXPECT_EQ(d->AppID, a.ID);

  ASSERT_TRUE(apps->UpdateDeployment(ctx, d->ID, "building", "step 1", "abc123", "fix"));
  auto got = apps->GetDeployment(ctx, d->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "building");
  EXPECT_EQ(got->GitCommit, "abc123");
  EXPECT_FALSE(got->FinishedAt.has_value());
  // A failed build ends the deployment, so FinishedAt is set, which "building" did not do. The
  // empty log replaces "step 1" rather than leaving it in place.
  ASSERT_TRUE(apps->UpdateDeployment(ctx, d->ID, "failed", "", "", ""));
  got = apps->GetDeployment(ctx, d->ID);
  ASSERT_TRUE(got && got->FinishedAt.has_value());
  EXPECT_EQ(got->BuildLog, "");
  // Copied out because the next read replaces got; a later change of status must keep this first
  // finish time.
  auto finished = *got->FinishedAt;
  ASSERT_TRUE(apps->UpdateDeployment(ctx, d->ID, "archived", "", "", ""));
  got = apps->GetDeployment(ctx, d->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->FinishedAt, finished);

  auto later = apps->CreateDeployment(ctx, a.ID);
  ASSERT_TRUE(later);
  // NULL text columns must read back as empty strings; the limit of 1 then returns the newer of
  // the two deployments.
  SQL("UPDATE deployments SET build_log = NULL, git_commit = NULL WHERE id = '" + later->ID + "'");
  auto list = apps->ListDeployments(ctx, a.ID, 1);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, later->ID);
  EXPECT_EQ((*list)[0].GitCommit, "");
  auto missing = apps->GetDeployment(ctx, "00000000-0000-0000-0000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
}

}  // namespace
}  // namespace quarn::repository::testing
