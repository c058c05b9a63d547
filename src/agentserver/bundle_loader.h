#pragma once
// The WAF bundle: one JSON document with the project's rules, the agent's assigned apps and the
// crawler ranges, built afresh from storage on every call.
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "domain/context.h"

namespace quarn::repository {
class Repository;
}

namespace quarn::agentserver {

class GoodBotFetcher;

struct Bundle {
  std::string JSON;
  int64_t Generation = 0;
};

class BundleLoader {
 public:
  virtual ~BundleLoader() = default;
  virtual Result<Bundle> LoadBundle(const domain::Context& ctx, const std::string& projectID,
                                    const std::string& agentName) = 0;
};

// goodBots may be null (no crawler ranges in the bundles).
std::shared_ptr<BundleLoader> NewProjectBundleLoaderWithGoodBot(std::shared_ptr<repository::Repository> repo,
                                                                std::shared_ptr<GoodBotFetcher> goodBots);

}  // namespace quarn::agentserver
