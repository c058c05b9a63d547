/*
 * Pins the PHP analyzer's verdicts with GoogleTest, through AnalyzePHPSemantic and the policy,
 * severity and detail helpers beside it. A payload is normalised, passed through a gate, searched
 * for evidence and scored, and the result fields show how far it got. Tables of cases feed
 * parameterized tests, where one body checks each row and a PrintTo overload labels it in failure
 * output. A null policy stands for the default one, which blocks at 3.0 and flags softly at 1.5.
 * The tests share only constant tables, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzers/php/php_analyzer.h"
#include "php_test_util.h"

namespace quarn::analyzers {
namespace {

using testutil::Signals;

TEST(AnalyzePHPSemantic, WhiteSpaceOnlyKeepsPayloadAlone) {
  auto r = AnalyzePHPSemantic(" \t\n ", "GET", "/", "payload", nullptr);
  EXPECT_EQ(r.Payload, " \t\n ");
  EXPECT_EQ(r.Normalized, "");
  EXPECT_EQ(r.Severity, "");
  EXPECT_EQ(r.TopSignal, "");
  EXPECT_FALSE(r.Soft);
  // Zero here means the analysis returned before it resolved thresholds; a payload that passes the
  // gate under the default policy reports 3.0.
  EXPECT_EQ(r.BlockThreshold, 0);
}

TEST(AnalyzePHPSemantic, GateDeclinesPlainText) {
  auto r = AnalyzePHPSemantic("hello world", "GET", "/", "payload", nullptr);
  // Normalisation runs before the gate decides, so its text is filled in even though severity and
  // thresholds stay unset.
  EXPECT_EQ(r.Normalized, "hello world");
  EXPECT_TRUE(r.Evidence.empty());
  EXPECT_EQ(r.Severity, "");
  EXPECT_EQ(r.BlockThreshold, 0);
  EXPECT_EQ(r.SoftThreshold, 0);
}

TEST(AnalyzePHPSemantic, GateSeesEncodedText) {
  // Only the decoded text shows the call; the gate tries it second.
  auto r = AnalyzePHPSemantic("%73ystem%28%27id%27%29", "", "", "", nullptr);
  // %73 is the letter s, and %28, %27 and %29 are the parentheses and quotes, so the decoded text
  // reads system('id').
  EXPECT_EQ(r.TopSignal, "command_execution");
  EXPECT_TRUE(r.Block);
}

TEST(AnalyzePHPSemantic, LongPayloadIsCutForAnalysisOnly) {
  std::string payload(70000, 'a');
  // The inserted call is exactly 12 bytes, so the size stays 70000. It starts at 69000, past the
  // 65536 bytes that are analyzed, and must therefore leave no evidence.
  payload.replace(69000, 12, "system('id')");
  auto r = AnalyzePHPSemantic(payload, "GET", "/", "payload", nullptr);
  // The caller gets the payload back whole; the cut shows only in the normalised text.
  EXPECT_EQ(r.Payload.size(), 70000u);
  EXPECT_EQ(r.Normalized.size(), 65536u);
  EXPECT_TRUE(r.Evidence.empty());
  EXPECT_FALSE(r.Soft);
}

// One payload with the whole verdict expected for it. The score is the one after the method's risk
// factor, which is why the POST row holds a product.
struct VerdictCase {
  const char* name;
  std::string payload;
  std::string method;
  double score;
  bool block, soft;
  std::string severity;
  std::string top;
  // Holds one entry per record, so a signal found twice is listed twice although the score counts
  // it once.
  std::vector<std::string> signals;  // after sorting
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// dumping the struct's bytes.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class PHPVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(PHPVerdict, ScoreSeverityFlags) {
  const auto& c = GetParam();
  // The null policy selects the defaults, so the scores in the table include the default method
  // factors.
  auto r = AnalyzePHPSemantic(c.payload, c.method, "/", "", nullptr);
  EXPECT_DOUBLE_EQ(r.Score, c.score);
  EXPECT_EQ(r.Block, c.block);
  EXPECT_EQ(r.Soft, c.soft);
  EXPECT_EQ(r.Severity, c.severity);
  EXPECT_EQ(r.TopSignal, c.top);
  EXPECT_EQ(Signals(r.Evidence), c.signals);
  // Both thresholds are expected for the rows without evidence too, which shows that those
  // payloads passed the gate and were cleared by the later steps.
  EXPECT_EQ(r.BlockThreshold, 3.0);
  EXPECT_EQ(r.SoftThreshold, 1.5);
}

// The score adds each distinct signal once and multiplies the sum by the method factor:
// system('id') weighs 3.5, and POST makes it 3.5 * 1.15 = 4.025, enough to move severity from high
// to critical. Both limits are inclusive, as the backtick row blocks at exactly 3.0 and the lone
// superglobal is soft at exactly 1.5. Severity is graded separately from the flags, so that same
// 1.5 is still low. The prose rows contain quotes and call-like text but must score 0, because
// what follows the closing quote does not read as code.
const VerdictCase kVerdictCases[] = {
    {"system_no_method", "system('id')", "", 3.5, true, true, "high", "command_execution", {"command_execution"}},
    {"system_post", "system('id')", "POST", 3.5 * 1.15, true, true, "critical", "command_execution",
     {"command_execution"}},
    {"phpinfo", "phpinfo()", "GET", 2.0, false, true, "medium", "info_disclosure", {"info_disclosure"}},
    {"repeated_signal_counts_once", "system(1);system(2)", "", 3.5, true, true, "high", "command_execution",
     {"command_execution", "command_execution"}},
    {"open_tag_superglobal", "<?php system($_GET['c']); ?>", "", 8.0, true, true, "critical", "command_execution",
     {"command_execution", "php_open_tag", "superglobal_access", "php_tag_with_superglobal"}},
    {"base64_payload", "eval(base64_decode('c3lzdGVtKCdpZCcpOw=='))", "", 9.5, true, true, "critical",
     "code_execution", {"code_execution", "decoded_command_execution", "eval_obfuscated", "obfuscation_decode"}},
    {"include_call_with_variable", "getenv ( 'HOME' ) . include($x)", "", 3.5, true, true, "high", "dynamic_inclusion",
     {"dynamic_inclusion", "info_disclosure"}},
    {"template_expression_only", "{{ name }}", "", 1.0, false, false, "low", "template_expression",
     {"template_expression"}},
    {"superglobal_alone", "$_GET", "", 1.5, false, true, "low", "superglobal_access", {"superglobal_access"}},
    {"block_tag_only", "{% set x = self %}", "", 2.0, false, true, "medium", "twig_block_tag", {"twig_block_tag"}},
    // Code spliced into a quoted string closes it first; read bare, the call is inside a string.
    {"breaks_out_of_single_quotes", "'; system('id'); //", "", 3.5, true, true, "high", "command_execution",
     {"command_execution"}},
    {"breaks_out_of_double_quotes", "1\");system(\"id\");//", "", 3.5, true, true, "high", "command_execution",
     {"command_execution"}},
    {"breaks_out_with_concatenation", "abc'.phpinfo().'", "", 2.0, false, true, "medium", "info_disclosure",
     {"info_disclosure"}},
    {"breaks_out_of_call_arguments", "<name>','')); phpinfo(); exit;/*</name>", "", 2.0, false, true, "medium",
     "info_disclosure", {"info_disclosure"}},
    // ... and the call around it, going straight on with a statement of its own
    {"breaks_out_of_call_without_separator", "')print(`echo X;echo $((75+6))`);.\"X", "", 3.0, true, true, "high",
     "backtick_execution", {"backtick_execution"}},
    {"breaks_out_of_call_into_prose", "O'Neil') said hello (see `man ls`)", "", 0, false, false, "", "", {}},
    {"apostrophes_in_prose", "Don't call system('id') here, it isn't allowed", "", 0, false, false, "", "", {}},
    {"closing_quote_into_a_sentence", "Rock 'n' roll; system('x') was retired", "", 0, false, false, "", "", {}},
    // Escapes and NUL bytes hide a payload; alone they hide nothing.
    {"nul_byte_alone", std::string("\x89PNG\r\n") + std::string(1, '\0') + "`a` `b`", "", 0, false, false, "",
     "", {}},
};

// The case name becomes the test name's suffix, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PHPVerdict, ::testing::ValuesIn(kVerdictCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnalyzePHPSemantic, NoEvidenceAfterGate) {
  auto r = AnalyzePHPSemantic("`x`", "GET", "/", "", nullptr);
  EXPECT_TRUE(r.Evidence.empty());
  EXPECT_EQ(r.Score, 0);
  EXPECT_EQ(r.Severity, "");
  EXPECT_EQ(r.TopSignal, "");
  EXPECT_FALSE(r.Soft);
  // The resolved threshold tells this result from a gate refusal: the backticks opened the gate,
  // but the search behind it found nothing to score.
  EXPECT_EQ(r.BlockThreshold, 3.0);
}

// A record found in decoded text gets the decoded_ prefix on its signal and the _decoded suffix on
// its location. Its context still quotes the encoded call from the payload, so a reader can find
// it there.
TEST(AnalyzePHPSemantic, DecodedRecordsCarryLocationAndPrefix) {
  auto r = AnalyzePHPSemantic("eval(base64_decode('c3lzdGVtKCdpZCcpOw=='))", "", "", "body", nullptr);
  bool found = false;
  for (const auto& e : r.Evidence) {
    if (e.Signal == "decoded_command_execution") {
      found = true;
      EXPECT_EQ(e.Location, "body_decoded");
      EXPECT_EQ(e.Context, "eval(base64_decode('c3lzdGVtKCdpZCcpOw=='))");
    } else {
      EXPECT_EQ(e.Location, "body");
    }
  }
  // Without this flag the loop would also pass when no decoded record was produced at all.
  EXPECT_TRUE(found);
  EXPECT_EQ(phpSignalToMatchDetail(r.TopSignal), "php_code_execution");
}

// The codes 115, 121, 115, 116, 101 and 109 are the ASCII letters of system. The chain gives two
// records, one for the function it spells and one for the chain itself, and the heavier one comes
// first.
TEST(AnalyzePHPSemantic, ChrChainResolvesToFunction) {
  auto r = AnalyzePHPSemantic("chr(115).chr(121).chr(115).chr(116).chr(101).chr(109)", "", "", "", nullptr);
  auto sig = Signals(r.Evidence);
  // ASSERT stops the test here on a mismatch, since the lines below index the first record.
  ASSERT_EQ(sig, (std::vector<std::string>{"chr_resolved_command_execution", "chr_chain_obfuscation"}));
  EXPECT_EQ(r.Evidence[0].Context, "chr_chain\u2192system");
  EXPECT_EQ(r.Evidence[0].Confidence, 5);
  EXPECT_DOUBLE_EQ(r.Score, 4.5);
  EXPECT_EQ(phpSignalToMatchDetail(r.TopSignal), "php_chr_resolved");
}

TEST(AnalyzePHPSemantic, NormalisationEvidenceInOrder) {
  std::string payload = std::string("\\x73ystem(\\101); \\u{41} %2541") + std::string(1, '\0');
  auto r = AnalyzePHPSemantic(payload, "", "", "", nullptr);
  std::vector<std::string> norm;
  for (const auto& e : r.Evidence) {
    // Other signals are skipped, so that the check covers only the relative order of the
    // normalisation records.
    if (e.Signal == "null_byte_evasion" || e.Signal == "hex_encoding" || e.Signal == "octal_encoding" ||
        e.Signal == "unicode_escape" || e.Signal == "multi_encoding")
      norm.push_back(e.Signal);
  }
  // The NUL byte stands last in the payload but its record comes first, so the order does not
  // follow the position in the text.
  EXPECT_EQ(norm, (std::vector<std::string>{"null_byte_evasion", "hex_encoding", "octal_encoding",
                                            "unicode_escape", "multi_encoding"}));
  // The call is recognised only once \x73 has been turned into s.
  EXPECT_EQ(r.TopSignal, "command_execution");
}

// The cap of 20 records is applied before sorting and scoring. The 25 superglobal reads fill it,
// so the heavier eval call behind them is dropped and the one distinct signal left scores 1.5.
// Capping after the sort would change this verdict to a block.
TEST(AnalyzePHPSemantic, KeepsFirstTwentyRecordsInGatheringOrder) {
  std::string payload;
  for (int i = 0; i < 25; ++i) payload += "$_GET[" + std::to_string(i) + "];";
  payload += "eval(base64_decode('c3lzdGVtKCdpZCcpOw=='))";
  auto r = AnalyzePHPSemantic(payload, "", "", "", nullptr);
  ASSERT_EQ(r.Evidence.size(), 20u);
  for (const auto& e : r.Evidence) EXPECT_EQ(e.Signal, "superglobal_access");
  EXPECT_DOUBLE_EQ(r.Score, 1.5);
  EXPECT_TRUE(r.Soft);
  EXPECT_FALSE(r.Block);
}

// Records are ordered by falling weight, which moves the second command_execution ahead of the
// deserialization found before it. The score is 3.5 + 3.0 = 6.5, as the repeated signal counts
// once.
TEST(AnalyzePHPSemantic, SortIsStableByWeight) {
  auto r = AnalyzePHPSemantic("exec(1); unserialize($x); system(2)", "", "", "", nullptr);
  EXPECT_EQ(Signals(r.Evidence),
            (std::vector<std::string>{"command_execution", "command_execution", "deserialization"}));
  EXPECT_EQ(r.Evidence[0].Weight, 3.5);
  EXPECT_DOUBLE_EQ(r.Score, 6.5);
}

// ---- thresholds, risk and detail mapping

struct ThresholdCase {
  const char* name;
  PHPSemanticPolicy policy;
  std::string method, route;
  // Expected results; risk is the score factor for the method and does not depend on the route.
  double block, soft, risk;
};

void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }

class PHPThresholds : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(PHPThresholds, Resolve) {
  const auto& c = GetParam();
  auto th = resolvePHPThresholds(c.policy, c.method, c.route);
  EXPECT_DOUBLE_EQ(th.Block, c.block);
  EXPECT_DOUBLE_EQ(th.Soft, c.soft);
  EXPECT_DOUBLE_EQ(resolvePHPRiskMultiplier(c.policy, c.method), c.risk);
}

// Sets only the policy-wide limits, so method and route overrides stay out of the result.
PHPSemanticPolicy policyWith(double block, double soft) {
  PHPSemanticPolicy p;
  p.BlockThreshold = block;
  p.SoftThreshold = soft;
  return p;
}

// Stores the key exactly as given, which lets a case show that a lower-case key is not matched.
PHPSemanticPolicy methodPolicy(const char* key) {
  PHPSemanticPolicy p;
  // The pair is block first, then soft.
  p.MethodThreshold[key] = {5.0, 2.0};
  p.MethodRisk[key] = 2.0;
  return p;
}

PHPSemanticPolicy routePolicy(std::map<std::string, PHPSemanticThresholds> routes) {
  PHPSemanticPolicy p;
  p.RouteThreshold = std::move(routes);
  return p;
}

const ThresholdCase kThresholdCases[] = {
    {"zero_means_default", policyWith(0, 0), "GET", "/", 3.0, 1.5, 1},
    {"soft_capped_by_block", policyWith(4, 5), "GET", "/", 4.0, 4.0, 1},
    {"method_trimmed_upper", methodPolicy("POST"), " post ", "/", 5.0, 2.0, 2.0},
    {"lower_case_key_never_found", methodPolicy("post"), "post", "/", 3.0, 1.5, 1},
    {"method_soft_only", [] {
       PHPSemanticPolicy p;
       p.MethodThreshold["GET"] = {0, 1.0};
       return p;
     }(),
     "GET", "/", 3.0, 1.0, 1},
    {"route_containment", routePolicy({{"admin", {6.0, 0}}}), "GET", "/api/Admin/x", 6.0, 1.5, 1},
    {"route_key_case_folded", routePolicy({{"ADMIN", {6.0, 0}}}), "GET", "/api/admin/x", 6.0, 1.5, 1},
    {"route_no_match", routePolicy({{"admin", {6.0, 0}}}), "GET", "/api/user", 3.0, 1.5, 1},
    {"empty_key_every_route", routePolicy({{"", {7.0, 0}}}), "GET", "/x", 7.0, 1.5, 1},
    {"empty_route_no_entry", routePolicy({{"", {7.0, 0}}}), "GET", "  ", 3.0, 1.5, 1},
    {"longer_key_wins", routePolicy({{"api", {6.0, 0}}, {"api/admin", {8.0, 0}}, {"a", {9.0, 0}}}), "GET",
     "/api/admin", 8.0, 1.5, 1},
    {"risk_zero_is_one", [] {
       PHPSemanticPolicy p;
       // A factor of 0 is read as 1; multiplying by it would wipe out the score of each GET
       // request.
       p.MethodRisk["GET"] = 0;
       return p;
     }(),
     "GET", "/", 3.0, 1.5, 1},
    {"default_policy_risk", defaultPHPSemanticPolicy(), "delete", "/", 3.0, 1.5, 1.05},
};

INSTANTIATE_TEST_SUITE_P(Cases, PHPThresholds, ::testing::ValuesIn(kThresholdCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PHPPolicy, DefaultValues) {
  auto p = defaultPHPSemanticPolicy();
  EXPECT_EQ(p.BlockThreshold, 3.0);
  EXPECT_EQ(p.SoftThreshold, 1.5);
  EXPECT_TRUE(p.MethodThreshold.empty());
  EXPECT_TRUE(p.RouteThreshold.empty());
  // Compares the whole map, so adding a method to the defaults fails here too. A method without an
  // entry gets the factor 1.
  EXPECT_EQ(p.MethodRisk, (std::map<std::string, double>{
                              {"GET", 1.0}, {"POST", 1.15}, {"PUT", 1.1}, {"PATCH", 1.1}, {"DELETE", 1.05}}));
}

// A given policy replaces the default one as a whole and is not merged with it, so the default
// POST factor of 1.15 does not apply.
TEST(PHPPolicy, GivenPolicyReplacesDefaultRisk) {
  PHPSemanticPolicy p;  // no method risk: factor 1 even for POST
  auto r = AnalyzePHPSemantic("system('id')", "POST", "/", "", &p);
  EXPECT_DOUBLE_EQ(r.Score, 3.5);
  // The score of 3.5 now falls short of block but still passes soft, and severity drops from high
  // to medium because it is measured against the new limit.
  p.BlockThreshold = 4;
  r = AnalyzePHPSemantic("system('id')", "POST", "/", "", &p);
  EXPECT_FALSE(r.Block);
  EXPECT_TRUE(r.Soft);
  EXPECT_EQ(r.Severity, "medium");
}

// Severity depends on the score relative to the block threshold, and each lower bound is
// inclusive: 3.75 is 1.25 times 3.0, and 1.8 is 0.6 times 3.0. A threshold of 0 falls back to 3.0,
// so a score of 3.0 is high again.
TEST(PHPSeverity, Boundaries) {
  EXPECT_EQ(phpSeverityFromScore(3.75, 3.0), "critical");
  EXPECT_EQ(phpSeverityFromScore(3.0, 3.0), "high");
  EXPECT_EQ(phpSeverityFromScore(1.8, 3.0), "medium");
  EXPECT_EQ(phpSeverityFromScore(1.7, 3.0), "low");
  EXPECT_EQ(phpSeverityFromScore(3.0, 0), "high");
}

struct DetailCase {
  std::string signal, detail;
};

class PHPMatchDetail : public ::testing::TestWithParam<DetailCase> {};

TEST_P(PHPMatchDetail, Maps) { EXPECT_EQ(phpSignalToMatchDetail(GetParam().signal), GetParam().detail); }

// Some signals share one detail per family, such as file_enum under php_file_operation, and a
// chr_resolved_ signal loses the name of what it resolved to. The others just get php_ in front,
// even when they start with it already, hence php_php_tag_with_superglobal. The decoded_ prefix is
// kept and does not lead back to the family of the inner signal.
const DetailCase kDetailCases[] = {
    {"code_execution_regex", "php_code_execution"},
    {"file_enum", "php_file_operation"},
    {"config_read", "php_config_manipulation"},
    {"php_short_tag", "php_code_tag"},
    {"template_injection_active", "php_template_injection"},
    {"chr_chain_obfuscation", "php_chr_chain"},
    {"hex_encoding", "php_hex_encoding"},
    {"dangerous_callback_command_execution", "php_dangerous_callback_command_execution"},
    {"php_tag_with_superglobal", "php_php_tag_with_superglobal"},
    {"decoded_command_execution", "php_decoded_command_execution"},
    {"chr_resolved_code_execution", "php_chr_resolved"},
    {"template_expression", "php_template_expression"},
    {"gadget_chain_class", "php_gadget_chain_class"},
};

// Without a name generator the cases are numbered by position, so inserting a row renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(Cases, PHPMatchDetail, ::testing::ValuesIn(kDetailCases));

}  // namespace
}  // namespace quarn::analyzers
