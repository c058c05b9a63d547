// A fleet against one `quarn serve` on the local cluster (run under scripts/test-env):
// - host agents: a control stream opened with their host key, a heartbeat with the host facts
//   every 30 s, and the telemetry push over HTTP every second (fast document) and every third
//   second (medium document), each agent from an address of its own in 127.1.0.0/16, so the
//   agent request-rate class counts it alone as it would on its own machine;
// - WAF agents: a control stream sending decisions at a steady rate (a tenth of them blocks).
// The server runs with its defaults (rate classes on, request log on) and its database on the
// cluster. Reported: the server's CPU and resident size over the measured window, PostgreSQL's
// transactions per second in its database, decisions stored against sent, and the latency
// percentiles of session set-up, telemetry pushes and decisions' storage.
//
//   scripts/test-env build/bench/agentserver/fleet_load [--hosts 1000] [--waf 100] [--seconds 60]
//       [--rate 100] [--warmup 10] [--quarn build/cmd/quarn/quarn]
// --rate is decisions per second of each WAF agent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/v1/agent_control.grpc.pb.h"
#include "certutil/certutil.h"
#include "repository/bench_database.h"
#include "repository/repository.h"

namespace {

using namespace quarn;
using namespace std::chrono_literals;
using agent::v1::AgentMessage;
using agent::v1::ServerMessage;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kSealSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct Options {
  int hosts = 1000;
  int waf = 100;
  int seconds = 60;
  int warmup = 10;
  int rate = 100;  // decisions per second of one WAF agent
  std::string quarn = std::string(QUARN_BINARY_DIR) + "/cmd/quarn/quarn";
};

int fail(const std::string& why) {
  std::fprintf(stderr, "fleet_load: %s\n", why.c_str());
  return 1;
}

// Latencies in microseconds, shared by many threads.
class Latencies {
 public:
  void Add(clock_type::duration d) {
    std::lock_guard lock(mu_);
    us_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return us_.size();
  }
  // "p50 1.2 ms, p90 ..., p99 ..., max ..."
  std::string Summary() {
    std::lock_guard lock(mu_);
    if (us_.empty()) return "none";
    std::sort(us_.begin(), us_.end());
    auto at = [&](double q) { return us_[std::min(us_.size() - 1, static_cast<size_t>(q * us_.size()))] / 1000.0; };
    char buf[160];
    std::snprintf(buf, sizeof buf, "p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms", at(0.5), at(0.9), at(0.99),
                  us_.back() / 1000.0);
    return buf;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> us_;
};

// CPU seconds (user and system) and resident size of a process.
struct ProcSample {
  double cpuSeconds = 0;
  long rssKiB = 0, hwmKiB = 0, threads = 0;
};

ProcSample sample(pid_t pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::vector<std::string> f;
    std::string cur;
    for (size_t i = close + 2; i < text.size(); ++i) {
      if (text[i] == ' ') {
        f.push_back(cur);
        cur.clear();
      } else {
        cur += text[i];
      }
    }
    // fields after the name: state is 0, utime 11, stime 12
    if (f.size() > 12) s.cpuSeconds = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / ::sysconf(_SC_CLK_TCK);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.rssKiB = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) s.hwmKiB = std::atol(line.c_str() + 6);
    if (line.starts_with("Threads:")) s.threads = std::atol(line.c_str() + 8);
  }
  return s;
}

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One keep-alive HTTP/1.1 connection to the server from a source address of its own.
class PushConn {
 public:
  PushConn(std::string source, uint16_t port) : source_(std::move(source)), port_(port) {}
  ~PushConn() { drop(); }

