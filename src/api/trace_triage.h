#pragma once
// Triage of the trace events host agents report: first the server's own lineage context
// (known-benign patterns lowered, two exploit socket types raised, file opens re-rated by the
// file's tier and the opening process's group), then the host's detection rules. Runs for
// every trace event of every agent: the tables are built once and nothing here takes a lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/detection_rule.h"
#include "repository/ebpf_records.h"

namespace quarn::api {

// One trace event as the telemetry ingest reads it: the stored row's fields, with the time as
// the agent wrote it.
struct traceEventPayload : repository::TraceEventRow {
  std::string Timestamp;
};

// "info" ... "critical" for 0 to 4, else "unknown".
std::string_view traceSeverityName(int64_t severity);

// "auth_daemon", "pkg_manager", ... or "unknown".
std::string_view processGroup(std::string_view comm);
// 0 (nothing sensitive) to 5 (credentials).
int filePathTier(std::string_view path);

void applyLineageContext(traceEventPayload& event);

struct TriageOutcome {
  bool Suppressed = false;
  // The deciding rule's id, empty when none decided; a view into the rule list given.
  std::string_view RuleID;
};
// rules in store order (priority, then creation); only the first matching enabled rule decides.
TriageOutcome applyDetectionRules(traceEventPayload& event, const std::vector<domain::DetectionRule>& rules);

bool matchesCondition(const traceEventPayload& event, std::string_view field, std::string_view op,
                      const domain::RuleValue& value);

// A condition field's value: a text, an integer or a boolean; unknown names read as the empty text.
struct EventField {
  enum class Kind { Text, Integer, Boolean };
  Kind kind = Kind::Text;
  std::string_view text;
  int64_t integer = 0;
  bool boolean = false;
};
EventField getEventField(const traceEventPayload& event, std::string_view field);

// Numbers are numeric; texts, booleans, lists and null are not.
std::optional<double> toFloat(const domain::RuleValue& value);
std::optional<double> toFloat(const EventField& value);

// The printed form the comparisons use: "16", "1e+06", "1e-05", "[a b]", "<nil>". Texts are
// returned as views; other forms are written into scratch.
std::string_view ruleValueText(const domain::RuleValue& value, std::string& scratch);

// A file-name pattern: "*" and "?" never match "/", "[...]" classes with "^" negation and ranges,
// "\" quotes the next character; a malformed pattern matches nothing.
bool globMatch(std::string_view pattern, std::string_view name);

}  // namespace quarn::api
