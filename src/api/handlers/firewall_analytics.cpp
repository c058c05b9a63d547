// What the kernel firewalls of a project's host agents dropped over a time range: the top
// sources, the drops by reason and one analytics document, computed from the 30-second rollups.
// The top sources and the analytics are kept as finished replies for a lifetime that grows with
// the range, and a warmer keeps the whole-project views of the common ranges fresh.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/handlers/json_body.h"
#include "api/desired_state.h"
#include "api/handlers/host_policy.h"
#include "api/handlers/host_telemetry.h"
#include "api/middleware/access.h"
#include "api/query_int.h"
#include "api/reply.h"
#include "api/storage.h"
#include "common/log.h"
#include "common/time_format.h"
#include "geo/country_table.h"
#include "geo/enricher.h"
#include "repository/records_json.h"
#include "repository/repository.h"

namespace quarn::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

struct rangeRow {
  std::string_view name;
  int64_t seconds;
  Duration ttl;
};
constexpr rangeRow kRanges[] = {
    {"5m", 300, 2min}, {"15m", 900, 3min}, {"24h", 86'400, 10min}, {"7d", 604'800, 20min}, {"30d", 2'592'000, 30min},
};
constexpr Duration kWholeHistoryTTL = 45min;

constexpr int64_t kDefaultTopIPs = 20;
constexpr int64_t kMaxTopIPs = 100;
constexpr int64_t kOriginSources = 100;  // the sources the attack origins are counted over
constexpr size_t kOriginRows = 15;
// Threads of one fan-out: the per-agent state reads of one document, the refreshes of one
// warm-up. Each holds a pooled connection while it reads.
constexpr size_t kFanOut = 8;
constexpr std::string_view kWarmedRanges[] = {"all", "24h", "7d"};

const rangeRow* findRange(std::string_view name) {
  for (const auto& r : kRanges)
    if (r.name == name) return &r;
  return nullptr;
}

// Runs fn(0) .. fn(n-1) on up to maxThreads threads, the caller's included, and returns when all
// have finished. Store reads block, so they run on threads of their own rather than on a pool
// that serves requests.
void runParallel(size_t n, size_t maxThreads, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < n;) fn(i);
  };
  std::vector<std::jthread> helpers;
  for (size_t t = 1; t < std::min(n, maxThreads); ++t) helpers.emplace_back(worker);
  worker();
}

template <class J>
std::string encode(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

int64_t total(const repository::DropsSummary& d) {
  int64_t sum = 0;
  for (const auto& [reason, n] : d) sum += n;
  return sum;
}

// The store's figures over the eight zeros, so every reply carries all eight reasons.
void overlay(repository::DropsSummary& into, const repository::DropsSummary& from) {
  for (const auto& [reason, n] : from) into[reason] = n;
}

struct countryEntry {
  std::string Code;
  std::string Name;
  int64_t Count = 0;
  double Pct = 0;
};

// Each source's drops counted under the country of its address ("XX" when unknown).
std::vector<countryEntry> attackOrigins(geo::GeoEnricher& geo, const std::vector<repository::FirewallTopIPRow>& top,
                                        int64_t totalCurrent) {
  std::map<std::string, int64_t> byCode;
  for (const auto& row : top) {
    std::string code = geo.Enrich(row.SrcIP).Country;
    byCode[code.empty() ? "XX" : code] += row.Total;
  }
  std::vector<countryEntry> out;
  out.reserve(byCode.size());
  for (const auto& [code, n] : byCode) {
    double pct = totalCurrent >= 1 ? static_cast<double>(n) / static_cast<double>(totalCurrent) * 100 : 0;
    out.push_back({code, geo::CountryName(code), n, pct});
  }
  // equal counts keep the codes' order, so a reply does not change between computations
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Count > b.Count; });
  return out;
}

// Stores a computed reply for its range's lifetime, counted from the moment of storing.
std::shared_ptr<const std::string> storeReply(firewallReplyCache& cache, const std::string& key, std::string body,
                                              std::string_view range, TimePoint at) {
  auto data = std::make_shared<const std::string>(std::move(body));
  cache.Store(key, data, at + firewallAnalyticsCacheTTL(range), at);
  return data;
}

