// Control sessions against a control server in a child process (its own memory figures):
//   scripts/test-env build/bench/agentserver/bench_control_sessions
// BM_SessionSetup: new connection, TLS handshake, Hello, Welcome; items/s is sessions per second.
// BM_IdleSessions: the server's resident memory before and with 1,000 open idle sessions.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/agent_control.grpc.pb.h"
#include "agentserver/bundle_loader.h"
#include "agentserver/cert_provider.h"
#include "agentserver/server.h"
#include "certutil/certutil.h"
#include "repository/repository.h"
#include "repository/bench_database.h"

namespace {

using namespace quarn;
using agent::v1::AgentMessage;
using agent::v1::ServerMessage;

// Takes the number from the VmRSS line of the process's status file: "VmRSS:   5124 kB" gives
// 5124, as stol skips the blanks and stops at the unit. Without such a line, or when the file
// can't be opened, the result is -1.
long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The server runs in a child forked before this process touches gRPC.
struct Fixture {
  // Made before the fork, so both processes hold the same copies: the child registers the client
  // certificate that the parent later connects with.
  certutil::KeyPair ca, client;
  pid_t child = -1;
  int control = -1;
  int port = 0;
  std::string error;

  Fixture() {
    ca = *certutil::GenerateCA(std::chrono::hours(24));
    client = *certutil::GenerateClientCert(ca.CertPEM, ca.KeyPEM, std::chrono::hours(24));
    auto serverCert = certutil::GenerateServerCert(ca.CertPEM, ca.KeyPEM, std::chrono::hours(24), "localhost");
    // portPipe carries the port from child to parent. Nothing is ever written to stopPipe; closing
    // its write end is the signal to stop.
    int portPipe[2], stopPipe[2];
    if (::pipe(portPipe) != 0 || ::pipe(stopPipe) != 0) {
      error = "pipe";
      return;
    }
    // If the fork fails, the parent closes the last write end of portPipe, so its read gets 0
    // bytes and the fixture reports an error instead of hanging.
    child = ::fork();
    if (child == 0) {
      ::close(portPipe[0]);
      ::close(stopPipe[1]);
      // Returns only after the stop signal or a failed setup. The objects local to serve are
      // destroyed by then, and _exit skips the exit handlers inherited from the parent.
      serve(*serverCert, portPipe[1], stopPipe[0]);
      ::_exit(0);
    }
    ::close(portPipe[1]);
    ::close(stopPipe[0]);
    control = stopPipe[1];
    // Blocks until the child reports. A port of -1 means its setup failed, and a short read means
    // it ended without reporting.
    if (::read(portPipe[0], &port, sizeof port) != sizeof port || port <= 0) error = "the server did not start";
    ::close(portPipe[0]);
  }

  ~Fixture() {
    // Has to come before waitpid: the child leaves its wait only once this end is closed, so the
    // other order would block forever.
    if (control >= 0) ::close(control);
    if (child > 0) ::waitpid(child, nullptr, 0);
  }

