// A webhook receiver that does not answer must not hold up the verdicts of Analyze.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "analyzers/sql/sql_parser_pool.h"
#include "application/analyze.h"
#include "application/fakes.h"
#include "net/http_server.h"
#include "siem/siem.h"

namespace quarn::application {
namespace {

TEST(SIEMDelivery, StalledReceiverDoesNotDelayAnalyze) {
  analyzers::ProbeSQLParser();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> received{0};
  net::ServerOptions opts;
  opts.threads = 2;
  net::HttpServer sink(opts, net::MakeAsync([&](net::HttpRequest&, net::HttpResponse& resp) {
    received++;
    released.wait();  // hold every delivery until the test has its verdicts
    resp.status = 204;
  }));
  ASSERT_TRUE(sink.ListenTCP("127.0.0.1:0"));
  sink.Start();

  auto sender = std::make_shared<siem::WebhookSender>("http://" + sink.BoundAddress() + "/hook",
                                                      std::chrono::milliseconds(30'000));
  testing::Harness h;
  h.config.SIEMSender = sender;
  h.config.RuleMap = testing::DefaultLikeRuleMap();
  for (int i = 0; i < 3; ++i) {
    auto r = h.Run(testing::Get("/search?q=1%27%20OR%201%3D1--"));
    EXPECT_EQ(r.Action, "block");
  }
  // Every verdict is in while the receiver still holds the first delivery: nothing was sent on
  // the request's thread, nothing has completed or failed yet.
  EXPECT_EQ(sender->Delivered(), 0u);
  EXPECT_EQ(sender->Failed(), 0u);
  release.set_value();
  sender->Flush();
  EXPECT_EQ(sender->Delivered(), 3u);
  EXPECT_EQ(received.load(), 3);
  sink.Stop();
}

}  // namespace
}  // namespace quarn::application