// The fresh entry under key, else a computation that is stored and answered. A failure is
// logged, answered with its fixed message, and stores nothing.
Status answerCached(net::Ctx& c, firewallReplyCache& cache, const std::string& key, std::string_view range,
                    TimePoint now, const Clock& clock, const std::function<Result<std::string>()>& compute,
                    std::string_view what, std::string_view failure) {
  if (auto hit = cache.Fresh(key, now)) return c.SendJSON(200, *hit);
  auto body = compute();
  if (!body) {
    log::Printf("{}: {}", what, body.error().message);
    return ReplyError(c, 500, failure);
  }
  return c.SendJSON(200, *storeReply(cache, key, std::move(*body), range, clock()));
}

}  // namespace

firewallRangeWindow parseFirewallRange(std::string_view range, TimePoint now) {
  const rangeRow* r = findRange(range);
  if (!r) return {"all", 0, 0, 0};
  int64_t unix = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t since = unix - r->seconds;
  return {std::string(r->name), since, unix - 2 * r->seconds, since};
}

Duration firewallAnalyticsCacheTTL(std::string_view range) {
  const rangeRow* r = findRange(range);
  return r ? r->ttl : kWholeHistoryTTL;
}

repository::DropsSummary zeroFirewallDropsSummary() {
  return {{"blocklist", 0}, {"syn_flood", 0},   {"rate_limit", 0}, {"geo_block", 0},
          {"port_scan", 0}, {"port_policy", 0}, {"egress", 0},     {"other", 0}};
}

std::string firewallCacheKeyPrefix(const std::string& projectID, std::vector<std::string> agentIDs) {
  std::sort(agentIDs.begin(), agentIDs.end());
  std::string key = projectID + ":";
  for (size_t i = 0; i < agentIDs.size(); ++i) key += (i ? "," : "") + agentIDs[i];
  return key + ":";
}

std::shared_ptr<const std::string> firewallReplyCache::Fresh(const std::string& key, TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now >= it->second.expiresAt) return nullptr;
  return it->second.data;
}

// Keys include agent sets and limits, so entries nobody asks for again would pile up; the sweep
// bounds the map by what was stored within the longest lifetime.
void firewallReplyCache::Store(const std::string& key, std::shared_ptr<const std::string> data, TimePoint expiresAt,
                               TimePoint now) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(key, firewallCacheEntry{std::move(data), expiresAt});
  if (now - lastSweep_ < kSweepEvery) return;
  lastSweep_ = now;
  std::erase_if(entries_, [now](const auto& e) { return now >= e.second.expiresAt; });
}

size_t firewallReplyCache::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- computations ----

Result<std::string> HostPolicyHandler::computeFirewallTopIPs(const domain::Context& ctx,
                                                             const std::vector<std::string>& agentIDs, int64_t limit,
                                                             const firewallRangeWindow& w) {
  auto rows = Repo->Repo->EBPF.FirewallTopIPsRange(ctx, agentIDs, w.SinceTs, limit);
  if (!rows) return Fail(rows.error().Wrap("read top sources"));
  if (Geo) {
    for (auto& r : *rows) {
      r.CountryCode = Geo->Enrich(r.SrcIP).Country;
      r.CountryName = geo::CountryName(r.CountryCode);
    }
  }
  json ips = json::array();
  for (const auto& r : *rows) ips.push_back(r);
  return encode(json{{"ips", std::move(ips)}, {"count", rows->size()}});
}

