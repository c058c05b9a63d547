/*
 * Turns the configured CORS settings into a checked policy and puts the CORS and security headers
 * on responses. ApplySecurityMiddleware builds the policy through NewCORSPolicy, which parses the
 * origin list once, and moves it into the step that CORS returns. At request time that step asks
 * Allows, which compares strings, so a bad setting shows up as an error at installation and not in
 * a request. Both sides are lower-cased first, which lets the comparison be exact.
 */
#include "api/middleware/security.h"

#include <cctype>
#include <optional>

#include "common/log.h"
#include "common/unicode.h"

namespace quarn::api {
namespace {

std::string_view trimHeaderSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool isHostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

// Dot-separated labels, none empty.
bool validHostName(std::string_view h) {
  if (h.empty() || h.front() == '.' || h.back() == '.' || h.find("..") != std::string_view::npos) return false;
  for (char c : h)
    if (!isHostChar(c)) return false;
  return true;
}

// The three parts joined give an origin again; host keeps the brackets of an IPv6 address and the
// "*." of a wildcard.
struct Origin {
  std::string scheme;  // "http://" or "https://"
  std::string host;
  std::string port;  // ":8080" or empty
};

// "scheme://host[:port]" with an optional "/" after it; lower-cased.
std::optional<Origin> parseOrigin(std::string_view text, bool allowWildcard) {
  std::string s = common::ToLowerASCII(text);
  Origin o;
  for (const char* scheme : {"http://", "https://"}) {
    if (s.starts_with(scheme)) o.scheme = scheme;
  }
  if (o.scheme.empty()) return std::nullopt;
  std::string_view rest = std::string_view(s).substr(o.scheme.size());
  // One closing slash is dropped; a path is refused further down, as "a.com/app" holds a "/" that
  // no host name may have.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  std::string_view host = rest;
  // An IPv6 address has colons of its own, so the port is looked for after the bracket:
  // "[::1]:8080" gives host "[::1]" and rest ":8080".
  if (rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
  } else {
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    std::string_view name = host;
    // The "*." is cut from the checked name alone, because "*" is no host character; host keeps it
    // for NewCORSPolicy to see.
    if (allowWildcard && name.starts_with("*.")) name.remove_prefix(2);
    if (!validHostName(name)) return std::nullopt;
  }
  if (!rest.empty()) {
    std::string_view digits = rest.substr(1);
    // The length and digit tests run before std::stoul, so it cannot throw here: "123456" fails on
    // length, "65536" gets as far as the range test.
    if (rest.front() != ':' || digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos || std::stoul(std::string(digits)) > 65535)
      return std::nullopt;
  }
  o.host = std::string(host);
  o.port = std::string(rest);
  return o;
}

std::string headerOrDefault(std::string_view v, std::string_view fallback) {
  v = trimHeaderSpace(v);
  return std::string(v.empty() ? fallback : v);
}

}  // namespace

bool CORSPolicy::Allows(std::string_view origin) const {
  if (anyOrigin) return true;
  std::string o = common::ToLowerASCII(origin);
  for (const auto& allowed : origins)
    if (allowed == o) return true;
  for (const auto& w : subdomains) {
    std::string_view rest = o;
    if (!rest.starts_with(w.scheme)) continue;
    rest.remove_prefix(w.scheme.size());
    // An empty port matches whatever the origin has, but an origin with ":9000" then fails the
    // domain test, because its text ends in the port.
    if (!rest.ends_with(w.port)) continue;
    rest.remove_suffix(w.port.size());
    if (!rest.ends_with(w.domain) || rest.size() == w.domain.size()) continue;
    if (validHostName(rest.substr(0, rest.size() - w.domain.size()))) return true;
  }
  return false;
}

Result<CORSPolicy> NewCORSPolicy(const config::ServerConfig& server) {
  CORSPolicy p;
  std::string list(trimHeaderSpace(server.CORSAllowOrigins));
  if (list.empty()) {
    log::Printf("[SECURITY WARNING] server.cors_enabled=true but server.cors_allow_origins is empty; defaulting to {}",
                kDevFrontendOrigin);
    list = std::string(kDevFrontendOrigin);
  }
  // A "*" means any origin when it stands alone; inside a list it has no scheme and fails in
  // parseOrigin.
  if (list == "*") {
    p.anyOrigin = true;
  } else {
    std::string_view rest = list;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view entry = trimHeaderSpace(rest.substr(0, comma));
      // An empty entry, such as a trailing comma leaves, is refused too.
      auto o = parseOrigin(entry, true);
      if (!o) return Fail("server.cors_allow_origins: \"" + std::string(entry) + "\" is not an origin (scheme://host[:port])");
      // Cuts the star and keeps the dot, so ".example.com" cannot match "badexample.com".
      if (o->host.starts_with("*.")) p.subdomains.push_back({o->scheme, o->host.substr(1), o->port});
      else p.origins.push_back(o->scheme + o->host + o->port);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  p.credentials = server.CORSAllowCredentials;
  if (p.credentials && p.anyOrigin)
    return Fail("server.cors_allow_credentials cannot be true while server.cors_allow_origins is \"*\"");
  p.methods = headerOrDefault(server.CORSAllowMethods, "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  p.headers = headerOrDefault(server.CORSAllowHeaders, "Origin,Content-Type,Accept,Authorization");
  p.exposeHeaders = std::string(trimHeaderSpace(server.CORSExposeHeaders));
  p.maxAgeSec = server.CORSMaxAgeSec;
  return p;
}

net::Step CORS(CORSPolicy policy) {
  return [p = std::move(policy)](net::Ctx& c) -> Status {
    std::string_view origin = c.Header("Origin");
    // Vary is set even without an Origin, since a cache could otherwise hand this reply, which
    // lacks the CORS headers, to a cross-origin caller.
    if (origin.empty()) {
      c.AddToHeader("Vary", "Origin");
      return c.Next();
    }
    bool allowed = p.Allows(origin);
    auto allowHeaders = [&] {
      if (!allowed) return;
      c.SetHeader("Access-Control-Allow-Origin", p.anyOrigin ? "*" : std::string(origin));
      if (p.credentials) c.SetHeader("Access-Control-Allow-Credentials", "true");
    };
    // A preflight is an OPTIONS request that names the method to come; it is answered here and
    // does not reach the route, while a plain OPTIONS goes on through the chain. A refused origin
    // still gets 204, and the browser blocks the call for want of the allow headers.
    if (c.Method() == "OPTIONS" && !c.Header("Access-Control-Request-Method").empty()) {
      c.AddToHeader("Vary", "Access-Control-Request-Method");
      c.AddToHeader("Vary", "Access-Control-Request-Headers");
      c.AddToHeader("Vary", "Origin");
      allowHeaders();
      if (allowed) {
        c.SetHeader("Access-Control-Allow-Methods", p.methods);
        c.SetHeader("Access-Control-Allow-Headers", p.headers);
        // 0 sends no header and leaves the browser its default; a negative value sends "0", which
        // turns preflight caching off.
        if (p.maxAgeSec > 0) c.SetHeader("Access-Control-Max-Age", std::to_string(p.maxAgeSec));
        else if (p.maxAgeSec < 0) c.SetHeader("Access-Control-Max-Age", "0");
      }
      return c.SendStatus(204);
    }
    allowHeaders();
    if (allowed && !p.exposeHeaders.empty()) c.SetHeader("Access-Control-Expose-Headers", p.exposeHeaders);
    c.AddToHeader("Vary", "Origin");
    return c.Next();
  };
}

net::Step SecurityHeaders() {
  // Static, so the lambda below can use the table without capturing it.
  static const std::pair<const char*, const char*> headers[] = {
      {"X-XSS-Protection", "0"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"Cross-Origin-Embedder-Policy", "require-corp"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Origin-Agent-Cluster", "?1"},
      {"Referrer-Policy", "no-referrer"},
      {"X-DNS-Prefetch-Control", "off"},
      {"X-Download-Options", "noopen"},
      {"X-Permitted-Cross-Domain-Policies", "none"},
  };
  return [](net::Ctx& c) -> Status {
    for (const auto& [k, v] : headers) c.SetHeader(k, v);
    return c.Next();
  };
}

Status ApplySecurityMiddleware(net::Router* app, const config::Config* cfg) {
  if (!app) return {};
  if (cfg && cfg->Server.CORSEnabled) {
    auto policy = NewCORSPolicy(cfg->Server);
    if (!policy) return Fail(policy.error().Wrap("cors"));
    app->Use("/", {{"cors", CORS(std::move(*policy))}});
  }
  if (!cfg || cfg->Server.SecurityHeadersEnabled) app->Use("/", {{"security-headers", SecurityHeaders()}});
  return {};
}

}  // namespace quarn::api
