#pragma once
// The agent's settings, filled from the `agent` command's flags and passed by value to Run.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace quarn::agent {

struct Config {
  std::string Mode = "local";
  std::string ListenAddr = "127.0.0.1:18089";
  std::string SocketPath;
  std::string BinarySocketPath;
  std::string UpstreamAddr;
  std::string CredentialsPath;
  std::string CertPath;
  std::string KeyPath;
  std::string CAPath;
  std::string RulesPath;
  std::string Sensitivity = "balanced";
  std::string ProjectID = "agent-local";
  int64_t PoolSize = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  int64_t MaxPayloadBytes = 10'485'760;
  std::chrono::nanoseconds ConnectTimeout = std::chrono::milliseconds(700);
  std::chrono::nanoseconds RWTimeout = std::chrono::milliseconds(300);
  bool FailOpen = true;
  bool EBPFEnabled = false;
  std::string EBPFInterface = "eth0";
  // The object files; the `agent` command fills empty ones with the objects beside its executable.
  std::string EBPFXDPObject;
  std::string EBPFTCObject;
  std::string EBPFPinPath = "/sys/fs/bpf/quarn";
  std::string EBPFXDPMode = "auto";
  // TCP peers allowed on "/api/ebpf" besides loopback ones: networks separated by commas.
  std::string EBPFAPINetworks;
  bool TraceEnabled = false;
  std::string TraceObjectPath;
  std::string ServerURL;
  std::string AgentAPIKey;
  std::string HostKey;
  std::string AgentName;
  std::string GeoIPDBPath;
  std::string ProxyListen;
  std::string ProxyUpstream;
  // Networks of the proxies in front of the agent (a load balancer) whose X-Forwarded-For the
  // inline proxy and "/v1/analyze" believe, comma-separated; empty: the configuration's
  // "agent.trusted_proxies", and with that empty too the peer is the client.
  std::string TrustedProxies;
  std::string IPRepLevel1File;
  std::string IPRepLevel2File;
  std::string GRPCServer;
  std::string GRPCServerName;
  std::string GRPCClientCert;
  std::string GRPCClientKey;
  std::string GRPCCACert;
};

inline constexpr int64_t kMaxFramePayload = 10'485'760;

}  // namespace quarn::agent
