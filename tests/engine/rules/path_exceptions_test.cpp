/*
 * Follows a raw request target to the path exception that applies to it, and checks method lists
 * at the end. The target is reduced to a clean path, which is then judged against a list that
 * PreparePathExceptions has sorted and whose regexes it has compiled. Preparation has to come
 * before matching: the sort settles which of several fitting records wins, and a regex that was
 * not compiled matches nothing. Lookups return a null pointer when no record fits.
 */
#include <gtest/gtest.h>

#include "engine/rules/path_exceptions.h"

namespace quarn::engine {
namespace {

PathExceptionConfig exc(std::string match, std::string path, bool disabled = false) {
  PathExceptionConfig e;
  e.Match = std::move(match);
  e.Path = std::move(path);
  e.Disabled = disabled;
  return e;
}

// Preparation reorders the list in place. Working on a copy lets tests write records in any order,
// but indexes into the result follow the sorted order.
std::vector<PathExceptionConfig> prepared(std::vector<PathExceptionConfig> list) {
  PreparePathExceptions(list);
  return list;
}

struct CleanCase {
  const char* target;
  const char* want;
};

class ExtractAndCleanPath : public ::testing::TestWithParam<CleanCase> {};

TEST_P(ExtractAndCleanPath, Cleans) { EXPECT_EQ(extractAndCleanPath(GetParam().target), GetParam().want) << GetParam().target; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractAndCleanPath,
    ::testing::Values(CleanCase{"/api/v1/users?id=5", "/api/v1/users"}, CleanCase{"/a/%2e%2e/b", "/b"},
                      CleanCase{"/a/../b", "/b"}, CleanCase{"/a//b/", "/a/b"}, CleanCase{"/a%zz", "/a%zz"},
                      CleanCase{"/a%zz/../b", "/b"},  // undecoded, still cleaned
                      CleanCase{"/files/a%2Fb", "/files/a/b"}, CleanCase{"/a+b", "/a+b"},
                      CleanCase{"http://example.test/admin/x?y=1", "/admin/x"},
                      CleanCase{"https://example.test:8443", "/"}, CleanCase{"http://example.test?x=/y", "/"},
                      CleanCase{"/search?u=http://example.test/upload", "/search"}, CleanCase{"", "/"},
                      CleanCase{"?x=1", "/"}, CleanCase{"/x#frag?y", "/x"}, CleanCase{"relative/../../p", "/../p"},
                      CleanCase{"/../../etc/passwd", "/etc/passwd"}, CleanCase{"//login", "/login"},
                      CleanCase{"/login/", "/login"}, CleanCase{"/.", "/"}, CleanCase{"/%", "/%"}));

// The one expected answer applies to both ways of matching that the test tries.
struct MatchCase {
  const char* name;
  const char* match;
  const char* path;
  const char* target;
  bool want;
};

class MatchOneException : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchOneException, Matches) {
  const auto& c = GetParam();
  // With a single record the ranking plays no part, so the result depends on the match rule alone.
  auto list = prepared({exc(c.match, c.path)});
  EXPECT_EQ(MatchPathException(c.target, list) != nullptr, c.want);
  // MatchPathException cleans the raw target itself, whereas matchesPathException expects a path
  // that is already clean.
  EXPECT_EQ(matchesPathException(extractAndCleanPath(c.target), list[0]), c.want);
}

// A prefix ends at a segment boundary, so /ap does not cover /api/v1/users, and slashes at the end
// of the rule don't count. An exact rule is compared as written with a path that has lost its
// trailing slash, which is why the rule /login/ can't match even /login/. Regexes are
// case-sensitive and match anywhere unless anchored; one that fails to compile matches nothing.
// Since matching follows cleaning, /public/..%2fadmin/x is judged as /admin/x.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchOneException,
    ::testing::Values(MatchCase{"PrefixApi", "prefix", "/api", "/api/v1/users?id=5", true},
                      MatchCase{"PrefixApiSlash", "prefix", "/api/", "/api/v1/users?id=5", true},
                      MatchCase{"PrefixNotMidSegment", "prefix", "/ap", "/api/v1/users?id=5", false},
                      MatchCase{"PrefixEqual", "prefix", "/api", "/api", true},
                      MatchCase{"PrefixManySlashes", "prefix", "/api///", "/api/x", true},
                      MatchCase{"PrefixRoot", "prefix", "/", "/anything/at/all", true},
                      MatchCase{"PrefixEmpty", "prefix", "", "/x", true},
                      MatchCase{"EmptyMatchIsPrefix", "", "/api", "/api/x", true},
                      MatchCase{"ExactLogin", "exact", "/login", "/login", true},
                      MatchCase{"ExactLoginSlash", "exact", "/login", "/login/", true},
                      MatchCase{"ExactDoubleSlash", "exact", "/login", "//login", true},
                      MatchCase{"ExactWithQuery", "exact", "/login", "/login?next=1", true},
                      MatchCase{"ExactTrailingSlashNever", "exact", "/login/", "/login/", false},
                      MatchCase{"ExactNotPrefix", "exact", "/login", "/login/x", false},
                      MatchCase{"RegexAnywhere", "regex", "admin", "/x/admin/y", true},
                      MatchCase{"RegexAnchored", "regex", "^/api/v[0-9]+/", "/api/v2/users", true},
                      MatchCase{"RegexAnchoredMiss", "regex", "^/api/v[0-9]+/", "/v2/api/v2", false},
                      MatchCase{"RegexBroken", "regex", "(unclosed", "/(unclosed", false},
                      MatchCase{"RegexCaseSensitive", "regex", "admin", "/ADMIN", false},
                      MatchCase{"SearchOnlyMatchesSearch", "prefix", "/upload", "/search?u=http://h.test/upload", false},
                      MatchCase{"SearchMatchesSearch", "exact", "/search", "/search?u=http://h.test/upload", true},
                      MatchCase{"DecodedBeforeMatch", "prefix", "/files/a", "/files/a%2Fb", true},
                      MatchCase{"TraversalCleaned", "prefix", "/admin", "/public/..%2fadmin/x", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MatchPathExceptionOrder, LongestEnabledPrefixWins) {
  // Both prefixes cover the target and the shorter is listed first, so taking records in input
  // order would pick /a.
  auto list = prepared({exc("prefix", "/a"), exc("exact", "/a/b", /*disabled=*/true), exc("prefix", "/a/b")});
  const auto* got = MatchPathException("/a/b/c", list);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Match, "prefix");
  EXPECT_EQ(got->Path, "/a/b");
}

TEST(MatchPathExceptionOrder, ExactBeatsLongerPrefixAndRegex) {
  // All three records fit the target. The exact one is listed last, so it wins by its kind and not
  // by its position.
  auto list = prepared({exc("regex", "^/a/b.*$"), exc("prefix", "/a/b/c/d/e"), exc("exact", "/a/b/c/d/e")});
  const auto* got = MatchPathException("/a/b/c/d/e", list);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Match, "exact");
}

