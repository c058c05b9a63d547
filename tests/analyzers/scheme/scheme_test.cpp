/*
 * Checks the shared scoring code and the helpers around it. NewEvidence builds a record,
 * CollapseEvidence keeps the strongest one for a signal and sorts them, and ScoreResult adds up
 * the strengths, applies the method's risk and compares the sum with the resolved thresholds.
 * Further tests cover the recognition of HTTP requests, template expressions and encoding signals.
 * The pattern tests rely on a StartupPattern making itself known to CheckStartupPatterns when it
 * is constructed.
 */
#include "analyzers/scheme/scheme.h"

#include <gtest/gtest.h>

#include "analyzers/scheme/patterns.h"
#include "analyzers/scheme/template_expr.h"

namespace quarn::analyzers {
namespace {

// Block threshold 10 and soft threshold 5, used wherever a policy sets none.
constexpr SchemeDefaults kDefaults{10, 5};

// Leaves the location empty, which NewEvidence turns into "payload".
SemanticEvidence ev(const char* signal, double conf, double weight, const char* ctx = "") {
  return NewEvidence(signal, conf, weight, "", ctx);
}

TEST(NewEvidence, ClampsTrimsAndCuts) {
  // Trimming comes before the cut. In the other order the first 160 bytes would hold three blanks,
  // and only 157 characters would be left after trimming.
  auto e = NewEvidence("x", 1.7, 3, "", "  \t" + std::string(200, 'a') + " ");
  EXPECT_EQ(e.Confidence, 1);
  EXPECT_EQ(e.Weight, 3);
  EXPECT_EQ(e.Location, "payload");
  EXPECT_EQ(e.Context.size(), 160u);
  EXPECT_EQ(NewEvidence("x", -0.5, 1, "header", "").Confidence, 0);
  EXPECT_EQ(NewEvidence("x", 0.5, 1, "header", "").Location, "header");
  // a cut may fall inside a multi-byte character
  std::string split(159, 'a');
  split += "\xc3\xa9";  // appended, not with +: g++ 12 misreads the temporary's bounds (-Warray-bounds)
  // The text has 159 + 2 = 161 bytes, so the cut keeps the first byte of the last character and
  // drops the second: the limit counts bytes, and a context need not be valid UTF-8.
  auto cut = NewEvidence("x", 1, 1, "", split);
  EXPECT_EQ(cut.Context.size(), 160u);
}

TEST(CollapseEvidence, FirstOfEqualStrengthStaysAndOrderIsTotal) {
  // Strength is confidence times weight: both b records have 1.0 * 2.0 = 0.5 * 4.0 = 2.0, so the
  // later one does not replace the first. For c the second record, 0.2 against 0.1, does.
  auto out = CollapseEvidence({ev("b", 1.0, 2.0, "first"), ev("b", 0.5, 4.0, "second"), ev("a", 0.5, 4.0),
                               ev("c", 0.1, 1), ev("c", 0.2, 1, "stronger")});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Signal, "a");  // equal strength 2.0: signal order decides
  EXPECT_EQ(out[1].Signal, "b");
  EXPECT_EQ(out[1].Context, "first");
  EXPECT_EQ(out[2].Context, "stronger");
  EXPECT_TRUE(CollapseEvidence({}).empty());
}

TEST(CollapseEvidence, LargeListsUseTheSameRules) {
  std::vector<SemanticEvidence> in;
  // Ten signals with five records each, in varying strengths, so that merging and sorting both
  // have work to do.
  for (int i = 0; i < 50; ++i) in.push_back(ev(("s" + std::to_string(i % 10)).c_str(), 0.1 * (i % 7), 1));
  auto out = CollapseEvidence(in);
  ASSERT_EQ(out.size(), 10u);
  // Not a strict comparison, since different signals may end up equally strong.
  for (size_t i = 1; i < out.size(); ++i) EXPECT_GE(out[i - 1].Strength(), out[i].Strength());
}

TEST(ResolveThresholds, Table) {
  SemanticPolicy p;
  // Zero leaves a threshold at its default, so POST gets a block threshold of 20 and keeps the
  // soft one of 5. Route entries are applied after method entries: POST on "/API" ends at 30, not
  // 20.
  p.MethodThreshold["POST"] = {20, 0};
  p.MethodThreshold["put"] = {1, 1};  // lower-case key: never found
  p.MethodThreshold["PATCH"] = {0, 1.0};
  p.RouteThreshold["/API"] = {30, 2};
  p.RouteThreshold["/api/v2"] = {40, 0};
  // An empty route key is ignored here; if it matched, GET on "/" would get 1 instead of 10. The
  // Python resolver differs and applies such a key to any route that is not blank.
  p.RouteThreshold[""] = {1, 1};
  struct Case {
    const char *method, *route;
    double block, soft;
  } cases[] = {
      {"GET", "/", 10, 5},
      {" post ", "/", 20, 5},
      {"put", "/", 10, 5},
      {"PATCH", "/x", 10, 1},
      {"GET", "/api/users", 30, 2},
      {"GET", "/Api/V2/x", 40, 2},  // longer prefix applies last
      {"POST", " /API ", 30, 2},
  };
  for (const auto& c : cases) {
    auto th = ResolveThresholds(p, c.method, c.route, kDefaults);
    EXPECT_EQ(th.Block, c.block) << c.method << " " << c.route;
    EXPECT_EQ(th.Soft, c.soft) << c.method << " " << c.route;
  }
  SemanticPolicy softAbove;
  softAbove.SoftThreshold = 50;
  auto th = ResolveThresholds(softAbove, "GET", "/", kDefaults);
  EXPECT_EQ(th.Soft, 10);  // the soft threshold never exceeds the block one
}

TEST(ResolveRiskMultiplier, Table) {
  SemanticPolicy p;
  // Entries of zero or below count as 1, because they would otherwise erase the score or turn it
  // negative.
  p.MethodRisk = {{"POST", 1.5}, {"GET", 0}, {"PUT", -2}};
  EXPECT_EQ(ResolveRiskMultiplier(p, " post"), 1.5);
  EXPECT_EQ(ResolveRiskMultiplier(p, "GET"), 1);
  EXPECT_EQ(ResolveRiskMultiplier(p, "PUT"), 1);
  EXPECT_EQ(ResolveRiskMultiplier(p, "DELETE"), 1);
  EXPECT_EQ(ResolveRiskMultiplier(SemanticPolicy{}, "POST"), 1);
}

// Critical starts at 1.25 times the block threshold and medium at 0.6 times. The default of 99
// must not matter while a threshold is given. In the last case the threshold is 0, so 8 is used,
// and 8 * 1.25 = 10 is just critical.
TEST(SeverityFromScore, Boundaries) {
  EXPECT_EQ(SeverityFromScore(12.5, 10, 99), "critical");
  EXPECT_EQ(SeverityFromScore(10, 10, 99), "high");
  EXPECT_EQ(SeverityFromScore(6, 10, 99), "medium");
  EXPECT_EQ(SeverityFromScore(5.999, 10, 99), "low");
  EXPECT_EQ(SeverityFromScore(10, 0, 8), "critical");  // falls back to the default
}

TEST(ScoreResult, ScoreVerdictAndEmpty) {
  SemanticPolicy p;
  p.MethodRisk["POST"] = 2;
  SemanticResult r;
  // (1 * 3 + 0.5 * 4) * 2 = 10. x leads although y has the greater weight, because the order goes
  // by strength, 3 against 2.
  ScoreResult(r, {ev("x", 1, 3), ev("y", 0.5, 4)}, p, "POST", "/", kDefaults);
  EXPECT_DOUBLE_EQ(r.Score, 10);
  EXPECT_TRUE(r.Block);  // a score equal to the block threshold blocks
  EXPECT_TRUE(r.Soft);
  EXPECT_EQ(r.TopSignal, "x");
  EXPECT_EQ(r.Severity, "high");
  EXPECT_EQ(r.BlockThreshold, 10);

  SemanticResult empty;
  ScoreResult(empty, {}, p, "POST", "/", kDefaults);
  EXPECT_EQ(empty.Score, 0);
  EXPECT_FALSE(empty.Block);
  EXPECT_FALSE(empty.Soft);
  EXPECT_EQ(empty.TopSignal, "");
  // Without evidence the severity is still "low" here, whereas AnalyzePySemantic leaves it empty.
  EXPECT_EQ(empty.Severity, "low");
}

// Length matters as well as form: the first row has 19 bytes and is refused, while the "post" row
// has exactly 20 and is accepted.
TEST(LooksLikeHTTPRequest, Table) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHos", false},  // 19 bytes
      {"GET /index HTTP/1.1\r\nHost: x\r\n", true},
      {"  post /x?y=1 HTTP/2", true},
      {"GET /a\nb HTTP/1.1 xxxxxxxx", false},  // HTTP/ not on the request line
      {"hello\nhost: example\nuser-agent: x\n", false},
      // a CRLF and header words anywhere do not make a request: such texts must still be scanned
      {";cat /etc/passwd\r\nHost: x\r\nUser-Agent: y", false},
      {"--boundary\r\nContent-Type: text/plain\r\n\r\nHTTP/1.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeHTTPRequest(c.text), c.want) << c.text;
}

TEST(LooksLikeHTTPRequest, AnswersAsTheRequestLinePattern) {
  // the first-letter test in front of the pattern refuses nothing the pattern matches
  const RE2 requestLine(R"((?i)^\s*(GET|POST|PUT|PATCH|DELETE|HEAD|OPTIONS|CONNECT)\s+.*\s+HTTP/)");
  // 10 * 7 * 3 = 210 combinations, with near misses such as "GOT" and "xGET". The shortest has 24
  // bytes, so the function's length rule, which the pattern lacks, never causes a difference.
  std::vector<std::string> texts;
  for (std::string method : {"GET", "post", "Put", "pAtCh", "DELETE", "head", "OPTIONS", "connect", "GOT", "xGET"})
    for (std::string lead : {"", " ", "\t\n", "\f\r ", "\v", "\xc2\xa0", "/"})
      for (std::string rest : {" /index.html HTTP/1.1\r\nHost: x", "\t/a b HTTP/2 and more", " /x\nHTTP/1.1 yyyyyyyy"})
        texts.push_back(lead + method + rest);
  for (const auto& t : texts) EXPECT_EQ(LooksLikeHTTPRequest(t), RE2::PartialMatch(t, requestLine)) << t;
}

TEST(StartupPatterns, BadPatternIsReported) {
  EXPECT_TRUE(CheckStartupPatterns());
  {
    // The pattern is not handed to the check, which finds it anyway: constructing it is enough to
    // register it.
    StartupPattern bad("deliberately broken", "(unclosed");
    auto st = CheckStartupPatterns();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("deliberately broken"), std::string::npos);
  }
}

}  // namespace
}  // namespace quarn::analyzers