  // One POST; the answer's status, 0 when the exchange failed.
  int Post(const std::string& path, const std::string& headers, const std::string& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !dial()) return 0;
      std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                        headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        drop();
        continue;  // a kept connection the server closed meanwhile
      }
      int status = readAnswer();
      if (status == 0) {
        drop();
        if (attempt == 0) continue;
      }
      return status;
    }
    return 0;
  }

 private:
  bool dial() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port_);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      drop();
      return false;
    }
    return true;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  // Status of one answer whose body has a Content-Length (the server always sends one here).
  int readAnswer() {
    auto deadline = clock_type::now() + 30s;
    size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return 0;
    }
    int status = buf_.size() > 12 ? std::atoi(buf_.c_str() + 9) : 0;
    size_t length = 0;
    auto head = buf_.substr(0, headEnd);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
    while (buf_.size() < headEnd + 4 + length) {
      if (!fill(deadline)) return 0;
    }
    bool close = head.find("connection: close") != std::string::npos;
    buf_.erase(0, headEnd + 4 + length);
    if (close) drop();
    return status;
  }
  bool fill(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[8192];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  std::string source_;
  uint16_t port_;
  int fd_ = -1;
  std::string buf_;
};

// One simulated agent's control stream: a reader thread drains what the server sends; writes
// (Hello, heartbeats, decisions) take turns under the agent's lock.
struct ControlStream {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<agent::v1::AgentControl::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<AgentMessage, ServerMessage>> stream;
  std::mutex writeMu;
  std::thread reader;
  std::atomic<bool> open{false};

  ~ControlStream() { Close(); }
  bool Open(const std::string& target, const std::string& caPEM, const certutil::KeyPair& client,
            const AgentMessage& hello, Latencies& setup) {
    auto start = clock_type::now();
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = caPEM;
    o.pem_private_key = client.KeyPEM;
    o.pem_cert_chain = client.CertPEM;
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own, as on its own machine
    channel = grpc::CreateCustomChannel(target, grpc::SslCredentials(o), args);
    stub = agent::v1::AgentControl::NewStub(channel);
    stream = stub->Stream(&ctx);
    ServerMessage welcome;
    if (!stream->Write(hello) || !stream->Read(&welcome) || !welcome.has_welcome()) return false;
    setup.Add(clock_type::now() - start);
    open = true;
    reader = std::thread([this] {
      ServerMessage m;
      while (stream->Read(&m)) {
      }
      open = false;
    });
    return true;
  }
  bool Send(const AgentMessage& m) {
    std::lock_guard lock(writeMu);
    return stream->Write(m);
  }
  void Close() {
    if (stream) ctx.TryCancel();
    if (reader.joinable()) reader.join();
  }
};

std::string hostInfo(int i) {
  return nlohmann::json{{"hostname", "fleet-host-" + std::to_string(i)}, {"os", "linux"}, {"os_version", "Debian 12"},
                        {"kernel_release", "6.1.0-18-amd64"}, {"arch", "x86_64"}, {"cpu_count", 8},
                        {"memory_total_bytes", 16ull << 30}, {"virt_type", "kvm"}, {"agent_version", "1.0.0"},
                        {"boot_time", 1765000000}, {"agent_kind", "ebpf"}}
      .dump();
}

// The documents a busy host sends: the fast one every second, the medium one every third.
std::string fastDocument(int seq) {
  nlohmann::json fw = nlohmann::json::array(), tr = nlohmann::json::array();
  for (int i = 0; i < 10; ++i)
    fw.push_back({{"timestamp", "2026-12-17T10:00:00Z"}, {"src_ip", "192.0.2." + std::to_string(1 + (seq + i) % 250)},
                  {"dst_port", 22 + i}, {"protocol", "tcp"}, {"action", i % 5 == 0 ? "drop" : "allow"},
                  {"reason", "blocklist"}});
  for (int i = 0; i < 5; ++i)
    tr.push_back({{"timestamp", "2026-12-17T10:01:00Z"}, {"category", "process"}, {"severity", i % 3},
                  {"action", 0}, {"comm", "sh"}, {"filename", "/bin/sh"}, {"pid", 1000 + seq % 1000 + i}, {"uid", 0}});
  return nlohmann::json{{"metrics", {{"rx_packets", 1000 + seq}, {"tx_packets", 900 + seq}, {"pps", 12.5}}},
                        {"events", fw},
                        {"trace_events", tr}}
      .dump();
}

