// What the control server does with one WAF decision of an agent, in the receive loop's order:
// enrich, store, publish, block window. Storage never holds up the loop for long: the decision
// goes to the decision log's queue (written in batches), the lookups for enrichment are cached
// per project, and a block window is opened on the loop itself unless it needs the rules
// document for a login lock-out, which is read on the storage pool.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "agent/v1/agent_control.pb.h"
#include "agentserver/server.h"
#include "common/log.h"
#include "common/saturating_time.h"
#include "domain/deadline.h"
#include "domain/interfaces.h"
#include "engine/document/rules_parse.h"
#include "engine/rules/path_exceptions.h"
#include "repository/repository.h"

namespace quarn::agentserver {

namespace {

constexpr auto kCacheTTL = std::chrono::seconds(30);
// A cache this close to expiring counts as expired for the inline step.
constexpr auto kCachedMargin = std::chrono::seconds(5);
constexpr auto kLookupLimit = std::chrono::seconds(2);
constexpr auto kStoreLimit = std::chrono::seconds(3);  // the lock-out lookup of a login block
constexpr auto kDefaultLockout = std::chrono::seconds(30 * 60);
constexpr auto kBlockWindow = std::chrono::hours(1);

// The host of "host:port" or "[v6]:port"; the text itself when it does not split that way.
std::string hostOf(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':' &&
        addr.find_first_of("[]", close + 1) == std::string::npos)
      return addr.substr(1, close - 1);
    return addr;
  }
  auto colon = addr.find(':');
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) return addr;
  return addr.substr(0, colon);
}

bool hasCategory(const agent::v1::WAFDecisionEvent& e, std::string_view c) {
  for (const auto& x : e.categories())
    if (x == c) return true;
  return false;
}

}  // namespace

void Server::IntakeDecision(const StreamHandle& h, std::shared_ptr<agent::v1::WAFDecisionEvent> event) {
  if (!event) return;
  enrichDecision(h.projectID, *event);
  // Resolved once for both uses; cached by name, so a steady stream costs no lookups.
  std::string agentID = repo_ ? resolveAgentID(h.projectID, h.agentName) : std::string();
  persistDecision(h.projectID, agentID, *event);
  std::shared_ptr<const agent::v1::WAFDecisionEvent> shared = std::move(event);
  if (broker_) broker_->Publish(h.projectID, shared);
  if (shared->action() == "block") recordBlockWindowEntry(h.projectID, agentID, shared);
}

bool Server::decisionLookupsCached(const std::string& projectID, const std::string& agentName,
                                   const agent::v1::WAFDecisionEvent& e) {
  if (!repo_) return true;  // nothing to look up
  auto now = std::chrono::system_clock::now();
  auto fresh = [&](TimePoint loadedAt) { return now - loadedAt < kCacheTTL - kCachedMargin; };
  {
    std::shared_lock lock(agentIDMu_);
    auto it = agentIDCache_.find(projectID + "|" + agentName);
    if (it == agentIDCache_.end() || it->second.empty()) return false;
  }
  if (repository::IsUUIDShape(e.app_id())) {
    std::shared_lock lock(appIDsMu_);
    auto it = appIDsCache_.find(projectID);
    if (it == appIDsCache_.end() || !fresh(it->second.loadedAt)) return false;
  }
  std::shared_lock lock(listenMu_);
  auto it = listenCache_.find(projectID);
  return it != listenCache_.end() && fresh(it->second.loadedAt);
}

