// The traffic dashboard: a project's WAF decisions over a window of Unix seconds, counted by the
// store and placed on the map through the GeoIP enricher. Nothing is cached or written.
#include "api/handlers/json_body.h"
#include "api/handlers/dashboard.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "api/db_error.h"
#include "api/middleware/access.h"
#include "api/query_int.h"
#include "api/reply.h"
#include "api/storage.h"
#include "common/log.h"
#include "geo/address.h"
#include "geo/country_table.h"
#include "geo/enricher.h"
#include "repository/errors.h"
#include "repository/repository.h"
#include "validate/validate.h"

namespace quarn::api {

namespace {

using nlohmann::ordered_json;
using repository::dashboardBucket;

// Stands in for a country the enricher did not give, so all such addresses fall into one bucket
// instead of being dropped.
constexpr const char* kNoCountry = "\xE2\x80\x94";  // em dash
// Seconds in a day: the length of the default window and the longest interval a client can ask of
// Overview.
constexpr int64_t kDay = 86400;

// Carries the path id to validate::Struct, so a bad id is answered with 400 before the store is
// asked.
struct ProjectIDParam {
  std::string ID;
  static const validate::Schema<ProjectIDParam>& ValidationSchema() {
    // Built on the first call and shared by all later ones; the initialisation of a function-local
    // static is thread-safe.
    static const auto schema = [] {
      validate::Schema<ProjectIDParam> s;
      s.Field("ID", &ProjectIDParam::ID, "required");
      return s;
    }();
    return schema;
  }
};

// The project of ":id", or the answer already sent.
bool ensureProject(net::Ctx& c, repository::Repository& repo, Status& sent) {
  ProjectIDParam p{std::string(c.Param("id"))};
  if (auto ok = validate::Struct(p); !ok) {
    sent = ReplyError(c, 400, ok.error().message);
    return false;
  }
  // Only the project's existence matters here: the row is dropped, and the handlers go on with the
  // id from the path.
  auto project = repo.Project.GetByID(RequestContext(), p.ID);
  if (!project) {
    sent = ReplyDBError(c, project.error(), "project");
    return false;
  }
  return true;
}

// Both ends are Unix seconds. Nothing orders them, so code that divides the span must cope with
// from at or after to.
struct timeRange {
  int64_t from = 0, to = 0;
};

// Starts from the last 24 hours and lets the query replace each end on its own. The default start
// is counted back from now, not from a given to_ts.
timeRange parseTimeRange(const net::Ctx& c) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
  timeRange r{now - kDay, now};
  // Zero doubles as the mark of an absent to_ts, so zero and negative values keep now as the end.
  if (int64_t to = QueryInt(c, "to_ts", 0); to > 0) r.to = to;
  // Here 0 is a real request, the whole history since 1970, so absence is marked by -1 instead.
  if (int64_t from = QueryInt(c, "from_ts", -1); from >= 0) r.from = from;
  return r;
}

// At most this many buckets in a time series: a short interval over a long window is widened,
// so one request cannot ask the database for a row per second since 1970.
constexpr int64_t kMaxTimeBuckets = 10'000;

// An absent, zero or negative interval becomes one hour, so the bucket width handed on is
// positive.
int64_t intervalParam(const net::Ctx& c) {
  int64_t v = QueryInt(c, "interval", 0);
  return v <= 0 ? 3600 : v;
}

// Raises the bucket to the smallest width that keeps the window within the cap; a wider request
// stays. The division rounds up: 30 days at interval 60 is 2592000 seconds, (2592000 + 9999) /
// 10000 = 260, which makes about 9970 buckets, where a rounded-down 259 would make over 10000.
int64_t withinBucketCap(int64_t bucket, const timeRange& r) {
  // An empty or reversed window has no span to divide, so the requested width passes unchanged.
  if (r.to <= r.from) return bucket;
  return std::max(bucket, (r.to - r.from + kMaxTimeBuckets - 1) / kMaxTimeBuckets);
}

// The store's own message goes to the log only; the client gets the fixed text with a 502 and one
// error code shared by the dashboard views.
Status dashboardError(net::Ctx& c, std::string_view view, const Error& err, std::string_view message) {
  log::Printf("dashboard {} (agent decisions): {}", view, err.message);
  return ReplyError(c, 502, message, "DASHBOARD_ERROR");
}

// Keeps the order of the input, so sorting is up to whoever built the list. The country views pass
// nullWhenEmpty and answer null when there is nothing to show; the others answer an empty array.
ordered_json bucketsJSON(const std::vector<dashboardBucket>& buckets, bool nullWhenEmpty = false) {
  if (buckets.empty() && nullWhenEmpty) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& b : buckets) out.push_back({{"key", b.Key}, {"count", b.Count}});
  return out;
}

