// The gate before "/api/ebpf": who may call, which Host names pass, and which writes must be
// declared JSON. The same table runs against the real listeners in firewall_api_kernel_test.
#include <gtest/gtest.h>

#include "agent/service/local_api_gate.h"

namespace quarn::agent {
namespace {

// Differs from 0 and 65534, which the table uses for root and for another user.
constexpr uid_t kOwn = 1234;

// Signed and wider than uid_t, so that -1 can stand for a peer whose user is not known.
net::Peer unixPeer(int64_t uid) {
  net::Peer p;
  p.unixSocket = true;
  p.uid = uid;
  return p;
}

// Both addresses carry a port. The local one is where the connection arrived, and it matters when
// a Host header names the listening address.
net::Peer tcpPeer(std::string address, std::string local = "127.0.0.1:18089") {
  net::Peer p;
  p.address = std::move(address);
  p.localAddress = std::move(local);
  return p;
}

// One request and the answer expected from the gate; a null pointer leaves the header out, while
// an empty string sends it empty.
struct GateCase {
  const char* name;
  net::Peer peer;
  const char* host;  // nullptr: no Host header
  const char* method;
  const char* contentType;
  const char* body;
  int want;  // 0: admitted
};

TEST(LocalAPIGate, Table) {
  // The gate's own user, one listed network and one extra host name, on which the table's cases
  // rest.
  LocalAPIGate gate({kOwn, {*common::ParseCIDR("192.0.2.0/24")}, {"agent.internal"}});
  const GateCase cases[] = {
      {"root on the socket", unixPeer(0), "localhost", "GET", nullptr, "", 0},
      {"own user on the socket", unixPeer(kOwn), "localhost", "GET", nullptr, "", 0},
      {"other user on the socket", unixPeer(65534), "localhost", "GET", nullptr, "", 403},
      {"unknown user on the socket", unixPeer(-1), "localhost", "GET", nullptr, "", 403},
      {"socket needs no Host", unixPeer(0), nullptr, "GET", nullptr, "", 0},
      {"loopback v4", tcpPeer("127.0.0.1:5555"), "127.0.0.1:18089", "GET", nullptr, "", 0},
      {"loopback v6", tcpPeer("[::1]:5555", "::1:18089"), "[::1]:18089", "GET", nullptr, "", 0},
      {"loopback mapped", tcpPeer("[::ffff:127.0.0.1]:5555"), "localhost", "GET", nullptr, "", 0},
      {"localhost any case, trailing dot", tcpPeer("127.0.0.1:5555"), "LocalHost.:18089", "GET", nullptr, "", 0},
      {"other loopback address", tcpPeer("127.0.0.1:5555"), "127.1.2.3", "GET", nullptr, "", 0},
      {"rebound name", tcpPeer("127.0.0.1:5555"), "attacker.example:18089", "GET", nullptr, "", 403},
      {"localhost as a subdomain", tcpPeer("127.0.0.1:5555"), "localhost.attacker.example", "GET", nullptr, "", 403},
      {"no Host on TCP", tcpPeer("127.0.0.1:5555"), nullptr, "GET", nullptr, "", 403},
      {"empty Host on TCP", tcpPeer("127.0.0.1:5555"), "", "GET", nullptr, "", 403},
      {"listed network, own address", tcpPeer("192.0.2.2:5555", "192.0.2.1:18089"), "192.0.2.1:18089", "GET", nullptr,
       "", 0},
      {"listed network, listen name", tcpPeer("192.0.2.2:5555", "192.0.2.1:18089"), "agent.internal", "GET", nullptr,
       "", 0},
      {"listed network, other address", tcpPeer("192.0.2.2:5555", "192.0.2.1:18089"), "192.0.2.3", "GET", nullptr,
       "", 403},
      {"unlisted network", tcpPeer("198.51.100.2:5555", "198.51.100.1:18089"), "198.51.100.1:18089", "GET", nullptr,
       "", 403},
      {"no peer address", tcpPeer(""), "localhost", "GET", nullptr, "", 403},
      {"JSON write", unixPeer(0), "localhost", "POST", "application/json", "{}", 0},
      {"JSON write with parameters", unixPeer(0), "localhost", "PUT", " Application/JSON ; charset=utf-8", "{}", 0},
      {"text/plain write", unixPeer(0), "localhost", "POST", "text/plain", "{}", 415},
      {"form write", tcpPeer("127.0.0.1:5555"), "localhost", "DELETE", "application/x-www-form-urlencoded", "a=b",
       415},
      {"write without a type", unixPeer(0), "localhost", "POST", nullptr, "{}", 415},
      {"write without a body", unixPeer(0), "localhost", "DELETE", nullptr, "", 0},
      {"read with a body", unixPeer(0), "localhost", "GET", "text/plain", "x", 0},
      {"refusal before the type", unixPeer(65534), "localhost", "POST", "text/plain", "{}", 403},
  };
  for (const auto& c : cases) {
    net::HttpRequest req;
    req.method = c.method;
    req.target = "/api/ebpf/allowlist";
    req.peer = c.peer;
    req.body = c.body;
    if (c.host) req.headers.emplace_back("Host", c.host);
    if (c.contentType) req.headers.emplace_back("Content-Type", c.contentType);
    net::HttpResponse resp;
    bool admitted = gate.Admit(req, resp);
    EXPECT_EQ(admitted, c.want == 0) << c.name;
    // The gate's answer is compared for refusals only; an admitted request leaves resp unchecked.
    if (c.want == 0) continue;
    EXPECT_EQ(resp.status, c.want) << c.name;
    EXPECT_EQ(net::HeaderValue(resp.headers, "Content-Type"), "application/json") << c.name;
    // The 403 text is the same whichever check refused, so it does not tell the caller whether the
    // user, the network or the Host was at fault.
    EXPECT_EQ(resp.body, c.want == 403 ? R"({"error":"forbidden"})"
                                       : R"({"error":"unsupported media type: send application/json"})")
        << c.name;
  }
}

// Covers matches a plain prefix after percent-decoding: "%65" is "e", so "/api/%65bpf/status"
// counts. No segment boundary is needed, so "/api/ebpfx" counts too, while the case of letters
// matters and "/API/ebpf" does not.
TEST(LocalAPIGate, CoversEveryPathUnderThePrefix) {
  for (const char* path : {"/api/ebpf", "/api/ebpf/status", "/api/ebpf/trace/events", "/api/ebpf/stream",
                           "/api/%65bpf/status", "/api/ebpfx"}) {
    EXPECT_TRUE(LocalAPIGate::Covers(path)) << path;
  }
  for (const char* path : {"/healthz", "/v1/analyze", "/internal/config", "/api/ebp", "/API/ebpf"}) {
    EXPECT_FALSE(LocalAPIGate::Covers(path)) << path;
  }
}

TEST(LocalAPIGate, NetworkSetting) {
  // Commas and blanks both separate, even mixed, and empty items are dropped, so this gives three
  // networks. A bare IPv4 address becomes a /32.
  auto nets = ParseNetworkList(" 10.0.0.0/8, 192.0.2.7 2001:db8::/32,,");
  ASSERT_TRUE(nets) << nets.error().message;
  ASSERT_EQ(nets->size(), 3u);
  EXPECT_EQ((*nets)[1].ToString(), "192.0.2.7/32");
  // An empty setting is valid and lists no network.
  EXPECT_TRUE(ParseNetworkList("")->empty());
  // A prefix above 32 bits, a host name and text after a valid network are all refused. The
  // semicolon is no separator, so the error quotes the whole item.
  for (const char* bad : {"10.0.0.0/33", "example.com", "10.0.0.0/8;rm"}) {
    auto r = ParseNetworkList(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid network " + std::string(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarn::agent
