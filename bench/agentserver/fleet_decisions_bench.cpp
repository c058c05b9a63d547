// Decisions per second from the inline proxy of a `quarn agent` process to stored rows: wrk loads
// the proxy for a few seconds, the agent sends one decision per request over its control stream,
// and the control server stores them on the local cluster. The time runs from the start of the
// load to the last row stored; items/s is rows per second, "dropped" what the agent's queue gave
// up (requests answered minus rows).
//   scripts/test-env build/bench/agentserver/bench_fleet_decisions
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>

#include "agentserver/bundle_loader.h"
#include "agentserver/cert_provider.h"
#include "agentserver/server.h"
#include "certutil/certutil.h"
#include "repository/bench_database.h"
#include "repository/repository.h"

namespace {

using namespace quarn;
using namespace std::chrono_literals;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

int freePort() {
  auto out = run("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'");
  return std::atoi(out.c_str());
}

pid_t spawn(const std::string& cmd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}

void stopChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

struct Fixture {
  std::unique_ptr<bench::BenchDatabase> db;
  std::shared_ptr<repository::Repository> repo;
  std::shared_ptr<agentserver::Server> srv;
  std::stop_source stop;
  std::thread listener;
  std::string dir, agentID, error;
  pid_t site = -1, agent = -1;
  int proxyPort = 0;

  Fixture() {
    char tmpl[] = "/tmp/quarn-fleet-bench.XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error = "mkdtemp";
      return;
    }
    dir = tmpl;
    db = std::make_unique<bench::BenchDatabase>("fleet");
    if (!db->error.empty()) {
      error = db->error;
      return;
    }
    auto user = db->Exec("INSERT INTO users (email, name) VALUES ('b@example.test', 'b') RETURNING id");
    auto project = db->Exec("INSERT INTO projects (user_id, name) VALUES ('" + user + "', 'bench') RETURNING id");
    agentID = db->Exec("INSERT INTO agents (user_id, project_id, name, kind) VALUES ('" + user + "', '" + project +
                       "', 'bench-agent', 'waf') RETURNING id");
    repo = std::make_shared<repository::Repository>(db->pool, repository::CAKeyOptions{});
    auto ca = *certutil::GenerateCA(24h);
    auto client = *certutil::GenerateClientCert(ca.CertPEM, ca.KeyPEM, 24h);
    auto serverCert = *certutil::GenerateServerCert(ca.CertPEM, ca.KeyPEM, 24h, "localhost");
    if (!repo->AgentGRPC.CreateAgentCredential(domain::Context{}, project, "bench-agent", client.CertPEM)) {
      error = "credential";
      return;
    }
    std::ofstream(dir + "/ca.pem") << ca.CertPEM;
    std::ofstream(dir + "/client.pem") << client.CertPEM;
    std::ofstream(dir + "/client.key") << client.KeyPEM;

    srv = std::make_shared<agentserver::Server>(repo, agentserver::NewProjectBundleLoaderWithGoodBot(repo, nullptr),
                                                agentserver::NewDecisionBroker(), agentserver::NewBlockWindowStore());
    srv->OnDecision = [s = srv.get()](const agentserver::StreamHandle& h, auto event) {
      s->IntakeDecision(h, std::move(event));
    };
    auto certs = std::make_shared<agentserver::CertProvider>(
        *agentserver::ParseTLSCertificate(serverCert.CertPEM, serverCert.KeyPEM));
    auto tls = *agentserver::BuildTLSConfig(certs, ca.CertPEM);
    listener = std::thread([this, tls] { (void)srv->ListenAndServe(domain::Context{stop.get_token()}, "127.0.0.1:0", tls); });
    while (srv->BoundPort() == 0) std::this_thread::sleep_for(10ms);

