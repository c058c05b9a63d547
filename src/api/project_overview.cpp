/*
 * Builds a project's overview as one JSON document and answers requests with it, from the cache
 * where it can. On a miss, Answer has computeShared run computeOverview, where ten parts read the
 * store through the read pool and fill one overviewResult; it then splices in the list of WAF
 * agents, which depends on the user and is not cached. A stale hit is served at once while refresh
 * recomputes it on another pool. The warm-up thread fills the cache through the same
 * computeShared. The reads run under background_, whose stop token comes from lifetime_, so they
 * are not tied to a request.
 */
#include "api/project_overview.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/handlers/host_telemetry.h"
#include "api/handlers/waf_views.h"
#include "api/middleware/recovery.h"
#include "common/log.h"
#include "geo/enricher.h"
#include "repository/records_json.h"
#include "repository/repository.h"

namespace quarn::api {

// ---- the store's reads ----

Result<OverviewReads::IDs> OverviewReads::ListAllIDs(const domain::Context& ctx) {
  // OverviewReads adds no logic: it hands each call and its result, errors included, straight
  // through, and the callers below decide what a failure means.
  return repo_->Project.ListAllIDs(ctx);
}
Result<OverviewReads::Agents> OverviewReads::ListNonWAFAgentsByHost(const domain::Context& ctx,
                                                                    const std::string& hostID) {
  return repo_->EBPF.ListNonWAFAgentsByHost(ctx, hostID);
}
Result<OverviewReads::Agents> OverviewReads::ListAgentsByProject(const domain::Context& ctx,
                                                                 const std::string& projectID) {
  return repo_->EBPF.ListAgentsByProject(ctx, projectID);
}
Result<repository::ProjectWAFSummaryPair> OverviewReads::SummarizeProjectBoth(const domain::Context& ctx,
                                                                              const std::string& projectID,
                                                                              const std::string& wafAgentID,
                                                                              int64_t minutes) {
  return repo_->WAF.SummarizeProjectBoth(ctx, projectID, wafAgentID, minutes);
}
Result<std::vector<repository::WAFTimelineBucket>> OverviewReads::TimelineForProject(
    const domain::Context& ctx, const std::string& projectID, const std::string& wafAgentID, int64_t minutes,
    int64_t bucketSecs) {
  return repo_->WAF.TimelineForProject(ctx, projectID, wafAgentID, minutes, bucketSecs);
}
Result<OverviewReads::Rows> OverviewReads::TopCategoriesForProject(const domain::Context& ctx,
                                                                   const std::string& projectID,
                                                                   const std::string& wafAgentID, int64_t minutes,
                                                                   int64_t limit) {
  return repo_->WAF.TopCategoriesForProject(ctx, projectID, wafAgentID, minutes, limit);
}
Result<OverviewReads::Rows> OverviewReads::TopIPsForProject(const domain::Context& ctx, const std::string& projectID,
                                                            const std::string& wafAgentID, int64_t minutes,
                                                            int64_t limit, bool attackersOnly) {
  return repo_->WAF.TopIPsForProject(ctx, projectID, wafAgentID, minutes, limit, attackersOnly);
}
Result<std::vector<repository::AgentWithHostInfo>> OverviewReads::ListAgentsForUser(const domain::Context& ctx,
                                                                                   const std::string& userID,
                                                                                   const std::string& projectID,
                                                                                   const std::string& kind) {
  return repo_->EBPF.ListAgentsForUser(ctx, userID, projectID, kind);
}
Result<std::map<std::string, std::string>> OverviewReads::BatchLatestStatus(const domain::Context& ctx,
                                                                           const IDs& agentIDs) {
  return repo_->EBPF.BatchLatestStatus(ctx, agentIDs);
}
Result<std::optional<repository::EBPFMetricsRow>> OverviewReads::AggregateMetrics(const domain::Context& ctx,
                                                                                 const IDs& agentIDs) {
  return repo_->EBPF.AggregateMetrics(ctx, agentIDs);
}
Result<repository::DropsSummary> OverviewReads::FirewallDropsSummaryByMinutes(const domain::Context& ctx,
                                                                              const IDs& agentIDs, int64_t minutes) {
  return repo_->EBPF.FirewallDropsSummaryByMinutes(ctx, agentIDs, minutes);
}
Result<std::vector<repository::EBPFEventRow>> OverviewReads::RecentEventsMulti(const domain::Context& ctx,
                                                                               const IDs& agentIDs, int64_t limit) {
  return repo_->EBPF.RecentEventsMulti(ctx, agentIDs, limit);
}
Result<std::string> OverviewReads::AggregateTraceStatsSince(const domain::Context& ctx, const IDs& agentIDs,
                                                            int64_t minutes) {
  return repo_->EBPF.AggregateTraceStatsSince(ctx, agentIDs, minutes);
}
Result<std::vector<repository::TraceEventRow>> OverviewReads::RecentTraceEventsMulti(const domain::Context& ctx,
                                                                                     const IDs& agentIDs,
                                                                                     int64_t minSeverity,
                                                                                     int64_t limit) {
  return repo_->EBPF.RecentTraceEventsMulti(ctx, agentIDs, minSeverity, limit);
}
Result<std::vector<repository::Host>> OverviewReads::ListHostsByProject(const domain::Context& ctx,
                                                                        const std::string& projectID) {
  return repo_->Host.ListByProject(ctx, projectID);
}

// ---- keys ----

overviewCacheKey overviewParams::cacheKey() const {
  // Must hold each value that changes the shared document, or two different requests would get the
  // same entry. The user is left out because it affects only the WAF agent list, which is added
  // later.
  return {projectID, wafAgentID, hostID, minutes, bucketSecs, limit};
}

// The same six values as cacheKey in one string, so calls that would fill the same cache entry
// pass the same key to overviewGroup.Do.
std::string overviewParams::flightKey() const {
  return fmt::format("{}/{}/{}/{}/{}/{}", projectID, wafAgentID, hostID, minutes, bucketSecs, limit);
}

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr size_t kTopIPsRead = 50;  // the addresses the countries are made of
constexpr size_t kTopIPsShown = 5;
constexpr int64_t kTopCategories = 5;
constexpr size_t kTopCountries = 10;
constexpr int64_t kSeriousTraceSeverity = 3;  // high and critical
constexpr auto kSlowPart = std::chrono::milliseconds(200);

// The reply's keys in their order; "waf_agents" is the caller's and is not cached.
constexpr const char* kSharedKeys[] = {"waf_summary",         "waf_summary_prev",     "waf_timeline",
                                       "waf_top_ips",         "waf_top_categories",   "waf_top_countries",
                                       "host_agg_status",     "host_agg_metrics",     "host_fw_drops_windowed",
                                       "host_fw_drop_reasons", "host_firewall_events", "host_trace_stats",
                                       "host_trace_events",   "hosts"};
// The caller's part goes in right before this key.
constexpr std::string_view kAfterWAFAgents = ",\"host_agg_status\":";

struct windowCfg {
  int64_t minutes;
  int64_t bucketSecs;
};
// A twenty-fourth of the window, whole seconds rounded up, at least a minute.
constexpr windowCfg warmWindow(int64_t minutes) {
  // Adding 23 before dividing by 24 rounds up: 60 minutes are 3600 s and give 150 s, 1440 minutes
  // give 3600 s. For windows under 24 minutes the floor of 60 s takes over.
  return {minutes, std::max<int64_t>(60, (minutes * 60 + 23) / 24)};
}
constexpr windowCfg kWarmWindows[] = {warmWindow(60), warmWindow(360), warmWindow(1440)};
constexpr int64_t kWarmLimit = 8;

// 300 (the default) and anything not above 0 mean: chosen by the window.
int64_t timelineBucket(int64_t minutes, int64_t bucketSecs) {
  // An explicit width wins, as the 150 s of the one-hour warm window does. A 300 counts as not
  // set, so a one-day window asked for with 300 gets 900.
  if (bucketSecs > 0 && bucketSecs != 300) return bucketSecs;
  // The steps keep the number of buckets moderate: 360 minutes at 300 s make 72, 1440 at 900 s
  // make 96, 10080 at 3600 s make 168. Longer windows get one bucket a day.
  if (minutes <= 360) return 300;
  if (minutes <= 1440) return 900;
  if (minutes <= 10080) return 3600;
  return 86400;
}

template <class Rows>
ordered_json listJSON(const Rows& rows) {
  ordered_json out = ordered_json::array();
  // Each row becomes a plain json first, which sorts its keys by name; the ordered copy then keeps
  // that order.
  for (const auto& r : rows) out.push_back(ordered_json(json(r)));
  return out;
}

ordered_json topJSON(const char* dimension, ordered_json rows) {
  return {{"dimension", dimension}, {"rows", std::move(rows)}};
}

struct countryRow {
  std::string label;
  std::string code;
  int64_t count = 0;
};

// The countries of the most frequent addresses, largest count first.
ordered_json countriesJSON(geo::GeoEnricher& geo, const std::vector<repository::WAFTopRow>& ips) {
  std::vector<countryRow> rows;
  for (const auto& ip : ips) {
    std::string code = geo.Enrich(ip.Label).Country;
    // Grouped by code, with a linear search that is cheap for the fifty addresses asked for. Two
    // US addresses with 30 and 5 hits and a DE one with 20 give US 35 and DE 20.
    auto it = std::find_if(rows.begin(), rows.end(), [&](const countryRow& r) { return r.code == code; });
    // Addresses without a country share one row, labelled "Unknown" with an empty code.
    if (it == rows.end()) it = rows.insert(rows.end(), {code.empty() ? "Unknown" : code, code, 0});
    it->count += ip.Count;
  }
  // Stable, so countries with equal counts stay in the order in which their first address came.
  std::stable_sort(rows.begin(), rows.end(), [](const countryRow& a, const countryRow& b) { return a.count > b.count; });
  if (rows.size() > kTopCountries) rows.resize(kTopCountries);
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) out.push_back({{"label", r.label}, {"code", r.code}, {"count", r.count}});
  return out;
}

