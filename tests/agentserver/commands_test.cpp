// Commands down the registered streams and the fleet views, against python3-grpcio stand-in
// agents: who gets what, with which ids and payloads.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/v1/agent_control.grpc.pb.h"
#include "agentserver/control_fixture.h"
#include "agentserver/payloads.h"

namespace quarn::agentserver {
namespace {

using namespace std::chrono_literals;
using namespace controltest;
using json = nlohmann::json;

class AgentCommandsTest : public ControlServerTest {
 protected:
  // A connected stand-in that stays until finish(); registered when this returns.
  struct Connected {
    std::string name;
    Credential cred;
    std::unique_ptr<PyAgent> proc;
    // The server messages after the Welcome (and a WAF agent's "init-" bundle), once it ended.
    std::vector<json> commands;
  };

  // Returns once the stream is registered, so a command issued next can reach this agent. The
  // reference stays valid when more agents connect, because the vector holds pointers and growing
  // it does not move the Connected objects.
  Connected& connect(const std::string& name, const std::string& kind, const std::string& version = "1.0.0",
                     const std::string& projectID = "") {
    auto c = std::make_unique<Connected>();
    c->name = name;
    // its own certificate files, also for a same-named agent of another project
    c->cred = credential(name + (projectID.empty() ? "" : "-" + projectID), true, projectID);
    c->proc = agent(&c->cred, json::array({hello(name, kind, "", "box-" + name, version)}), 1, true);
    EXPECT_FALSE(c->proc->ready().is_null()) << name;
    // Expects one stream per earlier connect call plus this one. A stream opened in another way,
    // or one that has ended, would make this wait fail.
    size_t want = connected_.size() + 1;
    EXPECT_TRUE(waitLong([&] { return srv->StreamCount() == want; })) << name;
    connected_.push_back(std::move(c));
    return *connected_.back();
  }

  // Ends every stand-in and keeps what each was sent after its session began.
  void finishAll() {
    // Filters out what a session receives on its own at the start, so that commands[0] is the
    // first message the test itself caused.
    for (auto& c : connected_) {
      auto r = c->proc->finish();
      EXPECT_EQ(r.value("code", ""), "OK") << c->name << " " << r.dump();
      for (const auto& m : r.value("received", json::array())) {
        if (m.contains("welcome")) continue;
        if (m.contains("bundle") && m["bundle"]["command_id"].get<std::string>().starts_with("init-")) continue;
        c->commands.push_back(m);
      }
    }
  }

  // A name is unique just within a project here, since one test uses web-1 in two of them. The
  // project id therefore takes part in the lookup.
  std::string agentID(const std::string& name, const std::string& projectID = "") {
    return Psql("SELECT id FROM agents WHERE project_id = '" + (projectID.empty() ? project : projectID) +
                "' AND name = '" + name + "'");
  }

  static std::string commandID(const json& m) {
    // Gives the id of whichever of the three command kinds the message holds. Another kind yields
    // an empty id, which then shows up as a mismatch in the prefix lists.
    for (const char* kind : {"bundle", "fetch_security_data", "self_update"})
      if (m.contains(kind)) return m[kind]["command_id"];
    return "";
  }
  // "push-1765...": the prefix, and whether the rest is a nanosecond time of today.
  static std::string prefixOf(const std::string& id) {
    // Splits at the last dash because a prefix may contain dashes itself: "trace-policy-push-"
    // followed by digits gives "trace-policy-push-".
    auto dash = id.rfind('-');
    if (dash == std::string::npos) return id;
    auto digits = id.substr(dash + 1);
    // Nanoseconds since 1970 have had 19 digits since 2001, while seconds have 10. An id ending in
    // seconds would come out as "push-?" and fail the comparison.
    bool nanos = digits.size() >= 19 && digits.find_first_not_of("0123456789") == std::string::npos;
    return id.substr(0, dash + 1) + (nanos ? "" : "?");
  }
  static std::vector<std::string> prefixes(const Connected& c) {
    std::vector<std::string> out;
    for (const auto& m : c.commands) out.push_back(prefixOf(commandID(m)));
    return out;
  }

