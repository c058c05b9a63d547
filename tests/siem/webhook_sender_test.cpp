// The webhook sender against a loopback HTTP sink: the posted JSON, status handling, and the
// background queue that keeps a stalled receiver away from the request's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "siem/siem.h"

namespace quarn::siem {
namespace {

// A loopback receiver that records each post; it can answer a fixed status or hold requests
// until released.
class Sink {
 public:
  explicit Sink(int status = 204) : status_(status) {
    net::ServerOptions opts;
    opts.threads = 2;
    server_ = std::make_unique<net::HttpServer>(
        opts, [this](net::HttpRequest& req, net::HttpResponse& resp, std::function<void()> done) {
          std::unique_lock lock(mu_);
          received_.push_back({std::string(req.Header("Content-Type")), req.body, req.method});
          resp.status = status_;
          changed_.notify_all();
          if (holding_) {
            held_.push_back(std::move(done));
            return;
          }
          lock.unlock();
          done();
        });
    auto st = server_->ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().message;
    server_->Start();
  }
  ~Sink() {
    Release();
    server_->Stop();
  }

  std::string URL() const { return "http://" + server_->BoundAddress() + "/hook"; }

  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void Release() {
    std::vector<std::function<void()>> pending;
    {
      std::lock_guard lock(mu_);
      holding_ = false;
      pending.swap(held_);
    }
    for (auto& done : pending) done();
  }
  // False when fewer than n arrived within a minute (a lost event fails the test, not hangs it).
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return received_.size() >= n; });
  }

  struct Post {
    std::string contentType;
    std::string body;
    std::string method;
  };
  std::vector<Post> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  int status_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
  std::vector<Post> received_;
  std::unique_ptr<net::HttpServer> server_;
};

Event sampleEvent(std::string id) {
  domain::IncomingRequest req;
  req.Method = "POST";
  req.URI = "/login?next=%2F";
  req.Host = "shop.example.test";
  req.RemoteAddr = "127.0.0.1:40000";
  req.RequestID = std::move(id);
  req.Body = "user=a&password=secret1&q=' or 1=1--";
  req.Headers = {{"Cookie", {"sid=1' OR '1'='1"}}};
  Event e = NewEventForRequest(req);
  e.Action = "block";
  e.Score = 200;
  e.Categories = {"SQLi"};
  e.AnalyzeMethod = "semantic";
  e.BodyInjectionFields = BodyInjectionFieldsForLog(req.Body, req.Method);
  e.HeaderInjectionFields = HeaderInjectionFieldsForLog(req.Headers);
  e.MatchSource = guessMatchSource(req, e.BodyInjectionFields, e.HeaderInjectionFields);
  return e;
}

TEST(WebhookDeliver, PostsTheEventAsJSON) {
  Sink sink(204);
  WebhookSender sender(sink.URL());
  ASSERT_TRUE(sender.Deliver(sampleEvent("r-1")));
  auto posts = sink.Received();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].contentType, "application/json");
  auto j = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(j["request_id"], "r-1");
  EXPECT_EQ(j["match_source"], "header:Cookie");
  EXPECT_EQ(j["header_injection_fields"], "Cookie: sid=1' OR '1'='1");
  EXPECT_EQ(j["body_injection_fields"], "user=a&password=***&q=' or 1=1--");
  EXPECT_EQ(posts[0].body.find("secret1"), std::string::npos);
}

TEST(WebhookDeliver, NonSuccessStatusIsAnError) {
  Sink sink(500);
  WebhookSender sender(sink.URL());
  auto st = sender.Deliver(sampleEvent("r-2"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "siem webhook returned status 500");
}

TEST(WebhookDeliver, TransportErrorIsReturned) {
  // A port with no listener: bind a server, note its port, stop it.
  std::string url;
  {
    Sink gone;
    url = gone.URL();
  }
  WebhookSender sender(url);
  EXPECT_FALSE(sender.Deliver(sampleEvent("r-3")));
}

TEST(WebhookQueue, SendReturnsWhileTheReceiverStalls) {
  Sink sink(200);
  sink.Hold();
  WebhookSender sender(WebhookOptions{sink.URL(), std::chrono::seconds(10), 8});
  ASSERT_TRUE(sender.Send(sampleEvent("first")));
  sink.WaitFor(1);  // the delivery is now in flight and held by the receiver
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.Send(sampleEvent("more-" + std::to_string(i))));
  // Every Send has returned although no delivery has finished.
  EXPECT_EQ(sender.Delivered(), 0u);
  sink.Release();
  sender.Flush();
  EXPECT_EQ(sender.Delivered(), 4u);
  auto posts = sink.Received();
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(posts[0].body)["request_id"], "first");
  EXPECT_EQ(nlohmann::json::parse(posts[3].body)["request_id"], "more-2");
}

