/*
 * Checks the addresses an administrator may enter for a listener or an upstream. The validators
 * return no value when the input is acceptable and otherwise the message to show.
 * validateUpstreamURL sorts the input by its prefix: socket forms go to checkSocketPath, FastCGI
 * to checkFCGI, and the rest to a URL parser. Socket paths must lie under the directories that
 * UpstreamSocketDirs reads from the configuration.
 */
#include "api/upstream_check.h"

#include <boost/url/parse.hpp>

#include "common/ip.h"
#include "common/unicode.h"
#include "common/url.h"
#include "config/config.h"

namespace quarn::api {
namespace {

constexpr size_t kMaxSocketPath = 107;  // sun_path holds 108 bytes with the terminating NUL

// Sockets through which a request would command the host rather than reach an application.
constexpr std::string_view kControlSocketNames[] = {
    "docker.sock", "containerd.sock", "podman.sock", "crio.sock", "dockershim.sock", "cri-dockerd.sock",
    "system_bus_socket", "snapd.socket", "snapd-snap.socket", "libvirt-sock", "libvirt-sock-ro",
};
// Compared as text prefixes. "/run/snapd" has no closing slash, so it covers "/run/snapd.socket"
// as well as files below "/run/snapd/".
constexpr std::string_view kControlSocketDirs[] = {
    "/run/docker/", "/run/containerd/", "/run/podman/", "/run/crio/", "/run/dbus/", "/run/systemd/", "/run/libvirt/",
    "/run/user/",   "/run/snapd",       "/run/k3s/",    "/run/kubernetes/",
};

std::string_view trimRight(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool hasControlCharacter(std::string_view s) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
  // every UTF-8 name would count as having a control character.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Absolute, no empty, "." or ".." segment, no trailing "/" (but "/" itself).
bool isCleanAbsolute(std::string_view p) {
  if (p.empty() || p[0] != '/' || hasControlCharacter(p)) return false;
  if (p == "/") return true;
  size_t at = 1;
  for (;;) {
    size_t end = p.find('/', at);
    std::string_view seg = p.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // A trailing slash leaves an empty last segment, so "/a/" fails here just as "/a//b" does.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    at = end + 1;
  }
}

std::optional<std::string> checkSocketPath(std::string_view path, const std::vector<std::string>& socketDirs) {
  if (!isCleanAbsolute(path) || path.size() > kMaxSocketPath) {
    return "upstream_url socket path must be an absolute, clean path of at most 107 bytes";
  }
  bool allowed = false;
  std::string dirs;
  for (const auto& d : socketDirs) {
    // The root becomes empty so that adding "/" gives "/" and not "//", which no clean path starts
    // with.
    std::string dir = d == "/" ? "" : d;
    // The added slash keeps "/run/app" from admitting "/run/apple.sock", and the size test demands
    // a name after it. Because ".." was refused above, the path cannot climb back out of the
    // directory by its text.
    if (path.size() > dir.size() + 1 && path.starts_with(dir + "/")) allowed = true;
    dirs += (dirs.empty() ? "" : ", ") + d;
  }
  if (!allowed) return "upstream_url socket path must lie under " + (dirs.empty() ? std::string("(none)") : dirs);
  std::string_view name = path.substr(path.rfind('/') + 1);
  // Drops "/var", as /var/run is commonly a link to /run: "/var/run/docker/x" is tested as
  // "/run/docker/x".
  std::string inRun(path.starts_with("/var/run/") ? path.substr(4) : path);
  for (auto n : kControlSocketNames) {
    if (name == n) return "upstream_url must not name a system control socket";
  }
  for (auto d : kControlSocketDirs) {
    if (inRun.starts_with(d)) return "upstream_url must not name a system control socket";
  }
  return std::nullopt;
}

std::optional<std::string> checkFCGIQuery(std::string_view query) {
  auto values = common::ParseQuery(query).values;
  if (auto it = values.find("root"); it != values.end()) {
    // A parameter may be repeated, so each of its values is checked.
    for (const auto& v : it->second) {
      if (auto bad = validateFCGIDocRoot(v)) return bad;
    }
  }
  if (auto it = values.find("index"); it != values.end()) {
    for (const auto& v : it->second) {
      if (auto bad = validateFCGIIndex(v)) return bad;
    }
  }
  return std::nullopt;
}

// The two forms the agent's FastCGI client reads, as it reads them.
std::optional<std::string> checkFCGI(std::string_view rest, const std::vector<std::string>& socketDirs) {
  std::string_view query;
  if (rest.starts_with("unix:")) {
    rest.remove_prefix(5);
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
      query = rest.substr(q + 1);
      rest = rest.substr(0, q);
    }
    if (auto bad = checkSocketPath(trimRight(rest, ":"), socketDirs)) return bad;
    return checkFCGIQuery(query);
  }
  if (!rest.starts_with("//")) return "upstream_url must be fcgi://host[:port] or fcgi:unix:/path";
  std::string_view after = rest.substr(2);
  std::string_view host = after.substr(0, after.find_first_of("/?#"));
  if (host.empty() || hasControlCharacter(host)) return "upstream_url must include a host";
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // The query ends at a fragment, so "?root=/srv#x" yields "root=/srv".
    size_t hash = rest.find('#', q);
    query = rest.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  }
  return checkFCGIQuery(query);
}

}  // namespace

