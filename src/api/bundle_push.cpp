/*
 * Queues bundle pushes for a project and raises the agents' bundle generations ahead of them. The
 * raises run in the caller before the push is queued, so each has been tried by the time the push
 * is started.
 */
#include "api/bundle_push.h"

#include "agentserver/commands.h"
#include "api/policy_pusher.h"
#include "common/log.h"
#include "repository/repository.h"

namespace quarn::api {

void StartBundlePush(std::shared_ptr<agentserver::BundlePusher> pusher, std::string projectID) {
  if (!pusher) return;
  // Built before the lambda below moves projectID away. Pushes queue by this key, so a project
  // "p1" has the queue "bundle:p1". The lambda owns both captures because it may run after the
  // caller has returned.
  std::string key = "bundle:" + projectID;
  StartQueuedPush(key, [pusher = std::move(pusher), projectID = std::move(projectID)] {
    pusher->PushBundleToProject(projectID);
  });
}

void RaiseAndPushBundles(const domain::Context& ctx, repository::WAFRepo& waf,
                         std::shared_ptr<agentserver::BundlePusher> pusher, const std::vector<std::string>& agentIDs,
                         const std::string& projectID) {
  for (const auto& agentID : agentIDs) {
    if (auto st = waf.BumpBundleGeneration(ctx, agentID); !st) {
      log::Printf("[WAF] raise bundle generation of agent {}: {}", agentID, st.error().message);
    }
  }
  StartBundlePush(std::move(pusher), projectID);
}

Result<std::vector<std::string>> WAFAgentsOfProject(const domain::Context& ctx, repository::Repository& repo,
                                                    const std::string& projectID) {
  return repo.WAF.ListAgentsOfProject(ctx, projectID);
}

}  // namespace quarn::api
