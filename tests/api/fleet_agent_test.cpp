// A WAF agent in the fleet, end to end: registered and given its credentials through the API, a
// `quarn agent` process with its inline proxy talks to the
// real control server over mutual TLS; its decisions reach PostgreSQL, the project's WAF events and
// the live decision stream; its app bundle, and a route made through the API while it runs,
// route requests; the fleet shows it online; decisions made while the server is
// away arrive after the reconnect.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agentserver/block_window.h"
#include "agentserver/bundle_loader.h"
#include "agentserver/cert_provider.h"
#include "agentserver/server.h"
#include "api/analytics_fixture.h"
#include "certutil/certutil.h"
#include "engine/rules/rules_document.h"

namespace quarn::api::testing {
namespace {

using namespace std::chrono_literals;
using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

const std::string kQuarn = std::string(QUARN_BINARY_DIR) + "/cmd/quarn/quarn";

bool waitFor(std::chrono::seconds limit, const std::function<bool()>& ready) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

// The web application starts before the control server and outlives its restarts: its commands go
// to whichever control server runs at the time.
class CurrentControlServer final : public agentserver::AgentCommands {
 public:
  void Set(std::shared_ptr<agentserver::Server> s) {
    std::lock_guard lk(mu_);
    server_ = std::move(s);
  }
  void PushBundleToProject(const std::string& p) override { get()->PushBundleToProject(p); }
  void PushUnblockToAgent(const std::string& p, const std::string& a,
                          const std::vector<agentserver::UnblockEntry>& e) override {
    get()->PushUnblockToAgent(p, a, e);
  }
  int BroadcastFetchSecurityData(const std::vector<std::string>& c, bool force) override {
    return get()->BroadcastFetchSecurityData(c, force);
  }
  agentserver::ComponentReport GetAgentComponentStatus() const override { return get()->GetAgentComponentStatus(); }
  std::vector<agentserver::AgentComponentReport> GetAgentComponentStatusPerAgent() const override {
    return get()->GetAgentComponentStatusPerAgent();
  }
  int BroadcastSelfUpdate(const std::string& v, const std::string& url, const std::string& sha,
                          const std::string& kind) override {
    return get()->BroadcastSelfUpdate(v, url, sha, kind);
  }
  std::vector<agentserver::ConnectedAgentInfo> GetConnectedAgentsByKind(const std::string& kind) const override {
    return get()->GetConnectedAgentsByKind(kind);
  }
  std::string GetConnectedVersionByKind(const std::string& kind) const override {
    return get()->GetConnectedVersionByKind(kind);
  }
  bool PushSelfUpdateToAgent(const std::string& id, const std::string& v, const std::string& url,
                             const std::string& sha) override {
    return get()->PushSelfUpdateToAgent(id, v, url, sha);
  }
  size_t EndCredentialStreams(const std::string& id) override { return get()->EndCredentialStreams(id); }

