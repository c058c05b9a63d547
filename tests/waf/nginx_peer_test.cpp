// The rule-engine stage against nginx running the same Core Rule Set through its ModSecurity
// module in detection-only mode: both must report the same rule numbers for the same requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common/log.h"
#include "support/test_support.h"
#include "waf/rule_engine.h"

namespace quarn::waf {
namespace {

using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

// An empty contentType marks a probe without a body. The uri stays percent-encoded because it is
// both sent as is and used, with the method, as the key that pairs the two engines' results, so no
// two probes may share method and uri.
struct Probe {
  const char* name;
  const char* method;
  std::string uri;
  std::string contentType;
  std::string body;
};

// Rule numbers in the order first seen, without repeats: the form the pipeline uses.
std::vector<int64_t> unique(const std::vector<int64_t>& ids) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (auto id : ids)
    if (seen.insert(id).second) out.push_back(id);
  // Sorting makes the comparison independent of the order in which each engine reports its
  // matches: {942100, 920350, 942100} becomes {920350, 942100}.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RuleEngineVersusNginx, SameRuleNumbersForTheSameRequests) {
  QUARN_REQUIRE_PEER(std::filesystem::exists("/usr/lib/nginx/modules/ngx_http_modsecurity_module.so") &&
                         std::filesystem::exists("/etc/modsecurity/crs/crs-setup.conf"),
                     "nginx with the ModSecurity module and the Core Rule Set");
  TempDir dir("nginx-modsec");
  std::string d = dir.str();
  uint16_t port = quarn::testing::FreeLoopbackPort(), backend = quarn::testing::FreeLoopbackPort();
  // DetectionOnly lets rules match without blocking, so a request runs through all phases.
  // SecAuditEngine On logs transactions that match nothing too; without it the benign probes might
  // leave no entry and the wait for them below would run out. The setup file must come before the
  // rules, which read the variables it sets.
  WriteFile(dir.path() / "modsec.conf",
            "SecRuleEngine DetectionOnly\nSecRequestBodyAccess On\nSecRequestBodyLimit 1048576\n" +
                BaseDirectives(d + "/data") +
                "SecAuditEngine On\nSecAuditLogParts ABHZ\nSecAuditLogType Serial\nSecAuditLogFormat JSON\n"
                "SecAuditLog " + d + "/audit.log\n"
                "Include /etc/modsecurity/crs/crs-setup.conf\nInclude /usr/share/modsecurity-crs/rules/*.conf\n");
  std::filesystem::create_directories(dir.path() / "data");
  // With daemon and master_process off, nginx stays in the one forked process, so the pid below is
  // the one to stop. The first server inspects and proxies to the second, which has no modsecurity
  // directive, so a probe is logged once. The temp paths keep nginx out of system directories.
  WriteFile(dir.path() / "nginx.conf",
            "load_module /usr/lib/nginx/modules/ngx_http_modsecurity_module.so;\n"
            "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d + "/error.log;\n"
            "events {}\nhttp {\n access_log off;\n client_body_temp_path " + d + "/body; proxy_temp_path " + d +
            "/proxy; fastcgi_temp_path " + d + "/fcgi; uwsgi_temp_path " + d + "/uwsgi; scgi_temp_path " + d +
            "/scgi;\n"
            " server { listen 127.0.0.1:" + std::to_string(port) + "; modsecurity on; modsecurity_rules_file " + d +
            "/modsec.conf;\n  location / { proxy_pass http://127.0.0.1:" + std::to_string(backend) + "; } }\n"
            " server { listen 127.0.0.1:" + std::to_string(backend) + "; location / { return 200 \"ok\"; } }\n}\n");
  pid_t pid = ::fork();
  // execlp returns only on failure; _exit then ends the child without running the exit handlers it
  // inherited from the test process.
  if (pid == 0) {
    ::execlp("nginx", "nginx", "-c", (d + "/nginx.conf").c_str(), "-p", d.c_str(), nullptr);
    ::_exit(127);
  }
  // Stops and reaps nginx on every return from the test, including the early ones taken by ASSERT.
  // It is declared after dir, so it is destroyed first and nginx has ended before dir goes away.
  struct Stop {
    pid_t p;
    ~Stop() {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
  } stop{pid};
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  bool up = false;
  // Up to 100 tries, 50 ms apart. curl prints 000 while nothing listens, and 200 needs both
  // servers to answer. The warmup request is logged as well but matches no probe key.
  for (int i = 0; i < 100 && !up; ++i) {
    up = RunCommand("curl -s -o /dev/null -w '%{http_code}' " + base + "/warmup").output == "200";
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  QUARN_REQUIRE_PEER(up, "nginx did not start: " + quarn::testing::ReadFile(dir.path() / "error.log"));

  std::vector<Probe> probes = {
      {"benign page", "GET", "/products/42?color=blue&size=m", "", ""},
      {"benign search", "GET", "/search?q=caf%C3%A9+near+me&page=2", "", ""},
      {"benign form", "POST", "/account", "application/x-www-form-urlencoded", "first=Ana&last=Souza&city=Lisboa"},
      {"benign json", "POST", "/api/orders", "application/json", R"({"sku":"A-1","qty":2,"note":"ring twice"})"},
      {"sqli tautology", "GET", "/item?id=1%27%20OR%201%3D1--", "", ""},
      {"sqli union", "GET", "/item?id=1%20UNION%20SELECT%20username,password%20FROM%20users", "", ""},
      {"xss script", "GET", "/search?q=%3Cscript%3Ealert(document.cookie)%3C/script%3E", "", ""},
      {"xss handler", "GET", "/p?x=%3Cimg%20src=x%20onerror=alert(1)%3E", "", ""},
      {"path traversal", "GET", "/download?file=../../../../etc/passwd", "", ""},
      {"command injection", "GET", "/ping?host=127.0.0.1;cat%20/etc/passwd", "", ""},
      {"php injection", "POST", "/upload", "application/x-www-form-urlencoded", "code=%3C%3Fphp%20system(%24_GET%5Bc%5D)%3B%20%3F%3E"},
      {"json sqli", "POST", "/api/login", "application/json", R"({"user":"admin' OR '1'='1","pass":"x"})"},
      {"java", "GET", "/x?q=%24%7Bjndi%3Aldap%3A%2F%2Fevil%2Fa%7D", "", ""},
  };
  // Both sides send this same string, since rules also inspect headers and a difference there
  // could change the rule numbers.
  const std::string ua = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";
  for (const auto& p : probes) {
    std::string cmd = "curl -s -o /dev/null -X " + std::string(p.method) + " -H 'User-Agent: " + ua +
                      "' -H 'Accept: text/html' -H 'Host: shop.example'";
    if (!p.contentType.empty()) {
      // The body goes through a file because one of them contains single quotes, which would end
      // the quoting in the command; --data-binary sends the bytes unchanged.
      WriteFile(dir.path() / "req-body", p.body);
      cmd += " -H 'Content-Type: " + p.contentType + "' --data-binary @" + d + "/req-body";
    }
    RunCommand(cmd + " '" + base + p.uri + "'");
  }

  // nginx's audit log: one JSON document per transaction, written in the log phase, after the
  // response has reached curl; so the last ones may still be on their way.
  std::map<std::string, std::vector<int64_t>> theirs;
  // Rebuilds the map from the whole log on each call and returns true once every probe has an
  // entry.
  auto readAudit = [&] {
    theirs.clear();
    std::ifstream audit(dir.path() / "audit.log");
    std::string line;
    while (std::getline(audit, line)) {
      // With exceptions turned off, a half-written last line yields a discarded value; it is
      // skipped here and read again on the next poll.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      auto& tx = j["transaction"];
      std::string key = tx["request"]["method"].get<std::string>() + " " + tx["request"]["uri"].get<std::string>();
      std::vector<int64_t> ids;
      for (auto& m : tx["messages"]) ids.push_back(std::stoll(m["details"]["ruleId"].get<std::string>()));
      theirs[key] = unique(ids);
    }
    for (const auto& p : probes)
      if (!theirs.count(std::string(p.method) + " " + p.uri)) return false;
    return true;
  };
  // Running out of tries is not an error here; the ASSERT on the key below then names the missing
  // transaction.
  for (int i = 0; i < 100 && !readAudit(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  log::SetSink([](std::string_view) {});
  auto ours = NewWAF({"/etc/modsecurity/crs/crs-setup.conf", "/usr/share/modsecurity-crs/rules/*.conf", 0, 0, 0, ""});
  log::SetSink(nullptr);
  ASSERT_TRUE(ours);
  auto stage = NewRuleEngineAnalyzer(*ours);
  int attacksSeen = 0;
  for (const auto& p : probes) {
    // Built by hand to mirror the curl request: same method, URI, host and headers. curl adds
    // Content-Length itself, so it is set here from the body, 32 for the benign form.
    domain::IncomingRequest r;
    r.Method = p.method;
    r.URI = p.uri;
    r.RemoteAddr = "127.0.0.1:50000";
    r.Host = "shop.example";
    r.Headers = {{"User-Agent", {ua}}, {"Accept", {"text/html"}}};
    if (!p.contentType.empty()) {
      r.Headers["Content-Type"] = {p.contentType};
      r.Headers["Content-Length"] = {std::to_string(p.body.size())};
      r.Body = p.body;
    }
    auto got = stage->Analyze({}, r);
    ASSERT_TRUE(got);
    auto key = std::string(p.method) + " " + p.uri;
    ASSERT_TRUE(theirs.count(key)) << "nginx logged no transaction for " << key;
    EXPECT_EQ(unique(*got), theirs[key]) << p.name;
    // The word benign in a probe's name decides whether it counts as an attack, so renaming a
    // probe can change this total.
    if (std::string(p.name).find("benign") == std::string::npos && !got->empty()) ++attacksSeen;
  }
  // Nine of the thirteen probes are attacks. Without this floor the test would also pass if both
  // engines matched nothing.
  EXPECT_GE(attacksSeen, 8);
}

}  // namespace
}  // namespace quarn::waf
