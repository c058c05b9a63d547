#pragma once
// Commands to connected agents and read-only views of the connected fleet, as the handlers see
// them. The control server implements every interface; a server started without a control
// server hands out NoAgentCommands(), which sends nothing and reports an empty fleet.
// Light on purpose: handlers include it, not server.h.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quarn::agentserver {

// One security-data component as an agent reports it.
struct AgentComponentInfo {
  bool exists = false;
  int64_t size_bytes = 0;
  std::string modified_at;
  std::string path;
};
using ComponentReport = std::map<std::string, AgentComponentInfo>;

struct ConnectedAgentInfo {
  std::string Name;     // the session's agent name
  std::string Version;  // "dev" when unreported, anything up to the first "/" removed
};

struct AgentComponentReport {
  std::string agent_name;  // empty when the credential has no registered stream
  std::string project_id;  // the stream's project; empty like agent_name
  std::string credential_id;
  std::string agent_kind;
  ComponentReport components;
};

// A lifted block window, as the WAF agent must forget it.
struct UnblockEntry {
  std::string Type;   // "blockpolicy" or "login_scope"
  std::string Scope;  // left out of the document when empty
  std::string Key;    // the blocked client address
};

class BundlePusher {
 public:
  virtual ~BundlePusher() = default;
  // Loads and sends a fresh WAF bundle to every registered stream of the project.
  virtual void PushBundleToProject(const std::string& projectID) = 0;
};

class UnblockPusher {
 public:
  virtual ~UnblockPusher() = default;
  virtual void PushUnblockToAgent(const std::string& projectID, const std::string& agentID,
                                  const std::vector<UnblockEntry>& entries) = 0;
};

class AgentFetcher {
 public:
  virtual ~AgentFetcher() = default;
  // Number of streams the "fsd-" command reached.
  virtual int BroadcastFetchSecurityData(const std::vector<std::string>& components, bool force) = 0;
  virtual ComponentReport GetAgentComponentStatus() const = 0;
  virtual std::vector<AgentComponentReport> GetAgentComponentStatusPerAgent() const = 0;
};

class AgentUpdater {
 public:
  virtual ~AgentUpdater() = default;
  // kind "" reaches every agent; "host" includes the "ebpf" sessions.
  virtual int BroadcastSelfUpdate(const std::string& version, const std::string& downloadURL,
                                  const std::string& sha256, const std::string& kind) = 0;
  virtual std::vector<ConnectedAgentInfo> GetConnectedAgentsByKind(const std::string& kind) const = 0;
  virtual std::string GetConnectedVersionByKind(const std::string& kind) const = 0;
  virtual bool PushSelfUpdateToAgent(const std::string& agentID, const std::string& version,
                                     const std::string& downloadURL, const std::string& sha256) = 0;
};

class CredentialStreams {
 public:
  virtual ~CredentialStreams() = default;
  // Ends every open stream of the credential (revocation); returns how many.
  virtual size_t EndCredentialStreams(const std::string& credentialID) = 0;
};

// Every command interface at once, as the start-up hands them out.
class AgentCommands : public BundlePusher,
                      public UnblockPusher,
                      public AgentFetcher,
                      public AgentUpdater,
                      public CredentialStreams {};

// The commands of a server without a control server: nothing is sent, counts are 0, lists empty.
std::shared_ptr<AgentCommands> NoAgentCommands();

}  // namespace quarn::agentserver
