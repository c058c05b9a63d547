// What a project's WAF agents decided in the last N minutes, for the whole project or one app:
// summaries, time lines, top lists and the newest decisions, answered as the store reads them.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/handlers/waf_agents.h"
#include "api/handlers/waf_views.h"
#include "api/middleware/access.h"
#include "api/query_int.h"
#include "api/reply.h"
#include "api/storage.h"
#include "common/time_format.h"
#include "common/unicode.h"
#include "repository/repository.h"

namespace quarn::api {

namespace {

using nlohmann::ordered_json;
using repository::WAFDecisionRow;
using repository::WAFTimelineBucket;
using repository::WAFTopRow;

// Serialises an answer and sends it with status 200. Rows carry text taken from requests, such as
// URIs, user agents and body previews, which need not be valid UTF-8. With the default handler
// dump() would throw on such bytes; replace puts U+FFFD in their place, so one odd row can't fail
// the whole answer.
Status sendJSON(net::Ctx& c, const ordered_json& j) {
  return c.SendJSON(200, j.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

std::string rfc3339(TimePoint t) { return common::FormatRFC3339Nano(t, common::TimeZone::UTC); }

// The per-app overload, chosen by argument type over the project one below. ordered_json keeps
// insertion order, so the keys reach the client in the order written here.
ordered_json summaryJSON(const repository::AppWAFSummary& s) {
  return {{"window", s.Window},
          {"requests", s.Requests},
          {"blocks", s.Blocks},
          {"allows", s.Allows},
          {"monitors", s.Monitors},
          {"logs", s.Logs},
          {"errors", s.Errors},
          {"block_rate", s.BlockRate},
          {"avg_latency_us", s.AvgLatency},
          {"unique_ips", s.UniqueIPs},
          {"semantic_triggers", s.SemanticTriggers},
          {"rule_based_triggers", s.RuleBasedTriggers},
          {"hybrid_triggers", s.HybridTriggers},
          {"other_triggers", s.OtherTriggers}};
}

// Shared by ProjectRecent and AppDecisions, so a key added or renamed here changes both answers.
// Both times go out as UTC strings through rfc3339.
ordered_json decisionJSON(const WAFDecisionRow& d) {
  return {{"id", d.ID},
          {"agent_id", d.AgentID},
          {"app_id", d.AppID},
          {"host", d.Host},
          {"method", d.Method},
          {"uri", d.URI},
          {"remote_addr", d.RemoteAddr},
          {"country_code", d.CountryCode},
          {"user_agent", d.UserAgent},
          {"content_type", d.ContentType},
          {"action", d.Action},
          {"score", d.Score},
          {"categories", d.Categories},
          {"cwe", d.CWE},
          {"match_detail", d.MatchDetail},
          {"analyze_method", d.AnalyzeMethod},
          {"body_size", d.BodySize},
          {"latency_us", d.LatencyUS},
          {"body_preview", d.BodyPreview},
          {"event_time", rfc3339(d.EventTime)},
          {"recorded_at", rfc3339(d.RecordedAt)}};
}

// The app of ":appId" when it belongs to the project of ":id", or the answer already sent.
bool eventsOwnerApp(net::Ctx& c, repository::Repository& repo, Status& sent) {
  // The checks run from cheap to specific: missing ids give 400 before the store is asked, then
  // the project must exist, then the app. On false, sent holds the reply and the caller must
  // return it; on true, sent is left untouched.
  auto projectID = std::string(c.Param("id"));
  auto appID = std::string(c.Param("appId"));
  if (projectID.empty() || appID.empty()) {
    sent = ReplyError(c, 400, "project id and app id required");
    return false;
  }
  if (!repo.Project.GetByID(RequestContext(), projectID)) {
    sent = ReplyError(c, 404, "project not found");
    return false;
  }
  auto app = repo.App.GetByID(RequestContext(), appID);
  // The null test has to come first, since the right side dereferences app. An app of another
  // project gets the same 404 as one that doesn't exist, so the answer doesn't reveal that the id
  // is in use elsewhere.
  if (!app || app->ProjectID != projectID) {
    sent = ReplyError(c, 404, "app not found");
    return false;
  }
  return true;
}

// Normalises the path segment so that " IPs " matches "ips"; the answer's "dimension" field echoes
// this normalised form.
std::string dimensionParam(const net::Ctx& c) {
  return common::ToLowerASCII(common::TrimSpace(c.Param("dim")));
}

// Only the exact "all" widens the address list beyond block and monitor decisions.
bool attackersOnly(const net::Ctx& c) { return c.Query("scope") != "all"; }

// Common end of ProjectTop and AppTop. The query has already run as the argument, so a failure
// shows up here as an empty result and must be answered before rows is dereferenced.
Status topAnswer(net::Ctx& c, const std::string& dim, const Result<std::vector<WAFTopRow>>& rows) {
  if (!rows) return ReplyError(c, 500, "top query failed");
  return sendJSON(c, {{"dimension", dim}, {"rows", rowsJSON(*rows)}});
}

}  // namespace

// Window length in minutes, from 1 to kMaxWindowMinutes. Absent, zero or negative values fall back
// to the default and larger ones are cut to the maximum: -5 gives 60, 15 stays 15.
int64_t minutesParam(const net::Ctx& c) {
  int64_t m = QueryInt(c, "minutes", 60);
  if (m <= 0) return 60;
  return std::min(m, kMaxWindowMinutes);
}

// Carries unique_hosts and agents_active on top of the per-app counts. It sits outside the unnamed
// namespace, as do the helpers that follow, so other source files can link to it.
ordered_json summaryJSON(const repository::ProjectWAFSummary& s) {
  return {{"window", s.Window},
          {"requests", s.Requests},
          {"blocks", s.Blocks},
          {"allows", s.Allows},
          {"monitors", s.Monitors},
          {"logs", s.Logs},
          {"errors", s.Errors},
          {"block_rate", s.BlockRate},
          {"avg_latency_us", s.AvgLatencyUS},
          {"unique_ips", s.UniqueIPs},
          {"unique_hosts", s.UniqueHosts},
          {"agents_active", s.AgentsActive},
          {"semantic_triggers", s.SemanticTriggers},
          {"rule_based_triggers", s.RuleBasedTriggers},
          {"hybrid_triggers", s.HybridTriggers},
          {"other_triggers", s.OtherTriggers}};
}

ordered_json bucketsJSON(const std::vector<WAFTimelineBucket>& buckets) {
  // Starting from array() makes an empty time line go out as [] and not null.
  ordered_json out = ordered_json::array();
  for (const auto& b : buckets)
    out.push_back({{"bucket_start", rfc3339(b.BucketStart)},
                   {"requests", b.Requests},
                   {"blocks", b.Blocks},
                   {"allows", b.Allows},
                   {"monitors", b.Monitors},
                   {"errors", b.Errors}});
  return out;
}

ordered_json rowsJSON(const std::vector<WAFTopRow>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) out.push_back({{"label", r.Label}, {"count", r.Count}});
  return out;
}

// Returns the project id, or nullopt once a 400 or 404 has been stored in sent, which the caller
// then returns as its own result.
std::optional<std::string> ensureProjectOwner(net::Ctx& c, repository::Repository& repo, Status& sent) {
  std::string id(c.Param("id"));
  if (id.empty()) {
    sent = ReplyError(c, 400, "project id required");
    return std::nullopt;
  }
  if (!repo.Project.GetByID(RequestContext(), id)) {
    sent = ReplyError(c, 404, "project not found");
    return std::nullopt;
  }
  return id;
}

Status WAFAgentHandler::ProjectSummary(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  // Nothing may be queried before this passes: on failure the reply has already been made, and a
  // second one must not follow.
  if (!ensureProjectOwner(c, repo, sent)) return sent;
  auto sum = repo.WAF.SummarizeProject(RequestContext(), std::string(c.Param("id")), c.Query("agent_id"),
                                       minutesParam(c));
  if (!sum) return ReplyError(c, 500, "summary failed");
  return sendJSON(c, summaryJSON(*sum));
}

Status WAFAgentHandler::ProjectRecent(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProjectOwner(c, repo, sent)) return sent;
  // Trimmed and lowercased before the comparison, so " Block " is accepted and reaches the store
  // as "block".
  auto action = common::ToLowerASCII(common::TrimSpace(c.Query("action")));
  // An empty action passes the check too and is handed to the store as it is; any other word
  // outside this list is refused before a query runs.
  if (!(action.empty() || action == "allow" || action == "block" || action == "monitor" || action == "log" ||
        action == "upstream_error"))
    return ReplyError(c, 400, "invalid action filter");
  auto rows = repo.WAF.ListDecisionsForProject(RequestContext(), std::string(c.Param("id")), action,
                                               QueryInt(c, "limit", 100));
  if (!rows) return ReplyError(c, 500, "list failed");
  // An explicit array, so a project without matching decisions answers "decisions": [].
  ordered_json list = ordered_json::array();
  for (const auto& d : *rows) list.push_back(decisionJSON(d));
  return sendJSON(c, {{"decisions", std::move(list)}});
}

Status WAFAgentHandler::ProjectTimeline(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProjectOwner(c, repo, sent)) return sent;
  // Without bucket_seconds in the query, 0 is passed on and the bucket width is left to the store.
  auto line = repo.WAF.TimelineForProject(RequestContext(), std::string(c.Param("id")), c.Query("agent_id"),
                                          minutesParam(c), QueryInt(c, "bucket_seconds", 0));
  if (!line) return ReplyError(c, 500, "timeline failed");
  return sendJSON(c, {{"buckets", bucketsJSON(*line)}});
}

