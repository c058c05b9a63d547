/*
 * Writes JSON answers and reads flat text fields out of request bodies through nlohmann-json, in
 * modes where neither bad UTF-8 in an answer nor a malformed body throws.
 */
#include "api/handlers/json_body.h"

#include "common/time_format.h"

namespace quarn::api {

Status SendDocument(net::Ctx& c, int status, const OrderedJSON& doc) {
  return c.SendJSON(status, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Status SendSortedDocument(net::Ctx& c, int status, const nlohmann::json& doc) {
  return c.SendJSON(status, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool DecodeTexts(std::string_view body, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return false;
  if (j.is_null()) return true;
  for (const auto& [key, out] : fields) {
    auto it = j.find(std::string(key));
    // An absent or null key leaves the caller's text untouched, so its default survives. Fields
    // listed before a wrongly typed one have already been written.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
  }
  return true;
}

std::string JSONTime(TimePoint t) { return common::FormatRFC3339Nano(t, common::TimeZone::UTC); }

}  // namespace quarn::api
