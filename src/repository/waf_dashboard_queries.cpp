// The traffic dashboard's reads: a project's decisions whose event time lies in [from, to]
// (Unix seconds, both ends included), counted by the database in one grouped query per view.
#include "common/unicode.h"
#include "repository/sql.h"
#include "repository/waf_repo.h"

namespace quarn::repository {

namespace {

using common::ToLowerASCII;
using common::TrimSpace;

// FROM ... WHERE with the project and the range; further conditions start with " AND".
std::string rangeFrom(Params& p, const std::string& projectID, int64_t from, int64_t to) {
  // Both ends count, so two ranges that meet at second 3600 both contain an event at exactly 3600.
  // An event half a second after to is outside.
  return " FROM waf_decisions d JOIN agents a ON a.id = d.agent_id WHERE a.project_id = " + p.Add(projectID) +
         "::uuid AND d.event_time >= to_timestamp(" + p.Add(from) + "::bigint) AND d.event_time <= to_timestamp(" +
         p.Add(to) + "::bigint)";
}

// Expects the key in column 0 and the count in column 1, and keeps the order of the rows.
std::vector<dashboardBucket> readBuckets(const pqxx::result& rows) {
  std::vector<dashboardBucket> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({AsText(r[0]), AsInt(r[1])});
  return out;
}

// A value outside the range is replaced by otherwise and not by the nearest bound: with 1 to 100
// and 20 as the fallback, 500 gives 20.
int64_t clampTo(int64_t v, int64_t lo, int64_t hi, int64_t otherwise) { return v >= lo && v <= hi ? v : otherwise; }

// The stored action a dashboard filter selects, as a condition; nothing for no filter.
std::string actionFilter(Params& p, const std::string& dashboardAction) {
  // An empty or unknown word gives an empty string and adds no parameter, so the caller can append
  // the result without a check.
  auto stored = mapDashboardActionToAgent(dashboardAction);
  return stored.empty() ? std::string() : " AND d.action = " + p.Add(stored);
}

// The rows are grouped by stored action and translated only here, so an address can have several
// rows with the same word. An address with 5 "allow" and 2 "upstream_error" decisions yields two
// "allow" rows, which a consumer has to add up.
std::vector<WAFGeoAggRow> readGeoRows(const pqxx::result& rows) {
  std::vector<WAFGeoAggRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({AsText(r[0]), MapWAFActionToDashboard(AsText(r[1])), AsInt(r[2])});
  return out;
}

// Has to come last in a statement, because no further " AND" condition can follow its GROUP BY.
const std::string kGeoGrouping = " AND d.remote_addr <> '' GROUP BY d.remote_addr, d.action";

}  // namespace

// Case and surrounding blanks do not matter: " Block " gives "block" and "LOG" gives "monitor".
std::string mapDashboardActionToAgent(std::string_view action) {
  auto a = ToLowerASCII(TrimSpace(action));
  if (a == "allow" || a == "block" || a == "monitor") return a;
  if (a == "log") return "monitor";
  return {};
}

// Gives one of the three words for any input, so "upstream_error" and an empty action both become
// "allow".
std::string MapWAFActionToDashboard(std::string_view action) {
  auto a = ToLowerASCII(action);
  if (a == "log" || a == "monitor") return "log";
  if (a == "block") return "block";
  return "allow";
}

Result<DashboardOverview> WAFRepo::DashboardOverviewFromDecisions(const domain::Context& ctx,
                                                                  const std::string& projectID, int64_t from,
                                                                  int64_t to, int64_t bucketSecs) {
  // One hour when no usable length is given; the SQL below divides by it.
  if (bucketSecs <= 0) bucketSecs = 3600;
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    DashboardOverview o;
    {
      // Each of the two statements gets its own parameters, so the values of one do not shift the
      // placeholders of the other.
      Params p;
      auto r = OneRow(Exec(tx,
                           "SELECT count(*), count(*) FILTER (WHERE d.action = 'allow'), "
                           "count(*) FILTER (WHERE d.action = 'monitor'), count(*) FILTER (WHERE d.action = 'block'), "
                           "count(*) FILTER (WHERE d.action = 'upstream_error')" +
                               rangeFrom(p, projectID, from, to),
                           p));
      o.Summary.Total = AsInt(r[0]);
      // Upstream errors are counted as allowed, in line with MapWAFActionToDashboard.
      o.Summary.Allow = AsInt(r[1]) + AsInt(r[4]);
      o.Summary.Log = AsInt(r[2]);
      o.Summary.Block = AsInt(r[3]);
      // All three entries are present in this order, even with a count of zero.
      o.ByAction = {{"allow", o.Summary.Allow}, {"log", o.Summary.Log}, {"block", o.Summary.Block}};
    }
    Params p;
    // Added once and used twice in the bucket expression, ahead of the values that rangeFrom adds.
    std::string b = p.Add(bucketSecs) + "::bigint";
    // Buckets start at multiples of their length since the epoch, so the first one can start
    // before from: with 3600, an event at 7300 falls in bucket 7200. Buckets without decisions are
    // missing from the result.
    auto rows = Exec(tx,
                     "SELECT (floor(extract(epoch FROM d.event_time) / " + b + ")::bigint * " + b +
                         ") AS bucket, count(*)" + rangeFrom(p, projectID, from, to) +
                         " GROUP BY bucket ORDER BY bucket",
                     p);
    o.TimeSeries.reserve(rows.size());
    for (const auto& r : rows) o.TimeSeries.push_back({AsInt(r[0]), AsInt(r[1])});
    return o;
  });
}

