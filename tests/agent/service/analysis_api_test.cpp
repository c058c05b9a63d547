// The analysis routes, the subrequest route and analyzePayload's choice of path by mode, with
// a loopback mutual-TLS stand-in as the remote endpoint.
#include "agent/service/analysis_api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <mutex>

#include "agent/service/decision_queue.h"
#include "agent/upstream/upstream_pool.h"
#include "agent/v1/agent_control.pb.h"
#include "support/tls_stand_in.h"

namespace quarn::agent {
namespace {

// Takes the place of the analysis pipeline: it keeps the request the executor built and returns a
// prepared result. The function from fn() holds a pointer to the recorder, so the recorder must
// outlive the executor. It reads answer at call time, which lets a test change the verdict after
// building the executor.
struct PipelineRecorder {
  std::mutex mu;
  domain::IncomingRequest last;
  int calls = 0;
  domain::AnalysisResult answer;
  AnalyzeFn fn() {
    return [this](const domain::Context&, const domain::IncomingRequest& r, const AnalyzeConfig&) {
      std::lock_guard g(mu);
      last = r;
      ++calls;
      return answer;
    };
  }
};

// The peer is on loopback unless a test replaces it, which is what lets these requests read
// /internal/config.
net::HttpRequest request(std::string method, std::string target, std::string body = "",
                         net::HeaderList headers = {}) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.peer.address = "127.0.0.1:40000";
  return r;
}

struct Answer {
  int status;
  std::string contentType;
  std::string body;
};

// Runs a handler without any network and gathers what the tests compare. The request is taken by
// value, so a handler that alters it leaves the caller's table entry as it was.
Answer call(const net::Handler& h, net::HttpRequest req) {
  net::HttpResponse resp;
  h(req, resp);
  return {resp.status, std::string(net::HeaderValue(resp.headers, "Content-Type")), resp.body};
}

class AnalysisAPITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    certs = new quarn::testing::Certs();
  }
  static void TearDownTestSuite() { delete certs; }

  // Every executor made here shares rec, so a test sees the last request that reached the
  // pipeline, whichever executor judged it.
  std::shared_ptr<const localExecutor> exec(std::optional<engine::ChallengeConfig> ch = std::nullopt) {
    return std::make_shared<const localExecutor>(AnalyzeConfig{}, std::move(ch), rec.fn());
  }
  // maxPayload caps the request document sent to the remote endpoint. Tests lower it to reach the
  // "payload too large" answers without building a large body.
  std::shared_ptr<UpstreamPool> pool(const std::string& addr, int64_t maxPayload = kMaxFramePayload) {
    Config c;
    c.UpstreamAddr = addr;
    c.CertPath = certs->path("cli.pem");
    c.KeyPath = certs->path("cli.key");
    c.CAPath = certs->path("ca.pem");
    auto t = buildUpstreamConfig(c);
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    return std::make_shared<UpstreamPool>(*t, maxPayload, std::chrono::milliseconds(700),
                                          std::chrono::milliseconds(300), 2);
  }
  // A loopback port with nothing listening.
  static std::string deadAddr() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, so the kernel picks a free port. Closing the socket frees the number
    // again, and a later connection to it is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }

  PipelineRecorder rec;
  static quarn::testing::Certs* certs;
};
quarn::testing::Certs* AnalysisAPITest::certs = nullptr;

