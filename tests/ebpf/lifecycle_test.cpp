// Start, Stop and Status of the manager against the kernel, with our objects and with objects
// that lack a part.
#include <bpf/bpf.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "ebpf/documents_json.h"
#include "ebpf/firewall_fixture.h"

namespace quarn::ebpf::testing {
namespace {

namespace fs = std::filesystem;

// Names of all entries in dir, subdirectories included. With the error_code overload a missing
// directory gives an empty set instead of an exception, so an empty result means either "gone" or
// "nothing in it"; tests that care use fs::exists as well.
std::set<std::string> pinFiles(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Compared for equality with the pin directory after a start, so a map that gains or loses its pin
// must be changed here too.
const std::set<std::string> kXDPPins = {
    "quarn_allowlist",   "quarn_blocklist",          "quarn_config",          "quarn_conntrack",
    "quarn_egress_blocklist", "quarn_geo_blocked",   "quarn_geo_cidr4",       "quarn_geo_cidr6",
    "quarn_geoip",       "quarn_metrics",            "quarn_port_policy",     "quarn_port_policy_config",
    "quarn_portscan_config", "quarn_rate_config"};

using Lifecycle = FirewallTest;

// Checks the manager's own status against what the kernel reports through bpftool: first the pins,
// then the loaded programs, then the links, and at last their removal by Stop.
TEST_F(Lifecycle, ProgramsAndLinksOnTheVeth) {
  auto cfg = Config();
  ASSERT_TRUE(Start(cfg));
  auto st = mgr->Status();
  EXPECT_TRUE(st.XDPAttached);
  EXPECT_EQ(pinFiles(cfg.PinPath), kXDPPins);
  EXPECT_EQ(st.TCIngressAttached, KernelEnv::HasTCX());
  EXPECT_EQ(st.TCEgressAttached, KernelEnv::HasTCX());
  // Written as equalities so that they bind on both kinds of kernel: with TCX the warnings must be
  // absent, without it they must appear although the start succeeded.
  EXPECT_EQ(logs.Has("WARN: TCX ingress attach failed: "), !KernelEnv::HasTCX());
  EXPECT_EQ(logs.Has("WARN: TCX egress attach failed: "), !KernelEnv::HasTCX());

  // our programs are the ones using our pinned configuration map (other suites may load theirs)
  int configID = MapID(cfg.PinPath + "/quarn_config");
  // MapID answers 0 for an absent map, and then the filter below could not pick out our programs.
  ASSERT_GT(configID, 0);
  std::map<std::string, int> progs;  // name -> id
  auto progList = Bpftool("prog show");
  ASSERT_TRUE(progList.is_array());
  for (const auto& p : progList) {
    bool ours = false;
    // A program lists every map it uses, so one match among its ids is enough to count it as ours.
    for (const auto& id : p.value("map_ids", nlohmann::json::array())) ours = ours || id.get<int>() == configID;
    if (ours) progs[p.value("name", "")] = p["id"].get<int>();
  }
  ASSERT_EQ(progs.size(), 3u) << progList.dump();  // loaded, attached or not
  EXPECT_TRUE(progs.count("quarn_xdp_firewall"));
  EXPECT_TRUE(progs.count("quarn_tc_ingress"));
  EXPECT_TRUE(progs.count("quarn_tc_egress"));

  auto links = Bpftool("link show");
  ASSERT_TRUE(links.is_array());
  std::map<int, nlohmann::json> byProg;
  // Links that report no program share key 0, and a program with several links keeps the last one
  // listed. Looking up a real program id is not disturbed by either.
  for (const auto& l : links) byProg[l.value("prog_id", 0)] = l;
  ASSERT_TRUE(byProg.count(progs["quarn_xdp_firewall"])) << links.dump();
  EXPECT_EQ(byProg[progs["quarn_xdp_firewall"]]["type"], "xdp");

  // bpftool 7.1 names neither the interface of a link nor the TCX link type (11): the XDP
  // program shows on the device, the TCX links' interface and hook come from the kernel
  auto dev = Bpftool("net show dev qfw0");
  ASSERT_TRUE(dev.is_array() && !dev.empty()) << dev.dump();
  auto xdpOnDev = dev[0]["xdp"];
  ASSERT_EQ(xdpOnDev.size(), 1u) << dev.dump();
  EXPECT_EQ(xdpOnDev[0]["id"], progs["quarn_xdp_firewall"]);
  EXPECT_EQ(xdpOnDev[0]["mode"], "generic");
  // Pairs each program with the attach type that the kernel must report for its link.
  for (auto [name, hook] : {std::pair{"quarn_tc_ingress", 46u}, std::pair{"quarn_tc_egress", 47u}}) {
    // Leaves just this loop, where a skip would end the test: the Stop checks below also have to
    // run on kernels without TCX.
    if (!KernelEnv::HasTCX()) break;
    ASSERT_TRUE(byProg.count(progs[name])) << name << " " << links.dump();
    const auto& l = byProg[progs[name]];
    EXPECT_EQ(l["type"], 11) << l.dump();
    // The info call takes a descriptor, not an id. An open descriptor keeps the link alive, so it
    // is closed again as soon as the info has been read.
    int fd = bpf_link_get_fd_by_id(l["id"].get<uint32_t>());
    ASSERT_GE(fd, 0);
    bpf_link_info info{};
    uint32_t len = sizeof info;
    ASSERT_EQ(bpf_obj_get_info_by_fd(fd, &info, &len), 0);
    ::close(fd);
    uint32_t tcx[2];  // ifindex, attach type: the start of the union, as for XDP links
    std::memcpy(tcx, &info.xdp, sizeof tcx);
    EXPECT_EQ(tcx[0], static_cast<uint32_t>(KernelEnv::IfIndex())) << name;
    EXPECT_EQ(tcx[1], hook) << name;
  }

  mgr->Stop();
  // The directory goes too because it held nothing but the manager's pins;
  // StopKeepsForeignFilesInThePinDirectory has the other case.
  EXPECT_FALSE(fs::exists(cfg.PinPath));
  auto after = Bpftool("link show");
  for (const auto& l : after) EXPECT_NE(l.value("prog_id", 0), progs["quarn_xdp_firewall"]);
}

// Takes one configuration through three states: never started, running and stopped. The extra
// manager lives in its own scope, so it is destroyed before the fixture's manager starts with the
// same pin path.
TEST_F(Lifecycle, StatusRunningAndStopped) {
  auto cfg = Config();
  {
    Manager fresh(cfg, logs.Sink());
    auto j = ToJSON(fresh.Status());
    EXPECT_FALSE(j["running"]);
    // Parts that exist only while running must be missing from the JSON, not null or empty; the
    // running flag and the start time are present in each state.
    EXPECT_FALSE(j.contains("interface"));
    EXPECT_FALSE(j.contains("interface_idx"));
    EXPECT_EQ(j["started_at"], "0001-01-01T00:00:00Z");
    EXPECT_FALSE(j.contains("uptime_seconds"));
    EXPECT_FALSE(j.contains("config"));
    EXPECT_FALSE(j.contains("port_policies"));
    EXPECT_EQ(j["xdp_mode"], "skb");
    EXPECT_EQ(j["pin_path"], cfg.PinPath);
  }
  ASSERT_TRUE(Start(cfg));
  EXPECT_TRUE(logs.Has("eBPF started: iface=qfw0 (idx " + std::to_string(KernelEnv::IfIndex()) +
                       ") xdp=skb pin=" + cfg.PinPath));
  auto st = mgr->Status();
  utsname u{};
  ::uname(&u);
  EXPECT_EQ(st.KernelVersion, u.release);
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Interface, "qfw0");
  EXPECT_EQ(st.InterfaceIdx, KernelEnv::IfIndex());
  ASSERT_TRUE(st.StartedAt);
  ASSERT_TRUE(st.Config);
  // the defaults every start writes
  EXPECT_EQ(st.Config->Global, (GlobalConfigAPI{.Enabled = true, .MonitorOnly = true, .LogAllowed = false,
                                                .LogBlocked = true, .EnableConntrack = true, .EnableSynflood = true,
                                                .EnableRatelimit = true, .EnableGeoblock = false}));
  // The values are given by position, so a change in the order of RateConfigAPI's members changes
  // what this line expects.
  EXPECT_EQ(st.Config->Rate, (RateConfigAPI{1000, 10000, 12500000, 1000, 2000, 200, false}));
  EXPECT_EQ(st.Config->Anomaly, (AnomalyConfigAPI{true, true, true, false}));
  EXPECT_EQ(st.Config->PortScan, PortScanConfigAPI{});
  ASSERT_TRUE(st.PortPolicies);
  EXPECT_EQ(st.PortPolicies->Config, (PortPolicyConfigAPI{false, "allow", "allow"}));
  // Compared as text so that an empty list has to be written as an array and not as null.
  EXPECT_EQ(ToJSON(*st.PortPolicies)["policies"].dump(), "[]");
  EXPECT_EQ(st.PortPolicies->Count, 0);

  mgr->Stop();
  auto j = ToJSON(mgr->Status());
  EXPECT_FALSE(j["running"]);
  EXPECT_EQ(j["interface"], "qfw0");  // kept after a stop
  EXPECT_EQ(j["started_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("config"));
  EXPECT_FALSE(j["xdp_attached"]);
  EXPECT_TRUE(logs.Has("stopping eBPF on qfw0 \u2026"));
  EXPECT_TRUE(logs.Has("eBPF stopped"));
}

// A refused second start must not disturb the running manager: the XDP attachment and the
// blocklist entry added before it have to survive.
TEST_F(Lifecycle, SecondStartAndRepeatedStop) {
  auto cfg = Config();
  ASSERT_TRUE(Start(cfg));
  ASSERT_TRUE(mgr->AddToBlocklist("198.51.100.1", {}));
  auto again = mgr->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "ebpf manager already running on qfw0");
  EXPECT_TRUE(mgr->IsRunning());
  EXPECT_TRUE(mgr->Status().XDPAttached);
  // The argument 0 does not ask for zero items: the one entry is returned.
  EXPECT_EQ(mgr->ListBlocklist(0).Items.size(), 1u);

  mgr->Stop();
  size_t lines = logs.Lines().size();
  mgr->Stop();
  EXPECT_EQ(logs.Lines().size(), lines);  // a stopped manager stops silently

  // a new start measures anew and finds fresh maps (its pins were removed)
  ASSERT_TRUE(mgr->Start());
  // The same manager object can be started again after Stop. The entry from the first run is gone,
  // in contrast to PinsOutliveACrashedAgent, where no Stop removed the pins.
  EXPECT_TRUE(mgr->ListBlocklist(0).Items.empty());
}

TEST_F(Lifecycle, StopKeepsForeignFilesInThePinDirectory) {
  auto cfg = Config();
  ASSERT_EQ(::mkdir(cfg.PinPath.c_str(), 0700), 0);
  // The BPF file system takes directories and pinned objects but no ordinary files, so a
  // subdirectory plays the foreign entry. Creating the pin directory beforehand also shows that a
  // start accepts an existing one.
  ASSERT_EQ(::mkdir((cfg.PinPath + "/someone-else").c_str(), 0700), 0);
  ASSERT_TRUE(Start(cfg));
  mgr->Stop();
  EXPECT_EQ(pinFiles(cfg.PinPath), std::set<std::string>{"someone-else"});
}

// One start that must fail: the two object paths, the interface and the expected error.
struct FailedStart {
  const char* name;
  std::string xdp, tc, iface;
  std::string want;  // the whole error text
};

TEST_F(Lifecycle, FailedStartsLeaveNothing) {
  // An existing, readable text file, so the failure comes from parsing and not from reading as in
  // the "missing file" case.
  std::string notBPF = QUARN_SOURCE_DIR "/tests/ebpf/kernel_env.h";
  // Each case spoils one input and leaves the others usable, so the prefix of the error tells
  // which stage refused it. In the last case the text gives both declarations of the map side by
  // side: type, key, value and flags agree, and the entries alone, 65536 against 1024, are enough
  // to refuse the load.
  FailedStart cases[] = {
      {"unknown interface", QUARN_TEST_XDP_OBJECT, QUARN_TEST_TC_OBJECT, "qfw-none", R"(interface "qfw-none": No such device)"},
      {"no XDP path", "", QUARN_TEST_TC_OBJECT, "qfw0", "load XDP: BPF object path not configured"},
      {"no TC path", QUARN_TEST_XDP_OBJECT, "", "qfw0", "load TC: BPF object path not configured"},
      {"missing file", "/nonexistent/x.o", QUARN_TEST_TC_OBJECT, "qfw0",
       "load XDP: read /nonexistent/x.o: No such file or directory"},
      {"not an object", notBPF, QUARN_TEST_TC_OBJECT, "qfw0", "load XDP: parse " + notBPF + ": "},
      {"no XDP program", QUARN_FIXTURE_XDP_NO_PROGRAM, QUARN_TEST_TC_OBJECT, "qfw0",
       "attach XDP: XDP program 'quarn_xdp_firewall' not found in collection"},
      {"TC lacks a shared map", QUARN_TEST_XDP_OBJECT, QUARN_FIXTURE_TC_NO_EGRESS_BLOCKLIST, "qfw0",
       "load TC: new TC collection: map quarn_egress_blocklist: replacement not declared by the object"},
      {"TC declares a shared map differently", QUARN_TEST_XDP_OBJECT, QUARN_FIXTURE_TC_SMALL_CONNTRACK, "qfw0",
       "load TC: new TC collection: map quarn_conntrack: replacement declared differently (type 9/9, key 48/48, "
       "value 40/40, entries 65536/1024, flags 0/0)"},
  };
  for (const auto& c : cases) {
    auto cfg = Config(c.xdp, c.tc);
    cfg.Interface = c.iface;
    Manager m(cfg, logs.Sink());
    auto ok = m.Start();
    ASSERT_FALSE(ok) << c.name;
    // A text ending in a space is matched as a prefix. This serves "not an object", whose text
    // stops after ": " because the parser's own words follow. back() needs a non-empty string, so
    // each case must supply a text.
    if (c.want.back() == ' ') {
      EXPECT_EQ(ok.error().message.rfind(c.want, 0), 0u) << c.name << ": " << ok.error().message;
    } else {
      EXPECT_EQ(ok.error().message, c.want) << c.name;
    }
    EXPECT_FALSE(m.IsRunning()) << c.name;
    auto st = m.Status();
    EXPECT_FALSE(st.XDPAttached || st.TCIngressAttached || st.TCEgressAttached) << c.name;
    // no pin of the manager is left; the directory goes with them once empty
    EXPECT_TRUE(pinFiles(cfg.PinPath).empty()) << c.name;
    // A manager whose start failed must refuse changes just like one that was never started.
    EXPECT_FALSE(m.AddToBlocklist("198.51.100.1", {})) << c.name;
  }
}

// Programs are optional in the TC object, shared maps are not: an object without
// quarn_egress_blocklist fails the start in the test above.
TEST_F(Lifecycle, TCObjectWithoutProgramsStarts) {
  ASSERT_TRUE(Start(Config(QUARN_TEST_XDP_OBJECT, QUARN_FIXTURE_TC_NO_PROGRAMS)));
  auto st = mgr->Status();
  EXPECT_TRUE(st.XDPAttached);
  EXPECT_FALSE(st.TCIngressAttached);
  EXPECT_FALSE(st.TCEgressAttached);
  // The short text matches both the ingress and the egress warning. No attach is tried, so this
  // holds with or without TCX in the kernel.
  EXPECT_FALSE(logs.Has("TCX"));  // a missing program is skipped silently
}

// UpdateFullConfig writes its parts one after another and does not roll back. Here the global part
// is stored, the rate part fails, and the anomaly and port scan parts keep their old values.
TEST_F(Lifecycle, XDPObjectWithoutRateConfig) {
  ASSERT_TRUE(Start(Config(QUARN_FIXTURE_XDP_NO_RATE_CONFIG)));
  auto rate = mgr->GetRateConfig();
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().message, "rate config map not loaded");

  // The snapshot below is taken after this write, so it holds these values, and the last check
  // expects them unchanged.
  ASSERT_TRUE(mgr->UpdatePortScanConfig({true, 3000, 20, true}));
  auto before = mgr->GetFullConfig();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Rate, RateConfigAPI{});  // a part that cannot be read is zero

