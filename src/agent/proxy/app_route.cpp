/*
 * Builds the route of each proxied application from its bundle entry and finds a route by request
 * host. newAppRoute sorts the upstream text into three kinds, FastCGI, Unix socket or HTTP URL, in
 * that order, and gives the route either a FastCGI pool or an HTTP client. Names are lower-cased
 * both when a route is built and when one is looked up, so that hosts match without regard to
 * case.
 */
#include "agent/proxy/app_route.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/unicode.h"

namespace quarn::agent {

namespace {

// Only quotes and backslashes are escaped; other bytes, line breaks included, go into the message
// as they are.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string_view trimRight(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

std::shared_ptr<const appRoute> appTable::lookupRoute(std::string_view host) const {
  // The port is cut off before the search: "Example.com:8080" looks up "example.com". The keys of
  // byHost must therefore be lower-case and without a port.
  std::string key = common::ToLowerASCII(host.substr(0, host.find(':')));
  if (auto it = byHost.find(key); it != byHost.end()) return it->second;
  return defaultRoute;
}

std::pair<std::string, bool> parseUnixSocketUpstream(std::string_view up) {
  if (up.starts_with("unix:")) {
    auto path = trimRight(up.substr(5), ":");
    if (!path.empty()) return {std::string(path), true};
    return {"", false};
  }
  for (std::string_view prefix : {std::string_view("http://unix:"), std::string_view("https://unix:")}) {
    if (up.starts_with(prefix)) {
      auto path = trimRight(up.substr(prefix.size()), ":/");
      if (!path.empty()) return {std::string(path), true};
      return {"", false};
    }
  }
  return {"", false};
}

std::vector<std::string> lowerAll(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(common::ToLowerASCII(t));
  return out;
}

Result<std::shared_ptr<const appRoute>> newAppRoute(const BundleApp& app) {
  std::string up(common::TrimSpace(app.Upstream));
  if (up.empty()) return Fail(fmt::format("app {}: empty upstream", quote(app.AppID)));
  auto route = std::make_shared<appRoute>();
  route->appID = app.AppID;
  route->host = common::ToLowerASCII(app.ListenHost);
  route->aliases = lowerAll(app.Aliases);
  route->upstream = up;
  std::string mode = common::ToLowerASCII(common::TrimSpace(app.Mode));
  // Anything but "monitor" blocks, so an empty or mistyped mode gives the stricter behaviour.
  route->mode = mode == "monitor" ? "monitor" : "block";
  if (!app.RulesJSON.empty()) route->rulesJSON = app.RulesJSON;
  // Capped at 1,048,576 while still 64 bits wide, so the cast to int cannot overflow. Zero or less
  // selects the default.
  int maxConns = app.ProxyMaxConns > 0 ? static_cast<int>(std::min<int64_t>(app.ProxyMaxConns, 1 << 20))
                                       : kDefaultProxyMaxConns;

  if (up.starts_with("fcgi:")) {
    auto pool = ParseFCGIUpstream(up, app.FCGIDocRoot, app.FCGIIndex, maxConns);
    if (!pool) return Fail(fmt::format("app {}: {}", quote(app.AppID), pool.error().message));
    route->fcgi = std::shared_ptr<FCGIPool>(std::move(*pool));
    // A FastCGI route ends here with its url and client left unset.
    return std::shared_ptr<const appRoute>(std::move(route));
  }

  upstreamClientOptions opts;
  opts.maxConns = maxConns;
  // Zero or negative settings leave the client's own defaults in place.
  if (app.ProxyConnWaitMs > 0) opts.connWait = std::chrono::milliseconds(app.ProxyConnWaitMs);
  if (app.ProxyReadBuf > 0) opts.readBuf = static_cast<size_t>(app.ProxyReadBuf);
  if (app.ProxyWriteBuf > 0) opts.writeBuf = static_cast<size_t>(app.ProxyWriteBuf);

  if (auto [path, isUnix] = parseUnixSocketUpstream(up); isUnix) {
    // The socket path decides where to connect; "localhost" only fills the places where a host
    // name is needed.
    route->url = {"http", "localhost"};
    opts.unixPath = path;
    opts.host = "localhost";
  } else {
    auto parsed = boost::urls::parse_uri_reference(up);
    if (!parsed)
      return Fail(fmt::format("app {}: parse upstream {}: {}", quote(app.AppID), quote(up), parsed.error().message()));
    // The parser also accepts relative references: "backend" parses with an empty scheme and is
    // refused by the check below.
    std::string scheme = common::ToLowerASCII(std::string_view(parsed->scheme()));
    if (scheme != "http" && scheme != "https")
      return Fail(fmt::format("app {}: upstream scheme must be http or https (or unix:/path), got {}",
                              quote(app.AppID), quote(scheme)));
    std::string host(parsed->encoded_host_and_port());
    route->url = {scheme, host};
    opts.tls = scheme == "https";
    // The dial address: the URL's host with the scheme's port added when it names none.
    std::string hostOnly(parsed->encoded_host());
    if (parsed->host_type() == boost::urls::host_type::ipv6) {
      // An IPv6 host loses its brackets for dialling, "[::1]" becoming "::1", while route->url
      // keeps them.
      hostOnly = hostOnly.substr(1, hostOnly.size() - 2);
    }
    opts.host = hostOnly;
    opts.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                               : (opts.tls ? "443" : "80");
  }
  route->client = std::make_shared<upstreamClient>(std::move(opts));
  return std::shared_ptr<const appRoute>(std::move(route));
}

}  // namespace quarn::agent
