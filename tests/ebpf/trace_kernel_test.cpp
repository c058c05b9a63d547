// The tracer on the running kernel: attachment, start failures, the kernel configuration and
// statistics, and enforcement in user space and in the kernel on the test's own children.
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "ebpf/trace_fixture.h"
#include "support/test_support.h"

namespace quarn::ebpf::testing {
namespace {

using quarn::testing::RunCommand;
using quarn::testing::Spawn;
using quarn::testing::TempDir;

// Ids this process holds through its descriptors ("prog_id", "map_id"); with linksOnly, the
// programs its links attach. Descriptors are this process's own, so other suites never count.
std::set<int> OwnIDs(const std::string& key, bool linksOnly = false) {
  // A descriptor's fdinfo text has one "key:<tab>value" line per property. For "prog_id:<tab>42"
  // the search finds the key, the offset skips the name and its colon, and atoi passes over the
  // tab and gives 42.
  std::set<int> ids;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::string info = quarn::testing::ReadFile(fd.path());
    // A link's fdinfo carries a prog_id line too, naming the program it attaches, but a plain
    // program descriptor has no link_type line. This skip is what tells attached programs from
    // those merely loaded.
    if (linksOnly && info.find("link_type:") == std::string::npos) continue;
    size_t at = info.find(key + ":");
    // The set folds duplicates: a program held both by its own descriptor and by a link counts
    // once. Descriptors without the key, such as ordinary files, add nothing.
    if (at != std::string::npos) ids.insert(std::atoi(info.c_str() + at + key.size() + 1));
  }
  return ids;
}

// bpftool's view of the programs this process has attached.
std::vector<nlohmann::json> AttachedPrograms() {
  std::vector<nlohmann::json> out;
  for (int id : OwnIDs("prog_id", true)) {
    // An id for which bpftool gives no object is left out, so the list can come out shorter than
    // the set of ids; the caller's size assertion then fails.
    auto p = Bpftool("prog show id " + std::to_string(id));
    if (p.is_object()) out.push_back(p);
  }
  return out;
}

// Returns 0 when no map of this process bears the name, which is free for that use because the
// kernel numbers maps from 1. The name is compared whole, so it must be passed as the kernel
// stores it, already cut short.
int OwnMapID(const std::string& kernelName) {
  for (int id : OwnIDs("map_id")) {
    if (Bpftool("map show id " + std::to_string(id)).value("name", "") == kernelName) return id;
  }
  return 0;
}

TEST_F(TraceKernelTest, AttachesEveryTracepointTheKernelHas) {
  // The expected list is taken from the host, so the test also holds on a kernel that lacks some
  // of the 27. With 25 present, Start must still succeed and log "attached 25/27 tracepoints".
  // ProbeNames is compared as a vector, so its order must follow TraceTracepoints().
  std::vector<std::string> present;
  for (const auto& tp : TraceTracepoints()) {
    if (HasTracepoint(tp.Category, tp.Name)) present.emplace_back(tp.Name);
  }
  ASSERT_TRUE(Start());
  auto st = mgr->Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Probes, static_cast<int>(present.size()));
  EXPECT_EQ(st.ProbeNames, present);
  EXPECT_TRUE(st.Enforcement);
  EXPECT_EQ(st.RingbufSizeMB, 16);
  EXPECT_TRUE(logs.Has("attached " + std::to_string(present.size()) + "/27 tracepoints"));
  EXPECT_TRUE(logs.Has("enforcement map loaded \u2014 kernel-side enforcement available"));
  for (const auto& tp : TraceTracepoints()) {
    if (!HasTracepoint(tp.Category, tp.Name)) {
      EXPECT_TRUE(logs.Has(std::string("attach ") + tp.Category + "/" + tp.Name + " failed: ")) << tp.Name;
    }
  }
  // The manager's own count is checked against the links this process really holds, as bpftool
  // sees them. Both directions matter: a program must be there when its tracepoint exists and be
  // absent when it does not.
  auto programs = AttachedPrograms();
  ASSERT_EQ(programs.size(), present.size());
  std::set<std::string> names;
  for (const auto& p : programs) {
    EXPECT_EQ(p.value("type", ""), "tracepoint");
    names.insert(p.value("name", ""));
  }
  for (const auto& tp : TraceTracepoints()) {
    EXPECT_EQ(names.count(tp.Program), HasTracepoint(tp.Category, tp.Name) ? 1u : 0u) << tp.Program;
  }
  // A second Start is refused without disturbing the running tracer, which the Stop below still
  // has to shut down.
  EXPECT_EQ(mgr->Start().error().message, "trace manager already running");

