// The live decision stream read with curl -N: the opening comment, the replay, new decisions and
// the shape of one decision.
#include <thread>

#include "agent/v1/agent_control.pb.h"
#include "api/analytics_fixture.h"
#include "support/raw_http.h"

namespace quarn::api::testing {
namespace {

using namespace std::chrono_literals;

// The tests publish WAF decisions to a broker shared with the web server and read them back over
// HTTP as server-sent events. Most reads run curl for a fixed time and cut the decisions out of
// its output, while the cycle test holds raw connections to control when they open and close. The
// broker's subscriber count is the common signal: it tells when a reader is attached, and whether
// a closed stream has let go of its subscription.
class DecisionStreamAPI : public AnalyticsAPI {
 protected:
  // The broker comes first so that the server started next works with the one the tests publish
  // to.
  void SetUp() override {
    broker = agentserver::NewDecisionBroker();
    StartServer(nullptr);
  }

  // Without `full` only the URI is set and the other fields keep their protobuf defaults. The body
  // preview and the CWE are filled in although DecisionShape expects neither in the output, which
  // proves they are held back.
  void publish(const std::string& project, const std::string& uri, bool full = false) {
    auto e = std::make_shared<agent::v1::WAFDecisionEvent>();
    e->set_uri(uri);
    if (full) {
      e->set_ts_unix(1700000000);
      e->set_method("POST");
      e->set_host("shop.test:443");
      e->set_remote_ip("203.0.113.9:4431");
      e->set_status(403);
      e->set_score(92);
      e->set_action("block");
      e->add_categories("sqli");
      e->add_categories("xss");
      e->set_match_detail("union select");
      e->set_analyze_method("semantic");
      e->set_app_id("abc");
      e->set_user_agent("curl/7.88");
      e->set_body_preview("secret body");
      e->set_cwe("CWE-89");
    }
    broker->Publish(project, e);
  }

  // Reads the stream for `seconds`, publishing `later` once the reader has subscribed.
  std::string read(int seconds, const std::vector<std::string>& later = {}) {
    // Curl blocks the calling thread until its time is up, so live decisions need a thread of
    // their own. It waits at most 400 times 25 ms, about 10 s, for a subscriber; a decision
    // published earlier would come through the replay instead.
    std::thread publisher([&] {
      if (later.empty()) return;
      for (int i = 0; i < 400 && broker->SubscriberCount() == 0; ++i) std::this_thread::sleep_for(25ms);
      for (const auto& u : later) publish(projectID, u);
    });
    // The stream does not end by itself, so --max-time ends it and only the output is used. With
    // -D - the headers come before the body in that same output.
    auto out = quarn::testing::RunCommand("curl -s -N -D - --max-time " + std::to_string(seconds) +
                                          " -H 'Authorization: Bearer " + token + "' '" + base +
                                          P("/agent-decisions/stream") + "'")
                   .output;
    // The thread refers to `later` and to the fixture, so it must finish before this returns.
    publisher.join();
    return out;
  }

