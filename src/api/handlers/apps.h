#pragma once
// Protected apps of a project.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/handlers/handler.h"

namespace quarn::agentserver {
class BundlePusher;
}

namespace quarn::api {

struct AppsHandler {
  std::shared_ptr<Storage> Repo;
  // Fresh bundles for the project's connected agents after a change; none: no push.
  std::shared_ptr<agentserver::BundlePusher> AgentServer;
  // Where an upstream unix socket may lie (UpstreamSocketDirs).
  std::vector<std::string> SocketDirs;

  quarn::Status List(net::Ctx& c);
  quarn::Status Create(net::Ctx& c);
  quarn::Status Get(net::Ctx& c);
  quarn::Status Update(net::Ctx& c);
  quarn::Status Delete(net::Ctx& c);
};

// 409 LISTEN_HOST_TAKEN: another app of the project already has this listen host and port.
Status ReplyListenAddressTaken(net::Ctx& c);

}  // namespace quarn::api