TEST_F(AnalysisAPITest, Routes) {
  AgentHandlerDeps d;
  d.exec = exec();
  d.mode = "local";
  // Set after the executor was built, which works because the recorder reads answer at each call.
  rec.answer.Action = "allow";
  auto h = agentHandler(d);
  // Bad input gets two kinds of answer. An empty body is a 400, but a document that cannot be
  // parsed or has no method gets 200 with action allow and an error text, so the caller does not
  // block on it. Paths must match exactly, as the 404 for a trailing slash shows, while the query
  // is ignored for /healthz. With no lastBundle set, the config route answers a null bundle.
  struct Case {
    const char* name;
    net::HttpRequest req;
    int status;
    std::string type, body;
  } cases[] = {
      {"healthz", request("GET", "/healthz"), 200, "application/json", R"({"ok":true})"},
      {"healthz any method", request("DELETE", "/healthz?x=1"), 200, "application/json", R"({"ok":true})"},
      {"analyze GET", request("GET", "/v1/analyze"), 405, "", ""},
      {"analyze empty", request("POST", "/v1/analyze"), 400, "application/json", R"({"error":"empty payload"})"},
      {"analyze {}", request("POST", "/v1/analyze", "{}"), 200, "application/json",
       R"({"action":"allow","error":"method: is required"})"},
      {"analyze not json", request("POST", "/v1/analyze", "<xml/>"), 200, "application/json",
       R"({"action":"allow","error":"invalid json"})"},
      {"analyze ok", request("POST", "/v1/analyze", R"({"method":"GET","uri":"/"})"), 200, "application/json",
       R"({"action":"allow","analyze_method":"","categories":null,"cwe":"","match_detail":"","message":"",)"
       R"("mitre_techniques":null,"score":0})"},
      {"config", request("GET", "/internal/config"), 200, "application/json", R"({"bundle":null})"},
      {"unknown", request("GET", "/v1/analyze/"), 404, "", ""},
      {"root", request("GET", "/"), 404, "", ""},
  };
  for (auto& c : cases) {
    auto a = call(h, c.req);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.contentType, c.type) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
}

