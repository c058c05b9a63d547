#include "common/url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace quarn::common {
namespace {

TEST(PercentDecoding, ThreeModes) {
  struct Case {
    const char* in;
    const char* query;  // nullptr: fails
    const char* path;   // nullptr: fails
    const char* lenient;
  } cases[] = {
      {"a+b%20c", "a b c", "a+b c", "a b c"},
      {"%41%2f", "A/", "A/", "A/"},
      {"100%", nullptr, nullptr, "100%"},
      {"%zz&x", nullptr, nullptr, "%zz&x"},
      {"%4", nullptr, nullptr, "%4"},
      {"%e2%82%ac", "\xe2\x82\xac", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto q = QueryUnescape(c.in);
    auto p = PathUnescape(c.in);
    if (c.query) {
      ASSERT_TRUE(q) << c.in;
      EXPECT_EQ(*q, c.query);
    } else {
      EXPECT_FALSE(q) << c.in;
    }
    if (c.path) {
      ASSERT_TRUE(p) << c.in;
      EXPECT_EQ(*p, c.path);
      EXPECT_EQ(PathUnescapeOrKeep(c.in), c.path);
    } else {
      EXPECT_FALSE(p) << c.in;
      EXPECT_EQ(PathUnescapeOrKeep(c.in), c.in);
    }
    EXPECT_EQ(LenientUnescape(c.in, true), c.lenient) << c.in;
  }
}

// Every text of up to five characters from escapes, pluses, hex digits and others, against a
// decoder that goes one character at a time: escapes at the end, cut short or broken, next to
// each other or to a plus.
TEST(PercentDecoding, AgreesWithACharacterByCharacterDecoder) {
  auto reference = [](std::string_view s, bool plus, bool strict) -> std::optional<std::string> {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%') {
        if (i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
          out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
          i += 2;
          continue;
        }
        if (strict) return std::nullopt;
      }
      out += s[i] == '+' && plus ? ' ' : s[i];
    }
    return out;
  };
  const std::string alphabet = "%+4Az/";
  std::vector<std::string> texts = {""};
  for (size_t len = 1, first = 0; len <= 5; ++len) {
    const size_t last = texts.size();
    for (size_t t = first; t < last; ++t)
      for (char c : alphabet) texts.push_back(texts[t] + c);
    first = last;
  }
  for (const auto& t : texts) {
    EXPECT_EQ(LenientUnescape(t, true), *reference(t, true, false)) << t;
    EXPECT_EQ(LenientUnescape(t, false), *reference(t, false, false)) << t;
    auto q = QueryUnescape(t);
    auto want = reference(t, true, true);
    ASSERT_EQ(q.has_value(), want.has_value()) << t;
    if (q) {
      EXPECT_EQ(*q, *want) << t;
    }
    auto p = PathUnescape(t);
    want = reference(t, false, true);
    ASSERT_EQ(p.has_value(), want.has_value()) << t;
    if (p) {
      EXPECT_EQ(*p, *want) << t;
    }
  }
}

TEST(ParseQuery, KeepsGoodPairsAndReportsTheFirstProblem) {
  auto q = ParseQuery("b=2&a=1&a=%31%31&bad;key=1&c=%zz&&d&e=x+y");
  ASSERT_TRUE(q.error);
  EXPECT_NE(q.error->message.find("semicolon"), std::string::npos);
  EXPECT_EQ(q.values["a"], (std::vector<std::string>{"1", "11"}));
  EXPECT_EQ(q.values["b"], (std::vector<std::string>{"2"}));
  EXPECT_EQ(q.values["d"], (std::vector<std::string>{""}));
  EXPECT_EQ(q.values["e"], (std::vector<std::string>{"x y"}));
  EXPECT_EQ(q.values.count("c"), 0u);
  EXPECT_EQ(q.values.count("bad;key"), 0u);
  EXPECT_EQ(q.values.begin()->first, "a");  // sorted keys

  EXPECT_FALSE(ParseQuery("x=1&y=2").error);
}

TEST(ParseRequestURI, OriginAndAbsoluteForms) {
  auto o = ParseRequestURI("/a%20b/c?x=1&y=%zz");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Path, "/a b/c");
  EXPECT_EQ(o->RawPath, "/a%20b/c");
  EXPECT_EQ(o->RawQuery, "x=1&y=%zz");
  EXPECT_TRUE(o->Scheme.empty());

  auto a = ParseRequestURI("HTTP://example.test:8080/p?q");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Scheme, "http");
  EXPECT_EQ(a->Host, "example.test:8080");
  EXPECT_EQ(a->Path, "/p");
  EXPECT_EQ(a->RawQuery, "q");

  auto hostOnly = ParseRequestURI("http://h");
  ASSERT_TRUE(hostOnly);
  EXPECT_EQ(hostOnly->Path, "");

  for (const char* bad : {"", "relative/path", "/bad%zz", "1http://x/", "http:/x"})
    EXPECT_FALSE(ParseRequestURI(bad)) << bad;
}

TEST(QueryEscape, RoundTrips) {
  std::string s = "a b&c=d/é%";
  EXPECT_EQ(*QueryUnescape(QueryEscape(s)), s);
  EXPECT_EQ(QueryEscape("a b"), "a+b");
}

}  // namespace
}  // namespace quarn::common