namespace quarn::analyzers {
namespace {

// The set reports the indices of the matching patterns in the order they were given, so its answer
// can be compared directly with trying them one by one. Pattern c is there for raw bytes: read as
// UTF-8, \x80 would mean a code point encoded in two bytes.
TEST(StartupPatternSet, OnePassAgreesWithEachPattern) {
  static const StartupPattern a("set a", R"(cat\s+/etc)", true), b("set b", R"(\bunion\b)", true),
      c("set c", R"(\x80\x81)", true);
  StartupPatternSet set({&a, &b, &c}, true);
  ASSERT_TRUE(set.ok());
  // Reused for all texts, so Match has to replace the old contents: the first text leaves hits
  // behind, and the second must end with none.
  std::vector<int> hits;
  const std::string texts[] = {"x; cat /etc/passwd union", "nothing here", std::string("bytes \x80\x81 here"), ""};
  for (const auto& t : texts) {
    ASSERT_TRUE(set.Match(t, hits));
    std::vector<int> want;
    int i = 0;
    for (const StartupPattern* p : {&a, &b, &c}) {
      if (RE2::PartialMatch(t, **p)) want.push_back(i);
      ++i;
    }
    EXPECT_EQ(hits, want) << t;
  }
  EXPECT_EQ(set.IndexOf(b), 1);
  StartupPattern other("set other", "x");
  EXPECT_EQ(set.IndexOf(other), -1);

  StartupPattern broken("set broken", "(", true);
  // One broken pattern makes the whole set unusable, even though a is valid and would match the
  // text.
  StartupPatternSet bad({&a, &broken}, true);
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.Match("cat /etc", hits));  // callers fall back to one pattern at a time
}

TEST(TemplateExpr, ActiveOnlyWhenItReachesFurther) {
  struct Case {
    const char* expr;
    bool active;
  };
  // The harmless rows include near misses: "selfie" and "user_name" contain "self" and an
  // underscore but are plain names, and the safe filter is not treated like attr or filter.
  // Upper-case CONFIG counts too.
  const Case cases[] = {
      {" user.name ", false},       {" x|safe ", false},          {" items[0] ", false},
      {" url_for('static') ", false}, {" user_name ", false},     {" selfie ", false},
      {" x.__class__ ", true},      {" _self.env ", true},        {" CONFIG.items() ", true},
      {" ['id']|filter('system') ", true}, {" x|attr('y') ", true}, {" a.getRuntime().exec('id') ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(TemplateExprIsActive(c.expr), c.active) << c.expr;
  // The first span is harmless, so the search must go on to later ones.
  EXPECT_TRUE(AnyTemplateSpanIsActive("{{ a }} and {{ self }}", "{{", "}}"));
  EXPECT_FALSE(AnyTemplateSpanIsActive("self {{ a }} {{ b", "{{", "}}"));  // outside or unclosed
}

TEST(IsEncodingSignal, OnlyTheEscapeAndNulRecords) {
  for (std::string_view s : {"null_byte_evasion", "hex_encoding", "octal_encoding", "unicode_escape", "multi_encoding"})
    EXPECT_TRUE(IsEncodingSignal(s)) << s;
  // Names are compared whole: neither the shortened "hex" nor the prefixed "decoded_hex_encoding"
  // counts.
  for (std::string_view s : {"command_execution", "decoded_hex_encoding", "hex", ""}) EXPECT_FALSE(IsEncodingSignal(s)) << s;
}

}  // namespace
}  // namespace quarn::analyzers