// Counts blocked and monitored decisions per category. A decision with several categories counts
// once for each, so the sum can exceed the number of decisions.
Result<std::vector<dashboardBucket>> WAFRepo::DecisionsByCategory(const domain::Context& ctx,
                                                                  const std::string& projectID, int64_t from,
                                                                  int64_t to, int64_t limit) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    Params p;
    std::string from_ = rangeFrom(p, projectID, from, to);
    // Puts the unnest between the join and the conditions. It relies on rangeFrom writing " WHERE
    // ", seven characters with its spaces, and must run before conditions on c.name are appended.
    from_.replace(from_.find(" WHERE "), 7, " CROSS JOIN LATERAL unnest(d.categories) AS c(name) WHERE ");
    return readBuckets(Exec(tx,
                            "SELECT c.name AS key, count(*) AS n" + from_ +
                                " AND d.action IN ('block', 'monitor') AND c.name <> '' GROUP BY key "
                                "ORDER BY n DESC LIMIT " +
                                p.Add(clampTo(limit, 1, 100, 50)),
                            p));
  });
}

// Returns all groups without a limit. The key "GET" can occur twice, once for the stored value and
// once for NULL, so a consumer must not treat keys as unique.
Result<std::vector<dashboardBucket>> WAFRepo::DecisionsByMethod(const domain::Context& ctx,
                                                                const std::string& projectID, int64_t from,
                                                                int64_t to) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    Params p;
    // Grouped by the stored value, so a NULL method stays a group of its own beside "GET".
    return readBuckets(Exec(tx,
                            "SELECT coalesce(d.method, 'GET'), count(*) AS n" + rangeFrom(p, projectID, from, to) +
                                " GROUP BY d.method ORDER BY n DESC",
                            p));
  });
}

Result<std::vector<dashboardBucket>> WAFRepo::DecisionsTopURIs(const domain::Context& ctx,
                                                               const std::string& projectID, int64_t from,
                                                               int64_t to, const std::string& action, int64_t limit) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    Params p;
    // The action filter comes before GROUP BY and may add a parameter or none; each placeholder is
    // written where its value was added, so the limit gets the right one in both cases.
    std::string sql = "SELECT d.uri, count(*) AS n" + rangeFrom(p, projectID, from, to) + actionFilter(p, action) +
                      " AND d.uri <> '' GROUP BY d.uri ORDER BY n DESC LIMIT " + p.Add(clampTo(limit, 1, 100, 20));
    return readBuckets(Exec(tx, sql, p));
  });
}

// The same shape as the list of URIs, grouped by remote address. Empty and NULL addresses are left
// out.
Result<std::vector<dashboardBucket>> WAFRepo::DecisionsTopIPs(const domain::Context& ctx,
                                                              const std::string& projectID, int64_t from, int64_t to,
                                                              const std::string& action, int64_t limit) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    Params p;
    std::string sql = "SELECT d.remote_addr, count(*) AS n" + rangeFrom(p, projectID, from, to) +
                      actionFilter(p, action) + " AND d.remote_addr <> '' GROUP BY d.remote_addr ORDER BY n DESC LIMIT " +
                      p.Add(clampTo(limit, 1, 100, 20));
    return readBuckets(Exec(tx, sql, p));
  });
}

