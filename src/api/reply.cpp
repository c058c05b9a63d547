/*
 * Builds small JSON bodies by joining text, with each string from a caller going through
 * JSONString first.
 */
#include "api/reply.h"

#include <nlohmann/json.hpp>

namespace quarn::api {

std::string JSONString(std::string_view s) {
  // replace keeps dump from throwing on invalid UTF-8.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status ReplyError(net::Ctx& c, int status, std::string_view message, std::string_view code) {
  std::string body = "{\"error\":" + JSONString(message);
  if (!code.empty()) body += ",\"code\":" + JSONString(code);
  body += "}";
  return c.SendJSON(status, std::move(body));
}

}  // namespace quarn::api
