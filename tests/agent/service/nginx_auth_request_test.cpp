// nginx (Debian) protecting a loopback site through auth_request with the agent's subrequest
// route, over TCP and over the unix socket, the agent judging with Debian's Core Rule Set.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "agent/service/agent_run.h"
#include "support/test_support.h"

namespace quarn::agent {
namespace {

using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

// Established IPv4 connections whose local end is this port (the agent's side of nginx's).
int establishedOnLocalPort(uint16_t port) {
  // /proc/net/tcp has one row per IPv4 socket under a heading row, which the first getline throws
  // away. Connections over the unix socket are not in this table, so the count says nothing about
  // that front server.
  std::istringstream in(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    auto colon = local.rfind(':');
    // The kernel writes ports in hexadecimal, so port 8080 appears as 1F90 and has to be parsed in
    // base 16. State 01 is ESTABLISHED. The agent's listening socket has the same local port but
    // state 0A, so it is not counted.
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "01") ++n;
  }
  return n;
}

// The protected location and its subrequest, as the README shows them; only the agent's
// address differs between the two front servers.
std::string protectedServer(uint16_t port, const std::string& upstream, const std::string& agentServer,
                            uint16_t backend) {
  // The keepalive pool in the upstream block needs help from the auth location: without HTTP/1.1
  // and an emptied Connection header nginx would ask the agent to close after each subrequest, and
  // the last check of the test below would fail. The request body is not forwarded, so
  // Content-Length is cleared with it; otherwise the agent would be told of a body that never
  // comes.
  return " upstream " + upstream + " {\n  server " + agentServer + ";\n  keepalive 32;\n }\n" +
         " server {\n  listen 127.0.0.1:" + std::to_string(port) +
         ";\n"
         "  location / {\n    auth_request /_quarn_auth;\n    proxy_pass http://127.0.0.1:" + std::to_string(backend) +
         ";\n  }\n"
         "  location = /_quarn_auth {\n    internal;\n    proxy_pass http://" + upstream +
         "/v1/analyze-nginx;\n    proxy_method HEAD;\n    proxy_http_version 1.1;\n    proxy_set_header Connection \"\";\n"
         "    proxy_pass_request_body off;\n    proxy_set_header Content-Length \"\";\n"
         "    proxy_set_header X-Quarn-Method $request_method;\n    proxy_set_header X-Quarn-URI $request_uri;\n"
         "    proxy_set_header X-Quarn-Remote $remote_addr:$remote_port;\n    proxy_set_header X-Quarn-Host $host;\n"
         "    proxy_set_header X-Quarn-UA $http_user_agent;\n  }\n }\n";
}

// The agent runs on a thread of this process, while a single nginx child plays both front servers
// and the protected site. curl sends a request to a front, nginx asks the agent through the
// subrequest, and the site's answer comes back if the agent lets it pass.
TEST(NginxAuthRequest, AttacksGetNginx403AndBenignRequestsReachTheSite) {
  QUARN_REQUIRE_PEER(RunCommand("command -v nginx >/dev/null").status == 0 &&
                         std::filesystem::exists("/usr/share/modsecurity-crs/rules") &&
                         std::filesystem::exists("/etc/modsecurity/crs/crs-setup.conf"),
                     "nginx and Debian's Core Rule Set");
  // The agent shares this process, so a write to a connection that nginx or curl has already
  // closed must come back as an error instead of ending the test run.
  std::signal(SIGPIPE, SIG_IGN);
  // Declared before the two stop guards, so it is destroyed after them: the directory holds the
  // socket, the configuration and nginx's files while both servers still run.
  TempDir dir("agent-nginx");
  std::string d = dir.str();
  WriteFile(dir.path() / "config.yaml",
            "crs:\n  setup_file: /etc/modsecurity/crs/crs-setup.conf\n  rules_glob: /usr/share/modsecurity-crs/rules/*.conf\n"
            "geo:\n  country_db_path: \"\"\n");
  uint16_t agentPort = quarn::testing::FreeLoopbackPort(), tcpFront = quarn::testing::FreeLoopbackPort(), unixFront = quarn::testing::FreeLoopbackPort(), backend = quarn::testing::FreeLoopbackPort();
  std::string sock = d + "/agent.sock";

  Config cfg;
  cfg.ListenAddr = "127.0.0.1:" + std::to_string(agentPort);
  cfg.SocketPath = sock;
  RunOptions opts;
  opts.executor.load.WorkingDir = d;
  // Every variable reads as unset, so the tester's environment cannot change the configuration
  // that the agent loads.
  opts.executor.load.Getenv = [](const std::string&) { return std::optional<std::string>(); };
  std::promise<void> serving;
  // Fulfils the promise that the start loop waits on. A promise takes one value, so this relies on
  // the callback running once per Run.
  opts.onServing = [&](const std::vector<httpListener>&) { serving.set_value(); };
  std::stop_source stop;
  auto agent = std::async(std::launch::async, [&] { return agent::Run(stop.get_token(), cfg, opts); });
  // The agent thread holds references to cfg, opts and serving, so no exit from the test, early
  // failures included, may leave it running. The guard asks it to stop and then waits. After the
  // get() in the start loop the future is no longer valid, hence the check before the wait.
  struct StopAgent {
    std::stop_source& s;
    std::future<Status>& f;
    ~StopAgent() {
      s.request_stop();
      if (f.valid()) f.wait();
    }
  } stopAgent{stop, agent};
  auto ready = serving.get_future();
  // Watches two futures in turn. Waiting on the ready signal alone would hang if Run returned
  // early, for example on a bad configuration, because the promise would then never be fulfilled.
  while (ready.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (agent.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      auto st = agent.get();
      FAIL() << "agent did not start: " << (st ? "returned" : st.error().message);
    }
  }

  // With the daemon and master process off, nginx stays the very process forked below, so its pid
  // is the right one to signal and to wait for. The pid file, error log and temporary paths all
  // lie in the test's directory, so nginx need not write to the system's own locations.
  WriteFile(dir.path() / "nginx.conf",
            "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d + "/error.log;\n"
            "events {}\nhttp {\n access_log off;\n client_body_temp_path " + d + "/body; proxy_temp_path " + d +
            "/proxy; fastcgi_temp_path " + d + "/fcgi; uwsgi_temp_path " + d + "/uwsgi; scgi_temp_path " + d +
            "/scgi;\n" +
            protectedServer(tcpFront, "quarn_tcp", "127.0.0.1:" + std::to_string(agentPort), backend) +
            protectedServer(unixFront, "quarn_unix", "unix:" + sock, backend) +
            " server { listen 127.0.0.1:" + std::to_string(backend) +
            "; location / { return 200 \"site-ok\"; } }\n}\n");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("nginx", "nginx", "-c", (d + "/nginx.conf").c_str(), "-p", d.c_str(), nullptr);
    ::_exit(127);
  }
  // Destroyed before the agent's guard because it is declared later, so nginx goes first and the
  // agent stops after its client has gone. The waitpid keeps a dead child from lingering as a
  // zombie.
  struct StopNginx {
    pid_t p;
    ~StopNginx() {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
  } stopNginx{pid};

