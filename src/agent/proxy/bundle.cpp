#include "agent/proxy/bundle.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.h"

namespace quarn::agent {

namespace {

using json = nlohmann::json;

template <class T>
void getIf(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

std::string rawIf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->dump();
}

BundleApp appFromJSON(const json& j) {
  BundleApp a;
  getIf(j, "app_id", a.AppID);
  getIf(j, "listen_host", a.ListenHost);
  getIf(j, "listen_port", a.ListenPort);
  getIf(j, "aliases", a.Aliases);
  getIf(j, "upstream", a.Upstream);
  getIf(j, "mode", a.Mode);
  getIf(j, "body_limit_bytes", a.BodyLimit);
  getIf(j, "paranoia", a.Paranoia);
  getIf(j, "exclude_rules", a.ExcludeRules);
  a.RulesJSON = rawIf(j, "rules_json");
  getIf(j, "sensitivity", a.Sensitivity);
  getIf(j, "proxy_max_conns", a.ProxyMaxConns);
  getIf(j, "proxy_conn_wait_ms", a.ProxyConnWaitMs);
  getIf(j, "proxy_read_buf", a.ProxyReadBuf);
  getIf(j, "proxy_write_buf", a.ProxyWriteBuf);
  getIf(j, "fcgi_doc_root", a.FCGIDocRoot);
  getIf(j, "fcgi_index", a.FCGIIndex);
  return a;
}

void putRaw(json& j, const char* key, const std::string& raw) {
  if (raw.empty()) return;
  auto parsed = json::parse(raw, nullptr, false);
  if (!parsed.is_discarded()) j[key] = std::move(parsed);
}

json appToJSON(const BundleApp& a) {
  json j;
  j["app_id"] = a.AppID;
  j["listen_host"] = a.ListenHost;
  if (a.ListenPort) j["listen_port"] = a.ListenPort;
  if (!a.Aliases.empty()) j["aliases"] = a.Aliases;
  j["upstream"] = a.Upstream;
  j["mode"] = a.Mode;
  if (a.BodyLimit) j["body_limit_bytes"] = a.BodyLimit;
  if (a.Paranoia) j["paranoia"] = a.Paranoia;
  if (!a.ExcludeRules.empty()) j["exclude_rules"] = a.ExcludeRules;
  putRaw(j, "rules_json", a.RulesJSON);
  if (a.Sensitivity) j["sensitivity"] = a.Sensitivity;
  if (a.ProxyMaxConns) j["proxy_max_conns"] = a.ProxyMaxConns;
  if (a.ProxyConnWaitMs) j["proxy_conn_wait_ms"] = a.ProxyConnWaitMs;
  if (a.ProxyReadBuf) j["proxy_read_buf"] = a.ProxyReadBuf;
  if (a.ProxyWriteBuf) j["proxy_write_buf"] = a.ProxyWriteBuf;
  if (!a.FCGIDocRoot.empty()) j["fcgi_doc_root"] = a.FCGIDocRoot;
  if (!a.FCGIIndex.empty()) j["fcgi_index"] = a.FCGIIndex;
  return j;
}

// Bundles are applied one at a time, in the order they were accepted, on one task of their own:
// applied side by side, an older bundle could finish last and stay in force, and per-app
// executors built by one could be lost to the other.
struct bundleState {
  std::shared_mutex slotMu;
  std::optional<Bundle> last;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::function<void(const Bundle&)> observer;
  std::deque<std::function<void()>> jobs;
  bool running = false;  // a job is being run
  bool worker = false;   // the task that runs them exists

  void post(std::function<void()> job) {
    std::lock_guard lock(mu);
    jobs.push_back(std::move(job));
    if (!worker) {
      worker = true;
      std::thread([this] { run(); }).detach();
    }
    cv.notify_all();
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return !jobs.empty(); });
      auto job = std::move(jobs.front());
      jobs.pop_front();
      running = true;
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        log::Printf("[waf-agent] bundle not applied: {}", e.what());
      }
      lock.lock();
      running = false;
      cv.notify_all();
    }
  }

  void waitIdle() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return jobs.empty() && !running; });
  }

  // Hands the bundle to the observer of the time it is applied.
  void apply(Bundle b) {
    post([this, b = std::move(b)] {
      std::function<void(const Bundle&)> fn;
      {
        std::lock_guard lock(mu);
        fn = observer;
      }
      if (fn) fn(b);
    });
  }
};

