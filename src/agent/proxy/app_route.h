#pragma once
// Applications behind the inline proxy: one bundle entry, the route built from it, and the
// immutable host table that requests look routes up in.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/fastcgi/fastcgi_client.h"
#include "agent/proxy/upstream_client.h"
#include "common/error.h"

namespace quarn::agent {

struct BundleApp {
  std::string AppID;
  std::string ListenHost;
  int64_t ListenPort = 0;
  std::vector<std::string> Aliases;
  std::string Upstream;
  std::string Mode;
  int64_t BodyLimit = 0;
  int64_t Paranoia = 0;
  std::vector<std::string> ExcludeRules;
  std::string RulesJSON;  // raw JSON document; empty: none
  int64_t Sensitivity = 0;
  int64_t ProxyMaxConns = 0;
  int64_t ProxyConnWaitMs = 0;
  int64_t ProxyReadBuf = 0;
  int64_t ProxyWriteBuf = 0;
  std::string FCGIDocRoot;
  std::string FCGIIndex;
};

struct upstreamURL {
  std::string scheme;
  std::string host;  // host[:port] as written
};

struct appRoute {
  std::string appID;
  std::string host;
  std::vector<std::string> aliases;
  std::string upstream;
  upstreamURL url;
  std::shared_ptr<upstreamClient> client;  // HTTP, HTTPS and unix-socket routes
  std::shared_ptr<FCGIPool> fcgi;          // FastCGI routes
  std::string mode;                        // "block" or "monitor"
  std::optional<std::string> rulesJSON;
};

struct appTable {
  std::map<std::string, std::shared_ptr<const appRoute>, std::less<>> byHost;
  std::shared_ptr<const appRoute> defaultRoute;
  int64_t generation = 0;

  // Lower-cased, cut before the first ":"; an exact entry, else the default route (maybe none).
  std::shared_ptr<const appRoute> lookupRoute(std::string_view host) const;
};

inline constexpr int kDefaultProxyMaxConns = 512;

Result<std::shared_ptr<const appRoute>> newAppRoute(const BundleApp& app);
// "unix:/p:" and "http(s)://unix:/p:/" name the socket "/p".
std::pair<std::string, bool> parseUnixSocketUpstream(std::string_view upstream);
std::vector<std::string> lowerAll(const std::vector<std::string>& texts);

}  // namespace quarn::agent
