#pragma once
// The CORS step and the security-header step of every response.
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "net/router.h"

namespace quarn::api {

// Where the local frontend development server runs; the allowed origin when CORS is on and
// no origin is configured.
inline constexpr std::string_view kDevFrontendOrigin = "http://localhost:5173";

// The CORS settings of the configuration, checked.
struct CORSPolicy {
  bool anyOrigin = false;
  std::vector<std::string> origins;  // "scheme://host[:port]", lower-case
  struct Wildcard {
    std::string scheme;  // "https://"
    std::string domain;  // ".example.com" (the subdomains of example.com)
    std::string port;    // ":8443" or empty
  };
  std::vector<Wildcard> subdomains;
  std::string methods, headers, exposeHeaders;
  bool credentials = false;
  int64_t maxAgeSec = 0;

  bool Allows(std::string_view origin) const;
};

// Fails on settings that cannot be used: credentials together with "*", or an entry that is
// not an origin.
Result<CORSPolicy> NewCORSPolicy(const config::ServerConfig& server);

net::Step CORS(CORSPolicy policy);
net::Step SecurityHeaders();

// Installs the CORS step (when enabled) and then the security-header step (unless disabled).
// Does nothing without an application; without a configuration only the security headers.
Status ApplySecurityMiddleware(net::Router* app, const config::Config* cfg);

}  // namespace quarn::api
