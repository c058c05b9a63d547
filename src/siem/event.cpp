/*
 * Starts an event from a request and turns a finished event into the JSON text that the webhook
 * receives. NewEventForRequest sets only the time and the request's own fields; the action, score,
 * rule and match fields keep their defaults until the caller fills them in.
 */
#include <nlohmann/json.hpp>

#include "common/time_format.h"
#include "siem/siem.h"

namespace quarn::siem {

Event NewEventForRequest(const domain::IncomingRequest& req) {
  Event e;
  e.Timestamp = std::chrono::system_clock::now();
  e.Method = req.Method;
  e.URI = req.URI;
  e.Host = req.Host;
  e.RemoteAddr = req.RemoteAddr;
  e.UserAgent = req.UserAgent;
  e.RequestID = req.RequestID;
  return e;
}

std::string FormatTimestamp(TimePoint t) { return common::FormatRFC3339Nano(t, common::TimeZone::UTC); }

std::string EncodeEvent(const Event& e) {
  // ordered_json keeps the keys in the order they are set here; the plain json type would sort
  // them by name.
  nlohmann::ordered_json j;
  j["action"] = e.Action;
  j["score"] = e.Score;
  if (!e.RuleIDs.empty()) j["rule_ids"] = e.RuleIDs;
  if (!e.Categories.empty()) j["categories"] = e.Categories;
  if (!e.AnalyzeMethod.empty()) j["analyze_method"] = e.AnalyzeMethod;
  j["timestamp"] = FormatTimestamp(e.Timestamp);
  auto optional = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  optional("method", e.Method);
  optional("uri", e.URI);
  optional("host", e.Host);
  optional("remote_addr", e.RemoteAddr);
  optional("user_agent", e.UserAgent);
  optional("request_id", e.RequestID);
  optional("match_detail", e.MatchDetail);
  // Written even when empty, as are the action and the two injection summaries, so a receiver
  // finds these keys in each event.
  j["match_source"] = e.MatchSource;
  optional("cwe", e.CWE);
  if (!e.MITRETechniques.empty()) j["mitre_techniques"] = e.MITRETechniques;
  j["body_injection_fields"] = e.BodyInjectionFields;
  j["header_injection_fields"] = e.HeaderInjectionFields;
  // Request texts are attacker-chosen: bytes that are not UTF-8 become U+FFFD.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quarn::siem
