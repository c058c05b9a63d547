// The decision log through a database outage, end to end: an agent on its mutual-TLS control
// stream sends a steady stream of decisions while the control server's PostgreSQL (a cluster of
// this suite's own) is stopped for 20 s; when it returns, every decision is stored once, in the
// order sent. With a small queue the agent's stream is held back instead, and still nothing is
// lost.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <pqxx/pqxx>

#include "agent/v1/agent_control.grpc.pb.h"
#include "agentserver/cert_provider.h"
#include "agentserver/server.h"
#include "certutil/certutil.h"
#include "support/log_lines.h"
#include "repository/repository.h"
#include "support/pg_cluster.h"
#include "support/test_support.h"

namespace quarn::agentserver {
namespace {

using namespace std::chrono_literals;
using quarn::testing::LogLines;
using agent::v1::AgentMessage;
using agent::v1::ServerMessage;
using quarn::testing::PgCluster;


// Asks ready() every 100 ms until the limit. The call after the loop catches a condition that came
// true during the last sleep, and makes sure that it is asked at least once.
bool waitFor(std::chrono::seconds limit, const std::function<bool()>& ready) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

// The cluster is shared by the suite, while each test has its own agent, CA, pool and server. The
// tests stop and start the cluster, so they cannot run side by side on it.
class DecisionOutage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    cluster_ = PgCluster::Create(&why);
    if (!cluster_) {
      // The failure is only noted here; SetUp hands the reason on for each test.
      why_ = why;
      return;
    }
    if (auto failed = cluster_->CreateMigrated("quarn"); !failed.empty()) {
      why_ = "migrate: " + failed;
      cluster_.reset();
    }
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    QUARN_REQUIRE_PEER(cluster_ != nullptr, "a PostgreSQL cluster of the test's own: " + why_);
    auto pool = repository::Pool::Open(domain::Context{}, repository::PoolOptions{cluster_->DSN("quarn"), 4});
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = *pool;
    repo_ = std::make_shared<repository::Repository>(pool_, repository::CAKeyOptions{});
    static std::atomic<int> n{0};
    // A new name for each test, because the rows of all tests stay in one database and the checks
    // count by agent.
    name_ = "edge-" + std::to_string(n++);
    std::string user = sql("INSERT INTO users (email, name) VALUES ('" + name_ + "@example.test', 'o') RETURNING id");
    project_ = sql("INSERT INTO projects (user_id, name) VALUES ('" + user + "', 'p') RETURNING id");
    // Putting the agent's row in before it connects makes its id known to the queries from the
    // start. The Hello then meets a known agent of the same name and kind.
    agentID_ = sql("INSERT INTO agents (user_id, project_id, name, kind) VALUES ('" + user + "', '" + project_ +
                   "', '" + name_ + "', 'waf') RETURNING id");
    ca_ = *certutil::GenerateCA(24h);
    client_ = *certutil::GenerateClientCert(ca_.CertPEM, ca_.KeyPEM, 24h);
    ASSERT_TRUE(repo_->AgentGRPC.CreateAgentCredential(domain::Context{}, project_, name_, client_.CertPEM));
  }

  void TearDown() override {
    // The order matters: the server has to be done serving before it is released, and released
    // before the pool it stores through is closed. pool_ is null if SetUp ended early.
    stop_.request_stop();
    if (listener_.joinable()) listener_.join();
    srv_.reset();
    if (pool_) pool_->Close();
  }

  void startServer(ServerOptions options) {
    srv_ = std::make_shared<Server>(repo_, nullptr, NewDecisionBroker(), NewBlockWindowStore(), options);
    // A plain pointer, since a shared_ptr captured here would make the server own itself through
    // its member and it would not be freed.
    srv_->OnDecision = [s = srv_.get()](const StreamHandle& h, auto e) { s->IntakeDecision(h, std::move(e)); };
    auto serverCert = certutil::GenerateServerCert(ca_.CertPEM, ca_.KeyPEM, 24h, "localhost");
    auto tls = BuildTLSConfig(std::make_shared<CertProvider>(*ParseTLSCertificate(serverCert->CertPEM,
                                                                                  serverCert->KeyPEM)),
                              ca_.CertPEM);
    ASSERT_TRUE(tls);
    listener_ = std::thread([this, settings = *tls] {
      auto st = srv_->ListenAndServe(domain::Context{stop_.get_token()}, "127.0.0.1:0", settings);
      EXPECT_TRUE(st) << st.error().message;
    });
    ASSERT_TRUE(waitFor(10s, [&] { return srv_->BoundPort() != 0; }));
  }

