// The trace policy routes served by the web application on a loopback port over the test
// cluster, driven with curl: numbering per agent, concurrent creations, the refusals, the
// audit trail and the list the agent is sent after every change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/host_api_fixture.h"

namespace quarn::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Gives every test one agent and a push hook that answers from the same database the routes write
// to. The tests compare whole id lists and expect the first creation to get id 1, so they rely on
// the agent starting without policies.
class TracePoliciesAPI : public testing::HostAPIFixture {
 protected:
  void SetUp() override {
    HostAPIFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked again here before repo and projectID are used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto agent = repo->EBPF.UpsertUnattachedAgent(ctx, projectID, "host-" + std::to_string(made_), "host");
    ASSERT_TRUE(agent) << agent.error().message;
    agentID = *agent;
    policies = project("/host/trace/policies");
    // what the control server would send: the agent's stored list
    pusher->policyBundle = [r = repo](const std::string& agent) {
      // The rows are read on each call, so a pushed document shows the list as stored at that
      // moment. A failed read yields text that is not JSON, which makes the document checks fail
      // instead of passing for an empty list.
      auto rows = r->EBPF.ListTracePoliciesByAgent(domain::Context{}, agent);
      return rows ? TracePolicyBundle(*rows) : std::string("read failed");
    };
  }

  // Reads the table directly, so the expected ids do not depend on the routes under test. The
  // ordering uses the number and not its text, which would put 10 before 9.
  std::string psqlIDs() {
    return db->Psql("SELECT string_agg(policy_id::text, ',' ORDER BY policy_id) FROM ebpf_trace_policies WHERE "
                    "agent_id = '" + agentID + "'");
  }
  // Returns the id the server assigned, or -1 when the answer has none, so a caller's comparison
  // fails too. Fatal assertions need a void function, hence EXPECT here. The name is pasted into
  // the JSON unescaped and must not hold quotes or backslashes.
  int64_t create(const std::string& name) {
    auto r = curl("POST", policies, R"({"name": ")" + name + R"(", "enabled": true})");
    EXPECT_EQ(r.status, 201) << r.body;
    auto d = r.doc();
    return d.is_object() && d.contains("id") ? d["id"].get<int64_t>() : -1;
  }

  std::string agentID, policies;
};

TEST_F(TracePoliciesAPI, IdsComeFromTheHighestStoredOne) {
  auto list = curl("GET", policies);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]") << "never null";

  // The id and created_at in the body must be ignored, while kernel_enforce comes back as
  // kernel_enforce_requested. A match_uid of 0 is a real value, root, and must not be dropped as
  // if unset.
  auto first = curl("POST", policies,
                    R"({"id": 99, "name": "first", "kernel_enforce": true, "created_at": "2000-01-01T00:00:00Z",)"
                    R"( "event_types": ["exec"], "match_uid": 0, "tags": ["t"]})");
  ASSERT_EQ(first.status, 201) << first.body;
  auto d = first.doc();
  EXPECT_EQ(d["id"], 1);
  EXPECT_EQ(d["kernel_enforce_requested"], true);
  EXPECT_NE(d["created_at"], "2000-01-01T00:00:00Z");
  EXPECT_EQ(d["match_uid"], 0);
  EXPECT_EQ(create("second"), 2);
  EXPECT_EQ(create("third"), 3);
  EXPECT_EQ(curl("DELETE", policies + "/3").body, R"({"status":"deleted","policy_id":3})");
  EXPECT_EQ(create("third again"), 3) << "the highest number is reused";
  // Leaves 1 and 3 stored. The next id is the highest plus one, 4, so the gap at 2 stays open;
  // deleting 3 earlier left 2 as the highest and gave 3 out again.
  ASSERT_EQ(curl("DELETE", policies + "/2").status, 200);
  EXPECT_EQ(create("fourth"), 4) << "lower numbers are not";

  auto one = curl("GET", policies + "/1?agent_id=" + agentID);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.doc()["name"], "first");
  EXPECT_EQ(one.doc()["event_types"], json::array({"exec"}));
  EXPECT_EQ(one.doc()["hit_count"], 0);
  EXPECT_EQ(psqlIDs(), "1,3,4");
}

// Twenty distinct ids with lowest 1 and highest 20 can only be 1 to 20 without gaps. A refused
// creation would add -1 and break the check on the lowest.
TEST_F(TracePoliciesAPI, ConcurrentCreationsGetDistinctIds) {
  std::vector<std::thread> clients;
  std::mutex mu;
  std::vector<int64_t> ids;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&, i] {
      int64_t id = create("p" + std::to_string(i));
      // Taken only after the request has returned: holding it around create would run the
      // creations one by one and remove the race being tested.
      std::lock_guard lk(mu);
      ids.push_back(id);
    });
  }
  // Once every thread has been joined, ids can be read without the lock.
  for (auto& c : clients) c.join();
  std::set<int64_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 20u);
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), 20);
  EXPECT_EQ(db->Psql("SELECT count(*), count(DISTINCT policy_id) FROM ebpf_trace_policies WHERE agent_id = '" +
                     agentID + "'"),
            "20|20");
}