ordered_json timeBucketsJSON(const std::vector<repository::dashboardTimeBucket>& buckets) {
  ordered_json out = ordered_json::array();
  for (const auto& b : buckets) out.push_back({{"bucket", b.Bucket}, {"count", b.Count}});
  return out;
}

ordered_json summaryJSON(const repository::dashboardSummaryExp& s) {
  return {{"total", s.Total}, {"allow", s.Allow}, {"log", s.Log}, {"block", s.Block}};
}

// One enricher lookup per distinct host for the life of one request.
class placeFinder {
 public:
  // The enricher is borrowed, not owned: the handler's shared pointer must outlive the finder. It
  // may be null, and then each lookup yields a default Enrichment.
  explicit placeFinder(geo::GeoEnricher* enricher) : enricher_(enricher) {}
  // The reference stays good as long as the finder lives, because an unordered_map does not move
  // its elements when it rehashes and nothing is erased here.
  const geo::Enrichment& Find(std::string_view storedAddr) {
    // The parsed host is the key, so stored forms that parse to the same host share one lookup.
    std::string host = geo::ParseClientIP(storedAddr);
    auto it = seen_.find(host);
    if (it != seen_.end()) return it->second;
    geo::Enrichment e;
    // An empty host is not sent to the enricher; its blank result is remembered like any other.
    if (enricher_ && !host.empty()) e = enricher_->Enrich(host);
    return seen_.emplace(std::move(host), std::move(e)).first->second;
  }

 private:
  geo::GeoEnricher* enricher_;
  std::unordered_map<std::string, geo::Enrichment> seen_;
};

std::string countryKey(const geo::Enrichment& e) { return e.Country.empty() ? kNoCountry : e.Country; }

// Largest first; a failed count is an empty list and no log line.
std::vector<dashboardBucket> byCountryFromAgentDecisions(repository::Repository& repo, geo::GeoEnricher* enricher,
                                                         const std::string& projectID, timeRange r) {
  auto counts = repo.WAF.DecisionsCountByRemoteAddr(RequestContext(), projectID, r.from, r.to);
  if (!counts || counts->empty()) return {};
  placeFinder places(enricher);
  // Ordered by country key, which gives the stable sort below a fixed order for ties: equal counts
  // come out in key order on each request.
  std::map<std::string, int64_t> sums;
  // Addresses of one country add up: two German addresses with 3 and 4 decisions give one bucket
  // of 7.
  for (const auto& [addr, n] : *counts) sums[countryKey(places.Find(addr))] += n;
  std::vector<dashboardBucket> out;
  out.reserve(sums.size());
  for (auto& [k, n] : sums) out.push_back({k, n});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Count > b.Count; });
  return out;
}

// The decisions of one address split by action. The total is computed from the parts, so it cannot
// drift from them.
struct addrCounts {
  std::string addr;
  int64_t allow = 0, log = 0, block = 0;
  int64_t total() const { return allow + log + block; }
};

// Folds the store's rows into one entry per address, in order of first appearance. Rows (A, allow,
// 3), (B, block, 2), (A, block, 1) give A with 3 allowed and 1 blocked, total 4, and B with 2
// blocked.
std::vector<addrCounts> perAddress(const std::vector<repository::WAFGeoAggRow>& rows) {
  std::vector<addrCounts> out;
  // Holds positions in out rather than pointers, since out reallocates as it grows.
  std::unordered_map<std::string, size_t> at;
  for (const auto& r : rows) {
    // The offered index is stored only for a new address, and the push_back that follows puts the
    // entry at exactly that index.
    auto [it, fresh] = at.try_emplace(r.RemoteAddr, out.size());
    if (fresh) out.push_back({r.RemoteAddr});
    auto& a = out[it->second];
    // Whatever is neither allow nor block counts as log, so no row is lost from the total.
    if (r.Action == "allow") a.allow += r.Count;
    else if (r.Action == "block") a.block += r.Count;
    else a.log += r.Count;
  }
  return out;
}

// The country key, the dash included, also feeds the name lookup. The city is sent even when
// empty, while the ISP is left out.
ordered_json locationJSON(const addrCounts& a, const geo::Enrichment& e) {
  std::string code = countryKey(e);
  ordered_json j = {{"remote_addr", a.addr},      {"country_code", code},  {"country_name", geo::CountryName(code)},
                    {"count", a.total()},         {"allow", a.allow},      {"log", a.log},
                    {"block", a.block},           {"city", e.City}};
  // A coordinate of exactly 0 is treated as not known and its key is left out; the two are tested
  // separately.
  if (e.Latitude != 0) j["lat"] = e.Latitude;
  if (e.Longitude != 0) j["lon"] = e.Longitude;
  if (!e.ISP.empty()) j["isp"] = e.ISP;
  return j;
}

