// The HTTP server against a real client (curl).
#include "net/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/raw_http.h"
#include "support/test_support.h"

namespace quarn::net {
namespace {

using quarn::testing::ParseWire;
using quarn::testing::PortOf;
using quarn::testing::RawConn;
using quarn::testing::RawExchange;
using quarn::testing::SelfFigures;
using quarn::testing::StreamCycles;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sock = (std::filesystem::temp_directory_path() / ("quarn-net-" + std::to_string(::getpid()) + ".sock")).string();
    ServerOptions o;
    o.maxBodyBytes = 1024;
    o.threads = 2;
    server = std::make_unique<HttpServer>(o, MakeAsync([this](HttpRequest& req, HttpResponse& resp) {
      if (req.Path() == "/echo") {
        resp.SetHeader("Content-Type", "text/plain");
        resp.body = req.method + " " + std::string(req.Query()) + " " + req.body + " " +
                    std::string(req.Header("x-test"));
      } else if (req.Path() == "/peer") {
        resp.body = req.peer.unixSocket ? "unix uid=" + std::to_string(req.peer.uid) : "tcp " + req.peer.address;
      } else if (req.Path() == "/stream") {
        resp.SetHeader("Content-Type", "text/event-stream");
        resp.stream = [](StreamWriter& w) {
          for (int i = 0; i < 3; ++i) w.Write("data: " + std::to_string(i) + "\n\n");
        };
      } else if (req.Path() == "/throw") {
        throw std::runtime_error("boom");
      } else {
        resp.status = 404;
      }
      (void)this;
    }));
    ASSERT_TRUE(server->ListenTCP("127.0.0.1:0"));
    ASSERT_TRUE(server->ListenUnix(sock));
    server->Start();
    base = "http://" + server->BoundAddress(0);
  }
  void TearDown() override {
    server->Stop();
    EXPECT_FALSE(std::filesystem::exists(sock));
  }

  std::unique_ptr<HttpServer> server;
  std::string sock, base;
};

TEST_F(HttpServerTest, ServesTCPAndUnixWithPeerInfo) {
  EXPECT_EQ(run("curl -s -H 'X-Test: yes' -d 'hello' '" + base + "/echo?a=1'"), "POST a=1 hello yes");
  EXPECT_EQ(run("curl -s --unix-socket " + sock + " http://x/peer"), "unix uid=" + std::to_string(::getuid()));
  EXPECT_EQ(run("curl -s " + base + "/peer").rfind("tcp 127.0.0.1:", 0), 0u);
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string out = run("curl -sv " + base + "/echo?1 " + base + "/echo?2 2>&1");
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_NE(out.find("GET 2"), std::string::npos);
}