  // Targets are sent percent-encoded, as a browser would: the tautology's 1%27%20OR%201=1--
  // decodes to 1' OR 1=1--. The benign search carries escapes too, so encoding alone must not lead
  // to a block.
  struct Probe {
    const char* name;
    std::string target;
    bool attack;
  } probes[] = {
      {"benign page", "/products/42?color=blue&size=m", false},
      {"benign search", "/search?q=caf%C3%A9+near+me&page=2", false},
      {"sqli union", "/item?id=1%27%20UNION%20SELECT%20username,password%20FROM%20users--", true},
      {"sqli tautology", "/item?id=1%27%20OR%201=1--", true},
      {"xss script", "/search?q=%3Cscript%3Ealert(document.cookie)%3C/script%3E", true},
      {"path traversal", "/download?file=../../../../etc/passwd", true},
  };
  const std::string ua = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";
  for (uint16_t front : {tcpFront, unixFront}) {
    std::string base = "http://127.0.0.1:" + std::to_string(front);
    bool up = false;
    // Up to 100 tries with 50 ms pauses, so about five seconds plus the time curl takes. A 200
    // here needs the subrequest to succeed as well, so it shows that the whole path works and not
    // just that nginx listens.
    for (int i = 0; i < 100 && !up; ++i) {
      up = RunCommand("curl -s -o /dev/null -w '%{http_code}' -A '" + ua + "' " + base + "/warmup").output == "200";
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    QUARN_REQUIRE_PEER(up, "nginx did not start: " + ReadFile(dir.path() / "error.log"));
    for (const auto& p : probes) {
      // The -w format puts a line end and the status after the body, so the last line end is the
      // divider: "site-ok\n200" splits into "site-ok" and "200". Searching from the back matters
      // because nginx's 403 page has line ends of its own.
      auto out = RunCommand("curl -s -w '\\n%{http_code}' -A '" + ua + "' -H 'Accept: text/html' '" + base + p.target +
                            "'");
      auto nl = out.output.rfind('\n');
      ASSERT_NE(nl, std::string::npos) << out.output;
      std::string body = out.output.substr(0, nl), code = out.output.substr(nl + 1);
      std::string via = front == tcpFront ? "tcp" : "unix socket";
      if (p.attack) {
        EXPECT_EQ(code, "403") << p.name << " via " << via;
        EXPECT_NE(body.find("nginx"), std::string::npos) << p.name << ": nginx's own 403 page";
      } else {
        EXPECT_EQ(code, "200") << p.name << " via " << via;
        EXPECT_EQ(body, "site-ok") << p.name << " via " << via;
      }
    }
  }
  // nginx keeps its subrequest connection after a block too: a 403 to HEAD has no block page
  // for nginx to leave unread, which would make it close the connection. A scanner's attacks
  // would otherwise each cost a new connection to the agent.
  const std::string tcpBase = "http://127.0.0.1:" + std::to_string(tcpFront);
  // curl talks to the front port, and has exited by the time of the count, so a connection found
  // on the agent's port is one that nginx kept open. The passed request runs first, then the
  // blocked one.
  for (const char* target : {"/products/42", "/item?id=1%27%20OR%201=1--"}) {
    auto answered = RunCommand("curl -s -o /dev/null -w '%{http_code}' -A '" + ua + "' '" + tcpBase + target + "'");
    // The percent sign tells the two targets apart: the plain page must give 200 and the encoded
    // attack 403.
    ASSERT_EQ(answered.output, std::string(target).find('%') == std::string::npos ? "200" : "403") << target;
    EXPECT_GT(establishedOnLocalPort(agentPort), 0) << "no kept-alive subrequest connection after " << target;
  }
}

}  // namespace
}  // namespace quarn::agent