// Returns one entry for each address in the range without a limit, so the map grows with the
// number of distinct addresses. The grouping makes the keys unique, so emplace drops nothing.
Result<std::map<std::string, int64_t>> WAFRepo::DecisionsCountByRemoteAddr(const domain::Context& ctx,
                                                                           const std::string& projectID,
                                                                           int64_t from, int64_t to) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    Params p;
    std::map<std::string, int64_t> out;
    for (const auto& r : Exec(tx,
                              "SELECT d.remote_addr, count(*)" + rangeFrom(p, projectID, from, to) +
                                  " AND d.remote_addr <> '' GROUP BY d.remote_addr",
                              p))
      out.emplace(AsText(r[0]), AsInt(r[1]));
    return out;
  });
}

Result<WAFDecisionLogPage> WAFRepo::DecisionsLogsPage(const domain::Context& ctx, const std::string& projectID,
                                                      int64_t from, int64_t to, const std::string& action,
                                                      const std::string& search, int64_t limit, int64_t offset) {
  // A limit outside 1 to 200 gives a page of 50 rows.
  limit = clampTo(limit, 1, 200, 50);
  if (offset < 0) offset = 0;
  return Query(
      *pool_, ctx,
      [&](pqxx::transaction_base& tx) {
        Params p;
        // Shared by the count and the page, so Total describes the same set that the pages run
        // through.
        std::string where = rangeFrom(p, projectID, from, to) + actionFilter(p, action);
        // A search made of blanks only sets no condition. Otherwise the trimmed text may stand
        // anywhere in the URI, in upper or lower case.
        auto term = TrimSpace(search);
        // "%" and "_" in the text keep their wildcard meaning.
        if (!term.empty()) where += " AND d.uri ILIKE " + p.Add("%" + std::string(term) + "%");
        WAFDecisionLogPage page;
        // Runs while p holds only the values of the conditions; the limit and the offset are added
        // afterwards for the second statement.
        page.Total = AsInt(OneRow(Exec(tx, "SELECT count(*)" + where, p))[0]);
        // The columns are read by index below, so their order must match. Sorting by id as well
        // gives events with equal times a fixed order, which keeps them from moving between pages.
        std::string sql =
            "SELECT d.id, d.agent_id::text, coalesce(d.app_id::text, ''), d.host, d.method, d.uri, d.remote_addr, "
            "d.user_agent, d.action, d.score, d.categories, d.cwe, d.match_detail, d.body_size, d.latency_us, "
            "d.event_time" +
            where + " ORDER BY d.event_time DESC, d.id DESC LIMIT " + p.Add(limit) + " OFFSET " + p.Add(offset);
        for (const auto& r : Exec(tx, sql, p)) {
          WAFDecisionLogRow l;
          l.ID = AsInt(r[0]);
          l.AgentID = AsText(r[1]);
          l.AppID = AsText(r[2]);
          l.Host = AsText(r[3]);
          l.Method = AsText(r[4]);
          l.URI = AsText(r[5]);
          l.RemoteAddr = AsText(r[6]);
          l.UserAgent = AsText(r[7]);
          // Keeps the stored word, for example "monitor", without translating it for the
          // dashboard.
          l.RawAction = AsText(r[8]);
          l.Score = AsInt(r[9]);
          // Categories that can't be parsed leave the list empty; the row itself is kept.
          l.Categories = ParseArrayLiteral(AsText(r[10])).value_or(std::vector<std::string>{});
          l.CWE = AsText(r[11]);
          l.MatchDetail = AsText(r[12]);
          l.BodySize = AsInt(r[13]);
          l.LatencyUS = AsInt(r[14]);
          l.EventTime = AsTime(r[15]);
          page.Rows.push_back(std::move(l));
        }
        return page;
      },
      Pool::Mode::Transaction);
}

// The app must match in addition to the project, so an app id with no decisions in this project
// gives an empty list.
Result<std::vector<WAFGeoAggRow>> WAFRepo::DecisionsGeoAggregatesForApp(const domain::Context& ctx,
                                                                        const std::string& projectID,
                                                                        const std::string& appID, int64_t from,
                                                                        int64_t to) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    Params p;
    std::string sql = "SELECT d.remote_addr, d.action, count(*)" + rangeFrom(p, projectID, from, to) +
                      " AND d.app_id = " + p.Add(appID) + "::uuid" + kGeoGrouping;
    return readGeoRows(Exec(tx, sql, p));
  });
}

Result<std::vector<WAFGeoAggRow>> WAFRepo::DecisionsGeoAggregates(const domain::Context& ctx,
                                                                  const std::string& projectID, int64_t from,
                                                                  int64_t to) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    Params p;
    // Has one row for each pair of address and stored action, in no set order and without a limit.
    return readGeoRows(
        Exec(tx, "SELECT d.remote_addr, d.action, count(*)" + rangeFrom(p, projectID, from, to) + kGeoGrouping, p));
  });
}

}  // namespace quarn::repository