// The document under construction: every part writes its own keys under one lock.
class overviewResult {
 public:
  overviewResult() {
    // Creating the keys up front fixes their order, since ordered_json keeps insertion order. The
    // parts may finish in any order and then just replace values; a key that no part wrote stays
    // null.
    for (const char* k : kSharedKeys) doc_[k] = nullptr;
  }
  void Set(std::initializer_list<std::pair<const char*, ordered_json>> values) {
    std::lock_guard lock(mu_);
    for (auto& [k, v] : values) doc_[k] = v;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    // The output is compact, which the search for kAfterWAFAgents relies on, as that text has no
    // spaces. Bytes that are not valid UTF-8 are replaced; the default handler would throw and
    // lose the whole document over one bad string.
    return doc_.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  }

 private:
  std::mutex mu_;
  ordered_json doc_ = ordered_json::object();
};

}  // namespace

// ---- the overview ----

ProjectOverviews::ProjectOverviews(std::shared_ptr<OverviewReads> reads, std::shared_ptr<geo::GeoEnricher> geo,
                                   std::shared_ptr<OverviewCache> cache, ProjectOverviewOptions options)
    : reads_(std::move(reads)),
      geo_(std::move(geo)),
      cache_(std::move(cache)),
      options_(std::move(options)),
      readPool_(std::max<size_t>(1, options_.readThreads)) {
  // Once lifetime_ is asked to stop, reads made with background_ can see it through this token.
  background_.stop = lifetime_.get_token();
}

