// The router: registration-order matching, middleware by prefix, parameters, case and trailing
// slashes, HEAD, static files and errors.
#include "net/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/thread_pool.h"
#include "net/http_server.h"
#include "support/test_support.h"

namespace quarn::net {
namespace {

// A step that records its name in the response body and passes on.
NamedStep mark(const std::string& name) {
  // Writes before it calls Next, so the body lists the steps in the order they ran, each closed by
  // a semicolon. The name is captured by copy because the step outlives this call.
  return {name, [name](Ctx& c) {
            c.Response().body += name + ";";
            return c.Next();
          }};
}
// A step that ends the request with its name and the parameters it sees.
NamedStep end(const std::string& name) {
  // Does not call Next, so nothing registered later runs. An unset or empty parameter is left out,
  // which is why /files gives plain files and /files/a/b gives files *=a/b.
  return {name, [name](Ctx& c) {
            c.Response().body += name;
            for (const char* p : {"id", "userId", "*"})
              if (!c.Param(p).empty()) c.Response().body += std::string(" ") + p + "=" + std::string(c.Param(p));
            return Status{};
          }};
}

struct Answer {
  int status;
  std::string body;
  std::string error;
};

Answer serve(const Router& r, const std::string& method, const std::string& target, std::string* error) {
  HttpRequest req;
  req.method = method;
  req.target = target;
  req.peer.address = "127.0.0.1:5555";
  HttpResponse resp;
  r.Serve(req, resp);
  return {resp.status, resp.body, *error};
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : router([this](Ctx& c, const Error& e) {
          // Sets the status but leaves the body, so a test can still see which steps ran before
          // the failure.
          error = e.message;
          c.Response().status = 500;
        }) {}
  Answer Serve(const std::string& method, const std::string& target) {
    // Without this the message of an earlier request would show up as the error of one that
    // succeeds.
    error.clear();
    return serve(router, method, target, &error);
  }
  std::string error;
  Router router;
};

TEST_F(RouterTest, MatchesInRegistrationOrderWithPrefixMiddleware) {
  router.Use("/", {mark("global")});
  router.Add("GET", "/api/version", {end("version")});  // before the group: no sign-in
  // Sub puts the group's steps into the same ordered list and prefixes the routes added through
  // it.
  auto api = router.Sub("/api", {mark("signin")});
  api.Get("/me", {end("me")});
  auto project = api.Sub("/projects/:id", {mark("viewer")});
  project.Get("", {end("project")});
  project.Delete("/members/:userId", {mark("owner"), end("remove")});
  auto host = project.Sub("/host", {mark("hostviewer")});
  host.Get("/status", {end("status")});
  project.Get("/hosts", {end("hosts")});  // "/host" is a text prefix of "/hosts"
  router.Add("GET", "/*", {end("index")});

  // Letter case and trailing slashes do not matter for matching, but a parameter keeps its case:
  // /Api/Projects/AbC/ gives id=AbC. The prefix of a group is compared as text, so /apix passes
  // signin. /api/projects has no id segment, so viewer is skipped and the catch-all answers.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"GET", "/api/version", "global;version"},
      {"GET", "/api/me", "global;signin;me"},
      {"GET", "/API/ME/", "global;signin;me"},
      {"GET", "/api/me///", "global;signin;me"},
      {"HEAD", "/api/me", "global;signin;me"},
      {"GET", "/api/me?x=1", "global;signin;me"},
      {"GET", "/api/projects/P1", "global;signin;viewer;project id=P1"},
      {"GET", "/Api/Projects/AbC/", "global;signin;viewer;project id=AbC"},
      {"DELETE", "/api/projects/p/members/U9", "global;signin;viewer;owner;remove id=p userId=U9"},
      {"GET", "/api/projects/p/host/status", "global;signin;viewer;hostviewer;status id=p"},
      {"GET", "/api/projects/p/hosts", "global;signin;viewer;hostviewer;hosts id=p"},
      // no route under /api: the group's middleware runs, then the catch-all
      {"GET", "/api/nothing", "global;signin;index *=api/nothing"},
      {"GET", "/apix", "global;signin;index *=apix"},
      {"GET", "/api/projects", "global;signin;index *=api/projects"},
      {"GET", "/", "global;index"},
  };
  for (const auto& tc : cases) {
    auto a = Serve(tc.method, tc.target);
    EXPECT_EQ(a.body, tc.body) << tc.method << " " << tc.target;
    EXPECT_EQ(a.status, 200) << tc.method << " " << tc.target;
  }
}

TEST_F(RouterTest, UnansweredRequestsFailAsNotFound) {
  router.Use("/api", {mark("signin")});
  router.Add("GET", "/api/me", {end("me")});
  router.Add("GET", "/files/*", {end("files")});
  // Middleware is not tied to a method, so it runs for POST though the route is GET only. The
  // chain then runs out, and that becomes the Cannot POST error.
  auto a = Serve("POST", "/api/me");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "signin;");  // the middleware ran, then nothing ended the request
  EXPECT_EQ(a.error, "Cannot POST /api/me");
  EXPECT_EQ(Serve("GET", "/api/me/extra").error, "Cannot GET /api/me/extra");
  EXPECT_EQ(Serve("GET", "/files").body, "files");
  EXPECT_EQ(Serve("GET", "/files/a/b").body, "files *=a/b");
  EXPECT_EQ(Serve("GET", "/filesx").error, "Cannot GET /filesx");
  EXPECT_EQ(Serve("PUT", "/nowhere").error, "Cannot PUT /nowhere");
}

