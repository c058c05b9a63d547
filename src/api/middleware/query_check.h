#pragma once
// The query strings of the signed-in API, checked once ahead of the handlers: texts that no
// store could read are refused as the client's mistake rather than failing in the database.
#include "net/router.h"

namespace quarn::api {

// 400 {"error", "code": "INVALID_QUERY"} for a query key or value that is not valid UTF-8, and
// for an id filter ("agent_id", "host_id", "project", "waf_agent_id") that is not a UUID.
net::Step CheckQuery();

}  // namespace quarn::api