ProjectOverviews::~ProjectOverviews() {
  // The stop comes before the join, or the join would sit through the rest of the warm-up. A
  // std::thread still joinable when destroyed would end the program.
  lifetime_.request_stop();
  if (warm_.joinable()) warm_.join();
}

// A failed read does not fail the document: its part writes a fallback instead, such as an empty
// list, null or zeros, so the keys of the reply stay the same.
std::shared_ptr<const std::string> ProjectOverviews::computeOverview(const overviewParams& p) {
  const auto& ctx = background_;
  overviewResult out;

  std::vector<std::string> agentIDs;
  std::vector<repository::EBPFAgent> hostAgents;
  if (!p.hostID.empty()) {
    // The lookup goes by host ID alone, so agents of another project are dropped here; otherwise a
    // foreign hostID would bring that project's agents into this document.
    if (auto agents = reads_->ListNonWAFAgentsByHost(ctx, p.hostID)) {
      for (auto& a : *agents)
        if (a.ProjectID == p.projectID) hostAgents.push_back(std::move(a));
    }
  } else if (auto agents = reads_->ListAgentsByProject(ctx, p.projectID)) {
    hostAgents = std::move(*agents);
  }
  // agentIDs and hostAgents are complete before the fork and the parts only read them, so they can
  // share both by reference without a lock.
  for (const auto& a : hostAgents) agentIDs.push_back(a.ID);

  struct part {
    const char* name;
    std::function<void()> run;
  };
  const part parts[] = {
      {"waf-summary",
       [&] {
         auto both = reads_->SummarizeProjectBoth(ctx, p.projectID, p.wafAgentID, p.minutes);
         // null marks a summary that could not be read; {} for the previous window stands both for
         // a failed read and for a window without a summary.
         if (!both) return out.Set({{"waf_summary", nullptr}, {"waf_summary_prev", ordered_json::object()}});
         out.Set({{"waf_summary", summaryJSON(both->Current)},
                  {"waf_summary_prev", both->Previous ? summaryJSON(*both->Previous) : ordered_json::object()}});
       }},
      {"waf-timeline",
       [&] {
         auto line = reads_->TimelineForProject(ctx, p.projectID, p.wafAgentID, p.minutes,
                                                timelineBucket(p.minutes, p.bucketSecs));
         out.Set({{"waf_timeline", {{"buckets", line ? bucketsJSON(*line) : ordered_json::array()}}}});
       }},
      {"waf-top-categories",
       [&] {
         auto rows = reads_->TopCategoriesForProject(ctx, p.projectID, p.wafAgentID, p.minutes, kTopCategories);
         out.Set({{"waf_top_categories", topJSON("categories", rows ? rowsJSON(*rows) : ordered_json::array())}});
       }},
      {"waf-top-ips-countries",
       [&] {
         auto rows = reads_->TopIPsForProject(ctx, p.projectID, p.wafAgentID, p.minutes, kTopIPsRead, true);
         if (!rows) rows.emplace();
         // The countries are made from all the addresses read, before the list is cut to the five
         // shown; the other way round they would cover just those five.
         auto countries = geo_ && !rows->empty() ? countriesJSON(*geo_, *rows) : ordered_json::array();
         if (rows->size() > kTopIPsShown) rows->resize(kTopIPsShown);
         out.Set({{"waf_top_ips", topJSON("ips", rowsJSON(*rows))},
                  {"waf_top_countries", topJSON("countries", std::move(countries))}});
       }},
      {"host-agg-status",
       [&] {
         // without the documents every agent counts as capable of nothing
         auto docs = reads_->BatchLatestStatus(ctx, agentIDs);
         if (!docs) docs.emplace();
         HostStatusCounts counts;
         // Taken once, so all agents are judged against the same moment.
         TimePoint now = options_.now();
         for (const auto& a : hostAgents) counts.Add(ReadAgentCapability(now, a, *docs));
         out.Set({{"host_agg_status", counts.JSON()}});
       }},
      {"host-agg-metrics",
       [&] {
         auto sum = reads_->AggregateMetrics(ctx, agentIDs);
         // sum tells whether the read worked and *sum whether there was a row; if either is
         // missing the value is null.
         out.Set({{"host_agg_metrics", sum && *sum ? ordered_json(json(**sum)) : ordered_json(nullptr)}});
       }},
      {"host-fw-drops",
       [&] {
         auto drops = reads_->FirewallDropsSummaryByMinutes(ctx, agentIDs, p.minutes);
         if (!drops) drops = repository::ZeroDropsSummary();
         int64_t total = 0;
         ordered_json reasons = ordered_json::object();
         // The total is added up from the reasons themselves, so the two keys cannot disagree.
         for (const auto& [reason, n] : *drops) {
           total += n;
           reasons[reason] = n;
         }
         out.Set({{"host_fw_drops_windowed", total}, {"host_fw_drop_reasons", std::move(reasons)}});
       }},
      {"host-fw-events",
       [&] {
         auto rows = reads_->RecentEventsMulti(ctx, agentIDs, p.limit);
         if (!rows) rows.emplace();
         // count is the number of rows in this reply, which the limit bounds, not the number of
         // events stored.
         out.Set({{"host_firewall_events", {{"events", listJSON(*rows)}, {"count", rows->size()}}}});
       }},
      {"host-trace-stats",
       [&] {
         auto doc = reads_->AggregateTraceStatsSince(ctx, agentIDs, p.minutes);
         // With exceptions off, text that is not JSON parses to a discarded value; that is no
         // object, so it ends as {} like a failed read.
         auto stats = doc ? ordered_json::parse(*doc, nullptr, false) : ordered_json();
         out.Set({{"host_trace_stats", stats.is_object() ? std::move(stats) : ordered_json::object()}});
       }},
      {"host-trace-events+hosts",
       [&] {
         Result<std::vector<repository::TraceEventRow>> events;
         Result<std::vector<repository::Host>> hosts;
         // Each index writes its own variable, so no lock is needed. Both are used right after, so
         // ForkJoin must not return before both reads are done.
         readPool_.ForkJoin(2, [&](size_t i) {
           if (i == 0)
             events = reads_->RecentTraceEventsMulti(ctx, agentIDs, kSeriousTraceSeverity, p.limit);
           else
             hosts = reads_->ListHostsByProject(ctx, p.projectID);
         });
         if (!events) events.emplace();
         if (!hosts) hosts.emplace();
         out.Set({{"host_trace_events", listJSON(*events)},
                  {"hosts", {{"hosts", listJSON(*hosts)}, {"count", hosts->size()}}}});
       }},
  };

  // The parts capture locals of this function by reference, so none may still run once this call
  // has returned.
  readPool_.ForkJoin(std::size(parts), [&](size_t i) {
    auto start = std::chrono::steady_clock::now();
    parts[i].run();
    auto took = std::chrono::steady_clock::now() - start;
    // The exact time is tested and a rounded one is logged, so a part of 200.4 ms is reported as
    // 200 ms.
    if (took > kSlowPart)
      log::Printf("[overview-timing] {} took {} (minutes={})", parts[i].name,
                  FormatLatency(std::chrono::round<std::chrono::milliseconds>(took)), p.minutes);
  });
  return std::make_shared<const std::string>(out.Text());
}