  std::vector<std::unique_ptr<Connected>> connected_;
};

TEST_F(AgentCommandsTest, WithoutStreamsNothingIsSent) {
  // a host agent with a policy but no session
  auto stored = repo->EBPF.UpsertUnattachedAgent(ctx, project, "offline", "host");
  ASSERT_TRUE(stored);
  // Gives the trace policy push at the end of the test something to read, so that the absent
  // session is what keeps it from being sent.
  repository::TracePolicyRow p;
  p.AgentID = *stored;
  p.PolicyID = 1;
  p.Name = "shells";
  ASSERT_TRUE(repo->EBPF.UpsertTracePolicy(ctx, p));

  struct Case {
    const char* what;
    AgentCommands* commands;
  };
  // Both implementations must answer alike: counts of 0, false, empty texts and empty maps. The
  // pushes without a result just have to return.
  for (const auto& c : std::vector<Case>{{"control server without streams", srv.get()},
                                         {"no control server", NoAgentCommands().get()}}) {
    SCOPED_TRACE(c.what);
    c.commands->PushBundleToProject(project);
    c.commands->PushUnblockToAgent(project, *stored, {{"blockpolicy", "", "203.0.113.9"}});
    EXPECT_EQ(c.commands->BroadcastFetchSecurityData({"geoip"}, true), 0);
    EXPECT_EQ(c.commands->BroadcastSelfUpdate("1.2.0", "https://updates.test/a", "ab", ""), 0);
    // The agent exists in the database, yet the answer is false, because what counts is a
    // connected stream.
    EXPECT_FALSE(c.commands->PushSelfUpdateToAgent(*stored, "1.2.0", "https://updates.test/a", "ab"));
    EXPECT_EQ(c.commands->GetConnectedVersionByKind("waf"), "");
    EXPECT_EQ(c.commands->GetConnectedVersionByKind("host"), "");
    EXPECT_TRUE(c.commands->GetConnectedAgentsByKind("waf").empty());
    EXPECT_TRUE(c.commands->GetAgentComponentStatus().empty());
    EXPECT_TRUE(c.commands->GetAgentComponentStatusPerAgent().empty());
  }
  // These two calls give no result to compare. They must simply return when the agent has no
  // stream.
  srv->PushTracePoliciesViaGRPC(*stored, project);
  srv->SendEBPFStateViaGRPC(*stored, project, R"({"blocklist":[]})");
}

TEST_F(AgentCommandsTest, VersionsKindsAndSelfUpdates) {
  auto& a = connect("waf-a", "waf", "1.2.0");
  // A version may come with a name and a slash in front: "build/1.2.0" is reported as 1.2.0 and
  // "host/2.0.0" as 2.0.0. The empty version of the next agent is reported as "dev".
  auto& b = connect("waf-b", "waf", "build/1.2.0");
  auto& c = connect("waf-c", "waf", "");
  auto& h = connect("host-h", "ebpf", "host/2.0.0");

  EXPECT_EQ(srv->GetConnectedVersionByKind("waf"), "1.2.0");
  EXPECT_EQ(srv->GetConnectedVersionByKind("host"), "2.0.0") << "an ebpf session counts as host";
  // The session that said hello as ebpf is filed under host, so asking for ebpf finds nobody.
  EXPECT_EQ(srv->GetConnectedVersionByKind("ebpf"), "");
  std::map<std::string, std::string> waf;
  for (const auto& i : srv->GetConnectedAgentsByKind("waf")) waf[i.Name] = i.Version;
  EXPECT_EQ(waf, (std::map<std::string, std::string>{{"waf-a", "1.2.0"}, {"waf-b", "1.2.0"}, {"waf-c", "dev"}}));
  auto hosts = srv->GetConnectedAgentsByKind("host");
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].Name, "host-h");

