// The inline proxy reading a request: the bytes as its listener reads them, then everything the
// proxy does with the request before an upstream sees it (route, client address, content
// decoding, field rules, previews, the analysis input, the block page), and the request it
// would forward, read back as the upstream would read it.
//
// First input byte: the peer (untrusted, trusted proxy, IPv4-mapped trusted proxy, unix socket).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/proxy/client_address.h"
#include "agent/service/decision_queue.h"
#include "agent/proxy/inline_proxy.h"
#include "agent/proxy/upstream_client.h"
#include "common/log.h"
#include "common/unicode.h"
#include "engine/rules/path_exceptions.h"
#include "engine/rules/rules_document.h"
#include "net/http_server.h"

namespace {

using namespace quarn;
using namespace quarn::agent;

constexpr size_t kBodyLimit = 1 << 20;  // the listener's own limit is larger than any input here

const std::string kKey(64, 'a');

engine::PathFieldRule rule(std::string field, std::string action, std::string source = "") {
  engine::PathFieldRule r;
  r.Field = std::move(field);
  r.Action = std::move(action);
  r.Source = std::move(source);
  r.AESKey = kKey;
  return r;
}

struct harness {
  std::shared_ptr<inlineProxy> proxy;
  std::vector<common::IPNetwork> trusted = {*common::ParseCIDR("10.0.0.0/8"), *common::ParseCIDR("::1/128")};

  harness() {
    log::SetSink([](std::string_view) {});  // a line per blocked request would be most of the time spent
    AnalyzeConfig cfg;
    engine::PathExceptionConfig ex;
    ex.Path = "/";
    ex.FieldRules = {rule("card", "decrypt_aes"), rule("ssn", "encrypt_aes"), rule("password", "mask"),
                     rule("token", "mask", "json"), rule("file", "decrypt_aes", "multipart")};
    cfg.PathExceptions = {ex};
    engine::PreparePathExceptions(cfg.PathExceptions);
    // Every request is blocked, so nothing leaves the process; the analysis input is read whole.
    auto exec = std::make_shared<const localExecutor>(
        std::move(cfg), std::nullopt,
        [](const domain::Context&, const domain::IncomingRequest& in, const AnalyzeConfig&) {
          domain::AnalysisResult r;
          r.Action = "block";
          r.Score = static_cast<int64_t>(in.Body.size() + in.URI.size());
          for (const auto& [name, values] : in.Headers) r.Score += static_cast<int64_t>(values.size());
          r.Categories = {"Fuzz"};
          r.Message = in.UserAgent;
          return r;
        });
    inlineProxyOptions o;
    o.startRefresh = false;
    o.registerObserver = false;
    o.trustedProxies = trusted;
    o.challenge.handleChallengeVerify = [](const net::HttpRequest&, net::HttpResponse& resp,
                                           const engine::ChallengeConfig*, std::string_view) { resp.status = 204; };
    auto p = newInlineProxy({}, "http://upstream.example:8080", exec, "", "", o);
    if (!p) std::abort();
    proxy = *p;
  }
};

net::Peer peerFor(uint8_t b) {
  net::Peer p;
  switch (b % 4) {
    case 0: p.address = "198.51.100.7:40000"; break;
    case 1: p.address = "10.0.0.5:40000"; break;
    case 2: p.address = "[::ffff:10.0.0.5]:40000"; break;
    default: p.unixSocket = true; break;
  }
  return p;
}

size_t headerCount(const net::HeaderList& h, std::string_view name) {
  size_t n = 0;
  for (const auto& [k, v] : h) n += common::EqualFoldASCII(k, name) ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static harness h;
  if (size < 1) return 0;
  std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto req = net::ParseRequest(wire, kBodyLimit, peerFor(data[0]));
  if (!req) return 0;

  net::HttpResponse resp;
  h.proxy->Handle(*req, resp);
  if (resp.status < 200 || resp.status > 599) std::abort();
  while (DecisionQueue().TryPop()) {
  }

  // The request as it would be forwarded must read back as one request with the body it was
  // given and the upstream's Host: no header of the client's can change its framing.
  std::string clientIP = proxyClientIP(*req, h.trusted);
  forwardParts parts;
  parts.method = req->method.empty() ? "GET" : req->method;
  parts.target = req->target.empty() ? "/" : req->target;
  parts.body = req->body;
  parts.host = "upstream.example:8080";
  auto up = upstreamRequestFor(*req, std::move(parts), clientIP, h.trusted);
  std::string body = up.body;
  upstreamClientOptions opts;
  auto sent = net::ParseRequest(upstreamRequestWire(std::move(up), opts), kBodyLimit + 1024);
  if (!sent) std::abort();
  if (sent->body != body) std::abort();
  if (sent->target != originFormTarget(req->target.empty() ? "/" : req->target)) std::abort();
  if (headerCount(sent->headers, "Host") != 1 || sent->Header("Host") != "upstream.example:8080") std::abort();
  if (headerCount(sent->headers, "Transfer-Encoding") != 0) std::abort();
  if (sent->Header("X-Real-IP") != clientIP) std::abort();
  return 0;
}
