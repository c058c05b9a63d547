// Summaries, time lines, top lists and decision lists over the decisions of an app or a project
// recorded in the last N minutes. Every count is made by the database in one statement.
#include <algorithm>
#include <future>

#include "repository/sql.h"
#include "repository/waf_repo.h"

namespace quarn::repository {

namespace {

// Stands in when a caller passes zero or a negative window.
constexpr int64_t kDefaultMinutes = 60;
// Bound that bucketLength compares the number of buckets against before it lengthens them.
constexpr int64_t kMaxBuckets = 200;

// Each public read over a window runs its minutes through here first, so the code below can count
// on at least 1.
int64_t windowMinutes(int64_t minutes) { return minutes <= 0 ? kDefaultMinutes : minutes; }
// A limit outside 1 to 50 becomes 10 and is not moved to the nearest bound: 50 stays 50, 51 gives
// 10.
int64_t topLimit(int64_t limit) { return limit >= 1 && limit <= 50 ? limit : 10; }
// The same rule for decision lists: 500 stays 500, while 501 and 0 both give 100.
int64_t listLimit(int64_t limit) { return limit >= 1 && limit <= 500 ? limit : 100; }

// The decisions a query counts over: one app's, or those of a project's agents (optionally one
// agent's), recorded in the window. Every value is a parameter.
struct Scope {
  std::string from;   // FROM ... WHERE ..., without a trailing condition joiner
  // Holds the values for the placeholders inside from. Code that adds text with further
  // placeholders must add their values here too, and run the statement with this same object.
  Params params;
};

// The lower bound is exclusive. previousProjectScope ends its range with "<=" at the same point,
// so a decision recorded exactly there belongs to the earlier window and not to both.
std::string recordedInWindow(Params& p, int64_t minutes) {
  return "d.recorded_at > now() - make_interval(mins => " + p.Add(minutes) + "::int)";
}

// Both values are added within one expression. Each placeholder is placed where its own Add call
// stands, so it does not matter which of the two is added first.
Scope appScope(const std::string& appID, int64_t minutes) {
  Scope s;
  s.from = "FROM waf_decisions d WHERE d.app_id = " + s.params.Add(appID) + "::uuid AND " +
           recordedInWindow(s.params, minutes);
  return s;
}

// Decisions are tied to a project through their agent, hence the join. The text ends inside a
// WHERE clause that already has a condition, so callers can append more with " AND".
std::string projectFrom(Params& p, const std::string& projectID, const std::string& agentID) {
  std::string sql = "FROM waf_decisions d JOIN agents a ON a.id = d.agent_id WHERE a.project_id = " +
                    p.Add(projectID) + "::uuid";
  // An empty agentID means all agents of the project, and then no parameter is added.
  if (!agentID.empty()) sql += " AND a.id = " + p.Add(agentID) + "::uuid";
  return sql;
}

Scope projectScope(const std::string& projectID, const std::string& agentID, int64_t minutes) {
  Scope s;
  s.from = projectFrom(s.params, projectID, agentID) + " AND " + recordedInWindow(s.params, minutes);
  return s;
}

// The window before the current one, of the same length.
Scope previousProjectScope(const std::string& projectID, const std::string& agentID, int64_t minutes) {
  Scope s;
  s.from = projectFrom(s.params, projectID, agentID);
  // The length is added once and its placeholder used twice. With 60 minutes the range runs from
  // 120 minutes ago, exclusive, to 60 minutes ago, inclusive.
  std::string m = s.params.Add(minutes);
  s.from += " AND d.recorded_at > now() - make_interval(mins => 2 * " + m +
            "::int) AND d.recorded_at <= now() - make_interval(mins => " + m + "::int)";
  return s;
}

// Eight columns that are read by position: total, block, allow, monitor, log, upstream_error,
// average latency, distinct addresses. A new column in between would shift the indexes in
// readActionCounts and in both summaries. The average over no rows is NULL, which coalesce turns
// into 0.
const std::string kActionCounts =
    "count(*), count(*) FILTER (WHERE d.action = 'block'), count(*) FILTER (WHERE d.action = 'allow'), "
    "count(*) FILTER (WHERE d.action = 'monitor'), count(*) FILTER (WHERE d.action = 'log'), "
    "count(*) FILTER (WHERE d.action = 'upstream_error'), coalesce(round(avg(d.latency_us)), 0)::bigint, "
    "count(DISTINCT d.remote_addr)";
// Four columns in the order readTriggers expects. A row whose analyze_method is NULL is counted in
// none of them, because NOT IN yields NULL for it and the filter wants true.
const std::string kTriggerCounts =
    "count(*) FILTER (WHERE d.analyze_method = 'semantic'), count(*) FILTER (WHERE d.analyze_method = 'rule_based'), "
    "count(*) FILTER (WHERE d.analyze_method = 'hybrid'), "
    "count(*) FILTER (WHERE d.analyze_method NOT IN ('semantic', 'rule_based', 'hybrid'))";
// Takes the place of kTriggerCounts where the split is not wanted. It has the same number and type
// of columns, so the same reader works for both.
const std::string kNoTriggerCounts = "0::bigint, 0::bigint, 0::bigint, 0::bigint";

// A fraction from 0 to 1 and not a percentage: 30 blocks in 120 requests give 0.25. A window
// without requests gives 0 instead of a division by zero.
double blockRate(int64_t blocks, int64_t requests) {
  return requests > 0 ? static_cast<double>(blocks) / static_cast<double>(requests) : 0;
}

// Works on both summary types because their fields share these names. Column 6, the average
// latency, is left to the caller, since that field is called AvgLatency in one type and
// AvgLatencyUS in the other.
template <class S>
void readActionCounts(const pqxx::row& r, S& s) {
  s.Requests = AsInt(r[0]);
  s.Blocks = AsInt(r[1]);
  s.Allows = AsInt(r[2]);
  s.Monitors = AsInt(r[3]);
  s.Logs = AsInt(r[4]);
  s.Errors = AsInt(r[5]);
  s.BlockRate = blockRate(s.Blocks, s.Requests);
  s.UniqueIPs = AsInt(r[7]);
}

// first is the index of the first trigger column, which depends on what is selected before it: 8
// for an app summary, 10 for a project summary.
template <class S>
void readTriggers(const pqxx::row& r, int first, S& s) {
  s.SemanticTriggers = AsInt(r[first]);
  s.RuleBasedTriggers = AsInt(r[first + 1]);
  s.HybridTriggers = AsInt(r[first + 2]);
  s.OtherTriggers = AsInt(r[first + 3]);
}

// Shared by the current and the previous window; only the scope, the label and the trigger columns
// differ. triggers must hold four columns, since readTriggers reads indexes 10 to 13. The
// aggregates have no GROUP BY, so an empty window still yields one row, with zeros.
Result<ProjectWAFSummary> projectSummary(Pool& pool, const domain::Context& ctx, Scope scope, const std::string& window,
                                         const std::string& triggers) {
  return Query(pool, ctx, [&](pqxx::transaction_base& tx) {
    auto r = OneRow(Exec(tx,
                         "SELECT " + kActionCounts +
                             ", count(DISTINCT d.host), count(DISTINCT d.agent_id), " + triggers + " " + scope.from,
                         scope.params));
    ProjectWAFSummary s;
    s.Window = window;
    readActionCounts(r, s);
    s.AvgLatencyUS = AsInt(r[6]);
    s.UniqueHosts = AsInt(r[8]);
    s.AgentsActive = AsInt(r[9]);
    readTriggers(r, 10, s);
    return s;
  });
}

// Aligned to multiples of the bucket length since the epoch; the length grows so that the
// window holds at most 200 buckets.
int64_t bucketLength(int64_t minutes, int64_t bucketSecs) {
  // The window in seconds. Without a requested length a bucket is a sixtieth of it, so 60 minutes
  // give 60-second buckets.
  int64_t window = minutes * 60;
  int64_t b = bucketSecs > 0 ? bucketSecs : std::max<int64_t>(window / 60, 1);
  // For 60 minutes and a requested length of 10 seconds, 3600 / 10 = 360 is over 200, so the
  // length becomes 3600 / 200 = 18 seconds.
  if (window / b > kMaxBuckets) b = std::max<int64_t>(window / kMaxBuckets, 1);
  return b;
}

// Only buckets that hold a decision come back, so a consumer that needs an unbroken line must fill
// the gaps. The scope selects by recorded_at while the buckets use event_time, so a decision
// recorded late can fall in a bucket before the window starts. bucketSecs must be positive because
// the SQL divides by it.
Result<std::vector<WAFTimelineBucket>> timeline(Pool& pool, const domain::Context& ctx, Scope scope,
                                                int64_t bucketSecs) {
  return Query(pool, ctx, [&](pqxx::transaction_base& tx) {
    // Added before the statement runs, after the scope's own values, and used twice: once to
    // divide and once to multiply back. With a length of 300, an event at second 1000 gives
    // floor(3.33) * 300 = 900.
    std::string b = scope.params.Add(bucketSecs) + "::bigint";
    auto rows = Exec(tx,
                     "SELECT (floor(extract(epoch FROM d.event_time) / " + b + ")::bigint * " + b +
                         ") AS bucket, count(*), count(*) FILTER (WHERE d.action = 'block'), "
                         "count(*) FILTER (WHERE d.action = 'allow'), count(*) FILTER (WHERE d.action = 'monitor'), "
                         "count(*) FILTER (WHERE d.action = 'upstream_error') " +
                         scope.from + " GROUP BY bucket ORDER BY bucket",
                     scope.params);
    std::vector<WAFTimelineBucket> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
      WAFTimelineBucket t;
      t.BucketStart = TimePoint(std::chrono::seconds(AsInt(r[0])));
      t.Requests = AsInt(r[1]);
      t.Blocks = AsInt(r[2]);
      t.Allows = AsInt(r[3]);
      t.Monitors = AsInt(r[4]);
      t.Errors = AsInt(r[5]);
      out.push_back(t);
    }
    return out;
  });
}

// The actions that count as an attack: monitored decisions are included although they were not
// blocked.
const std::string kAttackerActions = "d.action IN ('block', 'monitor')";

// label: an expression over d; filter: further conditions (each starting with " AND").
std::string topQuery(Scope& scope, const std::string& label, const std::string& filter, int64_t limit) {
  // label and filter become part of the SQL text itself, so they must be fixed expressions from
  // this code; a value from a caller belongs in scope.params. The limit is added to scope.params
  // here, so build the query before passing those parameters on. Labels with equal counts come in
  // no fixed order.
  return "SELECT " + label + " AS label, count(*) AS n " + scope.from + filter +
         " GROUP BY label ORDER BY n DESC LIMIT " + scope.params.Add(topLimit(limit));
}

// Changes the scope it is given: the unnest is inserted before the WHERE, which both scope
// builders write with a space on each side. A decision with three categories adds one to each of
// three labels, so the counts can add up to more than the number of decisions. Only blocked and
// monitored decisions take part.
std::string categoryQuery(Scope& scope, int64_t limit) {
  // One count per element; NULL and empty elements are no category.
  scope.from.replace(scope.from.find(" WHERE "), 7, " CROSS JOIN LATERAL unnest(d.categories) AS c(name) WHERE ");
  return topQuery(scope, "c.name", " AND " + kAttackerActions + " AND c.name <> ''", limit);
}

// 60 minutes give "60m" with an empty prefix and "prev60m" with "prev".
std::string windowLabel(const char* prefix, int64_t minutes) { return prefix + std::to_string(minutes) + "m"; }

// Columns of a listed decision; the app list reads all but the country.
const std::string kAppListColumns =
    "d.id, d.agent_id::text, coalesce(d.app_id::text, ''), d.host, d.method, d.uri, d.remote_addr, d.user_agent, "
    "d.action, d.score, d.categories, d.cwe, d.match_detail, d.body_size, d.latency_us, d.event_time, "
    "d.recorded_at, d.content_type, d.analyze_method, d.body_preview";
// Matches the first 17 columns of kAppListColumns, in the same order, so that readListed can use
// one set of indexes for both. A change to one list has to be made in the other and in readListed.
const std::string kProjectListColumns =
    "d.id, d.agent_id::text, coalesce(d.app_id::text, ''), d.host, d.method, d.uri, d.remote_addr, d.user_agent, "
    "d.action, d.score, d.categories, d.cwe, d.match_detail, d.body_size, d.latency_us, d.event_time, d.recorded_at";

// full may be true only for rows selected with kAppListColumns, because the project list has no
// columns 17 to 19. CountryCode is not selected by either list and stays empty.
WAFDecisionRow readListed(const pqxx::row& r, bool full) {
  WAFDecisionRow d;
  d.ID = AsInt(r[0]);
  d.AgentID = AsText(r[1]);
  d.AppID = AsText(r[2]);
  d.Host = AsText(r[3]);
  d.Method = AsText(r[4]);
  d.URI = AsText(r[5]);
  d.RemoteAddr = AsText(r[6]);
  d.UserAgent = AsText(r[7]);
  d.Action = AsText(r[8]);
  d.Score = AsInt(r[9]);
  // The array arrives as text. If it can't be parsed, the row is still listed, with no categories.
  d.Categories = ParseArrayLiteral(AsText(r[10])).value_or(std::vector<std::string>{});
  d.CWE = AsText(r[11]);
  d.MatchDetail = AsText(r[12]);
  d.BodySize = AsInt(r[13]);
  d.LatencyUS = AsInt(r[14]);
  d.EventTime = AsTime(r[15]);
  d.RecordedAt = AsTime(r[16]);
  if (full) {
    d.ContentType = AsText(r[17]);
    d.AnalyzeMethod = AsText(r[18]);
    d.BodyPreview = AsText(r[19]);
  }
  return d;
}

}  // namespace

