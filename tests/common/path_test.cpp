/*
 * Checks CleanPath on pairs of raw and cleaned paths.
 */
#include "common/path.h"

#include <gtest/gtest.h>

namespace quarn::common {
namespace {

TEST(CleanPath, Table) {
  // Surplus ".." is dropped at the root but kept in relative paths: "a/../../b" becomes "../b".
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"", "."},           {"/", "/"},         {"//a//b/", "/a/b"},   {"/a/./b/../c", "/a/c"},
      {"/../../etc", "/etc"}, {"a/../../b", "../b"}, {"./", "."},     {"a/b/..", "a"},
      {"/a/b/../../..", "/"}, {"..", ".."},      {"../../x/..", "../.."}, {"/admin/", "/admin"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quarn::common
