// Applying an app bundle to the inline proxy: unblock entries, good-bot ranges, the shared
// executor's settings, per-app executors, per-port listeners and the host table.
#include <algorithm>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "agent/proxy/client_address.h"
#include "agent/proxy/inline_proxy.h"
#include "agent/service/agent_run.h"
#include "common/log.h"
#include "common/thread_pool.h"
#include "common/unicode.h"
#include "geo/address.h"
#include "engine/document/rules_parse.h"
#include "application/analyze_config.h"
#include "siem/siem.h"
#include "stores/block_store.h"
#include "stores/rate_limit_store.h"

namespace quarn::agent {

namespace {

// Executors are const once built, so a change of settings means a new one. It keeps the analysis
// function of the executor it is derived from.
std::shared_ptr<const localExecutor> withConfig(const localExecutor& from, AnalyzeConfig cfg,
                                                std::optional<engine::ChallengeConfig> challenge) {
  return std::make_shared<const localExecutor>(std::move(cfg), std::move(challenge), from.analyzeFn());
}

// Copies the challenge out, so the result does not depend on the old executor staying alive.
std::optional<engine::ChallengeConfig> challengeOf(const localExecutor& e) {
  if (auto* c = e.Challenge()) return *c;
  return std::nullopt;
}

// The analysis configuration's semantic switches, SIEM delivery and precomputed scan settings
// (written against the pipeline's configuration record).
template <class C>
void setSemanticSwitches(C& c, bool skipRuleEngine, bool disableSemantic) {
  // The branch is chosen at compile time by which field names the record has. This works only
  // inside a template, where the branch not taken is never instantiated.
  if constexpr (requires { c.SkipRuleEngineWhenSemanticClean; }) {
    c.SkipRuleEngineWhenSemanticClean = skipRuleEngine;
    c.DisableSemanticEngines = disableSemantic;
  } else {
    c.SkipRuleEngineWhenClean = skipRuleEngine;
    c.DisableSemantic = disableSemantic;
  }
}

template <class C>
void setSIEM(C& c, const std::optional<engine::SIEMConfig>& siem) {
  // Delivery needs both the switch and a URL. Otherwise the setting is cleared, which also removes
  // the one a per-app configuration copied from the shared executor.
  bool on = siem && siem->Enabled && !siem->WebhookURL.empty();
  if constexpr (requires { c.SIEMSender; }) {
    c.SIEMSender = on ? std::make_shared<siem::WebhookSender>(siem->WebhookURL, std::chrono::seconds(10)) : nullptr;
  } else {
    c.SIEMWebhookURL = on ? siem->WebhookURL : "";
  }
}

template <class C>
void precompute(C& c) {
  // Call this after the last change to the semantic settings, because it works from the
  // configuration as it stands. Records without the cached field are left alone.
  if constexpr (requires { c.cachedSemanticConfig; }) application::PrecomputeSemanticConfig(c);
}

std::string listenAddress(const BundleApp& app) {
  std::string host = app.ListenHost.empty() ? "0.0.0.0" : app.ListenHost;
  // A host with a colon is an IPv6 address and needs brackets to keep its colons apart from the
  // port's. The finished string is also the listener's key in perRoutes_.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(app.ListenPort);
}

}  // namespace

// Starts from a copy of the shared configuration and overrides what the app's document governs.
// Anything not assigned here, such as ProjectID, comes from the shared executor, so applyBundle
// must store the new shared executor before calling this.
Result<std::shared_ptr<const localExecutor>> inlineProxy::buildPerAppExecutor(std::string_view rulesJSON,
                                                                              int64_t sensitivity) {
  auto doc = engine::parseRuleMapJSON(rulesJSON);
  if (!doc) return Fail(doc.error().Wrap("load per-app rules_json"));
  auto shared = exec_.load();
  AnalyzeConfig cfg = shared->cfg();
  cfg.RuleMap = doc->RuleMap;
  cfg.BlockThreshold = doc->BlockThreshold;
  cfg.LogThreshold = doc->LogThreshold;
  cfg.BlockPolicy = doc->BlockPolicy;
  cfg.RequestBodyLimit = doc->RequestBodyLimit;
  cfg.Geo = doc->Geo;
  cfg.L7Flood = doc->L7Flood;
  cfg.BotProtection = doc->BotProtection;
  cfg.SemanticPolicies = doc->SemanticPolicies;
  cfg.PathExceptions = doc->PathExceptions;
  // An app document without semantic policies turns both switches off instead of inheriting the
  // shared values.
  setSemanticSwitches(cfg, doc->SemanticPolicies && doc->SemanticPolicies->SkipRuleEngineWhenClean,
                      doc->SemanticPolicies && doc->SemanticPolicies->DisableSemantic);
  // Only 1 and 3 are taken as given; any other number, such as 2 or 7, becomes 2.
  cfg.Sensitivity = sensitivity == 1 ? 1 : sensitivity == 3 ? 3 : 2;
  // Separate stores keep one app's blocks and request counts from affecting another's. They start
  // empty, so rebuilding an app's executor drops what its previous stores held.
  cfg.BlockStore = stores::blocklist::NewMemoryStore();
  cfg.RateLimitStore = stores::ratelimit::NewMemoryStore();
  setSIEM(cfg, doc->SIEM);
  precompute(cfg);
  return withConfig(*shared, std::move(cfg), doc->Challenge);
}

namespace {

// The server lifts a temporary block by the client's address, while the block key holds every
// key field of the block policy (by default the address and the user agent, NUL between them):
// every block whose address field is that address goes.
void clearAddressBlocks(const AnalyzeConfig& cfg, std::string_view key) {
  // The search by address needs the in-memory store; with any other kind only the exact-key
  // ClearBlock of the caller applies.
  auto* store = dynamic_cast<stores::blocklist::MemoryStore*>(cfg.BlockStore.get());
  if (!store || !cfg.BlockPolicy) return;
  std::string address = geo::ParseClientIP(key);  // a decision's address may carry its port
  std::vector<size_t> at;  // which elements of a key are the address
  size_t element = 0;
  // Positions are counted as they appear in the key, without blank fields: "", "user_agent",
  // "remote_addr" puts the address at element 1.
  for (const auto& raw : cfg.BlockPolicy->KeyFields) {
    std::string_view field = common::TrimSpace(raw);
    if (field.empty()) continue;  // adds no element to the key
    if (field == "remote_addr") at.push_back(element);
    ++element;
  }
  // An empty address would match keys whose address element is empty, so nothing is cleared for
  // it.
  if (address.empty() || at.empty()) return;
  store->ClearBlocksWhere([&](std::string_view k) {
    size_t i = 0;
    for (size_t start = 0;; ++i) {
      size_t end = k.find('\0', start);
      std::string_view part = k.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // Value and position must both match. With the address at element 0, a user agent that
      // happens to spell the same address at element 1 does not lift the block.
      if (part == address && std::find(at.begin(), at.end(), i) != at.end()) return true;
      if (end == std::string_view::npos) return false;
      start = end + 1;
    }
  });
}

}  // namespace

// Tries each entry on the shared executor and on every per-app one, since their stores are
// separate and an entry does not name an app. Entries of an unknown type have no effect.
void inlineProxy::processUnblockEntries(const std::vector<UnblockEntry>& entries) {
  std::vector<AnalyzeConfig const*> cfgs;
  // These two pointers keep the executors alive while cfgs holds plain pointers into them, even if
  // new ones are published meanwhile.
  auto shared = exec_.load();
  auto perApp = perAppExec_.load();
  cfgs.push_back(&shared->cfg());
  for (const auto& [id, e] : *perApp) cfgs.push_back(&e->cfg());
  for (const auto& entry : entries) {
    for (const AnalyzeConfig* cfg : cfgs) {
      if (entry.Type == "ratelimit") {
        if (cfg->RateLimitStore) cfg->RateLimitStore->Unblock(entry.Scope, entry.Key);
      } else if (entry.Type == "blockpolicy") {
        if (cfg->BlockStore) cfg->BlockStore->ClearBlock(entry.Key);
        clearAddressBlocks(*cfg, entry.Key);
      } else if (entry.Type == "login_scope") {
        if (auto* mem = dynamic_cast<stores::ratelimit::MemoryStore*>(cfg->RateLimitStore.get()))
          mem->ClearLoginScope(entry.Scope);
      }
    }
  }
  log::Printf("[waf-agent] processed {} unblock entries", entries.size());
}

void inlineProxy::applyBundle(const Bundle& bundle) {
  // Each step copies what it replaces: two bundles at once would lose one's per-app executors.
  std::lock_guard apply(applyMu_);
  if (!bundle.UnblockEntries.empty()) processUnblockEntries(bundle.UnblockEntries);
  // An unblock-only bundle has to stop here: its empty app list would otherwise remove the per-app
  // executors, the listeners and the host routes.
  if (bundle.ManagementOnly) return;
  // A bundle without ranges leaves the ranges loaded earlier in force.
  if (!bundle.GoodBotCIDRs.empty()) goodBotIPs_->LoadFromCIDRs(bundle.GoodBotCIDRs);

  // The shared executor is replaced whole, so a request sees the old or the new settings.
  auto shared = exec_.load();
  AnalyzeConfig cfg = shared->cfg();
  auto challenge = challengeOf(*shared);
  bool changed = false;
  if (!bundle.ProjectID.empty()) {
    cfg.ProjectID = bundle.ProjectID;
    changed = true;
  }
  if (!bundle.RulesJSON.empty()) {
    // If the shared rules do not parse, the current ones stay and the rest of the bundle is still
    // applied.
    if (auto doc = engine::parseRuleMapJSON(bundle.RulesJSON)) {
      challenge = doc->Challenge;
      cfg.RuleMap = doc->RuleMap;
      cfg.BlockThreshold = doc->BlockThreshold;
      cfg.LogThreshold = doc->LogThreshold;
      // Without semantic policies the shared switches keep their former values, unlike in
      // buildPerAppExecutor.
      if (doc->SemanticPolicies)
        setSemanticSwitches(cfg, doc->SemanticPolicies->SkipRuleEngineWhenClean,
                            doc->SemanticPolicies->DisableSemantic);
      changed = true;
    }
  }
  if (changed) {
    precompute(cfg);
    // The local pointer moves along with exec_, because the challenge fallback for the apps below
    // must read the new settings.
    shared = withConfig(*shared, std::move(cfg), std::move(challenge));
    exec_.store(shared);
  }

  // Changes go into a copy of the map that is published in one store at the end, so readers never
  // see it half updated.
  auto next = std::make_shared<appExecutors>(*perAppExec_.load());
  if (!bundle.ProjectID.empty()) {
    for (auto& [id, e] : *next) {
      if (e->cfg().ProjectID == bundle.ProjectID) continue;
      // The copied configuration refers to the same stores, so blocks and counts survive a change
      // of project.
      AnalyzeConfig c = e->cfg();
      c.ProjectID = bundle.ProjectID;
      e = withConfig(*e, std::move(c), challengeOf(*e));
    }
  }
  std::set<std::string, std::less<>> inBundle;
  for (const auto& app : bundle.Apps) {
    // Recorded before the build is tried: when an app's new rules fail to parse, the final sweep
    // then spares the executor it already had.
    inBundle.insert(app.AppID);
    // An app needs both its own rules and a positive sensitivity to get an executor; lacking
    // either, it loses the one it had.
    if (!app.RulesJSON.empty() && app.Sensitivity > 0) {
      auto built = buildPerAppExecutor(app.RulesJSON, app.Sensitivity);
      if (!built) {
        log::Printf("[per-app-exec] skipping app {}: {}", app.AppID, built.error().message);
        continue;
      }
      auto e = *built;
      // An app whose rules have no challenge section takes over the shared challenge if that is
      // enabled. A section of its own wins, even a disabled one.
      if (!e->Challenge() && shared->Challenge() && shared->Challenge()->Enabled)
        e = withConfig(*e, e->cfg(), *shared->Challenge());
      (*next)[app.AppID] = std::move(e);
    } else {
      next->erase(app.AppID);
    }
  }
  std::erase_if(*next, [&](const auto& kv) { return !inBundle.contains(kv.first); });
  perAppExec_.store(std::shared_ptr<const appExecutors>(std::move(next)));

  {
    std::lock_guard lock(routeMu_);
    struct pendingRoute {
      std::string addr;
      std::shared_ptr<const appRoute> route;
    };
    std::vector<pendingRoute> pending;
    // Holds the addresses of apps whose route could be built. An app with an invalid route is
    // missing here, so its running listener is shut down unless another app uses that address.
    std::set<std::string> wanted;
    for (const auto& app : bundle.Apps) {
      if (app.ListenPort <= 0) continue;
      auto route = newAppRoute(app);
      if (!route) {
        log::Printf("[per-route proxy] skipping app {} in bundle: {}", app.AppID, route.error().message);
        continue;
      }
      std::string addr = listenAddress(app);
      wanted.insert(addr);
      pending.push_back({addr, *route});
    }
    // Old listeners go before new ones are opened, so that an app can move from one host to all
    // interfaces on the same port.
    for (auto it = perRoutes_.begin(); it != perRoutes_.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      log::Printf("[per-route proxy] removing listener {}", it->first);
      it->second->Shutdown();
      it = perRoutes_.erase(it);
    }
    for (auto& p : pending) {
      // A listener already on this address keeps its socket and only gets the new route. Two apps
      // with the same address in one bundle end up here too, and the later one's route wins.
      if (auto it = perRoutes_.find(p.addr); it != perRoutes_.end()) {
        it->second->route.store(p.route);
        log::Printf("[per-route proxy] updated route for {} → {}", p.addr, p.route->upstream);
        continue;
      }
      // The handler is made from a reference to this object. Owning it by pointer keeps its
      // address unchanged when it moves into perRoutes_.
      auto prp = std::make_unique<perRouteProxy>();
      prp->addr = p.addr;
      prp->route.store(p.route);
      net::ServerOptions so;
      so.maxBodyBytes = kPerRouteBodyLimit;
      so.readTimeout = std::chrono::seconds(60);
      so.idleTimeout = std::chrono::seconds(120);
      so.threads = common::UsableCPUs();  // as the main listener: the CPUs this process may use
      so.loopPerThread = true;
      prp->server = std::make_unique<net::HttpServer>(so, makeRouteHandler(*prp));
      if (auto st = prp->server->ListenTCP(p.addr); !st) {
        log::Printf("[per-route proxy] listen {} failed: {}", p.addr, st.error().message);
        // The failed listener is not recorded, so the next bundle that names this address tries to
        // open it again.
        continue;
      }
      std::string addr = p.addr;
      prp->server->OnListenerError(
          [addr](const Error& err) { log::Printf("[per-route proxy] {} error: {}", addr, err.message); });
      log::Printf("[per-route proxy] listening on {} → {}", p.addr, p.route->upstream);
      startListRefresh();  // this listener consults the lists as the main one does
      prp->server->Start();
      perRoutes_[p.addr] = std::move(prp);
    }
  }

  auto table = std::make_shared<appTable>();
  table->generation = bundle.Generation;
  // Bundles do not set the default route, so it is carried over from the table being replaced.
  table->defaultRoute = routes_.load()->defaultRoute;
  for (const auto& app : bundle.Apps) {
    // Apps with a port were handled above; the rest share the main listener and are told apart by
    // host name.
    if (app.ListenPort > 0) continue;
    auto route = newAppRoute(app);
    if (!route) {
      log::Printf("[inline-proxy] skipping app in bundle: {}", route.error().message);
      continue;
    }
    // If two apps claim the same host or alias, the one later in the bundle gets it.
    if (!(*route)->host.empty()) table->byHost[(*route)->host] = *route;
    for (const auto& alias : (*route)->aliases)
      if (!alias.empty()) table->byHost[alias] = *route;
  }
  routes_.store(std::shared_ptr<const appTable>(std::move(table)));
  // Comes after the table is stored, so readiness is not signalled before the bundle's routes can
  // be looked up.
  SignalReady();
}

void inlineProxy::StopListeners() {
  std::lock_guard lock(routeMu_);
  // The lock keeps a bundle from opening listeners during the shutdown. A bundle applied
  // afterwards opens its own again.
  for (auto& [addr, p] : perRoutes_) p->Shutdown();
  perRoutes_.clear();
}

std::vector<std::string> inlineProxy::ListenerAddresses() {
  std::lock_guard lock(routeMu_);
  std::vector<std::string> out;
  for (const auto& [addr, p] : perRoutes_) out.push_back(addr);
  return out;
}

// Takes the configured address, as ListenerAddresses returns it, and gives an empty string when no
// listener has it.
std::string inlineProxy::ListenerBoundAddress(const std::string& addr) {
  std::lock_guard lock(routeMu_);
  auto it = perRoutes_.find(addr);
  return it == perRoutes_.end() ? "" : it->second->server->BoundAddress();
}

}  // namespace quarn::agent