// Runs anew for each answer, cached or not, because the list depends on the user. A failed read
// gives an empty list with count 0.
std::string ProjectOverviews::wafAgentsJSON(const std::string& userID, const std::string& projectID) {
  ordered_json list = ordered_json::array();
  // An empty user would select every user's agents; behind the sign-in check there is none.
  if (!userID.empty()) {
    if (auto agents = reads_->ListAgentsForUser(background_, userID, projectID, "waf")) list = listJSON(*agents);
  }
  // Taken before the move below, which leaves list without its rows.
  size_t n = list.size();
  return ordered_json{{"agents", std::move(list)}, {"count", n}}.dump(-1, ' ', false,
                                                                         ordered_json::error_handler_t::replace);
}

// An exception ends here as a log line and a null document. Nothing is cached then, so the next
// request computes again; Answer passes the null on to its caller, while refresh and warmUp ignore
// it.
ProjectOverviews::body ProjectOverviews::computeShared(const overviewParams& p) {
  body doc;
  try {
    doc = overviewGroup.Do(p.flightKey(), [&] { return computeOverview(p); });
  } catch (const std::exception& e) {
    log::Printf("[overview] project {}: {}", p.projectID, e.what());
    return nullptr;
  }
  if (doc) cache_->Set(doc, p.cacheKey());
  return doc;
}

