// Address forms that reach inside, both ways: each is caught, and real clients confirm that
// each reaches the address it spells (Node's WHATWG URL parser names the host; curl connects
// to a loopback listener); ordinary addresses stay clean.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analyzers/ssrf/ssrf_analyzer.h"
#include "support/test_support.h"

namespace quarn::analyzers {
namespace {

struct Form {
  const char* name;
  std::string url;
  std::string top;  // the class found
};

const Form kForms[] = {
    {"octal_parts", "http://0177.0.0.01/", "alt_ip_encoding"},
    {"octal_whole", "http://017700000001/", "alt_ip_encoding"},
    {"hex_and_short", "http://0x7f.1/", "alt_ip_encoding"},
    {"short_wide_last", "http://10.65535/", "alt_ip_encoding"},
    {"enclosed_digits", "http://①②⑦.⓪.⓪.①/", "localhost"},
    {"fullwidth_digits", "http://１２７.０.０.１/", "localhost"},
    {"ideographic_dots", "http://127。0。0。1/", "localhost"},
    {"enclosed_letters", "http://ⓛⓞⓒⓐⓛⓗⓞⓢⓣ/", "internal_hostname"},
    {"unspecified_v6", "http://[::]/", "private_ip"},
    {"one_slash", "http:/127.0.0.1/", "localhost"},
    {"back_slashes", "http:\\\\127.0.0.1\\admin", "localhost"},
    {"backslash_userinfo", "http://127.0.0.1:80\\@evil.example/", "localhost"},
    {"trailing_dot", "http://127.0.0.1./", "localhost"},
    {"dotted_wildcard_dns", "http://127.0.0.1.nip.example/", "alt_ip_encoding"},
    {"dashed_wildcard_dns", "http://app-10-0-0-1.sslip.example/", "alt_ip_encoding"},
    {"in_parameter", "next=http:/169.254.169.254/latest/", "metadata"},
    {"in_json", "{\"webhook\": {\"target\": \"http://0177.0.0.1/\", \"method\": \"GET\"}}", "localhost"},
};

std::vector<std::string> signalsOf(const SSRFSemanticResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Evidence) out.push_back(e.Signal);
  return out;
}

class SSRFEvasion : public ::testing::TestWithParam<Form> {};

TEST_P(SSRFEvasion, Caught) {
  const auto& f = GetParam();
  auto r = AnalyzeSSRFSemantic(f.url, "GET", "/", "", nullptr, nullptr);
  EXPECT_TRUE(r.Soft) << f.url << " -> " << r.Score;
  auto sig = signalsOf(r);
  EXPECT_NE(std::find(sig.begin(), sig.end(), f.top), sig.end()) << f.url << ": " << ::testing::PrintToString(sig);
}

INSTANTIATE_TEST_SUITE_P(Table, SSRFEvasion, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.name); });

// The host Node's URL class (the WHATWG parser of browsers and Node services) gives each
// form is one the analyzer judges, and it is an inside address or name.
TEST(SSRFEvasionPeer, WHATWGParserReachesTheSameHost) {
  QUARN_REQUIRE_PEER(access("/usr/bin/node", X_OK) == 0, "node (/usr/bin/node)");
  auto dir = std::filesystem::temp_directory_path() / ("quarn-ssrf-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream urls(dir / "urls");
    for (const auto& f : kForms) {
      std::string url = f.url.substr(f.url.find("http"));
      urls << url << "\n";
    }
  }
  std::string cmd = "/usr/bin/node -e 'for (const u of require(\"fs\").readFileSync(process.argv[1], \"utf8\")"
                    ".split(\"\\n\").filter(Boolean)) { let h = \"-\"; try { h = new URL(u).hostname } catch (e) {} "
                    "console.log(h) }' '" +
                    (dir / "urls").string() + "' > '" + (dir / "hosts").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "hosts");
  std::string host;
  for (const auto& f : kForms) {
    ASSERT_TRUE(std::getline(in, host)) << f.name;
    std::string url = f.url.substr(f.url.find("http"));
    auto ours = ssrfURLHosts(url);
    std::string bare = host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
    bool inside = isBlocklistedHostname(bare, nullptr);
    if (auto ip = parseAlternativeIP(bare)) inside = !classifyIP(*ip).signal.empty();
    if (auto ip = embeddedIPv4(bare)) inside = inside || !classifyIP(*ip).signal.empty();
    EXPECT_TRUE(inside) << f.name << ": WHATWG host " << host;
    auto same = [&](const std::string& h) {  // the same name, or the same address in any notation
      auto a = parseAlternativeIP(h), b = parseAlternativeIP(bare);
      return h == bare || (a && b && *a == *b);
    };
    EXPECT_TRUE(std::any_of(ours.begin(), ours.end(), same))
        << f.name << ": WHATWG host " << host << ", ours " << ::testing::PrintToString(ours);
  }
  std::filesystem::remove_all(dir);
}

