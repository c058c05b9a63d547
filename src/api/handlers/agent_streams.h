#pragma once
// Live decision and WAF agent streams, and block windows.
#include <cstdint>
#include <memory>
#include <string>

#include "api/handlers/handler.h"

namespace quarn::api {

struct AgentStreamHandler {
  std::shared_ptr<Storage> Repo;

  quarn::Status Stream(net::Ctx&) { return NotBuilt(); }
};

struct WAFStreamHandler {
  std::shared_ptr<Storage> Repo;

  quarn::Status Stream(net::Ctx&) { return NotBuilt(); }
};

struct BlockWindowHandler {
  quarn::Status List(net::Ctx&) { return NotBuilt(); }
  quarn::Status Delete(net::Ctx&) { return NotBuilt(); }
};

}  // namespace quarn::api
