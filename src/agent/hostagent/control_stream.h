#pragma once
// The host agent's end of the control channel: one mutual-TLS call to the control server, kept
// open by a reconnect loop, carrying hello, heartbeats, telemetry and acknowledgements out, and
// desired state, trace policies and self-updates in.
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
};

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

  // One connection; the error that ended it, none when the server closed the call.
  Status dialAndServeEBPFStream(std::stop_token ctx, const ebpfGRPCStreamConfig& cfg);
  void runEBPFGRPCStream(std::stop_token ctx, ebpfGRPCStreamConfig cfg);

  struct connection;

 private:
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
