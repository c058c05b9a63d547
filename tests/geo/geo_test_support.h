#pragma once
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace quarn::geo::testing {

inline std::string DB(const std::string& name) { return std::string(QUARN_GEO_TEST_DB_DIR) + "/" + name + ".mmdb"; }

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace quarn::geo::testing
