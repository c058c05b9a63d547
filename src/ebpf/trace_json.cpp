/*
 * Turns the tracer's structs into ordered JSON and reads two of them, the configuration and a
 * policy, back from request text. Each ToJSON overload assigns its members one at a time, and
 * ordered_json keeps insertion order, so the order of the statements is the order in the output.
 * Reading goes through the Record tables, which pair a JSON name with a struct member for
 * DecodeText. A member added to or renamed in either of those two structs therefore has to change
 * in both places.
 */
#include "ebpf/trace_json.h"

#include "common/time_format.h"
#include "engine/document/typed_decoder.h"

namespace quarn::engine::json {

// C++ requires a specialisation to be declared before the first use that would instantiate it, so
// these tables have to stay ahead of the FromJSON functions at the end.
template <>
struct Record<ebpf::TraceConfigAPI> {
  using C = ebpf::TraceConfigAPI;
  static auto fields() {
    return std::make_tuple(F("enabled", &C::Enabled), F("event_types", &C::EventTypes),
                           F("min_severity", &C::MinSeverity), F("filter_self", &C::FilterSelf),
                           F("filtered_pids", &C::FilteredPIDs));
  }
};

// Lists the members that ToJSON leaves out when empty, such as tags, and the bookkeeping ones too:
// created_at, updated_at and hit_count in a request body are decoded like the rest, so the struct
// can carry whatever the sender wrote there.
template <>
struct Record<ebpf::EnforcementPolicy> {
  using P = ebpf::EnforcementPolicy;
  static auto fields() {
    return std::make_tuple(
        F("id", &P::ID), F("name", &P::Name), F("description", &P::Description), F("enabled", &P::Enabled),
        F("event_types", &P::EventTypes), F("min_severity", &P::MinSeverity), F("match_comm", &P::MatchComm),
        F("match_filename", &P::MatchFilename), F("match_uid", &P::MatchUID),
        F("match_dest_port", &P::MatchDestPort), F("action", &P::Action),
        F("mitre_technique_id", &P::MITRETechniqueID), F("mitre_technique_name", &P::MITRETechniqueName),
        F("mitre_tactic", &P::MITRETactic), F("severity", &P::Severity), F("tags", &P::Tags),
        F("kernel_enforce", &P::KernelEnforce), F("kernel_enforce_requested", &P::KernelEnforceRequested),
        F("auto_downgraded", &P::AutoDowngraded), F("enforcement_mode", &P::EnforcementMode),
        F("created_at", &P::CreatedAt), F("updated_at", &P::UpdatedAt), F("hit_count", &P::HitCount));
  }
};

}  // namespace quarn::engine::json

namespace quarn::ebpf {

using nlohmann::ordered_json;

namespace {

// Empty lists read back as null, as the documents have always answered them.
template <class T>
ordered_json listOrNull(const std::vector<T>& items) {
  // Without this case an empty vector would come out as [], which a client testing for null would
  // take for a different answer.
  if (items.empty()) return nullptr;
  return ordered_json(items);
}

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
  // From here on a member is left out when its value is empty or zero, so a reader has to take a
  // missing member as that value. A port of 443 gives "port": 443, while a port of 0 gives no
  // member.
  if (!e.Filename.empty()) j["filename"] = e.Filename;
  if (!e.Args.empty()) j["args"] = e.Args;
  if (e.Flags != 0) j["flags"] = e.Flags;
  if (e.RetVal != 0) j["ret_val"] = e.RetVal;
  if (e.Detail != 0) j["detail"] = e.Detail;
  if (e.Port != 0) j["port"] = e.Port;
  if (e.AddrFamily != 0) j["addr_family"] = e.AddrFamily;
  if (!e.Addr.empty()) j["addr"] = e.Addr;
  if (!e.Description.empty()) j["description"] = e.Description;
  // Written for events that no policy touched as well, whereas policy_id below appears just when
  // it is non-zero.
  j["action"] = e.Action;
  j["action_name"] = e.ActionName;
  if (e.PolicyID != 0) j["policy_id"] = e.PolicyID;
  if (!e.ParentComm.empty()) j["parent_comm"] = e.ParentComm;
  if (!e.GrandparentComm.empty()) j["grandparent_comm"] = e.GrandparentComm;
  if (!e.ContainerID.empty()) j["container_id"] = e.ContainerID;
  if (!e.ContainerImage.empty()) j["container_image"] = e.ContainerImage;
  if (!e.ContainerName.empty()) j["container_name"] = e.ContainerName;
  // The two flags are written as true or not at all; absence means false.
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
  // The empty object is set before the loop so that a map without entries gives {}. With the loop
  // alone the member would be missing. The same holds for the two maps below.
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
  // User 0 is a valid match (root), so "no uid condition" needs a value of its own: an unset
  // MatchUID gives null, one set to 0 gives 0. Both arms are wrapped because the conditional
  // operator needs a common type.
  j["match_uid"] = p.MatchUID ? ordered_json(*p.MatchUID) : ordered_json(nullptr);
  j["match_dest_port"] = p.MatchDestPort;
  j["action"] = p.Action;
  // The descriptive members down to tags vanish when empty, unlike event_types above, which stays
  // present as null.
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
  // The nested event below formats its own time in the local zone, so one entry can show two
  // different offsets for nearly the same instant.
  j["timestamp"] = common::FormatRFC3339Nano(e.Timestamp, common::TimeZone::UTC);
  j["policy_id"] = e.PolicyID;
  j["policy_name"] = e.PolicyName;
  j["action"] = e.Action;
  j["success"] = e.Success;
  if (!e.FailureReason.empty()) j["failure_reason"] = e.FailureReason;
  j["mode"] = e.Mode;
  // Uses the TraceEvent overload, so the nested object follows its omission rules. The event's
  // severity is a number, the entry's own severity further down a text.
  j["event"] = ToJSON(e.Event);
  if (!e.MITRETechniqueID.empty()) j["mitre_technique_id"] = e.MITRETechniqueID;
  if (!e.MITRETechniqueName.empty()) j["mitre_technique_name"] = e.MITRETechniqueName;
  if (!e.MITRETactic.empty()) j["mitre_tactic"] = e.MITRETactic;
  if (!e.Severity.empty()) j["severity"] = e.Severity;
  if (!e.Tags.empty()) j["tags"] = e.Tags;
  return j;
}

Result<TraceConfigAPI> TraceConfigFromJSON(std::string_view body) { return engine::json::DecodeText<TraceConfigAPI>(body); }

Result<EnforcementPolicy> EnforcementPolicyFromJSON(std::string_view body) { return engine::json::DecodeText<EnforcementPolicy>(body); }

}  // namespace quarn::ebpf
