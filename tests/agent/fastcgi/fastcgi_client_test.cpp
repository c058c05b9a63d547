// The FastCGI client: record encoding, parameters, and a real php-fpm over a unix socket and TCP.
#include "agent/fastcgi/fastcgi_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/test_support.h"

namespace quarn::agent {
namespace {

using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;
using Headers = std::map<std::string, std::vector<std::string>>;

// Rows with a null err expect a parsed pool, the others expect that exact message. Arguments given
// by the caller win over the URL's query: the fourth row passes /mine and main.php, so root=/q is
// ignored. A TCP host without a port gets 9000, and a missing index becomes index.php.
TEST(FCGIUpstream, ParseTable) {
  struct Case {
    const char *in, *docRoot, *index;
    // The error rows leave these expectations null, so the loop has to continue before reading
    // them: comparing a std::string with a null char pointer is undefined behaviour.
    const char *network, *addr, *wantRoot, *wantIndex, *err;
  } cases[] = {
      {"fcgi://10.0.0.5", "", "", "tcp", "10.0.0.5:9000", "", "index.php", nullptr},
      {"fcgi://php:9001/x?root=/srv/a", "", "", "tcp", "php:9001", "/srv/a", "index.php", nullptr},
      {"fcgi:unix:/run/app.sock?root=/srv/www&index=app.php", "", "", "unix", "/run/app.sock", "/srv/www", "app.php", nullptr},
      {"fcgi:unix:/run/app.sock::?root=/q", "/mine", "main.php", "unix", "/run/app.sock", "/mine", "main.php", nullptr},
      {"fcgi:unix:", "", "", nullptr, nullptr, nullptr, nullptr, "fcgi unix: empty socket path"},
      {"fcgi:10.0.0.5:9000", "", "", nullptr, nullptr, nullptr, nullptr, "fcgi upstream: missing host"},
      {"10.0.0.5:9000", "", "", nullptr, nullptr, nullptr, nullptr, "not a FastCGI upstream: \"10.0.0.5:9000\""},
      {"fcgi://h:x1", "", "", nullptr, nullptr, nullptr, nullptr, "fcgi upstream parse: invalid port \"x1\""},
  };
  for (const auto& c : cases) {
    // The limit of 0 asks for the default, which the last check of the loop expects to be 256.
    auto p = ParseFCGIUpstream(c.in, c.docRoot, c.index, 0);
    if (c.err) {
      ASSERT_FALSE(p) << c.in;
      EXPECT_EQ(p.error().message, c.err);
      continue;
    }
    ASSERT_TRUE(p) << c.in << ": " << p.error().message;
    EXPECT_EQ((*p)->network, c.network);
    EXPECT_EQ((*p)->addr, c.addr);
    EXPECT_EQ((*p)->DocRoot, c.wantRoot);
    EXPECT_EQ((*p)->Index, c.wantIndex);
    EXPECT_EQ((*p)->maxConns, 256);
  }
}

TEST(FCGIRecords, SplittingPaddingAndLengths) {
  // The content length field has 16 bits, so 70,000 bytes need two records. 65,535 leaves 7 modulo
  // 8 and takes 1 byte of padding; the other 4,465 leave 1 and take 7.
  std::string rec = EncodeFCGIRecord(5, std::string(70'000, 'b'));
  // 65,535 bytes (padding 1), then 4,465 bytes (padding 7)
  ASSERT_EQ(rec.size(), 8 + 65'535 + 1 + 8 + 4'465 + 7u);
  // Bytes 4 and 5 are the content length, high byte first, and byte 6 is the padding length. The
  // casts are needed because plain char may be signed, and 0xff would then compare as -1.
  EXPECT_EQ((unsigned char)rec[4], 0xff);
  EXPECT_EQ((unsigned char)rec[5], 0xff);
  EXPECT_EQ(rec[6], 1);
  size_t second = 8 + 65'535 + 1;
  // 4,465 is 0x1171, so the two bytes read 0x11 and 0x71: 17 * 256 + 113.
  EXPECT_EQ(((unsigned char)rec[second + 4] << 8) | (unsigned char)rec[second + 5], 4'465);
  EXPECT_EQ(rec[second + 6], 7);
  // Empty content still produces a record, a bare header of 8 bytes. FastCGI marks the end of a
  // stream this way, so returning nothing here would leave the server waiting for more input.
  EXPECT_EQ(EncodeFCGIRecord(5, "").size(), 8u);
  EXPECT_EQ(EncodeFCGIRecord(4, "12345678").size(), 16u);  // already a multiple of 8: no padding

  // Both lengths come before the name. A length up to 127 takes one byte; 200 takes four, with the
  // top bit of the first one set, hence 80 00 00 c8. The explicit size 5 keeps the zero bytes, at
  // which a plain literal would be cut short.
  std::string nv = EncodeFCGINameValue("N", std::string(200, 'v'));
  EXPECT_EQ(nv.substr(0, 5), std::string("\x01\x80\x00\x00\xc8", 5));
  EXPECT_EQ(EncodeFCGINameValue("AB", "c").substr(0, 2), std::string("\x02\x01", 2));
}

TEST(FCGIRecords, ParseStdout) {
  auto r = parseFCGIStdout("Status: 404 Not Found\r\nContent-Type: text/html\r\nX-A: 1\r\nX-A: 2\r\n\r\nbody");
  EXPECT_EQ(r.Status, 404);
  // Status is taken out of the header map and becomes the response code, which leaves Content-Type
  // and X-A. The repeated X-A keeps both values in order.
  EXPECT_EQ(r.Headers.size(), 2u);
  EXPECT_EQ(r.Headers["X-A"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.Body, "body");
  // Without a blank line there is no header block, so the whole output is the body and the status
  // stays 200.
  auto all = parseFCGIStdout("no headers here");
  EXPECT_EQ(all.Status, 200);
  EXPECT_EQ(all.Body, "no headers here");
  // A status that is not a number falls back to 200 as well.
  EXPECT_EQ(parseFCGIStdout("Status: abc\n\nx").Status, 200);
  // Bare LF line ends are accepted, and a line without a colon does not stop the headers after it.
  // The body starts after the first blank line, so the later one stays in the content.
  auto lf = parseFCGIStdout("junk line\nA: b\n\nrest\n\nmore");
  EXPECT_EQ(lf.Headers["A"], std::vector<std::string>{"b"});
  EXPECT_EQ(lf.Body, "rest\n\nmore");
}

TEST(FCGIParamsTest, ScriptNamesAndHeaders) {
  auto pool = std::move(*ParseFCGIUpstream("fcgi://h", "/srv/www", "", 0));
  // Collecting the pairs in a map makes the checks independent of the order in which the
  // parameters are built.
  auto get = [&](const std::string& uri, const Headers& h = {}) {
    std::map<std::string, std::string> m;
    for (auto& [k, v] : pool->buildCGIParams("GET", uri, "example.test:8080", "192.0.2.9", h, "", 0)) m[k] = v;
    return m;
  };
  // A path that ends in lower-case .php names its own script; other paths go to the index. Dot
  // segments are resolved below the root for SCRIPT_FILENAME, while SCRIPT_NAME keeps the path as
  // it was sent.
  struct Case {
    const char *uri, *file, *name, *query;
  } cases[] = {
      {"/blog/post.php?id=3", "/srv/www/blog/post.php", "/blog/post.php", "id=3"},
      {"/blog/", "/srv/www/index.php", "/index.php", ""},
      {"/img/logo.png", "/srv/www/index.php", "/index.php", ""},
      {"/../../etc/x.php", "/srv/www/etc/x.php", "/../../etc/x.php", ""},
      {"/A.PHP", "/srv/www/index.php", "/index.php", ""},
  };
  for (const auto& c : cases) {
    auto m = get(c.uri);
    EXPECT_EQ(m["SCRIPT_FILENAME"], c.file) << c.uri;
    EXPECT_EQ(m["SCRIPT_NAME"], c.name) << c.uri;
    EXPECT_EQ(m["QUERY_STRING"], c.query) << c.uri;
  }
  // Dashes become underscores in CGI names, so both forwarded headers would map to
  // HTTP_X_FORWARDED_FOR; the value of the dashed one is kept. Proxy has to be dropped because
  // many HTTP libraries read HTTP_PROXY as their proxy setting.
  auto m = get("/", {{"Proxy", {"http://evil"}}, {"X_Forwarded_For", {"1.2.3.4"}}, {"X-Forwarded-For", {"5.6.7.8"}},
                     {"Accept", {"a", "b"}}, {"Host", {"h"}}, {"Content-Type", {"t"}}});
  EXPECT_EQ(m.count("HTTP_PROXY"), 0u);
  EXPECT_EQ(m["HTTP_X_FORWARDED_FOR"], "5.6.7.8");
  EXPECT_EQ(m["HTTP_ACCEPT"], "a, b");
  EXPECT_EQ(m.count("HTTP_HOST"), 0u);
  EXPECT_EQ(m.count("HTTP_CONTENT_TYPE"), 0u);
  // The host argument is split at its colon. The bare host "h" further down has no port and gets
  // 80.
  EXPECT_EQ(m["SERVER_NAME"], "example.test");
  EXPECT_EQ(m["SERVER_PORT"], "8080");
  // With no document root the request path is not mapped to a file: SCRIPT_NAME stays /x/y without
  // its query, and the configured app.php does not show up in SCRIPT_FILENAME.
  auto noRoot = std::move(*ParseFCGIUpstream("fcgi://h", "", "app.php", 0));
  std::map<std::string, std::string> nr;
  for (auto& [k, v] : noRoot->buildCGIParams("GET", "/x/y?z", "h", "ip", {}, "", 0)) nr[k] = v;
  EXPECT_EQ(nr["SCRIPT_FILENAME"], "/index.php");
  EXPECT_EQ(nr["SCRIPT_NAME"], "/x/y");
  EXPECT_EQ(nr["SERVER_PORT"], "80");
}

// A private php-fpm with a unix-socket pool and a TCP pool, two children each.
class PHPFPM : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one server, one document root and the files
  // in it.
  static void SetUpTestSuite() {
    dir = new TempDir("php-fpm");
    std::string d = dir->str();
    // Reports the parameters PHP received, plus length and MD5 of the body. keys.json is read
    // again on each request, so a test can choose the $_SERVER entries it wants to see; HTTP_
    // entries are reported whether listed or not.
    WriteFile(dir->path() / "www/params.php", R"PHP(<?php
$keys = json_decode(file_get_contents(__DIR__ . '/keys.json'), true) ?: [];
$out = [];
foreach ($_SERVER as $k => $v) { if (in_array($k, $keys) || str_starts_with($k, 'HTTP_')) $out[$k] = $v; }
ksort($out);
$body = file_get_contents('php://input');
$out['_body_len'] = strlen($body); $out['_body_md5'] = md5($body);
header('Content-Type: application/json');
echo json_encode($out);
)PHP");
    // The false argument appends a second X-Multi header; without it PHP would replace the first.
    WriteFile(dir->path() / "www/status.php",
              "<?php http_response_code(404); header('X-Multi: a'); header('X-Multi: b', false); echo 'missing';");
    WriteFile(dir->path() / "www/index.php", "<?php echo 'index:' . $_SERVER['SCRIPT_NAME'];");
    WriteFile(dir->path() / "www/sleep.php", "<?php usleep((int)($_GET['ms'] ?? 0) * 1000); echo 'slept';");
    WriteFile(dir->path() / "www/keys.json", "[]");
    WriteFile(dir->path() / "www/form.php", "<?php echo json_encode($_POST);");
    // Binding with port 0 lets the kernel pick a free port, which getsockname reads back. The
    // socket is closed again so that php-fpm can listen on that port.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(s);
    // Started as root, php-fpm wants a user for each pool and refuses root unless -R is given. For
    // other users the lines are left out.
    std::string user = ::getuid() == 0 ? "user = root\ngroup = root\n" : "";
    std::string pool = "pm = static\npm.max_children = 2\nclear_env = no\ncatch_workers_output = yes\n" + user;
    // With daemonize off, php-fpm stays the direct child, so the pid from fork is the one that
    // teardown signals and reaps.
    WriteFile(dir->path() / "fpm.conf", "[global]\nerror_log = " + d + "/fpm.log\ndaemonize = no\npid = " + d +
                                            "/fpm.pid\n[unix]\nlisten = " + d + "/fpm.sock\n" + pool +
                                            "[tcp]\nlisten = 127.0.0.1:" + std::to_string(port) + "\n" + pool);
    // If exec fails, the child leaves through _exit, so it neither runs the exit handlers nor
    // flushes the output buffers it copied from the test process.
    pid = ::fork();
    if (pid == 0) {
      ::execlp("php-fpm8.2", "php-fpm8.2", "-F", "-R", "-y", (d + "/fpm.conf").c_str(), nullptr);
      ::_exit(127);
    }
    // Waits up to 5 seconds, 100 rounds of 50 ms, for the socket file. The further 200 ms below
    // give the pools time to start, since the file appears as soon as the socket is bound.
    for (int i = 0; i < 100 && !std::filesystem::exists(d + "/fpm.sock"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  static void TearDownTestSuite() {
    // The check matters: pid is -1 before the start and after a failed fork, and kill with -1
    // signals every process the caller may signal. Waiting for the child lets php-fpm finish
    // before its directory is deleted.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    delete dir;
  }
  void SetUp() override {
    QUARN_REQUIRE_PEER(std::filesystem::exists(dir->str() + "/fpm.sock"), "php-fpm8.2 did not start");
  }
  // Builds a new pool per call, so connection counts do not carry over between tests. A maxConns
  // of 0 keeps the default limit.
  std::unique_ptr<FCGIPool> pool(bool tcp, int maxConns = 0) {
    std::string up = tcp ? "fcgi://127.0.0.1:" + std::to_string(port) : "fcgi:unix:" + dir->str() + "/fpm.sock";
    auto p = ParseFCGIUpstream(up, dir->str() + "/www", "", maxConns);
    EXPECT_TRUE(p);
    return std::move(*p);
  }

  // Static because gtest creates a new fixture object for each test, while the server has to
  // outlive them all.
  static TempDir* dir;
  static pid_t pid;
  static uint16_t port;
};
TempDir* PHPFPM::dir = nullptr;
pid_t PHPFPM::pid = -1;
uint16_t PHPFPM::port = 0;

TEST_F(PHPFPM, RealPagesOverUnixAndTCP) {
  for (bool tcp : {false, true}) {
    auto p = pool(tcp);
    auto r = p->Do("GET", "/status.php", "site.test", "192.0.2.1", {}, "");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Status, 404);
    EXPECT_EQ(r->Headers["X-Multi"], (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r->Body, "missing");
    // The path does not end in .php, so index.php runs and echoes the SCRIPT_NAME it was given.
    auto idx = p->Do("GET", "/some/page", "site.test", "192.0.2.1", {}, "");
    ASSERT_TRUE(idx);
    EXPECT_EQ(idx->Body, "index:/index.php");
    EXPECT_EQ(p->OpenCount(), 1);  // kept and reused
    net::HttpResponse resp;
    r->ApplyToResponse(resp);
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.body, "missing");
  }
}

TEST_F(PHPFPM, ParametersMatchAnIndependentClient) {
  auto p = pool(false);
  Headers h = {{"X-Trace", {"t1", "t2"}}, {"Proxy", {"http://evil"}}, {"Content-Type", {"application/x-www-form-urlencoded"}}};
  // Larger than one record can hold, so the body reaches PHP in two pieces and its MD5 shows
  // whether they were joined correctly.
  std::string body(70'000, 'q');
  // Do gets the same inputs below, so both clients should present PHP with the same parameters.
  auto params = p->buildCGIParams("POST", "/params.php?a=1", "site.test:8443", "198.51.100.7", h,
                                  "application/x-www-form-urlencoded", body.size());
  nlohmann::json keys = nlohmann::json::array();
  // env -i clears the environment, which cgi-fcgi forwards as parameters; otherwise variables of
  // the test process would be mixed in. The values are put in single quotes for the shell, so none
  // of them may contain one.
  std::string env = "env -i";
  for (auto& [k, v] : params) {
    keys.push_back(k);
    env += " '" + k + "=" + v + "'";
  }
  // Has to be written before either request, because params.php uses it to decide what to report.
  WriteFile(dir->path() / "www/keys.json", keys.dump());
  auto ours = p->Do("POST", "/params.php?a=1", "site.test:8443", "198.51.100.7", h, body);
  ASSERT_TRUE(ours) << ours.error().message;
  auto mine = nlohmann::json::parse(ours->Body);
  EXPECT_EQ(mine["_body_len"], 70'000);
  EXPECT_EQ(mine.count("HTTP_PROXY"), 0u);
  EXPECT_EQ(mine["HTTP_X_TRACE"], "t1, t2");
  EXPECT_EQ(mine["SCRIPT_FILENAME"], dir->str() + "/www/params.php");

  WriteFile(dir->path() / "body.txt", body);
  auto theirs = RunCommand(env + " cgi-fcgi -bind -connect " + dir->str() + "/fpm.sock < " + dir->str() + "/body.txt");
  QUARN_REQUIRE_PEER(theirs.status == 0, "cgi-fcgi failed: " + theirs.output);
  // cgi-fcgi prints the raw CGI answer, so the JSON begins 4 bytes after the start of the first
  // empty line. Parsed objects are compared, which leaves key order out of it.
  auto split = theirs.output.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << theirs.output;
  EXPECT_EQ(nlohmann::json::parse(theirs.output.substr(split + 4)), mine);
}

// Header names are case-insensitive: however a client spells Content-Type, PHP reads the form.
TEST_F(PHPFPM, FormBodyWhateverTheHeaderNameCase) {
  auto p = pool(false);
  for (const char* name : {"Content-Type", "content-type", "Content-type", "CONTENT-TYPE", "cOnTeNt-TyPe"}) {
    SCOPED_TRACE(name);
    Headers h = {{name, {"application/x-www-form-urlencoded"}}};
    auto r = p->Do("POST", "/form.php", "site.test", "192.0.2.1", h, "user=bob&pass=x");
    ASSERT_TRUE(r) << r.error().message;
    // PHP fills $_POST when CONTENT_TYPE names a form type. If the header were missed, the script
    // would print an empty array.
    EXPECT_EQ(r->Body, R"({"user":"bob","pass":"x"})");
  }
}

TEST_F(PHPFPM, PoolLimitsStalenessAndWaiters) {
  auto p = pool(false, 1);
  p->slotWait = std::chrono::milliseconds(3000);
  // one slot, busy for 500 ms: the waiter is served by the connection when it comes back
  std::thread busy([&] { EXPECT_TRUE(p->Do("GET", "/sleep.php?ms=500", "h", "ip", {}, "")); });
  // Gives the other thread time to take the single slot first; the wait of 3 seconds then easily
  // covers the roughly 400 ms left.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto waited = p->Do("GET", "/sleep.php", "h", "ip", {}, "");
  busy.join();
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_EQ(p->OpenCount(), 1);

  // Now the wait is too short: the script still has about 1,400 ms to run when the second request
  // starts, and that one gives up after 300.
  p->slotWait = std::chrono::milliseconds(300);
  std::thread longBusy([&] { EXPECT_TRUE(p->Do("GET", "/sleep.php?ms=1500", "h", "ip", {}, "")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto exhausted = p->Do("GET", "/sleep.php", "h", "ip", {}, "");
  // Joined before the assertion, since a failed ASSERT returns at once and destroying a joinable
  // thread ends the process.
  longBusy.join();
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message, "fcgi pool exhausted (max 1 conns)");

  p->idleLimit = std::chrono::seconds(0);  // every idle connection is stale: replaced by a new dial
  // Lets the idle time grow past the limit of zero. The count of 1 afterwards shows that the stale
  // connection gave up its slot.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(p->Do("GET", "/sleep.php", "h", "ip", {}, ""));
  EXPECT_EQ(p->OpenCount(), 1);

  auto dead = std::move(*ParseFCGIUpstream("fcgi:unix:" + dir->str() + "/nobody.sock", "", "", 1));
  auto err = dead->Do("GET", "/", "h", "ip", {}, "");
  ASSERT_FALSE(err);
  // Checks the prefix alone, because the text after it comes from the failed dial.
  EXPECT_EQ(err.error().message.rfind("fcgi dial unix:" + dir->str() + "/nobody.sock: ", 0), 0u);
  EXPECT_EQ(dead->OpenCount(), 0);  // a failed dial frees its slot
}

}  // namespace
}  // namespace quarn::agent
