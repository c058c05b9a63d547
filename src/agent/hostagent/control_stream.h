#pragma once
// The agent's end of the control channel: one mutual-TLS call to the control server, kept open
// by a reconnect loop, carrying hello, heartbeats, WAF decisions, telemetry and acknowledgements
// out, and WAF bundles, desired state, trace policies and self-updates in. An agent without
// host-agent components says it is a WAF agent and sends no telemetry.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace quarn::ebpf {
class Manager;
class TraceManager;
class GeoIPEnricher;
class PushClient;
struct PushPayload;
}  // namespace quarn::ebpf

namespace quarn::agent::v1 {
class WAFDecisionEvent;
}

namespace quarn::agent {

struct ebpfGRPCStreamConfig {
  std::string serverAddr;
  std::string serverName;
  std::string certPEM;
  std::string keyPEM;  // secret: never logged
  std::string caPEM;
  std::string agentName;
  std::string hostname;
  std::string hostKey;  // secret: never logged
  std::string agentKind = "host";  // "waf" or "host"
};

// Every text of the decision as valid UTF-8, each invalid byte as U+FFFD: the server cannot parse
// a message whose strings are not, and attack requests carry such bytes.
void makeDecisionUTF8(v1::WAFDecisionEvent& e);

class ControlStream {
 public:
  static constexpr const char* defaultSecurityDataDir = "/etc/quarn/security-data";

  ControlStream();
  // Ends the loop (if still running) and waits for it.
  ~ControlStream();
  ControlStream(const ControlStream&) = delete;
  ControlStream& operator=(const ControlStream&) = delete;

  void SetEBPFManagers(ebpf::Manager* firewall, ebpf::TraceManager* tracer);
  void SetEBPFGeoEnricher(ebpf::GeoIPEnricher* enricher);
  void SetEBPFPushClientRef(ebpf::PushClient* push);
  void SetSecurityDataDir(std::string dir);
  // "waf" when no host-agent component runs, "host" otherwise; read when the stream is enabled.
  void SetAgentKind(std::string kind);
  Status EnableEBPFGRPCStream(const std::string& serverAddr, const std::string& serverName, const std::string& certFile,
                              const std::string& keyFile, const std::string& caFile, const std::string& agentName,
                              const std::string& hostKey);
  // Starts the reconnect loop on a thread of its own when a configuration is stored.
  void StartEBPFGRPCStreamIfConfigured(std::stop_token ctx);
  // Stops the loop and waits for it: the managers it uses may be released afterwards.
  void Stop();

  // Seams for tests: the back-off wait (false once ctx ended), the heartbeat and telemetry
  // periods, and the path a self-update replaces (the running executable when empty).
  std::function<bool(std::stop_token, std::chrono::seconds)> sleeper;
  std::chrono::milliseconds heartbeatEvery{30'000};
  std::chrono::milliseconds fastEvery{1'000};
  std::chrono::milliseconds mediumEvery{3'000};
  std::string selfUpdateTarget;
  std::chrono::milliseconds selfUpdateDelay{2'000};
  // How long the decision sender waits when the queue is empty.
  std::chrono::milliseconds decisionPoll{10};

  // Decisions written to a stream since the process started.
  uint64_t DecisionsSent() const { return decisionsSent_.load(); }

  // One connection; the error that ended it, none when the server closed the call. welcomed (when
  // given) is set once the server accepted the session.
  Status dialAndServeEBPFStream(std::stop_token ctx, const ebpfGRPCStreamConfig& cfg, bool* welcomed = nullptr);
  void runEBPFGRPCStream(std::stop_token ctx, ebpfGRPCStreamConfig cfg);

  struct connection;

 private:
  // Drains the decision queue onto the connection, in order, until stop or a failed write; the
  // event whose write failed is kept and sent first on the next connection.
  void sendDecisions(std::stop_token stop, connection& conn);

  struct refs {
    ebpf::Manager* firewall = nullptr;
    ebpf::TraceManager* tracer = nullptr;
    ebpf::GeoIPEnricher* geo = nullptr;
    ebpf::PushClient* push = nullptr;
  };
  refs references();

  std::mutex mu_;
  refs refs_;
  std::unique_ptr<ebpfGRPCStreamConfig> cfg_;
  std::string securityDataDir_;
  std::string agentKind_ = "host";
  std::shared_ptr<v1::WAFDecisionEvent> unsent_;  // the sender's alone; one sender at a time
  std::atomic<uint64_t> decisionsSent_{0};
  std::atomic<uint64_t> blocksSent_{0};
  std::jthread loop_;
};

// The process's one control stream, which start-up configures.
ControlStream& ProcessControlStream();

// Sends a command acknowledgement on the call; false when it could not be sent.
using AckSender = std::function<bool(const std::string& commandID, bool ok, const std::string& error)>;

// The telemetry document as an "ebpf:telemetry" acknowledgement. Enforcement records of a
// document that could not be sent go back to the tracer's log for the next one.
void sendEBPFTelemetry(const AckSender& ack, ebpf::TraceManager* tracer, ebpf::PushPayload& doc);

// The status document of the security-data files under dir, as JSON text.
std::string securityDataStatusJSON(const std::string& dir);

}  // namespace quarn::agent
