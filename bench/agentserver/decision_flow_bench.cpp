// WAF decisions through the management server, measured end to end on the local cluster:
//   scripts/test-env build/bench/agentserver/bench_decision_flow
// BM_DecisionIntake/N: N agents on their own mutual-TLS control streams send block decisions as
//   fast as the stream takes them; the time runs until every decision is stored (its COPY
//   committed), published to a live subscriber and holds a block window (or until nothing moved
//   for two seconds). items/s is stored rows per second; "stored" (the table counted after the
//   run), "published" and "windowed" count what arrived of "sent";
//   "pg_xact_per_s" is the database's committed transactions per second over the run (its own
//   statistics, read once they have settled; the benchmark's polls left out).
// BM_DecisionFanOut/N: N clients hold the live decision stream of one project open over HTTP;
//   decisions published to the broker are timed until every client read all of them (or nothing
//   moved for two seconds). items/s is frames delivered per second over all clients; "lost" is what
//   the clients' bounded queues dropped.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "agent/v1/agent_control.grpc.pb.h"
#include "agentserver/block_window.h"
#include "agentserver/cert_provider.h"
#include "agentserver/decision_broker.h"
#include "agentserver/server.h"
#include "api/load_web_app.h"
#include "certutil/certutil.h"
#include "net/http_server.h"
#include "repository/bench_database.h"
#include "repository/repository.h"

namespace {

using namespace quarn;
using namespace std::chrono_literals;
using agent::v1::AgentMessage;
using agent::v1::ServerMessage;

constexpr int kMaxAgents = 20;
constexpr int kDecisions = 20000;  // per run, over all agents

struct User {
  std::string ID, Email, Role;
};

struct Fixture {
  bench::BenchDatabase db{"decisions"};
  std::shared_ptr<repository::Repository> repo;
  std::shared_ptr<agentserver::DecisionBroker> broker = agentserver::NewDecisionBroker();
  std::shared_ptr<agentserver::BlockWindowStore> windows = agentserver::NewBlockWindowStore();
  std::shared_ptr<agentserver::Server> srv;
  certutil::KeyPair ca;
  std::vector<certutil::KeyPair> clients;
  std::vector<std::string> agentIDs;
  std::string projectID;
  std::stop_source stop;
  std::thread listener;
  bench::LoadWebApp web;
  std::unique_ptr<net::HttpServer> http;
  int httpPort = 0;
  std::string error;
  // One connection for the benchmark's own polls, so that they cost no log-in each.
  std::unique_ptr<pqxx::connection> poller;
  int64_t polls = 0;

  Fixture() {
    if (!db.error.empty()) {
      error = db.error;
      return;
    }
    User admin{db.Exec("INSERT INTO users (email, name, role) VALUES ('b@example.test', 'b', 'admin') RETURNING id"),
               "b@example.test", "admin"};
    projectID = db.Exec("INSERT INTO projects (user_id, name) VALUES ('" + admin.ID + "', 'bench') RETURNING id");
    poller = std::make_unique<pqxx::connection>(db.DSN());
    repo = std::make_shared<repository::Repository>(db.pool, repository::CAKeyOptions{});
    ca = *certutil::GenerateCA(24h);
    for (int i = 0; i < kMaxAgents; ++i) {
      clients.push_back(*certutil::GenerateClientCert(ca.CertPEM, ca.KeyPEM, 24h));
      if (!repo->AgentGRPC.CreateAgentCredential({}, projectID, "bench-" + std::to_string(i), clients.back().CertPEM)) {
        error = "credential";
        return;
      }
      agentIDs.push_back(db.Exec("INSERT INTO agents (user_id, project_id, name, kind) VALUES ('" + admin.ID + "', '" +
                                 projectID + "', 'bench-" + std::to_string(i) + "', 'waf') RETURNING id"));
    }
    srv = std::make_shared<agentserver::Server>(repo, nullptr, broker, windows);
    srv->OnDecision = [s = srv.get()](const agentserver::StreamHandle& h, auto event) {
      s->IntakeDecision(h, std::move(event));
    };
    auto serverCert = certutil::GenerateServerCert(ca.CertPEM, ca.KeyPEM, 24h, "localhost");
    auto certs =
        std::make_shared<agentserver::CertProvider>(*agentserver::ParseTLSCertificate(serverCert->CertPEM, serverCert->KeyPEM));
    auto tls = agentserver::BuildTLSConfig(certs, ca.CertPEM);
    listener = std::thread([this, tls = *tls] {
      (void)srv->ListenAndServe(domain::Context{stop.get_token()}, "127.0.0.1:0", tls);
    });
    while (srv->BoundPort() == 0) std::this_thread::sleep_for(10ms);

    auto made = bench::MakeLoadWebApp(repo, admin, [&](api::WebAppInputs& in) {
      in.broker = broker;
      in.serverStop = stop.get_token();
      in.requestLog = [](std::string_view) {};
    });
    if (!made) {
      error = made.error().message;
      return;
    }
    web = std::move(*made);
    http = std::make_unique<net::HttpServer>(web.app->ServerOptions(), web.app->Handler());
    if (!http->ListenTCP("127.0.0.1:0")) {
      error = "http listen";
      return;
    }
    http->Start();
    auto addr = http->BoundAddress(0);
    httpPort = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  }
  ~Fixture() {
    stop.request_stop();
    if (http) http->Stop();
    if (listener.joinable()) listener.join();
  }

