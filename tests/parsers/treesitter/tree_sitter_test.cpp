#include "parsers/treesitter/tree_sitter.h"

#include <gtest/gtest.h>

extern "C" const TSLanguage* tree_sitter_bash();

namespace quarn::parsers::treesitter {
namespace {

TEST(TreeSitter, GrammarLoadsAndReportsErrors) {
  // A grammar of the wrong ABI would fail to load and leave the parser without a language.
  Parser parser(tree_sitter_bash());
  auto ok = parser.Parse("echo hi | cat");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(HasError(ok));
  EXPECT_EQ(NodeType(ts_tree_root_node(ok.get())), "program");
  auto bad = parser.Parse("echo $(");
  EXPECT_TRUE(HasError(bad));
  // the parser is reusable after an error
  EXPECT_FALSE(HasError(parser.Parse("ls -la")));
}

}  // namespace
}  // namespace quarn::parsers::treesitter

extern "C" const TSLanguage* tree_sitter_javascript();

namespace quarn::parsers::treesitter {
namespace {

TEST(TreeSitter, JavaScriptGrammarLoads) {
  Parser parser(tree_sitter_javascript());
  EXPECT_FALSE(HasError(parser.Parse("alert(document.cookie)")));
  EXPECT_TRUE(HasError(parser.Parse("alert(")));
}

}  // namespace
}  // namespace quarn::parsers::treesitter