  // The decisions' data lines, in order.
  static std::vector<std::string> data(const std::string& body) {
    std::vector<std::string> out;
    // The marker is 22 characters long, 16 for the event line with its newline and 6 for "data: ".
    // If the stream was cut before the closing blank line, the rest of the text is taken.
    for (size_t at = 0; (at = body.find("event: decision\ndata: ", at)) != std::string::npos;) {
      at += 22;
      auto end = body.find("\n\n", at);
      out.push_back(body.substr(at, end - at));
    }
    return out;
  }
};

// Of 150 stored decisions only the newest 100 are replayed, /d50 to /d149, followed by the live
// ones. The decision of the other project must not appear.
TEST_F(DecisionStreamAPI, ReplayThenLiveDecisions) {
  for (int i = 0; i < 150; ++i) publish(projectID, "/d" + std::to_string(i));
  publish(newProject(userID), "/other-project");
  auto out = read(4, {"/live-1", "/live-2"});
  auto head = out.substr(0, out.find("\r\n\r\n"));
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  for (auto h : {"Content-Type: text/event-stream", "Cache-Control: no-cache", "Connection: keep-alive",
                 "X-Accel-Buffering: no"})
    EXPECT_NE(head.find(h), std::string::npos) << h;
  auto body = out.substr(out.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.rfind(": stream-open\n\n", 0), 0u) << body.substr(0, 80);
  EXPECT_EQ(body.find("id:"), std::string::npos);
  std::vector<std::string> uris;
  for (const auto& d : data(body)) uris.push_back(json::parse(d)["uri"]);
  std::vector<std::string> want;
  for (int i = 50; i < 150; ++i) want.push_back("/d" + std::to_string(i));
  want.push_back("/live-1");
  want.push_back("/live-2");
  EXPECT_EQ(uris, want);
  // the client's leaving is seen while the stream waits, not at the next heartbeat 25 s on
  EXPECT_TRUE(quarn::testing::WaitUntil([&] { return broker->SubscriberCount() == 0; }));
}

// Streams opened and closed over and over, GET and HEAD: each subscription ends with its stream
// (HEAD answers never run one), and the streams' threads go with them. The server's stop ends a
// stream that is still open.
TEST_F(DecisionStreamAPI, OpenAndCloseCyclesReleaseEverySubscriber) {
  uint16_t port = quarn::testing::PortOf(base);
  // The caller owns the connection, and dropping the result closes it at once. HEAD has no body,
  // so its wait ends with the headers.
  auto open = [&](const char* method) {
    auto c = std::make_unique<quarn::testing::RawConn>(port);
    EXPECT_TRUE(c->Send(std::string(method) + " " + P("/agent-decisions/stream") +
                        " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
    auto got = c->ReadUntil(std::string(method) == "GET" ? ": stream-open\n\n" : "\r\n\r\n", 5s);
    EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
    return c;
  };
  auto released = [&] { return quarn::testing::WaitUntil([&] { return broker->SubscriberCount() == 0; }); };
  const int n = quarn::testing::StreamCycles(150);
  auto cycles = [&] {
    for (int i = 0; i < n && !HasFailure(); ++i) {
      open("GET");
      open("HEAD");
    }
  };
  // a first round settles what stays (the allocator's per-thread arenas); the second must leave
  // nothing
  cycles();
  // The baseline is only meaningful once the first round's subscriptions are gone.
  ASSERT_TRUE(released());
  auto before = quarn::testing::SelfFigures();
  cycles();
  EXPECT_TRUE(released()) << broker->SubscriberCount() << " subscribers left";
  EXPECT_TRUE(quarn::testing::WaitUntil([&] { return quarn::testing::SelfFigures().threads <= before.threads; }));
  auto after = quarn::testing::SelfFigures();
  std::printf("%d GET and %d HEAD cycles: subscribers %zu, threads %ld -> %ld, VmSize %ld -> %ld KiB, "
              "VmRSS %ld -> %ld KiB\n",
              n, n, broker->SubscriberCount(), before.threads, after.threads, before.vmSizeKiB, after.vmSizeKiB,
              before.rssKiB, after.rssKiB);
  // The limit is 256 MiB. With stacks of 8 MiB each, 32 threads left behind would already reach
  // it.
  EXPECT_LT(after.vmSizeKiB - before.vmSizeKiB, 256 * 1024) << "address space grew with the streams";

  // Held in a variable, this connection stays open, so the release below can only come from the
  // server's stop. The count is checked without waiting because the opening comment has already
  // been read.
  auto kept = open("GET");
  EXPECT_EQ(broker->SubscriberCount(), 1u);
  serverStop.request_stop();
  EXPECT_TRUE(released());
}

// Both decisions arrive through the replay, in the order published. The comparison is on text, so
// key order counts: a bare decision has null categories and lacks the optional keys that the full
// one shows.
TEST_F(DecisionStreamAPI, DecisionShape) {
  publish(projectID, "/bare");
  publish(projectID, "/full", true);
  auto d = data(read(2));
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], R"({"ts_unix":0,"method":"","host":"","uri":"/bare","remote_ip":"","status":0,"score":0,)"
                  R"("action":"","categories":null})");
  EXPECT_EQ(d[1], R"({"ts_unix":1700000000,"method":"POST","host":"shop.test:443","uri":"/full",)"
                  R"("remote_ip":"203.0.113.9:4431","status":403,"score":92,"action":"block",)"
                  R"("categories":["sqli","xss"],"match_detail":"union select","analyze_method":"semantic",)"
                  R"("app_id":"abc","user_agent":"curl/7.88"})");
}

// The refusal must come before anything subscribes to the broker.
TEST_F(DecisionStreamAPI, SignInRequired) {
  auto out = quarn::testing::RunCommand("curl -s -o /dev/null -w '%{http_code}' --max-time 3 '" + base +
                                        P("/agent-decisions/stream") + "'")
                 .output;
  EXPECT_EQ(out, "401");
  EXPECT_EQ(broker->SubscriberCount(), 0u);
}

}  // namespace
}  // namespace quarn::api::testing
