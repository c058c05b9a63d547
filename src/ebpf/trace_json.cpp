#include "ebpf/trace_json.h"

#include <limits>

#include "common/time_format.h"
#include "common/unicode.h"

namespace quarn::ebpf {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Empty lists read back as null, as the documents have always answered them.
template <class T>
ordered_json listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  return ordered_json(items);
}

// A member of an arriving document: the exact name, else the first that matches ignoring case.
class Lenient {
 public:
  explicit Lenient(const json& obj) : obj_(obj) {}

  const json* find(std::string_view key) const {
    if (auto it = obj_.find(std::string(key)); it != obj_.end()) return &*it;
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (common::EqualFoldASCII(it.key(), key)) return &*it;
    }
    return nullptr;
  }

  // Each reader leaves the value as it is for a missing or null member.
  bool Bool(std::string_view key, bool& out) {
    const json* v = find(key);
    if (!v || v->is_null()) return true;
    if (!v->is_boolean()) return fail(key, "a boolean");
    out = v->get<bool>();
    return true;
  }
  bool Text(std::string_view key, std::string& out) {
    const json* v = find(key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return fail(key, "a string");
    out = v->get<std::string>();
    return true;
  }
  bool U32(std::string_view key, uint32_t& out) {
    const json* v = find(key);
    if (!v || v->is_null()) return true;
    return u32(key, *v, out);
  }
  bool OptionalU32(std::string_view key, std::optional<uint32_t>& out) {
    const json* v = find(key);
    if (!v || v->is_null()) return true;
    uint32_t n = 0;
    if (!u32(key, *v, n)) return false;
    out = n;
    return true;
  }
  bool U64(std::string_view key, uint64_t& out) {
    const json* v = find(key);
    if (!v || v->is_null()) return true;
    if (!v->is_number_unsigned()) return fail(key, "an unsigned integer");
    out = v->get<uint64_t>();
    return true;
  }
  bool Texts(std::string_view key, std::vector<std::string>& out) {
    const json* v = find(key);
    if (!v || v->is_null()) return true;
    if (!v->is_array()) return fail(key, "a list of strings");
    out.clear();
    for (const auto& item : *v) {
      if (!item.is_string()) return fail(key, "a list of strings");
      out.push_back(item.get<std::string>());
    }
    return true;
  }
  bool U32s(std::string_view key, std::vector<uint32_t>& out) {
    const json* v = find(key);
    if (!v || v->is_null()) return true;
    if (!v->is_array()) return fail(key, "a list of unsigned integers");
    out.clear();
    for (const auto& item : *v) {
      uint32_t n = 0;
      if (!u32(key, item, n)) return false;
      out.push_back(n);
    }
    return true;
  }

  const std::string& Error() const { return err_; }

 private:
  bool u32(std::string_view key, const json& v, uint32_t& out) {
    if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      return fail(key, "an unsigned 32-bit integer");
    }
    out = static_cast<uint32_t>(v.get<uint64_t>());
    return true;
  }
  bool fail(std::string_view key, std::string_view want) {
    err_ = std::string(key) + ": want " + std::string(want);
    return false;
  }

  const json& obj_;
  std::string err_;
};

}  // namespace