std::string mediumDocument(int i) {
  return nlohmann::json{{"host_info", nlohmann::json::parse(hostInfo(i))},
                        {"ebpf_status", {{"attached", true}, {"interface", "eth0"}, {"mode", "generic"}}},
                        {"trace_status", {{"running", true}}},
                        {"trace_stats", {{"events_total", 20}}}}
      .dump();
}

AgentMessage decision(int agent, int64_t seq) {
  AgentMessage m;
  auto* d = m.mutable_decision();
  d->set_ts_unix(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                     .count());
  d->set_method(seq % 4 == 0 ? "POST" : "GET");
  d->set_host("shop-" + std::to_string(agent) + ".example.test");
  d->set_uri("/items/" + std::to_string(seq % 5000) + "?q=" + std::to_string(seq));
  d->set_remote_ip("198.51.100." + std::to_string(1 + seq % 250));
  bool block = seq % 10 == 0;
  d->set_status(block ? 403 : 200);
  d->set_score(block ? 92 : 3);
  d->set_action(block ? "block" : "allow");
  if (block) d->add_categories("sqli");
  d->set_analyze_method("semantic");
  d->set_user_agent("Mozilla/5.0 (fleet)");
  return m;
}

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--hosts") o.hosts = std::atoi(v.c_str());
    else if (k == "--waf") o.waf = std::atoi(v.c_str());
    else if (k == "--seconds") o.seconds = std::atoi(v.c_str());
    else if (k == "--warmup") o.warmup = std::atoi(v.c_str());
    else if (k == "--rate") o.rate = std::atoi(v.c_str());
    else if (k == "--quarn") o.quarn = v;
    else return false;
  }
  return argc % 2 == 1 && o.hosts >= 0 && o.waf >= 0 && o.seconds > 0 && o.hosts <= 60000;
}

