/*
 * Checks what the audit repository writes for an event and what its project listing returns. Tests
 * write events into the fixture's new project and read them back newest first, either as action
 * names through actions() or as whole events; the handling of absent values is read from the table
 * itself. ListByProject applies prefix filter, page limits and total together, and it takes actor
 * names from the users table at reading time.
 */
#include "repository/audit_repo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "repository/repo_fixture.h"

namespace quarn::repository::testing {
namespace {

class AuditRepoTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The process id and the counter keep the address distinct between tests and between runs that
    // share a database.
    user = NewUser("Grace", "grace-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "@example.test");
    project = NewProject(user);
    audit = std::make_unique<AuditRepo>(pool);
  }

  // A failed ASSERT returns from this function alone, and the calling test goes on.
  void log(const std::string& action, const std::string& actor = "") {
    AuditEvent e;
    e.ProjectID = project;
    e.ActorUserID = actor;
    e.Action = action;
    e.TargetType = "thing";
    ASSERT_TRUE(audit->Log(ctx, e));
  }

  std::vector<std::string> actions(const std::vector<std::string>& prefixes, int64_t limit = 100,
                                   int64_t offset = 0, int64_t* total = nullptr) {
    auto page = audit->ListByProject(ctx, project, prefixes, limit, offset);
    EXPECT_TRUE(page) << page.error().message;
    std::vector<std::string> out;
    if (!page) return out;
    for (const auto& e : page->Events) out.push_back(e.Action);
    if (total) *total = page->Total;
    return out;
  }

  static inline int n = 0;
  std::string user, project;
  std::unique_ptr<AuditRepo> audit;
};

TEST_F(AuditRepoTest, LogStoresAbsentValuesAsNull) {
  log("project.created");
  EXPECT_EQ(Psql("SELECT actor_user_id IS NULL, target_id IS NULL, target_name IS NULL, ip IS NULL, user_agent = '', "
                 "metadata::text FROM agent_audit WHERE project_id = '" + project + "'"),
            "t|t|t|t|t|{}");

  AuditEvent full;
  full.ProjectID = project;
  full.ActorUserID = user;
  full.Action = "firewall.blocklist_added";
  full.TargetType = "ip";
  full.TargetID = "198.51.100.7";
  full.TargetName = "scanner";
  full.IP = "2001:db8::1";
  full.UserAgent = "curl/8";
  full.MetadataJSON = R"({"ttl_ms": 60000, "reason": "scan"})";
  ASSERT_TRUE(audit->Log(ctx, full));
  auto page = audit->ListByProject(ctx, project, {"firewall."}, 20, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Events.size(), 1u);
  const auto& e = page->Events[0];
  EXPECT_EQ(e.ActorName, "Grace");
  EXPECT_EQ(e.ActorEmail.substr(0, 6), "grace-");
  EXPECT_EQ(e.IP, "2001:db8::1");  // without a mask
  EXPECT_EQ(e.TargetName, "scanner");
  EXPECT_EQ(e.UserAgent, "curl/8");
  // Compared as parsed JSON, since the database may return other spacing or key order.
  EXPECT_EQ(nlohmann::json::parse(e.MetadataJSON), (nlohmann::json{{"ttl_ms", 60000}, {"reason", "scan"}}));
}

TEST_F(AuditRepoTest, RefusesWhatTheColumnsCannotHold) {
  AuditEvent e;
  e.ProjectID = project;
  e.Action = "x.y";
  e.TargetType = "t";
  e.IP = "not an address";
  EXPECT_FALSE(audit->Log(ctx, e));
  e.IP = "";
  // The address is cleared first so that the metadata alone can fail. The text is valid JSON but
  // an array, which the repository refuses with a message of its own.
  e.MetadataJSON = "[1, 2]";
  auto st = audit->Log(ctx, e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "audit metadata: not a JSON object");
}

TEST_F(AuditRepoTest, PrefixFiltersAndPaging) {
  for (const char* a : {"firewall.blocklist_added", "host.created", "project.updated", "firewall.geo_changed",
                        "hostile.done", "host.revoked"}) {
    log(a);
  }
  using V = std::vector<std::string>;
  // An empty prefix beside real ones is dropped; taken as a pattern it would match all six events.
  // hostile.done stays out because of the dot.
  EXPECT_EQ(actions({"firewall.", "", "host."}),
            (V{"host.revoked", "firewall.geo_changed", "host.created", "firewall.blocklist_added"}));
  EXPECT_EQ(actions({"project."}), (V{"project.updated"}));
  EXPECT_EQ(actions({}).size(), 6u);
  EXPECT_EQ(actions({""}).size(), 6u);
  EXPECT_EQ(actions({"%"}).size(), 6u);  // the prefix is a LIKE pattern
  EXPECT_EQ(actions({"host_"}), (V{"host.revoked", "hostile.done", "host.created"}));  // "_" is any character
  EXPECT_TRUE(actions({"nothing."}).empty());

  int64_t total = 0;
  // Three actions start with host; skipping the newest and taking two leaves these, while the
  // total counts the matches before paging.
  EXPECT_EQ(actions({"host"}, 2, 1, &total), (V{"hostile.done", "host.created"}));
  EXPECT_EQ(total, 3);
  // A negative offset reads as 0; Postgres itself refuses one.
  EXPECT_EQ(actions({}, 1, -5, &total), (V{"host.revoked"}));
  EXPECT_EQ(total, 6);
}

TEST_F(AuditRepoTest, PageSizeOutsideItsRangeReadsTwenty) {
  for (int i = 0; i < 25; ++i) log("bulk.e" + std::to_string(i));
  // A limit of 101 is not cut to 100 but replaced by 20, like 0 and -1.
  for (int64_t limit : {0, 101, -1}) {
    int64_t total = 0;
    EXPECT_EQ(actions({}, limit, 0, &total).size(), 20u) << limit;
    EXPECT_EQ(total, 25);
  }
  EXPECT_EQ(actions({}, 100, 0).size(), 25u);
  EXPECT_EQ(actions({}, 100, 24).size(), 1u);
}

TEST_F(AuditRepoTest, AnEventOutlivesItsActor) {
  std::string leaving = NewUser("Leaving");
  log("member.removed", leaving);
  SQL("DELETE FROM users WHERE id = '" + leaving + "'");
  auto page = audit->ListByProject(ctx, project, {}, 20, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Events.size(), 1u);
  // The event keeps the user's id after the user is deleted, while name and email turn empty.
  EXPECT_EQ(page->Events[0].ActorUserID, leaving);
  EXPECT_EQ(page->Events[0].ActorName, "");
  EXPECT_EQ(page->Events[0].ActorEmail, "");
  auto otherProject = audit->ListByProject(ctx, NewProject(user), {}, 20, 0);
  ASSERT_TRUE(otherProject);
  EXPECT_EQ(otherProject->Total, 0);
}

}  // namespace
}  // namespace quarn::repository::testing
