#pragma once
// App bundles: the document that configures the inline proxy's applications, the last one
// received, and the one observer bundles are handed to.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/proxy/app_route.h"
#include "common/error.h"

namespace quarn::agent {

struct UnblockEntry {
  std::string Type;  // "ratelimit", "blockpolicy" or "login_scope"
  std::string Scope;
  std::string Key;
};

struct Bundle {
  std::string AgentID;
  std::string ProjectID;
  int64_t Generation = 0;
  std::vector<BundleApp> Apps;
  std::string RulesJSON;  // raw JSON document; empty: none
  int64_t Sensitivity = 0;
  std::vector<std::string> GoodBotCIDRs;
  std::vector<UnblockEntry> UnblockEntries;
  bool ManagementOnly = false;
};

Result<Bundle> ParseBundleJSON(std::string_view json);
// Zero and empty members left out as the bundle format says.
std::string EncodeBundleJSON(const Bundle& b);

// A copy of the last bundle stored (the one in force once applied), or none.
std::optional<Bundle> LastBundle();
// The last bundle as "/internal/config" answers it; empty when there is none.
std::string LastBundleJSON();
// Stores the bundle and hands it to the observer. Bundles are applied one at a time, in the order
// they are stored, on a task of their own. A bundle older than the stored one (same agent, lower
// generation) is refused (false); an unblock-only bundle is applied but not stored.
bool StoreBundle(Bundle b);
// Replaces the observer; a stored bundle is replayed to it after those already waiting.
void registerBundleObserver(std::function<void(const Bundle&)> fn);
// Waits until every bundle stored so far has been handed to the observer.
void WaitBundlesApplied();
// Tests: forget the stored bundle and observer.
void resetBundleState();

}  // namespace quarn::agent
