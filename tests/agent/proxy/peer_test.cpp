// The proxy in front of real upstreams on loopback: nginx over HTTP, HTTPS with a self-signed
// certificate and a unix socket, and php-fpm over FastCGI.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "net/http_client.h"
#include "net/http_server.h"
#include "proxy_fixture.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace quarn::agent {
namespace {

using quarn::testing::RunCommand;
using quarn::testing::Spawn;
using quarn::testing::WaitUntil;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

// Runs one nginx and one php-fpm for the whole suite and gives each test a new proxy and listener,
// with a bundle that ties one host name to each form of upstream. A request goes from the test's
// client to the listener, through the proxy's handler, and on to the peer its Host header selects;
// nginx echoes the headers it received, which shows what was forwarded. The static members are
// filled once before the first test and read by every SetUp. Decision records sit in a queue that
// outlives a single test, so it is drained before anything is counted.
class ProxyPeers : public ::testing::Test {
 protected:
  static inline TempDir* dir = nullptr;
  // -1 means not started. Teardown relies on it, because kill with pid -1 would signal every
  // process the user may signal.
  static inline pid_t nginx = -1, fpm = -1;
  static inline uint16_t httpPort = 0, httpsPort = 0;
  static inline bool up = false;

  static void SetUpTestSuite() {
    dir = new TempDir("proxy-peers");
    std::string d = dir->str();
    std::filesystem::create_directories(dir->path() / "tmp");
    std::filesystem::create_directories(dir->path() / "www");
    // The certificate carries the DNS name localhost and nothing else, which decides which
    // upstream URLs can pass verification. -nodes leaves the key without a passphrase, so nginx
    // can load it unattended.
    auto cert = RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
                           "subjectAltName=DNS:localhost -keyout " + d + "/key.pem -out " + d +
                           "/cert.pem 2>&1");
    // Leaves up false and both pids at -1: each SetUp then stops at its peer check, and teardown
    // has no process to end.
    if (cert.status != 0) return;
    // The proxy's TLS client trusts the system's store, which this variable replaces.
    ::setenv("SSL_CERT_FILE", (d + "/cert.pem").c_str(), 1);
    httpPort = quarn::testing::FreeLoopbackPort();
    httpsPort = quarn::testing::FreeLoopbackPort();
    // nginx answers with the request as it saw it, a missing header giving an empty value. The
    // fields that tests compare come first, and ua and len come last so a prefix comparison can
    // leave them out. In the raw string \n stays two characters, which nginx itself turns into a
    // newline.
    std::string echo =
        R"(return 200 "host=$http_host|xri=$http_x_real_ip|xff=$http_x_forwarded_for|xfh=$http_x_forwarded_host|)"
        R"(xfp=$http_x_forwarded_proto|uri=$request_uri|scheme=$scheme|ua=$http_user_agent|len=$content_length\n";)";
    // With daemon and master process off, the spawned pid is the one nginx process, so the signal
    // and waitpid in teardown reach it. One server block listens on TCP, TLS and the unix socket,
    // so differences in the echo come from the proxy or from $scheme.
    WriteFile(dir->path() / "nginx.conf",
              "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d + "/error.log;\n"
              "events { worker_connections 1024; }\n"
              "http { access_log off; client_body_temp_path " + d + "/tmp/b; proxy_temp_path " + d + "/tmp/p;\n"
              " fastcgi_temp_path " + d + "/tmp/f; uwsgi_temp_path " + d + "/tmp/u; scgi_temp_path " + d + "/tmp/s;\n"
              " server { listen 127.0.0.1:" + std::to_string(httpPort) + "; listen unix:" + d + "/nginx.sock;\n"
              "  listen 127.0.0.1:" + std::to_string(httpsPort) + " ssl; ssl_certificate " + d + "/cert.pem;\n"
              "  ssl_certificate_key " + d + "/key.pem; default_type text/plain;\n"
              "  location / { " + echo + " } } }\n");
    nginx = Spawn({"nginx", "-c", d + "/nginx.conf", "-p", d});

    // Reports the FastCGI parameters and the raw request body, so a test can check both in one
    // string.
    WriteFile(dir->path() / "www/echo.php",
              "<?php header('Content-Type: text/plain'); echo 'php method=' . $_SERVER['REQUEST_METHOD'] . "
              "'|uri=' . $_SERVER['REQUEST_URI'] . '|remote=' . $_SERVER['REMOTE_ADDR'] . '|body=' . "
              "file_get_contents('php://input');");
    // A pool started by root must name its user, and php-fpm accepts root there only with the -R
    // flag below. Without root the pool runs as the caller and needs no such lines.
    std::string user = ::getuid() == 0 ? "user = root\ngroup = root\n" : "";
    WriteFile(dir->path() / "fpm.conf", "[global]\nerror_log = " + d + "/fpm.log\ndaemonize = no\npid = " + d +
                                            "/fpm.pid\n[www]\nlisten = " + d +
                                            "/fpm.sock\npm = static\npm.max_children = 4\n" + user);
    fpm = Spawn({"php-fpm8.2", "-F", "-R", "-y", d + "/fpm.conf"});
    up = WaitUntil([&] { return std::filesystem::exists(d + "/nginx.sock") && std::filesystem::exists(d + "/fpm.sock"); });
    // A socket file appears at bind, before the process listens on it, so its existence alone does
    // not mean that a connection would be accepted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  static void TearDownTestSuite() {
    // Each process is reaped before the directory object is deleted, since both keep their sockets
    // and logs in it.
    for (pid_t p : {nginx, fpm}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
    ::unsetenv("SSL_CERT_FILE");
    delete dir;
  }

  void SetUp() override {
    QUARN_REQUIRE_PEER(up, "nginx and php-fpm8.2 did not start");
    // Drops records left by an earlier test, which would otherwise be counted in this one.
    testing::DrainDecisions();
    auto o = testing::TestOptions();
    // Stands in for the real challenge decision: only the user agent "challenge-me" gets the page,
    // and returning false lets the request go on to its upstream.
    o.challenge.serveChallengeIfNeeded = [](const net::HttpRequest& req, net::HttpResponse& resp,
                                            const engine::ChallengeConfig*, std::string_view, bool,
                                            const goodBotIPChecker*) {
      if (req.Header("User-Agent") != "challenge-me") return false;
      resp.status = 200;
      resp.SetHeader("Content-Type", "text/html");
      resp.body = "<html>challenge</html>";
      return true;
    };
    // The empty second argument means no default upstream, so a host outside the bundle is
    // answered 404.
    auto p = newInlineProxy({}, "", testing::StandInExecutor(), "", "", o);
    ASSERT_TRUE(p) << p.error().message;
    proxy = *p;
    std::string d = dir->str();
    Bundle b;
    auto add = [&](std::string id, std::string host, std::string upstream) {
      BundleApp a;
      a.AppID = std::move(id);
      a.ListenHost = std::move(host);
      a.Upstream = std::move(upstream);
      a.FCGIDocRoot = d + "/www";
      b.Apps.push_back(a);
    };
    // The upstream's own path must not reach nginx: UpstreamForms expects uri=/a/b?c=1, not
    // /ignored/a/b?c=1.
    add("plain", "plain.test", "http://127.0.0.1:" + std::to_string(httpPort) + "/ignored");
    add("tls", "tls.test", "https://localhost:" + std::to_string(httpsPort));
    add("sock", "sock.test", "unix:" + d + "/nginx.sock");
    // A second spelling of the same socket, where the colon ends the path. Both must behave alike.
    add("sock2", "sock2.test", "http://unix:" + d + "/nginx.sock:/");
    add("php", "php.test", "fcgi:unix:" + d + "/fpm.sock");
    add("dead", "dead.test", "http://127.0.0.1:9");
    // Nothing creates none.sock, so connecting to it fails at once.
    add("deadphp", "deadphp.test", "fcgi:unix:" + d + "/none.sock");
    proxy->applyBundle(b);
    server = std::make_unique<net::HttpServer>(net::ServerOptions{.maxBodyBytes = kMainListenerBodyLimit},
                                               proxy->Handler());
    // Port 0 lets the system pick a free port; tests read the real one from BoundAddress().
    ASSERT_TRUE(server->ListenTCP("127.0.0.1:0"));
    server->Start();
  }
  void TearDown() override {
    // Both pointers are null when SetUp stopped early, as gtest still runs TearDown then.
    if (server) server->Stop();
    // A worker may still be handing its answer back to the stopped server.
    if (proxy) proxy->WaitMainIdle();
    server.reset();
  }

  // Extra headers are appended to the two defaults and do not replace them, so a second User-Agent
  // would be sent twice. A failed exchange is recorded as a test failure and yields an empty
  // response, which lets the caller carry on without a null check.
  net::ClientResponse send(std::string method, std::string host, std::string target, std::string body = {},
                           net::HeaderList extra = {}) {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = "http://" + server->BoundAddress() + target;
    req.headers = {{"Host", host}, {"User-Agent", "peer-test"}};
    for (auto& h : extra) req.headers.push_back(h);
    req.body = std::move(body);
    auto r = net::Do(req);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : net::ClientResponse{};
  }

  std::shared_ptr<inlineProxy> proxy;
  std::unique_ptr<net::HttpServer> server;
};