TEST(MatchPathExceptionOrder, SortIsStableAndRanksByLength) {
  // Exact records come first, and the others follow by length of their path text, longest first:
  // /a/b/c has 6 characters, ^/x has 3, /a and /b have 2. A regex is ranked by its pattern's
  // length like a prefix, and the tie between /a and /b keeps input order.
  auto list = prepared({exc("prefix", "/a"), exc("exact", "/a/b"), exc("prefix", "/a/b/c"), exc("regex", "^/x"),
                        exc("prefix", "/b")});
  std::vector<std::string> got;
  for (const auto& e : list) got.push_back(e.Match + " " + e.Path);
  EXPECT_EQ(got, (std::vector<std::string>{"exact /a/b", "prefix /a/b/c", "regex ^/x", "prefix /a", "prefix /b"}));
  // Only regex records get a compiled pattern; for the other kinds the pointer stays null.
  ASSERT_NE(list[2].compiledRegex, nullptr);
  EXPECT_EQ(list[1].compiledRegex, nullptr);
}

TEST(MatchPathExceptionOrder, EmptyListAndAllDisabled) {
  EXPECT_EQ(MatchPathException("/x", {}), nullptr);
  // A root prefix would cover /x, so the disabled flag alone keeps it from matching.
  auto list = prepared({exc("prefix", "/", true)});
  EXPECT_EQ(MatchPathException("/x", list), nullptr);
}

TEST(MatchPathExceptionOrder, RegexWithoutCompiledPatternNeverMatches) {
  // Records that skipped preparation are not compiled while judging a request.
  std::vector<PathExceptionConfig> list{exc("regex", "admin")};
  // The pattern does occur in this path; the lookup fails only because preparation was skipped.
  EXPECT_EQ(MatchPathException("/admin", list), nullptr);
}

// The two lookups may return different records for one target. The general one takes the longer
// /api/v1, while the other passes over it because it has no field rules and settles on /api.
TEST(MatchPathExceptionWithFieldRulesTest, OnlyExceptionsWithFieldRules) {
  auto withRules = exc("prefix", "/api");
  withRules.FieldRules.push_back(PathFieldRule{"password", "", "mask", "", {}});
  auto list = prepared({exc("prefix", "/api/v1"), withRules});
  const auto* any = MatchPathException("/api/v1/login", list);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->Path, "/api/v1");
  const auto* fr = MatchPathExceptionWithFieldRules("/api/v1/login", list);
  ASSERT_NE(fr, nullptr);
  EXPECT_EQ(fr->Path, "/api");
  EXPECT_EQ(MatchPathExceptionWithFieldRules("/other", list), nullptr);
}

struct MethodCase {
  std::vector<std::string> list;
  const char* method;
  bool want;
};

class MethodAllowedTest : public ::testing::TestWithParam<MethodCase> {};

TEST_P(MethodAllowedTest, Judges) { EXPECT_EQ(MethodAllowed(GetParam().list, GetParam().method), GetParam().want); }

// An empty list allows every method, but a list holding only a blank entry still restricts and
// refuses GET. Entries and the method are both trimmed and compared without regard to case, so "
// put" is allowed by PUT.
INSTANTIATE_TEST_SUITE_P(Cases, MethodAllowedTest,
                         ::testing::Values(MethodCase{{}, "DELETE", true}, MethodCase{{" get "}, "GET", true},
                                           MethodCase{{"POST"}, "GET", false}, MethodCase{{"post", "PUT"}, " put", true},
                                           MethodCase{{""}, "GET", false}, MethodCase{{"GET"}, "", false}));

}  // namespace
}  // namespace quarn::engine
