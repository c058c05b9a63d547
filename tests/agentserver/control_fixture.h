/*
 * Starts a real control server inside the test process and gives tests the means to connect to it.
 * The suite makes one CA and one server certificate; SetUp builds a server from them for each test
 * and runs it on the listener thread, and TearDown stops and joins that thread. Clients get the
 * address from target(), which is of use only once SetUp has seen BoundPort turn non-zero.
 * credential() writes a certificate and its key into the test's directory, and both agent() and
 * ClientAgent::open() work from the paths it returns. The server takes its options and its Hello
 * check as they stand when SetUp runs.
 */
#pragma once
// A control server on a loopback port over the test cluster, and python3-grpcio stand-in agents
// that talk to it.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/v1/agent_control.grpc.pb.h"
#include "agentserver/standin_agent.h"
#include "agentserver/bundle_loader.h"
#include "agentserver/cert_provider.h"
#include "agentserver/server.h"
#include "certutil/certutil.h"
#include "geo/maxmind_lookup.h"
#include "repository/repo_fixture.h"
#include "repository/repository.h"
#include "support/test_support.h"

namespace quarn::agentserver::controltest {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

struct Credential {
  // cert and key are paths of PEM files, since the python and openssl programs read files. id is
  // the credential's database ID and stays empty for a certificate that was not registered.
  std::string id, cert, key;
};

// An agent on the C++ client, for what the stand-ins cannot do (many at once, stop reading).
struct ClientAgent {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<agent::v1::AgentControl::Stub> stub;
  // Declared before the stream and so destroyed after it: a gRPC client context has to outlive its
  // call, and it serves one call only.
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<agent::v1::AgentMessage, agent::v1::ServerMessage>> stream;

  // Through its Welcome.
  bool open(const std::string& target, const std::string& caPEM, const Credential& c,
            const agent::v1::AgentMessage& hello) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = caPEM;
    o.pem_private_key = ReadFile(c.key);
    o.pem_cert_chain = ReadFile(c.cert);
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    channel = grpc::CreateCustomChannel(target, grpc::SslCredentials(o), args);
    stub = agent::v1::AgentControl::NewStub(channel);
    stream = stub->Stream(&ctx);
    agent::v1::ServerMessage welcome;
    // The first step that fails ends the chain, so false stands alike for a failed connection, a
    // refused Hello and a first message that is no Welcome.
    return stream->Write(hello) && stream->Read(&welcome) && welcome.has_welcome();
  }
  // A host agent of that name without a key.
  bool open(const std::string& target, const std::string& caPEM, const Credential& c, const std::string& name) {
    agent::v1::AgentMessage hello;
    hello.mutable_hello()->set_agent_name(name);
    hello.mutable_hello()->set_agent_kind("host");
    hello.mutable_hello()->set_hostname("box-" + name);
    return open(target, caPEM, c, hello);
  }
};

class ControlServerTest : public repository::testing::RepoTest {
 protected:
  static void SetUpTestSuite() {
    // The CA signs the server certificate here and the client certificates in credential(), which
    // is what lets each side verify the other.
    ca_ = *certutil::GenerateCA(24h);
    auto s = certutil::GenerateServerCert(ca_.CertPEM, ca_.KeyPEM, 24h, "localhost");
    server_ = *ParseTLSCertificate(s->CertPEM, s->KeyPEM);
  }

  void SetUp() override {
    RepoTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns from that function only, so it is looked
    // for here before the pool is used.
    if (HasFatalFailure() || IsSkipped()) return;
    bool python = RunCommand("/usr/bin/python3 -c 'import grpc, google.protobuf' 2>&1").status == 0;
    QUARN_REQUIRE_PEER(python, "python3-grpcio and python3-protobuf (scripts/bootstrap installs them)");
    repo = std::make_shared<repository::Repository>(pool, repository::CAKeyOptions{});
    user = NewUser();
    project = NewProject(user);
    broker = NewDecisionBroker();
    certs = std::make_shared<CertProvider>(server_);
    srv = std::make_shared<Server>(repo, NewProjectBundleLoaderWithGoodBot(repo, nullptr), broker,
                                   NewBlockWindowStore(), serverOptions);
    // Assigned before the listener thread starts, so the server does not read it while it is being
    // written. A fixture that set nothing hands over an empty function.
    srv->CheckHello = checkHello;
    auto tls = BuildTLSConfig(certs, ca_.CertPEM);
    ASSERT_TRUE(tls);
    // Shortens the interval at which the certificate is read again, so that a test that swaps it
    // sees the new one soon.
    tls->Refresh = 1s;
    // ListenAndServe returns only after the stop, hence the thread. Port 0 lets the kernel choose
    // a free port, and settings is a copy because tls ends with SetUp.
    listener = std::thread([this, settings = *tls] {
      auto st = srv->ListenAndServe(domain::Context{stop.get_token()}, "127.0.0.1:0", settings);
      EXPECT_TRUE(st) << st.error().message;
    });
    ASSERT_TRUE(waitLong([&] { return srv->BoundPort() != 0; }));
    WriteFile(dir.path() / "ca.pem", ca_.CertPEM);
  }

