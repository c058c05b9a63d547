#pragma once
// Whole-number query parameters of the read views.
#include <cstdint>
#include <string_view>

#include "net/router.h"

namespace quarn::api {

// The decimal 64-bit value of the key; def when absent or not a number.
int64_t QueryInt(const net::Ctx& c, std::string_view key, int64_t def);

}  // namespace quarn::api