  EXPECT_TRUE(mgr->Stop());
  st = mgr->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Probes, 0);
  EXPECT_EQ(st.UptimeMs, 0);
  // First no link may remain, then no descriptor that refers to a program at all, which also
  // covers programs loaded but not attached.
  EXPECT_TRUE(AttachedPrograms().empty());
  EXPECT_TRUE(OwnIDs("prog_id").empty());  // unloaded too
  EXPECT_TRUE(logs.Has("trace manager stopped (processed "));
  // Stopping a stopped manager succeeds. TearDown relies on this, as it calls Stop whatever state
  // a test leaves behind.
  EXPECT_TRUE(mgr->Stop());
  ASSERT_TRUE(mgr->Start());  // loads again
  EXPECT_EQ(mgr->Status().Probes, static_cast<int>(present.size()));
}

TEST_F(TraceKernelTest, StartFailuresLeaveNothingAttached) {
  // Each object breaks Start at a different stage: loading the file, finding the events map,
  // attaching programs, or opening the ring buffer reader. A null log means the error text alone
  // is checked.
  struct Case {
    const char* object;
    std::string error;
    const char* log;
  } cases[] = {
      {QUARN_FIXTURE_TRACE_NO_EVENTS, "map \"trace_events\" not found in BPF object", nullptr},
      {QUARN_FIXTURE_TRACE_OTHER_PROGRAM, "no tracepoints could be attached",
       "trace program \"trace_sys_enter_execve\" not found in BPF object, skipping"},
      {QUARN_FIXTURE_TRACE_EVENTS_ARRAY, "create ringbuf reader: ", nullptr},
      {"/nonexistent/trace.o", "load trace BPF object /nonexistent/trace.o: ", nullptr},
  };
  for (const auto& c : cases) {
    auto m = NewTraceManager(TraceManagerConfig{c.object}, logs.Sink());
    auto ok = m->Start();
    ASSERT_FALSE(ok) << c.object;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Messages ending in ": " go on with a reason that is not pinned down here.
    EXPECT_EQ(ok.error().message.rfind(c.error, 0), 0u) << ok.error().message;
    if (c.log) {
      EXPECT_TRUE(logs.Has(c.log)) << c.log;
    }
    EXPECT_FALSE(m->Status().Running);
    // The manager is still alive at this point, so the programs must have been released by the
    // failing Start itself and not by the destructor.
    EXPECT_TRUE(OwnIDs("prog_id").empty()) << c.object;
  }
}

TEST_F(TraceKernelTest, ObjectWithoutOptionalMaps) {
  // One program and the events map are enough to start. What needs a missing map then degrades on
  // its own: configuration calls return an error, while statistics still succeed with empty
  // counts.
  ASSERT_TRUE(Start(QUARN_FIXTURE_TRACE_EVENTS_ONLY));
  auto st = mgr->Status();
  EXPECT_EQ(st.Probes, 1);
  EXPECT_EQ(st.ProbeNames, std::vector<std::string>{"sys_enter_execve"});
  EXPECT_FALSE(st.Enforcement);
  EXPECT_TRUE(logs.Has("warning: enforcement map not found \u2014 kernel-side enforcement unavailable"));
  EXPECT_TRUE(logs.Has("attached 1/27 tracepoints"));
  EXPECT_EQ(mgr->GetConfig().error().message, "trace config map not available");
  EXPECT_EQ(mgr->UpdateConfig({}).error().message, "trace config map not available");
  auto stats = mgr->GetStats();
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->EventCounts.empty());
  // without the map a kernel policy stays in user space, where it still matches
  EnforcementPolicy p;
  p.Name = "kernel alert";
  p.Enabled = true;
  p.Action = "alert";
  p.KernelEnforce = true;
  EXPECT_TRUE(mgr->AddPolicy(p));
  EXPECT_EQ(mgr->Status().PoliciesTotal, 1);
}