// Picks one store query by the normalised dimension. The parameters are read up front because the
// branches share them, but an unknown dimension ends in 400 without any top query.
Status WAFAgentHandler::ProjectTop(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProjectOwner(c, repo, sent)) return sent;
  auto dim = dimensionParam(c);
  auto ctx = RequestContext();
  auto project = std::string(c.Param("id"));
  auto agent = c.Query("agent_id");
  auto minutes = minutesParam(c);
  auto limit = QueryInt(c, "limit", 10);
  // Only the address list takes the scope switch; the other dimensions ignore it.
  if (dim == "ips") return topAnswer(c, dim, repo.WAF.TopIPsForProject(ctx, project, agent, minutes, limit, attackersOnly(c)));
  if (dim == "uris") return topAnswer(c, dim, repo.WAF.TopURIsForProject(ctx, project, agent, minutes, limit));
  if (dim == "hosts") return topAnswer(c, dim, repo.WAF.TopHostsForProject(ctx, project, agent, minutes, limit));
  if (dim == "categories")
    return topAnswer(c, dim, repo.WAF.TopCategoriesForProject(ctx, project, agent, minutes, limit));
  return ReplyError(c, 400, "unknown dimension; expected ips|uris|categories|hosts");
}

Status WAFAgentHandler::AppDecisions(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!eventsOwnerApp(c, repo, sent)) return sent;
  int64_t limit = QueryInt(c, "limit", 50);
  // An out-of-range limit returns to the default and isn't clamped to the nearest bound: 200 stays
  // 200, while 201 and 0 both become 50.
  if (limit < 1 || limit > 200) limit = 50;
  // A negative offset becomes 0, the first page.
  int64_t offset = std::max<int64_t>(QueryInt(c, "offset", 0), 0);
  auto page = repo.WAF.ListDecisionsForApp(RequestContext(), std::string(c.Param("appId")), c.Query("action"), limit,
                                           offset);
  if (!page) return ReplyError(c, 500, "query failed", "WAF_DECISIONS_FAILED");
  // No match is no list at all, unlike the project's newest decisions.
  ordered_json list = nullptr;
  // push_back turns the null into an array at the first row, so a page with rows is a normal list
  // and an empty one stays null.
  for (const auto& d : page->Rows) list.push_back(decisionJSON(d));
  // limit and offset are the values actually used, after correction, so a client that asked for
  // 500 sees 50 and can page by it.
  return sendJSON(c, {{"decisions", std::move(list)}, {"total", page->Total}, {"limit", limit}, {"offset", offset}});
}

