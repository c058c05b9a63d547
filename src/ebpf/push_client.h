#pragma once
// The telemetry document the host agent sends its management server, the fast and medium
// collectors that fill it and the client that posts it every 1 s and 3 s. Enforcement records
// leave the log only once a server has stored them: a failed push puts them back.
#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ebpf/container_enricher.h"
#include "ebpf/policy_engine.h"
#include "ebpf/trace_manager.h"
#include "net/http_client.h"

namespace quarn::ebpf {

class Manager;

struct PushPayload {
  std::optional<nlohmann::ordered_json> HostInfo;
  std::optional<nlohmann::ordered_json> EbpfStatus;
  std::optional<nlohmann::ordered_json> TraceStatus;
  std::optional<nlohmann::ordered_json> Metrics;
  std::vector<nlohmann::ordered_json> Events;
  std::vector<nlohmann::ordered_json> Connections;
  std::vector<nlohmann::ordered_json> Bandwidth;
  std::vector<nlohmann::ordered_json> TraceEvents;
  std::optional<nlohmann::ordered_json> TraceStats;
  std::vector<nlohmann::ordered_json> Enforcement;
  std::optional<nlohmann::ordered_json> RuleStats;
  // The records behind Enforcement, oldest first: they go back to the log unless delivered.
  std::vector<EnforcementLogEntry> Drained;
};

// Keys in the document's order; absent values and empty lists are left out.
nlohmann::ordered_json ToJSON(const PushPayload& p);

class PushClient {
 public:
  static constexpr int maxItems = 500;

  // Without a logger, lines go to the process log.
  PushClient(std::string serverURL, std::string apiKey, std::string listenAddr, quarn::ebpf::Manager* ebpfMgr,
             TraceManager* traceMgr, Logger log = nullptr);

  // Pushes everything once, then fast keys every second and medium keys every three, until ctx
  // ends.
  void Run(std::stop_token ctx);

  void collectFast(PushPayload& doc) const;
  void collectMedium(PushPayload& doc) const;
  // One POST of the document; true when the server stored it (200, 204 or 207). Enforcement
  // records of a document that was not stored go back to the log.
  bool send(std::stop_token ctx, PushPayload& doc);
  void pushAll(std::stop_token ctx);
  void pushFast(std::stop_token ctx);
  void pushMedium(std::stop_token ctx);

  // Undelivered enforcement records that no longer fitted the log.
  uint64_t DroppedEnforcement() const { return dropped_.load(); }

  std::string HostKey;
  std::string AgentName;
  // The push loop's time: now, and a wait until an instant that is false once ctx ended. Tests
  // move time by hand.
  Clock clock = SystemClock();
  std::function<bool(std::stop_token, TimePoint)> waitUntil;
  // Started by Run; until its first listing trace events go out without container fields.
  std::unique_ptr<ContainerEnricher> containerEnricher;

 private:
  std::string serverURL_;
  std::string apiKey_;
  std::string listenAddr_;
  quarn::ebpf::Manager* ebpfMgr_;
  TraceManager* traceMgr_;
  Logger log_;
  std::atomic<uint64_t> dropped_{0};
  net::Client http_{5};  // keeps up to 5 connections to the server open between pushes
};

}  // namespace quarn::ebpf
