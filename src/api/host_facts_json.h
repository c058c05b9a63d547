#pragma once
// Agent documents read strictly, and the host-facts document that host and WAF agents send with
// their telemetry. Brings in nlohmann-json: for the handlers' own .cpp files only.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "repository/host_repo.h"

namespace quarn::api {

// Strict reading of one JSON object: a present key of the wrong type fails (null counts as absent).
class FieldReader {
 public:
  explicit FieldReader(const nlohmann::json& j) : j_(j) {}
  bool ok() const { return err_.empty(); }
  const std::string& error() const { return err_; }

  void text(const char* key, std::string& out) {
    if (const nlohmann::json* v = get(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key, "a text");
    }
  }
  void integer(const char* key, int64_t& out, int64_t lo = std::numeric_limits<int64_t>::min(),
               int64_t hi = std::numeric_limits<int64_t>::max()) {
    if (const nlohmann::json* v = get(key)) {
      if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(hi)) out = v->get<int64_t>();
      else if (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() >= lo && v->get<int64_t>() <= hi)
        out = v->get<int64_t>();
      else fail(key, "an integer in range");
    }
  }
  void unsignedInt(const char* key, uint64_t& out, uint64_t hi = std::numeric_limits<uint64_t>::max()) {
    if (const nlohmann::json* v = get(key)) {
      if (v->is_number_unsigned() && v->get<uint64_t>() <= hi) out = v->get<uint64_t>();
      else if (v->is_number_integer() && v->get<int64_t>() == 0) out = 0;
      else fail(key, "an unsigned integer in range");
    }
  }
  void number(const char* key, double& out) {
    if (const nlohmann::json* v = get(key)) {
      if (v->is_number()) out = v->get<double>();
      else fail(key, "a number");
    }
  }
  void boolean(const char* key, bool& out) {
    if (const nlohmann::json* v = get(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(key, "a boolean");
    }
  }
  // Any value, re-encoded compactly; none when absent or null.
  void raw(const char* key, std::optional<std::string>& out) {
    if (const nlohmann::json* v = get(key)) out = dump(*v);
  }

  static std::string dump(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

 private:
  const nlohmann::json* get(const char* key) {
    if (!err_.empty()) return nullptr;
    auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }
  void fail(const char* key, const char* want) { err_ = std::string(key) + ": want " + want; }

  const nlohmann::json& j_;
  std::string err_;
};

inline Status RequireObject(const nlohmann::json& j, const char* what) {
  if (j.is_object()) return {};
  return Fail(std::string(what) + ": want an object");
}

// fill(reader) of an object; its first problem named "what.key: ...".
template <class Fill>
auto DecodeObject(const nlohmann::json& j, const char* what, Fill fill) -> Result<decltype(fill(std::declval<FieldReader&>()))> {
  if (auto st = RequireObject(j, what); !st) return tl::unexpected(st.error());
  FieldReader r(j);
  auto out = fill(r);
  if (!r.ok()) return Fail(std::string(what) + "." + r.error());
  return out;
}

// The host-facts document; keys it does not list are dropped.
struct AgentHostInfo {
  std::string hostname, os, osVersion, kernelName, kernelRelease, arch;
  int64_t cpuCount = 0;
  std::string cpuModel;
  double cpuMHz = 0;
  uint64_t memoryTotal = 0, memoryUsed = 0, memoryFree = 0;
  double load1 = 0, load5 = 0, load15 = 0;
  int64_t uptime = 0, bootTime = 0;
  std::string agentVersion, agentKind;
  std::string distro, virtType, timezone, primaryIP, primaryInterface, selinuxMode, apparmor, bpfLSM, containerRuntime;
  uint64_t diskTotal = 0, diskFree = 0;

  void read(FieldReader& r);
  // Known keys only, in a fixed order; the optional ones left out when empty or zero.
  std::string encode() const;
  // The row the agent and host stores keep.
  repository::AgentHostInfoRow row() const;
};

}  // namespace quarn::api