TEST_F(RouterTest, ParametersNeedOneSegment) {
  router.Add("GET", "/p/:id", {end("one")});
  router.Add("GET", "/p/:id/x", {end("two")});
  EXPECT_EQ(Serve("GET", "/p/%41b").body, "one id=%41b");  // kept as sent
  EXPECT_EQ(Serve("GET", "/p/a/x").body, "two id=a");
  // A parameter needs at least one character: between the two slashes there is none, and after /p/
  // there is none either.
  EXPECT_FALSE(Serve("GET", "/p//x").error.empty());
  EXPECT_FALSE(Serve("GET", "/p/").error.empty());
  EXPECT_FALSE(Serve("GET", "/p/a/b/x").error.empty());
}

TEST_F(RouterTest, ErrorsUnwindThroughEarlierStepsAndLocalsFlow) {
  std::vector<std::string> seen;
  // Code after Next runs on the way back. The error from fail passes through set to outer, which
  // records it and must return it so that the error handler gets it too.
  router.Use("/", {{"outer", [&](Ctx& c) {
                     auto st = c.Next();
                     seen.push_back(st ? "ok" : "outer saw: " + st.error().message);
                     return st;
                   }}});
  router.Add("GET", "/fail", {{"set", [](Ctx& c) {
                                 c.SetLocal("who", "alice");
                                 // The second value replaces the first. The unset local missing
                                 // reads as empty text, so the message ends at bob.
                                 c.SetLocal("who", "bob");
                                 return c.Next();
                               }},
                              {"fail", [](Ctx& c) { return Status(Fail("no luck for " + std::string(c.Local("who")) + std::string(c.Local("missing")))); }}});
  auto a = Serve("GET", "/fail");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.error, "no luck for bob");
  EXPECT_EQ(seen, std::vector<std::string>{"outer saw: no luck for bob"});
}

TEST_F(RouterTest, ListsEntriesAndTracesChains) {
  router.Use("/", {mark("recover")});
  auto api = router.Sub("/api", {mark("sign-in")});
  api.Get("/me", {mark("read"), end("GetMe")});
  router.Add("GET", "/*", {end("frontend")});
  auto entries = router.Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries[1].use);
  EXPECT_EQ(entries[1].pattern, "/api");
  EXPECT_EQ(entries[2].method, "GET");
  EXPECT_EQ(entries[2].pattern, "/api/me");
  auto [names, route] = router.Trace("GET", "/API/me/");
  EXPECT_EQ(names, (std::vector<std::string>{"recover", "sign-in", "read", "GetMe"}));
  EXPECT_EQ(route, 2);
  EXPECT_EQ(router.Trace("POST", "/api/me").second, -1);
}

TEST_F(RouterTest, ServesStaticFilesInsideTheirDirectoryOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("quarn-router-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "assets");
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // first request.
  std::ofstream(dir / "index.html") << "<html>index</html>";
  std::ofstream(dir / "assets" / "app.js") << "console.log(1)";
  // Placed next to the served directory, not in it, so that one .. from the root would reach it.
  std::ofstream(dir.parent_path() / ("quarn-router-secret-" + std::to_string(::getpid()))) << "secret";
  // Comes before the catch-all: a file that exists is served, and whatever Static does not serve
  // passes on to fallback.
  router.Static("/", dir.string());
  router.Add("GET", "/*", {end("fallback")});

  HttpRequest req;
  req.method = "GET";
  req.target = "/assets/app.js";
  HttpResponse resp;
  router.Serve(req, resp);
  EXPECT_EQ(resp.body, "console.log(1)");
  EXPECT_EQ(HeaderValue(resp.headers, "Content-Type"), "text/javascript; charset=utf-8");

  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/", "<html>index</html>"},
      {"/index.html", "<html>index</html>"},
      {"/assets/", "fallback *=assets"},  // a directory without index.html
      {"/missing.png", "fallback *=missing.png"},
      {"/../quarn-router-secret", "fallback *=../quarn-router-secret"},
      {"/%2e%2e/quarn-router-secret", "fallback *=%2e%2e/quarn-router-secret"},
      {"/assets/%00", "fallback *=assets/%00"},
  };
  for (const auto& tc : cases) {
    std::string target = tc.target;
    std::string want = tc.body;
    // The table cannot hold the process id, so it is added here to both sides. Without it the
    // requests would name a file that does not exist, and reaching fallback would prove nothing.
    if (target.find("secret") != std::string::npos) {
      target += "-" + std::to_string(::getpid());
      want += "-" + std::to_string(::getpid());
    }
    EXPECT_EQ(Serve("GET", target).body, want) << tc.target;
  }
  EXPECT_EQ(Serve("HEAD", "/index.html").body, "<html>index</html>");  // the server drops it
  std::filesystem::remove_all(dir);
  std::filesystem::remove(dir.parent_path() / ("quarn-router-secret-" + std::to_string(::getpid())));
}

