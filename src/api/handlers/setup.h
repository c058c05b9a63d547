#pragma once
// The first-run setup wizard's routes, registered in both modes.
#include <cstdint>
#include <memory>
#include <string>

#include "api/handlers/handler.h"

namespace quarn::api {

struct SetupHandler {
  std::string ConfigPath = "config/config.yaml";
  std::string MigrationsPath = "migrations";
  std::shared_ptr<Storage> Repo;  // none in setup mode

  quarn::Status Status(net::Ctx&) { return NotBuilt(); }
  quarn::Status Defaults(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetConfig(net::Ctx&) { return NotBuilt(); }
  quarn::Status Validate(net::Ctx&) { return NotBuilt(); }
  quarn::Status SaveConfig(net::Ctx&) { return NotBuilt(); }
  quarn::Status Migrate(net::Ctx&) { return NotBuilt(); }
  quarn::Status Complete(net::Ctx&) { return NotBuilt(); }
};

}  // namespace quarn::api