TEST(WebhookQueue, FullQueueDropsAndCounts) {
  Sink sink(200);
  sink.Hold();
  WebhookSender sender(WebhookOptions{sink.URL(), std::chrono::seconds(10), 2});
  ASSERT_TRUE(sender.Send(sampleEvent("in-flight")));
  sink.WaitFor(1);
  ASSERT_TRUE(sender.Send(sampleEvent("q1")));
  ASSERT_TRUE(sender.Send(sampleEvent("q2")));
  auto st = sender.Send(sampleEvent("q3"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "siem queue full");
  EXPECT_EQ(sender.Dropped(), 1u);
  sink.Release();
  sender.Flush();
  EXPECT_EQ(sender.Delivered(), 3u);
}

TEST(WebhookQueue, TimeoutCountsAsFailedAndTheQueueMovesOn) {
  Sink sink(200);
  sink.Hold();
  WebhookSender sender(WebhookOptions{sink.URL(), std::chrono::milliseconds(200), 4});
  ASSERT_TRUE(sender.Send(sampleEvent("a")));
  ASSERT_TRUE(sender.Send(sampleEvent("b")));
  sink.WaitFor(2);  // the first timed out, so the second was tried
  EXPECT_GE(sender.Failed(), 1u);
  sink.Release();
  sender.Flush();
  EXPECT_EQ(sender.Failed() + sender.Delivered(), 2u);
}

// A bundle or a new configuration replaces the sender while events wait: the old one returns at
// once and still delivers what it had queued.
TEST(WebhookQueue, AReplacedSenderDeliversItsQueueWithoutHoldingUpItsOwner) {
  Sink sink(200);
  sink.Hold();
  {
    // With a wait this long, a destructor that joined the delivery would hang the test.
    WebhookSender sender(WebhookOptions{sink.URL(), std::chrono::minutes(30), 4});
    ASSERT_TRUE(sender.Send(sampleEvent("held")));
    ASSERT_TRUE(sender.Send(sampleEvent("queued-1")));
    ASSERT_TRUE(sender.Send(sampleEvent("queued-2")));
    sink.WaitFor(1);
  }
  WebhookSender next(WebhookOptions{sink.URL(), std::chrono::minutes(30), 4});
  ASSERT_TRUE(next.Send(sampleEvent("new")));
  sink.Release();
  ASSERT_TRUE(sink.WaitFor(4)) << sink.Received().size() << " events arrived";
  std::vector<std::string> ids;
  for (const auto& p : sink.Received()) ids.push_back(nlohmann::json::parse(p.body)["request_id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"held", "new", "queued-1", "queued-2"}));
}

// The drain is bounded: what a replaced sender cannot deliver within its drain time is dropped.
TEST(WebhookQueue, AReplacedSenderGivesUpAfterItsDrainTime) {
  Sink sink(200);
  sink.Hold();
  {
    WebhookOptions o{sink.URL(), std::chrono::minutes(30), 4};
    o.drainTimeout = std::chrono::milliseconds(100);
    WebhookSender sender(o);
    ASSERT_TRUE(sender.Send(sampleEvent("held")));
    ASSERT_TRUE(sender.Send(sampleEvent("queued")));
    sink.WaitFor(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the drain time
  sink.Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a delivery that should not come
  EXPECT_EQ(sink.Received().size(), 1u);
}

TEST(WebhookOptionsSection, SenderOnlyWhenEnabledWithURL) {
  EXPECT_EQ(NewSenderFromOptions(std::nullopt), nullptr);
  EXPECT_EQ(NewSenderFromOptions(engine::SIEMConfig{false, "http://127.0.0.1:1/"}), nullptr);
  EXPECT_EQ(NewSenderFromOptions(engine::SIEMConfig{true, ""}), nullptr);
  EXPECT_NE(NewSenderFromOptions(engine::SIEMConfig{true, "http://127.0.0.1:1/"}), nullptr);
}

}  // namespace
}  // namespace quarn::siem