// Runs fn(i) for i in [0, n) on every core.
template <class F>
void parallel(int n, F fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
    ts.emplace_back([&] {
      for (int i; (i = next++) < n;) fn(i);
    });
  for (auto& t : ts) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) return fail("usage: fleet_load [--hosts N] [--waf M] [--seconds S] [--rate R] ...");
  if (!fs::exists(o.quarn)) return fail("no quarn executable at " + o.quarn);
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known

  // ---- the database: one user and project, the hosts with their keys, every agent's certificate
  auto setupStart = clock_type::now();
  bench::BenchDatabase db("fleet");
  if (!db.error.empty()) return fail(db.error);
  auto repo = std::make_shared<repository::Repository>(db.pool, repository::CAKeyOptions{kSealSecret, {}});
  domain::Context ctx;
  auto user = repo->User.CreateWithRole(ctx, "fleet@example.test", "-", "Fleet", "user");
  if (!user) return fail("user: " + user.error().message);
  auto project = repo->Project.Create(ctx, user->ID, "Fleet", "fleet", "");
  if (!project) return fail("project: " + project.error().message);
  auto ca = repo->AgentGRPC.LoadOrCreateGlobalCA(ctx, []() -> Result<repository::AgentGRPCRepo::NewCA> {
    auto c = certutil::GenerateCA(24h);
    if (!c) return tl::unexpected(c.error());
    return repository::AgentGRPCRepo::NewCA{c->CertPEM, c->KeyPEM, std::chrono::system_clock::now() + 24h};
  });
  if (!ca) return fail("CA: " + ca.error().message);
  const int agents = o.hosts + o.waf;
  std::vector<std::string> keys(o.hosts);
  std::vector<certutil::KeyPair> clients(agents);
  std::atomic<int> setupFailures{0};
  parallel(o.hosts, [&](int i) {
    auto h = repo->Host.Create(ctx, user->ID, project->ID, "fleet-host-" + std::to_string(i));
    if (h) keys[i] = h->Key;
    else ++setupFailures;
  });
  parallel(agents, [&](int i) {
    auto c = certutil::GenerateClientCert(ca->CertPEM, ca->KeyPEM, 24h);
    if (!c || !repo->AgentGRPC.CreateAgentCredential(ctx, project->ID, "fleet-" + std::to_string(i), c->CertPEM)) {
      ++setupFailures;
      return;
    }
    clients[i] = *c;
  });
  if (setupFailures) return fail(std::to_string(setupFailures.load()) + " hosts or credentials could not be made");
  std::printf("set-up: %d hosts and %d credentials in %.0f s\n", o.hosts, agents,
              std::chrono::duration<double>(clock_type::now() - setupStart).count());

  // ---- the server
  auto dir = fs::temp_directory_path() / ("quarn-fleet-" + std::to_string(::getpid()));
  fs::create_directories(dir / "config");
  {
    std::string dsn = db.DSN();  // postgres://user:password@host:port/name
    auto scheme = dsn.find("://"), at = dsn.find('@', scheme + 3), colon = dsn.find(':', scheme + 3);
    auto slash = dsn.find('/', at), query = dsn.find('?', slash);
    std::string hostPort = dsn.substr(at + 1, slash - at - 1);
    std::ofstream(dir / "config" / "config.yaml")
        << "database:\n  host: \"" << hostPort.substr(0, hostPort.rfind(':')) << "\"\n  port: "
        << hostPort.substr(hostPort.rfind(':') + 1) << "\n  user: \"" << dsn.substr(scheme + 3, colon - scheme - 3)
        << "\"\n  password: \"" << dsn.substr(colon + 1, at - colon - 1) << "\"\n  name: \""
        << dsn.substr(slash + 1, query == std::string::npos ? std::string::npos : query - slash - 1)
        << "\"\n  sslmode: disable\n";
  }
  uint16_t httpPort = freePort(), grpcPort = freePort();
  pid_t server = ::fork();
  if (server == 0) {
    ::chdir(dir.c_str());
    int log = ::open((dir / "serve.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::setenv("QUARN_JWT_SECRET", "fleet-0123456789abcdef0123456789", 1);
    ::setenv("QUARN_MTLS_CA_KEY_SECRET", kSealSecret, 1);
    ::setenv("QUARN_SERVER_HTTP_ADDR", ("127.0.0.1:" + std::to_string(httpPort)).c_str(), 1);
    ::setenv("QUARN_SERVER_AGENT_GRPC_ADDR", ("127.0.0.1:" + std::to_string(grpcPort)).c_str(), 1);
    ::setenv("QUARN_SECURITY_DATA_BAD_BOT_URL", "https://127.0.0.1:1", 1);  // no download leaves the machine
    ::execl(o.quarn.c_str(), o.quarn.c_str(), "serve", nullptr);
    ::_exit(127);
  }
  auto serverLog = [&] {
    std::ifstream f(dir / "serve.log");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  struct cleanup {
    pid_t pid;
    fs::path dir;
    ~cleanup() {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } stopServer{server, dir};
  for (int i = 0; i < 600; ++i) {
    auto text = serverLog();
    if (text.find("HTTP API listening") != std::string::npos && text.find("agent gRPC mTLS listening") != std::string::npos)
      break;
    if (::waitpid(server, nullptr, WNOHANG) == server) {
      stopServer.pid = -1;
      return fail("quarn serve ended:\n" + text);
    }
    std::this_thread::sleep_for(50ms);
  }
  auto idle = sample(server);

  // ---- the fleet connects, 32 at a time
  const std::string target = "127.0.0.1:" + std::to_string(grpcPort);
  std::vector<std::unique_ptr<ControlStream>> streams(agents);
  Latencies setupLatency;
  auto connectStart = clock_type::now();
  std::atomic<int> connectFailures{0}, refusedOnce{0};
  {
    std::atomic<int> next{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 32; ++t)
      ts.emplace_back([&] {
        for (int i; (i = next++) < agents;) {
          AgentMessage hello;
          auto* h = hello.mutable_hello();
          h->set_agent_version("fleet/1.0.0");
          if (i < o.hosts) {
            h->set_agent_name("fleet-host-" + std::to_string(i));
            h->set_agent_kind("host");
            h->set_hostname("fleet-host-" + std::to_string(i));
            h->set_host_key(keys[i]);
          } else {
            h->set_agent_name("fleet-waf-" + std::to_string(i - o.hosts));
            h->set_agent_kind("waf");
            h->set_hostname("fleet-waf-" + std::to_string(i - o.hosts));
          }
          // a refused session is tried again as an agent does: after 1 s, doubling up to 30 s
          auto wait = 1s;
          for (int attempt = 0;; ++attempt) {
            streams[i] = std::make_unique<ControlStream>();
            if (streams[i]->Open(target, ca->CertPEM, clients[i], hello, setupLatency)) break;
            if (attempt == 0) ++refusedOnce;
            if (attempt == 6) {
              ++connectFailures;
              break;
            }
            std::this_thread::sleep_for(wait);
            wait = std::min<std::chrono::seconds>(wait * 2, 30s);
          }
        }
      });
    for (auto& t : ts) t.join();
  }
  double connectSeconds = std::chrono::duration<double>(clock_type::now() - connectStart).count();
  std::printf("sessions: %d of %d opened in %.1f s (%d refused at the first try); Hello to "
              "Welcome %s\n",
              agents - connectFailures.load(), agents, connectSeconds, refusedOnce.load(), setupLatency.Summary().c_str());
  if (connectFailures) return fail("sessions refused:\n" + serverLog().substr(0, 4000));

  // ---- the load: heartbeats, telemetry pushes, decisions
  std::atomic<bool> stop{false}, measuring{false};
  std::atomic<int64_t> decisionsSent{0}, decisionFailures{0}, pushes{0}, pushFailures{0}, heartbeats{0};
  Latencies pushLatency, decisionLatency;
  std::vector<std::thread> load;
  // heartbeats every 30 s, spread over the interval
  load.emplace_back([&] {
    auto start = clock_type::now();
    for (int64_t round = 0; !stop; ++round) {
      for (int i = 0; i < agents && !stop; ++i) {
        auto due = start + std::chrono::milliseconds(round * 30000 + int64_t(i) * 30000 / std::max(agents, 1));
        while (!stop && clock_type::now() < due) std::this_thread::sleep_for(5ms);
        if (stop) break;
        AgentMessage hb;
        hb.mutable_heartbeat()->set_unix_time(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        if (i < o.hosts) hb.mutable_heartbeat()->set_host_info_json(hostInfo(i));
        if (streams[i]->Send(hb)) ++heartbeats;
      }
    }
  });
  // telemetry pushes: a thread for every 4 hosts, each with a connection per host, so that a slow
  // answer holds back only a few other hosts' pushes, as agents push each on their own
  const int pushThreads = std::max(1, (o.hosts + 3) / 4);
  for (int t = 0; t < pushThreads && o.hosts > 0; ++t) {
    load.emplace_back([&, t] {
      std::vector<std::unique_ptr<PushConn>> conns;
      std::vector<int> mine;
      for (int i = t; i < o.hosts; i += pushThreads) {
        mine.push_back(i);
        conns.push_back(std::make_unique<PushConn>(
            "127.1." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250), httpPort));
      }
      auto start = clock_type::now() + std::chrono::milliseconds(1000 * t / pushThreads);
      for (int tick = 0; !stop; ++tick) {
        std::this_thread::sleep_until(start + std::chrono::seconds(tick));
        for (size_t k = 0; k < mine.size() && !stop; ++k) {
          int i = mine[k];
          std::string headers = "X-Quarn-Host-Key: " + keys[i] + "\r\nX-Quarn-Agent-Name: fleet-host-" +
                                std::to_string(i) + "\r\n";
          for (bool medium : {false, true}) {
            if (medium && tick % 3 != 0) continue;
            auto before = clock_type::now();
            int status = conns[k]->Post("/api/internal/host/ingest", headers,
                                        medium ? mediumDocument(i) : fastDocument(tick));
            if (measuring) {
              pushLatency.Add(clock_type::now() - before);
              ++pushes;
              if (status < 200 || status > 299) ++pushFailures;
            }
          }
        }
      }
    });
  }
  // decisions: one sender per WAF agent at its steady rate
  for (int w = 0; w < o.waf; ++w) {
    load.emplace_back([&, w] {
      auto& s = *streams[o.hosts + w];
      auto start = clock_type::now();
      auto gap = std::chrono::nanoseconds(1'000'000'000LL / std::max(o.rate, 1));
      for (int64_t seq = 0; !stop; ++seq) {
        std::this_thread::sleep_until(start + gap * seq);
        auto before = clock_type::now();
        if (s.Send(decision(w, seq))) {
          ++decisionsSent;
          if (measuring) decisionLatency.Add(clock_type::now() - before);
        } else {
          ++decisionFailures;
        }
      }
    });
  }

  // ---- the measured window, after the warm-up
  std::this_thread::sleep_for(std::chrono::seconds(o.warmup));
  auto storedRows = [&] { return std::atoll(db.Exec("SELECT count(*) FROM waf_decisions").c_str()); };
  auto transactions = [&] {
    return std::atoll(db.Exec("SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = "
                              "current_database()")
                          .c_str());
  };
  auto before = sample(server);
  auto txBefore = transactions();
  auto sentBefore = decisionsSent.load();
  measuring = true;
  auto windowStart = clock_type::now();
  long peakRSS = 0;
  while (clock_type::now() < windowStart + std::chrono::seconds(o.seconds)) {
    std::this_thread::sleep_for(1s);
    peakRSS = std::max(peakRSS, sample(server).rssKiB);
  }
  measuring = false;
  double window = std::chrono::duration<double>(clock_type::now() - windowStart).count();
  auto after = sample(server);
  auto txAfter = transactions();
  auto sentInWindow = decisionsSent.load() - sentBefore;
  stop = true;
  for (auto& t : load) t.join();
  auto loadEnd = clock_type::now();

  // every decision sent should be stored: wait until the count stops moving
  int64_t sent = decisionsSent.load(), stored = storedRows(), last = -1;
  auto drainStart = clock_type::now();
  while (stored < sent && stored != last && clock_type::now() < drainStart + 120s) {
    last = stored;
    std::this_thread::sleep_for(3s);
    stored = storedRows();
  }
  double drained = std::chrono::duration<double>(clock_type::now() - loadEnd).count();
  int stillOpen = 0;
  for (auto& s : streams) stillOpen += s->open ? 1 : 0;

  unsigned cores = std::thread::hardware_concurrency();
  std::printf("fleet: %d host agents, %d WAF agents at %d decisions/s each; %.0f s measured after %d s of warm-up\n",
              o.hosts, o.waf, o.rate, window, o.warmup);
  std::printf("server CPU: %.2f cores of %u (%.0f%% of one core per 100 agents)\n",
              (after.cpuSeconds - before.cpuSeconds) / window, cores,
              agents ? 100.0 * (after.cpuSeconds - before.cpuSeconds) / window / agents * 100 : 0.0);
  std::printf("server memory: resident %.0f MiB idle, %.0f MiB at the end, %.0f MiB at most in the window; %ld threads\n",
              idle.rssKiB / 1024.0, after.rssKiB / 1024.0, peakRSS / 1024.0, after.threads);
  std::printf("PostgreSQL: %.0f transactions/s in the server's database\n", (txAfter - txBefore) / window);
  std::printf("telemetry pushes: %lld in the window (%.0f/s of %.0f/s scheduled), %lld not 2xx; latency %s\n",
              static_cast<long long>(pushes.load()), pushes.load() / window, o.hosts * 4.0 / 3.0,
              static_cast<long long>(pushFailures.load()), pushLatency.Summary().c_str());
  std::printf("decisions: %lld sent (%.0f/s in the window), %lld refused by the stream; %lld stored (%.2f%%), "
              "%.0f s after the load; send %s\n",
              static_cast<long long>(sent), sentInWindow / window, static_cast<long long>(decisionFailures.load()),
              static_cast<long long>(stored), sent ? 100.0 * stored / sent : 100.0, drained,
              decisionLatency.Summary().c_str());
  std::printf("heartbeats: %lld; sessions still open at the end: %d of %d\n", static_cast<long long>(heartbeats.load()),
              stillOpen, agents);
  for (auto& s : streams) s->Close();
  return 0;
}
