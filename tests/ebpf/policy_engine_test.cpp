// Enforcement policies without the kernel: normalisation, matching, the chosen action, hit
// counts, the log and the rules handed to the kernel callbacks.
#include "ebpf/policy_engine.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "ebpf/trace_json.h"

namespace quarn::ebpf {
namespace {

// Sets no conditions, so the result matches any event until a test narrows it. Enabled is set
// because a disabled policy matches nothing.
EnforcementPolicy policy(std::string name, std::string action = "alert") {
  EnforcementPolicy p;
  p.Name = std::move(name);
  p.Enabled = true;
  p.Action = std::move(action);
  return p;
}

TraceEvent event(std::string name, std::string comm = "bash", std::string filename = "") {
  TraceEvent e;
  e.EventName = std::move(name);
  // Reads the name back from the event, because the parameter has already been moved from.
  e.EventType = TraceEventTypeID(e.EventName);
  e.Comm = std::move(comm);
  e.Filename = std::move(filename);
  // An arbitrary value that a log test looks for later, to show the event was carried through.
  e.PID = 321;
  return e;
}

// A kernel rule can hold event types and a severity. Any other condition, or a simulated action,
// moves the policy to user space, since the kernel would otherwise act on more events than the
// policy names.
TEST(PolicyNormalisation, KernelEnforcementAsTheKernelCanApplyIt) {
  struct Case {
    const char* label;
    EnforcementPolicy p;
    bool kernel;
    bool downgraded;
    const char* mode;
  };
  // Each case starts from a kill policy that asks for the kernel and changes only what its label
  // names.
  auto with = [](auto edit) {
    EnforcementPolicy p = policy("p", "kill");
    p.KernelEnforce = true;
    edit(p);
    return p;
  };
  // A UID of 0 counts as a condition because the field is optional: set to root is not the same as
  // unset.
  Case cases[] = {
      {"plain", with([](auto&) {}), true, false, "kernel"},
      {"types and severity", with([](auto& p) {
         p.EventTypes = {"execve"};
         p.MinSeverity = "HIGH";
       }),
       true, false, "kernel"},
      {"comm", with([](auto& p) { p.MatchComm = "nginx"; }), false, true, "downgraded"},
      {"filename", with([](auto& p) { p.MatchFilename = "/etc"; }), false, true, "downgraded"},
      {"uid", with([](auto& p) { p.MatchUID = 0; }), false, true, "downgraded"},
      // the kernel rule has no port: kept there, a port policy would act on every port
      {"port", with([](auto& p) { p.MatchDestPort = "4444"; }), false, true, "downgraded"},
      {"Shadow", with([](auto& p) { p.Action = "Shadow"; }), false, true, "downgraded"},
      {"dry-run", with([](auto& p) { p.Action = "dry-run"; }), false, true, "downgraded"},
      {"not asked", with([](auto& p) {
         p.KernelEnforce = false;
         p.MatchComm = "x";
       }),
       false, false, "userspace"},
  };
  PolicyEngine engine;
  for (auto& c : cases) {
    bool asked = c.p.KernelEnforce;
    auto stored = engine.AddPolicy(c.p);
    ASSERT_TRUE(stored) << c.label;
    EXPECT_EQ(stored->KernelEnforce, c.kernel) << c.label;
    // The original wish is kept beside the outcome, so a policy that was downgraded can be told
    // from one that never asked for the kernel.
    EXPECT_EQ(stored->KernelEnforceRequested, asked) << c.label;
    EXPECT_EQ(stored->AutoDowngraded, c.downgraded) << c.label;
    EXPECT_EQ(stored->EnforcementMode, c.mode) << c.label;
  }
}

TEST(PolicyStore, IdsTimesAndErrors) {
  // 1,800,000,000 seconds is 2027-01-15T08:00:00Z; the extra 250 ms shows that the stored text
  // drops fractions of a second.
  ManualClock clock(TimePoint(std::chrono::seconds(1'800'000'000) + std::chrono::milliseconds(250)));
  PolicyEngine engine(clock.AsClock());
  auto unnamed = engine.AddPolicy(policy(""));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message, "policy name is required");

  // An empty action defaults to "monitor". The ID and hit count set by the caller must be ignored,
  // or a client could pick its id or start with hits.
  EnforcementPolicy p = policy("first", "");
  p.ID = 77;
  p.HitCount = 9;
  auto a = engine.AddPolicy(p);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ID, 1u);  // the refused one used no id
  EXPECT_EQ(a->Action, "monitor");
  EXPECT_EQ(a->HitCount, 0u);
  EXPECT_EQ(a->CreatedAt, "2027-01-15T08:00:00Z");
  EXPECT_EQ(a->UpdatedAt, a->CreatedAt);
  auto b = engine.AddPolicy(policy("second"));
  EXPECT_EQ(b->ID, 2u);
  EXPECT_TRUE(engine.DeletePolicy(1));
  EXPECT_EQ(engine.AddPolicy(policy("third"))->ID, 3u);  // ids are not reused
  // Deleting twice is an error, not a silent success, and the read gives the same message.
  EXPECT_EQ(engine.DeletePolicy(1).error().message, "policy 1 not found");
  EXPECT_EQ(engine.GetPolicy(1).error().message, "policy 1 not found");
  EXPECT_EQ(engine.GetPolicy(2)->Name, "second");
  // "second" and "third" remain.
  EXPECT_EQ(engine.ListPolicies().size(), 2u);
}

// Comm and filename lists are split at commas, trimmed and compared as fragments without regard to
// case; empty parts match nothing. For execve and execveat the last path element is tried too:
// "/opt/tool//" gives "tool", "///" gives "/" and an empty path gives ".". "bin" fails on
// /usr/bin/curl because directories do not count.
TEST(PolicyMatching, Conditions) {
  struct Case {
    const char* label;
    EnforcementPolicy p;
    TraceEvent e;
    bool match;
  };
  auto with = [](auto edit) {
    EnforcementPolicy p = policy("p");
    edit(p);
    return p;
  };
  auto ev = [](auto edit) {
    TraceEvent e = event("execve");
    edit(e);
    return e;
  };
  // Ports are whole numbers, not fragments. 70000 must not wrap to 4464 (70000 & 0xffff), and
  // "abc" must not turn into port 0, so those events carry exactly the ports a careless conversion
  // would match.
  Case cases[] = {
      {"no conditions", with([](auto&) {}), event("openat"), true},
      {"disabled", with([](auto& p) { p.Enabled = false; }), event("openat"), false},
      {"type any case", with([](auto& p) { p.EventTypes = {"OpenAt"}; }), event("openat"), true},
      {"other type", with([](auto& p) {
         p.EventTypes = {"connect", "bind"};
       }),
       event("openat"), false},
      {"severity info", with([](auto& p) { p.MinSeverity = "info"; }), ev([](auto& e) { e.Severity = 0; }), true},
      {"severity empty", with([](auto& p) { p.MinSeverity = ""; }), ev([](auto& e) { e.Severity = 0; }), true},
      {"HIGH needs 3", with([](auto& p) { p.MinSeverity = "HIGH"; }), ev([](auto& e) { e.Severity = 2; }), false},
      {"HIGH with 3", with([](auto& p) { p.MinSeverity = "HIGH"; }), ev([](auto& e) { e.Severity = 3; }), true},
      {"comm fragment", with([](auto& p) { p.MatchComm = " ngi , x"; }), event("openat", "Nginx-worker"), true},
      {"comm empty parts", with([](auto& p) { p.MatchComm = " , "; }), event("openat", "nginx"), false},
      {"curl by exec path", with([](auto& p) { p.MatchComm = "curl"; }), event("execve", "bash", "/usr/bin/curl"),
       true},
      {"curl execveat", with([](auto& p) { p.MatchComm = "CURL"; }), event("execveat", "bash", "/usr/bin/curl"), true},
      {"curl opened", with([](auto& p) { p.MatchComm = "curl"; }), event("openat", "bash", "/usr/bin/curl"), false},
      {"dir part only", with([](auto& p) { p.MatchComm = "bin"; }), event("execve", "sh", "/usr/bin/curl"), false},
      {"trailing slash", with([](auto& p) { p.MatchComm = "tool"; }), event("execve", "sh", "/opt/tool//"), true},
      {"slashes only", with([](auto& p) { p.MatchComm = "/"; }), event("execve", "sh", "///"), true},
      {"empty path", with([](auto& p) { p.MatchComm = "."; }), event("execve", "sh", ""), true},
      {"filename", with([](auto& p) { p.MatchFilename = "x, /ETC/shadow"; }), event("openat", "cat", "/etc/shadow"),
       true},
      {"filename miss", with([](auto& p) { p.MatchFilename = "/etc/shadow"; }), event("openat", "cat", "/etc/passwd"),
       false},
      {"uid 0", with([](auto& p) { p.MatchUID = 0; }), ev([](auto& e) { e.UID = 0; }), true},
      {"uid other", with([](auto& p) { p.MatchUID = 0; }), ev([](auto& e) { e.UID = 1000; }), false},
      {"port 80", with([](auto& p) { p.MatchDestPort = "80, 443,abc"; }), ev([](auto& e) { e.Port = 80; }), true},
      {"port 443", with([](auto& p) { p.MatchDestPort = "80, 443,abc"; }), ev([](auto& e) { e.Port = 443; }), true},
      {"port other", with([](auto& p) { p.MatchDestPort = "80, 443,abc"; }), ev([](auto& e) { e.Port = 8080; }), false},
      {"port 70000", with([](auto& p) { p.MatchDestPort = "70000"; }), ev([](auto& e) { e.Port = 70000 & 0xffff; }),
       false},
      {"port word only", with([](auto& p) { p.MatchDestPort = "abc"; }), ev([](auto& e) { e.Port = 0; }), false},
      {"all conditions", with([](auto& p) {
         // Every condition has to hold at once.
         p.EventTypes = {"execve"};
         p.MinSeverity = "low";
         // The event's comm is "bash", so this one is met only through the last element of the
         // executed path.
         p.MatchComm = "curl";
         p.MatchFilename = "/usr/";
         p.MatchUID = 33;
       }),
       ev([](auto& e) {
         e.Severity = 1;
         e.Filename = "/usr/bin/curl";
         e.UID = 33;
       }),
       true},
  };
  for (auto& c : cases) {
    // A new engine for each case keeps earlier policies from matching and lets hit counts start at
    // zero.
    PolicyEngine engine;
    auto stored = engine.AddPolicy(c.p);
    ASSERT_TRUE(stored);
    auto d = engine.Evaluate(c.e);
    // A match has to show in three places that agree: the policy's hit count, the returned action
    // and the returned policy id.
    EXPECT_EQ(engine.GetPolicy(stored->ID)->HitCount, c.match ? 1u : 0u) << c.label;
    EXPECT_EQ(d.Action, c.match ? QUARN_TRACE_ACTION_ALERT : 0u) << c.label;
    EXPECT_EQ(d.PolicyID, c.match ? stored->ID : 0u) << c.label;
  }
}

// Every matching policy is counted, but only the strongest action is returned and logged. Kill
// beats the rest although it was added second, and action words are taken in any case.
TEST(PolicyEvaluate, StrongestActionOneLogEntry) {
  PolicyEngine engine;
  EnforcementPolicy alert = policy("alert", "ALERT");
  alert.MITRETechniqueID = "T1059";
  auto a = engine.AddPolicy(alert);
  EnforcementPolicy kill = policy("kill", "Kill");
  kill.MITRETechniqueID = "T1611";
  kill.MITRETactic = "privilege-escalation";
  kill.Severity = "critical";
  kill.Tags = {"container"};
  auto k = engine.AddPolicy(kill);
  auto s = engine.AddPolicy(policy("shadow", "shadow"));
  auto block = engine.AddPolicy(policy("block", "block"));

  auto d = engine.Evaluate(event("execve"));
  EXPECT_EQ(d.Action, QUARN_TRACE_ACTION_KILL);
  EXPECT_EQ(d.PolicyID, k->ID);
  // The losing policies are counted as well, including the block policy, which yields no action
  // here.
  for (uint32_t id : {a->ID, k->ID, s->ID, block->ID}) EXPECT_EQ(engine.GetPolicy(id)->HitCount, 1u) << id;
  auto log = engine.GetEnforcementLog(0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].PolicyID, k->ID);
  EXPECT_EQ(log[0].PolicyName, "kill");
  EXPECT_EQ(log[0].Action, "kill");
  EXPECT_EQ(log[0].Mode, "userspace");
  EXPECT_TRUE(log[0].Success);
  EXPECT_EQ(log[0].MITRETechniqueID, "T1611");
  // The entry copies the winner's MITRE id and tags, not those of the alert policy that matched
  // first.
  EXPECT_EQ(log[0].Tags, std::vector<std::string>{"container"});
  EXPECT_EQ(log[0].Event.Action, 0u);  // as it arrived
  EXPECT_EQ(log[0].Event.PID, 321u);

  PolicyEngine only;
  // "DryRun" is another spelling of a simulated action. It wins over the block policy, which
  // returns 0 in user space, and is logged as "simulate".
  auto sh = only.AddPolicy(policy("s", "DryRun"));
  only.AddPolicy(policy("b", "block"));
  d = only.Evaluate(event("openat"));
  EXPECT_EQ(d.Action, QUARN_TRACE_ACTION_SIMULATE);
  EXPECT_EQ(d.PolicyID, sh->ID);
  EXPECT_EQ(only.GetEnforcementLog(0).at(0).Action, "simulate");

  // With only a block policy the event is counted, but the decision is 0 and nothing is logged.
  PolicyEngine monitor;
  auto m = monitor.AddPolicy(policy("b", "block"));
  EXPECT_EQ(monitor.Evaluate(event("openat")).Action, 0u);
  EXPECT_EQ(monitor.GetPolicy(m->ID)->HitCount, 1u);
  EXPECT_TRUE(monitor.GetEnforcementLog(0).empty());
}

// Enforcement the kernel has already carried out is only recorded: the policy named in the event
// gets its hit and an entry with mode "kernel", with no matching done again.
TEST(PolicyEvaluate, KernelRecords) {
  PolicyEngine engine;
  auto k = engine.AddPolicy(policy("kernel kill", "kill"));
  TraceEvent e = event("socket");
  e.Action = QUARN_TRACE_ACTION_KILL;
  e.PolicyID = k->ID;
  engine.RecordKernelEnforcement(e);
  // Neither the policy id nor the action code is known here. The record is still kept, with an
  // empty name and the action "monitor", and no policy gains a hit.
  e.PolicyID = 999;
  e.Action = 7;
  engine.RecordKernelEnforcement(e);
  EXPECT_EQ(engine.GetPolicy(k->ID)->HitCount, 1u);
  auto log = engine.GetEnforcementLog(0);
  ASSERT_EQ(log.size(), 2u);
  // Newest first, so the record made first is at index 1.
  EXPECT_EQ(log[1].PolicyName, "kernel kill");
  EXPECT_EQ(log[1].Action, "kill");
  EXPECT_EQ(log[1].Mode, "kernel");
  EXPECT_EQ(log[1].Event.PolicyID, k->ID);
  EXPECT_EQ(log[0].PolicyID, 999u);
  EXPECT_EQ(log[0].PolicyName, "");
  EXPECT_EQ(log[0].Action, "monitor");
  EXPECT_TRUE(log[0].Success);
}

TEST(PolicyLog, BoundDrainGetAndFailures) {
  PolicyEngine engine;
  auto p = engine.AddPolicy(policy("p"));
  auto q = engine.AddPolicy(policy("q", "kill"));
  // A deleted policy must take no further part. If q still matched, its kill would win each event
  // and the entries would carry its id, leaving the failure updates for p nothing to mark.
  engine.DeletePolicy(q->ID);
  // One more than the log holds, so the entry with PID 0 is pushed out and PIDs 1 to 2000 remain.
  for (int i = 0; i < 2001; ++i) {
    TraceEvent e = event("openat");
    e.PID = static_cast<uint32_t>(i);
    engine.Evaluate(e);
  }
  auto all = engine.GetEnforcementLog(0);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().Event.PID, 2000u);  // newest first
  EXPECT_EQ(all.back().Event.PID, 1u);      // the first one is gone
  // A limit of zero or below means the whole log.
  EXPECT_EQ(engine.GetEnforcementLog(-3).size(), 2000u);
  // The three newest are PIDs 2000, 1999 and 1998.
  EXPECT_EQ(engine.GetEnforcementLog(3).back().Event.PID, 1998u);

