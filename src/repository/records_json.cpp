#include "repository/records_json.h"

#include "common/time_format.h"

namespace quarn::repository {

namespace {

std::string FormatRFC3339(TimePoint t) { return common::FormatRFC3339Nano(t, common::TimeZone::UTC); }

void putText(nlohmann::json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putTime(nlohmann::json& j, const char* key, const std::optional<TimePoint>& t) {
  if (t) j[key] = FormatRFC3339(*t);
}

// Stored JSON that no longer parses is left out rather than failing the answer.
void putDocument(nlohmann::json& j, const char* key, const std::string& text) {
  if (text.empty()) return;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_discarded()) j[key] = std::move(doc);
}

}  // namespace

void to_json(nlohmann::json& j, const Host& h) {
  j = nlohmann::json::object();
  j["id"] = h.ID;
  j["project_id"] = h.ProjectID;
  j["user_id"] = h.UserID;
  j["name"] = h.Name;
  if (!h.Labels.empty()) j["labels"] = h.Labels;
  j["host_key_prefix"] = h.HostKeyPrefix;
  j["status"] = h.Status;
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
    if (meta.is_object() && !meta.empty()) j["metadata"] = std::move(meta);
  }
  j["created_at"] = FormatRFC3339(e.CreatedAt);
}

}  // namespace quarn::repository
