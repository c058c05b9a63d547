// The client against the project's own server on loopback.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/http_server.h"

namespace quarn::net {
namespace {

TEST(HttpClient, RoundTripTimeoutAndTransportErrors) {
  ServerOptions o;
  o.threads = 2;
  HttpServer server(o, MakeAsync([](HttpRequest& req, HttpResponse& resp) {
    if (req.Path() == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(600));
    resp.status = req.Path() == "/missing" ? 404 : 201;
    resp.SetHeader("X-Got", std::string(req.Header("X-Send")));
    resp.body = req.method + ":" + req.body;
  }));
  ASSERT_TRUE(server.ListenTCP("127.0.0.1:0"));
  server.Start();
  // Port 0 lets the system pick a free port, so the URL must come from the bound address.
  std::string base = "http://" + server.BoundAddress();

  ClientRequest r;
  r.method = "POST";
  r.url = base + "/hook";
  r.headers = {{"X-Send", "v"}, {"Content-Type", "application/json"}};
  r.body = R"({"a":1})";
  auto resp = Do(r);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"(POST:{"a":1})");
  // The handler set X-Got; finding it as x-got shows that the lookup ignores case.
  EXPECT_EQ(HeaderValue(resp->headers, "x-got"), "v");

  auto notFound = Do({.url = base + "/missing"});
  ASSERT_TRUE(notFound);  // an HTTP error status is still a response
  EXPECT_EQ(notFound->status, 404);

  // The handler sleeps 600 ms, so the 150 ms limit runs out first.
  auto slow = Do({.url = base + "/slow", .timeout = std::chrono::milliseconds(150)});
  EXPECT_FALSE(slow);

  // A GET without a body is answered with "GET:", 4 bytes against a limit of 3; the call fails
  // instead of returning a shortened body.
  auto small = Do({.url = base + "/x", .maxResponseBytes = 3});
  EXPECT_FALSE(small);

  // Once the server has stopped, nothing listens on the port in base, so the next call cannot
  // connect.
  server.Stop();
  auto refused = Do({.url = base + "/gone", .timeout = std::chrono::milliseconds(1000)});
  EXPECT_FALSE(refused);
  EXPECT_FALSE(Do({.url = "file:///etc/passwd"}));  // only http and https
}

}  // namespace
}  // namespace quarn::net