// Verdicts this agent judges through its API join the inline proxy's decisions.
TEST_F(AnalysisAPITest, JudgedVerdictsJoinTheDecisionQueue) {
  // Each field gets a value of its own, so one that is lost or swapped on the way to the queue
  // shows up below.
  rec.answer.Action = "block";
  rec.answer.Score = 12;
  rec.answer.Categories = {"sqli"};
  rec.answer.AnalyzeMethod = "semantic";
  rec.answer.MatchDetail = "union select";
  rec.answer.CWE = "CWE-89";
  AgentHandlerDeps local;
  local.exec = exec();
  local.mode = "local";
  // It has no executor, so nothing can be judged in place and the request goes to the pool.
  AgentHandlerDeps remote;  // a remote endpoint records its own verdicts
  remote.mode = "proxy";
  remote.pool = pool(deadAddr());
  auto lh = agentHandler(local);
  auto rh = agentHandler(remote);
  // The byte FF cannot occur in UTF-8. It must reach the record as U+FFFD, the bytes EF BF BD in
  // the expected URI.
  const std::string bad = "/a?\xFF";
  // recorded tells whether the call must leave a record; the fields after it count only then.
  // contentType is the short class in the record, "json" for application/json and "form" for a
  // URL-encoded form. bodySize is in bytes: the body {"a":1} gives 7 and x=1 gives 3.
  struct Case {
    const char* name;
    const net::Handler* h;
    net::HttpRequest req;
    bool recorded;
    std::string uri, host, ua, contentType;
    int64_t bodySize;
  } cases[] = {
      {"analyze", &lh,
       request("POST", "/v1/analyze",
               R"({"method":"POST","uri":"/login","host":"shop.example","remote_addr":"192.0.2.7",)"
               R"("headers":{"content-type":["application/json"],"User-Agent":["ua-1"]},"body":"{\"a\":1}","body_size":7})"),
       true, "/login", "shop.example", "ua-1", "json", 7},
      {"nginx judged in place", &lh,
       request("GET", "/v1/analyze-nginx", "x=1",
               {{"X-Quarn-Method", "POST"}, {"X-Quarn-URI", "/f?q=1"}, {"X-Quarn-Host", "h2"},
                {"X-Quarn-Remote", "192.0.2.8"}, {"X-Quarn-UA", "ua-2"},
                {"Content-Type", "application/x-www-form-urlencoded"}}),
       true, "/f?q=1", "h2", "ua-2", "form", 3},
      {"nginx through the document", &lh,
       request("GET", "/v1/analyze-nginx", "", {{"X-Quarn-URI", bad}, {"X-Quarn-Host", "h3"}}), true,
       "/a?\xEF\xBF\xBD", "h3", "", "", 0},
      {"request error", &lh, request("POST", "/v1/analyze", "{}"), false, "", "", "", "", 0},
      {"remote verdict", &rh, request("POST", "/v1/analyze", R"({"method":"GET","uri":"/"})"), false, "", "", "", "",
       0},
  };
  for (auto& c : cases) {
    // The queue is shared by the whole process, so each case starts by emptying it; otherwise a
    // record of an earlier case would be taken for its own.
    while (DecisionQueue().TryPop()) {
    }
    (void)call(*c.h, c.req);
    auto ev = DecisionQueue().TryPop();
    // A second pop must find nothing, so a call leaves one record at most.
    EXPECT_EQ(DecisionQueue().TryPop(), nullptr) << c.name;
    if (!c.recorded) {
      EXPECT_EQ(ev, nullptr) << c.name;
      // The checks after this point read through ev, which is null for such a case.
      continue;
    }
    ASSERT_TRUE(ev) << c.name;
    EXPECT_EQ(ev->uri(), c.uri) << c.name;
    EXPECT_EQ(ev->host(), c.host) << c.name;
    EXPECT_EQ(ev->user_agent(), c.ua) << c.name;
    EXPECT_EQ(ev->content_type(), c.contentType) << c.name;
    EXPECT_EQ(ev->body_size(), c.bodySize) << c.name;
    EXPECT_EQ(ev->action(), "block") << c.name;
    EXPECT_EQ(ev->score(), 12) << c.name;
    ASSERT_EQ(ev->categories_size(), 1) << c.name;
    EXPECT_EQ(ev->categories(0), "sqli") << c.name;
    EXPECT_EQ(ev->analyze_method(), "semantic") << c.name;
    EXPECT_EQ(ev->match_detail(), "union select") << c.name;
    EXPECT_EQ(ev->cwe(), "CWE-89") << c.name;
    EXPECT_GE(ev->latency_us(), 0) << c.name;
    // A lower bound in Unix seconds, passed in November 2023. A zero, or a clock that counts from
    // system start, would fall below it.
    EXPECT_GT(ev->ts_unix(), 1'700'000'000) << c.name;
  }
}

// Judged subrequests reuse the records the full queue drops; none may carry what the inline
// proxy's records held (application, body preview).
TEST_F(AnalysisAPITest, JudgedRecordsCarryNothingOfTheDroppedOnes) {
  rec.answer.Action = "allow";
  auto e = exec();
  while (DecisionQueue().TryPop()) {
  }
  // Fills the fields that a judged subrequest must leave empty, so anything carried over from a
  // reused record becomes visible.
  decisionRecord proxied;
  proxied.AppID = "app-1";
  proxied.BodyPreview = "preview";
  proxied.Mode = "inline";
  proxied.Categories = {"SQLi"};
  proxied.ContentType = "json";
  // Brings the queue to its full capacity with the marked records, so that the subrequests below
  // have to push them out.
  for (size_t i = 0; i < DecisionQueue().Capacity(); ++i) emitDecisionGRPC(proxied);
  // Twice the capacity: the first half displaces the marked records and the second half displaces
  // the judged records of the first. Reuse is thus checked after both kinds.
  const size_t judged = 2 * DecisionQueue().Capacity();
  for (size_t i = 0; i < judged; ++i) {
    net::HttpResponse resp;
    handleAnalyzeNginx(request("GET", "/v1/analyze-nginx", "", {{"X-Quarn-URI", "/p/" + std::to_string(i)}}), resp,
                       e.get(), nullptr, "local", true);
  }
  size_t n = 0;
  while (auto ev = DecisionQueue().TryPop()) {
    // The oldest records are dropped, so the last ones remain, in order. With a capacity of 4, 8
    // subrequests are judged and /p/4 to /p/7 are left; the first pop, n = 0, gives 8 - 4 + 0 = 4.
    EXPECT_EQ(ev->uri(), "/p/" + std::to_string(judged - DecisionQueue().Capacity() + n)) << n;
    EXPECT_EQ(ev->app_id(), "") << n;
    EXPECT_EQ(ev->body_preview(), "") << n;
    EXPECT_EQ(ev->categories_size(), 0) << n;
    EXPECT_EQ(ev->content_type(), "") << n;
    EXPECT_EQ(ev->action(), "allow") << n;
    ++n;
  }
  // The queue must end exactly full, which also shows that the loop above checked something.
  EXPECT_EQ(n, DecisionQueue().Capacity());
}

TEST_F(AnalysisAPITest, LocalHandlersComeFirst) {
  AgentHandlerDeps d;
  d.exec = exec();
  d.mode = "local";
  // Returning false passes the request on to the built-in routes, and returning true ends it
  // there. The status 299 is unlike the built-in answer of 200, so the test can tell which of the
  // two replied.
  d.localHandlers.push_back([](net::HttpRequest& r, net::HttpResponse& resp) {
    if (r.Path() != "/healthz") return false;
    resp.status = 299;
    return true;
  });
  auto h = agentHandler(d);
  EXPECT_EQ(call(h, request("GET", "/healthz")).status, 299);
  EXPECT_EQ(call(h, request("GET", "/internal/config")).status, 200);
}

TEST_F(AnalysisAPITest, ConfigOnlyForLocalAdministrators) {
  struct Case {
    const char* name;
    net::Peer peer;
    bool allowed;
  } cases[] = {
      {"tcp loopback v4", {false, "127.0.0.1:5000", -1, -1, -1, ""}, true},
      {"tcp loopback other", {false, "127.8.9.1:5000", -1, -1, -1, ""}, true},
      {"tcp loopback v6", {false, "[::1]:5000", -1, -1, -1, ""}, true},
      {"tcp remote", {false, "192.0.2.7:5000", -1, -1, -1, ""}, false},
      {"tcp mapped remote", {false, "[::ffff:192.0.2.7]:5000", -1, -1, -1, ""}, false},
      {"tcp garbage", {false, "nonsense", -1, -1, -1, ""}, false},
      {"unix root", {true, "", 0, 0, 1, ""}, true},
      {"unix own user", {true, "", 4242, 4242, 1, ""}, true},
      {"unix other user", {true, "", 1000, 1000, 1, ""}, false},
      {"unix unknown", {true, "", -1, -1, -1, ""}, false},
  };
  AgentHandlerDeps d;
  d.exec = exec();
  d.mode = "local";
  // A fixed number, so the result does not depend on the user who runs the tests.
  d.ownUID = 4242;
  // Gives the bundle a word to look for, so a refusal can be checked for leaking its contents as
  // well as for its status.
  d.lastBundle = [] { return std::string(R"({"bundle":{"secret":"k"}})"); };
  auto h = agentHandler(d);
  for (auto& c : cases) {
    // The rule is checked twice, by itself and through the route, so a route that stopped asking
    // it would be noticed.
    EXPECT_EQ(configReaderAllowed(c.peer, 4242), c.allowed) << c.name;
    auto req = request("GET", "/internal/config");
    req.peer = c.peer;
    auto a = call(h, req);
    EXPECT_EQ(a.status, c.allowed ? 200 : 403) << c.name;
    EXPECT_EQ(a.body.find("secret") != std::string::npos, c.allowed) << c.name;
  }
}

TEST_F(AnalysisAPITest, SubrequestDescribesTheClientRequest) {
  auto e = exec();
  rec.answer.Action = "allow";
  net::HttpResponse resp;
  // The subrequest is a POST with its own target, yet the X-Quarn headers describe a PUT of
  // /orig?q=1, and the description must win. Host, Connection and Content-Length belong to the
  // subrequest itself and must not be taken for headers of the client.
  handleAnalyzeNginx(request("POST", "/v1/analyze-nginx?x=1", "a=1",
                             {{"Host", "agent"}, {"Connection", "close"}, {"Content-Length", "3"},
                              {"X-Quarn-Method", "PUT"}, {"X-Quarn-URI", "/orig?q=1"}, {"X-Quarn-Remote", "10.0.0.9:555"},
                              {"X-Quarn-Host", "shop.example"}, {"X-Quarn-UA", "Agent/1"}, {"Cookie", "a=b"},
                              {"cookie", "c=d"}, {"X-Other", "v"}}),
                     resp, e.get(), nullptr, "local", true);
  // An allowed request is answered by the status alone, with no body.
  EXPECT_EQ(resp.status, 204);
  EXPECT_TRUE(resp.body.empty());
  EXPECT_EQ(rec.last.Method, "PUT");
  EXPECT_EQ(rec.last.URI, "/orig?q=1");
  EXPECT_EQ(rec.last.RemoteAddr, "10.0.0.9:555");
  EXPECT_EQ(rec.last.Host, "shop.example");
  EXPECT_EQ(rec.last.UserAgent, "Agent/1");
  EXPECT_EQ(rec.last.Body, "a=1");
  EXPECT_EQ(rec.last.BodySize, 3);
  // Names are lowered, so Cookie and cookie share one entry that keeps both values in the order
  // they came. The describing headers do not appear among the client's headers.
  domain::HeaderMap want{{"cookie", {"a=b", "c=d"}}, {"x-other", {"v"}}};
  EXPECT_EQ(rec.last.Headers, want);

  // Without the describing headers: the subrequest's own method and target, no fallbacks.
  net::HttpResponse resp2;
  handleAnalyzeNginx(request("GET", "/v1/analyze-nginx?id=7", "", {{"Host", "agent"}, {"User-Agent", "curl"}}), resp2,
                     e.get(), nullptr, "local", true);
  EXPECT_EQ(rec.last.Method, "GET");
  // Without X-Quarn-URI the subrequest's own target is used, with its query.
  EXPECT_EQ(rec.last.URI, "/v1/analyze-nginx?id=7");
  EXPECT_EQ(rec.last.Host, "");
  EXPECT_EQ(rec.last.RemoteAddr, "");
  EXPECT_EQ(rec.last.UserAgent, "curl");  // the executor's own fallback to the User-Agent header

  // Names in any case; the first of a repeated describing header counts, even when empty; other
  // X-Quarn-* headers are the client's own.
  net::HttpResponse resp3;
  handleAnalyzeNginx(request("GET", "/v1/analyze-nginx", "",
                             {{"x-quarn-uri", "/first"}, {"X-QUARN-URI", "/second"}, {"X-Quarn-Method", ""},
                              {"X-Quarn-Method", "DELETE"}, {"X-Quarn-Trace", "t1"}, {"HOST", "agent"}}),
                     resp3, e.get(), nullptr, "local", true);
  EXPECT_EQ(rec.last.URI, "/first");
  // The first X-Quarn-Method is empty, so the method falls back to the subrequest's GET; the
  // DELETE in the repeated header is ignored.
  EXPECT_EQ(rec.last.Method, "GET");
  // HOST is dropped in any letter case, and the trace header stays because it is not one of the
  // describing names.
  domain::HeaderMap want3{{"x-quarn-trace", {"t1"}}};
  EXPECT_EQ(rec.last.Headers, want3);
}

// One thread describes its subrequests into the same buffers: each must reach the pipeline with
// only what it carries itself, whatever came before it (more headers, repeated ones, long names,
// values too big to keep).
TEST_F(AnalysisAPITest, EachSubrequestIsDescribedAfresh) {
  auto e = exec();
  rec.answer.Action = "allow";
  const std::string longName(80, 'N');
  const std::string bigValue(40 * 1024, 'v');
  // The order matters: a case with many headers comes before ones with fewer, so a leftover name
  // or value would show up in the next. A User-Agent header is kept among the headers and also
  // fills the user agent, whereas X-Quarn-UA fills only the latter. An empty target becomes "/".
  struct Case {
    const char* name;
    net::HttpRequest req;
    std::string method, uri, remote, host, ua, body;
    domain::HeaderMap headers;
  } cases[] = {
      {"many headers",
       request("POST", "/v1/analyze-nginx", "a=1",
               {{"X-Quarn-Method", "POST"}, {"X-Quarn-URI", "/one?x=1"}, {"X-Quarn-Remote", "192.0.2.1:1"},
                {"X-Quarn-Host", "one.example"}, {"X-Quarn-UA", "ua-one"}, {"Cookie", "a=b"}, {"Cookie", "c=d"},
                {"Accept", "text/html"}, {"Referer", "https://one.example/"}, {"X-A", "1"}, {"X-B", "2"}}),
       "POST", "/one?x=1", "192.0.2.1:1", "one.example", "ua-one", "a=1",
       {{"accept", {"text/html"}}, {"cookie", {"a=b", "c=d"}}, {"referer", {"https://one.example/"}},
        {"x-a", {"1"}}, {"x-b", {"2"}}}},
      {"fewer headers, no description",
       request("GET", "/v1/analyze-nginx?two", "", {{"Cookie", "e=f"}, {"User-Agent", "ua-two"}}), "GET",
       "/v1/analyze-nginx?two", "", "", "ua-two", "", {{"cookie", {"e=f"}}, {"user-agent", {"ua-two"}}}},
      {"long name, big value",
       request("GET", "/v1/analyze-nginx", "",
               {{"X-Quarn-URI", "/three"}, {longName, "n"}, {"X-Big", bigValue}, {"X-Big", "small"}}),
       "GET", "/three", "", "", "", "", {{"x-big", {bigValue, "small"}}, {std::string(80, 'n'), {"n"}}}},
      {"nothing at all", request("GET", "", "", {}), "GET", "/", "", "", "", "", {}},
      {"again one header", request("GET", "/v1/analyze-nginx", "", {{"X-B", "3"}}), "GET", "/v1/analyze-nginx", "",
       "", "", "", {{"x-b", {"3"}}}},
  };
  // The second round lets the first case follow the last one too, and runs every case on buffers
  // that have already held the big value.
  for (int round = 0; round < 2; ++round) {
    for (auto& c : cases) {
      net::HttpResponse resp;
      handleAnalyzeNginx(c.req, resp, e.get(), nullptr, "local", true);
      EXPECT_EQ(resp.status, 204) << c.name;
      EXPECT_EQ(rec.last.Method, c.method) << c.name;
      EXPECT_EQ(rec.last.URI, c.uri) << c.name;
      EXPECT_EQ(rec.last.RemoteAddr, c.remote) << c.name;
      EXPECT_EQ(rec.last.Host, c.host) << c.name;
      EXPECT_EQ(rec.last.UserAgent, c.ua) << c.name;
      EXPECT_EQ(rec.last.Body, c.body) << c.name;
      // The size must follow the current body. The first case leaves 3 behind, and the next ones
      // must read 0.
      EXPECT_EQ(rec.last.BodySize, static_cast<int64_t>(c.body.size())) << c.name;
      EXPECT_EQ(rec.last.Headers, c.headers) << c.name;
      EXPECT_EQ(rec.last.RequestID, "") << c.name;
    }
  }
}

// A subrequest is judged without the request document, yet must read exactly as the document
// would have carried it: text that is not UTF-8 reaches the pipeline with U+FFFD in place.
TEST_F(AnalysisAPITest, SubrequestReadsAsItsDocumentWould) {
  auto e = exec();
  rec.answer.Action = "allow";
  // Builds the expected text by writing it as JSON and parsing it back. The replace handler puts
  // U+FFFD where the bytes are not UTF-8; the default handler would throw instead. Valid text
  // comes back unchanged. For "/p?q=\xC3" the result is "/p?q=" followed by EF BF BD.
  auto asDocumentCarriesIt = [](const std::string& s) {
    return nlohmann::json::parse(nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
  };
  // The invalid bytes sit in a different place in each case, header, target or user agent, so each
  // is shown to be repaired by itself. The literal "a\xFF\xFE" "b" is split because a hex escape
  // takes in every hex digit after it, and b is one.
  struct Case {
    const char* name;
    std::string uri, ua, header;
  } cases[] = {
      {"plain", "/p?q=1", "Agent/1", "v"},
      {"UTF-8", "/caf\xC3\xA9?q=\xE2\x82\xAC", "Agent/\xC3\xA9", "\xF0\x9F\x98\x80"},
      {"invalid in a header", "/p", "Agent/1", "a\xFF\xFE" "b"},
      {"invalid in the target", "/p?q=\xC3", "Agent/1", "v"},
      {"invalid in the user agent", "/p", "A\x80", "v"},
  };
  for (const auto& c : cases) {
    net::HttpResponse resp;
    handleAnalyzeNginx(request("GET", "/v1/analyze-nginx", "",
                               {{"X-Quarn-URI", c.uri}, {"X-Quarn-UA", c.ua}, {"X-Other", c.header}}),
                       resp, e.get(), nullptr, "local", true);
    EXPECT_EQ(resp.status, 204) << c.name;
    EXPECT_EQ(rec.last.URI, asDocumentCarriesIt(c.uri)) << c.name;
    EXPECT_EQ(rec.last.UserAgent, asDocumentCarriesIt(c.ua)) << c.name;
    domain::HeaderMap want{{"x-other", {asDocumentCarriesIt(c.header)}}};
    EXPECT_EQ(rec.last.Headers, want) << c.name;
  }
}

TEST_F(AnalysisAPITest, SubrequestBlockAnswers) {
  engine::ChallengeConfig ch;
  // Chooses the JSON form of the block answer.
  ch.WAFBlockFormat = "json";
  auto e = exec(ch);
  rec.answer = {};
  rec.answer.Action = "block";
  rec.answer.Score = 200;
  rec.answer.Categories = {"SQLi"};
  rec.answer.AnalyzeMethod = "semantic";
  rec.answer.Message = "m<";
  net::HttpResponse resp;
  handleAnalyzeNginx(request("GET", "/"), resp, e.get(), nullptr, "local", true);
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(net::HeaderValue(resp.headers, "Content-Type"), "application/json; charset=utf-8");
  // The score, the categories and the method come from the verdict. Detail and CWE were left
  // empty, and a dash is shown in their place.
  EXPECT_EQ(resp.body,
            "{\n  \"blocked\": true,\n  \"status\": 403,\n  \"threat_score\": 200,\n  \"categories\": \"SQLi\",\n"
            "  \"method\": \"semantic\",\n  \"detail\": \"\xE2\x80\x94\",\n  \"cwe\": \"\xE2\x80\x94\",\n"
            "  \"message\": \"m\\u003c\"\n}");
  // Only the exact word "block" blocks. "Block" with a capital lets the request pass, and so does
  // "log".
  for (const char* action : {"log", "allow", "Block"}) {
    rec.answer.Action = action;
    net::HttpResponse r;
    handleAnalyzeNginx(request("GET", "/"), r, e.get(), nullptr, "local", true);
    EXPECT_EQ(r.status, 204) << action;
  }
}

TEST_F(AnalysisAPITest, ModesAndFailOpen) {
  QUARN_REQUIRE_PEER(certs->ok(), "openssl could not make test certificates");
  quarn::testing::StandIn standIn(*certs);
  auto e = exec();
  rec.answer = {};
  rec.answer.Action = "allow";
  auto live = pool(standIn.addr());
  auto dead = pool(deadAddr());
  // A limit of 16 bytes is below the 27 bytes of the document used here, so it is refused for its
  // size although the endpoint is up.
  auto tiny = pool(standIn.addr(), 16);
  const std::string doc = R"({"method":"GET","uri":"/a"})";
  // The limit is inclusive. The document has 27 bytes: a limit of 27 lets it through, and 26, set
  // on the next line, refuses it.
  auto exact = pool(standIn.addr(), static_cast<int64_t>(doc.size()));
  auto oneShort = pool(standIn.addr(), static_cast<int64_t>(doc.size()) - 1);
  // Its verdict is a block, which is why the subrequest column says 403 wherever the remote
  // endpoint is reached.
  const std::string remote = standIn.answer;
  const std::string local =
      R"({"action":"allow","analyze_method":"","categories":null,"cwe":"","match_detail":"","message":"",)"
      R"("mitre_techniques":null,"score":0})";
  const std::string failOpen(kFailOpenVerdict);
  // Fixes the length of the constant in bytes, so an accidental edit of the text is noticed.
  ASSERT_EQ(failOpen.size(), 79u);
  // Each case is sent through both routes. Hybrid uses the executor when there is one, so a dead
  // endpoint does not matter. Proxy never falls back to it: with an executor present and the
  // endpoint down, the answer still depends on failOpen alone. The two routes part on size: the
  // analysis route says 413 whatever failOpen is, while the subrequest route turns it into 204
  // when failing open.
  struct Case {
    const char* name;
    bool withExec;
    std::shared_ptr<UpstreamPool> p;
    std::string mode;
    bool failOpen;
    int apiStatus;
    std::string apiBody;
    int subStatus;
  } cases[] = {
      {"local", true, nullptr, "local", false, 200, local, 204},
      {"hybrid prefers local", true, dead, "hybrid", false, 200, local, 204},
      {"hybrid without executor uses remote", false, live, "hybrid", false, 200, remote, 403},
      {"proxy remote", true, live, "proxy", false, 200, remote, 403},
      {"proxy down fail-open", true, dead, "proxy", true, 200, failOpen, 204},
      {"proxy down fail-closed", true, dead, "proxy", false, 502, R"({"error":"upstream unreachable"})", 502},
      {"proxy too large fail-closed", false, tiny, "proxy", false, 413, R"({"error":"payload too large"})", 413},
      {"proxy too large fail-open", false, tiny, "proxy", true, 413, R"({"error":"payload too large"})", 204},
      // (the subrequest route writes a longer document of its own, over this limit)
      {"proxy document of exactly the limit", false, exact, "proxy", false, 200, remote, 413},
      {"proxy document one over the limit", false, oneShort, "proxy", false, 413, R"({"error":"payload too large"})",
       413},
      {"no path at all fail-closed", false, nullptr, "proxy", false, 502, R"({"error":"upstream unreachable"})", 502},
  };
  for (auto& c : cases) {
    AgentHandlerDeps d;
    // Left null otherwise, which is how hybrid mode is made to go to the pool.
    if (c.withExec) d.exec = e;
    d.pool = c.p;
    d.mode = c.mode;
    d.failOpen = c.failOpen;
    auto h = agentHandler(d);
    auto a = call(h, request("POST", "/v1/analyze", doc));
    EXPECT_EQ(a.status, c.apiStatus) << c.name;
    EXPECT_EQ(a.body, c.apiBody) << c.name;
    EXPECT_EQ(a.contentType, "application/json") << c.name;
    // The route builds its own document from the headers, so the size checked against the pool's
    // limit is not that of doc.
    auto s = call(h, request("GET", "/v1/analyze-nginx", "", {{"X-Quarn-URI", "/a"}}));
    EXPECT_EQ(s.status, c.subStatus) << c.name;
    // Only a block carries a page; passes and errors are told by the status alone.
    if (c.subStatus != 403) {
      EXPECT_TRUE(s.body.empty()) << c.name;
    }
  }
}

// What the remote endpoint answers decides the subrequest only when it decodes: a member of the
// wrong type makes the verdict undecodable, and such a verdict does not block.
TEST_F(AnalysisAPITest, SubrequestBlocksOnlyOnADecodableRemoteVerdict) {
  QUARN_REQUIRE_PEER(certs->ok(), "openssl could not make test certificates");
  quarn::testing::StandIn standIn(*certs);
  AgentHandlerDeps d;
  d.pool = pool(standIn.addr());
  d.mode = "proxy";
  // Failing closed matters here. An unreachable endpoint would give 502, so each 204 below comes
  // from the verdict that was received and not from a failed call.
  d.failOpen = false;
  auto h = agentHandler(d);
  // The score has to be a whole number that fits: 12.5, 1e30 and 18446744073709551615, which is
  // 2^64 - 1 and above the signed 64-bit range, all spoil the verdict. Negative numbers and null
  // members are accepted. Member names match in any letter case, and a member that is not needed,
  // such as mitre_techniques, may have any type.
  struct {
    const char* verdict;
    int status;
  } cases[] = {
      {R"({"action":"block","score":"high"})", 204},
      {R"({"action":"block","score":12.5})", 204},
      {R"({"action":"block","score":1e30})", 204},
      {R"({"action":"block","score":18446744073709551615})", 204},
      {R"({"action":"block","categories":"SQLi"})", 204},
      {R"({"action":"block","categories":["SQLi",7]})", 204},
      {R"({"action":"block","message":{"text":"x"}})", 204},
      {R"({"action":"block","cwe":89})", 204},
      {R"({"action":true})", 204},
      {R"(["block"])", 204},
      {R"(not json)", 204},
      {R"({"action":"allow","score":999})", 204},
      {R"({"action":"block"})", 403},
      {R"({"action":"block","score":-3,"categories":null,"cwe":null,"message":null})", 403},
      {R"({"ACTION":"block","Score":7,"Categories":["XSS"]})", 403},
      {R"({"action":"block","score":7,"mitre_techniques":5,"extra":{"a":[1]}})", 403},
  };
  for (const auto& c : cases) {
    standIn.SetAnswer(c.verdict);
    auto s = call(h, request("GET", "/v1/analyze-nginx", "", {{"X-Quarn-URI", "/a"}}));
    EXPECT_EQ(s.status, c.status) << c.verdict;
  }
  // The odd letter case is used once more, this time to show that the values are really read and
  // not just the action: the score and the category must appear as text between tags in the block
  // page.
  standIn.SetAnswer(R"({"ACTION":"block","Score":7,"Categories":["XSS"],"match_detail":"m"})");
  auto s = call(h, request("GET", "/v1/analyze-nginx", "", {{"X-Quarn-URI", "/a"}}));
  ASSERT_EQ(s.status, 403);
  EXPECT_NE(s.body.find(">7<"), std::string::npos) << s.body;
  EXPECT_NE(s.body.find(">XSS<"), std::string::npos) << s.body;
}

}  // namespace
}  // namespace quarn::agent
