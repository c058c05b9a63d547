#pragma once
// Byte sizes read from an already parsed JSON value.
#include <cstdint>

#include "engine/document/json_value.h"

namespace quarn::engine {

int64_t byteSizeFromValue(const json::Value& v);

}  // namespace quarn::engine