  std::shared_ptr<grpc::Channel> channel(int agent) const {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = ca.CertPEM;
    o.pem_private_key = clients[agent].KeyPEM;
    o.pem_cert_chain = clients[agent].CertPEM;
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(srv->BoundPort()), grpc::SslCredentials(o), args);
  }
  int64_t poll(const std::string& sql) {
    pqxx::nontransaction tx(*poller);
    auto r = tx.exec(sql);
    polls++;
    return r[0][0].as<int64_t>();
  }
  int64_t storedRows() { return poll("SELECT count(*) FROM waf_decisions"); }
  // Rows of committed COPY statements, from the writer: counting the table every few milliseconds
  // would scan it beside the writer and slow it down. The table is counted after each run.
  int64_t committedRows() const { return int64_t(srv->DecisionStats()->Stored); }
  // Committed transactions of the database, without the polls; call it only after settle().
  int64_t transactions() {
    return poll("SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = current_database()") -
           polls;
  }
  // Sessions report their statistics when they go idle, at most every 10 s.
  static void settle() { std::this_thread::sleep_for(11s); }
  size_t windowEntries(int agents) {
    size_t n = 0;
    for (int i = 0; i < agents; ++i) n += windows->ListActive(projectID, agentIDs[i]).size();
    return n;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Calls progress until done or until it stops changing for two seconds; gives the seconds from
// start up to the last change.
double timeUntil(std::chrono::steady_clock::time_point start, const std::function<int64_t()>& progress, int64_t done) {
  auto lastChange = std::chrono::steady_clock::now();
  int64_t last = -1;
  while (true) {
    int64_t now = progress();
    auto t = std::chrono::steady_clock::now();
    if (now != last) last = now, lastChange = t;
    if (now >= done || t - lastChange > 2s) break;
    std::this_thread::sleep_for(20ms);
  }
  return std::chrono::duration<double>(lastChange - start).count();
}

struct Session {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<agent::v1::AgentControl::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<AgentMessage, ServerMessage>> stream;

  bool open(const Fixture& f, int agent) {
    channel = f.channel(agent);
    stub = agent::v1::AgentControl::NewStub(channel);
    stream = stub->Stream(&ctx);
    AgentMessage hello;
    hello.mutable_hello()->set_agent_name("bench-" + std::to_string(agent));
    hello.mutable_hello()->set_agent_kind("waf");
    hello.mutable_hello()->set_hostname("bench-host");
    if (!stream->Write(hello)) return false;
    ServerMessage welcome;
    return stream->Read(&welcome) && welcome.has_welcome();
  }
  void close() {
    stream->WritesDone();
    ctx.TryCancel();
    (void)stream->Finish();
  }
};

void BM_DecisionIntake(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const int agents = static_cast<int>(state.range(0));
  const int each = kDecisions / agents;
  static std::atomic<uint32_t> address{0};
  int64_t sent = 0, stored = 0, published = 0, windowed = 0, transactions = 0;
  double seconds = 0;
  Fixture::settle();
  int64_t xacts = f.transactions();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < agents; ++i) {
      sessions.push_back(std::make_unique<Session>());
      if (!sessions.back()->open(f, i)) return state.SkipWithError("session");
    }
    f.db.Exec("TRUNCATE waf_decisions");
    for (int i = 0; i < agents; ++i) (void)f.windows->ListActive(f.projectID, f.agentIDs[i]);
    size_t windowsBefore = f.windowEntries(agents);
    const int64_t committedBefore = f.committedRows();
    auto sub = f.broker->Subscribe(f.projectID, kDecisions + 200);
    std::atomic<int64_t> got{0};
    std::jthread reader([&](std::stop_token st) {
      while (!st.stop_requested())
        if (sub->Ch->Pop(50ms)) got++;
    });
    got = 0;
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < agents; ++i) {
      senders.emplace_back([&, i] {
        AgentMessage m;
        auto* d = m.mutable_decision();
        d->set_method("POST");
        d->set_host("shop.test");
        d->set_uri("/search?q=1%27%20union%20select");
        d->set_status(403);
        d->set_score(95);
        d->set_action("block");
        d->add_categories("sqli");
        d->set_match_detail("union select");
        d->set_user_agent("bench/1");
        for (int n = 0; n < each; ++n) {
          uint32_t a = address++;
          d->set_ts_unix(1797501600 + n);
          d->set_remote_ip("10." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
                           std::to_string(a & 255));
          if (!sessions[i]->stream->Write(m)) break;
        }
      });
    }
    for (auto& t : senders) t.join();
    int64_t total = int64_t(each) * agents;
    double secs = timeUntil(
        start,
        [&] {
          // The windows are counted last: listing them copies every entry under the agent's
          // lock, which would hold up its session recording new ones.
          int64_t some = std::min(f.committedRows() - committedBefore, got.load());
          if (some < total) return some;
          return std::min(some, int64_t(f.windowEntries(agents) - windowsBefore));
        },
        total);
    state.SetIterationTime(secs);
    state.PauseTiming();
    seconds += secs;
    sent += total;
    stored += f.storedRows();
    published += got.load();
    windowed += int64_t(f.windowEntries(agents) - windowsBefore);
    reader.request_stop();
    reader.join();
    f.broker->Unsubscribe(sub);
    for (auto& s : sessions) s->close();
    Fixture::settle();
    int64_t now = f.transactions();
    transactions += now - xacts;
    xacts = now;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(stored);
  state.counters["pg_xact_per_s"] = seconds > 0 ? double(transactions) / seconds : 0;
  state.counters["sent"] = double(sent);
  state.counters["stored"] = double(stored);
  state.counters["published"] = double(published);
  state.counters["windowed"] = double(windowed);
}
BENCHMARK(BM_DecisionIntake)->Arg(1)->Arg(20)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A client of the live decision stream on a plain socket, counting decision frames.
struct StreamClient {
  int fd = -1;
  int64_t frames = 0;
  std::string tail;