 private:
  std::shared_ptr<agentserver::AgentCommands> get() const {
    std::lock_guard lk(mu_);
    if (server_) return server_;
    return none_;
  }
  mutable std::mutex mu_;
  std::shared_ptr<agentserver::Server> server_;
  std::shared_ptr<agentserver::AgentCommands> none_ = agentserver::NoAgentCommands();
};

// A child process whose output goes to a file; killed when the object goes.
class Child {
 public:
  Child(const std::string& command, const std::string& logFile) : log_(logFile) {
    pid_ = quarn::testing::Spawn({"/bin/sh", "-c", "exec " + command + " >'" + logFile + "' 2>&1"});
  }
  ~Child() { Term(); }
  void Term() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  std::string Log() const { return std::filesystem::exists(log_) ? ReadFile(log_) : ""; }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// A site that answers every request with its own name.
const char* kSite = R"(import http.server, sys
name = sys.argv[2].encode()
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        n = int(self.headers.get('Content-Length') or 0)
        if n: self.rfile.read(n)
        self.send_response(200)
        self.send_header('Content-Length', str(len(name)))
        self.end_headers()
        self.wfile.write(name)
    do_GET = do_POST = answer
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)";

class FleetAgent : public AnalyticsAPI {
 protected:
  void SetUp() override {
    broker = agentserver::NewDecisionBroker();
    commands = current;
    caKeys = {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", {}};
    StartServer(nullptr);
    if (HasFatalFailure() || IsSkipped()) return;
    QUARN_REQUIRE_PEER(RunCommand("test -x /usr/bin/python3").status == 0, "python3 (Debian python3)");
    QUARN_REQUIRE_PEER(RunCommand("command -v curl >/dev/null").status == 0, "curl");
    // The agent registered and its credentials issued as an operator does it, through the API.
    agentName = "edge-waf";
    auto registered = post(P("/agents"), R"({"name": "edge-waf", "kind": "waf"})");
    ASSERT_EQ(registered.status, 201) << registered.body;
    agentID = registered.doc()["agent"]["id"];
    auto issued = post(P("/agent-grpc-credentials"), R"({"name": "edge-waf", "validity_days": 1})");
    ASSERT_EQ(issued.status, 201) << issued.body;
    auto creds = issued.doc();
    WriteFile(dir.path() / "ca.pem", creds["ca_cert"].get<std::string>());
    WriteFile(dir.path() / "client.pem", creds["client_cert"].get<std::string>());
    WriteFile(dir.path() / "client.key", creds["client_key"].get<std::string>());
    // the control server's own certificate, from the same CA as serve makes it
    auto ca = repo->AgentGRPC.GetGlobalCA(ctx);
    ASSERT_TRUE(ca) << ca.error().message;
    auto srvCert = certutil::GenerateServerCert(ca->CertPEM, ca->KeyPEM, 24h, "localhost");
    ASSERT_TRUE(srvCert);
    auto parsed = agentserver::ParseTLSCertificate(srvCert->CertPEM, srvCert->KeyPEM);
    ASSERT_TRUE(parsed);
    auto tls = agentserver::BuildTLSConfig(std::make_shared<agentserver::CertProvider>(*parsed), ca->CertPEM);
    ASSERT_TRUE(tls);
    tlsSettings = *tls;
    controlPort = quarn::testing::FreeLoopbackPort();
    StartControlServer();

    // Two sites: the proxy's default upstream, and the app the bundle brings.
    WriteFile(dir.path() / "site.py", kSite);
    defaultSitePort = quarn::testing::FreeLoopbackPort();
    appSitePort = quarn::testing::FreeLoopbackPort();
    sites.push_back(std::make_unique<Child>("python3 " + dir.str() + "/site.py " + std::to_string(defaultSitePort) +
                                                " default-site",
                                            dir.str() + "/site-a.log"));
    sites.push_back(std::make_unique<Child>(
        "python3 " + dir.str() + "/site.py " + std::to_string(appSitePort) + " app-site", dir.str() + "/site-b.log"));
    ASSERT_TRUE(waitFor(10s, [&] {
      return fetch("http://127.0.0.1:" + std::to_string(defaultSitePort) + "/") == "default-site 200" &&
             fetch("http://127.0.0.1:" + std::to_string(appSitePort) + "/") == "app-site 200";
    }));

    // The app assigned to the agent, with a listener of its own.
    appPort = quarn::testing::FreeLoopbackPort();
    appID = db->Psql("INSERT INTO apps (project_id, name, listen_host, listen_port, upstream_url) VALUES ('" +
                     projectID + "', 'shop', '127.0.0.1', " + std::to_string(appPort) + ", 'http://127.0.0.1:" +
                     std::to_string(appSitePort) + "') RETURNING id");
    ASSERT_TRUE(repo->WAF.AssignApp(ctx, agentID, appID, "block"));

    proxyPort = quarn::testing::FreeLoopbackPort();
    apiPort = quarn::testing::FreeLoopbackPort();
    WriteFile(dir.path() / "config.yaml", "crs:\n  setup_file: \"\"\n  rules_glob: \"" + std::string(QUARN_SOURCE_DIR) +
                                              "/tests/fixtures/agent/mini_rules/*.conf\"\ngeo:\n  country_db_path: \"\"\n");
    std::string cmd = "env -u QUARN_GEO_COUNTRY_DB_PATH -u QUARN_HOST_KEY -u QUARN_GRPC_SERVER " + kQuarn +
                      " agent --mode local --listen 127.0.0.1:" + std::to_string(apiPort) +
                      " --proxy-listen 127.0.0.1:" + std::to_string(proxyPort) +
                      " --proxy-upstream http://127.0.0.1:" + std::to_string(defaultSitePort) +
                      " --grpc-server 127.0.0.1:" + std::to_string(controlPort) +
                      " --grpc-server-name localhost --grpc-client-cert " + dir.str() + "/client.pem" +
                      " --grpc-client-key " + dir.str() + "/client.key --grpc-ca-cert " + dir.str() + "/ca.pem" +
                      " --agent-name " + agentName;
    agent = std::make_unique<Child>("sh -c 'cd " + dir.str() + " && exec " + cmd + "'", dir.str() + "/agent.log");
  }

  void TearDown() override {
    agent.reset();
    sites.clear();
    StopControlServer();
    AnalyticsAPI::TearDown();
  }

  void StartControlServer() {
    controlStop = std::make_unique<std::stop_source>();
    agentserver::ServerOptions options;
    options.StopGrace = 1s;
    control = std::make_shared<agentserver::Server>(repo, agentserver::NewProjectBundleLoaderWithGoodBot(repo, nullptr),
                                                    broker, agentserver::NewBlockWindowStore(), options);
    control->OnDecision = [s = control.get()](const agentserver::StreamHandle& h, auto event) {
      s->IntakeDecision(h, std::move(event));
    };
    controlThread = std::thread([this, stop = controlStop->get_token()] {
      auto st = control->ListenAndServe(domain::Context{stop}, "127.0.0.1:" + std::to_string(controlPort), tlsSettings);
      EXPECT_TRUE(st) << st.error().message;
    });
    ASSERT_TRUE(waitFor(10s, [&] { return control->BoundPort() != 0; }));
    current->Set(control);
  }
  void StopControlServer() {
    if (!controlStop) return;
    current->Set(nullptr);
    controlStop->request_stop();
    if (controlThread.joinable()) controlThread.join();
    control.reset();
    controlStop.reset();
  }

  // A JSON POST of the signed-in owner.
  Reply post(const std::string& path, const std::string& body) { return send("POST", path, body); }
  // A JSON request of the signed-in owner with any method.
  Reply send(const std::string& method, const std::string& path, const std::string& body) {
    WriteFile(dir.path() / "send.json", body);
    auto out = RunCommand("curl -s -o - -w ' %{http_code}' -X " + method +
                          " -H 'Content-Type: application/json' --data-binary @" + dir.str() +
                          "/send.json -H 'Authorization: Bearer " + token + "' '" + base + path + "'")
                   .output;
    size_t sp = out.rfind(' ');
    if (sp == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + sp + 1), out.substr(0, sp)};
  }
  // Body and status of a form request.
  static std::string request(const std::string& method, const std::string& url, const std::string& form) {
    return RunCommand("curl -s -g --max-time 5 -o - -w ' %{http_code}' -X " + method + " --data '" + form + "' '" +
                      url + "'")
        .output;
  }
  // Body and status of a GET.
  static std::string fetch(const std::string& url) {
    auto out = RunCommand("curl -s -g --max-time 5 -o - -w ' %{http_code}' '" + url + "'").output;
    return out;
  }
  std::string viaProxy(const std::string& path) { return fetch("http://127.0.0.1:" + std::to_string(proxyPort) + path); }
  std::string rows(const std::string& where) {
    return db->Psql("SELECT count(*) FROM waf_decisions WHERE agent_id = '" + agentID + "' AND " + where);
  }
  bool waitRows(const std::string& where, long want, std::chrono::seconds limit = 30s) {
    return waitFor(limit, [&] { return rows(where) == std::to_string(want); });
  }

