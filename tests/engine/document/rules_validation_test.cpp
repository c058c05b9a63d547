// Validation of a rules document: one failing document per check with its exact message,
// documents that pass, and the sections the lenient parse would drop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <string>

#include "engine/document/quote.h"
#include "engine/document/rules_parse.h"
#include "engine/document/rules_validation.h"
#include "engine/rules/rules_document.h"

namespace quarn::engine {
namespace {

// Set during static initialization, so the bot lists come from the fixtures whichever test here is
// the first to parse. It does not rely on another test file having set the variables.
const bool kValidationFixtureLists = [] {
  ::setenv("QUARN_UA_BAD_BOT_FILE", QUARN_SOURCE_DIR "/tests/fixtures/document/bot.txt", 1);
  ::setenv("QUARN_JA3_BLACKLIST_FILE", QUARN_SOURCE_DIR "/tests/fixtures/document/ja3.txt", 1);
  return true;
}();

const std::string kKey64(64, 'a');

// The body is pasted in as it stands, without escaping. It may hold several entries separated by
// commas, which lets a test choose the position that a message must name.
std::string exceptionDoc(const std::string& body) { return R"({"path_exceptions":[)" + body + "]}"; }

// Builds n small valid entries, /p0 to /p(n-1). With 51 only the limit on the count can fail, and
// 50 is used among the accepted documents as the largest allowed number.
std::string manyExceptions(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) {
    // The comma goes before each entry but the first, since a trailing comma would be refused as
    // broken JSON before the count is looked at.
    if (i) list += ',';
    list += R"({"path":"/p)" + std::to_string(i) + R"("})";
  }
  return exceptionDoc(list);
}

// A document that must be refused, with the whole message expected for it.
struct FailCase {
  // Printed when a case fails, to find the check concerned; the validator never sees it. Numbers
  // from 100 up mark three groups: 100 for content the lenient parse would drop, 101 for documents
  // the parse itself refuses, and 102 for login protection times out of range.
  int check;
  // A document must switch on what it tests where the check depends on it. The l7_flood cases set
  // enabled to true, because a disabled section with max_requests 0 is accepted.
  std::string doc;
  std::string message;
};

class ValidateFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(ValidateFails, WithTheExactMessage) {
  auto st = ValidateRulesJSON(GetParam().doc);
  // Fatal, because the error read next exists only when the document was refused.
  ASSERT_FALSE(st) << "check " << GetParam().check << " accepted " << GetParam().doc;
  EXPECT_EQ(st.error().message, GetParam().message) << "check " << GetParam().check;
}

// The tail shared by the key field messages of block_policy and l7_flood; both sections accept the
// same names.
const std::string kHint = " (allowed: remote_addr, user_agent, host, request_id, or header:Header-Name)";

// Many values sit one step past a limit: 10000 for 9999, 604801 seconds for 7 days, 1025M for 1G,
// and "/" plus 500 letters for a path of 500. Check 3 fails because a missing block is read as 0,
// and 50 is greater. In check 12, 9999999999G overflows 64 bits and is capped, so it is still
// found too large instead of wrapping to a small number. Check 48 covers size strings that read as
// 0, "0" among them. The bad AES keys differ in kind: one has 64 characters but ends in g, others
// have the wrong length.
INSTANTIATE_TEST_SUITE_P(
    OnePerCheck, ValidateFails,
    ::testing::Values(
        FailCase{1, R"({"thresholds":{"block":150,"log":-1}})", "thresholds.log must be 0–9999"},
        FailCase{1, R"({"thresholds":{"block":150,"log":10000}})", "thresholds.log must be 0–9999"},
        FailCase{2, R"({"thresholds":{"block":10000,"log":80}})", "thresholds.block must be 0–9999"},
        FailCase{3, R"({"thresholds":{"log":50}})", "thresholds.log must not be greater than thresholds.block"},
        FailCase{4, R"({"block_policy":{"block_after_n_blocks":1000}})",
                 "block_policy.block_after_n_blocks must be 1–999"},
        FailCase{5, R"({"block_policy":{"block_duration_sec":604801}})",
                 "block_policy.block_duration_sec must be 1–604800 (max 7 days)"},
        FailCase{6, R"({"block_policy":{"key_fields":["remote_addr"," cookie "]}})",
                 "block_policy.key_fields: field not supported: \"cookie\"" + kHint},
        FailCase{6, R"({"block_policy":{"key_fields":["header: "]}})",
                 "block_policy.key_fields: field not supported: \"header:\"" + kHint},
        FailCase{6, R"({"block_policy":{"key_fields":["Header:X"]}})",
                 "block_policy.key_fields: field not supported: \"Header:X\"" + kHint},
        FailCase{7, R"({"categories":{"SQLi":{"base_score":1000,"sensitivity":1,"confidence":1}}})",
                 "categories.SQLi.base_score must be 0–999"},
        FailCase{8, R"({"categories":{"XSS":{"base_score":150,"sensitivity":0,"confidence":0.5}}})",
                 "categories.XSS.sensitivity must be 1–3 (same as project sensitivity: 1=safe, 2=balanced, "
                 "3=aggressive)"},
        FailCase{9, R"({"categories":{"RCE":{"base_score":1,"sensitivity":3,"confidence":1.01}}})",
                 "categories.RCE.confidence must be 0–1"},
        FailCase{10, R"({"request_body_limit":"2G"})", "request_body_limit max 1G"},
        FailCase{10, R"({"request_body_limit":99999999999})", "request_body_limit max 1G"},
        FailCase{11, R"({"request_body_in_memory_limit":"1025M"})", "request_body_in_memory_limit max 1G"},
        FailCase{12, R"({"response_body_limit":"9999999999G"})", "response_body_limit max 1G"},
        FailCase{13, R"({"bot_protection":{"mode":"Block"}})",
                 "bot_protection.mode must be one of: off, log, block, score"},
        FailCase{14, R"({"bot_protection":{"base_score":1000}})", "bot_protection.base_score must be 0–999"},
        FailCase{15, R"({"geo":{"block_countries":["us"," USA "]}})",
                 "geo.block_countries: invalid country code (ISO 3166-1 alpha-2): \"USA\""},
        FailCase{16, R"({"geo":{"allow_countries":["XX"]}})",
                 "geo.allow_countries: invalid country code (ISO 3166-1 alpha-2): \"XX\""},
        FailCase{17, R"({"geo":{"block_ips":["1.2.3.4","1.2.3"]}})",
                 "geo.block_ips: not a valid IP or CIDR: \"1.2.3\" (e.g. 1.2.3.4, 10.0.0.0/8)"},
        FailCase{18, R"({"geo":{"allow_ips":[" 10.0.0.0/33"]}})",
                 "geo.allow_ips: not a valid IP or CIDR: \" 10.0.0.0/33\" (e.g. 1.2.3.4, 10.0.0.0/8)"},
        FailCase{19, R"({"l7_flood":{"enabled":true,"max_requests":0,"window_sec":60}})",
                 "l7_flood.max_requests must be 1–100000"},
        FailCase{20, R"({"l7_flood":{"enabled":true,"max_requests":10,"window_sec":86401}})",
                 "l7_flood.window_sec must be 1–86400 (max 24 hours)"},
        FailCase{21, R"({"l7_flood":{"enabled":true,"max_requests":10,"window_sec":60,"key_fields":["ip"]}})",
                 "l7_flood.key_fields: field not supported: \"ip\"" + kHint},
        FailCase{22, R"({"siem":{"enabled":false,"webhook_url":"ftp://example.test/x"}})",
                 "siem.webhook_url must be a valid URL (http or https)"},
        FailCase{22, R"({"siem":{"webhook_url":"not a url"}})", "siem.webhook_url must be a valid URL (http or https)"},
        FailCase{23, R"({"semantic_policies":{"xss":{"block_threshold":101}}})",
                 "semantic_policies.xss.block_threshold must be 0–100"},
        FailCase{24, R"({"semantic_policies":{"cmd":{"soft_threshold":-1}}})",
                 "semantic_policies.cmd.soft_threshold must be 0–100"},
        FailCase{25, R"({"semantic_policies":{"sql":{"block_threshold":2.0,"soft_threshold":3.0}}})",
                 "semantic_policies.sql.soft_threshold must not exceed block_threshold"},
        FailCase{26, R"({"semantic_policies":{"php":{"method_risk":{"POST":10.5}}}})",
                 "semantic_policies.php.method_risk.POST must be 0–10"},
        FailCase{27, R"({"semantic_policies":{"python":{"method_threshold":{"GET":{"block":200}}}}})",
                 "semantic_policies.python.method_threshold.GET.block must be 0–100"},
        FailCase{28, R"({"semantic_policies":{"lfi":{"method_threshold":{"PUT":{"soft":-0.5}}}}})",
                 "semantic_policies.lfi.method_threshold.PUT.soft must be 0–100"},
        FailCase{29, R"({"semantic_policies":{"ssrf":{"route_threshold":{"/api":{"block":-1}}}}})",
                 "semantic_policies.ssrf.route_threshold./api.block must be 0–100"},
        FailCase{30, R"({"semantic_policies":{"java":{"route_threshold":{"/j":{"soft":101}}}}})",
                 "semantic_policies.java.route_threshold./j.soft must be 0–100"},
        FailCase{31, manyExceptions(51), "path_exceptions: max 50 exceptions allowed (got 51)"},
        FailCase{32, exceptionDoc(R"({"path":""})"), "path_exceptions[0].path must not be empty"},
        FailCase{33, exceptionDoc(R"({"path":"/)" + std::string(500, 'a') + R"("})"),
                 "path_exceptions[0].path too long (max 500 chars)"},
        FailCase{34, exceptionDoc(R"({"path":"(","match":"regex"})"),
                 "path_exceptions[0].path invalid regex: missing ): ("},
        FailCase{35, exceptionDoc(R"({"path":"/a","match":"Prefix"})"),
                 "path_exceptions[0].match must be 'prefix', 'exact', or 'regex' (got \"Prefix\")"},
        FailCase{36, exceptionDoc(R"({"path":"/a","ip_rules":{"mode":"deny","ips":["1.2.3.4"]}})"),
                 "path_exceptions[0].ip_rules.mode must be 'allowlist' or 'blocklist'"},
        FailCase{37, exceptionDoc(R"({"path":"/a","ip_rules":{"mode":"allowlist","ips":[]}})"),
                 "path_exceptions[0].ip_rules.ips must not be empty when ip_rules is set"},
        FailCase{38, exceptionDoc(R"({"path":"/a","body_size_limit":-1})"),
                 "path_exceptions[0].body_size_limit must be >= 0"},
        FailCase{39, exceptionDoc(R"({"path":"/a","login_protection":{"enabled":true,"window_sec":60}})"),
                 "path_exceptions[0].login_protection.max_attempts must be > 0"},
        FailCase{40, exceptionDoc(R"({"path":"/a","login_protection":{"enabled":true,"max_attempts":3}})"),
                 "path_exceptions[0].login_protection.window_sec must be > 0"},
        FailCase{41, exceptionDoc(R"({"path":"/a","field_rules":[{"field":"a","action":"mask"},{"action":"mask"}]})"),
                 "path_exceptions[0].field_rules[1].field must not be empty"},
        FailCase{42, exceptionDoc(R"({"path":"/a","field_rules":[{"field":"a","action":"drop"}]})"),
                 "path_exceptions[0].field_rules[0].action must be 'mask', 'encrypt_aes', or 'decrypt_aes'"},
        FailCase{43,
                 exceptionDoc(R"({"path":"/a","field_rules":[{"field":"a","action":"encrypt_aes","aes_key":")" +
                              std::string(63, 'a') + R"(g"}]})"),
                 "path_exceptions[0].field_rules[0].aes_key must be 64 hex chars (AES-256)"},
        FailCase{44, exceptionDoc(R"({"path":"/a","response_decrypt_aes":"abc"})"),
                 "path_exceptions[0].response_decrypt_aes must be 64 hex chars (AES-256)"},
        FailCase{45, exceptionDoc(R"({"path":"/a","response_field_rules":[{"action":"decrypt_aes"}]})"),
                 "path_exceptions[0].response_field_rules[0].field must not be empty"},
        FailCase{46, exceptionDoc(R"({"path":"/a","response_field_rules":[{"field":"x","action":"Decrypt_AES"}]})"),
                 "path_exceptions[0].response_field_rules[0].action must be 'decrypt_aes'"},
        FailCase{47,
                 exceptionDoc(R"({"path":"/a","response_field_rules":[{"field":"x","action":"decrypt_aes","aes_key":")" +
                              std::string(65, 'F') + R"("}]})"),
                 "path_exceptions[0].response_field_rules[0].aes_key must be 64 hex chars (AES-256)"},
        FailCase{48, R"({"request_body_limit":"abc"})", "request_body_limit: invalid format (e.g. 1M, 512K, 128K)"},
        FailCase{48, R"({"response_body_limit":"1KB"})", "response_body_limit: invalid format (e.g. 1M, 512K, 128K)"},
        FailCase{48, R"({"request_body_in_memory_limit":"0"})",
                 "request_body_in_memory_limit: invalid format (e.g. 1M, 512K, 128K)"},
        // Mend: sections and entries the agent-side parse drops are named instead of passing.
        FailCase{100, R"({"thresholds":"high"})", "thresholds: cannot use string as an object"},
        FailCase{100, R"({"block_policy":{"block_after_n_blocks":2.5}})",
                 "block_policy.block_after_n_blocks: cannot use number 2.5 as an integer"},
        FailCase{100, R"({"geo":{"allow_ips":"10.0.0.1"}})", "geo.allow_ips: cannot use string as an array"},
        FailCase{100, exceptionDoc(R"({"path":"/a","ip_rules":{"mode":"allowlist","ips":["1.2.3.4"]}},{"path":"/b","body_size_limit":"1M"})"),
                 "path_exceptions[1].body_size_limit: cannot use string as an integer"},
        FailCase{100, R"({"path_exceptions":{"path":"/a"}})", "path_exceptions: cannot use object as an array"},
        FailCase{100, R"({"bot_protection":{"ua_blocklist":["curl","bad(bot"]}})",
                 "bot_protection.ua_blocklist: invalid pattern \"bad(bot\": missing ): bad(bot"},
        FailCase{100, R"({"siem":{"enabled":"yes"}})", "siem.enabled: cannot use string as a boolean"},
        // Mend: a login window or lock-out too long for the clock switched the protection off.
        FailCase{102,
                 exceptionDoc(R"({"path":"/a","login_protection":{"enabled":true,"max_attempts":3,"window_sec":86401}})"),
                 "path_exceptions[0].login_protection.window_sec must be 1–86400 (max 24 hours)"},
        FailCase{102,
                 exceptionDoc(R"({"path":"/a","login_protection":{"enabled":true,"max_attempts":3,"window_sec":60,)"
                              R"("lockout_sec":10000000000}})"),
                 "path_exceptions[0].login_protection.lockout_sec must be 0–604800 (max 7 days)"},
        FailCase{102,
                 exceptionDoc(R"({"path":"/a","login_protection":{"enabled":true,"max_attempts":3,"window_sec":60,)"
                              R"("lockout_sec":-5}})"),
                 "path_exceptions[0].login_protection.lockout_sec must be 0–604800 (max 7 days)"},
        FailCase{101, R"({"categories":[]})", "rules_json invalid: categories: cannot use array as an object"},
        FailCase{101, R"([])", "rules_json invalid: rules document must be a JSON object, got array"}));

