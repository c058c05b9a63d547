#pragma once
// What the event stream reads for its frames; ManagerStreamSource reads the managers.
#include <optional>

#include <nlohmann/json.hpp>

namespace quarn::ebpf {

class Manager;
class TraceManager;

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  virtual bool HasFirewall() const = 0;
  virtual bool HasTrace() const = 0;
  // None where the read failed or, for the lists, nothing is held: that frame is skipped.
  virtual nlohmann::ordered_json Status() = 0;
  virtual std::optional<nlohmann::ordered_json> Metrics() = 0;
  virtual std::optional<nlohmann::ordered_json> Events() = 0;
  virtual std::optional<nlohmann::ordered_json> Connections() = 0;
  virtual std::optional<nlohmann::ordered_json> Bandwidth() = 0;
  virtual std::optional<nlohmann::ordered_json> Trace() = 0;
  virtual std::optional<nlohmann::ordered_json> Stats() = 0;
  virtual std::optional<nlohmann::ordered_json> Enforcement() = 0;
};

std::shared_ptr<StreamSource> ManagerStreamSource(Manager* manager, TraceManager* trace);

}  // namespace quarn::ebpf
