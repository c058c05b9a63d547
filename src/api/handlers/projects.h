#pragma once
// Projects and their rules documents.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/handlers/handler.h"

namespace quarn::agentserver {
class BundlePusher;
}

namespace quarn::api {

struct ProjectsHandler {
  std::shared_ptr<Storage> Repo;
  std::function<void(const std::string& projectID)> OnConfigUpdated;
  std::string DefaultCRSDir;
  // Fresh bundles for the project's connected agents after a saved document; none: no push.
  std::shared_ptr<agentserver::BundlePusher> AgentServer;

  quarn::Status List(net::Ctx& c);
  quarn::Status Create(net::Ctx& c);
  quarn::Status Get(net::Ctx& c);
  quarn::Status Update(net::Ctx& c);
  quarn::Status Delete(net::Ctx& c);
  quarn::Status GetConfig(net::Ctx& c);
  quarn::Status PutConfig(net::Ctx& c);
};

}  // namespace quarn::api
