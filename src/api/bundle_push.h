#pragma once
// How a stored change reaches a project's WAF agents: their bundle generations go up, so an
// agent that pulls sees a new entity tag, and the project's connected agents get a fresh bundle
// pushed at once.
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "domain/context.h"

namespace quarn::agentserver {
class BundlePusher;
}
namespace quarn::repository {
class Repository;
class WAFRepo;
}  // namespace quarn::repository

namespace quarn::api {

// Starts PushBundleToProject on a background task and returns at once; the request never waits
// for it. Pushes for one project run one after another in the order they were started. A null
// pusher does nothing.
void StartBundlePush(std::shared_ptr<agentserver::BundlePusher> pusher, std::string projectID);

// Raises the bundle generation of each agent, then starts the push. A raise that fails is
// logged and the others go on: that agent gets the change with its next bundle.
void RaiseAndPushBundles(const domain::Context& ctx, repository::WAFRepo& waf,
                         std::shared_ptr<agentserver::BundlePusher> pusher, const std::vector<std::string>& agentIDs,
                         const std::string& projectID);

// The ids of the project's agents of kind "waf".
Result<std::vector<std::string>> WAFAgentsOfProject(const domain::Context& ctx, repository::Repository& repo,
                                                    const std::string& projectID);

}  // namespace quarn::api