ordered_json ToJSON(const TraceEvent& e) {
  ordered_json j;
  j["timestamp"] = common::FormatRFC3339Nano(e.Timestamp, common::TimeZone::Local);
  j["timestamp_ns"] = e.TimestampNs;
  j["cgroup_id"] = e.CgroupID;
  j["pid"] = e.PID;
  j["tid"] = e.TID;
  j["ppid"] = e.PPID;
  j["uid"] = e.UID;
  j["gid"] = e.GID;
  j["event_type"] = e.EventType;
  j["event_name"] = e.EventName;
  j["category"] = e.Category;
  j["severity"] = e.Severity;
  j["severity_name"] = e.SeverityName;
  j["comm"] = e.Comm;
  if (!e.Filename.empty()) j["filename"] = e.Filename;
  if (!e.Args.empty()) j["args"] = e.Args;
  if (e.Flags != 0) j["flags"] = e.Flags;
  if (e.RetVal != 0) j["ret_val"] = e.RetVal;
  if (e.Detail != 0) j["detail"] = e.Detail;
  if (e.Port != 0) j["port"] = e.Port;
  if (e.AddrFamily != 0) j["addr_family"] = e.AddrFamily;
  if (!e.Addr.empty()) j["addr"] = e.Addr;
  if (!e.Description.empty()) j["description"] = e.Description;
  j["action"] = e.Action;
  j["action_name"] = e.ActionName;
  if (e.PolicyID != 0) j["policy_id"] = e.PolicyID;
  if (!e.ParentComm.empty()) j["parent_comm"] = e.ParentComm;
  if (!e.GrandparentComm.empty()) j["grandparent_comm"] = e.GrandparentComm;
  if (!e.ContainerID.empty()) j["container_id"] = e.ContainerID;
  if (!e.ContainerImage.empty()) j["container_image"] = e.ContainerImage;
  if (!e.ContainerName.empty()) j["container_name"] = e.ContainerName;
  if (e.IsContainer) j["is_container"] = true;
  if (e.IsPrivileged) j["is_privileged"] = true;
  if (!e.K8sPod.empty()) j["k8s_pod"] = e.K8sPod;
  if (!e.K8sNamespace.empty()) j["k8s_namespace"] = e.K8sNamespace;
  return j;
}

ordered_json ToJSON(const TraceConfigAPI& c) {
  ordered_json j;
  j["enabled"] = c.Enabled;
  j["event_types"] = listOrNull(c.EventTypes);
  j["min_severity"] = c.MinSeverity;
  j["filter_self"] = c.FilterSelf;
  j["filtered_pids"] = listOrNull(c.FilteredPIDs);
  return j;
}

ordered_json ToJSON(const TraceStatus& s) {
  ordered_json j;
  j["running"] = s.Running;
  j["probes"] = s.Probes;
  j["probe_names"] = listOrNull(s.ProbeNames);
  j["events_total"] = s.EventsTotal;
  j["events_dropped"] = s.EventsDropped;
  j["uptime_ms"] = s.UptimeMs;
  j["ringbuf_size_mb"] = s.RingbufSizeMB;
  j["enforcement"] = s.Enforcement;
  j["policies_total"] = s.PoliciesTotal;
  return j;
}

ordered_json ToJSON(const TraceStats& s) {
  ordered_json j;
  j["total_events"] = s.TotalEvents;
  j["event_counts"] = ordered_json::object();
  for (const auto& [k, v] : s.EventCounts) j["event_counts"][k] = v;
  j["by_severity"] = ordered_json::object();
  for (const auto& [k, v] : s.BySeverity) j["by_severity"][k] = v;
  j["by_category"] = ordered_json::object();
  for (const auto& [k, v] : s.ByCategory) j["by_category"][k] = v;
  j["buffer_used"] = s.BufferUsed;
  j["buffer_total"] = s.BufferTotal;
  j["uptime_ms"] = s.UptimeMs;
  return j;
}