// Runs a statement that must select a label first and a count second, and keeps the order of the
// database. args must already hold the limit that topQuery adds.
Result<std::vector<WAFTopRow>> WAFRepo::scanTopRows(const domain::Context& ctx, const std::string& sql,
                                                    const Params& args) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    auto rows = Exec(tx, sql, args);
    std::vector<WAFTopRow> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({AsText(r[0]), AsInt(r[1])});
    return out;
  });
}

Result<WAFDecisionPage> WAFRepo::ListDecisionsForApp(const domain::Context& ctx, const std::string& appID,
                                                     const std::string& action, int64_t limit, int64_t offset) {
  limit = listLimit(limit);
  // PostgreSQL rejects a negative OFFSET, so such a value starts at the first row.
  if (offset < 0) offset = 0;
  return Query(
      *pool_, ctx,
      [&](pqxx::transaction_base& tx) {
        Params p;
        // The count and the page share this text, so Total refers to the same conditions as the
        // rows. An empty action sets no filter.
        std::string where = " FROM waf_decisions d WHERE d.app_id = " + p.Add(appID) + "::uuid";
        if (!action.empty()) where += " AND d.action = " + p.Add(action);
        WAFDecisionPage page;
        // Must run before the limit and the offset are added to p, because this statement has no
        // placeholders for them.
        page.Total = AsInt(OneRow(Exec(tx, "SELECT count(*)" + where, p))[0]);
        // The id settles the order of decisions recorded at the same moment. Without it, such rows
        // could change places between two requests and show up on two pages or on none.
        std::string sql = "SELECT " + kAppListColumns + where + " ORDER BY d.recorded_at DESC, d.id DESC LIMIT " +
                          p.Add(limit) + " OFFSET " + p.Add(offset);
        for (const auto& r : Exec(tx, sql, p)) page.Rows.push_back(readListed(r, true));
        return page;
      },
      Pool::Mode::Transaction);
}

