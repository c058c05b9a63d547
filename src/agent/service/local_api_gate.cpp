/*
 * Decides whether a request may reach the agent's local API. Admit first checks who is connecting,
 * then for TCP which host the request names, then whether a write with a body declares JSON; the
 * first check that fails fills the response and ends the request. ParseNetworkList turns
 * configured text into the kind of network list that the peer check reads. The gate changes
 * nothing of its own while admitting, and leaves the response untouched when it lets a request
 * pass.
 */
#include "agent/service/local_api_gate.h"

#include "agent/service/text_helpers.h"
#include "common/unicode.h"
#include "common/url.h"

namespace quarn::agent {
namespace {

constexpr std::string_view kPrefix = "/api/ebpf";

std::optional<common::IPAddress> hostAddress(std::string_view hostPort) {
  auto hp = common::SplitHostPort(hostPort);
  return common::ParseIP(hp.host);
}

// "127.0.0.1:18089" or "::1:18089" (the server writes local IPv6 addresses without brackets).
std::optional<common::IPAddress> localAddress(std::string_view local) {
  // The last colon separates the port, so "::1:18089" splits into "::1" and "18089". Brackets,
  // when present, are stripped before the parse.
  auto colon = local.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = local.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return common::ParseIP(host);
}

// An empty method counts as a read.
bool isRead(std::string_view method) { return method.empty() || method == "GET" || method == "HEAD" || method == "OPTIONS"; }

void refuse(net::HttpResponse& resp, int status, std::string body) {
  resp.status = status;
  // Drops headers and any stream set earlier so that the refusal goes out alone; Content-Type must
  // therefore be set after the clear.
  resp.headers.clear();
  resp.SetHeader("Content-Type", "application/json");
  resp.body = std::move(body);
  resp.stream = nullptr;
}

}  // namespace

bool localPeerAllowed(const net::Peer& peer, uid_t ownUID, const std::vector<common::IPNetwork>& networks) {
  // The sign is tested before the cast because -1 would become the largest uid_t and could equal
  // another uid. Networks play no part on the unix socket.
  if (peer.unixSocket) return peer.uid == 0 || (peer.uid >= 0 && static_cast<uid_t>(peer.uid) == ownUID);
  auto ip = hostAddress(peer.address);
  if (!ip) return false;
  if (ip->IsLoopback()) return true;
  for (const auto& n : networks) {
    if (n.Contains(*ip)) return true;
  }
  return false;
}

Result<std::vector<common::IPNetwork>> ParseNetworkList(std::string_view list) {
  std::vector<common::IPNetwork> out;
  size_t i = 0;
  while (i < list.size()) {
    // In "a, b" the comma ends "a" and the blank after it yields an empty entry, which is skipped,
    // so runs of separators do no harm. An empty list succeeds with no networks.
    size_t end = list.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(i, end - i);
    i = end + 1;
    if (entry.empty()) continue;
    auto net = common::ParseCIDROrIP(entry);
    if (!net) return Fail("invalid network " + std::string(entry));
    out.push_back(*net);
  }
  return out;
}

bool LocalAPIGate::Covers(std::string_view path) {
  // Checking the decoded form too means "/api/%65bpf" is covered like the plain spelling.
  return path.starts_with(kPrefix) || common::PathUnescapeOrKeep(path).starts_with(kPrefix);
}

bool LocalAPIGate::hostNamesUs(const net::HttpRequest& req) const {
  if (!net::HasHeader(req.headers, "Host")) return false;
  auto hp = common::SplitHostPort(common::TrimSpace(req.Header("Host")));
  std::string host = common::ToLowerASCII(hp.host);
  // Drops the root dot of a fully qualified name, so "localhost." matches "localhost".
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  if (host == "localhost") return true;
  if (auto ip = common::ParseIP(host)) {
    if (ip->IsLoopback()) return true;
    auto local = localAddress(req.peer.localAddress);
    // Unmap puts an IPv4-mapped IPv6 address and its plain IPv4 form on the same footing, as
    // either side may use either.
    if (local && local->Unmap() == ip->Unmap()) return true;
  }
  for (const auto& name : options_.listenHosts) {
    if (common::EqualFoldASCII(name, host)) return true;
  }
  return false;
}

bool LocalAPIGate::Admit(const net::HttpRequest& req, net::HttpResponse& resp) const {
  bool allowed = localPeerAllowed(req.peer, options_.ownUID, options_.allowedNetworks);
  // browsers reach TCP listeners only, and name the site they think they are on
  if (allowed && !req.peer.unixSocket) allowed = hostNamesUs(req);
  if (!allowed) {
    refuse(resp, 403, R"({"error":"forbidden"})");
    return false;
  }
  // Parameters after ";" do not matter to this test, as normalizeContentType cuts them. A write
  // without a body needs no content type.
  if (!isRead(req.method) && !req.body.empty() && normalizeContentType(req.Header("Content-Type")) != "json") {
    refuse(resp, 415, R"({"error":"unsupported media type: send application/json"})");
    return false;
  }
  return true;
}

}  // namespace quarn::agent