TEST_F(TraceKernelTest, KernelConfigurationFiltersEvents) {
  ASSERT_TRUE(Start());
  auto cfg = mgr->GetConfig();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->Enabled);
  EXPECT_EQ(cfg->EventTypes.size(), 27u);
  EXPECT_EQ(cfg->MinSeverity, "info");
  EXPECT_TRUE(cfg->FilterSelf);

  // What is read back is not an echo of the input: the three names come back as the single
  // "execve", "Info" as "info", and the filtered PIDs 1 and 2 as an empty list.
  ASSERT_TRUE(mgr->UpdateConfig({true, {"execve", "EXECVE", "nope"}, "Info", true, {1, 2}}));
  cfg = mgr->GetConfig();
  EXPECT_EQ(cfg->EventTypes, std::vector<std::string>{"execve"});
  EXPECT_EQ(cfg->MinSeverity, "info");
  EXPECT_TRUE(cfg->FilteredPIDs.empty());
  // A list holding just unknown names is accepted and leaves no type selected; it does not fall
  // back to all 27.
  ASSERT_TRUE(mgr->UpdateConfig({true, {"nope"}, "", true, {}}));
  EXPECT_TRUE(mgr->GetConfig()->EventTypes.empty());

  TempDir dir("trace-config");
  // The temporary stream closes at the end of its statement, so the file exists before chmod runs.
  // The child is reaped before returning, which keeps successive calls in order, and its pid is
  // returned for matching against event PIDs.
  auto chmodChild = [&](const std::string& file, const char* mode) {
    std::ofstream(dir.path() / file).put('x');
    pid_t pid = Spawn({"chmod", mode, (dir.path() / file).string()});
    EXPECT_EQ(WaitChild(pid), 0);
    return static_cast<uint32_t>(pid);
  };
  // Events stay in the recent list after being read, so each step uses a file name of its own;
  // otherwise an earlier step's event would satisfy a later check.
  auto chmodEvents = [&](const std::string& file) {
    return EventsWhere([&](const TraceEvent& e) { return e.EventName == "chmod" && e.Filename.ends_with(file); });
  };

  // only chmod: the child's exec and opens stay in the kernel
  ASSERT_TRUE(mgr->UpdateConfig({true, {"chmod"}, "", true, {}}));
  uint32_t only = chmodChild("only", "644");
  ASSERT_TRUE(Eventually([&] { return chmodEvents("only").size() == 1; }));
  for (const auto& e : EventsOf(only)) EXPECT_EQ(e.EventName, "chmod") << e.Description;

  // a minimum of medium: 0644 (low) is not reported, 0666 (world-writable, medium) is
  ASSERT_TRUE(mgr->UpdateConfig({true, {"chmod"}, "medium", true, {}}));
  // The low change goes first on purpose. Once the later medium event has arrived, the earlier one
  // would have too, so its absence can be checked without a further wait.
  chmodChild("low", "644");
  chmodChild("medium", "666");
  ASSERT_TRUE(Eventually([&] { return chmodEvents("medium").size() == 1; }));
  EXPECT_TRUE(chmodEvents("low").empty());
  EXPECT_EQ(chmodEvents("medium")[0].SeverityName, "medium");

  // own events: filtered with filter_self, reported without
  uint32_t self = static_cast<uint32_t>(::getpid());
  // The open happens in the test process itself, hence the match on its own pid. The filtered case
  // uses up the whole 500 ms, since only the timeout can show that nothing came.
  auto ownOpen = [&](const std::string& file) {
    std::ofstream(dir.path() / file).put('x');
    return Eventually(
        [&] {
          return !EventsWhere([&](const TraceEvent& e) { return e.PID == self && e.Filename.ends_with(file); }).empty();
        },
        std::chrono::milliseconds(500));
  };
  ASSERT_TRUE(mgr->UpdateConfig({true, {"openat"}, "", true, {}}));
  EXPECT_FALSE(ownOpen("self-filtered"));
  ASSERT_TRUE(mgr->UpdateConfig({true, {"openat"}, "", false, {}}));
  EXPECT_TRUE(ownOpen("self-reported"));

  ASSERT_TRUE(mgr->UpdateConfig({false, {}, "", true, {}}));
  uint32_t off = chmodChild("off", "644");
  // With tracing off there is no later event to wait for, so a fixed pause gives a wrongly
  // reported one time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(EventsOf(off).empty());
  EXPECT_TRUE(chmodEvents("off").empty());
}

