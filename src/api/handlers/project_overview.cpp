// GET /projects/:id/overview, and the overview cache warm-up the web application starts.
#include <algorithm>

#include "api/handlers/waf_agents.h"
#include "api/handlers/waf_views.h"
#include "api/project_overview.h"
#include "api/query_int.h"
#include "api/reply.h"
#include "api/storage.h"

namespace quarn::api {

Status WAFAgentHandler::ProjectOverview(net::Ctx& c) {
  if (!Overviews) return NotBuilt();
  Status sent;
  // The check puts its answer into sent, which has to be returned as it is.
  if (!ensureProjectOwner(c, *Repo->Repo, sent)) return sent;
  overviewParams p;
  p.projectID = std::string(c.Param("id"));
  p.wafAgentID = c.Query("waf_agent_id");
  p.hostID = c.Query("host_id");
  p.minutes = minutesParam(c);
  // Buckets are at least a minute wide: bucket_seconds=10 becomes 60.
  p.bucketSecs = std::max<int64_t>(QueryInt(c, "bucket_seconds", 300), 60);
  p.limit = QueryInt(c, "limit", 8);
  // A limit out of range falls back to 8, not to the nearest bound: 500 gives 8.
  if (p.limit < 1 || p.limit > 100) p.limit = 8;
  auto doc = Overviews->Answer(p, std::string(c.Local("user_id")));
  if (!doc) return ReplyError(c, 500, "overview failed");
  return c.SendJSON(200, *doc);
}

void WAFAgentHandler::WarmOverviewCache(std::stop_token serverStop) {
  // Without a cache there is nothing to warm, so both are required.
  if (Overviews && OverviewCache) Overviews->StartWarmUp(std::move(serverStop));
}

}  // namespace quarn::api
