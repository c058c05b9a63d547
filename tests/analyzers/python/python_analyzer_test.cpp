/*
 * Runs short payloads through AnalyzePySemantic and compares the evidence signals, score, severity
 * and the block and soft flags with fixed expectations. A table holds whole verdicts, and separate
 * tests pin the input bound, the evidence cap, decoding, policy resolution and the mapping from
 * signals to match details. A null policy selects the defaults, a block threshold of 3.0 and a
 * soft one of 1.5, which many expected values rest on. The last tests compare results from several
 * threads with ones computed beforehand, and pin the sizes of the pattern tables.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "analyzers/python/py_tables.h"
#include "analyzers/python/python_analyzer.h"
#include "analyzers/scheme/patterns.h"

namespace quarn::analyzers {
namespace {

// Keeps the result's order and its duplicates, so comparing two lists also checks the ranking of
// the evidence.
std::vector<std::string> signals(const PySemanticResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Evidence) out.push_back(e.Signal);
  return out;
}

// One row of the verdict table. The signals must stand in the order the analyzer returns them,
// because the first also serves as the expected TopSignal. The name becomes part of the test's
// name, so it must be unique and made of letters, digits and underscores.
struct VerdictCase {
  const char* name;
  std::string payload;
  std::string method;
  std::vector<std::string> signals;  // after sorting
  double score;
  std::string severity;
  bool block, soft;
};

class AnalyzePySemanticVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(AnalyzePySemanticVerdict, Result) {
  const auto& c = GetParam();
  auto r = AnalyzePySemantic(c.payload, c.method, "/", "", nullptr);
  EXPECT_EQ(signals(r), c.signals);
  // Compared with a tolerance of a few units in the last place, since a score such as 3.5 * 1.15
  // has no exact binary form.
  EXPECT_DOUBLE_EQ(r.Score, c.score);
  EXPECT_EQ(r.Severity, c.severity);
  EXPECT_EQ(r.Block, c.block);
  EXPECT_EQ(r.Soft, c.soft);
  // The empty case is split off because front() on an empty vector is undefined; no evidence must
  // mean an empty TopSignal.
  EXPECT_EQ(r.TopSignal, c.signals.empty() ? "" : c.signals.front());
}

// A signal adds its weight once however often it is found, and the sum is multiplied by the
// method's risk. So two eval calls still score 3.5, while "post " is trimmed and upper-cased and
// gives 3.5 * 1.15 = 4.025, past the critical mark of 3.75. A score of 1.5 only reaches the soft
// threshold. The numbers in the chr row are the character codes of "eval".
const VerdictCase kVerdictCases[] = {
    {"eval_get", "eval(x)", "GET", {"code_execution"}, 3.5, "high", true, true},
    {"eval_post_trimmed", "eval(x)", "post ", {"code_execution"}, 3.5 * 1.15, "critical", true, true},
    {"open_soft_only", "open(f)", "GET", {"file_access"}, 1.5, "low", false, true},
    {"socket_gate_only", "socket", "GET", {}, 0, "", false, false},
    {"repeated_signal_once", "eval(a); eval(b)", "GET", {"code_execution", "code_execution"}, 3.5, "high", true, true},
    {"equal_weights_collection_order",
     "import os; __reduce__",
     "GET",
     {"os_import", "pickle_protocol", "pickle_reduce"},
     9.0,
     "critical",
     true,
     true},
    {"hex_escape", "\\x65val(x)", "GET", {"code_execution", "hex_encoding"}, 4.5, "critical", true, true},
    {"chr_chain",
     "chr(101)+chr(118)+chr(97)+chr(108)",
     "GET",
     {"chr_resolved_code_execution", "chr_chain_obfuscation"},
     4.5,
     "critical",
     true,
     true},
    {"unknown_method_risk_one", "open(f)", "TRACE", {"file_access"}, 1.5, "low", false, true},
    {"medium", "import sys", "GET", {"sys_import"}, 2.0, "medium", false, true},
    // Code spliced into a quoted string closes it first; read bare, the call is inside a string.
    {"breaks_out_of_call_argument", "x'); os.system('id') #", "GET", {"command_execution", "command_execution"}, 3.5,
     "high", true, true},
    {"breaks_out_of_double_quotes", "1\"]; os.popen('id').read(); x = [\"", "GET",
     {"command_execution", "command_execution", "file_read"}, 4.5, "critical", true, true},
    {"apostrophes_in_prose", "It's the plan: os.system('x') was retired", "GET", {}, 0, "", false, false},
    // Escapes alone hide nothing: a regular expression's \x and \U escapes.
    {"escapes_alone", "_find_unsafe = re.compile(r'[^\\xa1-\\U0010FFFF\\w@+=:,./-]').search", "GET", {}, 0, "", false,
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, AnalyzePySemanticVerdict, ::testing::ValuesIn(kVerdictCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnalyzePySemantic, DeclinedTexts) {
  // The third text is U+3000, the ideographic space, in UTF-8: blankness is judged by Unicode
  // white space, not by ASCII alone.
  for (std::string payload : {std::string(""), std::string(" \t\n"), std::string("\xe3\x80\x80")}) {
    auto r = AnalyzePySemantic(payload, "GET", "/", "", nullptr);
    // The payload comes back as given, white space included, even when nothing is analyzed.
    EXPECT_EQ(r.Payload, payload);
    EXPECT_EQ(r.Normalized, "");
    EXPECT_EQ(r.Severity, "");
    EXPECT_EQ(r.BlockThreshold, 0);
    EXPECT_EQ(r.SoftThreshold, 0);
    EXPECT_TRUE(r.Evidence.empty());
  }
  // Text that does not pass the first gate is normalized, but the result is returned before
  // thresholds are filled in, so they stay 0.
  auto r = AnalyzePySemantic("hello world", "GET", "/", "", nullptr);
  EXPECT_EQ(r.Normalized, "hello world");
  EXPECT_EQ(r.BlockThreshold, 0);
  EXPECT_EQ(r.SoftThreshold, 0);
  EXPECT_EQ(r.Severity, "");
  // This word passes the gate yet yields no evidence, so the thresholds are now set. Zero
  // thresholds therefore tell "not analyzed" from "analyzed, nothing found".
  r = AnalyzePySemantic("socket", "GET", "/", "", nullptr);
  EXPECT_EQ(r.BlockThreshold, 3.0);
  EXPECT_EQ(r.SoftThreshold, 1.5);
}

TEST(AnalyzePySemantic, LongPayloadBounded) {
  // The call starts at offset 65536, the first byte past the bound. The filler of 70000 - 65536 -
  // 7 = 4457 bytes allows for the seven characters of the call.
  std::string payload = std::string(65536, 'a') + "eval(x)" + std::string(70000 - 65536 - 7, 'b');
  ASSERT_EQ(payload.size(), 70000u);
  auto r = AnalyzePySemantic(payload, "GET", "/", "", nullptr);
  // Only the normalized copy is cut; the payload keeps its full length.
  EXPECT_EQ(r.Payload.size(), 70000u);
  EXPECT_EQ(r.Normalized.size(), 65536u);
  EXPECT_TRUE(r.Evidence.empty());  // the call lies beyond the bound
}

TEST(AnalyzePySemantic, DecodedPayload) {
  auto r = AnalyzePySemantic("exec(base64.b64decode('aW1wb3J0IG9z'))", "GET", "/", "", nullptr);
  // Points into r.Evidence, so it is valid only while r is neither reassigned nor changed.
  const PySemanticEvidence* decoded = nullptr;
  for (const auto& e : r.Evidence)
    if (e.Signal == "decoded_os_import") decoded = &e;
  // Must be an ASSERT, as the lines below dereference the pointer.
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->Location, "payload_decoded");
  // Confidence is not held to the range 0 to 1 here, unlike in the scheme's NewEvidence.
  EXPECT_EQ(decoded->Confidence, 5);
  EXPECT_EQ(decoded->Weight, 3.0);
  // The context quotes the outer call as it was sent, not the text decoded from it.
  EXPECT_EQ(decoded->Context, "exec(base64.b64decode('aW1wb3J0IG9z'))");
  EXPECT_EQ(pySignalToMatchDetail(decoded->Signal), "python_decoded_os_import");
}

// The upper-case CHR shows that the chain is found whatever its case. The context is built from
// the resolved name instead of being copied from the payload.
TEST(AnalyzePySemantic, ChrResolvedContext) {
  auto r = AnalyzePySemantic("CHR(101)+chr(118)+chr(97)+chr(108)", "GET", "/", "body", nullptr);
  ASSERT_FALSE(r.Evidence.empty());
  EXPECT_EQ(r.Evidence[0].Signal, "chr_resolved_code_execution");
  EXPECT_EQ(r.Evidence[0].Context, "chr_chain\u2192eval");
  EXPECT_EQ(r.Evidence[0].Location, "body");
}

TEST(AnalyzePySemantic, EvidenceCappedAt24) {
  // Thirty calls give thirty records before any pickle evidence is collected.
  std::string payload;
  for (int i = 0; i < 30; ++i) payload += "eval(x)\n";
  payload += "__reduce__";  // would add weight 3.0 records late in the list
  auto r = AnalyzePySemantic(payload, "GET", "/", "", nullptr);
  // Records are counted against the cap before repeated signals are merged for the score: 24
  // identical ones remain and still score only 3.5.
  EXPECT_EQ(r.Evidence.size(), 24u);
  EXPECT_DOUBLE_EQ(r.Score, 3.5);  // the pickle records came after the cap
}

TEST(ResolvePyThresholds, Policies) {
  PySemanticPolicy p;
  // A zero in a policy entry means "not set": the block threshold becomes 5 while the soft one
  // keeps its default of 1.5. The key is looked for anywhere in the route and without regard to
  // case, so "/api" is found in "/shop/API/run".
  p.RouteThreshold["/api"] = {5, 0};
  auto th = resolvePyThresholds(p, "GET", "/shop/API/run");
  EXPECT_EQ(th.Block, 5);
  EXPECT_EQ(th.Soft, 1.5);

  PySemanticPolicy m;
  m.MethodThreshold["POST"] = {0, 2};
  th = resolvePyThresholds(m, " post", "/");
  EXPECT_EQ(th.Block, 3.0);
  EXPECT_EQ(th.Soft, 2.0);

  PySemanticPolicy lower;
  // The request's method is upper-cased before the lookup, but the policy's keys are not, so a
  // lower-case key is never found and 9 has no effect.
  lower.MethodThreshold["post"] = {9, 9};
  th = resolvePyThresholds(lower, "POST", "/");
  EXPECT_EQ(th.Block, 3.0);

  PySemanticPolicy high;
  high.BlockThreshold = 2;
  // A soft threshold above the block one is lowered to it, here from 4 to 2, so that whatever
  // blocks is also flagged as soft.
  high.SoftThreshold = 4;
  th = resolvePyThresholds(high, "GET", "/");
  EXPECT_EQ(th.Block, 2);
  EXPECT_EQ(th.Soft, 2);

  PySemanticPolicy empty;
  empty.RouteThreshold[""] = {7, 0};
  EXPECT_EQ(resolvePyThresholds(empty, "GET", "/x").Block, 7);  // an empty key is in every route
  EXPECT_EQ(resolvePyThresholds(empty, "GET", "  ").Block, 3.0);  // but no empty route

  PySemanticPolicy nested;
  nested.RouteThreshold["/a"] = {4, 0};
  nested.RouteThreshold["/a/b"] = {6, 0};
  EXPECT_EQ(resolvePyThresholds(nested, "GET", "/a/b/c").Block, 6);  // longest key applies last
}

// The method is trimmed and upper-cased first. A missing entry and an entry of 0 both give 1;
// taken literally, a factor of 0 would wipe out the score.
TEST(ResolvePyRiskMultiplier, Policies) {
  auto def = defaultPySemanticPolicy();
  EXPECT_EQ(resolvePyRiskMultiplier(def, " patch "), 1.1);
  EXPECT_EQ(resolvePyRiskMultiplier(def, "DELETE"), 1.05);
  PySemanticPolicy none;
  EXPECT_EQ(resolvePyRiskMultiplier(none, "POST"), 1);
  PySemanticPolicy zero;
  zero.MethodRisk["POST"] = 0;
  EXPECT_EQ(resolvePyRiskMultiplier(zero, "POST"), 1);
}

TEST(AnalyzePySemantic, PassedPolicyUsedUnchanged) {
  // Under the default policy the same POST would score 4.025, so 3.5 shows that defaults are not
  // merged into a policy that is passed in.
  PySemanticPolicy p;  // no method risk: every method counts 1
  auto r = AnalyzePySemantic("eval(x)", "POST", "/", "", &p);
  EXPECT_DOUBLE_EQ(r.Score, 3.5);
}

// The limits scale with the block threshold: critical from 1.25 times it (3.75), high from the
// threshold itself, medium from 0.6 times it (1.8).
TEST(PySeverityFromScore, Boundaries) {
  EXPECT_EQ(pySeverityFromScore(3.75, 3.0), "critical");
  EXPECT_EQ(pySeverityFromScore(3.0, 3.0), "high");
  EXPECT_EQ(pySeverityFromScore(1.8, 3.0), "medium");
  EXPECT_EQ(pySeverityFromScore(1.79, 3.0), "low");
}

// Prefixes decide before the rest of the name does: file_read maps to a shared detail, but
// decoded_file_read keeps its own name, and the chr_resolved row drops the inner signal. Different
// signals may share a detail.
TEST(PySignalToMatchDetail, Mapping) {
  struct {
    std::string signal, want;
  } cases[] = {
      {"file_read", "python_file_operation"},
      {"decoded_file_read", "python_decoded_file_read"},
      {"chr_resolved_code_execution", "python_chr_resolved"},
      {"decorator_command_execution", "python_decorator_abuse"},
      {"decorator_code_execution", "python_decorator_exec"},
      {"code_execution", "python_code_execution"},
      {"os_import", "python_os_import"},
      {"mro_chain", "python_subclass_chain"},
      {"ssti_active", "python_ssti"},
      {"locals_access", "python_globals_access"},
      {"reversed_join_obfuscation", "python_reversed_join"},
  };
  for (const auto& c : cases) EXPECT_EQ(pySignalToMatchDetail(c.signal), c.want) << c.signal;
}

TEST(AnalyzePySemanticConcurrency, SameResultsFromManyThreads) {
  const std::vector<std::string> payloads = {
      "eval(x)", "import os\n__reduce__", "chr(101)+chr(118)+chr(97)+chr(108)",
      "exec(base64.b64decode('aW1wb3J0IG9z'))", "{{ x|safe }}", "hello world"};
  // Filled completely before the first thread starts and only read afterwards, so the threads can
  // share it without a lock.
  std::vector<PySemanticResult> want;
  for (const auto& p : payloads) want.push_back(AnalyzePySemantic(p, "POST", "/", "", nullptr));
  std::vector<std::thread> threads;
  // One counter per thread: writing to distinct elements is no data race, so no atomics are
  // needed.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // The offset by t makes threads work on different payloads in the same round: in round 0
        // thread 0 takes index 0 and thread 7 takes 7 % 6 = 1.
        size_t i = static_cast<size_t>(round + t) % payloads.size();
        auto r = AnalyzePySemantic(payloads[i], "POST", "/", "", nullptr);
        if (r.Score != want[i].Score || r.TopSignal != want[i].TopSignal || r.Evidence.size() != want[i].Evidence.size())
          ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(PyTables, CountsAndPatterns) {
  // The sizes are pinned so that a row lost or added by accident shows up; a deliberate change to
  // a table has to change its number here too.
  EXPECT_EQ(pyDangerNameList.size(), 16u);
  EXPECT_EQ(pyBuiltinFuncList.size(), 38u);
  EXPECT_EQ(pyDottedFuncList.size(), 89u);
  EXPECT_EQ(pyDunderAttrList.size(), 29u);
  EXPECT_EQ(pyImportModuleList.size(), 20u);
  EXPECT_EQ(pyProseWordList.size(), 39u);
  EXPECT_EQ(pyObfuscationNameList.size(), 11u);
  EXPECT_EQ(pyMatchDetailList.size(), 33u);
  // serialisation 5, template 5, sandbox 8, fallback 7
  EXPECT_EQ(pyPicklePatterns.size() + 5 + pySandboxPatterns.size() + pyFallbackPatterns.size() + 1, 25u);
  EXPECT_EQ(pyPreFilter->pattern().size(), 1220u);
  EXPECT_NE(pyBase64CallRE->pattern().find("a2b_base64"), std::string::npos);
  // The message is evaluated only when the check fails, which matters because error() may not be
  // read from a successful result.
  EXPECT_TRUE(CheckStartupPatterns().has_value()) << CheckStartupPatterns().error().message;
  // The list and the lookup must agree: a row that the lookup cannot find would never take effect.
  for (const auto& row : pyDottedFuncList) EXPECT_NE(pyLookupDotted(row.name), nullptr) << row.name;
}

}  // namespace
}  // namespace quarn::analyzers
