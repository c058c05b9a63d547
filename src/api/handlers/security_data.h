#pragma once
// Administration of the security data files.
#include <cstdint>
#include <memory>
#include <string>

#include "api/handlers/handler.h"

namespace quarn::api {

struct SecurityDataHandler {
  quarn::Status Status(net::Ctx&) { return NotBuilt(); }
  quarn::Status Update(net::Ctx&) { return NotBuilt(); }
};

}  // namespace quarn::api