std::vector<std::string> UpstreamSocketDirs(const config::Config& cfg) {
  std::vector<std::string> dirs;
  std::string_view list = cfg.Server.UpstreamSocketDirs;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = common::TrimSpace(list.substr(0, comma));
    // The length test preserves a lone "/", while "/run/app/" becomes "/run/app".
    if (item.size() > 1) item = trimRight(item, "/");
    // Entries that are not clean absolute paths are left out without an error; if none remain,
    // every socket path is refused.
    if (isCleanAbsolute(item)) dirs.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return dirs;
}

std::optional<std::string> validateListenHost(std::string_view host) {
  if (host.empty() || common::ParseIP(host)) return std::nullopt;
  return "listen_host must be a valid IP address (e.g. 0.0.0.0, 127.0.0.1)";
}

std::optional<std::string> validateUpstreamURL(std::string_view upstream, const std::vector<std::string>& socketDirs) {
  if (upstream.empty()) return std::nullopt;
  // The socket and FastCGI forms must be handled before the general parser, whose scheme check
  // accepts only http and https.
  if (upstream.starts_with("unix:")) return checkSocketPath(trimRight(upstream.substr(5), ":"), socketDirs);
  for (std::string_view prefix : {std::string_view("http://unix:"), std::string_view("https://unix:")}) {
    if (upstream.starts_with(prefix)) return checkSocketPath(trimRight(upstream.substr(prefix.size()), ":/"), socketDirs);
  }
  if (upstream.starts_with("fcgi:")) return checkFCGI(upstream.substr(5), socketDirs);

  auto parsed = boost::urls::parse_uri_reference(upstream);
  if (!parsed) return "upstream_url is not a valid URL";
  std::string scheme = common::ToLowerASCII(std::string_view(parsed->scheme()));
  // The parser also takes relative references, which have an empty scheme and stop here.
  // "localhost:8080" stops here too, since "localhost" reads as its scheme.
  if (scheme != "http" && scheme != "https") return "upstream_url must use http, https, unix:, or fcgi:";
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return "upstream_url must include a host";
  return std::nullopt;
}

std::optional<std::string> validateFCGIDocRoot(std::string_view root) {
  // Empty means the setting was not given and passes.
  if (root.empty() || isCleanAbsolute(root)) return std::nullopt;
  return "fcgi_doc_root must be an absolute, clean path";
}

std::optional<std::string> validateFCGIIndex(std::string_view index) {
  if (index.empty()) return std::nullopt;
  // Both kinds of slash are refused, so the name cannot point into another directory.
  if (index == "." || index == ".." || index.find('/') != std::string_view::npos || index.find('\\') != std::string_view::npos ||
      hasControlCharacter(index)) {
    return "fcgi_index must be a plain file name";
  }
  return std::nullopt;
}

}  // namespace quarn::api
