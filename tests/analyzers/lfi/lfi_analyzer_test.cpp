/*
 * Checks the path and file inclusion analysis at three levels: the whole verdict of
 * AnalyzeLFISemantic, the collectors and decoders it can be broken down into, and the tables of
 * rows they match. Payloads go in as plain strings, and the tests compare the signals, score,
 * flags and severity that come out. Tests on whole payloads also depend on the gate that decides
 * whether a text is examined, while tests that call a collector directly do not pass through it.
 * Expected strengths are confidence times weight, so a change to a row's numbers shows up here as
 * a changed score.
 */
#include "analyzers/lfi/lfi_analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "analyzers/lfi/lfi_tables.h"

namespace quarn::analyzers {
namespace {

// Maps each signal to confidence times weight, the share it adds to the score. A later record with
// the same signal would replace the earlier one, so the map's size counts distinct signals, not
// records.
std::map<std::string, double> strengths(const std::vector<LFISemanticEvidence>& ev) {
  std::map<std::string, double> out;
  for (const auto& e : ev) out[e.Signal] = e.Confidence * e.Weight;
  return out;
}

// One payload with its full expected verdict. For a GET request the score is the plain sum of the
// strengths: literal_passwd has 2.25 + 1.936 = 4.186, and top names the stronger of the two.
struct Case {
  const char* name;
  std::string payload;
  std::map<std::string, double> signals;
  std::string top;
  double score;
  bool block, soft;
  std::string severity;
};

class LFIEdgeCases : public ::testing::TestWithParam<Case> {};

TEST_P(LFIEdgeCases, Verdict) {
  const Case& c = GetParam();
  auto r = AnalyzeLFISemantic(c.payload, "GET", "/", "", nullptr);
  auto got = strengths(r.Evidence);
  // Equal sizes here, plus every expected signal being found below, mean that no unexpected signal
  // slipped in. ASSERT stops the test at once and prints the map, which shows what was found
  // instead.
  ASSERT_EQ(got.size(), c.signals.size()) << ::testing::PrintToString(got);
  for (const auto& [sig, s] : c.signals) {
    // This has to come before got[sig], because operator[] on a missing key would insert a zero
    // and hide the absence behind a number mismatch.
    ASSERT_TRUE(got.count(sig)) << sig;
    EXPECT_NEAR(got[sig], s, 1e-9) << sig;
  }
  EXPECT_EQ(r.TopSignal, c.top);
  EXPECT_NEAR(r.Score, c.score, 1e-9);
  // Block and Soft are separate flags, not steps of one scale: a score past 3.0 sets both, while
  // 1.936 lies between 1.3 and 3.0 and sets only Soft.
  EXPECT_EQ(r.Block, c.block);
  EXPECT_EQ(r.Soft, c.soft);
  EXPECT_EQ(r.Severity, c.severity);
  // Holds because no row starts or ends with white space. Encoded rows stay encoded as well, so
  // decoding for the match must not leak into Normalized.
  EXPECT_EQ(r.Normalized, c.payload);
  EXPECT_EQ(r.BlockThreshold, 3.0);
  EXPECT_EQ(r.SoftThreshold, 1.3);
}

// These come to 2.25, 1.936, 2.604 and 2.392. The table also uses kLiteral for "windows" and kUnix
// for "sensitive_windows", which have the same strength, so a change to one of those rows alone
// needs a constant of its own.
constexpr double kLiteral = 0.9 * 2.5, kUnix = 0.88 * 2.2, kEncoded = 0.93 * 2.8, kEscape = 0.92 * 2.6;

INSTANTIATE_TEST_SUITE_P(
    Table, LFIEdgeCases,
    ::testing::Values(
        Case{"literal_passwd", "../../etc/passwd", {{"literal", kLiteral}, {"sensitive_unix", kUnix}}, "literal",
             4.186, true, true, "critical"},
        Case{"php_filter", "php://filter/convert.base64-encode/resource=index.php", {{"php_filter", 3.724}},
             "php_filter", 3.724, true, true, "high"},
        Case{"php_filter_chain_convert", "php://filter/convert.iconv.utf8.utf16|convert.base64-decode/resource=x",
             {{"php_filter", 3.724}, {"php_filter_chain", 0.94 * 3.5}}, "php_filter", 3.724 + 0.94 * 3.5, true, true,
             "critical"},
        Case{"php_filter_chain_pipes", "php://filter/read=a|b|c/resource=x",
             {{"php_filter", 3.724}, {"php_filter_chain", 0.94 * 3.5}}, "php_filter", 3.724 + 0.94 * 3.5, true, true,
             "critical"},
        Case{"php_filter_encoded", "php%3a%2f%2ffilter/resource=x", {{"php_filter_encoded", 0.97 * 3.5}},
             "php_filter_encoded", 0.97 * 3.5, true, true, "high"},
        Case{"encoded_passwd", "%2e%2e%2f%2e%2e%2fetc%2fpasswd", {{"encoded", kEncoded}, {"sensitive_unix", kUnix}},
             "encoded", kEncoded + kUnix, true, true, "critical"},
        Case{"param_page", "/index.php?page=..%2f..%2fetc%2fpasswd",
             {{"encoded", kEncoded}, {"sensitive_unix", kUnix}, {"path_escape", kEscape}}, "encoded",
             kEncoded + kUnix + kEscape, true, true, "critical"},
        Case{"param_Page", "/index.php?Page=..%2f..%2fetc%2fpasswd",
             {{"encoded", kEncoded}, {"sensitive_unix", kUnix}, {"path_escape", kEscape}}, "encoded",
             kEncoded + kUnix + kEscape, true, true, "critical"},
        Case{"windows_backslash", "..\\..\\windows\\win.ini", {{"windows", kLiteral}, {"sensitive_windows", kUnix}},
             "windows", kLiteral + kUnix, true, true, "critical"},
        Case{"windows_slash", "../../windows/win.ini", {{"literal", kLiteral}, {"sensitive_windows", kUnix}},
             "literal", kLiteral + kUnix, true, true, "critical"},
        Case{"unc_env", "//fileserver/share/.env", {{"unc_path", 0.88 * 2.6}, {"sensitive_app", 0.88 * 2.2}},
             "unc_path", 0.88 * 2.6 + 0.88 * 2.2, true, true, "critical"},
        Case{"one_record_per_signal", "/etc/passwd and /etc/shadow", {{"sensitive_unix", kUnix}}, "sensitive_unix",
             kUnix, false, true, "medium"},
        Case{"dir_dotdot", "foo/..", {{"normalized", 1.44}}, "normalized", 1.44, false, true, "low"},
        Case{"dotdot_prefix", "..foo", {{"path_escape", kEscape}}, "path_escape", kEscape, false, true, "medium"},
        Case{"double_encoded", "%252e%252e%252fetc%252fpasswd",
             {{"double_encoded", 0.96 * 3.3}, {"sensitive_unix", kUnix}}, "double_encoded", 0.96 * 3.3 + kUnix, true,
             true, "critical"},
        Case{"overlong", "%c0%ae%c0%ae/etc/passwd", {{"unicode", 0.95 * 3.0}, {"sensitive_unix", kUnix}}, "unicode",
             0.95 * 3.0 + kUnix, true, true, "critical"},
        Case{"null_byte", "../x.php%00.jpg", {{"null_byte", 0.95 * 3.2}, {"literal", kLiteral}}, "null_byte",
             0.95 * 3.2 + kLiteral, true, true, "critical"},
        Case{"shortname", "/progra~1/x.ini", {{"shortname", 0.88 * 2.1}}, "shortname", 0.88 * 2.1, false, true,
             "medium"},
        Case{"proc_environ", "/proc/self/environ", {{"sensitive_proc", 0.92 * 2.6}}, "sensitive_proc", 0.92 * 2.6,
             false, true, "medium"},
        Case{"expect", "expect://id", {{"expect", 0.98 * 3.8}}, "expect", 0.98 * 3.8, true, true, "high"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LFIAnalyzer, Declined) {
  // One byte more than 65536. The 16 characters written over the front replace exactly as many, so
  // the length stays 65537, and the text would score 4.186 if it were short enough to be examined.
  std::string big(65537, 'a');
  big.replace(0, 16, "../../etc/passwd");
  auto over = AnalyzeLFISemantic(big, "GET", "/", "", nullptr);
  EXPECT_EQ(over.Payload, big);
  // The payload is handed back unchanged, yet Normalized stays empty, which tells this case apart
  // from the next one, where the trimmed text is still filled in.
  EXPECT_EQ(over.Normalized, "");
  EXPECT_EQ(over.Severity, "low");
  EXPECT_TRUE(over.Evidence.empty());

  auto hello = AnalyzeLFISemantic("  hello ", "GET", "/", "", nullptr);
  EXPECT_EQ(hello.Normalized, "hello");
  EXPECT_EQ(hello.Severity, "low");
  // Zero thresholds mark a result that was never scored. Code that reads them must not compare a
  // score with them, since zero would already reach zero; the flags are what counts.
  EXPECT_EQ(hello.BlockThreshold, 0);
  EXPECT_EQ(hello.SoftThreshold, 0);
  EXPECT_FALSE(hello.Soft);

  // a bare network-share path without any gate trigger is not examined
  auto share = AnalyzeLFISemantic("//fileserver/share/docs", "GET", "/", "", nullptr);
  // The unc_env row of the table has the same share ending in .env and is examined, so there the
  // file name opens the gate and the share then adds its own signal.
  EXPECT_TRUE(share.Evidence.empty());
  EXPECT_EQ(share.BlockThreshold, 0);
}

TEST(LFIAnalyzer, MethodRiskAndLocation) {
  // The lower-case method must find the same factor as "POST": 4.186 * 1.1 = 4.6046. The factor
  // scales the sum, not the single strengths.
  auto r = AnalyzeLFISemantic("../../etc/passwd", "post", "/", "body", nullptr);
  EXPECT_NEAR(r.Score, 4.186 * 1.1, 1e-9);
  for (const auto& e : r.Evidence) EXPECT_EQ(e.Location, "body");
  auto d = AnalyzeLFISemantic("../../etc/passwd", "DELETE", "/", "", nullptr);
  EXPECT_NEAR(d.Score, 4.186 * 1.05, 1e-9);
}

TEST(LFIAnalyzer, StructuralContextIsTheValue) {
  // The value is cut at "&" and decoded before it is judged, so Context shows "../../etc/passwd"
  // without "&x=1". The other parameter adds no record.
  auto ev = collectLFIStructuralEvidence("/index.php?page=..%2f..%2fetc%2fpasswd&x=1", "payload");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Context, "../../etc/passwd");
  // rooted values are cleaned back to the root; unknown names and semicolon pairs are skipped
  EXPECT_TRUE(collectLFIStructuralEvidence("/x?file=/../../etc/passwd", "payload").empty());
  EXPECT_TRUE(collectLFIStructuralEvidence("/x?name=../../etc/passwd", "payload").empty());
  EXPECT_TRUE(collectLFIStructuralEvidence("/x?file=../a;b", "payload").empty());
  // Without a query there is no named parameter to look into, so this collector stays silent on a
  // bare path, although the whole analysis scores the same text through other signals.
  EXPECT_TRUE(collectLFIStructuralEvidence("../../etc/passwd", "payload").empty());
  // three decoding passes for the value (one by the query parser, then up to three more)
  EXPECT_EQ(collectLFIStructuralEvidence("/x?file=%25252e%25252e%25252fx", "payload").size(), 1u);
}

TEST(LFIDecoding, RecursiveDecode) {
  // The number is an upper limit on passes: "%25252e" needs three to become a dot, so two leave
  // "%2e". A malformed escape voids the whole pass, which is why "%2541%zz" keeps even its valid
  // "%25". A plus sign turns into a space, as in form data.
  const std::tuple<std::string, int, std::string> cases[] = {
      {"%252e", 2, "."},     {"%252e", 1, "%2e"},  {"%zz", 2, "%zz"},   {"a+b", 1, "a b"},
      {"%41%", 2, "%41%"},   {"%2541%zz", 2, "%2541%zz"}, {"%25252e", 2, "%2e"}, {"plain", 3, "plain"},
  };
  for (const auto& [in, n, want] : cases) EXPECT_EQ(recursiveDecode(in, n), want) << in << " " << n;
  // The second separator needs two passes, from %255c over %5c to a backslash. Backslashes then
  // become slashes, so later path checks need to know only one separator.
  EXPECT_EQ(decodeForPath("..%5c..%255cwin.ini"), "../../win.ini");
}

// Lax decoders read over-long UTF-8 as the ASCII it spells; a request already decoded once
// carries those bytes.
TEST(LFIDecoding, OverlongForms) {
  // The payload bits spell the character: C0 AF gives 0x2F, a slash, C1 9C gives 0x5C, a
  // backslash, and E0 80 AE gives 0x2E, a dot. The backslash survives here, since turning it into
  // a slash is left to decodeForPath.
  EXPECT_EQ(foldOverlongUTF8("..\xC0\xAF..\xC1\x9C" "x\xE0\x80\xAE"), "../..\\x.");
  // C3 A9 stands for U+00E9 and E0 A4 95 for U+0915. Neither fits in fewer bytes, so folding them
  // would damage ordinary text.
  EXPECT_EQ(foldOverlongUTF8("caf\xC3\xA9 \xE0\xA4\x95"), "caf\xC3\xA9 \xE0\xA4\x95");  // real letters stay
  // Percent decoding has to run before folding, because the over-long bytes appear only once the
  // escapes are gone.
  EXPECT_EQ(decodeForPath("..%c0%af..%c0%afetc%c0%afpasswd"), "../../etc/passwd");
  // The literal is split before "etc" because "e" is a hex digit and the compiler would read it as
  // part of the \xAF escape.
  auto r = AnalyzeLFISemantic("..\xC0\xAF..\xC0\xAF" "etc\xC0\xAF" "passwd", "GET", "/", "", nullptr);
  EXPECT_TRUE(r.Soft) << r.TopSignal;
}

TEST(LFIDecoding, PathEscapesRoot) {
  // The answer depends on where ".." stands, not on the depth reached: "a/../b" and "a/.." count
  // although they stay inside. A text that begins with ".." counts even as "..foo", while "a/..b"
  // and "a/b.." are ordinary names.
  const std::pair<std::string, bool> cases[] = {
      {"..", true},   {"../x", true}, {"a/../b", true}, {"a/..", true},  {"..foo", true},
      {"/etc", false}, {"a..b", false}, {"a/..b", false}, {".", false}, {"a/b..", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(pathEscapesRoot(p), want) << p;
}

TEST(LFIStreamWrappers, FirstRowWinsAndNetworkShares) {
  // Both wrappers are present, but the collector returns one record at most here. The
  // file_protocol row is the last in the table, so php_input comes before it.
  auto ev = collectLFIStreamWrapperEvidence("php://input and file://x", "payload");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Signal, "php_input");
  // The escaped form has a signal of its own and is not reported as the plain wrapper, so the two
  // can carry different strengths.
  ev = collectLFIStreamWrapperEvidence("x=data%3a%2f%2ftext/plain", "payload");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Signal, "data_wrapper_encoded");
  ev = collectLFIStreamWrapperEvidence("path=%5c%5cserver%5cshare", "payload");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Signal, "unc_path");
  // A letter directly before the double slash makes it part of a longer path, unlike the "=" in
  // the case above.
  EXPECT_TRUE(collectLFIStreamWrapperEvidence("x//server/share", "payload").empty());
}

// Relative paths named in sentences and ellipses are no climbs; climbs at the start, after a
// separator or repeated still are.
TEST(LFITraversalRows, SentencesAndClimbs) {
  // Position decides for a single climb: after a space, "../conf.avail" is prose, but after "=" or
  // at the start it counts. Two climbs in a row count after a space too, and so does ".." followed
  // by a semicolon.
  const std::pair<std::string, bool> cases[] = {
      {"add a symlink pointing to ../conf.avail/70-yes-bitmaps.conf", false},
      {"\u201cperl -I ../libpath -c script.pl\u201d - syntax check", false},
      {"name the members...; nothing else changes", false},
      {"warn \"...connected\\n\";", false},
      {"../../etc/passwd", true},
      {"../config.php", true},
      {"page=../secret", true},
      {"/static/../../x", true},
      {"see ../../../etc/passwd", true},
      {"..\\..\\windows\\win.ini", true},
      {"x ..\\..\\boot.ini", true},
      {"/app/..;/admin", true},
  };
  for (const auto& [text, soft] : cases) {
    auto r = AnalyzeLFISemantic(text, "GET", "/", "", nullptr);
    // Only the flag is compared, so a sentence may still leave a weak record as long as its score
    // stays under 1.3.
    EXPECT_EQ(r.Soft, soft) << text << " -> " << r.TopSignal;
  }
}

// A short name is a name of at most six characters, "~", a digit and a path around it; search
// syntax and signed-URL alphabets carry "~" and a digit without one.
TEST(LFITraversalRows, ShortNamesByTheirShape) {
  // The pairs sit on both sides of the rule: "progra" has six characters and "laptops" seven, and
  // "report~2" is short enough but has neither a path nor an extension around it, as "web~1.con"
  // does.
  const std::pair<std::string, bool> cases[] = {
      {"/progra~1/x.ini", true},
      {"c:\\docume~1\\admini~1\\", true},
      {"web~1.con", true},
      {"/global~1.asa", true},
      {"file=c:/progra~1", true},
      {"report~2", false},
      {"laptops~2", false},
      {"\"green shoes\"~5 fuzzy~0.8", false},
      {"irmy~zIg6a11k4kJ4-L9lQ-q~4NEIKB1HbYenAU8dfNh7xq0~UWCIC2W5", false},
      {"the gap is ~2 cm, about ~30.5 mm", false},
  };
  for (const auto& [text, found] : cases) {
    auto r = AnalyzeLFISemantic(text, "GET", "/", "", nullptr);
    bool shortname = false;
    // The whole list is searched because other signals may stand beside or above this one, so
    // TopSignal would not tell.
    for (const auto& e : r.Evidence) shortname = shortname || e.Signal == "shortname";
    EXPECT_EQ(shortname, found) << text;
  }
}

// A "//" after a URL scheme is the URL's authority, not a share; after "=", white space, a
// bare ":" or at the start it still is one.
TEST(LFIStreamWrappers, URLAuthorityIsNoShare) {
  const std::pair<std::string, bool> cases[] = {
      {"see https://example.com/docs/index.html", false},
      {"https://example.github.io/page.html", false},
      {"url=http%3A%2F%2Fexample.com%2Fa.html", false},
      {"svn+ssh://repo.example.org/trunk/.htaccess", false},
      {"AdsBot-Google (+http://www.google.com/adsbot.html)", false},
      {"Feedly/1.0 (.+https://feedly.com/fetcher.html; like FeedFetcher-Google)", false},
      {"x -1://fileserver/share", true},
      {"https://example.com/a.html and \\\\fileserver\\share\\x", true},
      {"file=\\\\fileserver\\share", true},
      {"path: //fileserver/share/.env", true},
      {"a://b x=//fileserver/share", true},
      {"//fileserver/share/.htpasswd", true},
  };
  for (const auto& [text, share] : cases) {
    auto ev = collectLFIStreamWrapperEvidence(text, "payload");
    // The emptiness check comes first because ev[0] on an empty vector is undefined behaviour.
    bool got = !ev.empty() && ev[0].Signal == "unc_path";
    EXPECT_EQ(got, share) << text;
  }
  // and the whole analysis of an ordinary page address stays clean
  auto r = AnalyzeLFISemantic("see https://example.com/docs/index.html", "GET", "/", "", nullptr);
  EXPECT_FALSE(r.Soft) << r.TopSignal;
}

// A value that is a path into the system's tree, or names a configuration, log, credential or
// shell-history file, asks for that file without any "../"; so does the same in base64 or in
// compatibility forms of "." and "/". A sentence that mentions such a path, a route of a site and
// a bare page name do not.
TEST(LFISystemPaths, PathValuesWithoutTraversal) {
  // The second string is the expected TopSignal, empty where nothing may be found. Where several
  // signals fire the strongest is named, so "/etc/passwd%00" expects null_byte at 3.04 and not
  // sensitive_unix at 1.936.
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/issue", "sensitive_unix"},
      {"/etc/passwd%00", "null_byte"},
      {"/proc/cpuinfo", "sensitive_proc"},
      {"/var/adm/lastlog", "sensitive_log"},
      {"/var/log/exim/mainlog", "sensitive_log"},
      {"/usr/local/apache2/logs/error_log", "sensitive_unix"},
      {"/opt/xampp/etc/php.ini", "sensitive_config"},
      {"/apache2/logs/access_log", "sensitive_log"},
      {"admin/access_log", "sensitive_log"},
      {"/root/.ksh_history", "sensitive_unix"},
      {"/.bash_history", "sensitive_unix"},
      {"members/.htpasswd", "sensitive_app"},
      {"c:\\apache\\logs\\error.log", "sensitive_windows"},
      {"c:WINDOWS/system32/", "sensitive_windows"},
      {"/D:\\Program Files\\", "sensitive_windows"},
      {"/Volumes/HD/usr/local/php5/lib/php.ini", "sensitive_unix"},
      {"q=/etc/issue&page=2", "sensitive_unix"},
      {"L2V0Yy9wYXNzd2Q=", "sensitive_unix"},
      {"Li4vLi4vLi4vZXRjL3Bhc3N3ZA==", "literal"},
      {"\xE2\x80\xA5\xEF\xBC\x8F\xE2\x80\xA5\xEF\xBC\x8F" "etc\xEF\xBC\x8F" "passwd", "literal"},
      // honest look-alikes
      {"/home/settings", ""},
      {"/private/photos/605663", ""},
      {"/private/etc/master.passwd", "sensitive_unix"},
      {"/internal/reports", ""},
      {"/windows/download", ""},
      {"/usr/share/doc/tar", ""},
      {"/admin/logs", ""},
      {"config.php", ""},
      {"wp-config.php", ""},
      {"index.php?page=about", ""},
      {".NET", ""},
      // a relative path, hidden or under a directory, names the file from where the application reads
      {".git/config", "sensitive_app"},
      {".htaccess", "sensitive_app"},
      {".env", "sensitive_app"},
      {"etc/passwd", "sensitive_unix"},
      {"var/log/nginx/access.log", "sensitive_log"},
      {".git/HEAD", "sensitive_app"},
      {"images/logo.png", ""},
      {"The default syslog configuration sends these messages to /var/log/syslog and /var/log/auth.log", ""},
      {"This package supplies the master copies of /etc/passwd and /etc/group", ""},
      {"resolvconf \xE3\x83\x91\xE3\x83\x83\xE3\x82\xB1\xE3\x83\xBC\xE3\x82\xB8\xE3\x81\xAF\xE3\x81\x93\xE3\x81\xAE "
       "/etc/resolv.conf \xE3\x82\x92\xE7\xAE\xA1\xE7\x90\x86\xE3\x81\x97\xE3\x81\xBE\xE3\x81\x99", ""},
      {"dGhpcyBpcyBub3QgYSBwYXRo", ""},
  };
  for (const auto& [payload, top] : cases) {
    auto r = AnalyzeLFISemantic(payload, "GET", "/", "", nullptr);
    EXPECT_EQ(r.TopSignal, top) << payload << " " << r.Score;
    if (!top.empty()) {
      // GET has a factor of 1.0, so the path must reach 1.3 on its own strengths, without help
      // from the method.
      EXPECT_TRUE(r.Soft) << payload;
    }
  }
}

// One record per signal however many of its rows match, in the table's order; the relative
// reading adds what only the leading slash completes.
TEST(LFISystemPaths, OneRecordPerSignal) {
  // Order is part of the check: in the second text the log path comes first, yet sensitive_unix
  // leads, because the table's order counts and not the position in the text. ".git/config" and
  // "proc/version/x" lack the leading slash and are found by the relative reading.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/etc/shadow/etc/passwd/proc/version", {"sensitive_unix", "sensitive_proc"}},
      {"/var/log/nginx/x/etc/hosts/var/log/syslog", {"sensitive_unix", "sensitive_log"}},
      {"x/.env/.git/config", {"sensitive_app"}},
      {".git/config", {"sensitive_app"}},
      {"proc/version/x", {"sensitive_proc"}},
      {"images/logo.png", {}},
  };
  for (const auto& [text, want] : cases) {
    std::vector<std::string> got;
    for (const auto& e : collectLFISensitivePathEvidence(text, "payload")) got.push_back(e.Signal);
    EXPECT_EQ(got, want) << text;
  }
}