bundleState& state() {
  static auto* s = new bundleState;  // its task runs for the life of the process
  return *s;
}

}  // namespace

Result<Bundle> ParseBundleJSON(std::string_view text) {
  try {
    json j = json::parse(text);
    if (!j.is_object()) return Fail("bundle: not a JSON object");
    Bundle b;
    getIf(j, "agent_id", b.AgentID);
    getIf(j, "project_id", b.ProjectID);
    getIf(j, "generation", b.Generation);
    if (auto it = j.find("apps"); it != j.end() && it->is_array())
      for (const auto& a : *it) b.Apps.push_back(appFromJSON(a));
    b.RulesJSON = rawIf(j, "rules_json");
    getIf(j, "sensitivity", b.Sensitivity);
    getIf(j, "good_bot_cidrs", b.GoodBotCIDRs);
    if (auto it = j.find("unblock_entries"); it != j.end() && it->is_array()) {
      for (const auto& e : *it) {
        UnblockEntry u;
        getIf(e, "type", u.Type);
        getIf(e, "scope", u.Scope);
        getIf(e, "key", u.Key);
        b.UnblockEntries.push_back(std::move(u));
      }
    }
    getIf(j, "management_only", b.ManagementOnly);
    return b;
  } catch (const std::exception& e) {
    return Fail(std::string("bundle: ") + e.what());
  }
}

std::string EncodeBundleJSON(const Bundle& b) {
  json j;
  j["agent_id"] = b.AgentID;
  if (!b.ProjectID.empty()) j["project_id"] = b.ProjectID;
  j["generation"] = b.Generation;
  j["apps"] = json::array();
  for (const auto& a : b.Apps) j["apps"].push_back(appToJSON(a));
  putRaw(j, "rules_json", b.RulesJSON);
  if (b.Sensitivity) j["sensitivity"] = b.Sensitivity;
  if (!b.GoodBotCIDRs.empty()) j["good_bot_cidrs"] = b.GoodBotCIDRs;
  if (!b.UnblockEntries.empty()) {
    j["unblock_entries"] = json::array();
    for (const auto& u : b.UnblockEntries) {
      json e;
      e["type"] = u.Type;
      if (!u.Scope.empty()) e["scope"] = u.Scope;
      e["key"] = u.Key;
      j["unblock_entries"].push_back(std::move(e));
    }
  }
  if (b.ManagementOnly) j["management_only"] = true;
  return j.dump();
}

std::optional<Bundle> LastBundle() {
  auto& s = state();
  std::shared_lock lock(s.slotMu);
  return s.last;
}

std::string LastBundleJSON() {
  auto b = LastBundle();
  return b ? EncodeBundleJSON(*b) : std::string();
}

bool StoreBundle(Bundle b) {
  auto& s = state();
  if (!b.ManagementOnly) {
    std::unique_lock lock(s.slotMu);
    // A bundle older than the one in force is stale (an "init-" overtaken by a "push-"): applying
    // it would step the proxy back to settings the server has since replaced.
    if (s.last && s.last->AgentID == b.AgentID && b.Generation < s.last->Generation) return false;
    s.last = b;
  }
  // Unblock documents carry no configuration: applied, never kept as the last bundle.
  s.apply(std::move(b));
  return true;
}

void registerBundleObserver(std::function<void(const Bundle&)> fn) {
  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    s.observer = fn;
  }
  auto last = LastBundle();
  if (!fn || !last) return;
  // Replayed behind the bundles already waiting, so nothing newer is overtaken.
  s.post([fn, b = std::move(*last)] { fn(b); });
}

void WaitBundlesApplied() { state().waitIdle(); }

void resetBundleState() {
  auto& s = state();
  s.waitIdle();
  {
    std::unique_lock lock(s.slotMu);
    s.last.reset();
  }
  std::lock_guard lock(s.mu);
  s.observer = nullptr;
}

}  // namespace quarn::agent
