#pragma once
// JSON answers of the management API.
#include <string_view>

#include "common/error.h"
#include "net/router.h"

namespace quarn::api {

// {"error": message} with status, and "code" beside it when given.
Status ReplyError(net::Ctx& c, int status, std::string_view message, std::string_view code = {});

// A JSON text with every byte of s escaped as JSON requires (invalid UTF-8 replaced).
std::string JSONString(std::string_view s);

}  // namespace quarn::api