  // The result is the number of streams reached: three waf agents, then all four for an empty
  // kind, then the single host.
  EXPECT_EQ(srv->BroadcastSelfUpdate("3.0.0", "https://updates.test/waf", "aa11", "waf"), 3);
  EXPECT_EQ(srv->BroadcastSelfUpdate("3.0.1", "https://updates.test/all", "bb22", ""), 4);
  EXPECT_EQ(srv->BroadcastSelfUpdate("3.0.2", "https://updates.test/host", "cc33", "host"), 1);
  EXPECT_TRUE(srv->PushSelfUpdateToAgent(agentID("waf-b"), "3.0.3", "https://updates.test/b", "dd44"));
  EXPECT_TRUE(srv->PushSelfUpdateToAgent(agentID("host-h"), "3.0.4", "https://updates.test/h", "ee55"));
  EXPECT_FALSE(srv->PushSelfUpdateToAgent("00000000-0000-0000-0000-000000000000", "9", "u", "s"));
  EXPECT_EQ(srv->BroadcastFetchSecurityData({"geoip-country", "crs"}, true), 4);
  EXPECT_EQ(srv->BroadcastFetchSecurityData({}, false), 4);
  finishAll();

  auto versions = [](const Connected& x) {
    std::vector<std::string> v;
    // Keeps just the self updates, in the order they arrived, since the fetch commands have no
    // version to compare.
    for (const auto& m : x.commands)
      if (m.contains("self_update")) v.push_back(m["self_update"]["version"]);
    return v;
  };
  // The checks below index into these lists, so an empty one has to end the test here.
  for (const auto* x : {&a, &b, &c, &h}) ASSERT_FALSE(x->commands.empty()) << x->name;
  // Agent a gets the waf broadcast 3.0.0 and the general one 3.0.1. It misses 3.0.2, which is for
  // hosts, and the two updates addressed to other agents.
  EXPECT_EQ(versions(a), (std::vector<std::string>{"3.0.0", "3.0.1"}));
  EXPECT_EQ(versions(b), (std::vector<std::string>{"3.0.0", "3.0.1", "3.0.3"}));
  EXPECT_EQ(versions(c), (std::vector<std::string>{"3.0.0", "3.0.1"}));
  EXPECT_EQ(versions(h), (std::vector<std::string>{"3.0.1", "3.0.2", "3.0.4"}));
  // Three updates and two fetches arrive in the order they were issued. This is an ASSERT because
  // commands[3] and commands[4] are read further down.
  ASSERT_EQ(prefixes(h), (std::vector<std::string>{"upd-", "upd-", "upd-", "fsd-", "fsd-"})) << json(h.commands).dump();

  ASSERT_EQ(prefixes(b), (std::vector<std::string>{"upd-", "upd-", "upd-", "fsd-", "fsd-"}));
  const auto& upd = b.commands[2]["self_update"];
  EXPECT_EQ(upd["download_url"], "https://updates.test/b");
  EXPECT_EQ(upd["sha256"], "dd44");
  // one message per call: every stream of a broadcast sees the same id
  std::set<std::string> ids;
  // The first command of each waf agent is the 3.0.0 broadcast, so a set with one id means that
  // all three saw the same one.
  for (const auto* x : {&a, &b, &c}) ids.insert(commandID(x->commands[0]));
  EXPECT_EQ(ids.size(), 1u);
  const auto& fsd = h.commands[3]["fetch_security_data"];
  EXPECT_EQ(fsd["components"], "geoip-country,crs");
  EXPECT_EQ(fsd["force"], true);
  // Protobuf's JSON form leaves out a text field that is empty, so the key is absent instead of
  // holding "".
  EXPECT_FALSE(h.commands[4]["fetch_security_data"].contains("components")) << "empty list, empty text";
}

