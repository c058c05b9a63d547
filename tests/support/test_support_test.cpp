// The helpers every suite relies on to decide between failing and skipping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/test_support.h"

namespace {

TEST(InCI, TrueAndOneCountAsCI) {
  const char* saved = std::getenv("CI");
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct {
    const char* value;  // nullptr: unset
    bool ci;
  } cases[] = {{"true", true}, {"1", true}, {nullptr, false},
               {"", false},    {"0", false}, {"false", false}, {"yes-please", false}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("CI", c.value, 1);
    else ::unsetenv("CI");
    EXPECT_EQ(quarn::testing::InCI(), c.ci) << (c.value ? c.value : "(unset)");
  }
  if (keep) ::setenv("CI", keep->c_str(), 1);
  else ::unsetenv("CI");
}

}  // namespace
