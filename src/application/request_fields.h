#pragma once
// Reading a request for the policy stages: header values, the client address, the block key and
// named fields of the body, query or headers.
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.h"
#include "domain/types.h"

namespace quarn::application {

// The first value of a header: canonical form first, then a case-insensitive scan; empty when
// absent.
std::string getHeaderValue(const domain::HeaderMap& headers, std::string_view name);

// The client address. X-Forwarded-For (walked from the right, skipping trusted proxies) and then
// X-Real-IP count only when the immediate peer lies in a trusted network; otherwise the peer.
std::string clientIPForGeo(const domain::IncomingRequest& req, const std::vector<common::IPNetwork>& trustedProxies);

// The key of a request for the flood counters and the block store: one element per key field,
// joined with NUL. "remote_addr" is the client address without its port.
std::string blockPolicyKey(const domain::IncomingRequest& req, const std::vector<std::string>& keyFields,
                           const std::vector<common::IPNetwork>& trustedProxies = {});

// False for a key that names nobody (every element empty): such clients must not share a block.
bool blockKeyUsable(std::string_view key);

// Source "body.json", "form", "query", "header" or "any" (all four in that order).
std::string extractBodyField(const domain::IncomingRequest& req, std::string_view field, std::string_view source);

}  // namespace quarn::application
