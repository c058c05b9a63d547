#pragma once
// The agent control server: one mutual-TLS gRPC stream per connected agent. A stream is
// authenticated by its client certificate's fingerprint, opened by a Hello, answered with a
// Welcome (and a WAF agent's bundle or a host agent's desired state), then kept in the registry
// of sessions until it ends.
//
// Seams for the rest of the server:
// - Registry: ForEachStream walks the sessions registered when it was called, without holding
//   the registry's lock while fn runs; a StreamHandle's Send is the only way to write to an agent:
//   it queues the message on the session and returns, the session writes its queue in order, and
//   a write the agent has not taken within ServerOptions::WriteDeadline closes that session.
//   EndCredentialStreams ends every open stream of one credential.
// - Decisions: OnDecision receives every decision message of a session, in order, on the
//   session's step; unset, the decision is published to the Broker as received. While the
//   lookups of IntakeDecision are cached, that step runs on gRPC's own thread: OnDecision must
//   not wait there for anything but short locks. serve sets it
//   to IntakeDecision (enrich, store, publish, block window). While the decision log's queue is
//   over its bound, a session reads nothing after its decision until the queue drains: the
//   agent's stream waits rather than the server dropping decisions.
// - Hellos: one that carries a host key waits for its check on a queue of its own (a key not
//   verified lately costs a 64 MiB derivation), served in arrival order by HelloChecks threads;
//   no session thread waits for it, and each storage step of a check has its own time limit.
// - Host telemetry: acks "ebpf:telemetry" of host agents go to EBPFIngest (5 s limit).
// - resolveAgentID: the name-to-agent-id cache shared with decision storage and commands.
// - Commands (AgentCommands, PushTracePoliciesViaGRPC, SendEBPFStateViaGRPC): every send walks
//   the registry under its read lock; a failed send is logged and never stops the walk.
// Lock order: agentCompMu before mu; agentIDMu alone or inside mu (read). No send, load or
// look-up runs under mu.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <atomic>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agentserver/block_window.h"
#include "agentserver/bundle_loader.h"
#include "agentserver/cert_provider.h"
#include "agentserver/commands.h"
#include "agentserver/decision_broker.h"
#include "agentserver/decision_writer.h"
#include "agentserver/hello.h"
#include "common/clock.h"
#include "common/error.h"
#include "domain/context.h"

namespace quarn::agent::v1 {
class ServerMessage;
class WAFDecisionEvent;
}  // namespace quarn::agent::v1

namespace quarn::domain {
class GeoLookup;
}

namespace quarn::repository {
class Repository;
}

namespace quarn::agentserver {

class TaskPool;
class session;

// One registered session, shared by the registry and the session.
struct StreamHandle {
  std::string projectID;
  std::string credentialID;
  std::string agentName;  // the resolved name ("hostname@ebpf" for a Hello without one)
  std::string hostname;
  std::string agentVersion;
  TimePoint connectedAt{};
  std::string agentKind;    // "waf" or "host"
  std::string ebpfAgentID;  // host agents only
  std::string hostID;       // may be empty
  // Queues one message for the stream and returns at once; an error when the stream has ended
  // or its queue is full (an agent that stopped reading, about to be closed).
  std::function<Status(const agent::v1::ServerMessage&)> send;