  engine.ClearEnforcementLog();
  EXPECT_TRUE(engine.GetEnforcementLog(0).empty());
  EXPECT_TRUE(engine.DrainEnforcementLog(0).empty());
  for (uint32_t pid = 1; pid <= 5; ++pid) {
    TraceEvent e = event("openat");
    e.PID = pid;
    engine.Evaluate(e);
  }
  // Draining removes entries from the oldest end and returns them in order of arrival, the reverse
  // of GetEnforcementLog, which leaves the log as it is.
  auto two = engine.DrainEnforcementLog(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Event.PID, 1u);
  EXPECT_EQ(two[1].Event.PID, 2u);
  auto rest = engine.GetEnforcementLog(0);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest.back().Event.PID, 3u);

  // the newest successful entry of the policy fails, then the one before it
  engine.UpdateLastLogFailure(p->ID, "first");
  // The entry marked by the first call no longer counts as successful, so this one lands on the
  // entry before it. An unknown policy id changes nothing.
  engine.UpdateLastLogFailure(p->ID, "second");
  engine.UpdateLastLogFailure(12345, "none");
  rest = engine.GetEnforcementLog(0);
  // Newest first again: index 0 is PID 5, index 1 is PID 4 and index 2 is PID 3, the one left
  // untouched.
  EXPECT_EQ(rest[0].FailureReason, "first");
  EXPECT_FALSE(rest[0].Success);
  EXPECT_EQ(rest[1].FailureReason, "second");
  EXPECT_TRUE(rest[2].Success);
  // A negative limit drains everything, failed entries included.
  EXPECT_EQ(engine.DrainEnforcementLog(-1).size(), 3u);
  EXPECT_TRUE(engine.GetEnforcementLog(0).empty());
}

