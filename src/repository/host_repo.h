#pragma once
// Hosts protected by a host agent and their keys.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "domain/context.h"
#include "repository/pool.h"

namespace quarn::repository {

// Never carries a key or a hash.
struct Host {
  std::string ID;
  std::string ProjectID;
  std::string UserID;
  std::string Name;
  std::map<std::string, std::string> Labels;
  std::string HostKeyPrefix;
  std::string Status;
  std::string HostInfoRaw;  // the last host-facts document, as JSON text
  std::string HostOS;
  std::string HostOSVer;
  std::string HostKernel;
  std::string HostArch;
  int64_t HostCPUs = 0;
  int64_t HostMemory = 0;
  std::string HostVirt;
  std::optional<TimePoint> HostBoot;
  std::optional<TimePoint> LastSeen;
  TimePoint CreatedAt{};
  std::optional<TimePoint> RevokedAt;
};

// Host facts an agent reported, as its callers extract them from the document.
struct AgentHostInfoRow {
  std::string Raw;  // the document as received
  std::string Hostname;
  std::string OS;
  std::string OSVersion;
  std::string Kernel;
  std::string Arch;
  int64_t CPUCount = 0;
  int64_t MemoryTotal = 0;
  std::string VirtType;
  int64_t BootUnix = 0;  // 0: not reported
  std::string Version;
  std::string Kind;
};

struct NewHost {
  Host Record;
  std::string Key;  // shown to the operator once
};

inline constexpr std::string_view kHostKeyInvalid = "host key invalid or revoked";

class HostRepo {
 public:
  explicit HostRepo(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // A name already taken in the project fails with the unique violation.
  Result<NewHost> Create(const domain::Context& ctx, const std::string& userID, const std::string& projectID,
                         const std::string& name, const std::map<std::string, std::string>& labels = {});
  // The old key stays valid for 600 s. A revoked or unknown host gives the no-rows error and
  // no key.
  Result<std::string> RotateKey(const domain::Context& ctx, const std::string& hostID);
  Status Revoke(const domain::Context& ctx, const std::string& hostID);
  Status Delete(const domain::Context& ctx, const std::string& hostID);
  // Any failure of the key itself gives "host key invalid or revoked".
  Result<Host> VerifyKey(const domain::Context& ctx, const std::string& key);
  Result<int64_t> PurgeExpiredPrevKeys(const domain::Context& ctx);
  Result<int64_t> MarkOfflineStale(const domain::Context& ctx);
  Result<std::optional<TimePoint>> GetLastSeenByID(const domain::Context& ctx, const std::string& hostID);
  Status TouchHeartbeat(const domain::Context& ctx, const std::string& hostID);
  // TouchHeartbeat and the agent's own last_seen in one transaction.
  Status TouchHostAndAgent(const domain::Context& ctx, const std::string& hostID, const std::string& agentID);
  Status UpdateHostInfo(const domain::Context& ctx, const std::string& hostID, const AgentHostInfoRow& info);
  Result<std::vector<Host>> ListByProject(const domain::Context& ctx, const std::string& projectID);
  Result<Host> GetByID(const domain::Context& ctx, const std::string& projectID, const std::string& hostID);
  // None (and no error) when there is no such host, or either argument is empty.
  Result<std::optional<Host>> GetByName(const domain::Context& ctx, const std::string& projectID,
                                        const std::string& name);
  Result<int64_t> CountByProject(const domain::Context& ctx, const std::string& projectID);

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quarn::repository