TEST_F(TracePoliciesAPI, UpdatesAndRefusals) {
  ASSERT_EQ(create("one"), 1);
  // When path and body disagree, a numeric path id wins: 7 is used and the body's 1 is ignored, so
  // policy 1 stays as it was.
  auto viaPath = curl("PUT", policies + "/7", R"({"id": 1, "name": "seven", "kernel_enforce_requested": true})");
  ASSERT_EQ(viaPath.status, 200) << viaPath.body;
  EXPECT_EQ(viaPath.doc()["id"], 7) << "a path id that is not stored creates the policy";
  EXPECT_EQ(viaPath.doc()["kernel_enforce_requested"], true) << "stored as sent";
  // A path id that is not a number falls back to the body's id, so this renames policy 1 and adds
  // no row.
  auto viaBody = curl("PUT", policies + "/abc", R"({"id": 1, "name": "renamed"})");
  ASSERT_EQ(viaBody.status, 200) << viaBody.body;
  EXPECT_EQ(viaBody.doc()["id"], 1);
  EXPECT_EQ(psqlIDs(), "1,7");
  EXPECT_EQ(db->Psql("SELECT name FROM ebpf_trace_policies WHERE agent_id = '" + agentID + "' AND policy_id = 1"),
            "renamed");

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // GET and DELETE treat the same bad id differently: reading answers 404, deleting 400. The body
  // errors end in a colon because only their start is fixed; what follows is left open.
  const std::vector<Case> cases = {
      {"GET", "/abc", "", 404, "policy not found"},
      {"GET", "/8", "", 404, "policy not found"},
      {"DELETE", "/abc", "", 400, "invalid policy id"},
      {"POST", "", "{broken", 400, "invalid policy body: "},
      {"POST", "", R"({"name": 5})", 400, "invalid policy body: "},
      {"PUT", "/1", "[1]", 400, "invalid policy body: "},
  };
  for (const auto& c : cases) {
    auto r = curl(c.method, policies + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(r.doc()["error"].get<std::string>().rfind(c.error, 0), 0u) << r.body;
  }
  EXPECT_EQ(psqlIDs(), "1,7");
  auto other = curl("GET", policies + "?agent_id=00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(other.status, 404) << "an agent that is not the project's is not found";
  EXPECT_EQ(other.body, R"({"error":"agent not found"})");
}

TEST_F(TracePoliciesAPI, StoreFailuresKeepTheirTextInTheLog) {
  db->Psql("CREATE OR REPLACE FUNCTION refuse_policy() RETURNS trigger LANGUAGE plpgsql AS $$ "
           "BEGIN RAISE EXCEPTION 'secret detail'; END $$");
  // The WHEN clause limits the failure to this test's agent, so inserts for other agents in the
  // shared table still work.
  db->Psql("CREATE TRIGGER refuse_policy_" + std::to_string(made_) +
           " BEFORE INSERT ON ebpf_trace_policies FOR EACH ROW WHEN (NEW.agent_id = '" + agentID +
           "') EXECUTE FUNCTION refuse_policy()");
  auto r = curl("POST", policies, R"({"name": "x"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.doc(), json::parse(R"({"error": "failed to save policy"})"));
  // Policy 3 is not stored, so this PUT has to insert and meets the trigger as well. Comparing the
  // whole document shows that the raised text does not reach the client.
  auto u = curl("PUT", policies + "/3", R"({"name": "x"})");
  EXPECT_EQ(u.status, 500);
  EXPECT_EQ(u.doc(), json::parse(R"({"error": "failed to update policy"})"));
}

TEST_F(TracePoliciesAPI, EveryChangeIsAuditedAndSendsTheWholeList) {
  ASSERT_EQ(create("a"), 1);
  ASSERT_EQ(curl("PUT", policies + "/1", R"({"name": "a2", "enabled": false, "match_uid": 1000})").status, 200);
  // The pushes are counted from the start of the test, so the creation is sent[0] and the update
  // sent[1]. The size is asserted before indexing.
  auto sent = pusher->WaitForPolicyPushes(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].AgentID, agentID);
  EXPECT_EQ(sent[1].ProjectID, projectID);
  // Compared as parsed JSON, so key order does not matter. Unset fields must be present with empty
  // values, and fields outside this set, such as created_at or hit_count, must be absent.
  EXPECT_EQ(json::parse(sent[1].Document),
            json::parse(R"({"trace_policies": [{"id": 1, "name": "a2", "description": "", "enabled": false,)"
                        R"( "event_types": [], "min_severity": "", "match_comm": "", "match_filename": "",)"
                        R"( "match_uid": 1000, "match_dest_port": "", "action": "", "kernel_enforce": false}]})"));
  ASSERT_EQ(curl("DELETE", policies + "/1").status, 200);
  sent = pusher->WaitForPolicyPushes(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].Document, R"({"trace_policies":[]})") << "deleting the last policy clears the agent's list";
  ASSERT_EQ(curl("DELETE", policies + "/9").status, 200) << "deleting a missing id still answers and pushes";
  EXPECT_EQ(pusher->WaitForPolicyPushes(4).size(), 4u);

  // The coalesce is needed because a null target_name would make the whole concatenation null, and
  // string_agg skips nulls. Deletions therefore show an empty name between two colons. Only the
  // creation records kernel_enforce, and deleting the missing id 9 is audited like any other.
  EXPECT_EQ(db->Psql("SELECT string_agg(action || ':' || coalesce(target_name, '') || ':' || metadata::text, ' ' ORDER BY "
                     "created_at, id) FROM agent_audit WHERE project_id = '" + projectID +
                     "' AND target_type = 'trace_policy' AND target_id = '" + agentID +
                     "' AND actor_user_id = '" + user.ID + "' AND user_agent = 'host-test/1'"),
            R"(trace.policy_created:a:{"enabled": true, "policy_id": 1, "policy_name": "a", "kernel_enforce": false} )"
            R"(trace.policy_updated:a2:{"enabled": false, "policy_id": 1, "policy_name": "a2"} )"
            R"(trace.policy_deleted::{"policy_id": 1} trace.policy_deleted::{"policy_id": 9})");
}

}  // namespace
}  // namespace quarn::api