// The kernel map as the callbacks leave it.
struct FakeKernel {
  // Keyed by event type, so there is room for one rule per type and policies that share a type
  // compete for it.
  std::map<uint32_t, TraceEnforceRuleBPF> rules;
  int pushes = 0;
  int removes = 0;
  bool failPush = false;
  // The callbacks capture this, so the object must stay where it is for as long as the engine may
  // call them.
  void Attach(PolicyEngine& e) {
    e.SetKernelCallbacks(
        [this](uint32_t id, const TraceEnforceRuleBPF& r) -> VoidResult {
          // Counted before the failure check, so refused writes count as attempts too.
          ++pushes;
          if (failPush) return Fail("map is full");
          rules[id] = r;
          return {};
        },
        [this](uint32_t id) -> VoidResult {
          ++removes;
          rules.erase(id);
          return {};
        });
  }
};

TEST(PolicyKernelRules, MirrorThePolicySet) {
  PolicyEngine engine;
  FakeKernel kernel;
  auto before = engine.AddPolicy([] {
    auto p = policy("before callbacks", "kill");
    p.KernelEnforce = true;
    return p;
  }());
  EXPECT_EQ(kernel.pushes + kernel.removes, 0);
  kernel.Attach(engine);
  EXPECT_TRUE(kernel.rules.empty());  // written at the next change
  engine.DeletePolicy(before->ID);
  // Each change goes through all 27 event types and removes those no policy claims. None is left
  // after this deletion, so there are 27 removals, even for keys that were never written.
  EXPECT_EQ(kernel.removes, 27);
  EXPECT_TRUE(kernel.rules.empty());

  // Without event types the policy claims every type, which gives one rule for each of the 27.
  // "Critical" is read in any case and becomes severity 4.
  EnforcementPolicy all = policy("all", "kill");
  all.KernelEnforce = true;
  all.MinSeverity = "Critical";
  auto a = engine.AddPolicy(all);
  ASSERT_EQ(kernel.rules.size(), 27u);
  for (const auto& [id, r] : kernel.rules) {
    EXPECT_EQ(r.Enabled, 1u);
    EXPECT_EQ(r.Action, QUARN_TRACE_ACTION_KILL);
    EXPECT_EQ(r.MinSeverity, 4u);
    EXPECT_EQ(r.PolicyID, a->ID);
  }
  EXPECT_TRUE(engine.DeletePolicy(a->ID));
  EXPECT_TRUE(kernel.rules.empty());

  EnforcementPolicy capital = policy("capital", "alert");
  capital.KernelEnforce = true;
  // The engine matches type names in any case, but a rule needs the exact name to find its map
  // key, so this policy is marked "kernel" and yet writes no rule.
  capital.EventTypes = {"Execve"};
  auto c = engine.AddPolicy(capital);
  EXPECT_EQ(c->EnforcementMode, "kernel");
  EXPECT_TRUE(kernel.rules.empty());                            // kernel names are exact
  EXPECT_EQ(engine.Evaluate(event("execve")).PolicyID, c->ID);  // user space still matches it

  EnforcementPolicy alert = policy("alert", "alert");
  alert.KernelEnforce = true;
  // "nope" is no known event type and is skipped without failing the add.
  alert.EventTypes = {"socket", "connect", "nope"};
  auto al = engine.AddPolicy(alert);
  EnforcementPolicy kill = policy("kill", "kill");
  kill.KernelEnforce = true;
  kill.EventTypes = {"socket"};
  // Both policies claim socket. Kill is stronger than alert and takes the rule, while connect
  // stays with the alert policy.
  auto ki = engine.AddPolicy(kill);
  // This downgraded policy and the disabled one below must add no rules, which leaves just socket
  // and connect.
  EnforcementPolicy downgraded = policy("comm", "kill");
  downgraded.KernelEnforce = true;
  downgraded.MatchComm = "x";
  engine.AddPolicy(downgraded);
  EnforcementPolicy off = policy("off", "kill");
  off.KernelEnforce = true;
  off.Enabled = false;
  engine.AddPolicy(off);
  ASSERT_EQ(kernel.rules.size(), 2u);
  EXPECT_EQ(kernel.rules[QUARN_EV_SOCKET].PolicyID, ki->ID);
  EXPECT_EQ(kernel.rules[QUARN_EV_SOCKET].Action, QUARN_TRACE_ACTION_KILL);
  EXPECT_EQ(kernel.rules[QUARN_EV_CONNECT].PolicyID, al->ID);

  // a failed write is ignored: the deletion stands, the kernel keeps what it had
  kernel.failPush = true;
  // With the kill policy gone, socket falls to the alert policy, which means a write and not a
  // removal. The write fails, so the old rule stays in the map.
  EXPECT_TRUE(engine.DeletePolicy(ki->ID));
  EXPECT_FALSE(engine.GetPolicy(ki->ID));
  EXPECT_EQ(kernel.rules[QUARN_EV_SOCKET].PolicyID, ki->ID);
}

