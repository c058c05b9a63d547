// The runtime tracer's event rate: trace events per second converted (description, policy
// evaluation, recent lists) under an exec and open storm of child processes, with the records
// the full ring buffer lost ("ringbuf_drops", kernel side) and the records too short to read
// ("events_dropped"); both must stay 0. Each storm stays below the ring's capacity
// (16 MiB / 528 bytes, about 31,700 records). "events" is the rate from the storm's start until
// every record is converted (the storm's processes set it when the reader keeps up);
// "events_per_cpu_second" is what the reader converts per second of its own CPU time.
// BM_HandleRecord is the conversion alone, on synthetic records, without the kernel.
//
// Needs root; run as: build/bench/ebpf/bench_ebpf_trace
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "ebpf/trace_manager.h"
#include "ebpf/tracefs.h"

extern char** environ;

namespace {

using quarn::ebpf::EnforcementPolicy;
using quarn::ebpf::TraceManager;

// Policies that are matched against every event and act on none of them: the evaluation cost
// of a realistic set without touching the host's processes.
void addPolicies(TraceManager& m) {
  const char* comms[] = {"xmrig", "kinsing", "kdevtmpfsi", "tsunami"};
  for (const char* comm : comms) {
    EnforcementPolicy p;
    p.Name = std::string("alert on ") + comm;
    p.Enabled = true;
    p.MatchComm = comm;
    p.Action = "alert";
    m.AddPolicy(p);
  }
  EnforcementPolicy shadow;
  shadow.Name = "shadow sensitive files";
  shadow.Enabled = true;
  shadow.EventTypes = {"openat"};
  shadow.MatchFilename = "/etc/shadow-never-opened-by-the-bench";
  shadow.Action = "simulate";
  m.AddPolicy(shadow);
}

TraceManager* manager(benchmark::State& state) {
  static std::string why;
  // from the benchmark thread, before any other thread exists
  static bool ready = quarn::ebpf::testing::PrepareTracefs(true, why);
  static std::unique_ptr<TraceManager> m = [] {
    if (!ready) return std::unique_ptr<TraceManager>();
    auto mgr = quarn::ebpf::NewTraceManager({QUARN_BENCH_TRACE_OBJECT}, [](std::string_view) {});
    if (auto ok = mgr->Start(); !ok) {
      why = ok.error().message;
      return std::unique_ptr<TraceManager>();
    }
    addPolicies(*mgr);
    return mgr;
  }();
  if (!m) state.SkipWithError(("trace bench: " + why).c_str());
  return m.get();
}

struct KernelCounts {
  uint64_t reported = 0;  // records the programs wrote or tried to write
  uint64_t lost = 0;      // of those, lost to a full ring buffer
};

KernelCounts kernelCounts(TraceManager& m) {
  KernelCounts k;
  auto stats = m.GetStats();
  for (const auto& [name, n] : stats->EventCounts) {
    if (name.empty()) {
      k.lost += n;
    } else {
      k.reported += n;
    }
  }
  return k;
}

// CPU time of the process's threads but the benchmark's own: the manager's reader.
double readerCPUSeconds() {
  double sum = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == std::to_string(::getpid())) continue;
    std::ifstream in(task.path() / "schedstat");
    uint64_t ns = 0;
    in >> ns;
    sum += static_cast<double>(ns) / 1e9;
  }
  return sum;
}

// Worker processes, each opening /dev/null opens times, and execs of /bin/true; all spawned
// (a fork would make the reader's next writes copy-on-write faults).
void storm(int workers, int opens, int execs) {
  std::vector<pid_t> pids;
  std::string worker = QUARN_BENCH_OPEN_WORKER, count = std::to_string(opens);
  char* workerArgv[] = {worker.data(), count.data(), nullptr};
  for (int w = 0; w < workers; ++w) {
    pid_t pid;
    if (posix_spawn(&pid, worker.c_str(), nullptr, nullptr, workerArgv, environ) == 0) pids.push_back(pid);
  }
  char truePath[] = "/bin/true";
  char* trueArgv[] = {truePath, nullptr};
  for (int i = 0; i < execs; ++i) {
    pid_t pid;
    if (posix_spawn(&pid, truePath, nullptr, nullptr, trueArgv, environ) == 0) pids.push_back(pid);
  }
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

void BM_TraceStorm(benchmark::State& state) {
  TraceManager* m = manager(state);
  if (!m) return;
  int workers = static_cast<int>(state.range(0));
  int opens = static_cast<int>(state.range(1));
  int execs = static_cast<int>(state.range(2));
  KernelCounts first = kernelCounts(*m);
  double cpu0 = readerCPUSeconds();
  uint64_t converted0 = m->Status().EventsTotal;
  uint64_t dropped0 = m->Status().EventsDropped;
  for (auto _ : state) {
    storm(workers, opens, execs);
    // every record the kernel wrote since the start, the storm's and the host's, is converted
    KernelCounts k = kernelCounts(*m);
    uint64_t written = (k.reported - first.reported) - (k.lost - first.lost);
    while (m->Status().EventsTotal - converted0 < written) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  KernelCounts last = kernelCounts(*m);
  auto st = m->Status();
  double converted = static_cast<double>(st.EventsTotal - converted0);
  state.counters["events"] = benchmark::Counter(converted, benchmark::Counter::kIsRate);
  // what the reader converts per second of its own CPU time
  state.counters["events_per_cpu_second"] = converted / (readerCPUSeconds() - cpu0);
  state.counters["events_per_storm"] = converted / static_cast<double>(state.iterations());
  state.counters["ringbuf_drops"] = static_cast<double>(last.lost - first.lost);
  state.counters["events_dropped"] = static_cast<double>(st.EventsDropped - dropped0);
}
// workers x opens, execs: 24,000 to 28,000 records of the storm each
BENCHMARK(BM_TraceStorm)
    ->Args({4, 6000, 0})
    ->Args({8, 3500, 0})
    ->Args({4, 5000, 100})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One record through conversion, evaluation of the policies above and the recent lists.
void BM_HandleRecord(benchmark::State& state) {
  TraceManager m(quarn::ebpf::TraceManagerConfig{}, [](std::string_view) {});
  addPolicies(m);
  quarn::ebpf::RawTraceEvent r{};
  r.EventType = state.range(0);
  r.PID = r.TID = 4242;
  r.PPID = 1;
  r.Flags = 0x80000;
  r.Port = 443;
  r.AddrFamily = 2;
  r.Addr[0] = 192;
  r.Addr[3] = 7;
  std::strcpy(r.Comm, "php-fpm8.2");
  std::strcpy(r.ParentComm, "php-fpm8.2");
  std::strcpy(r.GrandparentComm, "systemd");
  std::strcpy(r.Filename, "/var/www/html/wp-content/plugins/akismet/akismet.php");
  std::strcpy(r.Args, "-d memory_limit=512M index.php");
  std::vector<uint8_t> bytes(sizeof r);
  std::memcpy(bytes.data(), &r, sizeof r);
  for (auto _ : state) {
    m.HandleRecord(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleRecord)->Arg(QUARN_EV_OPENAT)->Arg(QUARN_EV_EXECVE)->Arg(QUARN_EV_CONNECT);

}  // namespace