TEST_F(TraceKernelTest, StatisticsCountWhatTheKernelReported) {
  ASSERT_TRUE(Start());
  TempDir dir("trace-stats");
  // One short command yields all three awaited types: its exec, the opens made while it loads, and
  // the chmod itself.
  pid_t pid = Spawn({"chmod", "600", dir.str()});
  ASSERT_EQ(WaitChild(pid), 0);
  ASSERT_TRUE(Eventually([&] {
    auto s = mgr->GetStats();
    return s->EventCounts.count("chmod") && s->EventCounts.count("execve") && s->EventCounts.count("openat");
  }));
  // with tracing off the held events stand still, so both reads see the same ones
  ASSERT_TRUE(mgr->UpdateConfig({false, {}, "", true, {}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto held = mgr->DrainRecentTraceEvents(0);
  auto s = mgr->GetStats();
  ASSERT_TRUE(s);
  for (const auto& [name, n] : s->EventCounts) EXPECT_GT(n, 0u) << name;
  EXPECT_GE(s->UptimeMs, 0);
  // This is the ring buffer's size in bytes, 16 * 1024 * 1024 = 16777216, matching the 16 MB in
  // Status. BufferUsed below is a number of held events, so the two are not in the same unit.
  EXPECT_EQ(s->BufferTotal, 16777216u);
  EXPECT_EQ(s->BufferUsed, held.size());
  EXPECT_GE(s->TotalEvents, s->BufferUsed);
  std::map<std::string, uint64_t> severities, categories;
  for (const auto& e : held) {
    severities[e.SeverityName]++;
    // Category may hold several names separated by commas, and each one is counted. An event in
    // "file,security" adds one to both, so the category counts can sum to more than the number of
    // events, unlike the severities.
    std::stringstream parts(e.Category);
    for (std::string part; std::getline(parts, part, ',');) categories[part]++;
  }
  EXPECT_EQ(s->BySeverity, severities);
  EXPECT_EQ(s->ByCategory, categories);
  EXPECT_GE(s->ByCategory["security"], 1u);  // the chmod, also counted under "file"
  EXPECT_EQ(mgr->Status().EventsDropped, 0u);
}

TEST_F(TraceKernelTest, UserspaceKillOfTheUniquelyNamedChildOnly) {
  ASSERT_TRUE(Start());
  std::string name = UniqueName("qtk");
  EnforcementPolicy p;
  p.Name = "kill the test's child";
  p.Enabled = true;
  p.MatchComm = name;
  p.Action = "kill";
  auto stored = mgr->AddPolicy(p);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->EnforcementMode, "userspace");

  TempDir dir("trace-kill");
  // On exec the kernel takes comm from the file's base name, so a copy of sleep under the unique
  // name is what MatchComm finds. The bystander runs the same program as plain "sleep", leaving
  // the name as the difference.
  auto exe = dir.path() / name;
  std::filesystem::copy_file("/bin/sleep", exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  pid_t bystander = Spawn({"sleep", "30"});
  pid_t child = Spawn({exe.string(), "30"});
  // The 30 second sleep must outlast WaitChild's 10 second limit. If the policy never fires,
  // WaitChild kills the child itself but returns -1, which KilledBy rejects, so that kill cannot
  // pass for the manager's.
  EXPECT_TRUE(KilledBy(WaitChild(child), SIGKILL));
  EXPECT_TRUE(Eventually([&] {
    return logs.Has("userspace kill pid=" + std::to_string(child) + " policy=" + std::to_string(stored->ID) + " ok");
  }));
  auto log = mgr->GetEnforcementLog(0);
  ASSERT_FALSE(log.empty());
  for (const auto& entry : log) {
    EXPECT_EQ(entry.PolicyID, stored->ID);
    EXPECT_EQ(entry.Mode, "userspace");
    EXPECT_EQ(entry.Event.PID, static_cast<uint32_t>(child)) << entry.Event.Description;
  }
  int status = 0;
  EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0);  // still running
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

// A child that names itself and opens a raw socket: IPPROTO_ESP makes the event critical.
pid_t RawSocketChild(const std::string& name, int protocol) {
  // A bare fork keeps the name set by prctl, which an exec would replace. The child leaves through
  // _exit so that it runs none of the test program's exit handlers; status 3 means the socket was
  // refused, 0 that it opened.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, name.c_str());
    int fd = ::socket(AF_INET, SOCK_RAW, protocol);
    ::_exit(fd >= 0 ? 0 : 3);
  }
  return pid;
}

EnforcementPolicy CriticalSocketKill() {
  // Scoped by severity: only AF_RXRPC and raw IPPROTO_ESP sockets are critical, which nothing
  // on the host but the test opens. A kill rule without conditions would reach every process.
  EnforcementPolicy p;
  p.Name = "kill exploit sockets";
  p.Enabled = true;
  p.EventTypes = {"socket"};
  p.MinSeverity = "critical";
  p.Action = "kill";
  p.KernelEnforce = true;
  return p;
}

TEST_F(TraceKernelTest, KernelKillRuleKillsInTheKernel) {
  ASSERT_TRUE(Start());
  auto stored = mgr->AddPolicy(CriticalSocketKill());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->EnforcementMode, "kernel");

  std::string name = UniqueName("qtr");
  // Both children open a raw socket and differ in protocol, so the severity limit decides. The
  // bystander's exit status 0 shows that its socket call succeeded and that it was left alive.
  pid_t bystander = RawSocketChild(UniqueName("qtb"), IPPROTO_ICMP);  // medium: untouched
  pid_t child = RawSocketChild(name, 50);
  EXPECT_TRUE(KilledBy(WaitChild(child), SIGKILL));
  EXPECT_EQ(WaitChild(bystander), 0);

  // The child dies in the kernel before user space has necessarily read the event, so its death
  // does not mean the log is filled yet.
  ASSERT_TRUE(Eventually([&] { return !mgr->GetEnforcementLog(0).empty(); }));
  auto log = mgr->GetEnforcementLog(0);
  for (const auto& entry : log) {
    EXPECT_EQ(entry.Mode, "kernel");
    EXPECT_EQ(entry.Action, "kill");
    EXPECT_EQ(entry.PolicyID, stored->ID);
    EXPECT_EQ(entry.PolicyName, "kill exploit sockets");
    EXPECT_EQ(entry.Event.PID, static_cast<uint32_t>(child));
    EXPECT_EQ(entry.Event.Comm, name);
    EXPECT_EQ(entry.Event.Description,
              "Socket created (AF_INET, SOCK_RAW, IPPROTO_ESP=50) \u26a0\ufe0f Dirty Frag exploit vector");
  }
  // The policy's hit counter must advance for kernel kills as well, by one for each log entry.
  EXPECT_EQ(mgr->GetPolicy(stored->ID)->HitCount, log.size());
  auto events = EventsWhere(
      [&](const TraceEvent& e) { return e.PID == static_cast<uint32_t>(child) && e.EventName == "socket"; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ActionName, "kill");
  EXPECT_EQ(events[0].PolicyID, stored->ID);
  EXPECT_EQ(events[0].SeverityName, "critical");
}

TEST_F(TraceKernelTest, KernelAndUserSpaceRefuseTheAgent) {
  ASSERT_TRUE(Start());
  // With filter_self left on, the socket event below would not be reported, and user space would
  // have nothing to refuse.
  ASSERT_TRUE(mgr->UpdateConfig({true, {"socket"}, "", false, {}}));  // the agent's own events reported
  auto stored = mgr->AddPolicy(CriticalSocketKill());
  ASSERT_TRUE(stored);
  int fd = ::socket(AF_INET, SOCK_RAW, 50);  // were the kernel to kill here, this test would die
  ASSERT_GE(fd, 0);
  ::close(fd);
  uint32_t self = static_cast<uint32_t>(::getpid());
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : mgr->GetEnforcementLog(0)) {
      if (e.Event.PID == self) return true;
    }
    return false;
  }));
  // The same event passes two guards: the kernel rule spares the process, then user space matches
  // the policy and declines as well. The refusal is still logged, as a failed action with its
  // reason.
  auto entry = mgr->GetEnforcementLog(1).at(0);
  EXPECT_EQ(entry.Mode, "userspace");  // the kernel left it alone
  EXPECT_FALSE(entry.Success);
  EXPECT_EQ(entry.FailureReason, "refusing to kill the agent itself (pid " + std::to_string(self) + ")");
}