// The reader's own wording is left open. The test fixes only the prefix and, by the length check,
// that some explanation follows it.
TEST(ValidateFails, BrokenJSONIsWrappedWithTheReadersMessage) {
  auto st = ValidateRulesJSON("{");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("rules_json invalid: ", 0), 0u) << st.error().message;
  EXPECT_GT(st.error().message.size(), std::string("rules_json invalid: ").size());
}

// The parse sorts the exact /b to the front, so the failing /a is at sorted index 1. The recorded
// document positions are {1, 0}, and index 1 leads back to 0, the number the user can find in the
// text. The match names are case-sensitive, which is why "Regex" fails.
TEST(ValidateFails, PathExceptionIsNamedByItsDocumentPosition) {
  // Sorted, the exact entry comes first; the message still names the entry as written.
  auto st = ValidateRulesJSON(exceptionDoc(R"({"path":"/a","match":"Regex"},{"path":"/b","match":"exact"})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "path_exceptions[0].match must be 'prefix', 'exact', or 'regex' (got \"Regex\")");
}

// Validation stops at one message, and the order of the checks decides which, not the order in the
// document. The bad size is written first and would be refused by itself, but the thresholds are
// checked earlier, and log 2 is greater than block 1.
TEST(ValidateFails, FirstFailingCheckWins) {
  auto st = ValidateRulesJSON(R"({"request_body_limit":"abc","thresholds":{"block":1,"log":2}})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "thresholds.log must not be greater than thresholds.block");
}

// The parameter is a std::string and not a char pointer because some documents are built at run
// time.
class ValidatePasses : public ::testing::TestWithParam<std::string> {};

TEST_P(ValidatePasses, Accepted) {
  auto st = ValidateRulesJSON(GetParam());
  // The streamed part is evaluated only when the expectation fails, so error() is not called on an
  // accepted document.
  EXPECT_TRUE(st) << GetParam() << " -> " << st.error().message;
}

// These mark where the checks stay lenient. Empty text is accepted, though "{" is not. Zeros pass
// in block_policy despite ranges that start at 1. A category outside the known names may hold any
// of the odd numbers shown. Body limits of true, -5 or "" pass, and 1G is still within the
// maximum. A soft threshold of 3.0 passes beside a block threshold of 0, as the two are not
// compared then. Login times are tried at both ends: a window of 1 and 86400 seconds, a lock-out
// of 0 and 604800.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidatePasses,
    ::testing::Values(
        std::string(), std::string("{}"), std::string("null"), DefaultRulesJSON(),
        std::string(R"({"block_policy":{"block_after_n_blocks":0,"block_duration_sec":0}})"),
        std::string(R"({"block_policy":{"key_fields":["remote_addr","  ","header:X-Real-IP"]}})"),
        std::string(R"({"categories":{"Custom":{"base_score":-5,"sensitivity":9,"confidence":7}}})"),
        std::string(R"({"request_body_limit":"1G","response_body_limit":-5,"request_body_in_memory_limit":""})"),
        std::string(R"({"request_body_limit":true})"), std::string(R"({"bot_protection":{"mode":""}})"),
        std::string(R"({"geo":{"block_countries":["us"," DE ",""],"allow_ips":[" 1.2.3.4 ","","::1","fd00::/8"]}})"),
        std::string(R"({"l7_flood":{"enabled":false,"max_requests":0}})"),
        std::string(R"({"siem":{"enabled":true,"webhook_url":""}})"),
        std::string(R"({"siem":{"enabled":true,"webhook_url":"HTTPS://siem.example.test/hook"}})"),
        std::string(R"({"semantic_policies":{"sql":{"block_threshold":0,"soft_threshold":3.0}}})"),
        manyExceptions(50),
        exceptionDoc(R"({"path":"/a","login_protection":{"enabled":true,"max_attempts":3,"window_sec":86400,)"
                     R"("lockout_sec":604800}})"),
        exceptionDoc(R"({"path":"/a","login_protection":{"enabled":true,"max_attempts":3,"window_sec":1,)"
                     R"("lockout_sec":0}})"),
        exceptionDoc(R"({"path":"/a","match":"exact","login_protection":{"enabled":false},"field_rules":[{"field":"pw","action":"decrypt_aes","aes_key":")" +
                     std::string(32, 'A') + std::string(32, '9') + R"("}]})"),
        std::string(R"({"challenge":{"type":"anything","cookie_ttl_sec":-1},"ssrf":{"ssrf_blocklist":[""]}})"),
        std::string(R"({"XSS":{"base_score":150,"confidence":0.85,"sensitivity":1}})")));

