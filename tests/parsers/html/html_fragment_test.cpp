/*
 * Tests the HTML fragment parser and the helpers that rewrite or complete markup for it. Trees are
 * flattened by dump into indented lines, which serve both the hand-written cases and the
 * comparison with html5lib. BoundNesting and NoscriptAsRawText return an empty string when they
 * have nothing to change, so "" in their tables means that the input stands as it is. The nesting
 * test measures the trees that Fragment::Parse builds from long repeated input.
 */
#include "parsers/html/html_fragment.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace quarn::parsers::html {
namespace {

// One line per node, two spaces per level: "<name>", "@attr=value" (sorted, namespaced as
// "xlink:href"), and text in double quotes with adjacent text merged. Comments are left out.
void dumpNode(const GumboNode* n, int depth, std::vector<std::pair<int, std::string>>& lines) {
  if (IsText(n)) {
    std::string t(TextOf(n));
    if (t.empty()) return;
    // Text that follows text at the same depth goes in before the closing quote, so "x" and then y
    // become "xy". Since comments leave no line, the text on both sides of one is merged as well.
    if (!lines.empty() && lines.back().first == depth && lines.back().second.front() == '"') {
      lines.back().second.insert(lines.back().second.size() - 1, t);
    } else {
      lines.emplace_back(depth, "\"" + t + "\"");
    }
    return;
  }
  if (!IsElement(n)) return;
  lines.emplace_back(depth, "<" + ElementName(n) + ">");
  std::vector<std::string> attrs;
  for (const GumboAttribute* a : Attributes(n)) {
    std::string name(AttributeName(a));
    // Lowercasing removes the case differences of SVG names such as attributeName. The cast to
    // unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string ns(AttributeNamespace(a));
    attrs.push_back("@" + (ns.empty() ? "" : ns + ":") + name + "=" + std::string(AttributeValue(a)));
  }
  // Sorting makes the dump independent of the order in which the attributes were written.
  std::sort(attrs.begin(), attrs.end());
  for (auto& a : attrs) lines.emplace_back(depth + 1, a);
  // Uses one call per tree level; the test with pathological input walks its trees with an
  // explicit stack instead.
  for (const GumboNode* c : Children(n)) dumpNode(c, depth + 1, lines);
}

std::string dump(std::string_view markup) {
  auto f = Fragment::Parse(markup);
  // A failed parse gets its own text, as an empty string already stands for an empty tree.
  if (!f) return "<read error>";
  std::vector<std::pair<int, std::string>> lines;
  for (const GumboNode* n : f->TopLevel()) dumpNode(n, 0, lines);
  std::string out;
  for (auto& [d, s] : lines) out += (out.empty() ? "" : "\n") + std::string(2 * d, ' ') + s;
  return out;
}

// Entities are decoded in attribute values but not in script text. The html and body tags leave no
// element in a fragment, and the contents of a template appear as its children.
TEST(HTMLFragment, TreeShapes) {
  struct {
    const char* markup;
    const char* tree;
  } cases[] = {
      {"<b>x", "<b>\n  \"x\""},
      {"<SCRIPT>a&lt;b</SCRIPT>", "<script>\n  \"a&lt;b\""},
      {"<a href='&#x6a;s'>t", "<a>\n  @href=js\n  \"t\""},
      {"<svg><a xlink:href=x>", "<svg>\n  <a>\n    @xlink:href=x"},
      {"<svg><animateTransform attributeName=y />", "<svg>\n  <animatetransform>\n    @attributename=y"},
      {"<html><body onload=x><p>y", "<p>\n  \"y\""},
      {"<template><b>x</b></template>", "<template>\n  <b>\n    \"x\""},
      {"", ""},
      // formatting elements the parser reopens keep their names
      {"<p><b>x</p>y", "<p>\n  <b>\n    \"x\"\n<b>\n  \"y\""},
      {"<svg><animateMotion/>", "<svg>\n  <animatemotion>"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(c.markup), c.tree) << c.markup;
}

// What counts is open elements, not tags: each new <p> closes the one before, so a thousand of
// them stay below a cap of 8. The "<b" inside the script is text and does not count either.
TEST(BoundNesting, LeavesOrdinaryMarkupAlone) {
  for (const char* m : {"<p>a<p>b<ul><li>x<li>y</ul>", "<div><div></div></div>", "<svg><path/><path/></svg>",
                        "<script>if (a<b) {}</script><b>x</b>"}) {
    EXPECT_EQ(BoundNesting(m, 4), "") << m;
  }
  std::string manyParagraphs;
  for (int i = 0; i < 1000; ++i) manyParagraphs += "<p>x";
  EXPECT_EQ(BoundNesting(manyParagraphs, 8), "");
}

// An opening tag past the cap has its "<" replaced by a space, so the rest of it is read as text
// and the length stays the same. With a cap of 2, the third div and the b after it are both
// disarmed.
TEST(BoundNesting, DisarmsTagsPastTheCap) {
  EXPECT_EQ(BoundNesting("<div><div><div><b onclick=x>", 2), "<div><div> div> b onclick=x>");
  // a close brings the depth back and later tags count again
  EXPECT_EQ(BoundNesting("<i><i></i></i><i><i>", 2), "");
  // unknown end tags close nothing
  EXPECT_EQ(BoundNesting("<div></x><div></x><div>", 2), "<div></x><div></x> div>");
  // formatting elements closed by an unrelated end tag are reopened by the parser
  EXPECT_EQ(BoundNesting("<div><b id=1></div><div><b id=2></div><div>", 2), "<div><b id=1></div><div> b id=2></div><div>");
}

TEST(BoundNesting, PathologicalInputStaysShallow) {
  struct {
    const char* unit;
  } cases[] = {{"<div>"}, {"<b>"}, {"<a>"}, {"<td><b>"}, {"<li><ul>"}, {"<div/>"}, {"<div></x>"},
               {"<i id=1>y</p>"}, {"<svg><g/>"}, {"<table><tr>"}};
  // Each unit is repeated up to at least 512 KiB; "<div>" alone gives 104858 opening tags with no
  // end tag.
  for (const auto& c : cases) {
    std::string markup;
    while (markup.size() < 524288) markup += c.unit;
    auto f = Fragment::Parse(markup);
    ASSERT_TRUE(f) << c.unit;
    // the deepest element the parse built, found without recursion
    size_t deepest = 0;
    std::vector<std::pair<const GumboNode*, size_t>> stack;
    for (const GumboNode* n : f->TopLevel()) stack.emplace_back(n, 1);
    while (!stack.empty()) {
      auto [n, d] = stack.back();
      stack.pop_back();
      deepest = std::max(deepest, d);
      for (const GumboNode* k : Children(n)) stack.emplace_back(k, d + 1);
    }
    EXPECT_LE(deepest, kMaxNesting + 2) << c.unit;
  }
}

// The closer is what must be appended to finish a tag cut off by the end of the input: ">" alone,
// or the open quote followed by ">" inside a quoted value. End tags count too, as in "<b>x</b".
TEST(OpenTagCloser, ClosesOnlyATagLeftOpenAtTheEnd) {
  struct {
    const char* markup;
    const char* closer;
  } cases[] = {
      {"<svg onload=alert(1)", ">"},
      {"<img src=x onerror=alert(1)//", ">"},
      {"<img src=x onerror=\"alert(1)", "\">"},
      {"<img src=x alt='it", "'>"},
      {"<img src='a>b' onerror=x", ">"},  // ">" inside a quoted value ends nothing
      {"<b>x</b", ">"},
      {"<img src=x>", ""},
      {"<p>done</p>", ""},
      {"a < b", ""},  // no tag starts with a blank
      {"I <3 you", ""},
      {"x<y", ">"},
      {"<a title=\"x\">y", ""},
      {"", ""},
      {"<", ""},
      // a "<" inside a quoted value, a comment or raw text opens no tag
      {"<link href=\"data:text/html,<script>alert(1)</script>", "\">"},
      {"<a title='<b>'>x</a><img src=x onerror=alert(1)", ">"},
      {"<!-- <img --> <svg onload=x", ">"},
      {"<!-- <img src=x", ""},
      {"<script>if (a<b) x()</script><img src=x", ">"},
      {"<title><img src=x</title>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenTagCloser(c.markup), std::string_view(c.closer)) << c.markup;
  // the closed tag is built; without the closer the parse drops it
  EXPECT_EQ(dump("<img src=x onerror=\"alert(1)"), "");
  EXPECT_EQ(dump("<img src=x onerror=\"alert(1)\">"), "<img>\n  @onerror=alert(1)\n  @src=x");
}

// With scripting on, a browser reads the contents of noscript as raw text. Renaming the element to
// xmp, which is raw text as well, gets the same reading from the parser. The name is matched whole
// and in any case, and attributes are kept.
TEST(NoscriptAsRawText, ReadsNoscriptAsAScriptingBrowserDoes) {
  struct {
    const char* markup;
    const char* view;
  } cases[] = {
      {"<noscript><p title=\"</noscript><img src=x>\">", "<xmp><p title=\"</xmp><img src=x>\">"},
      {"<NoScript id=a>x</NOSCRIPT >", "<xmp id=a>x</xmp >"},
      {"<noscript/>", "<xmp/>"},
      {"<noscripts>x", ""},
      {"<p>no such element</p>", ""},
      {"<noscript", "<xmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(NoscriptAsRawText(c.markup), c.view) << c.markup;
  // The raw text ends at the first "</xmp>", although that stands inside what looks like a title
  // value, so the img becomes a real element and the leftover quote and bracket become text.
  EXPECT_EQ(dump(NoscriptAsRawText("<noscript><p title=\"</noscript><img src=x>\">")),
            "<xmp>\n  \"<p title=\"\"\n<img>\n  @src=x\n\"\">\"");
}

// The fragment trees agree with html5lib's on a sample of markup.
TEST(HTMLFragmentCrossCheck, AgreesWithHtml5lib) {
  const char* python = "/usr/bin/python3";
  QUARN_REQUIRE_PEER(std::system("/usr/bin/python3 -c 'import html5lib' 2>/dev/null") == 0,
                     "python3-html5lib is not installed");
  std::vector<std::string> sample = {
      "<img src=x onerror=alert(1)>",
      "<script>alert(1)</script>",
      "<svg><script>alert(1)</script></svg>",
      "<svg onload=alert(1)><animate attributeName=href values=javascript:alert(1) /></svg>",
      "<svg><a xlink:href=\"javascript:alert(1)\"><text x=20 y=20>XSS</text></a></svg>",
      "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
      "<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>",
      "<a href=\"jav&#x09;ascript:alert(1)\">x</a>",
      "<details open ontoggle=alert(1)>",
      "<form><button formaction=javascript:alert(1)>x</button></form>",
      "<table><tr><td>a<b>b</table>c",
      "<p>a<b>b<i>c</p>d</i>e</b>f",
      "<a><p><a>x</a></p></a>",
      "<b><table><td><i>x</table>y",
      "<select><option>a<option>b</select>",
      "<div style=\"width: expression(alert(1))\">",
      "<style>@import 'x.css';</style><p>t",
      "<title><b>x</b></title>",
      "<textarea><script>x</script></textarea>",
      "<noscript><p>x</p></noscript>",
      "<object data=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\"></object>",
      "<embed src=javascript:alert(1)>",
      "<isindex action=javascript:alert(1) type=image>",
      "<body onload=alert(1)><p>x",
      "<html><head><title>t</title></head><body>b</body></html>",
      "<template><img src=x onerror=alert(1)></template>",
      "<ul><li>a<li>b</ul><dl><dt>x<dd>y</dl>",
      "<svg><foreignObject><p>x</p></foreignObject><desc><b>y</b></desc></svg>",
      "<math><annotation-xml encoding=\"text/html\"><img src=x></annotation-xml></math>",
      "<svg><![CDATA[<img src=x onerror=alert(1)>]]></svg>",
      "<!-- c --><p>x<!-- d -->y</p>",
      "<a href=\"x\" HREF=\"y\">dup</a>",
      "<div><span>a</div>b</span>",
      "<plaintext><b>x",
      "&lt;script&gt; &amp; &copy; &notanentity; &#0;",
      "<xmp><b></xmp><listing>\nx</listing>",
      "<marquee onstart=alert(1)>m</marquee>",
      "<video><source onerror=alert(1)></video>",
      "<link rel=import href=data:text/html,x>",
      "<meta http-equiv=refresh content=\"0;url=javascript:alert(1)\">",
  };
  nlohmann::json input = sample;
  std::string inPath = ::testing::TempDir() + "html5lib_in.json";
  std::string outPath = ::testing::TempDir() + "html5lib_out.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(inPath) << input.dump();
  std::string cmd = std::string(python) + " " + QUARN_SOURCE_DIR + "/tests/parsers/html/html5lib_dump.py < " + inPath +
                    " > " + outPath;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(outPath);
  nlohmann::json want = nlohmann::json::parse(in);
  // The answers are matched to the samples by position, so the counts must agree before the loop
  // indexes into them. Both sides have to use the line format of dumpNode.
  ASSERT_EQ(want.size(), sample.size());
  for (size_t i = 0; i < sample.size(); ++i) EXPECT_EQ(dump(sample[i]), want[i].get<std::string>()) << sample[i];
}

}  // namespace
}  // namespace quarn::parsers::html
