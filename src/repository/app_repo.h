#pragma once
// Protected applications of a project, their routing and upstream client settings, and their
// deployment records.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "domain/context.h"
#include "repository/pool.h"

namespace quarn::repository {

struct App {
  std::string ID;
  std::string ProjectID;
  std::string Name;
  std::optional<std::string> ListenHost;
  std::optional<int64_t> ListenPort;
  std::optional<std::string> UpstreamURL;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

struct Deployment {
  std::string ID;
  std::string AppID;
  std::string GitCommit;
  std::string GitMessage;
  std::string Status;
  std::string BuildLog;
  TimePoint StartedAt{};
  std::optional<TimePoint> FinishedAt;
};

struct BundleAppRow {
  std::string AppID;
  std::string ListenHost;
  int64_t ListenPort = 0;
  std::string Upstream;
  std::string Mode;
};

struct BundleApps {
  std::vector<BundleAppRow> Apps;
  int64_t Generation = 0;  // newest updated_at of the listed apps, Unix seconds; 0 when none
};

// Upstream client limits that replace values of 0 or less.
inline constexpr int64_t kDefaultProxyMaxConns = 512;
inline constexpr int64_t kDefaultProxyConnWaitMs = 5000;
inline constexpr int64_t kDefaultProxyReadBuf = 16384;
inline constexpr int64_t kDefaultProxyWriteBuf = 16384;

class AppRepo {
 public:
  explicit AppRepo(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // Inserts project and name; a name taken in the project fails with the unique violation.
  Result<App> Create(const domain::Context& ctx, App app);
  Result<App> GetByID(const domain::Context& ctx, const std::string& appID);
  Result<std::vector<App>> ListByProject(const domain::Context& ctx, const std::string& projectID);
  Status Update(const domain::Context& ctx, const App& app);  // the name
  Status Delete(const domain::Context& ctx, const std::string& appID);
  Result<int64_t> CountByProject(const domain::Context& ctx, const std::string& projectID);
  Result<int64_t> CountByUser(const domain::Context& ctx, const std::string& userID);

  // Empty texts are stored as NULL; an address used by another app fails with the unique
  // violation.
  Status SetRouting(const domain::Context& ctx, const std::string& appID, const std::string& listenHost,
                    const std::string& upstreamURL);
  Status SetInlineProxy(const domain::Context& ctx, const std::string& appID, const std::string& listenHost,
                        int64_t listenPort, const std::string& upstreamURL);
  Status SetFCGIConfig(const domain::Context& ctx, const std::string& appID, const std::string& docRoot,
                       const std::string& index);
  // The stored document root and index.
  Result<std::pair<std::string, std::string>> GetFCGIConfig(const domain::Context& ctx, const std::string& appID);
  Status SetProxyClientConfig(const domain::Context& ctx, const std::string& appID, int64_t maxConns,
                              int64_t connWaitMs, int64_t readBuf, int64_t writeBuf);
  // The same for a change: a value of 0 or less keeps what is stored.
  Status UpdateProxyClientConfig(const domain::Context& ctx, const std::string& appID, int64_t maxConns,
                                 int64_t connWaitMs, int64_t readBuf, int64_t writeBuf);

  // "host:port" of each app with both set, to its id.
  Result<std::map<std::string, std::string>> ListListenTargets(const domain::Context& ctx,
                                                               const std::string& projectID);
  Result<BundleApps> ListBundleApps(const domain::Context& ctx, const std::string& projectID);

  Result<Deployment> CreateDeployment(const domain::Context& ctx, const std::string& appID);
  // finished_at is set when the status becomes "live" or "failed".
  Status UpdateDeployment(const domain::Context& ctx, const std::string& deploymentID, const std::string& status,
                          const std::string& buildLog, const std::string& gitCommit, const std::string& gitMessage);
  Result<std::vector<Deployment>> ListDeployments(const domain::Context& ctx, const std::string& appID, int64_t limit);
  Result<Deployment> GetDeployment(const domain::Context& ctx, const std::string& deploymentID);

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quarn::repository