  // The agent's side of the stream: Hello, then decisions through send().
  struct AgentStream {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<agent::v1::AgentControl::Stub> stub;
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReaderWriter<AgentMessage, ServerMessage>> stream;

    bool send(int n) {
      AgentMessage m;
      auto* d = m.mutable_decision();
      d->set_uri("/d/" + std::to_string(n));
      d->set_action(n % 5 == 0 ? "block" : "allow");
      d->set_method("GET");
      d->set_host("shop.test");
      d->set_remote_ip("203.0.113." + std::to_string(n % 250));
      d->set_ts_unix(1800000000 + n);
      return stream->Write(m);
    }
    void close() {
      stream->WritesDone();
      // Cancelled after the half-close, so that Finish does not depend on the server ending the
      // stream; the status is of no interest.
      ctx.TryCancel();
      (void)stream->Finish();
    }
  };

  std::unique_ptr<AgentStream> connect() {
    auto a = std::make_unique<AgentStream>();
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = ca_.CertPEM;
    o.pem_private_key = client_.KeyPEM;
    o.pem_cert_chain = client_.CertPEM;
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    a->channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(srv_->BoundPort()), grpc::SslCredentials(o),
                                           args);
    a->stub = agent::v1::AgentControl::NewStub(a->channel);
    a->stream = a->stub->Stream(&a->ctx);
    AgentMessage hello;
    hello.mutable_hello()->set_agent_name(name_);
    hello.mutable_hello()->set_agent_kind("waf");
    EXPECT_TRUE(a->stream->Write(hello));
    ServerMessage welcome;
    EXPECT_TRUE(a->stream->Read(&welcome) && welcome.has_welcome());
    return a;
  }

  // Through a connection of its own, so that it works whatever the server's pool went through.
  std::string sql(const std::string& statement) {
    pqxx::connection c(cluster_->DSN("quarn"));
    // Without a transaction block each statement takes effect at once. The result is the first
    // column of the first row, which for INSERT ... RETURNING id is the new id.
    pqxx::nontransaction tx(c);
    auto r = tx.exec(statement);
    return r.empty() || r[0].empty() ? std::string() : r[0][0].c_str();
  }
  // While the database is away sql() throws and -1 comes back, which meets none of the counts
  // waited for, so the callers go on polling.
  int64_t stored() {
    try {
      return std::stoll(sql("SELECT count(*) FROM waf_decisions WHERE agent_id = '" + agentID_ + "'"));
    } catch (const std::exception&) {
      return -1;  // the database is away
    }
  }
  // Each decision once, and numbered by the database in the order sent.
  void expectEachOnceInOrder(int sent) {
    // This shows that none is missing. It would not notice a row stored twice, which the next
    // query does.
    EXPECT_EQ(sql("SELECT count(DISTINCT uri) FROM waf_decisions WHERE agent_id = '" + agentID_ + "'"),
              std::to_string(sent));
    // split_part of /d/17 is 17, as the part before the first slash is empty. lag takes the number
    // of the row before, so 17, 18, 18 gives the steps 1 and 0, and the 0 is counted. The first
    // row has no row before it: its step is NULL and is left out.
    EXPECT_EQ(sql("SELECT count(*) FROM (SELECT split_part(uri, '/', 3)::int - lag(split_part(uri, '/', 3)::int) "
                  "OVER (ORDER BY id) AS step FROM waf_decisions WHERE agent_id = '" +
                  agentID_ + "') s WHERE step <> 1"),
              "0");
  }

  static inline std::unique_ptr<PgCluster> cluster_;
  static inline std::string why_;
  std::shared_ptr<repository::Pool> pool_;
  std::shared_ptr<repository::Repository> repo_;
  std::string name_, project_, agentID_;
  certutil::KeyPair ca_, client_;
  std::shared_ptr<Server> srv_;
  std::stop_source stop_;
  std::thread listener_;
};