// The scope is built before the query and its parameters are used as they are, since the column
// lists contain no placeholders.
Result<AppWAFSummary> WAFRepo::SummarizeApp(const domain::Context& ctx, const std::string& appID, int64_t minutes) {
  minutes = windowMinutes(minutes);
  auto scope = appScope(appID, minutes);
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    auto r = OneRow(Exec(tx, "SELECT " + kActionCounts + ", " + kTriggerCounts + " " + scope.from, scope.params));
    AppWAFSummary s;
    s.Window = windowLabel("", minutes);
    readActionCounts(r, s);
    s.AvgLatency = AsInt(r[6]);
    // The triggers start at 8, directly after the eight columns of kActionCounts.
    readTriggers(r, 8, s);
    return s;
  });
}

Result<std::vector<WAFTimelineBucket>> WAFRepo::TimelineForApp(const domain::Context& ctx, const std::string& appID,
                                                               int64_t minutes, int64_t bucketSecs) {
  // Normalized once, so that the scope and the bucket length work from the same window.
  minutes = windowMinutes(minutes);
  return timeline(*pool_, ctx, appScope(appID, minutes), bucketLength(minutes, bucketSecs));
}

// Counts decisions per remote address. The filter drops empty addresses and NULL ones too, since a
// comparison with NULL is not true. attackersOnly limits the count to blocked and monitored
// decisions.
Result<std::vector<WAFTopRow>> WAFRepo::TopIPsForApp(const domain::Context& ctx, const std::string& appID,
                                                     int64_t minutes, int64_t limit, bool attackersOnly) {
  auto scope = appScope(appID, windowMinutes(minutes));
  std::string filter = " AND d.remote_addr <> ''";
  if (attackersOnly) filter += " AND " + kAttackerActions;
  // Kept as a statement of its own ahead of the call below: topQuery adds the limit to
  // scope.params, which must be complete when it is handed over.
  auto sql = topQuery(scope, "d.remote_addr", filter, limit);
  return scanTopRows(ctx, sql, scope.params);
}

