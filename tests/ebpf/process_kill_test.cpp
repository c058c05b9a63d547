// The user-space kill on the test's own children: a reused process id, PID 1 and the agent
// itself are refused; the enforcement step logs and records the outcome.
#include "ebpf/process_kill.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "ebpf/log_capture.h"
#include "ebpf/trace_manager.h"
#include "support/test_support.h"

namespace quarn::ebpf {
namespace {

// Gives the clock the records and killPID are compared on. tv_sec is widened to 64 bits before the
// multiplication, so the product does not depend on the width of time_t.
uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000 + uint64_t(ts.tv_nsec);
}

// A sleeping child, killed and reaped at the end of the scope if still there.
class Child {
 public:
  Child() : pid_(quarn::testing::Spawn({"sleep", "30"})) {
    // wait for the exec, so the process is what it will be when signalled
    quarn::testing::WaitUntil(
        [this] { return quarn::testing::ReadFile("/proc/" + std::to_string(pid_) + "/comm").starts_with("sleep"); });
  }
  // A child that was already reaped is left alone, since the kernel may have handed its number to
  // another process. Until it is reaped the number stays taken, even by a zombie, so kill and the
  // blocking waitpid reach the right one.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  // waitpid with WNOHANG returns 0 while the child runs. Any other result counts as gone: the
  // status is kept for KilledBy, and reaped_ answers later calls, because a second waitpid would
  // find no child.
  bool Alive() {
    int status = 0;
    if (reaped_) return false;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    reaped_ = true;
    status_ = status;
    return false;
  }
  // The signal that ended it, waiting up to about five seconds.
  int KilledBy() {
    // Polls Alive, which does the reaping. 0 means that the child is still running or ended
    // without a signal, for example when sleep ran out.
    quarn::testing::WaitUntil([this] { return !Alive(); });
    return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

TEST(KillPID, ParsesStartTimeAfterTheName) {
  std::string tail;
  // Fields 4 to 52 each hold their own number, except the start time in field 22. A parser off by
  // one would return 21 or 23 instead of 987654.
  for (int field = 4; field <= 52; ++field) tail += " " + std::to_string(field == 22 ? 987654 : field);
  // The second name holds spaces and closing brackets, so the fields must be counted from the last
  // ')'. The state after it is field 3, which makes the start time the 20th word from there.
  struct Case {
    std::string stat;
    uint64_t ticks;
    bool exited;
  } cases[] = {
      {"1234 (sleep) S" + tail, 987654, false},
      {"1234 (a b) c) (d) R" + tail, 987654, false},
      {"1234 (zombie) Z" + tail, 987654, true},
  };
  for (const auto& c : cases) {
    auto got = ParseProcStat(c.stat);
    ASSERT_TRUE(got) << c.stat;
    EXPECT_EQ(got->Ticks, c.ticks) << c.stat;
    EXPECT_EQ(got->Exited, c.exited) << c.stat;
  }
  // Refused in turn: a name without brackets, a line that ends before field 22, and a start time
  // that is not all digits. For the last, the tail is cut after field 21 and " 98x" takes the next
  // place.
  EXPECT_FALSE(ParseProcStat("1234 sleep S 1 2"));
  EXPECT_FALSE(ParseProcStat("1234 (sleep) S 1 2 3"));
  EXPECT_FALSE(ParseProcStat("1234 (sleep) S" + tail.substr(0, tail.find(" 987654")) + " 98x"));
}

// The event time is now and both processes started earlier, so the age check cannot be what
// refuses them.
TEST(KillPID, RefusesInitAndTheAgent) {
  EXPECT_EQ(killPID(1, monotonicNs()).error().message, "refusing to kill pid 1");
  uint32_t self = static_cast<uint32_t>(::getpid());
  EXPECT_EQ(killPID(self, monotonicNs()).error().message,
            "refusing to kill the agent itself (pid " + std::to_string(self) + ")");
}

TEST(KillPID, ReusedIdIsNotKilled) {
  // Two seconds is far more than the clock tick in which /proc counts start times, so rounding
  // cannot make the child look older than the event.
  uint64_t before = monotonicNs() - 2'000'000'000;  // an event of an earlier process with this id
  Child child;
  auto refused = killPID(child.pid(), before);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "process " + std::to_string(child.pid()) + " started after the event: its id was reused");
  EXPECT_TRUE(child.Alive());

  // The same process with an event time after its start: now the kill goes through.
  EXPECT_TRUE(killPID(child.pid(), monotonicNs()));
  EXPECT_EQ(child.KilledBy(), SIGKILL);
}

// The same message is expected in two states: a zombie, which still has its /proc entry, and a
// reaped process, which has none.
TEST(KillPID, ExitedProcesses) {
  pid_t zombie = quarn::testing::Spawn({"true"});
  ASSERT_TRUE(quarn::testing::WaitUntil([zombie] {
    return quarn::testing::ReadFile("/proc/" + std::to_string(zombie) + "/stat").find(") Z ") != std::string::npos;
  }));
  std::string exited = "process " + std::to_string(zombie) + " already exited before kill";
  EXPECT_EQ(killPID(static_cast<uint32_t>(zombie), monotonicNs()).error().message, exited);
  ::waitpid(zombie, nullptr, 0);
  EXPECT_EQ(killPID(static_cast<uint32_t>(zombie), monotonicNs()).error().message, exited);
}

// Builds the bytes of a kernel record for HandleRecord. The struct starts zeroed and strncpy
// leaves its last byte untouched, so Comm stays terminated even for a long name.
std::vector<uint8_t> recordOf(uint32_t type, uint32_t pid, uint64_t monotonic, const char* comm) {
  RawTraceEvent r{};
  r.EventType = type;
  r.PID = r.TID = pid;
  r.TimestampNs = monotonic;
  std::strncpy(r.Comm, comm, sizeof r.Comm - 1);
  std::vector<uint8_t> out(sizeof r);
  std::memcpy(out.data(), &r, sizeof r);
  return out;
}

TEST(TraceEnforcement, UserspaceKillThroughTheManager) {
  testing::LogCapture lines;
  TraceManager m(TraceManagerConfig{}, lines.Sink());
  EnforcementPolicy kill;
  kill.Name = "kill sleepers";
  kill.Enabled = true;
  kill.MatchComm = "sleep";
  kill.Action = "kill";
  auto p = m.AddPolicy(kill);
  ASSERT_TRUE(p);

  Child child;
  std::string pid = std::to_string(child.pid());
  // The record is two seconds older than the child, so the policy matches by name but the kill
  // must be refused.
  m.HandleRecord(recordOf(QUARN_EV_OPENAT, child.pid(), monotonicNs() - 2'000'000'000, "sleep"));
  EXPECT_TRUE(child.Alive());
  EXPECT_TRUE(lines.Has("userspace kill pid=" + pid + " policy=1 failed: process " + pid +
                        " started after the event: its id was reused"));
  auto log = m.GetEnforcementLog(0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].Success);
  EXPECT_EQ(log[0].FailureReason, "process " + pid + " started after the event: its id was reused");
  auto held = m.DrainRecentTraceEvents(0);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].ActionName, "kill");  // still marked
  EXPECT_EQ(held[0].PolicyID, p->ID);

