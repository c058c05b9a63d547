#include <ctime>

#include <nlohmann/json.hpp>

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

std::string FormatTimestamp(TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {  // before 1970: floor, so the fraction stays positive
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::string EncodeEvent(const Event& e) {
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
  j["match_source"] = e.MatchSource;
  optional("cwe", e.CWE);
  if (!e.MITRETechniques.empty()) j["mitre_techniques"] = e.MITRETechniques;
  j["body_injection_fields"] = e.BodyInjectionFields;
  j["header_injection_fields"] = e.HeaderInjectionFields;
  // Request texts are attacker-chosen: bytes that are not UTF-8 become U+FFFD.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quarn::siem