  FullConfigAPI next;
  next.Global = {.Enabled = true, .LogAllowed = true, .MaxPayloadBytes = 900};
  // The reverse of the defaults {true, true, true, false} written at start, so a write that got
  // this far would change every flag.
  next.Anomaly = {false, false, false, true};
  next.PortScan = {};
  auto ok = mgr->UpdateFullConfig(next);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "rate: rate config map not loaded");
  auto after = mgr->GetFullConfig();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Global, next.Global);          // written before the failure
  EXPECT_EQ(after->Anomaly, before->Anomaly);      // not reached
  EXPECT_EQ(after->PortScan, before->PortScan);
}

// The global part is required where the rate part is not: without its map the start only warns,
// but GetFullConfig fails as a whole instead of returning zeros for that part.
TEST_F(Lifecycle, XDPObjectWithoutGlobalConfig) {
  ASSERT_TRUE(Start(Config(QUARN_FIXTURE_XDP_NO_CONFIG)));
  EXPECT_TRUE(logs.Has("WARN: write default config: config map not loaded"));
  auto full = mgr->GetFullConfig();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "config map not loaded");
  auto ok = mgr->UpdateFullConfig({});
  ASSERT_FALSE(ok);
  // The global part is written first, so its error is the one reported.
  EXPECT_EQ(ok.error().message, "global: config map not loaded");
}

