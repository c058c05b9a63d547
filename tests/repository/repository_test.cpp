// The store aggregate: opening, the stores sharing its one pool, the sweeper's view, closing.
#include "repository/repository.h"

#include <gtest/gtest.h>

#include "repository/errors.h"
#include "repository/repo_fixture.h"

namespace quarn::repository::testing {
namespace {

class RepositoryTest : public RepoTest {};

TEST_F(RepositoryTest, NewFailsWithThePingErrorWhenNoServerAnswers) {
  // port 1: nobody listens there
  std::string dsn = "postgres://quarn:secret@127.0.0.1:1/quarn?sslmode=disable";
  auto repo = Repository::New(ctx, dsn);
  ASSERT_FALSE(repo);
  EXPECT_NE(repo.error().message.find("127.0.0.1"), std::string::npos) << repo.error().message;
  EXPECT_FALSE(Repository::New(ctx, "postgres://[broken"));
}

TEST_F(RepositoryTest, StoresShareOnePoolUntilClosed) {
  auto repo = Repository::New(ctx, db_->DSN());
  ASSERT_TRUE(repo) << repo.error().message;
  auto& r = **repo;
  auto user = r.User.Create(ctx, "agg-" + std::to_string(::getpid()) + "@example.test", "h", "Agg");
  ASSERT_TRUE(user) << user.error().message;
  auto project = r.Project.Create(ctx, user->ID, "agg", "PRJ-agg-" + std::to_string(::getpid()), "");
  ASSERT_TRUE(project);
  EXPECT_EQ(r.ProjectMember.GetRole(ctx, project->ID, user->ID), "owner");
  EXPECT_LE(r.DB->GetStats().Open, r.DB->GetStats().MaxConns);
  auto agent = r.EBPF.RegisterAgentKind(ctx, user->ID, project->ID, "edge", "", "waf");
  ASSERT_TRUE(agent) << agent.error().message;
  ASSERT_TRUE(r.WAF.SetAgentProxyListenPort(ctx, agent->ID, 8443));
  auto port = r.WAF.GetAgentProxyListenPort(ctx, agent->ID);
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, 8443);

  // the sweeper's view reaches the hosts store
  auto host = r.Host.Create(ctx, user->ID, project->ID, "web-1");
  ASSERT_TRUE(host);
  SQL("UPDATE hosts SET status = 'online', last_seen = now() - interval '91 seconds' WHERE id = '" +
      host->Record.ID + "'");
  auto deps = r.KeySweeperDeps();
  auto marked = deps->MarkOfflineStale(ctx);
  ASSERT_TRUE(marked);
  EXPECT_GE(*marked, 1);
  EXPECT_EQ(Psql("SELECT status FROM hosts WHERE id = '" + host->Record.ID + "'"), "offline");
  EXPECT_TRUE(deps->PurgeExpiredPrevKeys(ctx));

  r.Close();
  auto after = r.User.GetByID(ctx, user->ID);
  ASSERT_FALSE(after);
  EXPECT_FALSE(IsNoRows(after.error()));
}

}  // namespace
}  // namespace quarn::repository::testing