Result<std::string> HostPolicyHandler::computeFirewallAnalytics(const domain::Context& ctx,
                                                                [[maybe_unused]] const std::string& projectID,
                                                                const std::vector<repository::EBPFAgent>& agents,
                                                                const firewallRangeWindow& w) {
  auto& repo = *Repo->Repo;
  std::vector<std::string> ids;
  ids.reserve(agents.size());
  for (const auto& a : agents) ids.push_back(a.ID);

  // Each task writes only its own result, and a failed read leaves the initial value.
  auto current = zeroFirewallDropsSummary(), previous = zeroFirewallDropsSummary();
  int64_t uniqueIPs = 0;
  repository::PeakHours hours{};
  std::optional<std::vector<repository::FirewallTopIPRow>> top;
  std::atomic<int64_t> activeRules{0};

  std::vector<std::function<void()>> tasks;
  if (!ids.empty()) {
    tasks.emplace_back([&] {
      if (auto d = repo.EBPF.FirewallDropsSummaryRange(ctx, ids, w.SinceTs, 0)) overlay(current, *d);
    });
    if (w.Range != "all") {
      tasks.emplace_back([&] {
        if (auto d = repo.EBPF.FirewallDropsSummaryRange(ctx, ids, w.PrevSinceTs, w.PrevBeforeTs)) overlay(previous, *d);
      });
    }
    tasks.emplace_back([&] {
      if (auto n = repo.EBPF.FirewallUniqueIPCount(ctx, ids, w.SinceTs)) uniqueIPs = *n;
    });
    tasks.emplace_back([&] {
      if (auto h = repo.EBPF.FirewallPeakHours(ctx, ids, w.SinceTs)) hours = *h;
    });
    if (Geo) {
      tasks.emplace_back([&] {
        if (auto t = repo.EBPF.FirewallTopIPsRange(ctx, ids, w.SinceTs, kOriginSources)) top = std::move(*t);
      });
    }
  }
  tasks.emplace_back([&] {
    runParallel(agents.size(), kFanOut, [&](size_t i) {
      // an unreadable state counts as empty
      auto state = readState(repo, ctx, agents[i].ID);
      if (state.State.PortPolicies) activeRules += static_cast<int64_t>(state.State.PortPolicies->size());
    });
  });
  runParallel(tasks.size(), tasks.size(), [&](size_t i) { tasks[i](); });

  int64_t totalCurrent = total(current), totalPrevious = total(previous);
  ordered_json origins = ordered_json::array();
  size_t countries = 0;
  if (top) {
    auto rows = attackOrigins(*Geo, *top, totalCurrent);
    countries = rows.size();
    if (rows.size() > kOriginRows) rows.resize(kOriginRows);
    for (const auto& r : rows) origins.push_back({{"code", r.Code}, {"name", r.Name}, {"count", r.Count}, {"pct", r.Pct}});
  }

  TimePoint now = Now();
  ordered_json agentRows = ordered_json::array();
  for (const auto& a : agents) {
    ordered_json row;
    row["id"] = a.ID;
    row["name"] = a.Name;
    row["online"] = agentIsOnline(now, a.LastSeen);
    row["last_seen"] = a.LastSeen ? ordered_json(JSONTime(*a.LastSeen)) : ordered_json(nullptr);
    row["registered_at"] = JSONTime(a.CreatedAt);
    agentRows.push_back(std::move(row));
  }

  ordered_json doc;
  doc["range"] = w.Range;
  doc["since"] = w.SinceTs > 0 ? ordered_json(JSONTime(TimePoint(std::chrono::seconds(w.SinceTs)))) : ordered_json(nullptr);
  doc["drops_current"] = current;
  doc["drops_previous"] = previous;
  doc["total_current"] = totalCurrent;
  doc["total_previous"] = totalPrevious;
  doc["unique_ips"] = uniqueIPs;
  doc["countries_count"] = countries;
  doc["active_rules"] = activeRules.load();
  doc["attack_origins"] = std::move(origins);
  doc["peak_hours"] = hours;
  doc["agents"] = std::move(agentRows);
  return encode(doc);
}

// ---- routes ----

quarn::Status HostPolicyHandler::GetFirewallTopIPs(net::Ctx& c) {
  auto ids = resolveProjectAgentIDs(c);
  if (!ids) return answerResolver(c, ids.error());
  int64_t limit = QueryInt(c, "limit", kDefaultTopIPs);
  if (limit < 1 || limit > kMaxTopIPs) limit = kDefaultTopIPs;
  TimePoint now = Now();
  auto w = parseFirewallRange(c.Query("range"), now);
  std::string key = firewallCacheKeyPrefix(std::string(c.Param("id")), *ids) + w.Range + ":" + std::to_string(limit);
  return answerCached(c, topIPsCache, key, w.Range, now, Now,
                      [&] { return computeFirewallTopIPs(RequestContext(), *ids, limit, w); },
                      "firewall top IPs", "failed to load top IPs");
}

quarn::Status HostPolicyHandler::GetFirewallDropsSummary(net::Ctx& c) {
  auto ids = resolveProjectAgentIDs(c);
  if (!ids) return answerResolver(c, ids.error());
  auto w = parseFirewallRange(c.Query("range"), Now());
  auto drops = zeroFirewallDropsSummary();
  if (!ids->empty()) {
    auto got = Repo->Repo->EBPF.FirewallDropsSummaryRange(RequestContext(), *ids, w.SinceTs, 0);
    if (!got) {
      log::Printf("firewall drop summary: {}", got.error().message);
      return ReplyError(c, 500, "failed to load firewall drop summary");
    }
    overlay(drops, *got);
  }
  return c.SendJSON(200, encode(json{{"drops", drops}}));
}