    // nginx as the site, and the agent in front of it without flood limit or block policy (wrk is one address)
    int sitePort = freePort();
    std::ofstream(dir + "/nginx.conf")
        << "daemon off; worker_processes 2; pid " << dir << "/nginx.pid; error_log " << dir << "/nginx-error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http { access_log off; client_body_temp_path " << dir << "/body; proxy_temp_path " << dir << "/proxy;\n"
        << "  fastcgi_temp_path " << dir << "/fcgi; uwsgi_temp_path " << dir << "/uwsgi; scgi_temp_path " << dir
        << "/scgi;\n  server { listen 127.0.0.1:" << sitePort << "; location / { return 200 \"ok\"; } } }\n";
    site = spawn("nginx -p " + dir + " -c " + dir + "/nginx.conf >/dev/null 2>&1");
    std::ofstream(dir + "/rules.json") << "{}";
    std::ofstream(dir + "/config.yaml") << "crs:\n  setup_file: \"\"\n  rules_glob: \"" QUARN_SOURCE_DIR
                                           "/tests/fixtures/agent/mini_rules/*.conf\"\ngeo:\n  country_db_path: \"\"\n";
    proxyPort = freePort();
    agent = spawn("sh -c 'cd " + dir + " && exec env -u QUARN_HOST_KEY " + QUARN_BINARY_DIR +
                  "/cmd/quarn/quarn agent --mode local --rules rules.json --proxy-listen 127.0.0.1:" +
                  std::to_string(proxyPort) + " --proxy-upstream http://127.0.0.1:" + std::to_string(sitePort) +
                  " --grpc-server 127.0.0.1:" + std::to_string(srv->BoundPort()) +
                  " --grpc-server-name localhost --grpc-client-cert client.pem --grpc-client-key client.key" +
                  " --grpc-ca-cert ca.pem --agent-name bench-agent' >" + dir + "/agent.log 2>&1");
    // ready once a request through the proxy is stored
    for (int i = 0; i < 600; ++i) {
      run("curl -s -o /dev/null --max-time 1 http://127.0.0.1:" + std::to_string(proxyPort) + "/ready");
      if (rows() > 0) return;
      std::this_thread::sleep_for(100ms);
    }
    error = "the agent's first decision was not stored (see " + dir + "/agent.log)";
  }

  ~Fixture() {
    stopChild(agent);
    stopChild(site);
    stop.request_stop();
    if (listener.joinable()) listener.join();
    srv.reset();
    repo.reset();
    db.reset();
    run("rm -rf '" + dir + "'");
  }

  long rows() { return std::atol(db->Exec("SELECT count(*) FROM waf_decisions WHERE agent_id = '" + agentID + "'").c_str()); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ProxyToStoredRows(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  long stored = 0, dropped = 0, answered = 0;
  for (auto _ : state) {
    long before = f.rows();
    auto start = std::chrono::steady_clock::now();
    auto out = run("wrk -t2 -c" + std::to_string(state.range(0)) + " -d3s http://127.0.0.1:" +
                   std::to_string(f.proxyPort) + "/bench?q=1");
    std::smatch m;
    long requests = std::regex_search(out, m, std::regex(R"((\d+) requests in)")) ? std::stol(m[1]) : 0;
    // wait for the rows to stop growing
    long last = f.rows();
    auto lastChange = std::chrono::steady_clock::now();
    while (last - before < requests && std::chrono::steady_clock::now() - lastChange < 3s) {
      std::this_thread::sleep_for(20ms);
      long now = f.rows();
      if (now != last) {
        last = now;
        lastChange = std::chrono::steady_clock::now();
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(lastChange - start).count());
    stored += last - before;
    answered += requests;
    // wrk leaves out the requests still open when it stops; their decisions are stored too
    dropped += std::max(0L, requests - (last - before));
  }
  state.SetItemsProcessed(stored);
  state.counters["dropped"] = double(dropped);
  state.counters["proxy_req_per_s"] = benchmark::Counter(double(answered) / 3.0 / double(state.iterations()));
}
BENCHMARK(BM_ProxyToStoredRows)->Arg(4)->Arg(32)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