ordered_json ToJSON(const EnforcementPolicy& p) {
  ordered_json j;
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["description"] = p.Description;
  j["enabled"] = p.Enabled;
  j["event_types"] = listOrNull(p.EventTypes);
  j["min_severity"] = p.MinSeverity;
  j["match_comm"] = p.MatchComm;
  j["match_filename"] = p.MatchFilename;
  j["match_uid"] = p.MatchUID ? ordered_json(*p.MatchUID) : ordered_json(nullptr);
  j["match_dest_port"] = p.MatchDestPort;
  j["action"] = p.Action;
  if (!p.MITRETechniqueID.empty()) j["mitre_technique_id"] = p.MITRETechniqueID;
  if (!p.MITRETechniqueName.empty()) j["mitre_technique_name"] = p.MITRETechniqueName;
  if (!p.MITRETactic.empty()) j["mitre_tactic"] = p.MITRETactic;
  if (!p.Severity.empty()) j["severity"] = p.Severity;
  if (!p.Tags.empty()) j["tags"] = p.Tags;
  j["kernel_enforce"] = p.KernelEnforce;
  j["kernel_enforce_requested"] = p.KernelEnforceRequested;
  j["auto_downgraded"] = p.AutoDowngraded;
  j["enforcement_mode"] = p.EnforcementMode;
  j["created_at"] = p.CreatedAt;
  j["updated_at"] = p.UpdatedAt;
  j["hit_count"] = p.HitCount;
  return j;
}

ordered_json ToJSON(const EnforcementLogEntry& e) {
  ordered_json j;
  j["timestamp"] = common::FormatRFC3339Nano(e.Timestamp, common::TimeZone::UTC);
  j["policy_id"] = e.PolicyID;
  j["policy_name"] = e.PolicyName;
  j["action"] = e.Action;
  j["success"] = e.Success;
  if (!e.FailureReason.empty()) j["failure_reason"] = e.FailureReason;
  j["mode"] = e.Mode;
  j["event"] = ToJSON(e.Event);
  if (!e.MITRETechniqueID.empty()) j["mitre_technique_id"] = e.MITRETechniqueID;
  if (!e.MITRETechniqueName.empty()) j["mitre_technique_name"] = e.MITRETechniqueName;
  if (!e.MITRETactic.empty()) j["mitre_tactic"] = e.MITRETactic;
  if (!e.Severity.empty()) j["severity"] = e.Severity;
  if (!e.Tags.empty()) j["tags"] = e.Tags;
  return j;
}

Result<TraceConfigAPI> TraceConfigFromJSON(const json& j) {
  if (!j.is_object()) return Fail("trace config: want an object");
  TraceConfigAPI c;
  Lenient r(j);
  bool ok = r.Bool("enabled", c.Enabled) && r.Texts("event_types", c.EventTypes) &&
            r.Text("min_severity", c.MinSeverity) && r.Bool("filter_self", c.FilterSelf) &&
            r.U32s("filtered_pids", c.FilteredPIDs);
  if (!ok) return Fail(r.Error());
  return c;
}

Result<EnforcementPolicy> EnforcementPolicyFromJSON(const json& j) {
  if (!j.is_object()) return Fail("policy: want an object");
  EnforcementPolicy p;
  Lenient r(j);
  bool ok = r.U32("id", p.ID) && r.Text("name", p.Name) && r.Text("description", p.Description) &&
            r.Bool("enabled", p.Enabled) && r.Texts("event_types", p.EventTypes) &&
            r.Text("min_severity", p.MinSeverity) && r.Text("match_comm", p.MatchComm) &&
            r.Text("match_filename", p.MatchFilename) && r.OptionalU32("match_uid", p.MatchUID) &&
            r.Text("match_dest_port", p.MatchDestPort) && r.Text("action", p.Action) &&
            r.Text("mitre_technique_id", p.MITRETechniqueID) && r.Text("mitre_technique_name", p.MITRETechniqueName) &&
            r.Text("mitre_tactic", p.MITRETactic) && r.Text("severity", p.Severity) && r.Texts("tags", p.Tags) &&
            r.Bool("kernel_enforce", p.KernelEnforce) && r.Bool("kernel_enforce_requested", p.KernelEnforceRequested) &&
            r.Bool("auto_downgraded", p.AutoDowngraded) && r.Text("enforcement_mode", p.EnforcementMode) &&
            r.Text("created_at", p.CreatedAt) && r.Text("updated_at", p.UpdatedAt) && r.U64("hit_count", p.HitCount);
  if (!ok) return Fail(r.Error());
  return p;
}

}  // namespace quarn::ebpf