// One input and the expected answer, shared by the two helper tables below.
struct HelperCase {
  const char* text;
  bool ok;
};

// Blank text counts as valid, so empty rows in a document's address list do no harm. Blanks around
// an address are ignored. A prefix length must be present after the slash and fit the address
// family: /8 passes for IPv4, while /33 fails there though /32 passes for IPv6.
TEST(ValidIPOrCIDR, Table) {
  const HelperCase cases[] = {{"", true},          {"  ", true},        {"1.2.3.4", true},   {" 1.2.3.4 ", true},
                              {"::1", true},       {"10.0.0.0/8", true}, {"2001:db8::/32", true},
                              {"10.0.0.0/33", false}, {"1.2.3", false}, {"host", false},   {"1.2.3.4/", false}};
  // The loop uses EXPECT and prints the input, so one run shows all the rows that fail.
  for (const auto& c : cases) EXPECT_EQ(validIPOrCIDR(c.text), c.ok) << c.text;
}

// Names are matched exactly and in lower case, so "Host" and "Header:X" are refused. After
// "header:" a name must remain once blanks are trimmed: "header: X " passes and "header: " does
// not. Empty text is refused here, yet a blank entry in a document's key_fields list passes
// validation, so blanks are settled outside this helper.
TEST(IsAllowedBlockKeyField, Table) {
  const HelperCase cases[] = {{"remote_addr", true}, {"user_agent", true}, {"host", true},       {"request_id", true},
                              {"header:X", true},    {"header: X ", true}, {"header:", false},   {"header: ", false},
                              {"Header:X", false},   {"Host", false},      {"cookie", false},   {"", false}};
  for (const auto& c : cases) EXPECT_EQ(isAllowedBlockKeyField(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace quarn::engine

namespace quarn::engine {
namespace {

TEST(QuoteForMessages, Table) {
  struct Case {
    // Held as std::string so that a case can give raw bytes with an explicit length.
    std::string in;
    std::string want;
  } cases[] = {
      {"cookie", R"("cookie")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {std::string("\xff", 1), R"("\xff")"},
      {"\xc2\x85", R"("\u0085")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteGo(c.in), c.want) << c.in;
}

// Eight threads make 20 rounds each, 160 parses and validations in all, over one shared document.
// This exercises the state that parses share, such as the bot lists that are read once per
// process. Run under a thread sanitizer, it can also show data races that do not change a result.
TEST(ConcurrentParse, ManyThreadsParseAndValidateTheSameDocument) {
  const std::string doc = DefaultRulesJSON();
  std::vector<std::thread> threads;
  // Atomic because the threads add to it at the same time. They only count, and the single
  // expectation is made on the main thread.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The lambda captures by reference, so doc and failures must outlive the threads; the joins
    // below ensure that.
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = parseRuleMapJSON(doc);
        // The order matters: a failed parse must be caught before r is dereferenced for the rule
        // count. The 15 is the number of rules in the built-in document and has to change with it.
        if (!r || r->RuleMap.size() != 15 || !ValidateRulesJSON(doc)) ++failures;
      }
    });
  }
  // All threads must be joined before the count is read, or late failures would be missed.
  // Destroying a std::thread that is still joinable would also end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quarn::engine