  void TearDown() override {
    // The thread uses srv and stop, so it is joined before they are destroyed. joinable() covers a
    // SetUp that ended before the thread was started.
    stop.request_stop();
    if (listener.joinable()) listener.join();
    RepoTest::TearDown();
  }

  std::string target() const { return "127.0.0.1:" + std::to_string(srv->BoundPort()); }

  // A client certificate from the CA, registered for the project unless told otherwise.
  Credential credential(const std::string& name, bool registered = true, const std::string& projectID = "") {
    auto c = certutil::GenerateClientCert(ca_.CertPEM, ca_.KeyPEM, 24h);
    Credential out;
    out.cert = (dir.path() / (name + ".pem")).string();
    out.key = (dir.path() / (name + ".key")).string();
    WriteFile(out.cert, c->CertPEM);
    WriteFile(out.key, c->KeyPEM);
    // An unregistered certificate is still signed by the CA: it passes the TLS handshake and is
    // refused only when the server looks for its credential.
    if (registered) {
      auto cred = repo->AgentGRPC.CreateAgentCredential(ctx, projectID.empty() ? project : projectID, name, c->CertPEM);
      EXPECT_TRUE(cred) << cred.error().message;
      if (cred) out.id = cred->ID;
    }
    return out;
  }

  // Without a credential "-" goes in place of both paths. Tests that look at the server while the
  // stream is open pass hold = true, and call ready() first and finish() at the end.
  std::unique_ptr<PyAgent> agent(const Credential* c, const json& messages, int expect = 0, bool hold = false) {
    // The number is raised only with the second name, so the msgs and out files of one agent share
    // it. Being static, it goes on counting across tests.
    static std::atomic<int> n{0};
    auto file = dir.path() / ("msgs-" + std::to_string(n) + ".json");
    WriteFile(file, messages.dump());
    auto out = dir.path() / ("out-" + std::to_string(n++) + ".jsonl");
    auto args = StandinArgs(AGENTSERVER_PYSTUBS, target(), (dir.path() / "ca.pem").string(), c ? c->cert : "-",
                            c ? c->key : "-", file.string(), expect, hold);
    return std::make_unique<PyAgent>(args, out);
  }

  // Sends the messages, closes, and gives the final report.
  json exchange(const Credential* c, const json& messages) { return agent(c, messages)->finish(); }
  // Several calls one after another from one stand-in; the report of each.
  std::vector<json> exchangeAll(const Credential* c, const json& calls) {
    auto a = agent(c, json{{"calls", calls}});
    a->finish();
    std::vector<json> out;
    // Only a line with a code is the report of a call; the other lines are passed over and the
    // order is kept.
    for (const auto& l : a->lines())
      if (l.contains("code")) out.push_back(l);
    return out;
  }

  static json hello(const std::string& name, const std::string& kind = "waf", const std::string& key = "",
                    const std::string& hostname = "box", const std::string& version = "quarn-agent/1.2.3") {
    return {{"hello", {{"agent_name", name}, {"agent_version", version}, {"hostname", hostname},
                       {"host_key", key}, {"agent_kind", kind}}}};
  }

  // Gives kind|host: an unbound WAF agent reads "waf|", and an agent without a row gives an empty
  // string.
  std::string agentRow(const std::string& name) {
    return Psql("SELECT kind || '|' || coalesce(host_id::text, '') FROM agents WHERE project_id = '" + project +
                "' AND name = '" + name + "'");
  }

  ServerOptions serverOptions;  // a derived fixture's constructor may change them
  HelloCheckFunc checkHello;    // and put a check of its own in place of ValidateHello
  static inline certutil::KeyPair ca_;
  static inline TLSCertificate server_;
  TempDir dir{"agentserver"};
  std::shared_ptr<repository::Repository> repo;
  std::string user, project;
  std::shared_ptr<DecisionBroker> broker;
  std::shared_ptr<CertProvider> certs;
  std::shared_ptr<Server> srv;
  std::stop_source stop;
  std::thread listener;
};

}  // namespace quarn::agentserver::controltest