TEST(LFIMatchDetail, Mapping) {
  EXPECT_EQ(lfiSignalToMatchDetail("php_filter"), "lfi_php_filter");
  // Trimming and lower-casing come before the prefix, so differently written names lead to one
  // detail string.
  EXPECT_EQ(lfiSignalToMatchDetail(" Sensitive_Unix "), "lfi_sensitive_unix");
  // An empty signal must not turn into a bare "lfi_", which would look like a match.
  EXPECT_EQ(lfiSignalToMatchDetail(""), "");
}

TEST(LFIDefaults, Policy) {
  // The calls above that pass nullptr as their last argument were held to these same thresholds
  // and factors, so changing a default also means reworking the scores expected there.
  const auto& p = defaultLFISemanticPolicy();
  EXPECT_EQ(p.BlockThreshold, 3.0);
  EXPECT_EQ(p.SoftThreshold, 1.3);
  std::map<std::string, double> want{{"GET", 1.0}, {"POST", 1.1}, {"PUT", 1.1}, {"PATCH", 1.1}, {"DELETE", 1.05}};
  // Comparing the whole map also catches a method that was added, not just a changed factor.
  EXPECT_EQ(p.MethodRisk, want);
}

TEST(LFITables, Counts) {
  // Row order decides which wrapper is reported, so besides the size the first, tenth and last
  // rows are pinned. Inserting a row in between shifts these indexes.
  EXPECT_EQ(lfiStreamWrappers.size(), 18u);
  EXPECT_EQ(lfiStreamWrappers[0].needle, "php://filter");
  EXPECT_EQ(lfiStreamWrappers[9].needle, "zip://");
  EXPECT_EQ(lfiStreamWrappers[17].signal, "file_protocol");
  EXPECT_EQ(lfiTraversalPatterns.size(), 33u);
  EXPECT_EQ(lfiSensitivePaths.size(), 66u);
  std::map<std::string_view, int> perSignal;
  for (const auto& r : lfiSensitivePaths) ++perSignal[r.signal];
  // The six counts add up to the 66 rows above. A new row must raise both its own count and that
  // total.
  std::map<std::string_view, int> want{{"sensitive_unix", 10},  {"sensitive_proc", 12}, {"sensitive_log", 8},
                                       {"sensitive_config", 4}, {"sensitive_app", 19},  {"sensitive_windows", 13}};
  EXPECT_EQ(perSignal, want);
  EXPECT_EQ(lfiPathParamNames.size(), 24u);
  // every sensitive row is reachable through the gate, but for the package manifests
  for (const auto& r : lfiSensitivePaths) {
    if (r.needle == "/composer.json" || r.needle == "/package.json") continue;
    // A needle the gate does not know would be found only when something else in the payload
    // opened it. The "x" in front keeps the needle from standing at the start of the text, so the
    // hint cannot rely on that position.
    EXPECT_TRUE(hasLFIHint(std::string("x") + std::string(r.needle))) << r.needle;
  }
  std::set<std::string_view> signals;
  for (const auto& r : lfiTraversalPatterns) {
    // RE2 does not throw on a bad pattern; the object just reports ok() as false and matches
    // nothing, so without this check a typing error would silently disable a row.
    EXPECT_TRUE(r.pattern->ok());
    signals.insert(r.signal);
  }
  EXPECT_EQ(signals.size(), 9u);
  EXPECT_TRUE(lfiTraversalSegmentPattern.ok());
  EXPECT_TRUE(lfiNetworkSharePattern.ok());
}

}  // namespace
}  // namespace quarn::analyzers

