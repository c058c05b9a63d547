/*
 * Pins the lookup tables and patterns behind the PHP analyzer, so that an edit to them shows up as
 * a failing test. Counts reveal an entry added or lost, and sample rows check the values a lookup
 * returns. The pattern tests check that the patterns compile, where the gate part of its pattern
 * ends, and which texts phpPreFilter lets through.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "analyzers/php/php_analyzer.h"
#include "analyzers/php/php_tables.h"

namespace quarn::analyzers {
namespace {

// Adding or removing an entry means changing its number here as well.
TEST(PHPTables, Counts) {
  EXPECT_EQ(kPHPFuncClassRows.size(), 69u);
  EXPECT_EQ(kPHPIncludeWords.size(), 4u);
  EXPECT_EQ(kPHPSuperglobals.size(), 9u);
  EXPECT_EQ(kPHPCallbackFuncs.size(), 12u);
  EXPECT_EQ(kPHPDecodingFuncs.size(), 9u);
  EXPECT_EQ(kPHPProseWords.size(), 34u);
  EXPECT_EQ(phpGadgetClassPrefixes.size(), 17u);
  EXPECT_EQ(kPHPTextPatternCount, 21u);
  EXPECT_EQ(kPHPMatchDetails.size(), 47u);
}

// Lookups ignore case, as the "DL" sample below shows, so the stored names have to be lower case
// to be found.
TEST(PHPTables, NamesAreUniqueLowerCaseAndShort) {
  // Holds views into the table's own strings, which outlive the test.
  std::set<std::string_view> seen;
  for (const auto& row : kPHPFuncClassRows) {
    // insert() reports false in .second when the name was already there.
    EXPECT_TRUE(seen.insert(row.name).second) << row.name;
    EXPECT_LE(row.name.size(), 32u);
    for (char c : row.name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << row.name;
    EXPECT_GE(row.cls.confidence, 1);
    EXPECT_LE(row.cls.confidence, 5);
  }
}

struct ClassCase {
  const char* name;
  const char* signal;
  double weight;
  int confidence;
};

TEST(PHPTables, SampleRows) {
  const ClassCase rows[] = {
      {"eval", "code_execution", 3.5, 5},           {"expect_popen", "command_execution", 3.0, 4},
      {"move_uploaded_file", "file_write", 1.0, 2}, {"maybe_unserialize", "deserialization", 3.0, 5},
      {"rawurldecode", "obfuscation_decode", 0.5, 1}, {"ReflectionClass", "reflection", 1.0, 2},
      {"curl_init", "network_access", 0.5, 1},      {"DL", "extension_load", 3.0, 5},
  };
  for (const auto& c : rows) {
    const phpFuncClass* cls = phpFuncClasses(c.name);
    // Ends the test on an unknown name, because the next lines read through the pointer.
    ASSERT_NE(cls, nullptr) << c.name;
    EXPECT_EQ(cls->signal, c.signal);
    EXPECT_EQ(cls->weight, c.weight);
    EXPECT_EQ(cls->confidence, c.confidence);
  }
  // include belongs to the separate word list and has no function class.
  EXPECT_EQ(phpFuncClasses("include"), nullptr);
  EXPECT_TRUE(phpIncludeWords("Require_Once"));
  EXPECT_TRUE(phpSuperglobals("$globals"));
  EXPECT_FALSE(phpSuperglobals("$_GLOBALS"));
}

// The list is kept by hand: a new pattern has to be added here and the count raised.
TEST(PHPPatterns, AllTwentySevenCompile) {
  const StartupPattern* patterns[] = {
      &kPHPGate, &kPHPOctalEscape, &kPHPUnicodeEscape, &kPHPChrChain, &kPHPChrCall, &kPHPBase64Literal,
      &kPHPSerializedObject, &kPHPSerializedArray, &kPHPMagicMethod, &kPHPTwoObjects, &kPHPObjectClassName,
      &kPHPDoubleBraceExpression, &kPHPBlockTag, &kPHPBladePHPDirective, &kPHPBladeRawOutput, &kPHPSmartyPHPTag,
      &kPHPSmartyLiteral, &kPHPTemplateProbe, &kPHPScriptLanguageTag, &kPHPEvalModifier,
      &kPHPStringConcatenation, &kPHPComplexInterpolation, &kPHPPharWrapper, &kPHPDataWrapper,
      &kPHPExpectWrapper, &kPHPFilterChain, &kPHPInputWrappers,
  };
  EXPECT_EQ(std::size(patterns), 27u);
  for (const auto* p : patterns) EXPECT_TRUE(p->ok()) << p->name() << ": " << p->get().error();
  EXPECT_TRUE(CheckStartupPatterns().has_value());
}

TEST(PHPPatterns, GateIs840CharactersAndTheCallBranches) {
  EXPECT_EQ(kPHPGateLength, 840u);
  EXPECT_EQ(kPHPGate->pattern().substr(0, 4), "(?i)");
  // Seven characters across the boundary: the last four of the gate, a backtick pair around ".+",
  // then the three that open the next branch. A wrong length would shift this window.
  EXPECT_EQ(kPHPGate->pattern().substr(kPHPGateLength - 4, 7), "`.+`|\\b");  // the call branches follow
}

struct GateCase {
  const char* text;
  bool pass;
};

// The false rows guard the edges. "ecosystem(" and "$_GETTER" contain a listed name inside a
// longer word, and the backtick branch fails across a newline because "." does not match one.
TEST(PHPPatterns, GateBranches) {
  const GateCase cases[] = {
      {"<?php", true},       {"<? x", true},           {"$_COOKIE", true},       {"SYSTEM (", true},
      {"\\exec(", true},     {"gzinflate(", true},     {"include$x", true},      {"chr( 1", true},
      {"O:1:\"", true},      {"a:2:{", true},          {"{{x}}", true},          {"{%", true},
      {"${", true},          {"$$a", true},            {"PHAR://", true},        {"php://temp", true},
      {"<<<'A", true},       {"\\101", true},          {"\\u{4", true},          {"`a`", true},
      {"`a\nb`", false},     {"hello world", false},   {"ecosystem(", false},    {"$_GETTER", false},
      {"chr(x", false},      {"$x", false},            {"(see note) (a)", false}, {"array_mapping(", false},
      // Calls the gate pattern does not name.
      {"include 'x'", true}, {"array_map(", true},     {"strrev('x')('y')", true}, {"'a'($b)", true},
  };
  for (const auto& c : cases) EXPECT_EQ(phpPreFilter(c.text, ""), c.pass) << c.text;
}

}  // namespace
}  // namespace quarn::analyzers
