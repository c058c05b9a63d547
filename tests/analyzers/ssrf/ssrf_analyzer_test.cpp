/*
 * Tests the SSRF analyzer from whole payloads down to the helpers it builds on: candidate
 * extraction, address parsing and classification, host names, blocklists and tables. The payload
 * tests compare signals, score and verdict, where the score is the sum of confidence times weight
 * over the signals, multiplied by a factor for the HTTP method. Most of them pass null for the
 * configuration and the policy and so depend on the defaults, which the table test at the end pins
 * down. The blocklist tests build their own lists, from lines in memory or from a file in a
 * temporary directory, and one of them reads and writes a list from several threads.
 */
#include "analyzers/ssrf/ssrf_analyzer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "analyzers/ssrf/ssrf_tables.h"

namespace quarn::analyzers {
namespace {

// Gives each signal's strength before the method factor is applied. The map holds one value per
// signal, so a second record of the same signal would replace the first.
std::map<std::string, double> strengths(const SSRFSemanticResult& r) {
  std::map<std::string, double> out;
  for (const auto& e : r.Evidence) out[e.Signal] = e.Confidence * e.Weight;
  return out;
}

// One payload and its expected result. The strengths in signals come before the method factor and
// score comes after it: for the metadata row 0.98 * 4.0 = 3.92, and 3.92 * 1.1 = 4.312.
struct Case {
  const char* name;
  std::string payload;
  std::map<std::string, double> signals;
  double score;  // with GET
  bool block, soft;
  std::string severity;
};

class SSRFEdgeCases : public ::testing::TestWithParam<Case> {};

// Checks the number of signals first, so an unexpected extra one fails the row, and then the
// strength of each.
TEST_P(SSRFEdgeCases, Verdict) {
  const Case& c = GetParam();
  auto r = AnalyzeSSRFSemantic(c.payload, "GET", "/", "", nullptr, nullptr);
  auto got = strengths(r);
  ASSERT_EQ(got.size(), c.signals.size()) << ::testing::PrintToString(got);
  for (const auto& [sig, s] : c.signals) {
    // This has to stop the test before got[sig] is read, since indexing a map with a missing key
    // would insert a zero.
    ASSERT_TRUE(got.count(sig)) << sig;
    EXPECT_NEAR(got[sig], s, 1e-9) << sig;
  }
  EXPECT_NEAR(r.Score, c.score, 1e-9);
  EXPECT_EQ(r.Block, c.block);
  EXPECT_EQ(r.Soft, c.soft);
  EXPECT_EQ(r.Severity, c.severity);
  EXPECT_EQ(r.BlockThreshold, 2.5);
  EXPECT_EQ(r.SoftThreshold, 1.5);
  // The rows expect their payload back unchanged, and that includes the percent-encoded parameter:
  // decoding finds the candidate but does not alter the reported text.
  EXPECT_EQ(r.Normalized, c.payload);
}

// The products are 3.04, 3.36 and 3.92. A loopback address in another notation raises the first
// two together, so those rows expect (3.04 + 3.36) * 1.1 = 7.04.
constexpr double kLocal = 0.95 * 3.2, kAlt = 0.96 * 3.5, kMeta = 0.98 * 4.0;

INSTANTIATE_TEST_SUITE_P(
    Table, SSRFEdgeCases,
    ::testing::Values(
        Case{"metadata", "http://169.254.169.254/", {{"metadata", kMeta}}, 4.312, true, true, "critical"},
        Case{"param_localhost", "url=http://127.0.0.1:6379/", {{"localhost", kLocal}}, 3.344, true, true, "critical"},
        Case{"gopher", "gopher://127.0.0.1:6379/_x", {{"gopher_protocol", 0.97 * 3.8}, {"localhost", kLocal}}, 7.3986,
             true, true, "critical"},
        Case{"decimal", "http://2130706433/", {{"localhost", kLocal}, {"alt_ip_encoding", kAlt}},
             (kLocal + kAlt) * 1.1, true, true, "critical"},
        Case{"hex", "http://0x7f000001/", {{"localhost", kLocal}, {"alt_ip_encoding", kAlt}}, (kLocal + kAlt) * 1.1,
             true, true, "critical"},
        Case{"octal", "http://0177.0.0.1/", {{"localhost", kLocal}, {"alt_ip_encoding", kAlt}},
             (kLocal + kAlt) * 1.1, true, true, "critical"},
        Case{"short", "http://127.1/", {{"localhost", kLocal}, {"alt_ip_encoding", kAlt}}, (kLocal + kAlt) * 1.1,
             true, true, "critical"},
        Case{"dotted", "http://127.0.0.1/", {{"localhost", kLocal}}, 3.344, true, true, "critical"},
        Case{"octal_public", "http://010.0.0.1/", {}, 0, false, false, "low"},
        Case{"hex_public", "http://0x08080808/", {}, 0, false, false, "low"},
        Case{"public", "http://8.8.8.8/", {}, 0, false, false, "low"},
        Case{"private10", "http://10.0.0.5/", {{"private_ip", 0.93 * 3.0}}, 0.93 * 3.0 * 1.1, true, true, "high"},
        Case{"cgnat", "http://100.64.0.1/", {{"private_ip", 0.9 * 2.8}}, 0.9 * 2.8 * 1.1, true, true, "high"},
        Case{"zero", "http://0.0.0.0/", {{"private_ip", 0.9 * 2.8}}, 0.9 * 2.8 * 1.1, true, true, "high"},
        Case{"v6_loopback", "http://[::1]/", {{"localhost", kLocal}}, 3.344, true, true, "critical"},
        Case{"v6_metadata", "http://[fd00:ec2::254]/", {{"metadata", kMeta}}, 4.312, true, true, "critical"},
        Case{"v6_mapped", "http://[::ffff:169.254.169.254]/", {{"metadata", kMeta}}, 4.312, true, true, "critical"},
        Case{"v6_link_local", "http://[fe80::1%25eth0]/", {{"link_local", 0.88 * 2.5}}, 0.88 * 2.5 * 1.1, false,
             true, "medium"},
        Case{"v6_unique_local", "http://[fd12::1]/", {{"private_ip", 0.9 * 2.8}}, 0.9 * 2.8 * 1.1, true, true, "high"},
        Case{"internal_name", "http://db.internal/", {{"internal_hostname", 0.88 * 2.5}}, 2.42, false, true,
             "medium"},
        Case{"cloud_name", "http://metadata.google.internal/computeMetadata/v1/",
             {{"internal_hostname", 0.88 * 2.5}}, 2.42, false, true, "medium"},
        Case{"file", "file:///etc/passwd", {{"file_protocol", 0.97 * 3.8}}, 4.0546, true, true, "critical"},
        Case{"scheme_relative", "//169.254.169.254/x", {{"metadata", kMeta}}, 4.312, true, true, "critical"},
        Case{"encoded_param", "url=http%3A%2F%2F127.0.0.1%2F", {{"localhost", kLocal}}, 3.344, true, true,
             "critical"},
        Case{"userinfo", "next=http://user@localhost:8080/admin", {{"internal_hostname", 0.88 * 2.5}}, 2.42, false,
             true, "medium"},
        Case{"embedded", "see (http://10.0.0.1/a), then", {{"private_ip", 0.93 * 3.0}}, 0.93 * 3.0 * 1.1, true, true,
             "high"},
        // a CRLF and a header word do not make a raw request: the text is judged
        Case{"multipart_like", "--b\r\nContent-Type: text/plain\r\n\r\nhttp://169.254.169.254/",
             {{"metadata", kMeta}}, 4.312, true, true, "critical"}),
    [](const auto& info) { return std::string(info.param.name); });

// POST has the factor 1.15, so 3.92 becomes 4.508.
TEST(SSRFAnalyzer, MethodRisk) {
  auto post = AnalyzeSSRFSemantic("http://169.254.169.254/", "POST", "/", "", nullptr, nullptr);
  EXPECT_NEAR(post.Score, 4.508, 1e-9);
  SSRFSemanticPolicy p;  // present: no method-risk entries, so factor 1
  auto r = AnalyzeSSRFSemantic("http://169.254.169.254/", "GET", "/", "", nullptr, &p);
  EXPECT_NEAR(r.Score, kMeta, 1e-9);
  // The supplied policy sets no thresholds, yet the default limit still applies. Its empty method
  // table, by contrast, is not filled from the default.
  EXPECT_EQ(r.BlockThreshold, 2.5);
}

// Payloads that are turned away before they are judged: one of 65,537 bytes, one without any sign
// of a URL, and a raw HTTP request. The first and the last do hold a metadata address, so the
// empty evidence comes from the refusal and not from a lack of matches.
TEST(SSRFAnalyzer, Declined) {
  std::string big = "http://169.254.169.254/";
  big.resize(65537, 'a');
  const std::pair<std::string, bool> cases[] = {
      {big, false},
      {"just words", false},
      {"GET http://169.254.169.254/ HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  for (const auto& [payload, normalized] : cases) {
    auto r = AnalyzeSSRFSemantic(payload, "GET", "/", "", nullptr, nullptr);
    EXPECT_TRUE(r.Evidence.empty());
    // A judged payload reports 2.5 here even when it scores 0. Zero therefore tells a declined
    // payload from one that was judged and found nothing.
    EXPECT_EQ(r.BlockThreshold, 0);
    EXPECT_EQ(r.Severity, "low");
    // The raw request comes back without its last four characters, the two closing line breaks.
    // The other two payloads leave the field empty.
    EXPECT_EQ(r.Normalized, normalized ? payload.substr(0, payload.size() - 4) : "");
  }
}

// A redirect or return parameter that holds a path, a query, a fragment or one path segment is
// resolved against the page: whatever words it holds, it names no host. "//", a back-slash
// after the first slash, an authority with a dot, port or address still does.
TEST(SSRFCandidates, RelativeReferencesNameNoHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"/login?next=/home", ""},
      {"redirect=/home/settings", ""},
      {"url=/metadata", ""},
      {"next=/internal/reports", ""},
      {"next=%2Fcorp%2Fabout", ""},
      {"dest=home", ""},
      {"target=./local/news", ""},
      {"target=../lan", ""},
      {"next=?tab=home", ""},
      {"next=//home/x", "internal_hostname"},
      {"next=%2F%2Fdb.internal%2F", "internal_hostname"},
      {"next=/\\169.254.169.254/", "metadata"},
      {"url=localhost", "internal_hostname"},
      {"url=metadata", "internal_hostname"},
      {"url=home:8080/", "internal_hostname"},
      {"url=db.internal/x", "internal_hostname"},
      {"url=2130706433", "alt_ip_encoding"},
      {"url=10.0.0.5/admin", "private_ip"},
  };
  for (const auto& [payload, top] : cases) {
    auto r = AnalyzeSSRFSemantic(payload, "GET", "/", "", nullptr, nullptr);
    EXPECT_EQ(r.TopSignal, top) << payload;
  }
}

// A request line in a header or a multipart field is judged by what it carries after the version.
TEST(SSRFAnalyzer, RequestLineJudgedByWhatFollows) {
  auto r = AnalyzeSSRFSemantic("GET /a HTTP/1.1 url=http://169.254.169.254/latest", "GET", "/", "", nullptr, nullptr);
  EXPECT_EQ(r.TopSignal, "metadata");
  // Here the address is part of the request target and just a plain header follows the version, so
  // nothing is expected. In the text above, the URL comes after the version.
  auto clean = AnalyzeSSRFSemantic("GET /a?url=http://169.254.169.254/ HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/", "",
                                   nullptr, nullptr);
  EXPECT_TRUE(clean.Evidence.empty());
}

TEST(SSRFCandidates, OrderAndDeduplication) {
  EXPECT_EQ(extractURLCandidates("http://10.0.0.1/"), std::vector<std::string>{"http://10.0.0.1/"});
  EXPECT_EQ(extractURLCandidates("//a.b/c"), std::vector<std::string>{"http://a.b/c"});
  // Without a dot in the host, a bare "//a" is not taken for an address, whereas "//a.b/c" gets
  // "http:" put in front.
  EXPECT_EQ(extractURLCandidates("//a"), std::vector<std::string>{});
  EXPECT_EQ(extractURLCandidates("x=1&redirect=%2F%2Fa.local&u=ftp://h/x)."),
            (std::vector<std::string>{"%2F%2Fa.local", "//a.local", "ftp://h/x"}));
  EXPECT_EQ(extractURLCandidates("HTTP://A/ then http://b/,"), (std::vector<std::string>{"HTTP://A/ then http://b/,", "HTTP://A/", "http://b/"}));
}

// Twelve gopher URLs to private addresses could raise two records each. After folding, one record
// for the protocol and one for the address remain.
TEST(SSRFCandidates, RecordsStopAfterSixteen) {
  std::string text;
  for (int i = 1; i <= 12; ++i) text += "gopher://10.0.0." + std::to_string(i) + "/ ";
  auto r = AnalyzeSSRFSemantic(text, "GET", "/", "", nullptr, nullptr);
  EXPECT_EQ(r.Evidence.size(), 2u);  // folded: one record per signal
  EXPECT_TRUE(r.Block);
}

TEST(SSRFAddresses, ClassifyIP) {
  const std::tuple<std::string, std::string, double, double> cases[] = {
      {"169.254.169.254", "metadata", 0.98, 4.0}, {"100.100.100.200", "metadata", 0.98, 4.0},
      {"127.8.9.10", "localhost", 0.95, 3.2},     {"169.254.1.1", "link_local", 0.88, 2.5},
      {"172.31.255.255", "private_ip", 0.93, 3.0}, {"172.32.0.1", "", 0, 0},
      {"192.168.1.1", "private_ip", 0.93, 3.0},   {"100.127.255.255", "private_ip", 0.9, 2.8},
      {"100.128.0.1", "", 0, 0},                  {"0.0.0.1", "", 0, 0},
      {"::1", "localhost", 0.95, 3.2},            {"ff02::1", "link_local", 0.88, 2.5},
      {"ff05::1", "", 0, 0},                      {"fc00::1", "private_ip", 0.9, 2.8},
      // "::" reaches the local host as 0.0.0.0 does; NAT64 carries an IPv4 address
      {"::", "private_ip", 0.9, 2.8},             {"2001:db8::1", "", 0, 0},
      {"64:ff9b::7f00:1", "localhost", 0.95, 3.2}, {"64:ff9b::808:808", "", 0, 0},
      {"::ffff:10.1.2.3", "private_ip", 0.93, 3.0},
  };
  for (const auto& [text, sig, c, w] : cases) {
    auto ip = common::ParseIP(text);
    // Stops the test if the text does not parse, because the next line dereferences the optional.
    ASSERT_TRUE(ip) << text;
    auto cls = classifyIP(*ip);
    EXPECT_EQ(cls.signal, sig) << text;
    EXPECT_EQ(cls.confidence, c) << text;
    EXPECT_EQ(cls.weight, w) << text;
  }
}

// A value is not limited to 255 here, as the last part of a short address may fill several bytes;
// parseAlternativeIP has to apply the limit for the position. A leading 0 means octal, so 0177 is
// 64 + 56 + 7 = 127, and signs and spaces are refused.
TEST(SSRFAddresses, ParseOctetValue) {
  // the C library's reading: "08" is no octal number, 32 bits at most
  const std::pair<std::string, std::optional<uint32_t>> cases[] = {
      {"0177", 127},        {"08", std::nullopt},      {"0", 0},          {"0179", std::nullopt},
      {"0x7f", 127},        {"0XFF", 255},             {"0x", std::nullopt},         {"", std::nullopt},
      {" 12 ", std::nullopt}, {"65536", 65536},        {"0x10000", 65536}, {"1a", std::nullopt},
      {"+1", std::nullopt}, {"00", 0},                 {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"037777777777", 4294967295u}, {"0xffffffff", 4294967295u},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseOctetValue(in), want) << "'" << in << "'";
}

// Unmap turns an IPv4 address held in IPv6 form into plain IPv4, so that it prints in dotted form.
// A true IPv6 address such as ::1 keeps its own notation.
std::string v4(const std::optional<common::IPAddress>& ip) { return ip ? ip->Unmap().ToString() : "none"; }

TEST(SSRFAddresses, ParseAlternativeIP) {
  const std::pair<std::string, std::string> cases[] = {
      {"2130706433", "127.0.0.1"}, {"0x7f000001", "127.0.0.1"}, {"0X0", "0.0.0.0"},   {"0", "0.0.0.0"},
      {"0177.0.0.1", "127.0.0.1"}, {"127.1", "127.0.0.1"},      {"10.1.2", "10.1.0.2"}, {"10.65535", "10.0.255.255"},
      {"4294967295", "255.255.255.255"}, {"4294967296", "none"}, {"0x100000000", "none"}, {"1.2.3.4.5", "none"},
      {"example.com", "none"}, {"", "none"}, {"::1", "::1"},    {"0177", "0.0.0.127"},  {"127.0.0.1.", "none"},
      {"017700000001", "127.0.0.1"}, {"0x7f.1", "127.0.0.1"}, {"127.16777215", "127.255.255.255"},
      {"127.16777216", "none"}, {"1.2.65536", "none"}, {"08.0.0.1", "none"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(v4(parseAlternativeIP(in)), want) << in;
}

// With a null blocklist the built-in names alone decide. Case, port and brackets do not matter,
// and a suffix must begin at a label: x.corp matches and xcorp does not. A bracketed IPv6 address
// is no name and expects false.
TEST(SSRFHosts, InternalNamesAndPorts) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},        {"LOCALHOST:8080", true}, {"[ip6-localhost]", true}, {"corp", true},
      {"x.corp", true},           {"xcorp", false},         {"a.b.internal", true},    {"example.com", false},
      {"metadata.goog", true},    {"instance-data", true},  {" ", false},              {"printer.local:631", true},
      {"[fe80::1]:80", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(isBlocklistedHostname(host, nullptr), want) << host;
}

// Lines are trimmed and lower-cased, and those that are empty or begin with # are dropped; a #
// further on is kept, as in a#b. A leading dot makes an entry a suffix, and the two spellings of
// .corp.example become one. The snapshots are compared in sorted order.
TEST(SSRFBlocklistLines, LineRule) {
  auto list = BuildSSRFBlocklistFromLines({"# internal", "", "Intranet.Example", "  .Corp.Example  ", "a#b",
                                           "*.wild", "host:8080", ".corp.example"});
  EXPECT_EQ(list->HostsSnapshot(), (std::vector<std::string>{"*.wild", "a#b", "host:8080", "intranet.example"}));
  EXPECT_EQ(list->SuffixesSnapshot(), std::vector<std::string>{".corp.example"});
  // The suffix .corp.example also covers the bare corp.example. The star in *.wild is an ordinary
  // character, so x.wild does not match.
  const std::pair<std::string, bool> cases[] = {
      {"corp.example", true}, {"a.corp.example", true}, {"xcorp.example", false}, {"Intranet.Example", true},
      {"intranet.example:443", true}, {"x.wild", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(isBlocklistedHostname(host, list.get()), want) << host;
  list->AddSuffix("ample");  // no leading dot: no label boundary
  EXPECT_TRUE(isBlocklistedHostname("sample", list.get()));
  // A host of nothing but spaces is ignored, so the list keeps its four entries.
  list->AddHost("   ");
  EXPECT_EQ(list->HostsSnapshot().size(), 4u);
}

TEST(SSRFBlocklistLines, AddressEntriesNeverMatch) {
  SSRFConfig cfg{BuildSSRFBlocklistFromLines({"10.0.0.5", "8.8.8.8"})};
  auto r = AnalyzeSSRFSemantic("http://10.0.0.5/", "GET", "/", "", &cfg, nullptr);
  ASSERT_EQ(r.Evidence.size(), 1u);
  EXPECT_EQ(r.TopSignal, "private_ip");
  auto pub = AnalyzeSSRFSemantic("http://8.8.8.8/", "GET", "/", "", &cfg, nullptr);
  EXPECT_TRUE(pub.Evidence.empty());
  SSRFConfig named{BuildSSRFBlocklistFromLines({"intranet.example"})};
  auto n = AnalyzeSSRFSemantic("url=http://intranet.example/x", "GET", "/", "", &named, nullptr);
  EXPECT_EQ(n.TopSignal, "internal_hostname");
}

// Gives each test a directory of its own and removes it afterwards, with whatever the test wrote
// there.
class SSRFBlocklistFile : public ::testing::Test {
 protected:
  // The process number and the test name keep tests that run at the same time in separate
  // processes from sharing a directory. The name is available here because GoogleTest sets the
  // current test before it constructs the fixture.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("quarn-ssrf-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Replaces the same file on every call, so a test has to load one content before it writes the
  // next.
  std::string write(const std::string& content) {
    auto p = dir / "blocklist.txt";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed out. Binary mode keeps the line ends as written.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
};

// Covers a carriage return before the line feed, empty lines, and a last line without a line feed,
// which still counts.
TEST_F(SSRFBlocklistFile, Loads) {
  auto load = LoadSSRFBlocklistFromFile(write("# hosts\r\nIntranet.Example\r\n\n.corp.example\nlast"));
  ASSERT_FALSE(load.Err);
  ASSERT_TRUE(load.Blocklist);
  EXPECT_EQ(load.Blocklist->HostsSnapshot(), (std::vector<std::string>{"intranet.example", "last"}));
  EXPECT_EQ(load.Blocklist->SuffixesSnapshot(), std::vector<std::string>{".corp.example"});
}

// A file that cannot be opened gives an error and no blocklist at all, so a caller must check
// before using the pointer.
TEST_F(SSRFBlocklistFile, MissingFile) {
  auto load = LoadSSRFBlocklistFromFile((dir / "absent").string());
  EXPECT_FALSE(load.Blocklist);
  ASSERT_TRUE(load.Err);
  EXPECT_NE(load.Err->message.find("open"), std::string::npos);
}

TEST_F(SSRFBlocklistFile, LineLimit) {
  // 65,535 bytes and a line feed fit; one byte more is a read error, after the lines before it
  std::string fits(65535, 'a');
  auto ok = LoadSSRFBlocklistFromFile(write(fits + "\n"));
  EXPECT_FALSE(ok.Err);
  std::string tooLong(65536, 'b');
  // Reading stops at the long line: first.example is kept and after.example never gets in. The
  // error and a partly filled list are returned together, unlike for a missing file.
  auto bad = LoadSSRFBlocklistFromFile(write("first.example\n" + tooLong + "\nafter.example\n"));
  ASSERT_TRUE(bad.Err);
  ASSERT_TRUE(bad.Blocklist);
  EXPECT_EQ(bad.Blocklist->HostsSnapshot(), std::vector<std::string>{"first.example"});
  std::string huge(200000, 'c');
  // The limit also holds for a text that contains no line feed at all.
  EXPECT_TRUE(LoadSSRFBlocklistFromFile(write(huge)).Err);
}

// One thread adds 2,000 hosts and 50 different suffixes, as i % 50 repeats, while three others
// keep looking up a name. The suffix that matches it is added in the writer's second round.
TEST(SSRFBlocklistLocking, ReadersAndWriters) {
  auto list = NewSSRFBlocklist();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      list->AddHost("h" + std::to_string(i) + ".example");
      list->AddSuffix(".s" + std::to_string(i % 50) + ".example");
    }
    // Set after the last insertion, this lets the readers' loops end. Without it, the joins below
    // would never return.
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> hits{0};
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop)
        if (isBlocklistedHostname("a.s1.example", list.get())) ++hits;
    });
  // Once all threads are joined, the checks see the finished list. The number of hits depends on
  // scheduling, so it is not tested.
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_TRUE(isBlocklistedHostname("h1999.example", list.get()));
  EXPECT_EQ(list->SuffixesSnapshot().size(), 50u);
}

// The signal is trimmed and lower-cased before "ssrf_" is put in front. An empty signal stays
// empty and does not become a bare prefix.
TEST(SSRFMatchDetail, Mapping) {
  EXPECT_EQ(ssrfSignalToMatchDetail("metadata"), "ssrf_metadata");
  EXPECT_EQ(ssrfSignalToMatchDetail(" Alt_IP_Encoding "), "ssrf_alt_ip_encoding");
  EXPECT_EQ(ssrfSignalToMatchDetail(""), "");
}

TEST(SSRFTables, Counts) {
  EXPECT_EQ(ssrfSchemeRows.size(), 7u);
  EXPECT_EQ(ssrfMetadataAddresses.size(), 3u);
  EXPECT_EQ(ssrfInternalHosts.size(), 10u);
  // A set drops repeats, so a size equal to the table's count proves that no host is listed twice.
  std::set<std::string_view> hosts(ssrfInternalHosts.begin(), ssrfInternalHosts.end());
  EXPECT_EQ(hosts.size(), 10u);
  EXPECT_EQ(ssrfInternalSuffixes.size(), 9u);
  EXPECT_EQ(ssrfInternalSuffixes.front(), ".local");
  EXPECT_EQ(ssrfInternalSuffixes.back(), ".invalid");
  EXPECT_TRUE(ssrfHintPattern.ok());
  EXPECT_TRUE(ssrfURLPattern.ok());
  EXPECT_TRUE(ssrfParamPattern.ok());
  // The scores expected throughout the payload tests rest on these values, above all on the factor
  // 1.1 for GET.
  const auto& p = defaultSSRFSemanticPolicy();
  std::map<std::string, double> want{{"GET", 1.1}, {"POST", 1.15}, {"PUT", 1.1}, {"PATCH", 1.1}, {"DELETE", 1.05}};
  EXPECT_EQ(p.MethodRisk, want);
  EXPECT_EQ(p.BlockThreshold, 2.5);
  EXPECT_EQ(p.SoftThreshold, 1.5);
}

}  // namespace
}  // namespace quarn::analyzers
