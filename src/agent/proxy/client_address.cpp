/*
 * Works out which client a request comes from and builds the request sent upstream. The caller
 * passes the address from proxyClientIP to upstreamRequestFor, which copies the headers, replaces
 * those the proxy decides and lets setForwardedHeaders add the client's details. The trusted proxy
 * list is used both for finding the address and for keeping an earlier forwarding chain.
 */
#include "agent/proxy/client_address.h"

#include "application/request_fields.h"
#include "common/unicode.h"
#include "geo/address.h"

namespace quarn::agent {

namespace {

bool peerTrusted(const net::HttpRequest& req, const std::vector<common::IPNetwork>& trusted) {
  // With no list, or a peer address that does not parse, the peer is not trusted.
  if (trusted.empty()) return false;
  auto ip = common::ParseIP(geo::ParseClientIP(req.peer.address));
  if (!ip) return false;
  for (const auto& n : trusted)
    if (n.Contains(*ip)) return true;
  return false;
}

void setHeader(net::HeaderList& headers, std::string_view name, std::string value) {
  // Removes every copy in any letter case first, so a value sent by the client cannot remain
  // beside the proxy's.
  std::erase_if(headers, [&](const auto& h) { return common::EqualFoldASCII(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

std::string proxyClientIP(const net::HttpRequest& req, const std::vector<common::IPNetwork>& trustedProxies) {
  domain::IncomingRequest in;
  in.RemoteAddr = req.peer.address;
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    auto v = req.Header(name);
    if (!v.empty()) in.Headers[std::string(name)].emplace_back(v);
  }
  // Both headers are handed over whoever the peer is; the trusted list goes along for weighing
  // them.
  std::string ip = application::clientIPForGeo(in, trustedProxies);
  return ip.empty() ? "0.0.0.0" : ip;
}

upstreamRequest upstreamRequestFor(const net::HttpRequest& req, forwardParts parts, const std::string& clientIP,
                                   const std::vector<common::IPNetwork>& trustedProxies) {
  auto named = [](std::string_view name) {
    return [name](const auto& h) { return common::EqualFoldASCII(h.first, name); };
  };
  upstreamRequest up;
  up.method = std::move(parts.method);
  up.target = std::move(parts.target);
  up.headers = req.headers;
  if (parts.dropContentEncoding) std::erase_if(up.headers, named("Content-Encoding"));
  up.body = std::move(parts.body);
  // A new content type applies only when there is a body; otherwise the request's own stays.
  if (parts.contentType && !up.body.empty()) {
    std::erase_if(up.headers, named("Content-Type"));
    up.headers.emplace_back("Content-Type", std::move(*parts.contentType));
  }
  std::erase_if(up.headers, named("Host"));
  up.headers.emplace_back("Host", std::move(parts.host));
  setForwardedHeaders(up.headers, req, clientIP, trustedProxies, false);
  return up;
}

void setForwardedHeaders(net::HeaderList& headers, const net::HttpRequest& req, const std::string& clientIP,
                         const std::vector<common::IPNetwork>& trustedProxies, bool tls) {
  std::string xff = clientIP;
  // With a prior "A, B" and client C, a trusted peer gives "A, B, C"; any other peer gives just
  // "C".
  if (peerTrusted(req, trustedProxies)) {
    auto prior = req.Header("X-Forwarded-For");
    if (!prior.empty()) xff = std::string(prior) + ", " + clientIP;
  }
  setHeader(headers, "X-Real-IP", clientIP);
  setHeader(headers, "X-Forwarded-For", std::move(xff));
  // Read from the original request, since the outgoing Host may already name the upstream.
  setHeader(headers, "X-Forwarded-Host", std::string(req.Header("Host")));
  setHeader(headers, "X-Forwarded-Proto", tls ? "https" : "http");
}

}  // namespace quarn::agent