TEST(BufferedStreamWriter, SendsWhatWasWrittenAtEachFlush) {
  struct Sink : StreamWriter {
    std::vector<std::string> chunks;
    bool open = true;
    bool Write(std::string_view c) override {
      chunks.emplace_back(c);
      return open;
    }
  } sink;
  BufferedStreamWriter w(sink);
  w.Write("event: a\n");
  w.Write("data: 1\n\n");
  EXPECT_TRUE(sink.chunks.empty());
  EXPECT_TRUE(w.Flush());
  EXPECT_TRUE(w.Flush());  // nothing new: an empty write, which only asks whether the client is there
  EXPECT_EQ(sink.chunks, (std::vector<std::string>{"event: a\ndata: 1\n\n", ""}));
  sink.open = false;  // the client went away: seen also by a flush with nothing to send
  EXPECT_FALSE(w.Flush());
  // Once a flush has failed, Write reports it too, so a producer can stop at either call.
  EXPECT_FALSE(w.Write("y"));
}

// Over a real server: the chain runs on worker threads, streamed events leave at each flush,
// and the refusal answer replaces the server's own 413.
TEST(RouterOverHTTP, StreamsAndRefusals) {
  common::ThreadPool workers(2);
  Router router([](Ctx& c, const Error& e) { c.Send(500, "error: " + e.message, "text/plain"); });
  router.Add("GET", "/events", {{"stream", [](Ctx& c) {
                                   c.Stream("text/event-stream", [](BufferedStreamWriter& w) {
                                     for (int i = 0; i < 3; ++i) {
                                       w.Write("event: tick\n");
                                       w.Write("data: " + std::to_string(i) + "\n\n");
                                       if (!w.Flush()) return;
                                     }
                                   });
                                   return Status{};
                                 }}});
  router.Add("POST", "/echo", {{"echo", [](Ctx& c) { return c.Send(200, std::string(c.Body()), "text/plain"); }}});
  ServerOptions options;
  options.threads = 1;
  // The limit itself is allowed: the 16 bytes 0123456789abcdef come back from /echo, and one more,
  // X, is refused.
  options.maxBodyBytes = 16;
  // written on the server's thread, read here once curl has its answer
  std::mutex refusedMu;
  std::string refused;
  // The refused request never reaches the echo step. The target keeps its query, giving POST
  // /echo?x=1, and the status 500 set here is what curl prints instead of 413.
  options.refusal = [&](const HttpRequest& partial, const std::string& why, HttpResponse& resp) {
    std::lock_guard lock(refusedMu);
    refused = partial.method + " " + partial.target + ": " + why;
    resp.status = 500;
    resp.body = "refused";
  };
  HttpServer server(options, Offloaded(router, workers));
  // Port 0 lets the system pick a free port, so the address to call is known only after this.
  ASSERT_TRUE(server.ListenTCP("127.0.0.1:0"));
  server.Start();
  std::string base = "http://" + server.BoundAddress(0);
  auto curl = [&](const std::string& args) { return quarn::testing::RunCommand("curl -s " + args).output; };
  EXPECT_EQ(curl("-N " + base + "/events"), "event: tick\ndata: 0\n\nevent: tick\ndata: 1\n\nevent: tick\ndata: 2\n\n");
  EXPECT_EQ(curl("-d 0123456789abcdef " + base + "/echo"), "0123456789abcdef");
  EXPECT_EQ(curl("-w ' %{http_code}' -d 0123456789abcdefX " + base + "/echo?x=1"), "refused 500");
  {
    std::lock_guard lock(refusedMu);
    EXPECT_EQ(refused, "POST /echo?x=1: body limit exceeded");
  }
  EXPECT_EQ(curl(base + "/nothing"), "error: Cannot GET /nothing");
  server.Stop();
}

}  // namespace
}  // namespace quarn::net