void ProjectOverviews::refresh(const overviewParams& p) {
  // p is copied because the task can outlive the caller's object.
  refreshPool_.Post([this, p] {
    computeShared(p);
    // Unmarked after computeShared has stored the new document; any earlier, a reader could still
    // hit the stale entry and start a second refresh. It is also reached when the computation gave
    // null, so a later stale hit can try again.
    cache_->UnmarkRefreshing(p.cacheKey());
  });
}

std::shared_ptr<const std::string> ProjectOverviews::Answer(const overviewParams& p, const std::string& userID) {
  auto key = p.cacheKey();
  auto hit = cache_->Get(key);
  body shared;
  std::string agents;
  if (hit.found) {
    // The stale test comes first, so a fresh hit does not set the mark. Of several stale readers
    // one gets true and starts the refresh; all of them go on with the old document.
    if (hit.stale && cache_->MarkRefreshing(key)) refresh(p);
    shared = std::move(hit.body);
    agents = wafAgentsJSON(userID, p.projectID);
  } else {
    // On a miss the two results do not depend on each other and are made side by side, each index
    // writing its own variable.
    readPool_.ForkJoin(2, [&](size_t i) {
      if (i == 0)
        shared = computeShared(p);
      else
        agents = wafAgentsJSON(userID, p.projectID);
    });
  }
  if (!shared) return nullptr;
  // Quotes inside JSON strings are escaped, so stored text cannot imitate this key. The marker
  // begins with a comma, so the new member fits in before it: ,"host_agg_status":... becomes
  // ,"waf_agents":{...},"host_agg_status":...
  size_t at = shared->find(kAfterWAFAgents);
  if (at == std::string::npos) return nullptr;
  std::string doc;
  // The 16 covers the inserted key, which with its comma and colon is 14 characters long, so the
  // appends need no second allocation.
  doc.reserve(shared->size() + agents.size() + 16);
  // Copies into a new string, as the shared document also belongs to the cache and to other
  // readers and must not take one user's agents.
  doc.append(*shared, 0, at).append(",\"waf_agents\":").append(agents).append(*shared, at);
  return std::make_shared<const std::string>(std::move(doc));
}