// An empty list gives an empty string, which makes logEntryJSON leave the key out.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Keys appear in the order they are assigned, so moving a line changes the document. The finder
// comes from the caller so that repeated addresses on a page cost one lookup.
ordered_json logEntryJSON(const repository::WAFDecisionLogRow& r, const std::string& projectID,
                          placeFinder& places) {
  ordered_json j = {{"id", r.ID},
                    {"project_id", projectID},
                    {"ts", std::chrono::duration_cast<std::chrono::seconds>(r.EventTime.time_since_epoch()).count()},
                    {"action", repository::MapWAFActionToDashboard(r.RawAction)},
                    {"score", r.Score}};
  // Drops the key when the value is empty, so a client must read absence as no value.
  auto optional = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  optional("categories", joined(r.Categories));
  // A constant of this data source, not read from the row; match_source below is the same.
  j["analyze_method"] = "waf_agent";
  optional("match_detail", r.MatchDetail);
  j["match_source"] = "coraza_crs";
  optional("method", r.Method);
  optional("uri", r.URI);
  optional("host", r.Host);
  optional("remote_addr", r.RemoteAddr);
  // Takes the bare country, not countryKey: an unknown country drops the key here instead of
  // showing the dash.
  optional("country_code", places.Find(r.RemoteAddr).Country);
  optional("user_agent", r.UserAgent);
  j["body_injection_fields"] = "";
  j["header_injection_fields"] = "";
  return j;
}

}  // namespace

// Makes two separate store reads. A failed overview read is a 502, but a failed country count only
// leaves by_country null.
Status DashboardHandler::Overview(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProject(c, repo, sent)) return sent;
  auto r = parseTimeRange(c);
  auto project = std::string(c.Param("id"));
  // The day limit comes first and the cap second, so the cap wins: a window from 0 to 1700000000
  // needs buckets of 170000 seconds, almost two days.
  int64_t bucket = withinBucketCap(std::min(intervalParam(c), kDay), r);
  auto o = repo.WAF.DashboardOverviewFromDecisions(RequestContext(), project, r.from, r.to, bucket);
  if (!o) return dashboardError(c, "Overview", o.error(), "Failed to load monitoring data.");
  auto countries = byCountryFromAgentDecisions(repo, Geo.get(), project, r);
  // The window is echoed as it was applied, so a client that sent no bounds learns which ones were
  // used.
  return SendDocument(c, 200, {{"summary", summaryJSON(o->Summary)},
                      {"by_action", bucketsJSON(o->ByAction)},
                      {"by_country", bucketsJSON(countries, true)},
                      {"time_series", timeBucketsJSON(o->TimeSeries)},
                      {"from_ts", r.from},
                      {"to_ts", r.to},
                      {"data_source", "waf_agent"}});
}

Status DashboardHandler::Logs(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProject(c, repo, sent)) return sent;
  auto r = parseTimeRange(c);
  auto project = std::string(c.Param("id"));
  // The filters, limit and offset are handed to the store as the client sent them, with 20 and 0
  // when the numbers are absent.
  auto page = repo.WAF.DecisionsLogsPage(RequestContext(), project, r.from, r.to, c.Query("action"), c.Query("search"),
                                         QueryInt(c, "limit", 20), QueryInt(c, "offset", 0));
  if (!page) return dashboardError(c, "Logs", page.error(), "Failed to load logs.");
  placeFinder places(Geo.get());
  ordered_json logs = ordered_json::array();
  for (const auto& row : page->Rows) logs.push_back(logEntryJSON(row, project, places));
  // The total is the store's figure for the page query, not the length of the logs array.
  return SendDocument(c, 200, {{"total", page->Total}, {"logs", std::move(logs)}});
}

Status DashboardHandler::Summary(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProject(c, repo, sent)) return sent;
  auto r = parseTimeRange(c);
  // The time series of this read is not sent, so a fixed hour is passed and the interval parameter
  // is not consulted.
  auto o = repo.WAF.DashboardOverviewFromDecisions(RequestContext(), std::string(c.Param("id")), r.from, r.to, 3600);
  if (!o) return dashboardError(c, "Summary", o.error(), "Failed to load summary.");
  return SendDocument(c, 200, summaryJSON(o->Summary));
}

