/*
 * Calls the markup side of the XSS analyzer below its public entry point. Fragments go to
 * collectXSSDOMEvidence, and the records that come back are compared by signal and context; the
 * record cap, the depth limit, the srcdoc nesting limit and the size limit are tried at their
 * edges. The functions that classify, decode and compact URI values and that gather node text are
 * then called directly with small inputs. No test leaves state behind for another, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "analyzers/xss/xss_internal.h"
#include "common/encoding.h"
#include "parsers/html/html_fragment.h"

namespace quarn::analyzers {
namespace {

// std::count_if returns a signed count; the cast lets callers compare it with unsigned literals
// such as 1u.
size_t countSignal(const std::vector<XSSSemanticEvidence>& ev, std::string_view signal) {
  return static_cast<size_t>(std::count_if(ev.begin(), ev.end(), [&](const auto& e) { return e.Signal == signal; }));
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CollectXSSDOMEvidence, CapAndDepth) {
  // Each embed yields one dangerous_tag record, so 40 of them would give 40 records; the walk
  // stops at 32.
  auto forty = collectXSSDOMEvidence(repeat("<embed>", 40), "payload");
  EXPECT_EQ(forty.size(), 32u);
  // The 32 records differ in nothing that collapsing keeps apart, so a single one is left.
  EXPECT_EQ(collapseXSSEvidence(forty).size(), 1u);

  // top-level nodes are at depth 0: the 13th nested div holds the element at depth 13
  auto deep = collectXSSDOMEvidence(repeat("<div>", 13) + "<iframe>", "payload");
  EXPECT_TRUE(deep.empty());
  // With 12 divs the iframe sits at depth 12 and is still recorded, which puts the limit between
  // 12 and 13.
  auto reachable = collectXSSDOMEvidence(repeat("<div>", 12) + "<iframe>", "payload");
  EXPECT_EQ(countSignal(reachable, "dangerous_tag"), 1u);
  // The b element is reported only through its handler, so this shows that attributes obey the
  // same depth limit as tags.
  auto deepAttr = collectXSSDOMEvidence(repeat("<div>", 13) + "<b onclick=alert(1)>", "payload");
  EXPECT_TRUE(deepAttr.empty());
}

TEST(CollectXSSDOMEvidence, CapEndsTheNodeBeforeItsAttributesAndChildren) {
  // 31 records, then an element whose own tag check fills the list: its attributes and
  // children are skipped
  auto ev = collectXSSDOMEvidence(repeat("<embed>", 31) + "<iframe onload=alert(1)><svg>", "payload");
  EXPECT_EQ(ev.size(), 32u);
  // An onload of alert(1) would otherwise give exactly this signal, so a count of zero shows that
  // the attributes were not read once the list was full.
  EXPECT_EQ(countSignal(ev, "event_handler_dangerous_js"), 0u);
}

TEST(CollectXSSDOMEvidence, SrcdocIsCollectedAgainBeyondTheCap) {
  // The markup is entity-encoded because it is placed in an attribute: the outer parse turns it
  // back into tags, and the srcdoc text is then parsed as a document of its own.
  std::string inner = "&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;";
  auto ev = collectXSSDOMEvidence(repeat("<embed>", 30) + "<iframe srcdoc=\"" + inner + "\"></iframe>", "q");
  // 30 embeds + iframe dangerous_tag + dangerous_attribute = 32, then the srcdoc records
  EXPECT_GT(ev.size(), 32u);
  // The outer list is already full at 32, so these two records can only come from the second
  // collection, which has its own room.
  EXPECT_EQ(countSignal(ev, "script_dangerous_js"), 1u);
  EXPECT_EQ(countSignal(ev, "event_handler_dangerous_js"), 1u);
  // Records from the inner document carry the location the caller gave for the outer one.
  for (const auto& e : ev) EXPECT_EQ(e.Location, "q");
}

TEST(CollectXSSDOMEvidence, SrcdocNestingIsBounded) {
  // each level entity-encodes the next; past the nesting limit nothing more is collected
  std::string doc = "<script>alert(1)</script>";
  // '&' has to be encoded too, or nested layers would all be undone by one parse: '<' becomes
  // "&lt;", then "&amp;lt;", and each parse takes off a single layer.
  auto encode = [](const std::string& s) {
    std::string o;
    for (char c : s) o += c == '&' ? "&amp;" : c == '"' ? "&quot;" : c == '<' ? "&lt;" : std::string(1, c);
    return o;
  };
  // Exactly kXSSSrcdocDepthMax wrappers still let the innermost script be reached; the one wrapper
  // added below puts it out of reach.
  for (int i = 0; i < kXSSSrcdocDepthMax; ++i) doc = "<iframe srcdoc=\"" + encode(doc) + "\"></iframe>";
  EXPECT_EQ(countSignal(collectXSSDOMEvidence(doc, "p"), "script_dangerous_js"), 1u);
  doc = "<iframe srcdoc=\"" + encode(doc) + "\"></iframe>";
  EXPECT_EQ(countSignal(collectXSSDOMEvidence(doc, "p"), "script_dangerous_js"), 0u);
}

TEST(CollectXSSDOMEvidence, Declines) {
  // A dangerous scheme without any tag is not markup, so this function leaves it without a record.
  EXPECT_TRUE(collectXSSDOMEvidence("javascript:alert(1)", "p").empty());
  std::string big = "<script>alert(1)</script>" + std::string(kXSSMarkupMax, ' ');
  EXPECT_TRUE(collectXSSDOMEvidence(big, "p").empty());
  // The script element is 25 bytes long, so the padding brings the input to exactly kXSSMarkupMax,
  // which is still accepted. The input above is 25 bytes over and is declined whole, although its
  // script comes first.
  std::string edge = "<script>alert(1)</script>" + std::string(kXSSMarkupMax - 25, ' ');
  EXPECT_FALSE(collectXSSDOMEvidence(edge, "p").empty());
}

struct WalkCase {
  // Becomes part of the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string markup;
  std::vector<std::pair<std::string, std::string>> want;  // signal, context, in order
};

class WalkXSSDOMNode : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkXSSDOMNode, Evidence) {
  const auto& c = GetParam();
  auto ev = collectXSSDOMEvidence(c.markup, "p");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : ev) got.emplace_back(e.Signal, e.Context);
  // Comparing whole vectors makes order and number count: an extra, missing or repeated record
  // fails the case.
  EXPECT_EQ(got, c.want) << c.markup;
}

// A form is reported as a dangerous tag only together with a dangerous attribute, and once even
// when it has two; "/login" gives nothing. For animations the first non-empty value is judged: the
// empty from is passed over for values, while to=red hides the values after it. References are
// decoded in attributes but not in script text, so the encoded alert there yields only the plain
// script_tag record.
INSTANTIATE_TEST_SUITE_P(
    Cases, WalkXSSDOMNode,
    ::testing::Values(
        WalkCase{"xlink_href", "<svg><a xlink:href=\"javascript:alert(1)\">",
                 {{"dangerous_tag", "svg"}, {"dangerous_attribute", "xlink:href"}, {"javascript_uri", "xlink:href"}}},
        WalkCase{"animate_target_handler", "<svg><set attributeName=\"onmouseover\" to=\"alert(1)\"/>",
                 {{"dangerous_tag", "svg"}, {"dangerous_tag", "set"}, {"svg_animate_event_injection", "onmouseover"}}},
        WalkCase{"animate_value_uri", "<svg><animate attributeName=fill from=\"\" values=\"javascript:alert(1)\"/>",
                 {{"dangerous_tag", "svg"},
                  {"dangerous_tag", "animate"},
                  {"svg_animate_event_injection", "javascript:alert(1)"}}},
        WalkCase{"animate_first_value_wins", "<svg><animate attributeName=fill to=red values=\"javascript:x\"/>",
                 {{"dangerous_tag", "svg"}, {"dangerous_tag", "animate"}}},
        WalkCase{"conditional_once", "<form action=\"javascript:x\" onsubmit=\"x()\">",
                 {{"dangerous_tag", "form"}, {"javascript_uri", "action"}, {"event_handler", "onsubmit"}}},
        WalkCase{"conditional_plain", "<form action=\"/login\">", {}},
        WalkCase{"style_element", "<style>body{background:url(javascript:alert(1))}</style>",
                 {{"css_javascript_url", "body{background:url(javascript:alert(1))}"}}},
        WalkCase{"script_sink_and_call", "<script>document.body.innerHTML = x; alert(1)</script>",
                 {{"dangerous_tag", "script"},
                  {"script_sink_and_call", "document.body.innerHTML = x; alert(1)"}}},
        WalkCase{"script_text_is_raw", "<script>&#x61;lert(1)</script>",
                 {{"dangerous_tag", "script"}, {"script_tag", "script"}}},
        WalkCase{"handler_sink", "<b onclick=\"this.innerHTML=1\">", {{"event_handler_sink_assignment", "onclick"}}},
        WalkCase{"handler_both", "<b onclick=\"x.innerHTML=1;eval(y)\">", {{"event_handler_sink_and_call", "onclick"}}},
        WalkCase{"handler_empty", "<b onclick=\"  \">", {}},
        WalkCase{"vbscript", "<a href=\" VBScript:msgbox(1)\">", {{"vbscript_uri", "href"}}},
        WalkCase{"data_svg", "<object data=\"data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+\">",
                 {{"dangerous_tag", "object"}, {"data_svg_xss", "data"}}},
        WalkCase{"template_content", "<template><img src=x onerror=alert(1)></template>",
                 {{"dangerous_tag", "template"}, {"event_handler_dangerous_js", "onerror"}}},
        WalkCase{"entity_in_attribute", "<a href=\"jav&#x09;ascript:alert(1)\">", {{"javascript_uri", "href"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Blanks and backslashes are dropped and case is folded before the scheme is compared, so "
// J\tA\nV\\A script:x" is read as "javascript:x". A base64 HTML body raises the stronger signal
// only if active content is found in it; harmless or undecodable bodies stay data_html. An SVG
// body without active content gives no signal.
TEST(XSSDangerousURISignal, Classifies) {
  auto b64 = [](std::string_view s) { return common::Base64Encode(s); };
  struct {
    std::string value;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"javascript:alert(1)", "javascript_uri"},
      {" J\tA\nV\\A script:x", "javascript_uri"},
      {"vbscript:x", "vbscript_uri"},
      {"data:text/html,<b>", "data_html"},
      {"data:text/html;base64," + b64("<SCRIPT>alert(1)</script>"), "data_html_base64_xss"},
      {"data:text/html;base64," + b64("<img onerror=x>"), "data_html_base64_xss"},
      {"data:text/html;base64," + b64("<b>hi</b>"), "data_html"},
      {"data:text/html;base64,!!!", "data_html"},
      {"data:text/javascript,alert(1)", "data_javascript"},
      {"data:application/javascript,alert(1)", "data_javascript"},
      {"data:image/svg+xml;base64," + b64("<svg onload=x>"), "data_svg_xss"},
      {"data:image/svg+xml;base64," + b64("<svg></svg>"), ""},
      {"data:image/png;base64,AAAA", ""},
      {"https://example.org/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xssDangerousURISignal(c.value), c.want) << c.value;
}

// An empty result stands for every refusal alike: no base64 marker, no comma, or a body that does
// not decode.
TEST(DecodeDataURIBase64, Forms) {
  EXPECT_EQ(decodeDataURIBase64("data:text/html;base64,PGI+"), "<b>");
  EXPECT_EQ(decodeDataURIBase64("data:text/html;BASE64,PGI+\n"), "<b>");
  EXPECT_EQ(decodeDataURIBase64("data:text/html;base64,PGI"), "<b");          // no fill characters
  EXPECT_EQ(decodeDataURIBase64("data:text/html;base64,P G I +"), "<b>");     // blanks dropped
  EXPECT_EQ(decodeDataURIBase64("data:text/html,PGI+"), "");                  // no base64 header
  EXPECT_EQ(decodeDataURIBase64("data:text/html;base64"), "");                // no comma
  EXPECT_EQ(decodeDataURIBase64("data:text/html;base64,%%%"), "");
  std::string big = "data:text/html;base64," + std::string(kXSSBase64Max, 'A');
  // Four base64 characters carry three bytes. The header is not counted against kXSSBase64Max,
  // since a body of exactly that length is decoded in full; four characters more and the result is
  // empty.
  EXPECT_EQ(decodeDataURIBase64(big).size(), kXSSBase64Max / 4 * 3);
  EXPECT_EQ(decodeDataURIBase64(big + "AAAA"), "");
}

TEST(CompactProtocolString, DropsBlanksAndBackslashes) {
  EXPECT_EQ(compactProtocolString("  JaVa\tScR\\ipt:X "), "javascript:x");
  EXPECT_EQ(compactProtocolStringPreserveCase("  JaVa\tScR\\ipt:X "), "JaVaScRipt:X");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, whose encoding is these three bytes.
  EXPECT_EQ(compactProtocolString("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(ExtractNodeText, JoinsAndCuts) {
  // Inside svg a style element is parsed like ordinary markup and can have child elements, whereas
  // an HTML style holds only raw text. The letters therefore sit in text nodes at three depths and
  // must be joined in document order.
  auto frag = parsers::html::Fragment::Parse("<svg><style>a<g>b<g>c</g></g>d</style></svg>");
  ASSERT_TRUE(frag);
  const GumboNode* svg = frag->TopLevel()[0];
  const GumboNode* style = parsers::html::Children(svg)[0];
  EXPECT_EQ(extractNodeText(style), "abcd");

  std::string big = "<style>" + std::string(10000, 'x') + "</style>";
  auto frag2 = parsers::html::Fragment::Parse(big);
  // The text is cut at the limit rather than refused, so the start of a long style is still
  // available.
  EXPECT_EQ(extractNodeText(frag2->TopLevel()[0]).size(), kXSSNodeTextMax);
}

}  // namespace
}  // namespace quarn::analyzers
