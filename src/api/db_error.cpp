/*
 * Maps a store error to an HTTP status, message and code by its SQLSTATE, and sends that answer.
 */
#include "api/db_error.h"

#include "api/reply.h"
#include "common/log.h"
#include "repository/errors.h"

namespace quarn::api {
namespace {

constexpr std::string_view kInternal =
    "An error occurred while processing your request. Please try again or contact support.";

}  // namespace

DBErrorAnswer ResolveDBError(const Error* err, std::string_view context) {
  if (!err) return {500, "An error occurred. Please try again.", ""};
  std::string_view state = repository::SQLState(*err);
  // An error that carries no SQLSTATE gets the general answer, and the state itself is not logged
  // here.
  if (state.empty()) return {500, std::string(kInternal), "INTERNAL_ERROR"};
  if (state == "28P01") return {503, "Service temporarily unavailable. Please try again later.", "SERVICE_UNAVAILABLE"};
  // Same answer as the fallback at the end, but listed so that a missing database is not logged as
  // unmapped.
  if (state == "3D000") return {500, std::string(kInternal), "INTERNAL_ERROR"};
  // A foreign-key violation: the context decides between 401 and 400, so "app" gives
  // INVALID_REFERENCE where "project" gives SESSION_INVALID.
  if (state == "23503") {
    if (context == "project" || context == "config" || context == "mtls") {
      return {401, "Your session is no longer valid. Please sign in again.", "SESSION_INVALID"};
    }
    return {400, "The request references invalid or missing data. Please refresh and try again.", "INVALID_REFERENCE"};
  }
  if (state == "23505") return {409, "A resource with this value already exists.", "CONFLICT"};
  // The context is written as a quoted JSON string, which keeps spaces or line breaks in it from
  // splitting the log line.
  log::Printf("level=WARN msg=unmapped_db_error code={} context={}", state, JSONString(context));
  return {500, std::string(kInternal), "INTERNAL_ERROR"};
}

Status ReplyDBError(net::Ctx& c, const Error& err, std::string_view context) {
  auto a = ResolveDBError(err, context);
  return ReplyError(c, a.Status, a.Message, a.Code);
}

}  // namespace quarn::api