TEST_F(AgentCommandsTest, PushesReachTheStreamsTheyAreFor) {
  ASSERT_TRUE(repo->Project.UpsertConfig(ctx, project, R"({"x":1})", "", 2));
  // The second project has a host agent with the same name, web-1, so a push that matched by name
  // alone would reach the wrong stream.
  auto other = NewProject(user);
  auto& waf = connect("edge", "waf");
  auto& host = connect("web-1", "host");
  auto& far = connect("far", "waf", "1.0.0", other);
  auto& farHost = connect("web-1", "host", "1.0.0", other);
  const auto wafID = agentID("edge"), hostID = agentID("web-1");
  ASSERT_FALSE(wafID.empty());
  ASSERT_FALSE(hostID.empty());
  // Raises the generation above zero. A zero would be left out of the JSON form and could not be
  // compared below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(repo->WAF.BumpBundleGeneration(ctx, wafID));
  auto generation = repo->WAF.GetBundleGeneration(ctx, wafID);
  ASSERT_TRUE(generation && *generation > 0);

  // bundles: every stream of the project, host agents included
  srv->PushBundleToProject(project);
  // An empty project id must reach nobody, and in particular must not be taken to mean every
  // project.
  srv->PushBundleToProject("");
  // unblock: only the WAF agent named by its id
  std::vector<UnblockEntry> entries = {{"blockpolicy", "", "203.0.113.9"},
                                       {"login_scope", "login:" + project + ":/login", "198.51.100.7"}};
  srv->PushUnblockToAgent(project, wafID, entries);
  // This call and the next two must send nothing: the id belongs to a host agent, the entry list
  // is empty, the agent id is empty. The single "unblock-" expected below is from the first call.
  srv->PushUnblockToAgent(project, hostID, entries);
  srv->PushUnblockToAgent(project, wafID, {});
  srv->PushUnblockToAgent(project, "", entries);
  // desired state: the stored bytes, key order and spacing kept
  const std::string state = R"({"trace_config": {"enabled": true}, "blocklist": [{"ip": "203.0.113.9"}]})";
  srv->SendEBPFStateViaGRPC(hostID, project, state);
  // Again just the first call may deliver. The others name a project the agent does not belong to,
  // a text that is not JSON, and a waf agent.
  srv->SendEBPFStateViaGRPC(hostID, other, state);
  srv->SendEBPFStateViaGRPC(hostID, project, "not json");
  srv->SendEBPFStateViaGRPC(wafID, project, state);
  finishAll();

  EXPECT_EQ(prefixes(waf), (std::vector<std::string>{"push-", "unblock-"}));
  EXPECT_EQ(prefixes(host), (std::vector<std::string>{"push-", "ebpf-state-"}));
  EXPECT_TRUE(far.commands.empty()) << json(far.commands).dump();
  EXPECT_TRUE(farHost.commands.empty()) << json(farHost.commands).dump();

  const auto& pushed = waf.commands[0]["bundle"];
  EXPECT_EQ(pushed["generation"], std::to_string(*generation));  // int64 as JSON text
  // bundle_text is a JSON document carried as a string, so it needs a parse of its own. The stored
  // rules appear in it as an object, not as quoted text.
  EXPECT_EQ(json::parse(pushed["bundle_text"].get<std::string>())["rules_json"], json::parse(R"({"x":1})"));
  EXPECT_EQ(json::parse(host.commands[0]["bundle"]["bundle_text"].get<std::string>())["project_id"], project);

  const auto& unblock = waf.commands[1]["bundle"];
  EXPECT_FALSE(unblock.contains("generation")) << "generation 0";
  // Compared as text to fix the key order as well. The first entry has an empty scope and
  // therefore no scope key.
  EXPECT_EQ(unblock["bundle_text"],
            R"({"management_only":true,"unblock_entries":[{"type":"blockpolicy","key":"203.0.113.9"},)"
            R"({"type":"login_scope","scope":"login:)" + project + R"(:/login","key":"198.51.100.7"}]})");

  const auto& sent = host.commands[1]["bundle"];
  // The state is placed into the wrapper unchanged. Parsing both sides would hide a change in
  // spacing or key order, so the raw text is compared.
  EXPECT_EQ(sent["bundle_text"], R"({"ebpf_state":)" + state + "}");
  // A state push does not use the stored bundle generation but the current time in seconds. A
  // minute of tolerance covers the time between the push and this line.
  auto gen = std::stoll(sent["generation"].get<std::string>());
  EXPECT_NEAR(static_cast<double>(gen), static_cast<double>(std::time(nullptr)), 60.0) << "Unix seconds";
}

