/*
 * Tests how the store registers, finds, lists and deletes agents, and how it keeps their host
 * facts, desired state and trace policies. Most tests write through the store and then check the
 * row with direct SQL, or write a row by SQL to set up a state and read it through the store. Two
 * tests cover first contacts that collide: one runs many real races, the other forces the order
 * with an open transaction. The trace policy tests share a second fixture with one registered
 * agent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "repository/ebpf_fixture.h"
#include "repository/errors.h"
#include "repository/pg_text.h"

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

namespace quarn::repository::testing {
namespace {

using namespace std::chrono_literals;

class AgentRegistryTest : public EBPFRepoTest {};

TEST_F(AgentRegistryTest, RegisterWithoutKindStoresEbpfAndNoLastSeen) {
  auto a = repo->RegisterAgentKind(ctx, user, project, "fw-1", "secret-key", "");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->Kind, "ebpf");
  EXPECT_FALSE(a->LastSeen);
  EXPECT_EQ(a->ProjectID, project);
  // A NULL last_seen sets apart an agent that was registered but has not yet been heard from.
  EXPECT_EQ(Psql("SELECT kind, last_seen IS NULL FROM agents WHERE id = '" + a->ID + "'"), "ebpf|t");
  // the key is kept nowhere in the row
  EXPECT_EQ(Psql("SELECT count(*) FROM agents WHERE id = '" + a->ID + "' AND row_to_json(agents)::text LIKE "
                 "'%secret-key%'"),
            "0");

  // a second host-less agent of the same project, name and kind is a duplicate
  auto dup = repo->RegisterAgentKind(ctx, user, project, "fw-1", "", "ebpf");
  ASSERT_FALSE(dup);
  // The caller has to be able to tell a duplicate from other failures, so the kind of error is
  // checked and not its text.
  EXPECT_TRUE(IsUniqueViolation(dup.error())) << dup.error().message;
  EXPECT_TRUE(repo->RegisterAgentKind(ctx, user, project, "fw-1", "", "waf")) << "another kind may share the name";
}

// For one host, the kind and the name decide which row is meant. A repeated call must return the
// first ID, and another kind must get a row of its own.
TEST_F(AgentRegistryTest, UpsertAgentForHostFindsOrCreatesOneRow) {
  auto host = newHost("web-1");
  auto first = repo->UpsertAgentForHost(ctx, host, user, project, "host", "");
  ASSERT_TRUE(first) << first.error().message;
  // The first call passed no name and this one passes "host"; both must reach the same row, since
  // a missing name is replaced by the kind.
  auto again = repo->UpsertAgentForHost(ctx, host, user, project, "host", "host");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first) << "an empty name is the kind";
  auto other = repo->UpsertAgentForHost(ctx, host, user, project, "waf", "");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  EXPECT_EQ(Psql("SELECT kind || ':' || name FROM agents WHERE host_id = '" + host + "' ORDER BY kind"),
            "host:host\nwaf:waf");

  // The ID cannot be read as a UUID, so the look-up and the insert both fail, and the error has to
  // reach the caller.
  auto bad = repo->UpsertAgentForHost(ctx, "not-a-uuid", user, project, "host", "");
  EXPECT_FALSE(bad) << "neither found nor created";
}

// Both first contacts of one agent race past the look-up; the conflict clause (host-bound) or
// the re-read after the failed insert (host-less) gives both the same id.
TEST_F(AgentRegistryTest, RacingFirstContactsLeaveOneRow) {
  struct Case {
    const char* what;
    std::function<Result<std::string>(EBPFRepo&, const std::string& name)> upsert;
  };
  auto host = newHost("race");
  std::vector<Case> cases = {
      {"host-bound", [&](EBPFRepo& r, const std::string& n) { return r.UpsertAgentForHost(ctx, host, user, project, "host", n); }},
      {"host-less", [&](EBPFRepo& r, const std::string& n) { return r.UpsertUnattachedAgent(ctx, project, n, "waf"); }},
  };
  // A separate store object on the same pool, so that nothing held inside a single store can put
  // the two calls in order.
  EBPFRepo second(pool);
  for (const auto& c : cases) {
    // A single round may happen to run in sequence, so the race is repeated. Each round uses a new
    // name, since only the first contact for a name can race.
    for (int round = 0; round < 25; ++round) {
      std::string name = std::string(c.what) + "-" + std::to_string(round);
      // Each thread waits until both have arrived, so the two calls start as close together as
      // possible.
      std::latch start(2);
      Result<std::string> a, b;
      // Each thread writes its own result, and both are read only after the joins, so they need no
      // lock.
      std::thread t1([&] { start.arrive_and_wait(); a = c.upsert(*repo, name); });
      std::thread t2([&] { start.arrive_and_wait(); b = c.upsert(second, name); });
      t1.join();
      t2.join();
      ASSERT_TRUE(a) << c.what << ": " << a.error().message;
      ASSERT_TRUE(b) << c.what << ": " << b.error().message;
      EXPECT_EQ(*a, *b) << c.what << " round " << round;
      // Equal IDs alone do not show that no second row was left behind, so the rows are counted
      // too.
      EXPECT_EQ(SQL("SELECT count(*) FROM agents WHERE project_id = '" + project + "' AND name = '" + name + "'"), "1")
          << c.what << " round " << round;
    }
  }
}

// The same race with its order forced: another connection's insert is not yet committed when
// the store looks, so the store's own insert waits on the unique index and then meets the row.
TEST_F(AgentRegistryTest, InsertThatMeetsAnUncommittedTwinReturnsTheTwin) {
  auto host = newHost("forced");
  struct Case {
    // Each case pairs the competing insert, written as SQL, with the store call that must end up
    // at the same row.
    const char* what;
    std::string twinSQL;
    std::function<Result<std::string>()> upsert;
  };
  std::vector<Case> cases = {
      {"host-bound",
       "INSERT INTO agents (user_id, project_id, host_id, name, kind) VALUES ('" + user + "', '" + project + "', '" +
           host + "', 'twin', 'host') RETURNING id",
       [&] { return repo->UpsertAgentForHost(ctx, host, user, project, "host", "twin"); }},
      {"host-less",
       "INSERT INTO agents (user_id, project_id, name, kind) VALUES ('" + user + "', '" + project +
           "', 'twin', 'waf') RETURNING id",
       [&] { return repo->UpsertUnattachedAgent(ctx, project, "twin", "waf"); }},
  };
  for (const auto& c : cases) {
    pqxx::connection other(db_->DSN());
    // While this transaction is open, the store's look-up cannot see the new row, but the row's
    // entry in the unique index already blocks an equal insert.
    pqxx::work tx(other);
    // The text is copied into a string here because the row that owns it is a temporary and is
    // gone after this statement.
    std::string twin = tx.exec1(c.twinSQL)[0].c_str();
    Result<std::string> got;
    // Needs its own thread, because the call blocks until the transaction below ends.
    std::thread store([&] { got = c.upsert(); });
    std::string waiting;
    // Polls until one session of this database waits on a lock. With up to 1000 tries and 10 ms
    // between them, it gives up after about 10 seconds plus the time of the queries.
    for (int i = 0; i < 1000 && waiting != "1"; ++i) {
      waiting = SQL("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                    "wait_event_type = 'Lock'");
      if (waiting != "1") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Must not be a fatal check: returning while the thread is still joinable would end the whole
    // process through std::terminate.
    EXPECT_EQ(waiting, "1") << c.what << ": the store's insert waits for the other transaction";
    // The commit wakes the waiting insert, which now meets a visible row. The store must answer
    // with that row's ID and not with an error.
    tx.commit();
    store.join();
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    EXPECT_EQ(*got, twin) << c.what;
    // The kind is part of the filter because both cases use the name "twin" in the same project.
    EXPECT_EQ(SQL("SELECT count(*) FROM agents WHERE project_id = '" + project + "' AND name = 'twin' AND kind = '" +
                  (std::string(c.what) == "host-bound" ? "host" : "waf") + "'"),
              "1")
        << c.what;
  }
}

// The call names a project but no user, so the store has to take the owner from the project. A
// second user is created to make sure the fixture's own user is not taken instead.
TEST_F(AgentRegistryTest, UpsertUnattachedAgentCreatesWithTheProjectOwner) {
  auto other = NewUser("Owner");
  auto otherProject = NewProject(other);
  // The empty name becomes the kind, which is why the later call with the name "waf" finds this
  // row.
  auto id = repo->UpsertUnattachedAgent(ctx, otherProject, "", "waf");
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(Psql("SELECT user_id::text = '" + other + "', name, kind, host_id IS NULL FROM agents WHERE id = '" + *id +
                 "'"),
            "t|waf|waf|t");
  auto again = repo->UpsertUnattachedAgent(ctx, otherProject, "waf", "waf");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);

  // a host-bound agent of the same name is not the host-less one
  auto host = newHost("bound");
  // Giving the row a host takes it out of the host-less look-up, so the next call must create a
  // new agent although project, name and kind are the same.
  SQL("UPDATE agents SET host_id = '" + host + "' WHERE id = '" + *id + "'");
  auto fresh = repo->UpsertUnattachedAgent(ctx, otherProject, "waf", "waf");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *id);

  // Without a project row there is no owner to take. The error names the step that failed and must
  // still be recognised as "no rows".
  auto missing = repo->UpsertUnattachedAgent(ctx, "00000000-0000-0000-0000-000000000000", "edge", "waf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "resolve project user: no rows in result set");
  EXPECT_TRUE(IsNoRows(missing.error()));
}

TEST_F(AgentRegistryTest, LookupsByName) {
  auto host = insertAgent("edge", "'host'", "now()");
  // Inserted under another name and then renamed, which leaves two agents called "edge": a host
  // agent seen just now and one without a kind seen a day ago.
  auto waf = insertAgent("edge-waf", "NULL", "now() - interval '1 day'");
  SQL("UPDATE agents SET name = 'edge' WHERE id = '" + waf + "'");
  auto ebpf = insertAgent("fw", "'ebpf'", "NULL");
  // The same is done for "fw": one agent never seen, and one of another kind seen just now.
  auto fwSeen = insertAgent("fw-2", "'host'", "now()");
  SQL("UPDATE agents SET name = 'fw' WHERE id = '" + fwSeen + "'");

  // a WAF agent (a NULL kind counts as one) wins over a more recently seen agent of another kind
  auto ref = repo->LookupAgentByName(ctx, project, "edge");
  EXPECT_EQ(ref.ID, waf);
  EXPECT_EQ(ref.Kind, "waf");
  // without a WAF agent the most recently seen one; never-seen rows last
  ref = repo->LookupAgentByName(ctx, project, "fw");
  EXPECT_EQ(ref.ID, fwSeen);
  EXPECT_EQ(ref.Kind, "host");
  // An empty project, an empty name, an unknown name and a malformed project ID all give an empty
  // reference. This look-up returns no error, so callers test for an empty ID.
  for (auto [p, n] : std::vector<std::pair<std::string, std::string>>{
           {"", "edge"}, {project, ""}, {project, "nobody"}, {"not-a-uuid", "edge"}}) {
    auto none = repo->LookupAgentByName(ctx, p, n);
    EXPECT_TRUE(none.ID.empty() && none.Kind.empty()) << p << "/" << n;
  }

  // Uses the same "fw" pair as above, but this variant can report an error, and the two checks
  // below show where it does.
  auto id = repo->LookupAgentIDByName(ctx, project, "fw");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, fwSeen);
  (void)ebpf;
  (void)host;
  // An empty project counts as "nothing to look up" and succeeds with an empty ID, while an
  // unknown name in a real project is a "no rows" error.
  auto empty = repo->LookupAgentIDByName(ctx, "", "fw");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto missing = repo->LookupAgentIDByName(ctx, project, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));

  ASSERT_TRUE(repo->TouchAgentLastSeenByName(ctx, "", "fw"));
  ASSERT_TRUE(repo->TouchAgentLastSeenByName(ctx, project, "fw"));
  // Both agents named "fw" must be fresh, including the one that had never been seen. The touch
  // applies to every row of that name and not only to the one a look-up would choose.
  EXPECT_EQ(Psql("SELECT count(*) FROM agents WHERE name = 'fw' AND project_id = '" + project +
                 "' AND last_seen > now() - interval '1 minute'"),
            "2");
}

TEST_F(AgentRegistryTest, GetAgentReadsMissingValues) {
  // The row has neither project, kind nor host, so each of them is NULL and has to be turned into
  // a default on reading.
  auto noKind = SQL("INSERT INTO agents (user_id, name) VALUES ('" + user + "', 'bare') RETURNING id");
  auto a = repo->GetAgentByID(ctx, noKind);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->Kind, "ebpf");
  EXPECT_EQ(a->ProjectID, "");
  EXPECT_FALSE(a->LastSeen);
  // These two getters return plain strings, so an empty one covers a missing value and, as the
  // check with a malformed ID below shows, a failed read too.
  EXPECT_EQ(repo->GetAgentProjectID(ctx, noKind), "");
  EXPECT_EQ(repo->GetAgentHostID(ctx, noKind), "");

  auto missing = repo->GetAgentByID(ctx, "00000000-0000-0000-0000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
  EXPECT_EQ(repo->GetAgentHostID(ctx, "not-a-uuid"), "");

  auto host = newHost("h");
  ASSERT_TRUE(repo->LinkAgentToHost(ctx, noKind, host));
  EXPECT_EQ(repo->GetAgentHostID(ctx, noKind), host);
  auto other = newHost("h2");
  // Linking fills in a host only where there is none, so this call succeeds without changing the
  // row. SetAgentHostID further down does overwrite.
  ASSERT_TRUE(repo->LinkAgentToHost(ctx, noKind, other));
  EXPECT_EQ(repo->GetAgentHostID(ctx, noKind), host) << "linking keeps an existing host";
  ASSERT_TRUE(repo->SetAgentHostID(ctx, noKind, other));
  EXPECT_EQ(repo->GetAgentHostID(ctx, noKind), other);
}

TEST_F(AgentRegistryTest, OnlineMeansSeenWithinThreeHundredSeconds) {
  auto host = newHost("clocked");
  auto id = repo->UpsertAgentForHost(ctx, host, user, project, "host", "");
  ASSERT_TRUE(id);
  // The time is taken from the test clock and not from the database's now(), because the store
  // compares last_seen with the clock it was given.
  SQL("UPDATE agents SET last_seen = '" + TimestampParam(clock.Now()) + "' WHERE id = '" + *id + "'");
  struct Case {
    std::chrono::seconds after;
    bool online;
  };
  // The limit itself still counts as online: 300 s after the last contact the agent is online, and
  // at 301 s it is not.
  for (auto c : {Case{0s, true}, Case{300s, true}, Case{301s, false}}) {
    // Each case gets its own clock, set from the fixture's unchanged time, so the offsets do not
    // add up from case to case.
    ManualClock at(clock.Now() + c.after);
    EBPFRepo r(pool, EBPFRepoOptions{at.AsClock()});
    auto byUser = r.ListAgentsForUser(ctx, "", project, "");
    ASSERT_TRUE(byUser) << byUser.error().message;
    ASSERT_EQ(byUser->size(), 1u);
    EXPECT_EQ(byUser->front().IsOnline, c.online) << c.after.count() << " s";
    auto byHost = r.ListAgentsByHost(ctx, host);
    ASSERT_TRUE(byHost);
    ASSERT_EQ(byHost->size(), 1u);
    EXPECT_EQ(byHost->front().IsOnline, c.online) << c.after.count() << " s";
  }
  // An agent never seen has no age to compare and must read as offline.
  SQL("UPDATE agents SET last_seen = NULL WHERE id = '" + *id + "'");
  auto never = repo->ListAgentsByHost(ctx, host);
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->front().IsOnline);
}

TEST_F(AgentRegistryTest, ListAgentsForUserAppliesEachFilterGiven) {
  // Some of the calls below set no filter or only a kind, and would also return agents left by
  // other tests, so this test needs a database of its own.
  Fresh("agents_filters");
  if (IsSkipped() || HasFatalFailure()) return;
  // The user, project and store of the earlier SetUp belong to the previous database and have to
  // be made again.
  setUpStore();
  struct Row {
    std::string id, user, project, kind;
  };
  std::vector<Row> rows;
  std::vector<std::string> users = {user, NewUser("Bea")};
  std::vector<std::string> projects = {project, NewProject(users[0])};
  int n = 0;
  for (const auto& u : users)
    for (const auto& p : projects)
      for (std::string k : {"waf", "host"}) {
        // created one second apart, so the newest-first order is known
        auto id = SQL("INSERT INTO agents (user_id, project_id, name, kind, created_at) VALUES ('" + u + "', '" + p +
                      "', 'a" + std::to_string(n) + "', '" + k + "', now() + interval '" + std::to_string(n) +
                      " seconds') RETURNING id");
        // Two users, two projects and two kinds give eight rows, kept here in order of creation so
        // that the expected lists can be worked out from them.
        rows.push_back({id, u, p, k});
        ++n;
      }
  // Each bit switches on one filter: 1 the user, 2 the project, 4 the kind. Mask 5 asks for the
  // second user and "host" in any project, which leaves a7 and a5, in that order.
  for (int mask = 0; mask < 8; ++mask) {
    std::string u = mask & 1 ? users[1] : "", p = mask & 2 ? projects[1] : "", k = mask & 4 ? "host" : "";
    std::vector<std::string> want;
    // Walks backwards because later rows have later creation times and the store lists the newest
    // first.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if ((u.empty() || it->user == u) && (p.empty() || it->project == p) && (k.empty() || it->kind == k)) {
        want.push_back(it->id);
      }
    }
    auto got = repo->ListAgentsForUser(ctx, u, p, k);
    ASSERT_TRUE(got) << "mask " << mask << ": " << got.error().message;
    std::vector<std::string> ids;
    for (const auto& a : *got) ids.push_back(a.ID);
    EXPECT_EQ(ids, want) << "mask " << mask;
  }
  auto none = repo->ListAgentsForUser(ctx, "00000000-0000-0000-0000-000000000000", "", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // a row without a kind cannot be listed
  SQL("INSERT INTO agents (user_id, name) VALUES ('" + users[0] + "', 'kindless')");
  // One such row makes the whole call fail; it is not left out silently. The error text has to
  // mention the column so that the cause can be found.
  auto broken = repo->ListAgentsForUser(ctx, users[0], "", "");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("kind"), std::string::npos) << broken.error().message;
}

// Puts three agents on one host (WAF, host and one without a kind) and compares how each list
// method selects, orders and fills its rows.
TEST_F(AgentRegistryTest, ListsReadHostFactsAndPorts) {
  auto host = newHost("facts");
  auto id = *repo->UpsertAgentForHost(ctx, host, user, project, "waf", "");
  auto hostAgent = *repo->UpsertAgentForHost(ctx, host, user, project, "host", "");
  // Written by SQL because the store's own calls put a kind in the row.
  auto kindless = SQL("INSERT INTO agents (user_id, project_id, host_id, name) VALUES ('" + user + "', '" + project +
                      "', '" + host + "', 'old') RETURNING id");
  SQL("UPDATE agents SET proxy_listen_port = 8081 WHERE id = '" + id + "'");
  AgentHostInfoRow info;
  info.Raw = R"({"hostname":"web-1","cpu":4})";
  info.Hostname = "web-1";
  info.OS = "debian";
  info.CPUCount = 4;
  info.MemoryTotal = 8 << 20;
  // Given in Unix seconds; the check below expects the same moment back as a time point.
  info.BootUnix = 1'700'000'000;
  info.Version = "1.2.3";
  ASSERT_TRUE(repo->UpdateAgentHostInfo(ctx, id, info));

  auto listed = repo->ListAgentsForUser(ctx, user, project, "waf");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const auto& a = listed->front();
  EXPECT_EQ(a.HostID, host);
  EXPECT_EQ(a.Hostname, "web-1");
  EXPECT_EQ(a.HostOS, "debian");
  EXPECT_EQ(a.HostCPUCount, 4);
  // The architecture was not set above, and the missing value reads back as an empty string.
  EXPECT_EQ(a.HostArch, "");
  EXPECT_EQ(a.HostBootTime, TimePoint(std::chrono::seconds(1'700'000'000)));
  EXPECT_TRUE(a.HostUpdatedAt);
  EXPECT_EQ(a.ProxyListenPort, std::optional<int64_t>(8081));
  // Compared after parsing, so that differences in spacing or key order do not matter.
  EXPECT_EQ(nlohmann::json::parse(a.HostInfo), nlohmann::json::parse(info.Raw));

  // by host: every kind, ordered by kind with a missing kind read as "host"; no proxy port here
  auto byHost = repo->ListAgentsByHost(ctx, host);
  ASSERT_TRUE(byHost);
  std::vector<std::string> kinds;
  // Two of the rows show the kind "host", so the start of the ID is added to tell them apart.
  for (const auto& x : *byHost) kinds.push_back(x.Kind + ":" + x.ID.substr(0, 8));
  EXPECT_EQ(kinds, (std::vector<std::string>{"host:" + kindless.substr(0, 8), "host:" + hostAgent.substr(0, 8),
                                             "waf:" + id.substr(0, 8)}));
  EXPECT_FALSE(byHost->back().ProxyListenPort);

  // non-WAF lists leave out "waf" and kind-less rows, seen newest first, never-seen last
  SQL("UPDATE agents SET last_seen = now() WHERE id = '" + hostAgent + "'");
  auto ebpf = registered("fw");
  auto nonWAF = repo->ListNonWAFAgentsByHost(ctx, host);
  ASSERT_TRUE(nonWAF);
  ASSERT_EQ(nonWAF->size(), 1u);
  EXPECT_EQ(nonWAF->front().ID, hostAgent);
  // This list leaves the kind unset even though the row has one, so callers must not rely on it.
  EXPECT_EQ(nonWAF->front().Kind, "");
  auto byProject = repo->ListAgentsByProject(ctx, project);
  ASSERT_TRUE(byProject);
  // Of the project's four agents, the WAF agent and the one without a kind are left out.
  ASSERT_EQ(byProject->size(), 2u);
  EXPECT_EQ((*byProject)[0].ID, hostAgent);
  EXPECT_EQ((*byProject)[1].ID, ebpf);
  auto byUser = repo->ListAgentsByUser(ctx, user);
  ASSERT_TRUE(byUser);
  EXPECT_EQ(byUser->size(), 2u);
}

// Reports twice, the second time with empty facts, to show which columns keep their old value and
// which are cleared.
TEST_F(AgentRegistryTest, UpdateAgentHostInfo) {
  auto id = registered("facts");
  AgentHostInfoRow info;
  info.Raw = R"({"a":1})";
  info.Hostname = "first";
  info.Version = "1.0";
  info.CPUCount = 2;
  info.VirtType = "kvm";
  ASSERT_TRUE(repo->UpdateAgentHostInfo(ctx, id, info));
  // An empty hostname or version leaves the stored one in place, while an empty virtualisation
  // type, a CPU count of 0 and a boot time of 0 are stored as NULL.
  info.Hostname = "";
  info.Version = "";
  info.CPUCount = 0;
  info.VirtType = "";
  info.BootUnix = 0;
  ASSERT_TRUE(repo->UpdateAgentHostInfo(ctx, id, info));
  EXPECT_EQ(Psql("SELECT hostname, version, host_cpu_count IS NULL, host_virt IS NULL, host_boot_time IS NULL, "
                 "last_seen IS NOT NULL, host_updated_at IS NOT NULL FROM agents WHERE id = '" + id + "'"),
            "first|1.0|t|t|t|t|t");

  // The raw document has to be valid JSON, and an empty string is not. The hostname changes in the
  // same call to show that no part of a refused update is written.
  for (std::string raw : {"", "{not json"}) {
    info.Raw = raw;
    info.Hostname = "changed";
    EXPECT_FALSE(repo->UpdateAgentHostInfo(ctx, id, info)) << raw;
  }
  EXPECT_EQ(Psql("SELECT hostname FROM agents WHERE id = '" + id + "'"), "first") << "a refused update changes nothing";
}

TEST_F(AgentRegistryTest, GetAgentHostInfoFallsBackToTheProjectsHostAgent) {
  // A WAF agent that has reported nothing, in a project with no host agent yet, so there is
  // nothing to fall back to.
  auto waf = registered("edge", "waf");
  auto missing = repo->GetAgentHostInfo(ctx, waf);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));

  auto older = registered("h1", "host");
  auto newer = registered("h2", "host");
  // Both host agents carry a document, and only their contact times differ, so the result shows
  // that the most recently seen one is chosen.
  SQL("UPDATE agents SET host_info = '{\"from\":\"older\"}', last_seen = now() - interval '1 hour' WHERE id = '" +
      older + "'");
  SQL("UPDATE agents SET host_info = '{\"from\":\"newer\"}', last_seen = now() WHERE id = '" + newer + "'");
  auto fallback = repo->GetAgentHostInfo(ctx, waf);
  ASSERT_TRUE(fallback) << fallback.error().message;
  EXPECT_EQ(nlohmann::json::parse(*fallback)["from"], "newer");

  // Once the agent has a document of its own, that one wins over the project's host agents.
  SQL("UPDATE agents SET host_info = '{\"from\":\"own\"}' WHERE id = '" + waf + "'");
  auto own = repo->GetAgentHostInfo(ctx, waf);
  ASSERT_TRUE(own);
  EXPECT_EQ(nlohmann::json::parse(*own)["from"], "own");
}

TEST_F(AgentRegistryTest, DeleteAgentOnlyForItsOwner) {
  auto id = registered("mine");
  auto stranger = NewUser("Eve");
  // The delete matches on the ID and the user together, so to a stranger the agent looks as if it
  // did not exist.
  auto refused = repo->DeleteAgent(ctx, id, stranger);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsNoRows(refused.error()));
  EXPECT_EQ(Psql("SELECT count(*) FROM agents WHERE id = '" + id + "'"), "1");
  ASSERT_TRUE(repo->DeleteAgent(ctx, id, user));
  EXPECT_EQ(Psql("SELECT count(*) FROM agents WHERE id = '" + id + "'"), "0");
  // Deleting is not silent on repetition: the second call finds no row and says so.
  auto again = repo->DeleteAgent(ctx, id, user);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsNoRows(again.error()));

  // host-less agents of a hostname go; a host-bound one of that hostname stays
  auto loose = registered("loose");
  auto bound = registered("bound");
  SQL("UPDATE agents SET hostname = 'web-9' WHERE id IN ('" + loose + "', '" + bound + "')");
  SQL("UPDATE agents SET host_id = '" + newHost("web-9") + "' WHERE id = '" + bound + "'");
  // An empty hostname is accepted without an error.
  ASSERT_TRUE(repo->DeleteUnattachedAgentsByHostname(ctx, project, ""));
  ASSERT_TRUE(repo->DeleteUnattachedAgentsByHostname(ctx, project, "web-9"));
  EXPECT_EQ(Psql("SELECT name FROM agents WHERE hostname = 'web-9' AND project_id = '" + project + "'"), "bound");
}

TEST_F(AgentRegistryTest, CallbackAddressIsNeverKept) {
  auto id = registered("cb");
  // The call succeeds and marks the agent as seen, but the address itself is dropped, so both ways
  // of reading it give an empty string.
  ASSERT_TRUE(repo->UpdateAgentCallbackURL(ctx, id, "http://198.51.100.1:9000/hook"));
  auto a = repo->GetAgentByID(ctx, id);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->LastSeen);
  EXPECT_EQ(a->CallbackURL, "");
  auto url = repo->GetAgentCallbackURL(ctx, id);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "");
}

// Covers a new agent, two writes in a row, a document that is not valid JSON, and an agent that
// does not exist.
TEST_F(AgentRegistryTest, DesiredState) {
  auto id = registered("ds");
  auto empty = repo->GetDesiredState(ctx, id);
  EXPECT_EQ(empty.Document, "{}");
  EXPECT_FALSE(empty.Err);

  std::string doc = R"({"blocklist": [{"ip": "203.0.113.9", "ttl_ms": 0}], "trace_config": {}})";
  ASSERT_TRUE(repo->SetDesiredState(ctx, id, doc));
  EXPECT_EQ(repo->GetDesiredState(ctx, id).Document, doc) << "read back as written";
  ASSERT_TRUE(repo->SetDesiredState(ctx, id, R"({"geo": []})"));
  EXPECT_EQ(repo->GetDesiredState(ctx, id).Document, R"({"geo": []})") << "replaced whole, not merged";
  EXPECT_FALSE(repo->SetDesiredState(ctx, id, "{broken"));

  auto missing = repo->GetDesiredState(ctx, "00000000-0000-0000-0000-000000000000");
  // The document is "{}" here as well, just as for an agent with nothing set. Only Err tells the
  // two apart, so a caller must look at it before using the document.
  EXPECT_EQ(missing.Document, "{}");
  ASSERT_TRUE(missing.Err);
  EXPECT_TRUE(IsNoRows(*missing.Err));
  ASSERT_TRUE(repo->SetDesiredState(ctx, "00000000-0000-0000-0000-000000000000", "{}")) << "a missing row is no error";
}

// Adds one registered host agent, whose ID the helpers below put into each policy and use for each
// listing.
class TracePolicyTest : public EBPFRepoTest {
 protected:
  void SetUp() override {
    EBPFRepoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Goes through the base fixture's helper, so a failed registration leaves the ID empty and is
    // recorded as a failure.
    agent = registered("traced", "host");
  }

  // Builds a policy in memory; without a number the optional stays empty. The lists and match
  // fields are left unset on purpose, as one test checks how they are stored.
  TracePolicyRow policy(const std::string& name, std::optional<int64_t> id) {
    TracePolicyRow p;
    p.AgentID = agent;
    p.PolicyID = id;
    p.Name = name;
    p.Enabled = true;
    p.Action = "alert";
    return p;
  }

  // Turns each row into "number:name:hits", with "-" for a missing number, so that order, identity
  // and count can be compared at once. For example, policy 7 named "shell" with 5 hits reads
  // "7:shell:5".
  std::vector<std::string> listed() {
    auto rows = repo->ListTracePoliciesByAgent(ctx, agent);
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) {
        out.push_back((r.PolicyID ? std::to_string(*r.PolicyID) : "-") + ":" + r.Name + ":" +
                      std::to_string(r.HitCount));
      }
    }
    return out;
  }

  std::string agent;
};

TEST_F(TracePolicyTest, UpsertUpdatesByPolicyIDOrInserts) {
  EXPECT_EQ(repo->NextTracePolicyID(ctx, agent), 1);
  auto unnumbered = repo->UpsertTracePolicy(ctx, policy("loose", std::nullopt));
  ASSERT_TRUE(unnumbered) << unnumbered.error().message;
  EXPECT_EQ(repo->NextTracePolicyID(ctx, agent), 1) << "rows without a number do not count";

  auto p = policy("shell", 7);
  p.EventTypes = {"execve", "connect"};
  // Larger than 2,147,483,647, the highest signed 32-bit value, so it would be lost or refused if
  // the user ID were handled as a signed 32-bit number.
  p.MatchUID = 4'000'000'000u;
  p.Tags = {"T1059"};
  p.KernelEnforce = true;
  auto inserted = repo->UpsertTracePolicy(ctx, p);
  ASSERT_TRUE(inserted) << inserted.error().message;
  ASSERT_TRUE(repo->UpsertTracePolicy(ctx, policy("one", 1)));
  ASSERT_TRUE(repo->UpsertTracePolicy(ctx, policy("two", 2)));
  // The next number is the highest one plus one, 7 + 1 = 8; the gap from 3 to 6 is not filled.
  EXPECT_EQ(repo->NextTracePolicyID(ctx, agent), 8);

  // Gives the row a hit count and an old change time, so the update can be seen to keep the first
  // and renew the second.
  SQL("UPDATE ebpf_trace_policies SET hit_count = 5, updated_at = now() - interval '1 hour' WHERE id = '" + *inserted +
      "'");
  auto changed = policy("shell-renamed", 7);
  changed.Enabled = false;
  auto updated = repo->UpsertTracePolicy(ctx, changed);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, *inserted) << "the row of that policy id is updated";
  // Rows come in order of their number, with unnumbered ones last. The renamed policy still has
  // its 5 hits, so an upsert does not reset the count.
  EXPECT_EQ(listed(), (std::vector<std::string>{"1:one:0", "2:two:0", "7:shell-renamed:5", "-:loose:0"}));
  // The update replaces the whole policy: the event types, tags and user ID set by the first write
  // are gone because the new version does not have them.
  EXPECT_EQ(Psql("SELECT enabled, event_types::text, tags::text, match_uid IS NULL, updated_at > now() - "
                 "interval '1 minute' FROM ebpf_trace_policies WHERE id = '" + *inserted + "'"),
            "f|[]|[]|t|t")
      << "absent lists are stored as empty arrays";

  auto rows = repo->ListTracePoliciesByAgent(ctx, agent);
  ASSERT_TRUE(rows);
  // Writes the full policy once more, since the update above had emptied its lists.
  ASSERT_TRUE(repo->UpsertTracePolicy(ctx, p));
  rows = repo->ListTracePoliciesByAgent(ctx, agent);
  // Index 2 is policy 7, after policies 1 and 2. The reference points into rows and must not be
  // used once rows is assigned again below.
  const auto& shell = (*rows)[2];
  EXPECT_EQ(shell.EventTypes, (std::vector<std::string>{"execve", "connect"}));
  EXPECT_EQ(shell.MatchUID, std::optional<uint32_t>(4'000'000'000u));
  EXPECT_EQ(shell.Tags, (std::vector<std::string>{"T1059"}));
  EXPECT_TRUE(shell.KernelEnforce);

  // Stores an object where a list belongs; the listing must still succeed and treat the field as
  // empty.
  SQL("UPDATE ebpf_trace_policies SET event_types = '{\"not\":\"a list\"}' WHERE id = '" + *inserted + "'");
  rows = repo->ListTracePoliciesByAgent(ctx, agent);
  ASSERT_TRUE(rows);
  EXPECT_TRUE((*rows)[2].EventTypes.empty()) << "a stored value that is no list reads as none";

  auto count = repo->CountTracePolicies(ctx, agent);
  ASSERT_TRUE(count);
  // Policies 1, 2 and 7 and the one without a number, which is counted here although it plays no
  // part in choosing the next number.
  EXPECT_EQ(*count, 4);
  ASSERT_TRUE(repo->DeleteTracePolicyByPolicyID(ctx, agent, 7));
  // No policy has this number; deleting it is not an error and removes nothing.
  ASSERT_TRUE(repo->DeleteTracePolicyByPolicyID(ctx, agent, 99));
  EXPECT_EQ(listed(), (std::vector<std::string>{"1:one:0", "2:two:0", "-:loose:0"}));
  EXPECT_EQ(repo->NextTracePolicyID(ctx, "not-a-uuid"), 1) << "1 on any error";
}

TEST_F(TracePolicyTest, HitCounts) {
  ASSERT_TRUE(repo->UpsertTracePolicy(ctx, policy("one", 1)));
  // Two policies share the name "dup", one with a number and one without, to show what matching by
  // name does.
  ASSERT_TRUE(repo->UpsertTracePolicy(ctx, policy("dup", 40)));
  ASSERT_TRUE(repo->UpsertTracePolicy(ctx, policy("dup", std::nullopt)));

  // The number matches, so the name is not needed: 3 hits, and then 2 with an empty name, make 5.
  ASSERT_TRUE(repo->IncrementTracePolicyHitCount(ctx, agent, 1, "one", 3));
  ASSERT_TRUE(repo->IncrementTracePolicyHitCount(ctx, agent, 1, "", 2));
  EXPECT_EQ(listed(), (std::vector<std::string>{"1:one:5", "40:dup:0", "-:dup:0"}));

  // an unknown number with an empty name changes nothing
  ASSERT_TRUE(repo->IncrementTracePolicyHitCount(ctx, agent, 9, "", 4));
  EXPECT_EQ(listed(), (std::vector<std::string>{"1:one:5", "40:dup:0", "-:dup:0"}));
  // an unknown number with a name: every row of that name counts and takes the number
  ASSERT_TRUE(repo->IncrementTracePolicyHitCount(ctx, agent, 9, "dup", 4));
  // Both rows now carry the number 9, so a policy number does not have to be unique within an
  // agent.
  EXPECT_EQ(listed(), (std::vector<std::string>{"1:one:5", "9:dup:4", "9:dup:4"}));

  // Sets totals and does not add to them: policy 1 goes from 5 to 100, and both rows numbered 9 go
  // from 4 to 7. The unknown number 77 is passed over without an error.
  ASSERT_TRUE(repo->UpdateTracePolicyHitCounts(ctx, agent, {{1, 100}, {9, 7}, {77, 1}}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"1:one:100", "9:dup:7", "9:dup:7"}));
  // The value is above the largest signed 64-bit number, 2^63 - 1, and the call has to report
  // failure.
  EXPECT_FALSE(repo->UpdateTracePolicyHitCounts(ctx, agent, {{1, UINT64_MAX}}));

  auto rows = repo->ListTracePoliciesByAgent(ctx, agent);
  ASSERT_TRUE(rows);
  // The row is found by its own ID and not by its policy number, because the number is among the
  // values being replaced: it changes from 1 to 3.
  ASSERT_TRUE(repo->UpdateTracePolicyAfterResync(ctx, rows->front().ID, 3, true, true, false, "kernel"));
  EXPECT_EQ(Psql("SELECT policy_id, kernel_enforce, kernel_enforce_requested, auto_downgraded, enforcement_mode FROM "
                 "ebpf_trace_policies WHERE id = '" + rows->front().ID + "'"),
            "3|t|t|f|kernel");
}

}  // namespace
}  // namespace quarn::repository::testing