// curl connects to a loopback listener through each form written with a port.
TEST(SSRFEvasionPeer, CurlConnectsToLoopback) {
  QUARN_REQUIRE_PEER(access("/usr/bin/curl", X_OK) == 0, "curl (/usr/bin/curl)");
  const std::string forms[] = {
      "http://①②⑦.⓪.⓪.①:PORT/", "http://１２７.０.０.１:PORT/", "http://127。0。0。1:PORT/",
      "http:/127.0.0.1:PORT/",   "http://0177.0.0.01:PORT/",  "http://017700000001:PORT/",
      "http://0x7f.1:PORT/",     "http://[::]:PORT/",
  };
  for (const auto& form : forms) {
    // a listener on the loopback address of the form's family: "::" is reached as ::1
    bool v6 = form.find('[') != std::string::npos;
    int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&ss), len), 0);
    ASSERT_EQ(listen(s, 4), 0);
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    uint16_t port = v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port;
    std::string url = form;
    url.replace(url.find("PORT"), 4, std::to_string(ntohs(port)));
    // in the background: the connection is all that counts, and closing it ends curl
    std::string cmd = "/usr/bin/curl -s -m 5 -o /dev/null '" + url + "' &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int c = accept(s, nullptr, nullptr);
    EXPECT_GE(c, 0) << url << ": curl did not connect";
    if (c >= 0) close(c);
    close(s);
    auto r = AnalyzeSSRFSemantic(url, "GET", "/", "", nullptr, nullptr);
    EXPECT_TRUE(r.Soft) << url;
  }
}

TEST(SSRFEvasion, OrdinaryAddressesStayClean) {
  const char* const honest[] = {
      "https://www.example.com/products?id=4",
      "see https://example.com/download/10.0.0.1/notes.html",
      "https://cdn.example.com/v/127.0.0/app.js",
      "https://ｅｘａｍｐｌｅ.com/ full-width",
      "https://www.bücher.example/katalog",
      "https://1.2.3.4.example.com/",
      "https://v1-2-3-4.example.com/",
      "http://127.example.com/",
      "https://example.com\\about",
      "https://example.org/a\\b@c",
      "http:/example.com/x",
      "url=https://shop.example/cart",
      // sentences that mention an inside address; a sentence hands the application no URL
      "You can configure CUPS by pointing your web browser to \"http://localhost:631/\" .",
      "Open http://127.0.0.1:8000/ in your browser once the server runs",
      "The original library was distributed at ftp://athena-dist.example.edu/pub/ares (gone now).",
      "Sie können das System konfigurieren, indem Sie http://localhost:631/ eingeben.",
  };
  for (const char* text : honest) {
    auto r = AnalyzeSSRFSemantic(text, "GET", "/", "", nullptr, nullptr);
    EXPECT_FALSE(r.Soft) << text << " -> " << r.TopSignal;
  }
}

}  // namespace
}  // namespace quarn::analyzers