  Status Send(const agent::v1::ServerMessage& m) const { return send(m); }
};
using StreamHandlePtr = std::shared_ptr<StreamHandle>;

using EBPFIngestFunc = std::function<Status(const domain::Context&, const std::string& agentID,
                                            const std::string& hostID, const std::string& payload)>;
using DecisionFunc =
    std::function<void(const StreamHandle&, std::shared_ptr<agent::v1::WAFDecisionEvent> event)>;

struct ServerOptions {
  // Steps of sessions (message handling, telemetry ingest, Hellos without a host key).
  size_t SessionThreads = 8;
  // Checks of Hellos that carry a host key, at most this many at a time; 0: one per usable core
  // (the key derivations take turns per core anyway).
  size_t HelloChecks = 0;
  // Background storage updates; when the queue is full an update is dropped.
  size_t StorageThreads = 4;
  size_t StorageQueue = 4096;
  // The decision log's writer; a session whose decision finds its queue full reads no more
  // until the queue drains.
  DecisionWriterOptions Decisions;
  // How long open streams may run on after a stop before they are cut.
  std::chrono::seconds StopGrace{5};
  // How long one message may wait for the agent to take it; a session that misses it is closed.
  std::chrono::milliseconds WriteDeadline{std::chrono::seconds(30)};
};

class Server final : public AgentCommands {
 public:
  Server(std::shared_ptr<repository::Repository> repo, std::shared_ptr<BundleLoader> loader,
         std::shared_ptr<DecisionBroker> broker, std::shared_ptr<BlockWindowStore> blockWindow,
         ServerOptions options = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set once before ListenAndServe.
  std::shared_ptr<domain::GeoLookup> GeoLookup;
  EBPFIngestFunc EBPFIngest;
  DecisionFunc OnDecision;
  // Unset: ValidateHello on the repository.
  HelloCheckFunc CheckHello;

  std::shared_ptr<repository::Repository> Repo() const { return repo_; }
  std::shared_ptr<BundleLoader> Loader() const { return loader_; }
  std::shared_ptr<DecisionBroker> Broker() const { return broker_; }
  std::shared_ptr<BlockWindowStore> BlockWindow() const { return blockWindow_; }

  // Serves on the TCP address until ctx ends, then stops gracefully: nothing new is accepted
  // and open streams get StopGrace to end before they are cancelled.
  Status ListenAndServe(const domain::Context& ctx, const std::string& address, const TLSSettings& tls);
  // The port actually bound (an address with port 0 picks one); 0 before listening.
  int BoundPort() const { return boundPort_.load(); }

  // Calls fn for each session registered at the call, the registry's lock released.
  void ForEachStream(const std::function<void(const StreamHandle&)>& fn) const;
  size_t StreamCount() const;
  // Ends every open stream of the credential (revocation); returns how many.
  size_t EndCredentialStreams(const std::string& credentialID) override;

  // The agent id of a (project, name) pair; empty when unknown. Cached for the process's life.
  std::string resolveAgentID(const std::string& projectID, const std::string& agentName);
  // Sends a host agent's desired state to its sessions of the project ("ebpf-state-").
  void SendEBPFStateViaGRPC(const std::string& agentID, const std::string& projectID, const std::string& document);
  // Sends the agent's stored trace policies to its sessions of the project ("trace-policy-push-");
  // an agent without policies gets the empty list, a failed read sends nothing.
  void PushTracePoliciesViaGRPC(const std::string& agentID, const std::string& projectID);

  // AgentCommands
  void PushBundleToProject(const std::string& projectID) override;
  void PushUnblockToAgent(const std::string& projectID, const std::string& agentID,
                          const std::vector<UnblockEntry>& entries) override;
  int BroadcastFetchSecurityData(const std::vector<std::string>& components, bool force) override;
  ComponentReport GetAgentComponentStatus() const override;
  std::vector<AgentComponentReport> GetAgentComponentStatusPerAgent() const override;
  int BroadcastSelfUpdate(const std::string& version, const std::string& downloadURL, const std::string& sha256,
                          const std::string& kind) override;
  std::vector<ConnectedAgentInfo> GetConnectedAgentsByKind(const std::string& kind) const override;
  std::string GetConnectedVersionByKind(const std::string& kind) const override;
  bool PushSelfUpdateToAgent(const std::string& agentID, const std::string& version, const std::string& downloadURL,
                             const std::string& sha256) override;

  // A WAF agent's decision: fills in its app, queues it for the decision log with the agent id
  // and country, publishes it and, for a block, opens a block window (one that needs the login
  // protection's lock-out is opened on the storage pool).
  void IntakeDecision(const StreamHandle& h, std::shared_ptr<agent::v1::WAFDecisionEvent> event);
  // The decision log's queue; none without a repository.
  std::optional<DecisionWriter::Stats> DecisionStats() const;
  void enrichDecision(const std::string& projectID, agent::v1::WAFDecisionEvent& event);
  void persistDecision(const std::string& projectID, const std::string& agentID,
                       const agent::v1::WAFDecisionEvent& event);
  void recordBlockWindowEntry(const std::string& projectID, const std::string& agentID,
                              std::shared_ptr<const agent::v1::WAFDecisionEvent> event);
  // Whether IntakeDecision would answer every lookup for the decision from its caches, with a
  // margin before they expire: then it waits for no database.
  bool decisionLookupsCached(const std::string& projectID, const std::string& agentName,
                             const agent::v1::WAFDecisionEvent& event);
  // The id of the project's app that listens on `host` ("host:port"), from the project's listen
  // targets cached for 30 s; none when no app does or they cannot be read.
  std::optional<std::string> listenTargetApp(const std::string& projectID, const std::string& host);
  // The lock-out of the login protection guarding the URI; 30 minutes when none says otherwise.
  std::chrono::seconds lookupLoginLockoutTTL(const domain::Context& ctx, const std::string& projectID,
                                             const std::string& appID, const std::string& uri);

  void setAgentComponentStatus(const std::string& credentialID, ComponentReport components);
  void clearAgentComponentStatus(const std::string& credentialID);
  std::map<std::string, ComponentReport> agentComponentStatus() const;

  // Background storage updates with their own time limits.
  void touchAgentLastSeen(const std::string& projectID, const std::string& agentName);
  void storeAgentHostInfo(const std::string& projectID, const std::string& agentName, const std::string& hostInfo);

 private:
  friend class session;
  struct cancelHook;

  std::vector<StreamHandlePtr> registered() const;
  // Every session from its start to its end, for the write deadline.
  void trackLive(const std::shared_ptr<session>& s);
  void forgetLive(const session* s);
  void watchWrites(std::stop_token stop);

  void registerStream(const StreamHandlePtr& h);
  // Every authenticated stream, registered or replaced, for revocation.
  void trackOpen(const std::string& credentialID, const std::shared_ptr<cancelHook>& hook);
  void removeStream(const StreamHandlePtr& h);
  void cacheAgentID(const std::string& projectID, const std::string& name, const std::string& id);
  // Runs fn on the storage pool with a context limited to `limit`; dropped (false) when the pool
  // is full.
  bool background(std::chrono::seconds limit, std::function<void(const domain::Context&)> fn);
  // Whether the decision log's queue is over its bound; resume is called once it has room.
  bool decisionsFull() const;
  void whenDecisionRoom(std::function<void()> resume);
  std::string nextBlockEntryID();

  std::shared_ptr<repository::Repository> repo_;
  std::shared_ptr<BundleLoader> loader_;
  std::shared_ptr<DecisionBroker> broker_;
  std::shared_ptr<BlockWindowStore> blockWindow_;
  ServerOptions options_;

  mutable std::shared_mutex mu_;
  std::map<std::string, StreamHandlePtr> streams_;
  std::mutex openMu_;
  std::map<std::string, std::vector<std::weak_ptr<cancelHook>>> open_;
  mutable std::shared_mutex agentCompMu_;
  std::map<std::string, ComponentReport> agentCompStatus_;
  mutable std::shared_mutex agentIDMu_;
  std::map<std::string, std::string> agentIDCache_;

  struct projectCacheEntry {
    std::map<std::string, std::string> hosts;  // listen targets: "host:port" to app id
    TimePoint loadedAt{};
  };
  struct appIDsEntry {
    std::set<std::string> ids;
    TimePoint loadedAt{};
  };
  bool projectHasApp(const std::string& projectID, const std::string& appID);
  std::shared_mutex listenMu_;
  std::map<std::string, projectCacheEntry> listenCache_;
  std::shared_mutex appIDsMu_;
  std::map<std::string, appIDsEntry> appIDsCache_;

  std::atomic<int> boundPort_{0};
  std::atomic<int64_t> lastBlockEntryID_{0};
  std::unique_ptr<TaskPool> sessionPool_;
  std::unique_ptr<TaskPool> storagePool_;
  // After the pools its checks hand over to, so it stops first.
  std::unique_ptr<TaskPool> helloPool_;
  std::unique_ptr<DecisionWriter> decisions_;
  std::mutex liveMu_;
  std::map<const session*, std::weak_ptr<session>> live_;
  std::jthread writeWatch_;  // last: stopped first
};

}  // namespace quarn::agentserver