  TempDir dir{"fleet-agent"};
  std::string agentName, appID;
  agentserver::TLSSettings tlsSettings;
  uint16_t controlPort = 0, defaultSitePort = 0, appSitePort = 0, appPort = 0, proxyPort = 0, apiPort = 0;
  std::shared_ptr<agentserver::Server> control;
  std::shared_ptr<CurrentControlServer> current = std::make_shared<CurrentControlServer>();
  std::unique_ptr<std::stop_source> controlStop;
  std::thread controlThread;
  std::vector<std::unique_ptr<Child>> sites;
  std::unique_ptr<Child> agent;
};

const std::string kSQLi = "/item?id=1%27%20union%20select%20username,password%20from%20users--";

TEST_F(FleetAgent, DecisionsBundleAndLiveStream) {
  // online: the session is registered and the row seen
  ASSERT_TRUE(waitFor(30s, [&] {
    return db->Psql("SELECT count(*) FROM agents WHERE id = '" + agentID + "' AND last_seen > now() - interval '1 minute'") ==
           "1";
  })) << agent->Log();
  // the row can be seen before the agent has logged the bundle it applied
  EXPECT_TRUE(waitFor(30s, [&] { return agent->Log().find("bundle init-") != std::string::npos; })) << agent->Log();

  // the bundle of the Hello gives the app its listener, in front of its own site
  ASSERT_TRUE(waitFor(30s, [&] { return fetch("http://127.0.0.1:" + std::to_string(appPort) + "/") == "app-site 200"; }))
      << agent->Log();
  EXPECT_EQ(viaProxy("/"), "default-site 200");

  // an attack through the proxy, one through the app's listener, one through the analysis API
  auto proxied = viaProxy(kSQLi);
  EXPECT_TRUE(proxied.ends_with(" 403")) << proxied;
  auto appAttack = fetch("http://127.0.0.1:" + std::to_string(appPort) + kSQLi + "&app=1");
  EXPECT_TRUE(appAttack.ends_with(" 403")) << appAttack;
  WriteFile(dir.path() / "probe.json",
            R"({"method":"GET","uri":"/api-probe?q=1' or '1'='1","host":"shop.test","remote_addr":"192.0.2.44"})");
  auto api = RunCommand("curl -s --max-time 5 -X POST -H 'Content-Type: application/json' --data @" + dir.str() +
                        "/probe.json http://127.0.0.1:" + std::to_string(apiPort) + "/v1/analyze")
                 .output;
  EXPECT_NE(api.find(R"("action":"block")"), std::string::npos) << api;

  ASSERT_TRUE(waitRows("uri = '" + kSQLi + "' AND action = 'block' AND cardinality(categories) > 0 AND score > 0", 1))
      << agent->Log();
  EXPECT_TRUE(waitRows("uri LIKE '%&app=1' AND app_id = '" + appID + "'", 1));
  ASSERT_TRUE(waitRows("uri LIKE '/api-probe%' AND action = 'block' AND host = 'shop.test' AND "
                       "remote_addr = '192.0.2.44'",
                       1));

  // the project's WAF events
  auto recent = Get(P("/waf-events/recent?action=block"));
  ASSERT_EQ(recent.status, 200) << recent.body;
  int viaTheProxy = 0, analyzed = 0;
  auto listed = recent.doc();
  for (const auto& d : listed["decisions"]) {
    EXPECT_EQ(d["agent_id"], agentID);
    EXPECT_FALSE(d["categories"].empty());
    EXPECT_GT(d["score"].get<int>(), 0);
    viaTheProxy += d["uri"] == kSQLi;
    analyzed += d["uri"].get<std::string>().starts_with("/api-probe");
  }
  EXPECT_EQ(viaTheProxy, 1) << recent.body;
  EXPECT_EQ(analyzed, 1);

  // the live stream shows a new attack as it happens
  std::thread attacker([&] {
    for (int i = 0; i < 100 && broker->SubscriberCount() == 0; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(200ms);
    viaProxy("/live?q=%3Cscript%3Ealert(1)%3C/script%3E");
  });
  auto live = RunCommand("curl -s -N --max-time 5 -H 'Authorization: Bearer " + token + "' '" + base +
                         P("/agent-decisions/stream") + "'")
                  .output;
  attacker.join();
  auto at = live.find(R"("uri":"/live?q=%3Cscript%3Ealert(1)%3C/script%3E")");
  ASSERT_NE(at, std::string::npos) << live;
  auto line = live.substr(live.rfind("data: ", at) + 6);
  auto ev = json::parse(line.substr(0, line.find('\n')));
  EXPECT_EQ(ev["action"], "block");
  EXPECT_FALSE(ev["categories"].is_null());
  EXPECT_GT(ev["score"].get<int>(), 0);

  // a URI with bytes that are not UTF-8 arrives with U+FFFD and the session goes on
  auto raw = RunCommand("python3 -c \"import socket; s=socket.create_connection(('127.0.0.1'," + std::to_string(proxyPort) +
                        ")); s.sendall(b'GET /raw?q=\\xff\\xfe HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n'); "
                        "print(s.recv(64)[:12])\"");
  EXPECT_NE(raw.output.find("HTTP/1.1"), std::string::npos) << raw.output;
  ASSERT_TRUE(waitRows("uri = '/raw?q=' || U&'\\FFFD\\FFFD'", 1)) << agent->Log();
  viaProxy("/after-raw");
  EXPECT_TRUE(waitRows("uri = '/after-raw'", 1));
  EXPECT_EQ(agent->Log().find("stream ended"), std::string::npos) << agent->Log();
}

TEST_F(FleetAgent, OnlineInTheFleetAndARouteMadeThroughTheAPIServes) {
  json list;
  ASSERT_TRUE(waitFor(30s, [&] {
    list = Get("/api/fleet/agents?kind=waf&project=" + projectID).doc();
    if (!list.is_object()) return false;
    for (const auto& a : list["agents"])
      if (a["id"] == agentID) return a["is_online"] == true && a["kind"] == "waf";
    return false;
  })) << list.dump() << agent->Log();

  // a route made while the agent runs: its bundle reaches the agent, which opens the listener in
  // front of the route's site and judges what passes it
  const uint16_t blogPort = quarn::testing::FreeLoopbackPort();
  auto made = post(P("/agents/" + agentID + "/routes"),
                   R"({"name": "blog", "listen_host": "127.0.0.2", "listen_port": )" + std::to_string(blogPort) +
                       R"(, "upstream": "http://127.0.0.1:)" + std::to_string(appSitePort) + R"(", "mode": "block"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string blog = "http://127.0.0.2:" + std::to_string(blogPort);
  ASSERT_TRUE(waitFor(30s, [&] { return fetch(blog + "/") == "app-site 200"; })) << agent->Log();
  auto attack = fetch(blog + kSQLi);
  EXPECT_TRUE(attack.ends_with(" 403")) << attack;
  const std::string blogID = made.doc()["route"]["app_id"];
  EXPECT_TRUE(waitRows("app_id = '" + blogID + "' AND action = 'block'", 1)) << agent->Log();
}

// An operator lifts a login lock-out and a temporary block from the server: the block windows the
// agent's decisions opened are removed, the unblock goes down the control stream, and the agent
// lets the client through again.
TEST_F(FleetAgent, LiftedLockOutAndTemporaryBlockLetTheClientThrough) {
  const std::string appURL = "http://127.0.0.1:" + std::to_string(appPort);
  ASSERT_TRUE(waitFor(30s, [&] { return fetch(appURL + "/") == "app-site 200"; })) << agent->Log();

  // The app's own rules: the built-in document with a login path counted by address, and a
  // temporary block (keyed by address and user agent) after the first block.
  auto rules = json::parse(engine::DefaultRulesJSON());
  rules["path_exceptions"] = json::parse(R"([{"path": "/login", "login_protection": {"enabled": true,
      "max_attempts": 2, "window_sec": 600, "lockout_sec": 600, "by_ip": true}}])");
  rules["block_policy"]["block_after_n_blocks"] = 1;
  auto saved = send("PUT", P("/agents/" + agentID + "/routes/" + appID + "/config"),
                    json{{"sensitivity", 2}, {"rules_json", rules}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  // the bundle that carries them is in force once the agent's "/internal/config" shows it
  const std::string config = "http://127.0.0.1:" + std::to_string(apiPort) + "/internal/config";
  ASSERT_TRUE(waitFor(30s, [&] { return fetch(config).find("login_protection") != std::string::npos; }))
      << fetch(config) << "\n"
      << agent->Log();

  // Lifts the one window of that reason, as the block-window API does.
  auto lift = [&](const std::string& reason) -> std::string {
    std::optional<agentserver::BlockEntry> entry;
    bool found = waitFor(30s, [&] {
      for (const auto& e : control->BlockWindow()->ListActive(projectID, agentID))
        if (e.Reason == reason) entry = e;
      return entry.has_value();
    });
    if (!found) return "no " + reason + " window";
    auto removed = control->BlockWindow()->Delete(projectID, agentID, entry->ID);
    if (!removed) return "window gone";
    if (removed->UnblockType.empty()) return reason + " window cannot be lifted";
    control->PushUnblockToAgent(projectID, agentID, {{removed->UnblockType, removed->UnblockScope, removed->UnblockKey}});
    return "";
  };
  auto login = [&] { return request("POST", appURL + "/login?next=%2Fcart", "user=bob&pass=wrong"); };

  // the lock-out: two attempts, then refused
  EXPECT_EQ(login(), "app-site 200");
  EXPECT_EQ(login(), "app-site 200");
  ASSERT_TRUE(login().ends_with(" 403"));
  ASSERT_EQ(lift("LoginProtection"), "") << agent->Log();
  EXPECT_TRUE(waitFor(30s, [&] { return login() == "app-site 200"; })) << agent->Log();

  // the temporary block: an attack sets it, and then every request of the client is refused
  ASSERT_TRUE(fetch(appURL + kSQLi).ends_with(" 403"));
  ASSERT_TRUE(fetch(appURL + "/after").ends_with(" 403")) << "inside the temporary block";
  ASSERT_EQ(lift("BlockPolicy"), "") << agent->Log();
  EXPECT_TRUE(waitFor(30s, [&] { return fetch(appURL + "/after") == "app-site 200"; })) << agent->Log();
}

TEST_F(FleetAgent, DecisionsMadeWhileTheServerIsAwayArriveAfterTheReconnect) {
  ASSERT_TRUE(waitFor(30s, [&] { return fetch("http://127.0.0.1:" + std::to_string(appPort) + "/") == "app-site 200"; }))
      << agent->Log();
  for (int i = 0; i < 20; ++i) viaProxy("/before/" + std::to_string(i));
  ASSERT_TRUE(waitRows("uri LIKE '/before/%'", 20)) << agent->Log();

  StopControlServer();
  // 20 s of traffic with the server away, an attack now and then
  int sent = 0;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end; ++sent) {
    auto got = viaProxy("/away/" + std::to_string(sent) + (sent % 10 == 0 ? "?id=1%27%20or%201=1--" : ""));
    ASSERT_TRUE(got.ends_with(" 200") || got.ends_with(" 403")) << got;
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_LT(sent, 1024) << "more than the queue holds";
  EXPECT_EQ(rows("uri LIKE '/away/%'"), "0");

  StartControlServer();
  EXPECT_TRUE(waitRows("uri LIKE '/away/%'", sent, 60s))
      << "sent " << sent << ", stored " << rows("uri LIKE '/away/%'") << "\n"
      << agent->Log();
  // each exactly once
  EXPECT_EQ(db->Psql("SELECT count(DISTINCT uri) FROM waf_decisions WHERE uri LIKE '/away/%'"), std::to_string(sent));
}

}  // namespace
}  // namespace quarn::api::testing