TEST_F(HttpServerTest, StatusesForLimitsErrorsAndStreams) {
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' -d '" + std::string(2000, 'x') + "' " + base + "/echo"), "413");
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' " + base + "/nope"), "404");
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' " + base + "/throw"), "500");
  EXPECT_EQ(run("curl -s -N " + base + "/stream"), "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  // the server still answers after all that
  EXPECT_EQ(run("curl -s " + base + "/echo?ok"), "GET ok  ");
}

class WireTest : public ::testing::Test {
 protected:
  void start(ServerOptions o) {
    o.threads = 2;
    o.serverName = "quarn-test";
    server = std::make_unique<HttpServer>(o, MakeAsync([](HttpRequest& req, HttpResponse& resp) {
      resp.SetHeader("Content-Type", "text/plain");
      if (req.Path() == "/blocked") {
        resp.status = 403;
        resp.body = "<html>blocked</html>";
      } else if (req.Path() == "/empty") {
        resp.status = 204;
      } else {
        resp.body = "hello " + std::string(req.Path());
      }
    }));
    ASSERT_TRUE(server->ListenTCP("127.0.0.1:0"));
    server->Start();
    port = PortOf(server->BoundAddress());
  }
  void TearDown() override {
    if (server) server->Stop();
  }
  std::unique_ptr<HttpServer> server;
  uint16_t port = 0;
};

TEST_F(WireTest, HeadAnswersCarryNoBodyOnAKeptConnection) {
  start({});
  struct {
    const char* path;
    int status;
    const char* getBody;
  } cases[] = {{"/page", 200, "hello /page"}, {"/blocked", 403, "<html>blocked</html>"}, {"/empty", 204, ""}};
  for (const auto& c : cases) {
    std::string wire = RawExchange(port, std::string("HEAD ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\nGET " + c.path +
                                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string rest;
    auto got = ParseWire(wire, {true, false}, rest);
    ASSERT_EQ(got.size(), 2u) << wire;
    EXPECT_EQ(rest, "") << c.path << ": bytes after the GET answer";
    EXPECT_EQ(got[0].status, c.status) << wire;
    EXPECT_EQ(got[1].status, c.status) << wire;
    EXPECT_EQ(got[1].body, c.getBody);
    if (c.status != 204) {
      // HEAD announces the length GET sends
      EXPECT_NE(got[0].head.find("Content-Length: " + std::to_string(std::string(c.getBody).size())),
                std::string::npos)
          << got[0].head;
    }
  }
}

TEST_F(WireTest, EveryAnswerNamesTheServer) {
  ServerOptions o;
  o.maxBodyBytes = 16;
  start(o);
  struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
      {"GET /blocked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 403},
      {"POST /page HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'), 413},
      {"NOT A REQUEST\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    std::string wire = RawExchange(port, c.request);
    std::string rest;
    auto got = ParseWire(wire, {false}, rest);
    ASSERT_EQ(got.size(), 1u) << wire;
    EXPECT_EQ(got[0].status, c.status);
    EXPECT_NE(got[0].head.find("\r\nServer: quarn-test\r\n"), std::string::npos) << got[0].head;
  }
}

TEST_F(WireTest, IdleLimitBetweenRequestsReadLimitWithinOne) {
  ServerOptions o;
  o.readTimeout = std::chrono::milliseconds(300);
  o.idleTimeout = std::chrono::milliseconds(1500);
  start(o);
  const std::string get = "GET /page HTTP/1.1\r\nHost: x\r\n\r\n";
  RawConn kept(port);
  ASSERT_TRUE(kept.Send(get));
  EXPECT_NE(kept.Read(std::chrono::milliseconds(200)).find("hello /page"), std::string::npos);
  // idle longer than the read limit: the connection is still there for the next request
  EXPECT_FALSE(kept.ClosedByPeer(std::chrono::milliseconds(700)));
  ASSERT_TRUE(kept.Send(get));
  EXPECT_NE(kept.Read(std::chrono::milliseconds(200)).find("hello /page"), std::string::npos);
  // and closed once the idle limit has passed
  EXPECT_TRUE(kept.ClosedByPeer(std::chrono::milliseconds(3000)));

  // a request that stalls half-way is cut by the read limit
  RawConn stalled(port);
  ASSERT_TRUE(stalled.Send("GET /page HTTP/1.1\r\n"));
  EXPECT_TRUE(stalled.ClosedByPeer(std::chrono::milliseconds(1200)));
}

// Requests on one kept connection: each handler call sees that request's own fields in the
// order they came (a repeated name next to its first), its own body, and nothing left over from
// the requests before it on the connection.
TEST(HttpServerRequests, EachRequestOnAKeptConnectionSeesOnlyItsOwn) {
  for (bool perThread : {true, false}) {
    SCOPED_TRACE(perThread ? "loop per thread" : "shared loop");
    HttpServer s(ServerOptions{.threads = 1, .loopPerThread = perThread},
                 MakeAsync([](HttpRequest& req, HttpResponse& resp) {
                   if (req.Path() == "/nocontent") {
                     resp.status = 204;
                     resp.body = "a body a 204 cannot have";
                     return;
                   }
                   if (req.Path() == "/redirect") {
                     resp.status = 302;
                     resp.SetHeader("Location", std::string(req.Header("X-To")));
                     return;
                   }
                   resp.body = req.method + " " + req.target + " " + std::to_string(req.version) + "\n";
                   for (const auto& [k, v] : req.headers) resp.body += k + ": " + v + "\n";
                   resp.body += "body=" + req.body;
                   // what a handler does to the request stays with that request
                   req.headers.emplace_back("X-Added", "by handler");
                   req.body += "+changed";
                 }));
    ASSERT_TRUE(s.ListenTCP("127.0.0.1:0"));
    s.Start();
    struct {
      std::string request;
      int status;
      std::string body;
    } steps[] = {
        {"POST /a HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nCookie: c=1\r\nX-B: 2\r\nx-a: 3\r\nContent-Length: 5\r\n\r\nhello", 200,
         "POST /a 11\nHost: x\nX-A: 1\nx-a: 3\nCookie: c=1\nX-B: 2\nContent-Length: 5\nbody=hello"},
        {"GET /b?q=1 HTTP/1.1\r\nHost: y\r\n\r\n", 200, "GET /b?q=1 11\nHost: y\nbody="},
        {"PUT /c HTTP/1.1\r\nHost: z\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n", 200,
         "PUT /c 11\nHost: z\nTransfer-Encoding: chunked\nbody=abcdefg"},
        {"GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n", 204, ""},
        {"GET /redirect HTTP/1.1\r\nHost: x\r\nX-To: /next\r\n\r\n", 302, ""},
        {"OPTIONS * HTTP/1.1\r\nHost: w\r\nA: 1\r\nB: 2\r\nA: 3\r\nB: 4\r\nC: 5\r\n\r\n", 200,
         "OPTIONS * 11\nHost: w\nA: 1\nA: 3\nB: 2\nB: 4\nC: 5\nbody="},
        {"GET /d HTTP/1.1\r\nHost: v\r\nConnection: close\r\n\r\n", 200, "GET /d 11\nHost: v\nConnection: close\nbody="},
    };
    RawConn c(PortOf(s.BoundAddress()));
    std::string wire;
    for (const auto& st : steps) wire += st.request;
    ASSERT_TRUE(c.Send(wire));
    std::string rest;
    auto got = ParseWire(c.Read(), std::vector<bool>(std::size(steps), false), rest);
    ASSERT_EQ(got.size(), std::size(steps));
    EXPECT_EQ(rest, "");
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(steps[i].request);
      EXPECT_EQ(got[i].status, steps[i].status);
      EXPECT_EQ(got[i].body, steps[i].body);
    }
    EXPECT_NE(got[4].head.find("\r\nLocation: /next\r\n"), std::string::npos) << got[4].head;
    s.Stop();
  }
}

// A value a handler copies from the request into its answer cannot add a field or end the head.
TEST(HttpServerRequests, HeaderValuesFromOutsideCannotSplitTheAnswer) {
  HttpServer s(ServerOptions{.threads = 1}, MakeAsync([](HttpRequest& req, HttpResponse& resp) {
                 resp.status = 302;
                 std::string to(req.Query());
                 for (auto& ch : to) ch = ch == '~' ? '\r' : ch == '!' ? '\n' : ch;
                 resp.SetHeader("Location", to);
               }));
  ASSERT_TRUE(s.ListenTCP("127.0.0.1:0"));
  s.Start();
  std::string wire = RawExchange(PortOf(s.BoundAddress()),
                                 "GET /r?/a~!Set-Cookie:%20evil=1~!~!<html> HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string rest;
  auto got = ParseWire(wire, {false}, rest);
  ASSERT_EQ(got.size(), 1u) << wire;
  EXPECT_EQ(rest, "");
  EXPECT_EQ(got[0].head.find("\r\nSet-Cookie"), std::string::npos) << got[0].head;
  EXPECT_NE(got[0].head.find("\r\nLocation: /a  Set-Cookie:%20evil=1    <html>\r\n"), std::string::npos) << got[0].head;
  s.Stop();
}

// A client that stops reading its answer holds the connection no longer than the read limit.
TEST(HttpServerRequests, AnAnswerNobodyReadsIsCutAtTheReadLimit) {
  constexpr size_t kBody = 64 << 20;
  HttpServer s(ServerOptions{.readTimeout = std::chrono::milliseconds(300), .threads = 1},
               MakeAsync([](HttpRequest&, HttpResponse& resp) { resp.body.assign(kBody, 'x'); }));
  ASSERT_TRUE(s.ListenTCP("127.0.0.1:0"));
  s.Start();
  RawConn c(PortOf(s.BoundAddress()));
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string got = c.Read(std::chrono::seconds(3));
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), kBody) << "the whole answer went out to a client that did not read";
  EXPECT_TRUE(c.ClosedByPeer(std::chrono::seconds(3)));
  s.Stop();
}

// A server whose "/slow" answers from a thread of its own once released, as a slow backend would.
struct SlowServer {
  SlowServer() {
    ServerOptions o;
    o.threads = 2;
    server = std::make_unique<HttpServer>(o, [this](HttpRequest& req, HttpResponse& resp, std::function<void()> done) {
      if (req.Path() != "/slow") {
        resp.body = "fast";
        done();
        return;
      }
      entered = true;
      std::lock_guard lock(mu);
      workers.emplace_back([this, &resp, done] {
        released.wait();
        resp.body = "slow done";
        done();
      });
    });
    ok = server->ListenTCP("127.0.0.1:0").has_value();
    server->Start();
    port = PortOf(server->BoundAddress());
  }
  ~SlowServer() {
    release();
    for (auto& t : workers) t.join();
  }
  void release() {
    if (!releasedSet) release_.set_value();
    releasedSet = true;
  }

  std::promise<void> release_;
  std::shared_future<void> released = release_.get_future().share();
  bool releasedSet = false;
  std::atomic<bool> entered{false};
  std::mutex mu;
  std::vector<std::thread> workers;
  std::unique_ptr<HttpServer> server;  // destroyed first, after the workers are joined
  bool ok = false;
  uint16_t port = 0;
};

// Shutdown with a drain: requests in flight may finish, idle connections and new ones may not.
TEST(HttpServerShutdown, InFlightRequestsFinishWithinTheDrainAndAreCutAtIt) {
  struct {
    const char* name;
    std::chrono::milliseconds drain;
    bool releaseWhileDraining;  // the slow request finishes before the deadline
  } cases[] = {{"finishes while draining", std::chrono::seconds(10), true},
               {"slower than the deadline", std::chrono::milliseconds(300), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowServer s;
    ASSERT_TRUE(s.ok);
    RawConn idle(s.port);
    ASSERT_TRUE(idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(idle.Read(std::chrono::milliseconds(500)).find("fast"), std::string::npos);
    RawConn slow(s.port);
    ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(quarn::testing::WaitUntil([&] { return s.entered.load(); }));

    auto stopped = std::async(std::launch::async, [&] { return s.server->Shutdown(c.drain); });
    // the listener goes first: a new connection is refused
    EXPECT_TRUE(quarn::testing::WaitUntil([&] { return !RawConn(s.port).ok(); }));
    // a kept-alive connection with nothing in flight is closed at once
    EXPECT_TRUE(idle.ClosedByPeer(std::chrono::seconds(5)));
    if (c.releaseWhileDraining) {
      s.release();
      std::string answer = slow.Read();
      EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
      EXPECT_NE(answer.find("slow done"), std::string::npos) << answer;
      auto st = stopped.get();
      EXPECT_TRUE(st) << st.error().message;
    } else {
      auto st = stopped.get();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, "deadline exceeded with 1 connection(s) still open");
      EXPECT_EQ(slow.Read(), "");  // cut without an answer
    }
  }
}

// A stop right after the start races the accept loops' first wait on the I/O threads; many
// threads and both kinds of listener make that likely. After each stop the port is closed.
class HttpServerShutdown : public ::testing::TestWithParam<bool> {};

TEST_P(HttpServerShutdown, StopRightAfterStartOnManyThreads) {
  auto sock = (std::filesystem::temp_directory_path() / ("quarn-net-rs-" + std::to_string(::getpid()) + ".sock")).string();
  for (int i = 0; i < 1000; ++i) {
    HttpServer s(ServerOptions{.threads = 8, .loopPerThread = GetParam()}, MakeAsync([](HttpRequest&, HttpResponse&) {}));
    ASSERT_TRUE(s.ListenTCP("127.0.0.1:0"));
    ASSERT_TRUE(s.ListenUnix(sock));
    uint16_t port = PortOf(s.BoundAddress(0));
    s.Start();
    s.Stop();
    ASSERT_FALSE(RawConn(port).ok()) << "round " << i;
  }
  EXPECT_FALSE(std::filesystem::exists(sock));
}

// A handler may answer after the server stopped and keep copies of its completion callback
// until after the server is gone; dropping them then must not reach into the server.
TEST_P(HttpServerShutdown, CompletionCopiesOutliveTheServer) {
  std::promise<std::function<void()>> taken;
  auto server = std::make_unique<HttpServer>(ServerOptions{.threads = 4, .loopPerThread = GetParam()},
                                             [&](HttpRequest&, HttpResponse& resp, std::function<void()> done) {
                                               resp.body = "late";
                                               taken.set_value(std::move(done));
                                             });
  ASSERT_TRUE(server->ListenTCP("127.0.0.1:0"));
  server->Start();
  RawConn c(PortOf(server->BoundAddress()));
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::function<void()> done = taken.get_future().get();
  server->Stop();
  auto copy = done;
  done();  // the answer comes after the stop: nobody resumes the request any more
  server.reset();
  copy = nullptr;
  done = nullptr;
  EXPECT_EQ(c.Read(), "");  // cut without an answer
}

// A loop kept alive past its server (I/O objects made on it hold it) still takes the answer of
// a request the server had cut: the request, destroyed with the loop, leaves the server alone.
TEST(HttpServerLoops, AnswerAfterTheServerIsGoneWhileItsLoopLives) {
  std::promise<std::pair<std::function<void()>, std::shared_ptr<boost::asio::io_context>>> taken;
  auto server = std::make_unique<HttpServer>(ServerOptions{.threads = 2, .loopPerThread = true},
                                             [&](HttpRequest&, HttpResponse&, std::function<void()> done) {
                                               taken.set_value({std::move(done), ThisThreadLoop()});
                                             });
  ASSERT_TRUE(server->ListenTCP("127.0.0.1:0"));
  server->Start();
  RawConn c(PortOf(server->BoundAddress()));
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto [done, loop] = taken.get_future().get();
  ASSERT_NE(loop, nullptr);
  server->Stop();
  server.reset();
  done();
  done = nullptr;
  EXPECT_TRUE(loop->stopped());
  loop.reset();
  EXPECT_EQ(c.Read(), "");
}

INSTANTIATE_TEST_SUITE_P(Loops, HttpServerShutdown, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LoopPerThread" : "SharedLoop"; });

// With a loop per thread each connection is served by one I/O thread from its first request to
// its last, the connections are spread over all the threads, and the handler finds its thread's
// loop; on the shared loop it finds none.
TEST(HttpServerLoops, ConnectionsStayOnTheirLoopAndSpreadOverAll) {
  for (bool perThread : {true, false}) {
    std::mutex mu;
    std::map<std::thread::id, int> threadIndex;
    int onOwnLoop = 0;
    constexpr size_t kThreads = 3;
    HttpServer s(ServerOptions{.threads = kThreads, .loopPerThread = perThread},
                 MakeAsync([&](HttpRequest&, HttpResponse& resp) {
                   std::lock_guard lock(mu);
                   auto it = threadIndex.emplace(std::this_thread::get_id(), static_cast<int>(threadIndex.size())).first;
                   if (ThisThreadLoop()) ++onOwnLoop;
                   resp.body = std::to_string(it->second);
                 }));
    ASSERT_TRUE(s.ListenTCP("127.0.0.1:0"));
    s.Start();
    uint16_t port = PortOf(s.BoundAddress());
    constexpr int kConns = 6, kRequests = 3;
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < kConns; ++i) conns.push_back(std::make_unique<RawConn>(port));
    std::set<std::string> threadsUsed;
    for (auto& c : conns) {
      std::string wire;
      for (int r = 0; r < kRequests; ++r)
        wire += std::string("GET / HTTP/1.1\r\nHost: x\r\n") + (r + 1 == kRequests ? "Connection: close\r\n" : "") + "\r\n";
      ASSERT_TRUE(c->Send(wire));
      std::string rest;
      auto answers = ParseWire(c->Read(), std::vector<bool>(kRequests, false), rest);
      ASSERT_EQ(answers.size(), static_cast<size_t>(kRequests));
      EXPECT_EQ(rest, "");
      for (const auto& a : answers) {
        EXPECT_EQ(a.status, 200);
        if (perThread) {
          EXPECT_EQ(a.body, answers[0].body) << "a connection moved between threads";
        }
        threadsUsed.insert(a.body);
      }
    }
    if (perThread) {
      EXPECT_EQ(threadsUsed.size(), kThreads);
    }
    EXPECT_EQ(onOwnLoop, perThread ? kConns * kRequests : 0);
    s.Stop();
  }
}

// Streams opened and closed over and over: GET streams whose client leaves (seen by an empty
// write while the stream waits) and HEAD answers, whose stream never runs. Every stream's
// thread ends with it and every stream function is destroyed, so the threads and the address
// space (an unjoined thread keeps its stack mapped) stay flat.
TEST(HttpServerStreams, OpenAndCloseCyclesLeaveNothingBehind) {
  std::atomic<int> running{0}, ran{0}, alive{0};
  struct token {
    std::atomic<int>& alive;
    explicit token(std::atomic<int>& a) : alive(a) { ++alive; }
    ~token() { --alive; }
  };
  HttpServer s(ServerOptions{.threads = 2}, MakeAsync([&](HttpRequest&, HttpResponse& resp) {
                 resp.SetHeader("Content-Type", "text/event-stream");
                 resp.stream = [&, held = std::make_shared<token>(alive)](StreamWriter& w) {
                   ++running;
                   ++ran;
                   (void)held;
                   w.Write(": open\n\n");
                   while (w.Write("")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                   --running;
                 };
               }));
  ASSERT_TRUE(s.ListenTCP("127.0.0.1:0"));
  s.Start();
  uint16_t port = PortOf(s.BoundAddress());
  auto cycle = [&](const char* method) {
    RawConn c(port);
    ASSERT_TRUE(c.Send(std::string(method) + " /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto got = c.ReadUntil(std::string(method) == "GET" ? ": open" : "\r\n\r\n", std::chrono::seconds(5));
    ASSERT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  };
  const int n = StreamCycles(300);
  auto cycles = [&] {
    for (int i = 0; i < n && !HasFatalFailure(); ++i) {
      cycle("GET");
      cycle("HEAD");
    }
  };
  // a first round settles what stays (the allocator's per-thread arenas); the second must leave
  // nothing
  cycles();
  ASSERT_TRUE(quarn::testing::WaitUntil([&] { return running == 0 && alive == 0; }));
  auto before = SelfFigures();
  cycles();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(quarn::testing::WaitUntil([&] { return running == 0 && alive == 0; }))
      << running.load() << " streams still running, " << alive.load() << " stream functions alive";
  EXPECT_TRUE(quarn::testing::WaitUntil([&] { return SelfFigures().threads <= before.threads; }))
      << SelfFigures().threads << " threads, " << before.threads << " before";
  auto after = SelfFigures();
  std::printf("%d GET and %d HEAD cycles: threads %ld -> %ld, VmSize %ld -> %ld KiB, VmRSS %ld -> %ld KiB\n", n, n,
              before.threads, after.threads, before.vmSizeKiB, after.vmSizeKiB, before.rssKiB, after.rssKiB);
  EXPECT_EQ(ran.load(), 2 * n) << "a HEAD answer ran its stream";
  EXPECT_LT(after.vmSizeKiB - before.vmSizeKiB, 256 * 1024) << "address space grew with the streams";
  s.Stop();
}

// A stream whose client stops reading holds its thread only for the read limit: a write that the
// client does not take in that time ends the stream.
TEST(HttpServerStreams, AClientThatStopsReadingEndsItsStream) {
  std::atomic<bool> ended{false};
  std::atomic<int> writes{0};
  HttpServer s(ServerOptions{.readTimeout = std::chrono::milliseconds(500), .threads = 1},
               MakeAsync([&](HttpRequest&, HttpResponse& resp) {
                 resp.stream = [&](StreamWriter& w) {
                   const std::string chunk(64 << 10, 'x');
                   while (w.Write(chunk)) ++writes;
                   ended = true;
                 };
               }));
  ASSERT_TRUE(s.ListenTCP("127.0.0.1:0"));
  s.Start();
  RawConn c(PortOf(s.BoundAddress()));
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(quarn::testing::WaitUntil([&] { return ended.load(); })) << writes.load() << " chunks written";
  s.Stop();
}

TEST(ListenAddress, ParsesAndRejects) {
  EXPECT_EQ(ParseListenAddress("127.0.0.1:18089")->second, 18089);
  EXPECT_EQ(ParseListenAddress(":80")->first, "");
  EXPECT_EQ(ParseListenAddress("[::1]:8080")->first, "::1");
  for (const char* bad : {"127.0.0.1", "h:99999", "h:x", "h:"}) EXPECT_FALSE(ParseListenAddress(bad)) << bad;
  HttpServer s(ServerOptions{}, MakeAsync([](HttpRequest&, HttpResponse&) {}));
  EXPECT_FALSE(s.ListenUnix("/nonexistent-dir/x.sock"));
}

}  // namespace
}  // namespace quarn::net