// Without a readable entry the defaults read as "allow" and disabled (no error), while the
// status shows the empty configuration.
TEST_F(Lifecycle, PortPolicyDefaultsWithoutTheirEntry) {
  // Both objects are replaced together, since a shared map that the two declare differently makes
  // the load fail.
  auto cfg = Config(QUARN_FIXTURE_XDP_POLICY_DEFAULTS_HASH, QUARN_FIXTURE_TC_POLICY_DEFAULTS_HASH);
  ASSERT_TRUE(Start(cfg));
  ASSERT_TRUE(mgr->UpdatePortPolicyConfig({true, "deny", "deny"}));
  EXPECT_EQ(*mgr->GetPortPolicyConfig(), (PortPolicyConfigAPI{true, "deny", "deny"}));
  // bpftool takes the key byte by byte; four zero bytes are the 32-bit key 0 in either byte order.
  // Deleting needs a map type that allows it, as array maps refuse to drop entries.
  auto del = quarn::testing::RunCommand("bpftool map delete pinned " + cfg.PinPath +
                                        "/quarn_port_policy_config key 0 0 0 0 2>&1");
  ASSERT_EQ(del.status, 0) << del.output;
  auto got = mgr->GetPortPolicyConfig();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (PortPolicyConfigAPI{false, "allow", "allow"}));
  EXPECT_EQ(mgr->Status().PortPolicies->Config, PortPolicyConfigAPI{});
}