TEST(PolicyJSON, LenientInAndOut) {
  // Keys are read in any case and unknown ones are ignored.
  auto p = EnforcementPolicyFromJSON(R"({
      "NAME": "reverse shell", "Enabled": true, "event_types": ["dup3"], "match_uid": 33,
      "match_dest_port": "4444", "action": "kill", "kernel_enforce": true, "tags": ["shell"],
      "hit_count": 5, "unknown": [1, 2]})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Name, "reverse shell");
  EXPECT_EQ(p->MatchUID, 33u);
  PolicyEngine engine;
  auto stored = engine.AddPolicy(*p);
  ASSERT_TRUE(stored);
  auto j = ToJSON(*stored);
  EXPECT_EQ(j["id"], 1);
  EXPECT_EQ(j["match_uid"], 33);
  // The request for the kernel was read, but the destination port is a condition the kernel rule
  // cannot hold.
  EXPECT_EQ(j["enforcement_mode"], "downgraded");
  // The 5 in the input does not survive AddPolicy, which starts each policy at zero hits.
  EXPECT_EQ(j["hit_count"], 0);
  EXPECT_EQ(j["tags"], nlohmann::ordered_json::array({"shell"}));
  EXPECT_FALSE(j.contains("mitre_technique_id"));

  // A null UID means no condition, not UID 0. It is written back as null, while empty tags and an
  // empty technique id are left out.
  auto noUID = EnforcementPolicyFromJSON(R"({"name": "n", "match_uid": null})");
  ASSERT_TRUE(noUID);
  EXPECT_FALSE(noUID->MatchUID);
  EXPECT_TRUE(ToJSON(*noUID)["match_uid"].is_null());
  EXPECT_FALSE(ToJSON(*noUID).contains("tags"));
  // A negative number is refused with the field named, not wrapped to a large unsigned UID.
  EXPECT_EQ(EnforcementPolicyFromJSON(R"({"match_uid": -1})").error().message,
            "match_uid: cannot use number -1 as an unsigned 32-bit integer");
  EXPECT_FALSE(EnforcementPolicyFromJSON("[]"));
}

}  // namespace
}  // namespace quarn::ebpf
