/*
 * Turns a bare database name such as city-v6 into the path of its .mmdb test file.
 */
#pragma once
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quarn::geo::testing {

inline std::string DB(const std::string& name) { return std::string(QUARN_GEO_TEST_DB_DIR) + "/" + name + ".mmdb"; }

using quarn::testing::InCI;

}  // namespace quarn::geo::testing
