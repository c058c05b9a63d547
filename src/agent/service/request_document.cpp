/*
 * Turns request JSON into a judged verdict and back into JSON. analyzeDocument runs the whole
 * path: decodeAnalyzeReq fills the request, completeRequest checks and normalises it, the caller's
 * judge decides, and encodeVerdict writes the answer. The order matters, because the judge must
 * see the body after base64 and content encoding are undone. decodeVerdict goes the other way and
 * reads back the verdict members it knows.
 */
#include "agent/service/request_document.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include <nlohmann/json.hpp>

#include "agent/service/body_decoding.h"
#include "agent/service/text_helpers.h"
#include "common/encoding.h"
#include "common/unicode.h"
#include "validate/validate.h"

namespace quarn::agent {
namespace {

using nlohmann::json;

// The fields the analysis request must carry.
struct analyzeReq {
  std::string Method;
  std::string URI;
  // The function-local static is built on the first call and shared afterwards; the language makes
  // that first initialisation thread-safe.
  static const validate::Schema<analyzeReq>& ValidationSchema() {
    static const auto schema = [] {
      validate::Schema<analyzeReq> s;
      s.Field("Method", &analyzeReq::Method, "required").Field("URI", &analyzeReq::URI, "required");
      return s;
    }();
    return schema;
  }
};

// Null leaves out as it was and counts as success, so a null member behaves like an absent one.
// Any other type that is not a string fails.
bool stringMember(const json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Writes UTC in whole seconds; fractions are dropped. gmtime_r fills the local tm, so concurrent
// calls share no buffer.
std::string rfc3339(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void appendStringArray(std::string& out, const std::vector<std::string>& list) {
  // A result without entries has no list at all: written as null.
  if (list.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += jsonEscape(list[i]);
    out += '"';
  }
  out += ']';
}

}  // namespace

// Members are written to out as they are met, so after a false return it may be partly filled and
// should be dropped. A document that is just null succeeds with nothing set; completeRequest then
// reports the missing fields.
bool decodeAnalyzeReq(std::string_view text, domain::IncomingRequest& out, std::string& bodyB64) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return false;
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  for (auto& [rawKey, v] : doc.items()) {
    // Keys that differ only in case land on the same field, and the one visited last wins. The
    // JSON library visits keys in byte order, so "method" comes after "Method".
    std::string key = common::ToLowerASCII(rawKey);
    bool ok = true;
    if (key == "method") ok = stringMember(v, out.Method);
    else if (key == "uri") ok = stringMember(v, out.URI);
    else if (key == "remote_addr") ok = stringMember(v, out.RemoteAddr);
    else if (key == "host") ok = stringMember(v, out.Host);
    else if (key == "body") ok = stringMember(v, out.Body);
    else if (key == "body_b64") ok = stringMember(v, bodyB64);
    else if (key == "user_agent") ok = stringMember(v, out.UserAgent);
    else if (key == "request_id") ok = stringMember(v, out.RequestID);
    else if (key == "ja3") ok = stringMember(v, out.JA3);
    else if (key == "body_size") {
      // A number with a fraction part, even 12.0, is not an integer to the parser and fails the
      // document.
      if (v.is_number_integer()) out.BodySize = v.get<int64_t>();
      else ok = v.is_null();
    } else if (key == "headers") {
      if (v.is_null()) continue;
      if (!v.is_object()) return false;
      for (auto& [name, values] : v.items()) {
        // The entry is created before the null test, so a header given as null still exists, with
        // an empty list if it is new.
        auto& slot = out.Headers[name];
        if (values.is_null()) continue;
        if (!values.is_array()) return false;
        // Replaces rather than appends when the same header was filled before, as by a second
        // "headers" key in another case.
        slot.clear();
        for (auto& one : values) {
          if (!one.is_string()) return false;
          slot.push_back(one.get<std::string>());
        }
      }
    }
    if (!ok) return false;
  }
  return true;
}

std::optional<verdictFields> decodeVerdict(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  verdictFields out;
  // Same scheme as decodeAnalyzeReq, but the result is local, so a failure hands out no partly
  // filled fields.
  for (auto& [rawKey, v] : doc.items()) {
    std::string key = common::ToLowerASCII(rawKey);
    bool ok = true;
    if (key == "action") ok = stringMember(v, out.Action);
    else if (key == "message") ok = stringMember(v, out.Message);
    else if (key == "analyze_method") ok = stringMember(v, out.AnalyzeMethod);
    else if (key == "match_detail") ok = stringMember(v, out.MatchDetail);
    else if (key == "cwe") ok = stringMember(v, out.CWE);
    else if (key == "score") {
      // a whole number that fits; 2.5, "high" or 1e30 are not a score
      bool fits = v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX);
      // Converting an unsigned value above INT64_MAX would give a wrong number, such as -1 for the
      // largest uint64, so it counts as a type error.
      if (fits) out.Score = v.get<int64_t>();
      else ok = v.is_null();
    } else if (key == "categories") {
      if (v.is_array()) {
        out.Categories.clear();
        for (auto& c : v) {
          if (!c.is_string()) return std::nullopt;
          out.Categories.push_back(c.get<std::string>());
        }
      } else {
        ok = v.is_null();
      }
    }
    if (!ok) return std::nullopt;
  }
  return out;
}

std::string encodeVerdict(const domain::AnalysisResult& r) {
  std::string out;
  out.reserve(256);
  out += "{\"action\":\"" + jsonEscape(r.Action) + "\"";
  out += ",\"analyze_method\":\"" + jsonEscape(r.AnalyzeMethod) + "\"";
  // The one member that may be missing: it is written only when a block end is set.
  if (!IsZero(r.BlockUntil)) out += ",\"block_until\":\"" + rfc3339(r.BlockUntil) + "\"";
  // Lists go through appendStringArray, so a verdict without categories has null here, not an
  // empty array.
  out += ",\"categories\":";
  appendStringArray(out, r.Categories);
  out += ",\"cwe\":\"" + jsonEscape(r.CWE) + "\"";
  out += ",\"match_detail\":\"" + jsonEscape(r.MatchDetail) + "\"";
  out += ",\"message\":\"" + jsonEscape(r.Message) + "\"";
  out += ",\"mitre_techniques\":";
  appendStringArray(out, r.MITRETechniques);
  out += ",\"score\":" + std::to_string(r.Score) + "}";
  return out;
}

Status completeRequest(domain::IncomingRequest& req, std::string_view bodyB64, size_t maxBodyBytes) {
  // The schema names what is missing; a request that has both needs no copy of them.
  if (req.Method.empty() || req.URI.empty()) {
    // Aggregate initialisation fills the fields by position, so this order must match their
    // declaration.
    analyzeReq required{req.Method, req.URI};
    if (auto st = validate::Struct(required); !st) return st;
  }
  if (req.UserAgent.empty()) req.UserAgent = headerValue(req.Headers, "User-Agent");
  // A negative size is treated as not given, which also keeps it out of the adjustment at the end.
  if (req.BodySize < 0) req.BodySize = 0;
  // A non-empty base64 body takes the place of the text body, and must do so before the content
  // encoding is undone.
  if (!bodyB64.empty()) req.Body = common::Base64Decode(bodyB64).value_or(std::string());
  auto inflated = UndoContentEncoding(req.Body, req.Headers, maxBodyBytes);
  // Raises a declared size to the inflated length: 300 declared and 5000 after inflation gives
  // 5000. A larger declared size stays, and 0 remains 0.
  if (inflated && *inflated && req.BodySize > 0)
    req.BodySize = std::max<int64_t>(req.BodySize, static_cast<int64_t>(req.Body.size()));
  return {};
}

std::string analyzeDocument(std::string_view requestJSON,
                            const std::function<domain::AnalysisResult(const domain::IncomingRequest&)>& judge,
                            size_t maxBodyBytes) {
  domain::IncomingRequest req;
  std::string bodyB64;
  // Both early returns answer without calling judge. The second escapes the error text, since it
  // is placed inside a JSON string.
  if (!decodeAnalyzeReq(requestJSON, req, bodyB64)) return R"({"action":"allow","error":"invalid json"})";
  if (auto st = completeRequest(req, bodyB64, maxBodyBytes); !st)
    return R"({"action":"allow","error":")" + jsonEscape(st.error().message) + "\"}";
  return encodeVerdict(judge(req));
}

}  // namespace quarn::agent