// ---- warm-up ----

void ProjectOverviews::StartWarmUp(std::stop_token serverStop) {
  // Without a cache the results would have nowhere to go. A second call does nothing while the
  // thread is joinable, since assigning to a joinable std::thread would end the program.
  if (!cache_ || warm_.joinable()) return;
  // Lets a stop of the server end the warm-up the way the destructor does. It also reaches reads
  // started for requests, because background_ carries a token of the same source.
  onServerStop_.emplace(serverStop, [this] { lifetime_.request_stop(); });
  warm_ = std::thread([this] { warmUp(); });
}

void ProjectOverviews::WaitWarmUp() {
  if (warm_.joinable()) warm_.join();
}

void ProjectOverviews::warmUp() {
  auto stop = lifetime_.get_token();
  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so the wait ends by the delay or by a stop and returns false
    // either way; the second test tells the two apart.
    if (cv.wait_for(lock, stop, options_.warmUpDelay, [] { return false; }) || stop.stop_requested()) return;
  }
  auto projects = reads_->ListAllIDs(background_);
  // Nothing depends on the warm-up: without the project list it ends, and documents are computed
  // when first asked for.
  if (!projects) return;
  for (const auto& project : *projects) {
    for (const auto& w : kWarmWindows) {
      if (stop.stop_requested()) return;
      // Serves requests with the same six values, as these form the cache key: no WAF agent, no
      // host, a limit of 8 and, for 60 minutes, a bucket of 150 s.
      overviewParams p{project, "", "", w.minutes, w.bucketSecs, kWarmLimit};
      // A request may have come first; its document, even a stale one, is kept and not computed
      // again here.
      if (cache_->Get(p.cacheKey()).found) continue;
      computeShared(p);
    }
  }
}

std::shared_ptr<ProjectOverviews> NewProjectOverviews(std::shared_ptr<repository::Repository> repo,
                                                      std::shared_ptr<geo::GeoEnricher> geo,
                                                      std::shared_ptr<OverviewCache> cache) {
  return std::make_shared<ProjectOverviews>(std::make_shared<OverviewReads>(std::move(repo)), std::move(geo),
                                            std::move(cache));
}

}  // namespace quarn::api