Status DashboardHandler::ByAction(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProject(c, repo, sent)) return sent;
  auto r = parseTimeRange(c);
  auto o = repo.WAF.DashboardOverviewFromDecisions(RequestContext(), std::string(c.Param("id")), r.from, r.to, 3600);
  if (!o) return dashboardError(c, "ByAction", o.error(), "Failed to load stats.");
  return SendDocument(c, 200, {{"by_action", bucketsJSON(o->ByAction)}});
}

Status DashboardHandler::ByCategory(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProject(c, repo, sent)) return sent;
  auto r = parseTimeRange(c);
  auto rows = repo.WAF.DecisionsByCategory(RequestContext(), std::string(c.Param("id")), r.from, r.to,
                                           QueryInt(c, "limit", 50));
  if (!rows) return dashboardError(c, "ByCategory", rows.error(), "Failed to load stats.");
  return SendDocument(c, 200, {{"by_category", bucketsJSON(*rows)}});
}

// Groups nothing: the whole total goes under one fixed key, so 42 decisions give a single bucket
// of 42. With no decisions the list is an empty array, not a zero bucket.
Status DashboardHandler::ByAnalyzeMethod(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProject(c, repo, sent)) return sent;
  auto r = parseTimeRange(c);
  auto o = repo.WAF.DashboardOverviewFromDecisions(RequestContext(), std::string(c.Param("id")), r.from, r.to, 3600);
  if (!o) return dashboardError(c, "ByAnalyzeMethod", o.error(), "Failed to load stats.");
  std::vector<dashboardBucket> kinds;
  if (o->Summary.Total > 0) kinds.push_back({"waf_agent_coraza", o->Summary.Total});
  return SendDocument(c, 200, {{"by_analyze_method", bucketsJSON(kinds)}});
}

Status DashboardHandler::ByMethod(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProject(c, repo, sent)) return sent;
  auto r = parseTimeRange(c);
  auto rows = repo.WAF.DecisionsByMethod(RequestContext(), std::string(c.Param("id")), r.from, r.to);
  if (!rows) return dashboardError(c, "ByMethod", rows.error(), "Failed to load stats.");
  return SendDocument(c, 200, {{"by_method", bucketsJSON(*rows)}});
}

// Has no error branch because the helper turns a failed count into an empty list, which is sent as
// null.
Status DashboardHandler::ByCountry(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProject(c, repo, sent)) return sent;
  auto countries = byCountryFromAgentDecisions(repo, Geo.get(), std::string(c.Param("id")), parseTimeRange(c));
  return SendDocument(c, 200, {{"by_country", bucketsJSON(countries, true)}});
}

// Unlike Overview it sets no upper limit on the interval: 604800 gives weekly buckets here but
// daily ones there. Only the bucket cap can alter the width, and only upwards.
Status DashboardHandler::TimeSeries(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProject(c, repo, sent)) return sent;
  auto r = parseTimeRange(c);
  auto o = repo.WAF.DashboardOverviewFromDecisions(RequestContext(), std::string(c.Param("id")), r.from, r.to,
                                                   withinBucketCap(intervalParam(c), r));
  if (!o) return dashboardError(c, "TimeSeries", o.error(), "Failed to load time series.");
  return SendDocument(c, 200, {{"time_series", timeBucketsJSON(o->TimeSeries)}});
}

Status DashboardHandler::TopURIs(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProject(c, repo, sent)) return sent;
  auto r = parseTimeRange(c);
  auto rows = repo.WAF.DecisionsTopURIs(RequestContext(), std::string(c.Param("id")), r.from, r.to, c.Query("action"),
                                        QueryInt(c, "limit", 20));
  if (!rows) return dashboardError(c, "TopURIs", rows.error(), "Failed to load top URIs.");
  return SendDocument(c, 200, {{"top_uris", bucketsJSON(*rows)}});
}

Status DashboardHandler::TopIPs(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProject(c, repo, sent)) return sent;
  auto r = parseTimeRange(c);
  auto rows = repo.WAF.DecisionsTopIPs(RequestContext(), std::string(c.Param("id")), r.from, r.to, c.Query("action"),
                                       QueryInt(c, "limit", 20));
  if (!rows) return dashboardError(c, "TopIPs", rows.error(), "Failed to load top IPs.");
  return SendDocument(c, 200, {{"top_ips", bucketsJSON(*rows)}});
}

