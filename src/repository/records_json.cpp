/*
 * Turns stored rows into JSON objects and reads metrics back from JSON. The to_json overloads are
 * found by nlohmann::json through argument-dependent lookup, so assigning a row to a json value is
 * enough to call them. Small put helpers decide when a key is left out, while direct assignments
 * write the key even for an empty or zero value; which form a field uses is part of the output's
 * contract. Metrics counters go through one table shared by writer and reader, which keeps their
 * keys the same in both directions.
 */
#include "repository/records_json.h"

#include "common/time_format.h"
#include "repository/pg_text.h"

namespace quarn::repository {

namespace {

// Times are written in UTC, whatever the server's local zone.
std::string FormatRFC3339(TimePoint t) { return common::FormatRFC3339Nano(t, common::TimeZone::UTC); }

// An empty text and an absent one look the same to the reader: the key is missing.
void putText(nlohmann::json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Only zero is left out; a negative number such as -1 is written. Readers must take a missing key
// as 0.
void putInt(nlohmann::json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

// Tests whether a time is set, not its value, so a set time at the clock's epoch is still written.
void putTime(nlohmann::json& j, const char* key, const std::optional<TimePoint>& t) {
  if (t) j[key] = FormatRFC3339(*t);
}

// Stored JSON that no longer parses is left out rather than failing the answer.
void putDocument(nlohmann::json& j, const char* key, const std::string& text) {
  if (text.empty()) return;
  // The last argument turns exceptions off: bad text yields a discarded value, tested below. The
  // stored text "null" does parse, so the key then appears with a null value.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_discarded()) j[key] = std::move(doc);
}

// The metrics counters with their keys, in the order of the document.
struct MetricsField {
  const char* key;
  // A pointer to member, so one loop can read or write the counter in any row through
  // m.*(f.field).
  int64_t EBPFMetricsRow::*field;
};
// A counter added here is both written by to_json and read by DecodeMetrics. The drop rate and the
// time are handled apart from the table, as they are not whole-number counters.
constexpr MetricsField kMetricsFields[] = {
    {"rx_packets", &EBPFMetricsRow::RxPackets},
    {"rx_bytes", &EBPFMetricsRow::RxBytes},
    {"tx_packets", &EBPFMetricsRow::TxPackets},
    {"tx_bytes", &EBPFMetricsRow::TxBytes},
    {"dropped_packets", &EBPFMetricsRow::DroppedPackets},
    {"dropped_bytes", &EBPFMetricsRow::DroppedBytes},
    {"ratelimited_packets", &EBPFMetricsRow::RatelimitedPackets},
    {"synflood_drops", &EBPFMetricsRow::SynfloodDrops},
    {"blocklist_drops", &EBPFMetricsRow::BlocklistDrops},
    {"allowlist_passes", &EBPFMetricsRow::AllowlistPasses},
    {"geoblock_drops", &EBPFMetricsRow::GeoblockDrops},
    {"conntrack_entries", &EBPFMetricsRow::ConntrackEntries},
    {"port_scan_drops", &EBPFMetricsRow::PortScanDrops},
    {"port_policy_drops", &EBPFMetricsRow::PortPolicyDrops},
    {"egress_ip_drops", &EBPFMetricsRow::EgressIPDrops},
    {"pps", &EBPFMetricsRow::PPS},
    {"bps", &EBPFMetricsRow::BPS},
};

}  // namespace

void to_json(nlohmann::json& j, const Host& h) {
  // Starting from a fresh object drops whatever j held before, so keys omitted below cannot
  // survive from an earlier value.
  j = nlohmann::json::object();
  j["id"] = h.ID;
  j["project_id"] = h.ProjectID;
  j["user_id"] = h.UserID;
  j["name"] = h.Name;
  if (!h.Labels.empty()) j["labels"] = h.Labels;
  j["host_key_prefix"] = h.HostKeyPrefix;
  j["status"] = h.Status;
  // Stored as text but embedded as a JSON value, so clients get a nested document and not a quoted
  // string.
  putDocument(j, "host_info", h.HostInfoRaw);
  putText(j, "host_os", h.HostOS);
  putText(j, "host_os_version", h.HostOSVer);
  putText(j, "host_kernel", h.HostKernel);
  putText(j, "host_arch", h.HostArch);
  if (h.HostCPUs != 0) j["host_cpu_count"] = h.HostCPUs;
  if (h.HostMemory != 0) j["host_memory"] = h.HostMemory;
  putText(j, "host_virt", h.HostVirt);
  putTime(j, "host_boot_time", h.HostBoot);
  putTime(j, "last_seen", h.LastSeen);
  j["created_at"] = FormatRFC3339(h.CreatedAt);
  putTime(j, "revoked_at", h.RevokedAt);
}

void to_json(nlohmann::json& j, const App& a) {
  j = nlohmann::json::object();
  j["id"] = a.ID;
  j["project_id"] = a.ProjectID;
  j["name"] = a.Name;
  // Unset listen and upstream settings appear as null instead of being left out, so these keys are
  // present for every app. Both branches are wrapped in json because the conditional operator
  // needs one common type.
  j["listen_host"] = a.ListenHost ? nlohmann::json(*a.ListenHost) : nlohmann::json(nullptr);
  j["listen_port"] = a.ListenPort ? nlohmann::json(*a.ListenPort) : nlohmann::json(nullptr);
  j["upstream_url"] = a.UpstreamURL ? nlohmann::json(*a.UpstreamURL) : nlohmann::json(nullptr);
  j["created_at"] = FormatRFC3339(a.CreatedAt);
  j["updated_at"] = FormatRFC3339(a.UpdatedAt);
}

void to_json(nlohmann::json& j, const Deployment& d) {
  j = nlohmann::json::object();
  j["id"] = d.ID;
  j["app_id"] = d.AppID;
  putText(j, "git_commit", d.GitCommit);
  putText(j, "git_message", d.GitMessage);
  j["status"] = d.Status;
  putText(j, "build_log", d.BuildLog);
  j["started_at"] = FormatRFC3339(d.StartedAt);
  // Missing until the deployment has a finish time, while started_at is always written.
  putTime(j, "finished_at", d.FinishedAt);
}

void to_json(nlohmann::json& j, const AuditEvent& e) {
  j = nlohmann::json::object();
  j["id"] = e.ID;
  j["project_id"] = e.ProjectID;
  putText(j, "actor_user_id", e.ActorUserID);
  putText(j, "actor_name", e.ActorName);
  putText(j, "actor_email", e.ActorEmail);
  j["action"] = e.Action;
  j["target_type"] = e.TargetType;
  putText(j, "target_id", e.TargetID);
  putText(j, "target_name", e.TargetName);
  putText(j, "ip", e.IP);
  putText(j, "user_agent", e.UserAgent);
  if (!e.MetadataJSON.empty()) {
    auto meta = nlohmann::json::parse(e.MetadataJSON, nullptr, false);
    // Only an object with at least one key is shown: "{}", "[]", "5" and text that does not parse
    // all leave the key out. A discarded value is not an object, so no separate test is needed.
    if (meta.is_object() && !meta.empty()) j["metadata"] = std::move(meta);
  }
  j["created_at"] = FormatRFC3339(e.CreatedAt);
}

void to_json(nlohmann::json& j, const EBPFAgent& a) {
  j = nlohmann::json::object();
  j["id"] = a.ID;
  j["user_id"] = a.UserID;
  // An agent without a project has no project_id key, unlike a host, whose project_id is always
  // written.
  putText(j, "project_id", a.ProjectID);
  j["name"] = a.Name;
  putText(j, "kind", a.Kind);
  putText(j, "callback_url", a.CallbackURL);
  putTime(j, "last_seen", a.LastSeen);
  j["created_at"] = FormatRFC3339(a.CreatedAt);
}

void to_json(nlohmann::json& j, const AgentWithHostInfo& a) {
  j = nlohmann::json::object();
  j["id"] = a.ID;
  j["name"] = a.Name;
  j["kind"] = a.Kind;
  putText(j, "project_id", a.ProjectID);
  putText(j, "host_id", a.HostID);
  putText(j, "callback_url", a.CallbackURL);
  putTime(j, "last_seen", a.LastSeen);
  // Copied from the row; it is not worked out here from last_seen, which may be missing.
  j["is_online"] = a.IsOnline;
  j["created_at"] = FormatRFC3339(a.CreatedAt);
  putText(j, "hostname", a.Hostname);
  putText(j, "version", a.Version);
  putText(j, "host_os", a.HostOS);
  putText(j, "host_os_version", a.HostOSVersion);
  putText(j, "host_kernel", a.HostKernel);
  putText(j, "host_arch", a.HostArch);
  putInt(j, "host_cpu_count", a.HostCPUCount);
  putInt(j, "host_memory", a.HostMemory);
  putText(j, "host_virt", a.HostVirt);
  putTime(j, "host_boot_time", a.HostBootTime);
  putTime(j, "host_updated_at", a.HostUpdatedAt);
  putDocument(j, "host_info", a.HostInfo);
  // Tested for presence, not for zero, so a port that is set is written whatever its number.
  if (a.ProxyListenPort) j["proxy_listen_port"] = *a.ProxyListenPort;
}

void to_json(nlohmann::json& j, const EBPFMetricsRow& m) {
  j = nlohmann::json::object();
  // Counters are written even at zero, unlike with putInt, so a full set of keys comes out each
  // time.
  for (const auto& f : kMetricsFields) j[f.key] = m.*(f.field);
  j["drop_rate_pct"] = m.DropRatePct;
  // The key differs from the field: RecordedAt travels as "timestamp", and DecodeMetrics reads it
  // back from there.
  j["timestamp"] = FormatRFC3339(m.RecordedAt);
}

void to_json(nlohmann::json& j, const EBPFEventRow& e) {
  // A braced list of pairs that each begin with a text becomes an object in nlohmann::json, not an
  // array.
  j = nlohmann::json{{"src_ip", e.SrcIP}, {"dst_ip", e.DstIP}, {"src_port", e.SrcPort}, {"dst_port", e.DstPort},
                     {"proto", e.Proto},  {"action", e.Action}, {"reason", e.Reason}};
  putText(j, "tcp_flags", e.TCPFlags);
  j["pkt_len"] = e.PktLen;
  // No key means rule id 0.
  putInt(j, "rule_id", e.RuleID);
  j["timestamp"] = FormatRFC3339(e.EventTime);
}

void to_json(nlohmann::json& j, const EBPFConnectionRow& c) {
  j = nlohmann::json{{"src_ip", c.SrcIP},
                     {"dst_ip", c.DstIP},
                     {"src_port", c.SrcPort},
                     {"dst_port", c.DstPort},
                     {"proto", c.Proto},
                     {"state", c.State},
                     {"first_seen", FormatRFC3339(c.FirstSeen)},
                     {"last_seen", FormatRFC3339(c.LastSeen)},
                     {"packets", c.Packets},
                     {"bytes", c.Bytes}};
}

void to_json(nlohmann::json& j, const EBPFBandwidthRow& b) {
  j = nlohmann::json{{"ip", b.IP},
                     {"ingress_bytes", b.IngressBytes},
                     {"egress_bytes", b.EgressBytes},
                     {"ingress_packets", b.IngressPackets},
                     {"egress_packets", b.EgressPackets},
                     {"ingress_bps", b.IngressBPS},
                     {"egress_bps", b.EgressBPS}};
}

void to_json(nlohmann::json& j, const FirewallTopIPRow& r) {
  // The total is taken from the row as it is, not added up from the counts beside it.
  j = nlohmann::json{{"src_ip", r.SrcIP},         {"country_code", r.CountryCode}, {"country_name", r.CountryName},
                     {"blocklist", r.Blocklist},  {"rate_limit", r.RateLimit},     {"syn_flood", r.SynFlood},
                     {"geo_block", r.GeoBlock},   {"port_scan", r.PortScan},       {"port_policy", r.PortPolicy},
                     {"other", r.Other},          {"total", r.Total}};
}

void to_json(nlohmann::json& j, const TraceEventRow& e) {
  j = nlohmann::json{{"pid", e.PID},           {"tid", e.TID},       {"ppid", e.PPID},
                     {"uid", e.UID},           {"gid", e.GID},       {"event_type", e.EventType},
                     {"event_name", e.EventName}, {"category", e.Category}, {"severity", e.Severity},
                     {"severity_name", e.SeverityName}, {"comm", e.Comm}};
  putText(j, "filename", e.Filename);
  putText(j, "args", e.Args);
  putInt(j, "flags", e.Flags);
  // A return value of 0 is left out, while a negative one such as -2 is shown.
  putInt(j, "ret_val", e.RetVal);
  putInt(j, "detail", e.Detail);
  putInt(j, "port", e.Port);
  putInt(j, "addr_family", e.AddrFamily);
  putText(j, "addr", e.Addr);
  putText(j, "description", e.Description);
  j["action"] = e.Action;
  j["action_name"] = e.ActionName;
  putInt(j, "policy_id", e.PolicyID);
  j["timestamp"] = FormatRFC3339(e.EventTime);
  putText(j, "parent_comm", e.ParentComm);
  putText(j, "grandparent_comm", e.GrandparentComm);
  putText(j, "container_id", e.ContainerID);
  putText(j, "container_image", e.ContainerImage);
  putText(j, "container_name", e.ContainerName);
  // These flags appear only when true; a missing key means false.
  if (e.IsContainer) j["is_container"] = true;
  if (e.IsPrivileged) j["is_privileged"] = true;
  putText(j, "k8s_pod", e.K8sPod);
  putText(j, "k8s_namespace", e.K8sNamespace);
}

void to_json(nlohmann::json& j, const EnforcementLogRow& e) {
  j = nlohmann::json{{"policy_id", e.PolicyID}, {"policy_name", e.PolicyName}, {"action", e.Action},
                     {"success", e.Success},    {"mode", e.Mode}};
  putText(j, "failure_reason", e.FailureReason);
  // Set first so that the key is always there: putDocument replaces the null only when the stored
  // event parses.
  j["event"] = nullptr;
  putDocument(j, "event", e.EventData);
  j["timestamp"] = FormatRFC3339(e.EventTime);
  j["recorded_at"] = FormatRFC3339(e.RecordedAt);
  putText(j, "mitre_technique_id", e.MITRETechniqueID);
  putText(j, "mitre_technique_name", e.MITRETechniqueName);
  putText(j, "mitre_tactic", e.MITRETactic);
  putText(j, "severity", e.Severity);
  putDocument(j, "tags", e.Tags);
}

// Reads the form written by to_json, but leniently about gaps: a null document gives a default
// row, and a missing or null key leaves its field at the default. A value of the wrong type fails
// the whole call with the key's name, so a half-filled row is never returned. Unknown keys are
// ignored.
Result<EBPFMetricsRow> DecodeMetrics(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail("decode metrics: not JSON");
  if (doc.is_null()) return EBPFMetricsRow{};
  if (!doc.is_object()) return Fail("decode metrics: not an object");
  EBPFMetricsRow m;
  for (const auto& f : kMetricsFields) {
    auto it = doc.find(f.key);
    if (it == doc.end() || it->is_null()) continue;
    // A number with a fraction part is refused, even 1.0, because the parser keeps it as floating
    // point. Integers too large for 64 bits, such as 18446744073709551616, are also parsed that
    // way and end here.
    if (!it->is_number_integer()) return Fail(std::string("decode metrics: ") + f.key + " is not a whole number");
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 passes the test
    // above but exceeds INT64_MAX by one. Without this check the conversion below would turn it
    // negative.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(std::string("decode metrics: ") + f.key + " out of range");
    }
    m.*(f.field) = it->get<int64_t>();
  }
  if (auto it = doc.find("drop_rate_pct"); it != doc.end() && !it->is_null()) {
    // Looser than the counters: a whole number such as 5 is accepted as well as 5.0.
    if (!it->is_number()) return Fail("decode metrics: drop_rate_pct is not a number");
    m.DropRatePct = it->get<float>();
  }
  if (auto it = doc.find("timestamp"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("decode metrics: timestamp is not a text");
    // The text must parse as a time; without a timestamp key RecordedAt keeps its default, and the
    // current time is not filled in.
    auto t = ParseTimestamp(it->get<std::string>());
    if (!t) return Fail("decode metrics: timestamp is not an RFC 3339 time");
    m.RecordedAt = *t;
  }
  return m;
}

}  // namespace quarn::repository
