// Header look-up, content-type classes and the three escapes.
#include "agent/service/text_helpers.h"

#include <gtest/gtest.h>

namespace quarn::agent {
namespace {

TEST(NormalizeContentType, Classes) {
  // Parameters after the semicolon, outer blanks and letter case are dropped before the type is
  // classed. A type without a class comes back in lower case, cut at 64 bytes: the last row has 12
  // + 80 = 92 characters, of which 64 remain.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"application/json", "json"},
      {"Application/JSON; charset=utf-8", "json"},
      {"  application/x-www-form-urlencoded  ", "form"},
      {"multipart/form-data; boundary=x", "multipart"},
      {"text/xml", "xml"},
      {"application/xml", "xml"},
      {"application/soap+xml; action=x", "xml"},
      {"text/plain", "text"},
      {"application/graphql", "graphql"},
      {"application/graphql+json", "graphql"},
      {"application/grpc", "grpc"},
      {"application/grpc+proto", "grpc"},
      {"application/octet-stream", "binary"},
      {" ; charset=utf-8", ""},
      {"Image/PNG", "image/png"},
      {std::string("application/") + std::string(80, 'x'), (std::string("application/") + std::string(80, 'x')).substr(0, 64)},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeContentType(c.in), c.want) << c.in;
}

TEST(HeaderValue, FirstValueAnyCase) {
  // One name is stored in lower case and asked for in mixed case, another the other way round.
  // X-Empty is present with no values, so the look-up must not take a first element that does not
  // exist.
  domain::HeaderMap h{{"user-agent", {"a", "b"}}, {"X-Empty", {}}, {"Accept", {"*/*"}}};
  EXPECT_EQ(headerValue(h, "User-Agent"), "a");
  EXPECT_EQ(headerValue(h, "ACCEPT"), "*/*");
  EXPECT_EQ(headerValue(h, "X-Empty"), "");
  EXPECT_EQ(headerValue(h, ""), "");
  // A null map reads like a map without the header.
  EXPECT_EQ(headerValue(nullptr, "Accept"), "");
}

TEST(Escapes, Table) {
  // The control bytes are built with an explicit length, and just the JSON form changes them. JSON
  // also escapes U+2028 and U+2029 and turns each invalid byte into U+FFFD (EF BF BD), while the
  // markup escapes pass such bytes through. The last row shows that text already escaped is
  // escaped again, with no attempt to recognise entities. XML and HTML differ in how they write
  // the two quotes.
  struct Case {
    std::string in, json, xml, html;
  } cases[] = {
      {"plain", "plain", "plain", "plain"},
      {"a<b>&'\"", R"(a\u003cb\u003e\u0026'\")", "a&lt;b&gt;&amp;&apos;&quot;", "a&lt;b&gt;&amp;&#39;&#34;"},
      {"back\\slash\n\r\t", R"(back\\slash\n\r\t)", "back\\slash\n\r\t", "back\\slash\n\r\t"},
      {std::string("\x01\x1f", 2), R"(\u0001\u001f)", std::string("\x01\x1f", 2), std::string("\x01\x1f", 2)},
      {"sep\xE2\x80\xA8\xE2\x80\xA9", R"(sep\u2028\u2029)", "sep\xE2\x80\xA8\xE2\x80\xA9", "sep\xE2\x80\xA8\xE2\x80\xA9"},
      {"bad\xff\xfe", "bad\xEF\xBF\xBD\xEF\xBF\xBD", "bad\xff\xfe", "bad\xff\xfe"},
      {"caf\xC3\xA9 \xE2\x80\x94", "caf\xC3\xA9 \xE2\x80\x94", "caf\xC3\xA9 \xE2\x80\x94", "caf\xC3\xA9 \xE2\x80\x94"},
      {"&amp;", R"(\u0026amp;)", "&amp;amp;", "&amp;amp;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonEscape(c.in), c.json) << c.in;
    EXPECT_EQ(xmlEscape(c.in), c.xml) << c.in;
    EXPECT_EQ(HTMLEscape(c.in), c.html) << c.in;
  }
}

}  // namespace
}  // namespace quarn::agent
