// The `quarn agent` process with its host-agent components: start-up lines, the local API they
// add, a clean SIGTERM, and a self-update ordered over the control stream.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/hostagent/stand_in_server.h"
#include "ebpf/kernel_env.h"
#include "ebpf/tracefs.h"
#include "support/test_certs.h"
#include "support/test_support.h"
#include "updater/file_server.h"

namespace quarn::agent {
namespace {

namespace fs = std::filesystem;
using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

const std::string kQuarn = std::string(QUARN_BINARY_DIR) + "/cmd/quarn/quarn";

// One agent in a working directory of its own (a config.yaml with the small rule set and no
// country database), its output in a log file.
class AgentProcess {
 public:
  AgentProcess(const std::string& args, const std::string& env = "", const std::string& program = kQuarn)
      : dir_("agent-proc"), port_(quarn::testing::FreeLoopbackPort()) {
    // An empty setup_file and country_db_path switch those inputs off, so the agent does not
    // depend on files installed on the machine; the rules come from the source tree's fixtures.
    WriteFile(dir_.path() / "config.yaml", "crs:\n  setup_file: \"\"\n  rules_glob: \"" + std::string(QUARN_SOURCE_DIR) +
                                               "/tests/fixtures/agent/mini_rules/*.conf\"\ngeo:\n  country_db_path: \"\"\n");
    // exec replaces the shell with env, and env in turn becomes the agent, so the spawned pid is
    // the agent's own and a signal sent to it arrives there. The -u options drop settings
    // inherited from the test's environment; the assignments in env come after them, so a test can
    // still set QUARN_HOST_KEY itself.
    std::string cmd = "cd '" + dir_.str() + "' && exec env -u QUARN_GEO_COUNTRY_DB_PATH -u QUARN_HOST_KEY " + env + " " +
                      program + " agent --mode local --listen 127.0.0.1:" + std::to_string(port_) + " " + args +
                      " >'" + log() + "' 2>&1";
    pid_ = quarn::testing::Spawn({"/bin/sh", "-c", cmd});
    // A constructor cannot use the ASSERT macros, so the outcome is stored and the test asserts
    // Serving(). False means the line did not appear within 15 seconds or the process ended
    // without writing it.
    serving_ = WaitLog("agent mode=");
  }
  ~AgentProcess() {
    // Covers a test that left early through a failed ASSERT. The members are destroyed after this
    // body, so the process is gone before its working directory is.
    if (pid_ > 0) Term();
  }
  std::string log() const { return (dir_.path() / "agent.log").string(); }
  // Gives an empty string until the shell has created the log file, so polling can start straight
  // after the spawn.
  std::string Log() const { return fs::exists(log()) ? ReadFile(log()) : ""; }
  bool Serving() const { return serving_; }
  // Polls 20 times a second, so the default of 15 seconds is 300 rounds. It also notices a process
  // that has ended, which keeps a failed start from using up the whole wait.
  bool WaitLog(const std::string& text, int seconds = 15) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended. That
      // call reaps the child, so pid_ becomes -1 and status_ keeps the result for a later Term().
      // The log is then read once more, because the text may have been written between the last
      // read and the exit.
      if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return Log().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Exit status after SIGTERM (or after it stopped by itself); -1 when it was killed.
  int Term() {
    // A process already reaped by WaitLog or WaitExit is neither signalled nor waited for again:
    // its pid may belong to another process by now. The status saved at that time is decoded
    // instead.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // Waits for the process to end on its own; -1 when it did not within the time.
  int WaitExit(int seconds) {
    // Sends no signal, unlike Term(), so a result of 0 shows that the agent stopped by its own
    // doing. A process that was reaped earlier skips the loop and its saved status is used.
    for (int i = 0; i < seconds * 20 && pid_ > 0; ++i) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // -2 stands for a process still running when the time is up and leaves pid_ set, so the
    // destructor still ends it. It differs from -1, which means the process was ended by a signal.
    if (pid_ > 0) return -2;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // Body of a GET on the agent's listener.
  std::string Body(const std::string& path) const {
    return RunCommand("curl -s --max-time 2 http://127.0.0.1:" + std::to_string(port_) + path).output;
  }
  // Status code of a GET on the agent's listener.
  std::string Get(const std::string& path, const std::string& extra = "") const {
    // extra follows the default --max-time, so a --max-time given in it wins. curl prints the
    // status code even when the transfer is then cut off by the time limit, which is how the event
    // stream can be checked for 200 without waiting for its end.
    return RunCommand("curl -s -o /dev/null -w '%{http_code}' --max-time 2 " + extra + " http://127.0.0.1:" +
                      std::to_string(port_) + path)
        .output;
  }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  uint16_t port_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool serving_ = false;
};

// The skb mode runs XDP in the kernel's generic path, which needs no support from the interface's
// driver. A test passes another xdp path to make the firewall's start fail while the remaining
// flags stay valid.
std::string firewallFlags(const std::string& pin, const std::string& xdp = QUARN_TEST_XDP_OBJECT) {
  return std::string("--ebpf --ebpf-interface ") + ebpf::testing::KernelEnv::Interface +
         " --ebpf-xdp-mode skb --ebpf-xdp-obj " + xdp + " --ebpf-tc-obj " + QUARN_TEST_TC_OBJECT +
         " --ebpf-pin-path " + pin;
}

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_KERNEL();
    QUARN_REQUIRE_PEER(RunCommand("command -v curl >/dev/null").status == 0, "curl");
    ASSERT_TRUE(certs.ok());
    // the kernel environment's mount namespace is the agents' too
    std::string why;
    QUARN_REQUIRE_PEER(ebpf::testing::PrepareTracefs(false, why), why);
  }
  // Only the client certificate can be replaced; the key and CA stay the fixture's. A start-up
  // failure seen with another cert path therefore comes from that one file.
  std::string grpcFlags(const std::string& addr, const std::string& cert = "") const {
    return "--grpc-server " + addr + " --grpc-server-name 127.0.0.1 --grpc-client-cert " +
           (cert.empty() ? certs.path("cli.pem") : cert) + " --grpc-client-key " + certs.path("cli.key") +
           " --grpc-ca-cert " + certs.path("ca.pem");
  }
  quarn::testing::Certs certs;
};

TEST_F(AgentProcessTest, EveryComponentStartsAndSigtermLeavesNoPin) {
  testing::StandInServer server(certs);
  std::string pin = ebpf::testing::KernelEnv::NewPinPath();
  AgentProcess agent(firewallFlags(pin) + " --trace --trace-obj " + QUARN_TEST_TRACE_OBJECT +
                         " --server-url http://127.0.0.1:" + std::to_string(quarn::testing::FreeLoopbackPort()) + " --agent-name edge-7 " +
                         grpcFlags(server.Addr()),
                     "QUARN_HOST_KEY=vuvo_PROCESSTESTKEY");
  ASSERT_TRUE(agent.Serving()) << agent.Log();
  std::string log = agent.Log();
  // The log was read once, after the serving line was seen, so these lines must have been written
  // by then. The escaped bytes are the UTF-8 form of the arrow in the agent's messages.
  for (const std::string& line :
       {std::string("eBPF kernel firewall active on ") + ebpf::testing::KernelEnv::Interface,
        std::string("eBPF GeoIP enricher disabled: no MaxMind DB configured (set QUARN_GEO_COUNTRY_DB_PATH or "
                    "--geoip-db)"),
        std::string("eBPF runtime security tracing active ("),
        std::string("agent push client started \xE2\x86\x92 http://127.0.0.1:"),
        std::string("(auth=host-key)"),
        "eBPF gRPC stream started \xE2\x86\x92 " + server.Addr()}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("vuvo_PROCESSTESTKEY"), std::string::npos);  // the key is never logged
  // The stream connects in its own time, so the test waits for a first message before it reads
  // Got()[0], which must be the hello.
  ASSERT_TRUE(server.WaitFor([](const auto& g) { return !g.empty(); }));
  EXPECT_EQ(server.Got()[0].msg.hello().agent_name(), "edge-7");
  EXPECT_EQ(server.Got()[0].msg.hello().host_key(), "vuvo_PROCESSTESTKEY");
  EXPECT_EQ(agent.Get("/api/ebpf/status"), "200");
  EXPECT_EQ(agent.Get("/api/ebpf/trace/status"), "200");
  EXPECT_TRUE(fs::exists(pin));
  EXPECT_EQ(agent.Term(), 0) << agent.Log();
  // Either outcome counts as cleaned up: the pin directory is removed, or it is left with nothing
  // in it. A pin that stayed would keep its kernel object alive after the process.
  EXPECT_TRUE(!fs::exists(pin) || fs::is_empty(pin)) << pin;
  // ip lists an attached XDP program in the link's details, so the absence of the word shows that
  // the agent detached its program on the way out.
  auto links = RunCommand(std::string("ip -d link show ") + ebpf::testing::KernelEnv::Interface).output;
  EXPECT_EQ(links.find("xdp"), std::string::npos) << links;
}

TEST_F(AgentProcessTest, StartUpLinesOfTheLeftOutComponents) {
  // The cases share one pin path. Each agent is local to its loop round and has ended before the
  // next one starts, so two never use the path at once.
  std::string pin = ebpf::testing::KernelEnv::NewPinPath();
  std::string url = " --server-url http://127.0.0.1:" + std::to_string(quarn::testing::FreeLoopbackPort());
  const std::string notEnabled = "kernel firewall not enabled: start the agent with --ebpf";
  struct Case {
    std::string name, args, env;
    std::vector<std::string> present, absent;
    std::string firewallDown;  // why /api/ebpf/status says the firewall is not running; empty: it runs
  } cases[] = {
      {"server url without a key", firewallFlags(pin) + url, "",
       {"WARNING: server URL configured but no QUARN_HOST_KEY / agent API key set; push disabled"},
       {"agent push client started"}, ""},
      {"a key but neither ebpf nor trace", url, "QUARN_AGENT_API_KEY=k-1",
       {}, {"agent push client started", "push disabled"}, notEnabled},
      {"legacy key", "--trace --trace-obj " + std::string(QUARN_TEST_TRACE_OBJECT) + url, "QUARN_AGENT_API_KEY=k-1",
       {"(auth=api-key (legacy))"}, {"k-1"}, notEnabled},
      {"firewall object that cannot load", firewallFlags(pin, "/nonexistent/xdp.o"), "",
       {"eBPF start failed: ", "(continuing without kernel firewall)"}, {"GeoIP enricher", "firewall active"},
       "eBPF start failed: load XDP: "},
      {"grpc server without certificates", "--grpc-server 127.0.0.1:1", "",
       {"WARNING: grpc-server configured but missing grpc-client-cert, grpc-client-key or grpc-ca-cert; gRPC disabled"},
       {"stream started"}, notEnabled},
      {"unreadable client certificate", grpcFlags("127.0.0.1:1", "/nonexistent/cli.pem"), "",
       {"WARNING: eBPF gRPC stream init failed: read client cert /nonexistent/cli.pem: No such file or directory "
        "(falling back to HTTP push)"},
       {"stream started"}, notEnabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent(c.args, c.env);
    ASSERT_TRUE(agent.Serving()) << agent.Log();
    std::string log = agent.Log();
    for (const auto& p : c.present) EXPECT_NE(log.find(p), std::string::npos) << p << "\n" << log;
    for (const auto& a : c.absent) EXPECT_EQ(log.find(a), std::string::npos) << a << "\n" << log;
    auto status = nlohmann::json::parse(agent.Body("/api/ebpf/status"), nullptr, false);
    EXPECT_EQ(status.value("running", false), c.firewallDown.empty()) << status.dump();
    // firewallDown is compared as a prefix, since the loader's own error text follows it. An empty
    // string is a prefix of any reason, so for a running firewall only the running flag is really
    // tested.
    EXPECT_TRUE(status.value("reason", "").starts_with(c.firewallDown)) << status.dump();
    if (!c.firewallDown.empty()) {
      EXPECT_EQ(agent.Get("/api/ebpf/blocklist"), "503");
      auto refused = nlohmann::json::parse(agent.Body("/api/ebpf/blocklist"), nullptr, false);
      EXPECT_EQ(refused.value("code", ""), "EBPF_NOT_RUNNING") << refused.dump();
      // The two fallbacks differ on purpose of the comparison: if both answers lacked a reason,
      // the empty string and the dash would not match and the check would fail.
      EXPECT_EQ(refused.value("reason", ""), status.value("reason", "-")) << refused.dump();
    }
    // the event stream answers whether or not anything runs
    EXPECT_EQ(agent.Get("/api/ebpf/stream", "--max-time 1 -N"), "200");
    EXPECT_EQ(agent.Term(), 0) << log;
  }
}

// Without object flags the agent loads the objects beside its executable: in the build tree, and
// in a tree `make install DESTDIR=...` stages, where the host agent also runs with no more
// capabilities than its unit gives it.
TEST_F(AgentProcessTest, FindsItsObjectsInTheBuildTreeAndInAnInstalledTree) {
  // The string ends with the pin path option and a space, so each agent below appends its own
  // fresh path. No object flag is given, which is what makes the agent look beside its executable.
  const std::string flags = std::string("--ebpf --ebpf-interface ") + ebpf::testing::KernelEnv::Interface +
                            " --ebpf-xdp-mode skb --trace --ebpf-pin-path ";
  auto running = [](AgentProcess& agent) {
    auto fw = nlohmann::json::parse(agent.Body("/api/ebpf/status"), nullptr, false);
    auto tr = nlohmann::json::parse(agent.Body("/api/ebpf/trace/status"), nullptr, false);
    EXPECT_EQ(fw.value("running", false), true) << fw.dump() << "\n" << agent.Log();
    EXPECT_EQ(tr.value("running", false), true) << tr.dump() << "\n" << agent.Log();
  };
  {
    // The block ends this agent before the installed one attaches to the same interface.
    AgentProcess built(flags + ebpf::testing::KernelEnv::NewPinPath());
    ASSERT_TRUE(built.Serving()) << built.Log();
    running(built);
    EXPECT_EQ(built.Term(), 0) << built.Log();
  }

  TempDir stage("install-stage");
  auto installed = RunCommand("DESTDIR='" + stage.str() + "' cmake --install '" + QUARN_BINARY_DIR + "' 2>&1");
  ASSERT_EQ(installed.status, 0) << installed.output;
  // Joining a path with an absolute one would discard the stage directory, so the root is taken
  // off first: with a prefix of /usr/local the files are looked for under usr/local inside the
  // stage.
  const fs::path prefix = stage.path() / fs::path(QUARN_INSTALL_PREFIX).relative_path();
  for (const char* file : {"bin/quarn", "lib/quarn/bpf/quarn_xdp.o", "lib/quarn/bpf/quarn_tc.o", "lib/quarn/bpf/quarn_trace.o",
                           "share/quarn/migrations/003901_host_event_store.up.sql", "etc/quarn/config.example.yaml",
                           "lib/systemd/system/quarn-server.service", "lib/systemd/system/quarn-waf-agent.service",
                           "lib/systemd/system/quarn-ebpf-agent.service", "share/doc/quarn/systemd/README.md"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
  }
  // the host agent's unit bounds its capabilities; the installed agent runs within that bound
  auto unit = ReadFile(prefix / "lib/systemd/system/quarn-ebpf-agent.service");
  // The leading newline ties the match to the start of a line. The searched text is 23 characters
  // long with that newline, so at + 23 is the first character of the value; the end of the line is
  // sought from at + 1 to step over the same newline.
  auto at = unit.find("\nCapabilityBoundingSet=");
  ASSERT_NE(at, std::string::npos);
  // Builds setpriv's form of the list: drop everything, then add back each named capability. A
  // value of CAP_BPF CAP_NET_ADMIN becomes -all,+bpf,+net_admin once the prefix is cut and the
  // text is put in lower case.
  std::string bound = "-all";
  std::istringstream caps(unit.substr(at + 23, unit.find('\n', at + 1) - at - 23));
  for (std::string cap; caps >> cap;) {
    ASSERT_TRUE(cap.starts_with("CAP_")) << cap;
    bound += ",+" + cap.substr(4);
  }
  std::transform(bound.begin(), bound.end(), bound.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  // setpriv executes the agent in its own place, so the pid still is the agent's and Term() reads
  // the agent's exit status.
  AgentProcess agent(flags + ebpf::testing::KernelEnv::NewPinPath(), "",
                     "setpriv --bounding-set " + bound + " " + (prefix / "bin/quarn").string());
  ASSERT_TRUE(agent.Serving()) << agent.Log();
  running(agent);
  EXPECT_EQ(agent.Term(), 0) << agent.Log();
}

// Started through PATH by its bare name from another directory, the agent still replaces its
// own file, then stops on its own SIGTERM with status 0.
TEST_F(AgentProcessTest, SelfUpdateReplacesTheRunningBinaryAndStops) {
  QUARN_REQUIRE_PEER(quarn::testing::HavePython(), "python3 (Debian python3)");
  quarn::testing::FileServer files;
  ASSERT_TRUE(files.Ready());
  std::string image = "#!/bin/sh\necho updated quarn\n";
  files.Put("quarn-next", image);
  // The checksum comes from sha256sum and not from the project's code. The shell's printf must
  // produce exactly the bytes of image; the first 64 characters of the output are the hex digest.
  std::string sha = RunCommand("printf '#!/bin/sh\\necho updated quarn\\n' | sha256sum").output.substr(0, 64);

  TempDir bin("agent-bin");
  // The pid makes the name unusual enough that a search through PATH finds this copy and no
  // installed program.
  std::string name = "quarn-agent-" + std::to_string(::getpid());
  // a link is enough: the update renames a new file over the name, the build's file stays
  std::error_code linkErr;
  // A hard link cannot cross file systems, so when the temporary directory is on another one the
  // binary is copied instead. The error_code form reports that without throwing.
  fs::create_hard_link(kQuarn, bin.path() / name, linkErr);
  if (linkErr) fs::copy_file(kQuarn, bin.path() / name);
  testing::StandInServer server(certs);
  // env applies the new PATH before it looks up the program, so the bare name is found in bin
  // while the working directory is the agent's own. The agent has to work out the path of its file
  // from that.
  AgentProcess agent(grpcFlags(server.Addr()), "PATH=" + bin.str() + ":/usr/bin:/bin", name);
  ASSERT_TRUE(agent.Serving()) << agent.Log();
  ASSERT_TRUE(server.WaitFor([](const auto& g) { return !g.empty(); }));

  v1::ServerMessage m;
  auto* u = m.mutable_self_update();
  u->set_command_id("upd-7");
  u->set_version("2.0.0");
  u->set_download_url(files.URL("quarn-next"));
  u->set_sha256(sha);
  ASSERT_TRUE(server.Send(m));
  // Waits for exactly one acknowledgement of this command; telling it apart by id matters because
  // other messages on the stream are acknowledgements too.
  ASSERT_TRUE(server.WaitFor([](const auto& g) {
    return testing::CountIf(g, [](const v1::AgentMessage& a) { return a.has_ack() && a.ack().command_id() == "upd-7"; }) == 1;
  })) << agent.Log();
  for (const auto& r : server.Got()) {
    if (r.msg.has_ack() && r.msg.ack().command_id() == "upd-7") {
      EXPECT_TRUE(r.msg.ack().ok()) << r.msg.ack().error();
      EXPECT_EQ(r.msg.ack().error(), "");
    }
  }
  // No signal is sent from here, so status 0 within ten seconds means the update itself brought
  // the agent to an orderly stop.
  EXPECT_EQ(agent.WaitExit(10), 0) << agent.Log();
  EXPECT_EQ(ReadFile(bin.path() / name), image);
  EXPECT_FALSE(fs::exists(agent.Dir().path() / name));  // not in the working directory
  // The downloaded file must have been renamed over the old name, with no temporary copy left
  // beside it.
  EXPECT_FALSE(fs::exists(bin.path() / (name + ".new")));
  std::string log = agent.Log();
  EXPECT_NE(log.find("[ebpf-grpc] self-update requested: version=2.0.0 url=" + files.URL("quarn-next")),
            std::string::npos) << log;
  EXPECT_NE(log.find("[ebpf-grpc] self-update installed version=2.0.0, signaling restart"), std::string::npos) << log;
}

}  // namespace
}  // namespace quarn::agent