TEST_F(AgentCommandsTest, TracePoliciesIncludingTheEmptyList) {
  auto& host = connect("web-1", "host");
  auto& waf = connect("edge", "waf");
  const auto hostID = agentID("web-1");
  ASSERT_FALSE(hostID.empty());
  // Stores one enabled policy for the host agent. The id is optional so that a policy without a
  // number can be stored too.
  auto policy = [&](std::optional<int64_t> id, const std::string& name) {
    repository::TracePolicyRow p;
    p.AgentID = hostID;
    p.PolicyID = id;
    p.Name = name;
    p.Enabled = true;
    p.Action = "alert";
    p.KernelEnforceRequested = true;
    p.EventTypes = {"execve"};
    auto r = repo->EBPF.UpsertTracePolicy(ctx, p);
    // The message after << is evaluated on failure alone, so error() is not read from a successful
    // result.
    EXPECT_TRUE(r) << r.error().message;
  };
  policy(1, "shells");
  policy(2, "miners");
  policy(std::nullopt, "unnumbered");

  srv->PushTracePoliciesViaGRPC(hostID, project);
  ASSERT_TRUE(repo->EBPF.DeleteTracePolicyByPolicyID(ctx, hostID, 1));
  ASSERT_TRUE(repo->EBPF.DeleteTracePolicyByPolicyID(ctx, hostID, 2));
  // The policy without a number cannot be deleted by its id, so the remaining row is removed
  // directly.
  SQL("DELETE FROM ebpf_trace_policies WHERE agent_id = '" + hostID + "'");
  // the last one gone: the empty list clears the agent's policies
  srv->PushTracePoliciesViaGRPC(hostID, project);
  // a failed read sends nothing, or a database hiccup would clear the agent's enforcement
  SQL("ALTER TABLE ebpf_trace_policies RENAME TO ebpf_trace_policies_away");
  srv->PushTracePoliciesViaGRPC(hostID, project);
  // The table gets its name back at once, so that nothing after the failed read runs without it.
  SQL("ALTER TABLE ebpf_trace_policies_away RENAME TO ebpf_trace_policies");
  srv->PushTracePoliciesViaGRPC("", project);
  finishAll();

  // Four pushes were made and two messages are expected. The one with the failed read and the one
  // with an empty agent id leave no trace.
  ASSERT_EQ(prefixes(host), (std::vector<std::string>{"trace-policy-push-", "trace-policy-push-"}));
  EXPECT_TRUE(waf.commands.empty());
  auto first = json::parse(host.commands[0]["bundle"]["bundle_text"].get<std::string>());
  // Three policies were stored but two are sent: the one without a number is left out.
  ASSERT_EQ(first["trace_policies"].size(), 2u) << first.dump();
  EXPECT_EQ(first["trace_policies"][0]["id"], 1);
  EXPECT_EQ(first["trace_policies"][0]["kernel_enforce"], true);
  EXPECT_EQ(first["trace_policies"][1]["name"], "miners");
  // The list is present and empty. A missing key would not tell the agent that there are no
  // policies any more.
  EXPECT_EQ(host.commands[1]["bundle"]["bundle_text"], R"({"trace_policies":[]})");
}