Status WAFAgentHandler::AppSummary(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!eventsOwnerApp(c, repo, sent)) return sent;
  auto sum = repo.WAF.SummarizeApp(RequestContext(), std::string(c.Param("appId")), QueryInt(c, "minutes", 60));
  if (!sum) return ReplyError(c, 500, "query failed", "WAF_SUMMARY_FAILED");
  return sendJSON(c, summaryJSON(*sum));
}

Status WAFAgentHandler::AppTimeline(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!eventsOwnerApp(c, repo, sent)) return sent;
  auto line = repo.WAF.TimelineForApp(RequestContext(), std::string(c.Param("appId")), minutesParam(c),
                                      QueryInt(c, "bucket_seconds", 0));
  if (!line) return ReplyError(c, 500, "timeline failed");
  return sendJSON(c, {{"buckets", bucketsJSON(*line)}});
}

// The per-app counterpart of ProjectTop, with its own set of dimensions: user_agents is offered
// here, while hosts exists only for a whole project.
Status WAFAgentHandler::AppTop(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!eventsOwnerApp(c, repo, sent)) return sent;
  auto dim = dimensionParam(c);
  auto ctx = RequestContext();
  auto app = std::string(c.Param("appId"));
  auto minutes = minutesParam(c);
  auto limit = QueryInt(c, "limit", 10);
  if (dim == "ips") return topAnswer(c, dim, repo.WAF.TopIPsForApp(ctx, app, minutes, limit, attackersOnly(c)));
  if (dim == "uris") return topAnswer(c, dim, repo.WAF.TopURIsForApp(ctx, app, minutes, limit));
  if (dim == "categories") return topAnswer(c, dim, repo.WAF.TopCategoriesForApp(ctx, app, minutes, limit));
  if (dim == "user_agents") return topAnswer(c, dim, repo.WAF.TopUserAgentsForApp(ctx, app, minutes, limit));
  return ReplyError(c, 400, "unknown dimension; expected ips|uris|categories|user_agents");
}

}  // namespace quarn::api
