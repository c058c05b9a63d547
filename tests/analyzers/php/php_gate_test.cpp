// The byte test in front of the gate: it may let a text through that the gate then refuses, but
// never refuses one the gate (on the text or its normalisation) would open on.
#include <gtest/gtest.h>

#include <string>

#include "analyzers/php/php_analyzer.h"
#include "analyzers/php/php_normalize.h"
#include "support/gate_corpus.h"

namespace quarn::analyzers {
namespace {

TEST(PHPGateMayOpen, NeverRefusesWhatTheGateOpensOn) {
  auto texts = testsupport::GateCorpus({"<?php", "<?=", "$_GET", "system(", "eval", "O:8:\"", "a:2:{", "{{7*7}}", "{%",
                                        "${", "$$x", "phar://", "php://input", "<<<'E'", "`id`", "include 'x'",
                                        "chr(", "\\u{65}", "\\163"});
  size_t refused = 0;
  for (const auto& t : texts) {
    const std::string_view raw = std::string_view(t).substr(0, kPHPMaxInput);
    const bool opens = phpPreFilter(raw, phpNormalize(raw).Text);
    if (!phpGateMayOpen(raw)) {
      ++refused;
      EXPECT_FALSE(opens) << t;
    }
  }
  // the test is only worth something if both answers occur often
  EXPECT_GT(refused, texts.size() / 20);
  EXPECT_LT(refused, texts.size() / 2);
}

TEST(PHPGateMayOpen, RefusedTextsGiveTheSameResult) {
  struct Case {
    std::string text;
    std::string normalized;
  };
  const Case cases[] = {
      {"/products/42?color=blue&size=m&sort=price&page=3", "/products/42?color=blue&size=m&sort=price&page=3"},
      {"blue", "blue"},
      {std::string("sys\0tem", 7), "system"},  // NUL bytes go, as the normalisation drops them
      {"  price ", "  price "},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(phpGateMayOpen(c.text)) << c.text;
    auto r = AnalyzePHPSemantic(c.text, "GET", "/", "payload", nullptr);
    EXPECT_EQ(r.Normalized, c.normalized);
    EXPECT_EQ(r.Normalized, phpNormalize(c.text).Text);
    EXPECT_EQ(r.Payload, c.text);
    EXPECT_TRUE(r.Severity.empty());
    EXPECT_FALSE(r.Soft);
    EXPECT_EQ(r.BlockThreshold, 0);
  }
  for (const char* opens : {"%3C?php", "a\\x3c", "x(y", "a:b", "it's"}) EXPECT_TRUE(phpGateMayOpen(opens)) << opens;
}

}  // namespace
}  // namespace quarn::analyzers
