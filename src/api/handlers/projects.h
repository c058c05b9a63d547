#pragma once
// Projects and their rules documents.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/handlers/handler.h"

namespace quarn::api {

struct ProjectsHandler {
  std::shared_ptr<Storage> Repo;
  std::function<void(const std::string& projectID)> OnConfigUpdated;
  std::string DefaultCRSDir;

  quarn::Status List(net::Ctx&) { return NotBuilt(); }
  quarn::Status Create(net::Ctx&) { return NotBuilt(); }
  quarn::Status Get(net::Ctx&) { return NotBuilt(); }
  quarn::Status Update(net::Ctx&) { return NotBuilt(); }
  quarn::Status Delete(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetConfig(net::Ctx&) { return NotBuilt(); }
  quarn::Status PutConfig(net::Ctx&) { return NotBuilt(); }
};

}  // namespace quarn::api