Status DashboardHandler::TopCountries(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProject(c, repo, sent)) return sent;
  int64_t limit = QueryInt(c, "limit", 20);
  // Out-of-range limits fall back to the default instead of being clamped: 500 gives 20, not 100.
  if (limit < 1 || limit > 100) limit = 20;
  auto countries = byCountryFromAgentDecisions(repo, Geo.get(), std::string(c.Param("id")), parseTimeRange(c));
  // The list arrives sorted largest first, so cutting the tail keeps the leading countries.
  if (static_cast<int64_t>(countries.size()) > limit) countries.resize(static_cast<size_t>(limit));
  return SendDocument(c, 200, {{"top_countries", bucketsJSON(countries, true)}});
}

Status DashboardHandler::GeoLocations(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProject(c, repo, sent)) return sent;
  auto r = parseTimeRange(c);
  auto project = std::string(c.Param("id"));
  int64_t limit = QueryInt(c, "limit", 500);
  // Zero and negative limits mean the default, while too large ones are clamped: -1 gives 500 and
  // 5000 gives 1000.
  if (limit <= 0) limit = 500;
  limit = std::min<int64_t>(limit, 1000);
  auto rows = repo.WAF.DecisionsGeoAggregates(RequestContext(), project, r.from, r.to);
  if (!rows) return dashboardError(c, "GeoLocations", rows.error(), "Failed to load geo locations.");
  auto addrs = perAddress(*rows);
  // Sorting must come before the cut so that the busiest addresses survive it. Places are looked
  // up after the cut, which spares lookups for addresses that are not shown.
  std::stable_sort(addrs.begin(), addrs.end(), [](const auto& a, const auto& b) { return a.total() > b.total(); });
  if (static_cast<int64_t>(addrs.size()) > limit) addrs.resize(static_cast<size_t>(limit));
  placeFinder places(Geo.get());
  ordered_json locations = ordered_json::array();
  // Sums only the addresses kept by the limit. The per-action totals below come from the overview
  // of the whole window, so the two need not agree once the list is cut.
  int64_t requests = 0;
  for (const auto& a : addrs) {
    locations.push_back(locationJSON(a, places.Find(a.addr)));
    requests += a.total();
  }
  auto o = repo.WAF.DashboardOverviewFromDecisions(RequestContext(), project, r.from, r.to, 3600);
  if (!o) return ReplyError(c, 502, "Failed to load geo locations.", "DASHBOARD_ERROR");
  return SendDocument(c, 200, {{"locations", std::move(locations)},
                      {"total_requests", requests},
                      {"total_locations", addrs.size()},
                      {"total_allow", o->Summary.Allow},
                      {"total_log", o->Summary.Log},
                      {"total_block", o->Summary.Block}});
}

Status DashboardHandler::AppGeoLocations(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  if (!ensureProject(c, repo, sent)) return sent;
  auto r = parseTimeRange(c);
  auto appID = std::string(c.Param("appId"));
  if (appID.empty()) return ReplyError(c, 400, "appId required");
  // The map is the app's: an app of another project, or an id that is no id, is not found here
  // rather than answered with an empty map (or a 502 for the malformed id).
  auto app = repo.App.GetByID(RequestContext(), appID);
  // Only a real store failure ends in 502. A missing row and SQLSTATE 22P02, PostgreSQL's code for
  // text that does not parse as the column's type, fall through to the 404 below.
  if (!app && !repository::IsNoRows(app.error()) && repository::SQLState(app.error()) != "22P02") {
    log::Printf("AppGeoLocations: {}", app.error().message);
    return ReplyError(c, 502, "Failed to load geo locations.", "DASHBOARD_ERROR");
  }
  // The null test must stay first, since the project is read from the row. An app of another
  // project gets the same answer as one that does not exist.
  if (!app || app->ProjectID != c.Param("id")) return ReplyError(c, 404, "app not found");
  auto rows = repo.WAF.DecisionsGeoAggregatesForApp(RequestContext(), std::string(c.Param("id")), appID, r.from, r.to);
  if (!rows) {
    log::Printf("AppGeoLocations: {}", rows.error().message);
    return ReplyError(c, 502, "Failed to load geo locations.", "DASHBOARD_ERROR");
  }
  auto addrs = perAddress(*rows);
  placeFinder places(Geo.get());
  // Starts as null and becomes an array at the first push_back, so an app without decisions
  // answers null where GeoLocations answers an empty array.
  ordered_json locations = nullptr;
  int64_t requests = 0;
  // No sorting and no limit here: entries keep the order of the store's rows, and the sum covers
  // all of them.
  for (const auto& a : addrs) {
    locations.push_back(locationJSON(a, places.Find(a.addr)));
    requests += a.total();
  }
  return SendDocument(c, 200, {{"locations", std::move(locations)},
                      {"total_requests", requests},
                      {"total_locations", addrs.size()}});
}

}  // namespace quarn::api