TEST_F(DecisionOutage, EveryDecisionOfATwentySecondOutageIsStoredWhenTheDatabaseReturns) {
  LogLines logs;
  ServerOptions options;
  options.Decisions.RetryMost = 1s;
  startServer(options);
  auto a = connect();
  std::atomic<int> sent{0};
  std::atomic<bool> sending{true};
  // sent rises only after a Write that succeeded, so it is both the count so far and the number of
  // the next decision.
  std::thread sender([&] {
    while (sending) {
      if (!a->send(sent)) break;
      sent++;
      std::this_thread::sleep_for(10ms);  // about 100 a second
    }
  });
  // Rows that arrive before the stop show that the whole path works, so what follows is the effect
  // of the outage.
  ASSERT_TRUE(waitFor(30s, [&] { return stored() >= 50; })) << cluster_->Log();

  ASSERT_TRUE(cluster_->Stop());
  int atStop = sent;
  std::this_thread::sleep_for(20s);
  // 20 s at about 100 a second come near 2000. The check for more than 100 leaves room for a slow
  // machine and still fails if the stream stalled early.
  int during = sent - atStop;
  ASSERT_TRUE(cluster_->Start()) << cluster_->Log();
  // The sender goes on for 2 s after the restart, so fresh decisions can meet the backlog and the
  // order check covers the seam between them.
  std::this_thread::sleep_for(2s);
  sending = false;
  sender.join();
  EXPECT_GT(during, 100) << "the stream kept going";

  // The wait is for at least sent; the equality after it catches a surplus.
  ASSERT_TRUE(waitFor(60s, [&] { return stored() >= sent; })) << "sent " << sent << ", stored " << stored();
  EXPECT_EQ(stored(), sent.load());
  expectEachOnceInOrder(sent);
  auto s = srv_->DecisionStats();
  ASSERT_TRUE(s);
  EXPECT_GT(s->Retries, 0u);
  // The counters are unsigned, so the sum is zero only if each of them is.
  EXPECT_EQ(s->Refused + s->Lost + s->HeldBack, 0u);
  EXPECT_EQ(logs.Count("store decisions failed"), 1u);  // at most once a minute
  EXPECT_EQ(logs.Count("decisions stored again after"), 1u);
  a->close();
}

TEST_F(DecisionOutage, AFullQueueHoldsTheAgentsStreamBackAndLosesNothing) {
  LogLines logs;
  ServerOptions options;
  options.Decisions.RetryFirst = 100ms;
  options.Decisions.RetryMost = 200ms;
  options.Decisions.QueueBytes = 64 << 10;  // a few hundred decisions
  startServer(options);
  auto a = connect();
  ASSERT_TRUE(a->send(0));
  ASSERT_TRUE(waitFor(30s, [&] { return stored() == 1; }));

  ASSERT_TRUE(cluster_->Stop());
  // Starts at 1 because /d/0 is already stored.
  std::atomic<int> sent{1};
  // On a thread of its own, since Write blocks once the server has stopped reading and the flow
  // control window is full.
  std::thread sender([&] {
    for (; sent < 20000; sent++)
      if (!a->send(sent)) break;
  });
  ASSERT_TRUE(waitFor(30s, [&] { return srv_->DecisionStats()->HeldBack > 0; }));
  auto held = *srv_->DecisionStats();
  std::this_thread::sleep_for(2s);
  // nothing more is read from the stream (what the agent sends meanwhile waits in gRPC's flow
  // control window, and then in the agent)
  auto later = *srv_->DecisionStats();
  // With the database down nothing leaves the queue, and with the stream held nothing enters it,
  // so both numbers must stand still.
  EXPECT_EQ(later.Queued, held.Queued);
  EXPECT_EQ(later.HeldBack, held.HeldBack);
  // The decision that crosses the bound is still taken: 65536 bytes plus 1024 for that one row.
  EXPECT_LE(later.QueuedBytes, options.Decisions.QueueBytes + 1024) << "one decision over the bound at most";

  ASSERT_TRUE(cluster_->Start()) << cluster_->Log();
  // Joined only after the restart, as the sender may sit in Write until the server reads again.
  sender.join();
  EXPECT_EQ(sent.load(), 20000);
  ASSERT_TRUE(waitFor(120s, [&] { return stored() >= 20000; })) << "stored " << stored();
  // The decision at which the stream was held must be in its place too: resuming may neither skip
  // nor repeat it.
  expectEachOnceInOrder(20000);
  auto s = srv_->DecisionStats();
  EXPECT_EQ(s->Refused + s->Lost, 0u);
  EXPECT_GT(s->HeldBack, 0u);
  EXPECT_EQ(logs.Count("decision queue full"), 1u);
  a->close();
}

}  // namespace
}  // namespace quarn::agentserver