// Groups by the stored URI as it is, so two URIs that differ only in their query text are two
// labels.
Result<std::vector<WAFTopRow>> WAFRepo::TopURIsForApp(const domain::Context& ctx, const std::string& appID,
                                                      int64_t minutes, int64_t limit) {
  auto scope = appScope(appID, windowMinutes(minutes));
  auto sql = topQuery(scope, "d.uri", " AND d.uri <> ''", limit);
  return scanTopRows(ctx, sql, scope.params);
}

Result<std::vector<WAFTopRow>> WAFRepo::TopCategoriesForApp(const domain::Context& ctx, const std::string& appID,
                                                            int64_t minutes, int64_t limit) {
  auto scope = appScope(appID, windowMinutes(minutes));
  // categoryQuery rewrites scope.from and adds the limit, so the scope should not be used for
  // another query afterwards.
  auto sql = categoryQuery(scope, limit);
  return scanTopRows(ctx, sql, scope.params);
}

Result<std::vector<WAFTopRow>> WAFRepo::TopUserAgentsForApp(const domain::Context& ctx, const std::string& appID,
                                                            int64_t minutes, int64_t limit) {
  auto scope = appScope(appID, windowMinutes(minutes));
  // Decisions without a user agent are kept and shown as "(none)". That covers NULL only; an empty
  // string remains a label of its own.
  auto sql = topQuery(scope, "coalesce(d.user_agent, '(none)')", "", limit);
  return scanTopRows(ctx, sql, scope.params);
}

