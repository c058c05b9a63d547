// Round trips over the binary framed unix socket: one client connection sending kind-2 frames
// and reading the kind-0x82 verdicts, with a constant verdict and with the local executor
// judging with the analysis pipeline, the built-in rules document and a two-rule set.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/service/analysis_api.h"
#include "agent/upstream/binary_protocol.h"

namespace {

using namespace quarn::agent;

// Connects a stream socket to the server's path and hands the open descriptor to the caller, who
// closes it. A failed socket() needs no check of its own, since connect on descriptor -1 fails too
// and ends the process.
int dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // One byte fewer than the array is copied, so the zero from a{} stays as terminator even when
  // the path fills it.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

bool readFull(int fd, char* p, size_t n) {
  // A stream read may give fewer bytes than asked for, so p and n move on by what arrived until
  // nothing is left. With n of 0 the loop is skipped and the result is true, which lets an empty
  // body pass.
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void roundTrips(benchmark::State& state, AnalyzePayloadFn fn, const std::string& payload) {
  std::string path = std::filesystem::temp_directory_path() / ("quarn-bench-bin-" + std::to_string(::getpid()));
  auto server = BinaryServer::Listen(path);
  if (!server) {
    state.SkipWithError(server.error().message.c_str());
    return;
  }
  (*server)->Serve(std::move(fn), true);
  int fd = dial(path);
  // Encoded once before the loop, so the client's framing cost stays out of the timing.
  std::string frame = EncodeFrame(kFrameRequest, payload);
  std::string body;
  for (auto _ : state) {
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::abort();
    unsigned char h[5];
    if (!readFull(fd, reinterpret_cast<char*>(h), 5)) std::abort();
    // Bytes 1 to 4 hold the body length, highest byte first: 00 00 01 02 gives 256 + 2 = 258. Byte
    // 0 is not looked at.
    uint32_t len = (uint32_t(h[1]) << 24) | (uint32_t(h[2]) << 16) | (uint32_t(h[3]) << 8) | h[4];
    body.resize(len);
    if (!readFull(fd, body.data(), len)) std::abort();
    benchmark::DoNotOptimize(body);
  }
  ::close(fd);
  (*server)->Close();
  state.SetItemsProcessed(state.iterations());
}

const std::string kBenign =
    R"({"method":"GET","uri":"/products/42?color=blue","headers":{"User-Agent":["Mozilla/5.0"]},"remote_addr":"127.0.0.1:4"})";
const std::string kAttack =
    R"({"method":"GET","uri":"/item?id=1%27%20UNION%20SELECT%20pw%20FROM%20users--","remote_addr":"127.0.0.1:4"})";

void BM_BinarySocketConstantVerdict(benchmark::State& state) {
  // The callback ignores the payload, so this case shows the cost of the socket and framing, a
  // baseline for the two local cases.
  roundTrips(
      state, [](std::string_view) -> quarn::Result<std::string> { return std::string(R"({"action":"allow"})"); },
      kBenign);
}
// The client mostly waits in read while the server works on another thread, so wall time is what
// counts here, not this thread's CPU time.
BENCHMARK(BM_BinarySocketConstantVerdict)->UseRealTime();

std::shared_ptr<const localExecutor> executor() {
  // Built once, on first use, and then shared by both local benchmarks. localRoundTrips asks for
  // it before the timed loop starts.
  static auto exec = [] {
    auto dir = std::filesystem::temp_directory_path() / ("quarn-bench-exec-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ExecutorOptions o;
    o.load.WorkingDir = dir.string();
    std::string rules = std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/agent/mini_rules/*.conf";
    o.load.Getenv = [rules](const std::string& name) -> std::optional<std::string> {
      if (name == "QUARN_CRS_RULES_GLOB") return rules;
      if (name == "QUARN_CRS_SETUP_FILE") return std::string("/nonexistent");
      if (name == "QUARN_GEO_COUNTRY_DB_PATH") return std::string("");
      return std::nullopt;
    };
    auto built = buildLocalExecutor(Config{}, o);
    if (!built) std::abort();
    return *built;
  }();
  return exec;
}

void localRoundTrips(benchmark::State& state, const std::string& payload) {
  auto exec = executor();
  roundTrips(
      state,
      [exec](std::string_view p) -> quarn::Result<std::string> {
        return analyzePayload(exec.get(), nullptr, "local", true, p).body;
      },
      payload);
}
void BM_BinarySocketLocalBenign(benchmark::State& state) { localRoundTrips(state, kBenign); }
void BM_BinarySocketLocalAttack(benchmark::State& state) { localRoundTrips(state, kAttack); }
BENCHMARK(BM_BinarySocketLocalBenign)->UseRealTime();
BENCHMARK(BM_BinarySocketLocalAttack)->UseRealTime();

}  // namespace