  // The newest entry is read each time. rfind with position 0 tests for a prefix, as the rest of
  // the message differs between the two pids.
  for (uint32_t refused : {1u, static_cast<uint32_t>(::getpid())}) {
    m.HandleRecord(recordOf(QUARN_EV_OPENAT, refused, monotonicNs(), "sleep"));
    EXPECT_EQ(m.GetEnforcementLog(1).at(0).FailureReason.rfind("refusing to kill", 0), 0u) << refused;
  }

  m.HandleRecord(recordOf(QUARN_EV_OPENAT, child.pid(), monotonicNs(), "sleep"));
  EXPECT_EQ(child.KilledBy(), SIGKILL);
  EXPECT_TRUE(lines.Has("userspace kill pid=" + pid + " policy=1 ok"));
  EXPECT_TRUE(m.GetEnforcementLog(1).at(0).Success);

  // The entry for pid 0 is still written, with Success true, but no log line appears because no
  // kill is attempted.
  size_t before = lines.Lines().size();
  m.HandleRecord(recordOf(QUARN_EV_OPENAT, 0, monotonicNs(), "sleep"));  // no process: nothing tried
  EXPECT_EQ(lines.Lines().size(), before);
  EXPECT_TRUE(m.GetEnforcementLog(1).at(0).Success);
  EXPECT_EQ(m.GetEnforcementLog(1).at(0).Event.PID, 0u);
}

TEST(TraceEnforcement, SimulateAndKernelActions) {
  testing::LogCapture lines;
  TraceManager m(TraceManagerConfig{}, lines.Sink());
  EnforcementPolicy shadow;
  shadow.Name = "shadow";
  shadow.Enabled = true;
  shadow.Action = "shadow";
  ASSERT_TRUE(m.AddPolicy(shadow));
  Child child;
  m.HandleRecord(recordOf(QUARN_EV_OPENAT, child.pid(), monotonicNs(), "sleep"));
  EXPECT_TRUE(
      lines.Has("simulate (dry-run) pid=" + std::to_string(child.pid()) + " policy=1 would have been killed/alerted"));
  EXPECT_TRUE(child.Alive());

  // the kernel already acted: recorded as such, not evaluated again
  std::vector<uint8_t> acted = recordOf(QUARN_EV_SOCKET, child.pid(), monotonicNs(), "sleep");
  // The record is copied into a struct, changed and copied back, rather than cast in place, as a
  // byte vector gives no typed access to it.
  RawTraceEvent raw;
  std::memcpy(&raw, acted.data(), sizeof raw);
  raw.Action = QUARN_TRACE_ACTION_KILL;
  raw.PolicyID = 9;
  std::memcpy(acted.data(), &raw, sizeof raw);
  m.HandleRecord(acted);
  auto log = m.GetEnforcementLog(0);
  // GetEnforcementLog lists the newest first: the kernel's entry is at 0 and the simulated one,
  // recorded earlier, at 1.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Mode, "kernel");
  EXPECT_EQ(log[0].Action, "kill");
  EXPECT_EQ(log[0].PolicyID, 9u);
  // Still the one hit of the simulated record: the second was not evaluated, although the policy
  // has no match field that would exclude it.
  EXPECT_EQ(m.GetPolicy(1)->HitCount, 1u);
  EXPECT_TRUE(child.Alive());
  EXPECT_EQ(m.DrainRecentTraceEvents(1).at(0).ActionName, "kill");
}

}  // namespace
}  // namespace quarn::ebpf