namespace quarn::analyzers {
namespace {

// The rows are matched in one pass; the result must equal trying every row on its own.
TEST(LFITraversalRows, OnePassEqualsRowByRow) {
  // Each text packs many spellings close together, so that several rows match at once and overlap,
  // which is where a combined matcher could differ from single ones. The last text checks the
  // empty result.
  const std::string texts[] = {
      "../..\\....//....\\\\.../.\\..;/..\\.%2e%2e/..%2f..%5c%2f..%2f%5c..%5c",
      "%252e%252e%252f%252e%252e/%252e%252e%255c%c0%ae%c0%af%c0%2e%c0%2f%e0%80%af%e0%40%ae",
      "%C1%1C%c1%5c%c0%5c%c1%9c%U002E%u2215%u2216%uff0e/;/..;~1%00",
      "nothing here",
  };
  for (const auto& t : texts) {
    std::string lower = t;
    // The cast is needed because tolower on a negative char is undefined. The collector below gets
    // the text unchanged, so upper-case escapes such as %C1%1C must count there just as they do in
    // this lowered copy.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> want;
    for (const auto& row : lfiTraversalPatterns) {
      // Skipping signals already taken gives one entry each, placed by the first row that matches,
      // which is the order the collector has to reproduce.
      if (std::find(want.begin(), want.end(), row.signal) != want.end()) continue;
      if (RE2::PartialMatch(lower, **row.pattern)) want.emplace_back(row.signal);
    }
    std::vector<std::string> got;
    for (const auto& e : collectLFIPatternEvidence(t, "payload")) got.push_back(e.Signal);
    EXPECT_EQ(got, want) << t;
  }
}

}  // namespace
}  // namespace quarn::analyzers