std::optional<std::string> Server::listenTargetApp(const std::string& projectID, const std::string& host) {
  if (!repo_ || projectID.empty()) return std::nullopt;
  auto appOf = [&](const std::map<std::string, std::string>& hosts) -> std::optional<std::string> {
    if (auto it = hosts.find(host); it != hosts.end()) return it->second;
    return std::nullopt;
  };
  bool cached = false;
  {
    // Looked up in place: a project with many apps would otherwise copy its map per decision.
    std::shared_lock lock(listenMu_);
    if (auto it = listenCache_.find(projectID); it != listenCache_.end()) {
      if (std::chrono::system_clock::now() - it->second.loadedAt < kCacheTTL) return appOf(it->second.hosts);
      cached = true;
    }
  }
  auto loaded = repo_->App.ListListenTargets(domain::Within(kLookupLimit), projectID);
  if (!loaded) {
    log::Printf("[agentserver] listen-target lookup failed project={}: {}", projectID, loaded.error().message);
    if (!cached) return std::nullopt;
    std::shared_lock lock(listenMu_);
    auto it = listenCache_.find(projectID);  // the older list
    return it != listenCache_.end() ? appOf(it->second.hosts) : std::nullopt;
  }
  auto app = appOf(*loaded);
  std::unique_lock lock(listenMu_);
  listenCache_[projectID] = projectCacheEntry{std::move(*loaded), std::chrono::system_clock::now()};
  return app;
}

// Whether the app belongs to the project. The project's app ids are cached like the listen
// targets; a failed load counts as no such app but keeps an older list.
bool Server::projectHasApp(const std::string& projectID, const std::string& appID) {
  if (!repo_ || projectID.empty()) return false;
  {
    std::shared_lock lock(appIDsMu_);
    if (auto it = appIDsCache_.find(projectID);
        it != appIDsCache_.end() && std::chrono::system_clock::now() - it->second.loadedAt < kCacheTTL)
      return it->second.ids.count(appID) > 0;
  }
  auto apps = repo_->App.ListByProject(domain::Within(kLookupLimit), projectID);
  if (!apps) {
    std::shared_lock lock(appIDsMu_);
    auto it = appIDsCache_.find(projectID);
    return it != appIDsCache_.end() && it->second.ids.count(appID) > 0;
  }
  appIDsEntry entry{{}, std::chrono::system_clock::now()};
  for (const auto& a : *apps)
    if (a.ProjectID == projectID) entry.ids.insert(a.ID);
  bool found = entry.ids.count(appID) > 0;
  std::unique_lock lock(appIDsMu_);
  appIDsCache_[projectID] = std::move(entry);
  return found;
}

void Server::enrichDecision(const std::string& projectID, agent::v1::WAFDecisionEvent& e) {
  if (repository::IsUUIDShape(e.app_id())) {
    if (projectHasApp(projectID, e.app_id())) return;
    e.clear_app_id();  // another project's app, or none
  }
  if (auto app = listenTargetApp(projectID, e.host())) e.set_app_id(*app);
}

void Server::persistDecision(const std::string& projectID, const std::string& agentID,
                             const agent::v1::WAFDecisionEvent& e) {
  if (!repo_ || agentID.empty()) return;
  repository::WAFDecision d;
  d.ProjectID = projectID;
  d.AgentID = agentID;
  d.AppID = e.app_id();
  d.Host = e.host();
  d.Method = e.method();
  d.URI = e.uri();
  d.RemoteAddr = e.remote_ip();
  if (GeoLookup) {
    auto host = hostOf(e.remote_ip());
    if (!host.empty()) {
      auto c = GeoLookup->Country(host);
      if (c) d.CountryCode = *c;
    }
  }
  d.UserAgent = e.user_agent();
  d.ContentType = e.content_type();
  d.Action = e.action();
  d.Score = e.score();
  if (e.categories_size() > 0) d.Categories.emplace(e.categories().begin(), e.categories().end());
  d.CWE = e.cwe();
  d.MatchDetail = e.match_detail();
  d.AnalyzeMethod = e.analyze_method();
  d.BodySize = e.body_size();
  d.LatencyUS = e.latency_us();
  d.BodyPreview = e.body_preview();
  d.EventTime = TimePoint{std::chrono::seconds(e.ts_unix())};
  if (decisions_) (void)decisions_->Offer(repository::EncodeDecisionRow(d), agentID);
}