TEST_F(AgentCommandsTest, ComponentStatusViews) {
  auto& a = connect("edge", "waf");
  auto other = credential("gone");
  // Reports are kept by credential id. This one has crs missing, and the next credential reports
  // it as present, so the merged view has to choose between them.
  srv->setAgentComponentStatus(a.cred.id, {{"geoip-country", {true, 10, "", "/g"}}, {"crs", {false, 0, "", "/c"}}});
  // a report kept for a credential with no registered stream
  srv->setAgentComponentStatus(other.id, {{"crs", {true, 20, "t", "/c"}}});

  auto merged = srv->GetAgentComponentStatus();
  EXPECT_EQ(merged.size(), 2u);
  EXPECT_TRUE(merged.count("geoip-country") && merged["geoip-country"].path == "/g");
  // The present crs of one agent wins over the missing one of the other in the merged view.
  EXPECT_TRUE(merged.count("crs") && merged["crs"].path == "/c" && merged["crs"].exists);

  auto per = srv->GetAgentComponentStatusPerAgent();
  ASSERT_EQ(per.size(), 2u);
  std::map<std::string, AgentComponentReport> byCred;
  for (auto& r : per) byCred[r.credential_id] = r;
  const auto& mine = byCred[a.cred.id];
  EXPECT_EQ(mine.agent_name, "edge");
  EXPECT_EQ(mine.agent_kind, "waf");
  ASSERT_EQ(mine.components.count("crs"), 1u) << "a missing component stays in the per-agent report";
  EXPECT_FALSE(mine.components.at("crs").exists);
  // Name and kind are empty here because this credential has no registered stream to take them
  // from, yet its report is still listed.
  EXPECT_EQ(byCred[other.id].agent_name, "");
  EXPECT_EQ(byCred[other.id].agent_kind, "");
  finishAll();
}

// Sessions come and go while commands walk the registry; run under ThreadSanitizer this shows
// the lock order holds.
TEST_F(AgentCommandsTest, SessionsComeAndGoWhilePushesWalk) {
  ASSERT_TRUE(repo->Project.UpsertConfig(ctx, project, R"({"x":1})", "", 2));
  std::atomic<bool> done{false};
  std::atomic<int> walks{0};
  // Walks the registry without a pause until told to stop, so that its calls overlap with the
  // sessions opening and closing below.
  std::thread pusher([&] {
    while (!done) {
      srv->PushBundleToProject(project);
      (void)srv->BroadcastFetchSecurityData({"crs"}, false);
      (void)srv->GetAgentComponentStatusPerAgent();
      (void)srv->GetConnectedVersionByKind("waf");
      ++walks;
    }
  });
  json calls = json::array();
  // Six sessions share one credential, each with its own agent name.
  for (int i = 0; i < 6; ++i) calls.push_back(json::array({hello("churn-" + std::to_string(i))}));
  auto cred = credential("churn");
  auto reports = exchangeAll(&cred, calls);
  // The thread is joined before the first ASSERT. Returning from the test with a std::thread still
  // joinable would end the whole process.
  done = true;
  pusher.join();
  ASSERT_EQ(reports.size(), 6u);
  for (const auto& r : reports) EXPECT_EQ(r.value("code", ""), "OK") << r.dump();
  // Shows that at least one full walk took place, as otherwise the test would pass without having
  // tried anything.
  EXPECT_GT(walks.load(), 0);
  // A stream may leave the registry a little after its client has finished, so the count is polled
  // and not read once.
  EXPECT_TRUE(waitLong([&] { return srv->StreamCount() == 0; }));
}

// An agent in this process on the C++ client: reads only when the test does, so one that stops
// reading lets the server's writes to it back up once the transport's windows are full.

class SlowReaderTest : public AgentCommandsTest {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp, so the short deadline is set before
  // any SetUp code can read the options.
  SlowReaderTest() { serverOptions.WriteDeadline = kDeadline; }
  static constexpr auto kDeadline = 2s;
};