Result<ProjectWAFSummary> WAFRepo::SummarizeProject(const domain::Context& ctx, const std::string& projectID,
                                                    const std::string& agentID, int64_t minutes) {
  minutes = windowMinutes(minutes);
  return projectSummary(*pool_, ctx, projectScope(projectID, agentID, minutes), windowLabel("", minutes),
                        kTriggerCounts);
}

// Covers the window of equal length that ends where the current one starts. Its trigger counts are
// constant zeros and say nothing about that window.
Result<ProjectWAFSummary> WAFRepo::SummarizeProjectPrev(const domain::Context& ctx, const std::string& projectID,
                                                        const std::string& agentID, int64_t minutes) {
  minutes = windowMinutes(minutes);
  return projectSummary(*pool_, ctx, previousProjectScope(projectID, agentID, minutes),
                        windowLabel("prev", minutes), kNoTriggerCounts);
}

Result<ProjectWAFSummaryPair> WAFRepo::SummarizeProjectBoth(const domain::Context& ctx, const std::string& projectID,
                                                            const std::string& agentID, int64_t minutes) {
  // Must happen before the thread starts, because the lambda reads minutes by reference. The same
  // holds for the other arguments, which have to stay unchanged until previous.get() returns.
  minutes = windowMinutes(minutes);
  // The previous window on a thread of its own: the caller may itself be one of the pool's
  // workers, whose queue could be full of callers waiting the same way.
  auto previous = std::async(std::launch::async, [&] { return SummarizeProjectPrev(ctx, projectID, agentID, minutes); });
  auto current = SummarizeProject(ctx, projectID, agentID, minutes);
  // Collected before the current result is checked, so the thread is finished on both paths.
  auto prev = previous.get();
  // A failed current summary fails the pair, whereas a failed previous one only leaves Previous
  // empty.
  if (!current) return tl::unexpected(current.error());
  ProjectWAFSummaryPair out;
  out.Current = std::move(*current);
  if (prev) out.Previous = std::move(*prev);
  return out;
}