TEST_F(Lifecycle, MetricsBeforeTheFirstPollAndAfterStop) {
  auto slow = Config();
  // One hour, 60 * 60 * 1000 ms, so that no periodic poll falls within the test. ReadMetrics must
  // still answer while running, with both rates at 0.
  slow.MetricsPollMs = 3'600'000;
  ASSERT_TRUE(Start(slow));
  auto fresh = mgr->ReadMetrics();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->PPS, 0);
  EXPECT_EQ(fresh->DropRatePct, 0);
  mgr->Stop();
  EXPECT_FALSE(mgr->ReadMetrics());  // never polled, and the map is gone

  ASSERT_TRUE(Start(Config()));
  // The peer's ping sends traffic through the veth, so that RxPackets can rise above 0.
  ASSERT_EQ(KernelEnv::InPeer("ping -c 1 -W 1 192.0.2.1").status, 0);
  // a polled document is the same object on every read until the next poll
  ASSERT_TRUE(Eventually([&] {
    // A poll may fall between the two reads and give them different timestamps; Eventually then
    // simply tries again.
    auto a = mgr->ReadMetrics(), b = mgr->ReadMetrics();
    return a && b && a->RxPackets > 0 && a->Timestamp == b->Timestamp;
  }));
  mgr->Stop();
  // Unlike the first half, a poll has taken place here, so its last document stays readable after
  // Stop.
  auto last = mgr->ReadMetrics();
  ASSERT_TRUE(last);
  EXPECT_GT(last->RxPackets, 0u);
}

