#pragma once
// Who the client is, and what the upstream is told about it. The forwarding headers are
// believed only from trusted proxies (the pipeline's rule), so a client cannot pick the address
// that reputation, challenges and the upstream see.
#include <optional>
#include <string>
#include <vector>

#include "agent/proxy/upstream_client.h"
#include "common/ip.h"
#include "net/http.h"

namespace quarn::agent {

// The client address by the pipeline's trusted-proxy rule; "0.0.0.0" when the connection has
// no IP address.
std::string proxyClientIP(const net::HttpRequest& req, const std::vector<common::IPNetwork>& trustedProxies);

// What the proxy changes in a request it forwards.
struct forwardParts {
  std::string method;
  std::string target;  // as received
  std::string body;    // after the field rules
  std::string host;    // the upstream's Host
  std::optional<std::string> contentType;  // replaces the client's (a body rewritten by field rules)
  bool dropContentEncoding = false;        // the body was inflated to be judged
};
// The request the upstream gets: the client's headers with these changes and the forwarding
// headers below.
upstreamRequest upstreamRequestFor(const net::HttpRequest& req, forwardParts parts, const std::string& clientIP,
                                   const std::vector<common::IPNetwork>& trustedProxies);

// X-Real-IP, X-Forwarded-For, X-Forwarded-Host and X-Forwarded-Proto for the upstream request.
// The client's X-Forwarded-For chain is kept only when the peer is a trusted proxy.
void setForwardedHeaders(net::HeaderList& headers, const net::HttpRequest& req, const std::string& clientIP,
                         const std::vector<common::IPNetwork>& trustedProxies, bool tls);

}  // namespace quarn::agent