quarn::Status HostPolicyHandler::GetFirewallAnalytics(net::Ctx& c) {
  auto agents = resolveProjectAgentList(c);
  if (!agents) return answerResolver(c, agents.error());
  TimePoint now = Now();
  auto w = parseFirewallRange(c.Query("range"), now);
  std::vector<std::string> ids;
  for (const auto& a : *agents) ids.push_back(a.ID);
  std::string projectID(c.Param("id"));
  std::string key = firewallCacheKeyPrefix(projectID, std::move(ids)) + w.Range;
  return answerCached(c, analyticsCache, key, w.Range, now, Now,
                      [&] { return computeFirewallAnalytics(RequestContext(), projectID, *agents, w); },
                      "firewall analytics", "failed to compute analytics");
}

// ---- the warmer ----

void HostPolicyHandler::warmFirewallCaches(const domain::Context& ctx) {
  if (!Repo || !Repo->Repo) return;  // access checks alone, as some applications run, store nothing
  auto& repo = *Repo->Repo;
  auto projects = repo.Project.ListAllIDs(ctx);
  if (!projects || projects->empty()) return;
  TimePoint now = Now();  // every window of this warm-up ends here

  struct refresh {
    std::string projectID;
    std::shared_ptr<const std::vector<repository::EBPFAgent>> agents;
    std::vector<std::string> sortedIDs;
    std::string prefix;
    std::string_view range;
  };
  std::vector<refresh> jobs;
  for (const auto& projectID : *projects) {
    if (ctx.Done()) return;
    auto agents = repo.EBPF.ListAgentsByProject(ctx, projectID);
    if (!agents || agents->empty()) continue;
    std::vector<std::string> ids;
    for (const auto& a : *agents) ids.push_back(a.ID);
    std::sort(ids.begin(), ids.end());
    auto shared = std::make_shared<const std::vector<repository::EBPFAgent>>(std::move(*agents));
    std::string prefix = firewallCacheKeyPrefix(projectID, ids);
    for (auto range : kWarmedRanges) {
      if (analyticsCache.Fresh(prefix + std::string(range), now)) continue;
      jobs.push_back({projectID, shared, ids, prefix, range});
    }
  }

  // Reads cut short by the server's stop give empty figures: those are not stored.
  runParallel(jobs.size(), kFanOut, [&](size_t i) {
    const auto& job = jobs[i];
    if (ctx.Done()) return;
    auto w = parseFirewallRange(job.range, now);
    std::string key = job.prefix + std::string(job.range);
    auto analytics = computeFirewallAnalytics(ctx, job.projectID, *job.agents, w);
    if (analytics && !ctx.Done()) storeReply(analyticsCache, key, std::move(*analytics), job.range, Now());
    std::string topKey = key + ":" + std::to_string(kDefaultTopIPs);
    if (ctx.Done() || topIPsCache.Fresh(topKey, Now())) return;
    auto top = computeFirewallTopIPs(ctx, job.sortedIDs, kDefaultTopIPs, w);
    if (top && !ctx.Done()) storeReply(topIPsCache, topKey, std::move(*top), job.range, Now());
  });
}

void HostPolicyHandler::StartFirewallCacheWarmer(std::stop_token serverStop, Duration delay, Duration interval) {
  if (!Repo || !Repo->Repo) return;
  firewallWarmer_ = std::jthread([this, serverStop, delay, interval](std::stop_token own) {
    std::stop_source both;
    std::stop_callback onServer(serverStop, [&] { both.request_stop(); });
    std::stop_callback onHandler(own, [&] { both.request_stop(); });
    std::stop_token stop = both.get_token();
    std::mutex mu;
    std::condition_variable_any wake;
    auto sleepUntil = [&](std::chrono::steady_clock::time_point t) {
      std::unique_lock lock(mu);
      wake.wait_until(lock, stop, t, [] { return false; });
      return !stop.stop_requested();
    };
    domain::Context ctx{stop, {}};
    if (!sleepUntil(std::chrono::steady_clock::now() + delay)) return;
    warmFirewallCaches(ctx);
    // A ticker: warm-ups never overlap, and ticks missed by a long one collapse into one.
    auto tick = std::chrono::steady_clock::now();
    for (;;) {
      tick += interval;
      if (!sleepUntil(tick)) return;
      warmFirewallCaches(ctx);
      auto late = std::chrono::steady_clock::now() - tick;
      if (late > interval) tick += late / interval * interval;
    }
  });
}

}  // namespace quarn::api
