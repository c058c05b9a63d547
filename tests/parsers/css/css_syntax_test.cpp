/*
 * Tests the CSS tokenizer and the declaration list parser by draining each into a list of kinds
 * and texts and comparing that with a table. The remaining tests cover what the parser returns
 * after an error and at the end, and how it copes with very deep nesting.
 */
#include "parsers/css/css_syntax.h"

#include <gtest/gtest.h>

namespace quarn::parsers::css {
namespace {

// The end token stops the loop and is not stored, so input that yields no tokens, such as an
// unclosed comment, gives an empty list.
std::vector<std::pair<TokenKind, std::string>> tokens(std::string_view src) {
  std::vector<std::pair<TokenKind, std::string>> out;
  Tokenizer t(src);
  for (Token k = t.Next(); k.Kind != TokenKind::EndOfInput; k = t.Next()) out.emplace_back(k.Kind, std::string(k.Text));
  return out;
}

using K = TokenKind;

// An unquoted url(...) is one URL token, while a quoted argument makes url( an ordinary function.
// A bad URL runs to the first ")", so "url(javascript:a(1))" leaves a second ")" as its own token.
// A newline ends a string as BadString and is then read as whitespace.
TEST(CSSTokenizer, Kinds) {
  struct {
    const char* src;
    std::vector<std::pair<TokenKind, std::string>> want;
  } cases[] = {
      {"color", {{K::Ident, "color"}}},
      {"expression(x)", {{K::Function, "expression("}, {K::Ident, "x"}, {K::RightParen, ")"}}},
      {"url(a.png)", {{K::URL, "url(a.png)"}}},
      {"URL(  a.png  )", {{K::URL, "URL(  a.png  )"}}},
      {"url( 'a.png')", {{K::Function, "url("}, {K::Whitespace, " "}, {K::String, "'a.png'"}, {K::RightParen, ")"}}},
      {"url(java script:x)", {{K::BadURL, "url(java script:x)"}}},
      {"url(javascript:a(1))", {{K::BadURL, "url(javascript:a(1)"}, {K::RightParen, ")"}}},
      {"\"a\\\"b\"", {{K::String, "\"a\\\"b\""}}},
      {"'open", {{K::String, "'open"}}},
      {"'a\nb", {{K::BadString, "'a"}, {K::Whitespace, "\n"}, {K::Ident, "b"}}},
      {"@import", {{K::AtKeyword, "@import"}}},
      {"#fff 10px 50% -1.5e3", {{K::Hash, "#fff"}, {K::Whitespace, " "}, {K::Dimension, "10px"}, {K::Whitespace, " "},
                                {K::Percentage, "50%"}, {K::Whitespace, " "}, {K::Number, "-1.5e3"}}},
      {"--x:1", {{K::Ident, "--x"}, {K::Colon, ":"}, {K::Number, "1"}}},
      {"a/* c */b", {{K::Ident, "a"}, {K::Ident, "b"}}},
      {"/* open", {}},
      {"<!-- -->", {{K::CDO, "<!--"}, {K::Whitespace, " "}, {K::CDC, "-->"}}},
      {"exp\\72 ession(", {{K::Function, "exp\\72 ession("}}},
      {"{[;,]}", {{K::LeftBrace, "{"}, {K::LeftBracket, "["}, {K::Semicolon, ";"}, {K::Comma, ","},
                  {K::RightBracket, "]"}, {K::RightBrace, "}"}}},
      {"\\", {{K::Delim, "\\"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.src), c.want) << c.src;
}

// Joins the value tokens with single spaces, which makes token borders visible: "a(1)" comes out
// as "a( 1 )". End and Error are both recorded before the loop stops.
std::vector<std::pair<ItemKind, std::string>> items(std::string_view src) {
  std::vector<std::pair<ItemKind, std::string>> out;
  DeclarationListParser p(src);
  while (true) {
    Item it = p.Next();
    std::string values;
    for (const auto& v : it.Values) values += (values.empty() ? "" : " ") + std::string(v.Text);
    out.emplace_back(it.Kind, std::string(it.Name) + "|" + values);
    if (it.Kind == ItemKind::End || it.Kind == ItemKind::Error) break;
  }
  return out;
}

using I = ItemKind;

// A ";" within brackets belongs to the value and does not end the declaration. An at-rule with a
// block is reported as BeginAtRule with its prelude, the block's contents yield no items, and
// reading goes on after the closing brace.
TEST(DeclarationListParser, Items) {
  struct {
    const char* src;
    std::vector<std::pair<ItemKind, std::string>> want;
  } cases[] = {
      {"color: red; margin : 0 auto", {{I::Declaration, "color|red"}, {I::Declaration, "margin|0 auto"}, {I::End, "|"}}},
      {"width: expression(a(1))", {{I::Declaration, "width|expression( a( 1 ) )"}, {I::End, "|"}}},
      {"--v: {a;b}; x: 1", {{I::CustomProperty, "--v|{ a ; b }"}, {I::Declaration, "x|1"}, {I::End, "|"}}},
      {"@import url(x.css) screen; a: b", {{I::AtRule, "import|url(x.css) screen"}, {I::Declaration, "a|b"}, {I::End, "|"}}},
      {"@media print { a { b: c } } x: y", {{I::BeginAtRule, "media|print"}, {I::Declaration, "x|y"}, {I::End, "|"}}},
      {"a { color: red }", {{I::Error, "|"}}},
      {"color red", {{I::Error, "|"}}},
      {";;  ", {{I::End, "|"}}},
      {"x: f(;); y: 2", {{I::Declaration, "x|f( ; )"}, {I::Declaration, "y|2"}, {I::End, "|"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(items(c.src), c.want) << c.src;
}

// The items helper stops at Error, so the calls after it are checked here.
TEST(DeclarationListParser, EndIsSticky) {
  DeclarationListParser p("a b");
  EXPECT_EQ(p.Next().Kind, ItemKind::Error);
  EXPECT_EQ(p.Next().Kind, ItemKind::End);
  EXPECT_EQ(p.Next().Kind, ItemKind::End);
}

// A parser with one call per open bracket would need 200000 nested calls here. In the second text
// the ";" lies inside the unclosed brackets, and the list must still finish with End rather than
// Error.
TEST(DeclarationListParser, DeepBlocksUseNoRecursion) {
  std::string src = "@x " + std::string(200000, '{') + "; a: b";
  auto got = items(src);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().first, ItemKind::BeginAtRule);
  std::string nested = "a: " + std::string(200000, '[') + ";";
  EXPECT_EQ(items(nested).back().first, ItemKind::End);
}

}  // namespace
}  // namespace quarn::parsers::css