Result<std::vector<WAFTopRow>> WAFRepo::TopIPsForProject(const domain::Context& ctx, const std::string& projectID,
                                                         const std::string& agentID, int64_t minutes, int64_t limit,
                                                         bool attackersOnly) {
  // With an empty agentID the list covers all agents of the project.
  auto scope = projectScope(projectID, agentID, windowMinutes(minutes));
  std::string filter = " AND d.remote_addr <> ''";
  if (attackersOnly) filter += " AND " + kAttackerActions;
  auto sql = topQuery(scope, "d.remote_addr", filter, limit);
  return scanTopRows(ctx, sql, scope.params);
}

Result<std::vector<WAFTopRow>> WAFRepo::TopURIsForProject(const domain::Context& ctx, const std::string& projectID,
                                                          const std::string& agentID, int64_t minutes, int64_t limit) {
  auto scope = projectScope(projectID, agentID, windowMinutes(minutes));
  auto sql = topQuery(scope, "d.uri", " AND d.uri <> ''", limit);
  return scanTopRows(ctx, sql, scope.params);
}

// Differs from the app's list only in the scope; categoryQuery finds the WHERE of the joined FROM
// clause in the same way.
Result<std::vector<WAFTopRow>> WAFRepo::TopCategoriesForProject(const domain::Context& ctx,
                                                                const std::string& projectID,
                                                                const std::string& agentID, int64_t minutes,
                                                                int64_t limit) {
  auto scope = projectScope(projectID, agentID, windowMinutes(minutes));
  auto sql = categoryQuery(scope, limit);
  return scanTopRows(ctx, sql, scope.params);
}

Result<std::vector<WAFTopRow>> WAFRepo::TopHostsForProject(const domain::Context& ctx, const std::string& projectID,
                                                           const std::string& agentID, int64_t minutes,
                                                           int64_t limit) {
  auto scope = projectScope(projectID, agentID, windowMinutes(minutes));
  // Decisions with an empty or NULL host are left out.
  auto sql = topQuery(scope, "d.host", " AND d.host <> ''", limit);
  return scanTopRows(ctx, sql, scope.params);
}

Result<std::vector<WAFTimelineBucket>> WAFRepo::TimelineForProject(const domain::Context& ctx,
                                                                   const std::string& projectID,
                                                                   const std::string& agentID, int64_t minutes,
                                                                   int64_t bucketSecs) {
  // As for an app, one normalized value feeds both the scope and the bucket length.
  minutes = windowMinutes(minutes);
  return timeline(*pool_, ctx, projectScope(projectID, agentID, minutes), bucketLength(minutes, bucketSecs));
}

// Not bound to a time window: it returns the newest decisions of the project, without a total or
// an offset.
Result<std::vector<WAFDecisionRow>> WAFRepo::ListDecisionsForProject(const domain::Context& ctx,
                                                                     const std::string& projectID,
                                                                     const std::string& action, int64_t limit) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    Params p;
    // The empty third argument leaves out the agent condition.
    std::string sql = "SELECT " + kProjectListColumns + " " + projectFrom(p, projectID, "");
    if (!action.empty()) sql += " AND d.action = " + p.Add(action);
    sql += " ORDER BY d.recorded_at DESC, d.id DESC LIMIT " + p.Add(listLimit(limit));
    std::vector<WAFDecisionRow> out;
    // These rows have 17 columns, so full must be false; content type, analyze method and body
    // preview stay empty.
    for (const auto& r : Exec(tx, sql, p)) out.push_back(readListed(r, false));
    return out;
  });
}

}  // namespace quarn::repository
