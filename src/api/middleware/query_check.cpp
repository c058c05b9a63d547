/*
 * Walks the parsed query string and either answers 400 at the first bad key or value or hands the
 * request on unchanged. Every key is checked for encoding, and the id filters for their shape as
 * well.
 */
#include "api/middleware/query_check.h"

#include <array>
#include <string_view>

#include "api/reply.h"
#include "common/unicode.h"
#include "common/url.h"
#include "repository/waf_repo.h"

namespace quarn::api {
namespace {

// Matched exactly, so "Host_ID" is not treated as an id filter.
constexpr std::array<std::string_view, 4> kIDFilters = {"agent_id", "host_id", "project", "waf_agent_id"};

Status refuse(net::Ctx& c, std::string_view key, std::string_view why) {
  return ReplyError(c, 400, "query parameter " + JSONString(key) + " " + std::string(why), "INVALID_QUERY");
}

}  // namespace

net::Step CheckQuery() {
  return [](net::Ctx& c) -> Status {
    std::string_view raw = c.Request().Query();
    if (raw.empty()) return c.Next();
    auto parsed = common::ParseQuery(raw);
    for (const auto& [key, values] : parsed.values) {
      if (!common::IsValidUTF8(key)) return refuse(c, key, "is not valid UTF-8");
      for (const auto& v : values) {
        if (!common::IsValidUTF8(v)) return refuse(c, key, "is not valid UTF-8");
      }
      bool idFilter = false;
      for (auto f : kIDFilters) idFilter |= key == f;
      if (!idFilter) continue;
      for (const auto& v : values) {
        // An empty value passes, as in "host_id=". A repeated key has each of its values checked.
        if (!v.empty() && !repository::IsUUIDShape(v)) return refuse(c, key, "must be a UUID");
      }
    }
    return c.Next();
  };
}

}  // namespace quarn::api