TEST_F(ProxyPeers, UpstreamForms) {
  std::string https = "localhost:" + std::to_string(httpsPort);
  std::string http = "127.0.0.1:" + std::to_string(httpPort);
  // Host is the upstream's own, or localhost for a unix socket, while xfh keeps the client's
  // spelling: "TLS.test:8443" finds the route tls.test yet is forwarded with its capitals and
  // port. xfp describes the client's side and scheme the upstream's, hence http and https in one
  // row.
  struct {
    const char* host;
    std::string want;
  } cases[] = {
      {"plain.test", "host=" + http + "|xri=127.0.0.1|xff=127.0.0.1|xfh=plain.test|xfp=http|uri=/a/b?c=1|scheme=http|"},
      {"TLS.test:8443", "host=" + https + "|xri=127.0.0.1|xff=127.0.0.1|xfh=TLS.test:8443|xfp=http|uri=/a/b?c=1|scheme=https|"},
      {"sock.test", "host=localhost|xri=127.0.0.1|xff=127.0.0.1|xfh=sock.test|xfp=http|uri=/a/b?c=1|scheme=http|"},
      {"sock2.test", "host=localhost|xri=127.0.0.1|xff=127.0.0.1|xfh=sock2.test|xfp=http|uri=/a/b?c=1|scheme=http|"},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {  // later rounds reuse kept connections
      auto r = send("GET", c.host, "/a/b?c=1", "", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Real-IP", "7.7.7.7"}});
      EXPECT_EQ(r.status, 200) << c.host << " " << r.body;
      EXPECT_EQ(r.body.substr(0, c.want.size()), c.want) << c.host;
    }
  }
  auto evs = testing::DrainDecisions();
  // Four hosts times three rounds, with one record for each request.
  EXPECT_EQ(evs.size(), 12u);
  for (const auto& ev : evs) EXPECT_EQ(ev->action(), "allow");
}

TEST_F(ProxyPeers, HeadAndKeptConnections) {
  // nginx announces a length for HEAD without sending a body; the proxy must not wait for one.
  for (const char* host : {"plain.test", "tls.test", "sock.test"}) {
    for (int i = 0; i < 3; ++i) {
      net::ClientRequest req;
      req.method = "HEAD";
      req.url = "http://" + server->BoundAddress() + "/";
      req.headers = {{"Host", host}};
      // Turns a proxy that waits for a body that never comes into a failed request after five
      // seconds.
      req.timeout = std::chrono::milliseconds(5000);
      auto r = net::Do(req);
      ASSERT_TRUE(r) << host << ": " << r.error().message;
      EXPECT_EQ(r->status, 200) << host;
    }
    // If a HEAD had left a connection out of step, this GET would get the wrong answer or none;
    // the echoed uri proves the answer is its own.
    auto r = send("GET", host, "/after-head");
    EXPECT_EQ(r.status, 200) << host;
    EXPECT_NE(r.body.find("uri=/after-head"), std::string::npos) << r.body;
  }
  auto route = proxy->lookupRoute("plain.test");
  ASSERT_TRUE(route && route->client);
  // plain.test has had four requests by now, three HEAD and one GET. At least one idle connection
  // shows that they are kept, and at most two open ones show that they are reused.
  EXPECT_GE(route->client->IdleCount(), 1u);
  EXPECT_LE(route->client->OpenCount(), 2);
}

// HEAD then GET on one client connection: the HEAD answer announces the GET answer's length
// and carries no body, for a forwarded page and for the proxy's own block page alike.
TEST_F(ProxyPeers, HeadThenGetOnOneClientConnection) {
  for (const char* target : {"/page", "/attack"}) {
    // The HEAD leaves the connection open and the GET asks to close it. Both are written together,
    // so the second request is already waiting while the first is answered.
    std::string head = std::string("HEAD ") + target + " HTTP/1.1\r\nHost: plain.test\r\n\r\n";
    std::string get = std::string("GET ") + target + " HTTP/1.1\r\nHost: plain.test\r\nConnection: close\r\n\r\n";
    std::string wire = quarn::testing::RawExchange(quarn::testing::PortOf(server->BoundAddress()), head + get);
    std::string rest;
    // The flags mark the first answer as one to HEAD, which the bytes alone cannot tell. Body
    // bytes sent after it would spoil the second answer or show up in rest.
    auto got = quarn::testing::ParseWire(wire, {true, false}, rest);
    ASSERT_EQ(got.size(), 2u) << wire;
    EXPECT_EQ(rest, "") << target;
    EXPECT_EQ(got[0].status, got[1].status) << target;
    EXPECT_EQ(got[1].status, std::string(target) == "/attack" ? 403 : 200) << target;
    EXPECT_FALSE(got[1].body.empty());
    // The lengths can be compared because the echo names neither the method nor the Connection
    // header, the only things in which the two requests differ.
    EXPECT_NE(got[0].head.find("Content-Length: " + std::to_string(got[1].body.size()) + "\r\n"), std::string::npos)
        << got[0].head;
  }
}

TEST_F(ProxyPeers, FastCGIThroughPHPFPM) {
  auto r = send("POST", "php.test", "/echo.php?x=1", "a=1&b=2", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(r.status, 200) << r.body;
  // The whole body is compared: the query string stays in the URI, remote is the client's address,
  // and the form data arrives unchanged.
  EXPECT_EQ(r.body, "php method=POST|uri=/echo.php?x=1|remote=127.0.0.1|body=a=1&b=2");
  // The word is in the body only, so the 403 shows that bodies are judged on FastCGI routes too.
  auto blocked = send("POST", "php.test", "/echo.php", "attack=1", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(blocked.status, 403);
  auto dead = send("GET", "deadphp.test", "/echo.php");
  EXPECT_EQ(dead.status, 502);
  EXPECT_EQ(dead.body, R"({"error":"upstream unavailable"})");
}

TEST_F(ProxyPeers, AnswersOfTheProxyItself) {
  struct {
    const char* method;
    const char* host;
    const char* target;
    const char* ua;
    int status;
    const char* bodyPart;
    const char* action;  // decision record, "" for none
  } cases[] = {
      {"GET", "plain.test", "/?q=attack", "peer-test", 403, "", "block"},
      {"GET", "tls.test", "/attack", "peer-test", 403, "", "block"},
      {"GET", "sock.test", "/", "challenge-me", 200, "<html>challenge</html>", "challenge"},
      {"GET", "nobody.test", "/", "peer-test", 404,
       R"({"error":"unknown host","hint":"no app bundle configured for this Host header"})", ""},
      {"GET", "dead.test", "/", "peer-test", 502, R"({"error":"upstream unavailable"})", "upstream_error"},
  };
  for (const auto& c : cases) {
    // Makes the record count below belong to this case alone.
    testing::DrainDecisions();
    // Built by hand because send() fixes the user agent, which the challenge case has to choose.
    net::ClientRequest req;
    req.method = c.method;
    req.url = "http://" + server->BoundAddress() + c.target;
    req.headers = {{"Host", c.host}, {"User-Agent", c.ua}};
    auto r = net::Do(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.host << c.target;
    // An empty bodyPart is found in any body, so the two block rows check the status and the
    // record only.
    EXPECT_NE(r->body.find(c.bodyPart), std::string::npos) << r->body;
    auto evs = testing::DrainDecisions();
    if (*c.action) {
      ASSERT_EQ(evs.size(), 1u) << c.host;
      EXPECT_EQ(evs[0]->action(), c.action);
    } else {
      // A request for an unknown host is answered without leaving a decision record.
      EXPECT_TRUE(evs.empty());
    }
  }
}

// The certificate itself is in the trust store set up for the suite, and the same port answers 200
// under the name localhost. What fails here is the match between the certificate and the address
// in the URL.
TEST_F(ProxyPeers, UntrustedCertificateIsAnUpstreamFailure) {
  Bundle b;
  BundleApp a;
  a.AppID = "wrongname";
  a.ListenHost = "wrong.test";
  // The certificate names localhost only.
  a.Upstream = "https://127.0.0.1:" + std::to_string(httpsPort);
  b.Apps = {a};
  proxy->applyBundle(b);
  auto r = send("GET", "wrong.test", "/");
  EXPECT_EQ(r.status, 502);
}

}  // namespace
}  // namespace quarn::agent
