#pragma once
// The checks on an app's listen address and upstream, shared by the app and agent route APIs.
// The WAF agent connects wherever the upstream points, as root on the host it runs on: a unix
// socket or FastCGI root chosen by an operator must stay within what the host's owner allowed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::config {
struct Config;
}

namespace quarn::api {

// Where upstream unix sockets may lie: the setting server.upstream_socket_dirs, a
// comma-separated list of absolute directories (default "/run,/var/run").
std::vector<std::string> UpstreamSocketDirs(const config::Config& cfg);

// The message when host is neither empty nor an IPv4 or IPv6 address.
std::optional<std::string> validateListenHost(std::string_view host);

// The message when the upstream cannot be used: an empty one passes; "unix:", "http://unix:",
// "https://unix:" and "fcgi:unix:" name a socket that must be an absolute, clean path of at
// most 107 bytes under one of socketDirs and no system control socket; "fcgi://" needs a host;
// a FastCGI "root" query must be an absolute, clean path and an "index" query a plain file name;
// anything else must be an http or https URL with a host.
std::optional<std::string> validateUpstreamURL(std::string_view upstream, const std::vector<std::string>& socketDirs);

// The message when a FastCGI document root is neither empty nor an absolute, clean path.
std::optional<std::string> validateFCGIDocRoot(std::string_view root);
// The message when a FastCGI index is neither empty nor a plain file name.
std::optional<std::string> validateFCGIIndex(std::string_view index);

}  // namespace quarn::api