  bool open(int port, const std::string& path, const std::string& token) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                      "\r\nAccept: text/event-stream\r\n\r\n";
    return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
  }
  void read() {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    std::string text = tail + std::string(buf, size_t(n));
    static const std::string mark = "event: decision\n";
    for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += mark.size()) frames++;
    tail = text.size() >= mark.size() ? text.substr(text.size() - (mark.size() - 1)) : text;
  }
  ~StreamClient() {
    if (fd >= 0) ::close(fd);
  }
};

void BM_DecisionFanOut(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const int clients = static_cast<int>(state.range(0));
  constexpr int kPublished = 2000;
  int64_t delivered = 0, expected = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // a project of its own each run: no replay
    std::string project = f.db.Exec("SELECT gen_random_uuid()");
    std::vector<std::unique_ptr<StreamClient>> conns;
    size_t before = f.broker->SubscriberCount();
    for (int i = 0; i < clients; ++i) {
      conns.push_back(std::make_unique<StreamClient>());
      if (!conns.back()->open(f.httpPort, "/api/projects/" + project + "/agent-decisions/stream", f.web.token))
        return state.SkipWithError("connect");
    }
    while (f.broker->SubscriberCount() < before + size_t(clients)) std::this_thread::sleep_for(5ms);
    std::atomic<bool> reading{true};
    std::thread reader([&] {
      std::vector<pollfd> fds;
      for (auto& c : conns) fds.push_back({c->fd, POLLIN, 0});
      while (reading) {
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i)
          if (fds[i].revents & POLLIN) conns[i]->read();
      }
    });
    auto e = std::make_shared<agent::v1::WAFDecisionEvent>();
    e->set_method("GET");
    e->set_host("shop.test");
    e->set_uri("/?q=%3Cscript%3E");
    e->set_remote_ip("203.0.113.9");
    e->set_status(403);
    e->set_score(90);
    e->set_action("block");
    e->add_categories("xss");
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPublished; ++i) f.broker->Publish(project, e);
    auto count = [&] {
      int64_t n = 0;
      for (auto& c : conns) n += c->frames;
      return n;
    };
    double secs = timeUntil(start, count, int64_t(kPublished) * clients);
    state.SetIterationTime(secs);
    state.PauseTiming();
    reading = false;
    reader.join();
    delivered += count();
    expected += int64_t(kPublished) * clients;
    conns.clear();  // the streams notice at their next heartbeat
    state.ResumeTiming();
  }
  state.SetItemsProcessed(delivered);
  state.counters["delivered"] = double(delivered);
  state.counters["lost"] = double(expected - delivered);
}
BENCHMARK(BM_DecisionFanOut)->Arg(100)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