  void serve(const certutil::KeyPair& serverCert, int portOut, int stopIn) {
    int failed = -1;
    bench::BenchDatabase db("ctl");
    if (!db.error.empty()) {
      (void)!::write(portOut, &failed, sizeof failed);
      return;
    }
    auto user = db.Exec("INSERT INTO users (email, name) VALUES ('b@example.test', 'b') RETURNING id");
    auto project = db.Exec("INSERT INTO projects (user_id, name) VALUES ('" + user + "', 'bench') RETURNING id");
    auto repo = std::make_shared<repository::Repository>(db.pool, repository::CAKeyOptions{});
    // The credential is stored before the port is reported, so no session can arrive ahead of it.
    if (!repo->AgentGRPC.CreateAgentCredential(domain::Context{}, project, "bench", client.CertPEM)) {
      (void)!::write(portOut, &failed, sizeof failed);
      return;
    }
    auto srv = std::make_shared<agentserver::Server>(repo, agentserver::NewProjectBundleLoaderWithGoodBot(repo, nullptr),
                                                     agentserver::NewDecisionBroker(),
                                                     agentserver::NewBlockWindowStore());
    auto certs = std::make_shared<agentserver::CertProvider>(
        *agentserver::ParseTLSCertificate(serverCert.CertPEM, serverCert.KeyPEM));
    auto tls = agentserver::BuildTLSConfig(certs, ca.CertPEM);
    std::stop_source stop;
    // ListenAndServe holds its thread until stopped, hence the separate one. Port 0 lets the
    // system choose, and the loop below waits until BoundPort shows the choice.
    std::thread listener([&] { (void)srv->ListenAndServe(domain::Context{stop.get_token()}, "127.0.0.1:0", *tls); });
    while (srv->BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A local that hides the member: after the fork the parent can't see the child's memory, so
    // the number goes through the pipe.
    int port = srv->BoundPort();
    (void)!::write(portOut, &port, sizeof port);
    ::close(portOut);
    char c;
    // Read gives 0 once the parent closes its end, and also when the parent dies, so the server
    // does not outlive it.
    while (::read(stopIn, &c, 1) > 0) {
    }
    // The stop must be requested before the join, which otherwise waits for a listener that keeps
    // running.
    stop.request_stop();
    listener.join();
  }

  std::shared_ptr<grpc::Channel> channel() const {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = ca.CertPEM;
    o.pem_private_key = client.KeyPEM;
    o.pem_cert_chain = client.CertPEM;
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    // Channels with equal arguments would otherwise share connections through gRPC's global pool,
    // and later sessions would skip the TCP and TLS work being measured.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(o), args);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Members are destroyed in reverse order, so the stream goes before the context it uses.
struct Session {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<agent::v1::AgentControl::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<AgentMessage, ServerMessage>> stream;

  // Succeeds only when the first message back is a Welcome, so the handshake is complete by then.
  // A ClientContext serves one call, so open a Session once.
  bool open(const Fixture& f) {
    channel = f.channel();
    stub = agent::v1::AgentControl::NewStub(channel);
    stream = stub->Stream(&ctx);
    AgentMessage hello;
    hello.mutable_hello()->set_agent_name("bench");
    hello.mutable_hello()->set_agent_kind("waf");
    hello.mutable_hello()->set_hostname("bench-host");
    if (!stream->Write(hello)) return false;
    ServerMessage welcome;
    return stream->Read(&welcome) && welcome.has_welcome();
  }
  void close() {
    // Cancelling first keeps Finish from waiting for the server to end the stream.
    ctx.TryCancel();
    (void)stream->Finish();
  }
};

void BM_SessionSetup(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    Session s;
    if (!s.open(f)) return state.SkipWithError("session refused");
    // Only close is left out of the timing; the Session's destructor runs after ResumeTiming and
    // is counted.
    state.PauseTiming();
    s.close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionSetup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleSessions(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Gives the server a second to settle before the baseline is read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long before = rssKiB(f.child);
    std::vector<std::unique_ptr<Session>> open;
    for (int i = 0; i < n; ++i) {
      auto s = std::make_unique<Session>();
      if (!s->open(f)) return state.SkipWithError("session refused");
      open.push_back(std::move(s));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long with = rssKiB(f.child);
    state.counters["server_rss_before_KiB"] = static_cast<double>(before);
    state.counters["server_rss_open_KiB"] = static_cast<double>(with);
    // Growth shared over n sessions: from 50,000 to 90,000 KiB with 1,000 open gives 40 KiB each.
    state.counters["server_KiB_per_session"] = static_cast<double>(with - before) / n;
    for (auto& s : open) s->close();
  }
}
// A single iteration, because a second one would take its baseline from a server that had already
// held the sessions.
BENCHMARK(BM_IdleSessions)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
