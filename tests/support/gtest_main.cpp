// The main of every test binary. As GoogleTest's own, and when no test failed but some were
// skipped (a peer missing on a developer's machine) it exits with the code ctest reads as
// "skipped", so that the run shows them as not run instead of passed.
#include <gtest/gtest.h>

namespace {
constexpr int kSkippedExit = 77;  // SKIP_RETURN_CODE of quarn_test (cmake/QuarnHelpers.cmake)
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (rc == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) return kSkippedExit;
  return rc;
}