// An agent that dies without Stop leaves no attachment (links close with the process) and
// its pinned maps behind; the next start takes them over and writes the defaults over them.
TEST_F(Lifecycle, PinsOutliveACrashedAgent) {
  auto cfg = Config();
  // The child copies cfg, so both processes name the same pin directory.
  pid_t child = ::fork();
  if (child == 0) {
    Manager m(cfg, [](std::string_view) {});
    // Checks made in the child would not reach the parent's test result, so success is passed on
    // through the exit code alone.
    bool ok = m.Start() && m.AddToBlocklist("203.0.113.5", {}) &&
              m.UpdateGlobalConfig({.Enabled = true, .EnableGeoblock = true});
    ::_exit(ok ? 0 : 1);  // no Stop: as if killed
  }
  int status = 0;
  // Waiting first ensures that the child has ended before its remains are examined.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(pinFiles(cfg.PinPath), kXDPPins);
  int configID = MapID(cfg.PinPath + "/quarn_config");
  for (const auto& p : Bpftool("prog show")) {
    // A pin keeps its map alive but not the programs that used it, so no loaded program may still
    // list this map.
    for (const auto& id : p.value("map_ids", nlohmann::json::array())) EXPECT_NE(id.get<int>(), configID) << p.dump();
  }

  ASSERT_TRUE(Start(cfg));
  auto list = mgr->ListBlocklist(0);
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_EQ(list.Items[0].IP, "203.0.113.5");
  EXPECT_FALSE(mgr->GetGlobalConfig()->EnableGeoblock);  // defaults written over the taken-over map
  mgr->Stop();
  // Stop also removes the pins that this manager took over from the dead process.
  EXPECT_FALSE(fs::exists(cfg.PinPath));
}

}  // namespace
}  // namespace quarn::ebpf::testing
