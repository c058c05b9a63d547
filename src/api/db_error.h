#pragma once
// The one mapping from a storage failure to what a client is told, so every handler answers the
// same kind of failure alike and the database's own text never reaches a client.
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/router.h"

namespace quarn::api {

struct DBErrorAnswer {
  int Status = 500;
  std::string Message;
  std::string Code;  // empty only for the no-error answer
};

// err: the failed store call's error, or nullptr when there was none. context names what the
// handler was working on ("project", "app", "user", ...): a foreign-key failure in "project",
// "config" or "mtls" can only mean the signed-in user's own row has gone.
DBErrorAnswer ResolveDBError(const Error* err, std::string_view context);
inline DBErrorAnswer ResolveDBError(const Error& err, std::string_view context) { return ResolveDBError(&err, context); }

// Answers the mapped status with {"error": message, "code": code}.
Status ReplyDBError(net::Ctx& c, const Error& err, std::string_view context);

}  // namespace quarn::api
