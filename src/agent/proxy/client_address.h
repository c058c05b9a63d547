#pragma once
// Who the client is, and what the upstream is told about it. The forwarding headers are
// believed only from trusted proxies (the pipeline's rule), so a client cannot pick the address
// that reputation, challenges and the upstream see.
#include <string>
#include <vector>

#include "common/ip.h"
#include "net/http.h"

namespace quarn::agent {

// The client address by the pipeline's trusted-proxy rule; "0.0.0.0" when the connection has
// no IP address.
std::string proxyClientIP(const net::HttpRequest& req, const std::vector<common::IPNetwork>& trustedProxies);

// X-Real-IP, X-Forwarded-For, X-Forwarded-Host and X-Forwarded-Proto for the upstream request.
// The client's X-Forwarded-For chain is kept only when the peer is a trusted proxy.
void setForwardedHeaders(net::HeaderList& headers, const net::HttpRequest& req, const std::string& clientIP,
                         const std::vector<common::IPNetwork>& trustedProxies, bool tls);

}  // namespace quarn::agent
