/*
 * Turns a JSON object into a trace event by walking three tables, one per value type, that pair a
 * key with a member pointer. Texts are read first, then integers, then booleans, and the first
 * value of the wrong type ends the read with an error, so no partly filled event is returned. Keys
 * outside the tables are ignored.
 */
#include "api/trace_event_json.h"

#include <nlohmann/json.hpp>

namespace quarn::api {

namespace {

// The member pointer lets one loop fill many fields. Fields inherited from the stored row fit too,
// since a pointer to a base member converts to one of the derived type.
struct textKey {
  const char* key;
  std::string traceEventPayload::*field;
};
struct intKey {
  const char* key;
  int64_t traceEventPayload::*field;
};
struct boolKey {
  const char* key;
  bool traceEventPayload::*field;
};

// A new text field needs just one more entry here; the loop takes the error text from the key as
// well.
constexpr textKey kTextKeys[] = {
    {"timestamp", &traceEventPayload::Timestamp},       {"event_name", &traceEventPayload::EventName},
    {"category", &traceEventPayload::Category},         {"severity_name", &traceEventPayload::SeverityName},
    {"comm", &traceEventPayload::Comm},                 {"filename", &traceEventPayload::Filename},
    {"args", &traceEventPayload::Args},                 {"addr", &traceEventPayload::Addr},
    {"description", &traceEventPayload::Description},   {"action_name", &traceEventPayload::ActionName},
    {"parent_comm", &traceEventPayload::ParentComm},    {"grandparent_comm", &traceEventPayload::GrandparentComm},
    {"container_id", &traceEventPayload::ContainerID},  {"container_image", &traceEventPayload::ContainerImage},
    {"container_name", &traceEventPayload::ContainerName}, {"k8s_pod", &traceEventPayload::K8sPod},
    {"k8s_namespace", &traceEventPayload::K8sNamespace}};
constexpr intKey kIntKeys[] = {
    {"pid", &traceEventPayload::PID},           {"tid", &traceEventPayload::TID},
    {"ppid", &traceEventPayload::PPID},         {"uid", &traceEventPayload::UID},
    {"gid", &traceEventPayload::GID},           {"event_type", &traceEventPayload::EventType},
    {"severity", &traceEventPayload::Severity}, {"flags", &traceEventPayload::Flags},
    {"ret_val", &traceEventPayload::RetVal},    {"detail", &traceEventPayload::Detail},
    {"port", &traceEventPayload::Port},         {"addr_family", &traceEventPayload::AddrFamily},
    {"action", &traceEventPayload::Action},     {"policy_id", &traceEventPayload::PolicyID}};
constexpr boolKey kBoolKeys[] = {{"is_container", &traceEventPayload::IsContainer},
                                 {"is_privileged", &traceEventPayload::IsPrivileged}};

}  // namespace

Result<traceEventPayload> TraceEventPayloadFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("trace event: want an object");
  traceEventPayload e;
  for (const auto& k : kTextKeys) {
    auto it = j.find(k.key);
    // An explicit null counts as absent, so it skips the type check below instead of failing it.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(std::string(k.key) + ": want a text");
    e.*k.field = it->get<std::string>();
  }
  for (const auto& k : kIntKeys) {
    auto it = j.find(k.key);
    if (it == j.end() || it->is_null()) continue;
    // The test is on the JSON type, not the value: 5 passes, while 5.0 and "5" are refused.
    if (!it->is_number_integer()) return Fail(std::string(k.key) + ": want an integer");
    e.*k.field = it->get<int64_t>();
  }
  for (const auto& k : kBoolKeys) {
    auto it = j.find(k.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_boolean()) return Fail(std::string(k.key) + ": want a boolean");
    e.*k.field = it->get<bool>();
  }
  return e;
}

}  // namespace quarn::api
