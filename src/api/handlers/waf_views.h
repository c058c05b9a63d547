#pragma once
// What the WAF event views and the project overview answer alike: the project check of their
// routes and the JSON forms of the decision analytics.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "net/router.h"
#include "repository/waf_analytics_records.h"

namespace quarn::repository {
class Repository;
}

namespace quarn::api {

inline constexpr int64_t kMaxWindowMinutes = 43200;  // 30 days

// "minutes": 60 when absent, not a number, 0 or less; at most kMaxWindowMinutes.
int64_t minutesParam(const net::Ctx& c);

// The project of ":id" (existence only: the route's guard checked the role), or none with the
// 400 or 404 already sent into `sent`.
std::optional<std::string> ensureProjectOwner(net::Ctx& c, repository::Repository& repo, Status& sent);

nlohmann::ordered_json summaryJSON(const repository::ProjectWAFSummary& s);
nlohmann::ordered_json bucketsJSON(const std::vector<repository::WAFTimelineBucket>& buckets);
nlohmann::ordered_json rowsJSON(const std::vector<repository::WAFTopRow>& rows);

}  // namespace quarn::api
