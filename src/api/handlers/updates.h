#pragma once
// Software updates of the server and the agents.
#include <cstdint>
#include <memory>
#include <string>

#include "api/handlers/handler.h"

namespace quarn::api {

struct UpdatesHandler {
  std::string CurrentVersion;

  quarn::Status GetVersionInfo(net::Ctx&) { return NotBuilt(); }
  quarn::Status ApplyServerUpdate(net::Ctx&) { return NotBuilt(); }
  quarn::Status ApplyAgentsUpdate(net::Ctx&) { return NotBuilt(); }
};

}  // namespace quarn::api
