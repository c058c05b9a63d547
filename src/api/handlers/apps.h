#pragma once
// Protected apps of a project.
#include <cstdint>
#include <memory>
#include <string>

#include "api/handlers/handler.h"

namespace quarn::api {

struct AppsHandler {
  std::shared_ptr<Storage> Repo;

  quarn::Status List(net::Ctx&) { return NotBuilt(); }
  quarn::Status Create(net::Ctx&) { return NotBuilt(); }
  quarn::Status Get(net::Ctx&) { return NotBuilt(); }
  quarn::Status Update(net::Ctx&) { return NotBuilt(); }
  quarn::Status Delete(net::Ctx&) { return NotBuilt(); }
};

}  // namespace quarn::api