// Nanoseconds of the recording, made unique: two blocks in the same nanosecond would otherwise
// share an id, and the second would replace the first.
std::string Server::nextBlockEntryID() {
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t last = lastBlockEntryID_.load(std::memory_order_relaxed);
  int64_t id;
  do {
    id = std::max(now, last + 1);
  } while (!lastBlockEntryID_.compare_exchange_weak(last, id, std::memory_order_relaxed));
  return std::to_string(id);
}

void Server::recordBlockWindowEntry(const std::string& projectID, const std::string& agentID,
                                    std::shared_ptr<const agent::v1::WAFDecisionEvent> e) {
  if (!blockWindow_ || !e || e->categories_size() == 0 || agentID.empty()) return;
  if (hasCategory(*e, "body_limit")) return;
  auto open = [this, projectID, agentID, e](std::optional<std::chrono::seconds> lockout) {
    auto now = std::chrono::system_clock::now();
    BlockEntry b;
    b.ID = nextBlockEntryID();
    b.ProjectID = projectID;
    b.AgentID = agentID;
    b.Key = e->remote_ip();
    b.KeyType = "ip";
    b.Path = e->uri();
    b.BlockedAt = now;
    std::chrono::seconds length = kBlockWindow;
    if (lockout) {
      b.Reason = "LoginProtection";
      b.UnblockType = "login_scope";
      // The agent counts a login path's attempts under its cleaned path, so that a query string
      // (or "/a/../login") opens no fresh counter: the scope to lift is that one.
      b.UnblockScope = "login:" + projectID + ":" + engine::extractAndCleanPath(e->uri());
      b.UnblockKey = e->remote_ip();
      length = *lockout;
    } else if (hasCategory(*e, "Policy") || hasCategory(*e, "BlockPolicy")) {
      // "Policy" is the agent's verdict on a request inside a temporary block window; agents
      // that name it "BlockPolicy" are read the same way.
      b.Reason = "BlockPolicy";
      b.UnblockType = "blockpolicy";
      b.UnblockKey = e->remote_ip();
    } else {
      for (const auto& x : e->categories()) b.Reason += (b.Reason.empty() ? "" : ", ") + x;
    }
    b.ExpiresAt = AddSecondsSaturating(now, length.count());
    blockWindow_->Record(std::move(b));
  };
  if (!hasCategory(*e, "LoginProtection")) return open(std::nullopt);
  bool queued = background(kStoreLimit, [this, projectID, e, open](const domain::Context& c) {
    open(lookupLoginLockoutTTL(c, projectID, e->app_id(), e->uri()));
  });
  // Every block gets its window: with the pool full, the lock-out a failed read would give.
  if (!queued) open(kDefaultLockout);
}

std::chrono::seconds Server::lookupLoginLockoutTTL(const domain::Context& ctx, const std::string& projectID,
                                                   const std::string& appID, const std::string& uri) {
  if (!repo_) return kDefaultLockout;
  std::optional<std::string> doc;
  if (!appID.empty()) {
    if (auto c = repo_->WAF.GetAppConfig(ctx, appID); c && c->RulesJSON && !c->RulesJSON->empty())
      doc = c->RulesJSON;
  }
  if (!doc) {
    if (auto c = repo_->Project.GetConfig(ctx, projectID); c && c->RulesJSON && !c->RulesJSON->empty())
      doc = c->RulesJSON;
  }
  if (!doc) return kDefaultLockout;
  auto parsed = engine::parseRuleMapJSON(*doc);
  if (!parsed) return kDefaultLockout;
  const auto* ex = engine::MatchPathException(uri, parsed->PathExceptions);
  if (ex && ex->LoginProtection && ex->LoginProtection->LockoutSec > 0)
    return std::chrono::seconds(ex->LoginProtection->LockoutSec);
  return kDefaultLockout;
}

}  // namespace quarn::agentserver