TEST_F(TraceKernelTest, EnforcementMapHoldsARulePerType) {
  ASSERT_TRUE(Start());
  int id = OwnMapID("trace_enforce_m");  // the kernel keeps 15 bytes of a name
  ASSERT_NE(id, 0) << "bpftool lists no enforcement map of this process";
  std::string selector = "id " + std::to_string(id);

  EnforcementPolicy alert;
  alert.Name = "alert on everything";
  alert.Enabled = true;
  alert.Action = "alert";
  alert.KernelEnforce = true;
  alert.MinSeverity = "critical";
  auto stored = mgr->AddPolicy(alert);
  ASSERT_TRUE(stored);
  // A policy without event types is spread over all of them, one map entry each, and "critical" is
  // stored as severity 4.
  auto rules = DumpMap(selector);
  ASSERT_EQ(rules.size(), 27u);
  std::set<uint32_t> types;
  for (const auto& r : rules) {
    // The sizes are asserted first because the copies below take exactly 4 and 16 bytes from the
    // dumped buffers.
    ASSERT_EQ(r.key.size(), 4u);
    ASSERT_EQ(r.value.size(), 16u);
    uint32_t key;
    TraceEnforceRuleBPF rule;
    std::memcpy(&key, r.key.data(), 4);
    std::memcpy(&rule, r.value.data(), 16);
    types.insert(key);
    EXPECT_EQ(rule.Enabled, 1u);
    EXPECT_EQ(rule.Action, QUARN_TRACE_ACTION_ALERT);
    EXPECT_EQ(rule.MinSeverity, 4u);
    EXPECT_EQ(rule.PolicyID, stored->ID);
  }
  // The set holds distinct keys and the map has 27 entries, so a smallest key of 1 and a largest
  // of 27 leave no gap: the keys are exactly 1 to 27.
  EXPECT_EQ(*types.begin(), 1u);
  EXPECT_EQ(*types.rbegin(), 27u);

  ASSERT_TRUE(mgr->DeletePolicy(stored->ID));
  EXPECT_TRUE(DumpMap(selector).empty());

  EnforcementPolicy capital = alert;
  // Here the capitalised type name is accepted by AddPolicy but puts no rule in the kernel map.
  // The map was emptied by the deletion above, so an entry found now could come only from this
  // policy.
  capital.EventTypes = {"Execve"};
  ASSERT_TRUE(mgr->AddPolicy(capital));
  EXPECT_TRUE(DumpMap(selector).empty());
}

}  // namespace
}  // namespace quarn::ebpf::testing