// Pushes go to a session that stopped reading and to one that reads: the reading one gets every
// push within the write deadline, the stalled one is closed by the server once a write to it has
// waited that long, and the reading one stays.
TEST_F(SlowReaderTest, ASessionThatStopsReadingHoldsUpNoOther) {
  using clock = std::chrono::steady_clock;
  auto stalledCred = credential("stalled"), liveCred = credential("live");
  ClientAgent stalled, live;
  // Both sessions open here, but only live gets a reading thread below. The test never reads from
  // stalled, so what is sent to it piles up.
  ASSERT_TRUE(stalled.open(target(), ca_.CertPEM, stalledCred, "stalled"));
  ASSERT_TRUE(live.open(target(), ca_.CertPEM, liveCred, "live"));
  ASSERT_TRUE(waitLong([&] { return srv->StreamCount() == 2; }));

  // Guards both maps: the pusher writes sent, the reader writes arrived, and the checks read them
  // while the reader is still running.
  std::mutex mu;
  std::map<int, clock::time_point> sent, arrived;
  std::thread reader([&] {
    agent::v1::ServerMessage m;
    // Read blocks until a message comes and returns false once the stream has ended, which the
    // cancel of live at the end brings about.
    while (live.stream->Read(&m)) {
      if (!m.has_self_update()) continue;
      std::lock_guard lock(mu);
      // The version text carries the number of the push, which matches an arrival with its sending
      // time.
      arrived[std::stoi(m.self_update().version())] = clock::now();
    }
  });
  // 256 KiB a push: some megabytes fill the stalled agent's windows
  const std::string url(256 << 10, 'u');
  std::atomic<bool> stalledClosed{false};
  std::atomic<int> pushes{0};
  std::thread pusher([&] {
    // Sends at least 40 pushes and goes on until the stalled session is closed, at most 600. The
    // pauses alone make 600 pushes last 6 seconds, well beyond the 2 second deadline.
    for (int i = 0; i < 600 && !(stalledClosed && i >= 40); ++i) {
      {
        // The lock is released before the broadcast. Held across it, the lock would block the
        // reader and spoil the measured times. Taking the time first makes any wait inside the
        // broadcast count as delay.
        std::lock_guard lock(mu);
        sent[i] = clock::now();
      }
      (void)srv->BroadcastSelfUpdate(std::to_string(i), url, "ab", "");
      pushes = i + 1;
      std::this_thread::sleep_for(10ms);
    }
  });
  auto closedByServer = waitLong([&] {
    bool onlyLive = true;
    // The name is checked as well as the count, since a count of 1 would also fit if the reading
    // session had been the one to go.
    srv->ForEachStream([&](const StreamHandle& h) { onlyLive = onlyLive && h.agentName == "live"; });
    return srv->StreamCount() == 1 && onlyLive;
  });
  stalledClosed = closedByServer;
  // before the pushes are done nothing here waits for them: the test ends either way
  bool pushed = waitLong([&] { return pushes >= 40 && (stalledClosed || pushes >= 600); });
  // Ends the stalled call from the client side, so that a broadcast still waiting on it can return
  // and the join below does not hang.
  stalled.ctx.TryCancel();
  pusher.join();
  EXPECT_TRUE(closedByServer) << "the stalled session stays registered";
  EXPECT_TRUE(pushed) << "pushes held up: " << pushes.load();
  ASSERT_TRUE(waitLong([&] {
    std::lock_guard lock(mu);
    // The pusher has been joined, so sent no longer grows. The last pushes may still be on their
    // way to the reader, hence the wait.
    return arrived.size() == sent.size();
  })) << "the reading agent got " << arrived.size() << " of " << sent.size();
  {
    std::lock_guard lock(mu);
    for (const auto& [i, at] : sent) {
      ASSERT_TRUE(arrived.count(i)) << i;
      // Measured for each push by itself: a single one held up behind the stalled session for
      // longer than 2 seconds fails the test.
      EXPECT_LE(arrived[i] - at, kDeadline) << "push " << i;
    }
  }
  EXPECT_EQ(srv->StreamCount(), 1u);
  // The cancel makes the pending Read return false, without which the reader thread could not be
  // joined.
  live.ctx.TryCancel();
  reader.join();
}

}  // namespace
}  // namespace quarn::agentserver
