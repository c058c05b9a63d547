// Hosts and addresses for the SSRF analyzer: URL host extraction, address classes and the
// alternative IPv4 notations.
#include <algorithm>

#include "analyzers/ssrf/ssrf_analyzer.h"
#include "analyzers/ssrf/ssrf_tables.h"
#include "common/unicode.h"
#include "common/url.h"

namespace quarn::analyzers {
namespace {

constexpr ssrfIPClass kMetadata{"metadata", 0.98, 4.0};
constexpr ssrfIPClass kLocalhost{"localhost", 0.95, 3.2};
constexpr ssrfIPClass kLinkLocal{"link_local", 0.88, 2.5};
constexpr ssrfIPClass kPrivate{"private_ip", 0.93, 3.0};
constexpr ssrfIPClass kPrivateLow{"private_ip", 0.9, 2.8};

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Digits of one base, the value kept only while it stays at or below limit.
std::optional<uint64_t> readNumber(std::string_view digits, int base, uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (v > limit) return std::nullopt;
  }
  return v;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> ssrfURLHost(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i)
    if (!isSchemeChar(url[i], i == 0)) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  bool bracketed = false;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    bracketed = true;
  } else {
    host = authority.substr(0, authority.rfind(':'));
  }
  auto decoded = common::PathUnescape(host);
  if (!decoded) return std::nullopt;
  std::string h = std::move(*decoded);
  if (bracketed) h = h.substr(0, h.find('%'));  // an IPv6 zone
  if (h.empty()) return std::nullopt;
  return h;
}

ssrfIPClass classifyIP(const common::IPAddress& ip) {
  std::string canonical = ip.ToString();
  for (auto m : ssrfMetadataAddresses)
    if (canonical == m) return kMetadata;
  if (auto v4 = ip.V4()) {
    auto b = *v4;
    uint32_t v = ip.V4Value();
    if (b[0] == 127) return kLocalhost;
    if (v == 0xA9FEA9FEu) return kMetadata;  // 169.254.169.254
    if (b[0] == 169 && b[1] == 254) return kLinkLocal;
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) return kPrivate;
    if (v == 0) return kPrivateLow;
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return kPrivateLow;  // 100.64.0.0/10
    return {};
  }
  const auto& by = ip.bytes;
  if (ip.IsLoopback()) return kLocalhost;
  if ((by[0] == 0xfe && (by[1] & 0xc0) == 0x80) || (by[0] == 0xff && (by[1] & 0x0f) == 0x02)) return kLinkLocal;
  if ((by[0] & 0xfe) == 0xfc) return kPrivateLow;
  return {};
}

std::optional<uint32_t> parseOctetValue(std::string_view part) {
  part = common::TrimSpace(part);
  if (part.empty()) return std::nullopt;
  std::optional<uint64_t> v;
  if (part.starts_with("0x") || part.starts_with("0X")) {
    v = readNumber(part.substr(2), 16, 65535);
  } else if (part.size() >= 2 && part[0] == '0' && part[1] >= '0' && part[1] <= '7') {
    v = readNumber(part, 8, 65535);
  } else {
    v = readNumber(part, 10, 65535);
  }
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<common::IPAddress> parseAlternativeIP(std::string_view host) {
  host = common::TrimSpace(host);
  if (host.empty()) return std::nullopt;
  if (auto ip = common::ParseIP(host)) return ip;
  if (allDigits(host)) {
    if (auto v = readNumber(host, 10, 0xFFFFFFFFull); v && *v != 0)
      return common::IPAddress::FromV4(static_cast<uint32_t>(*v));
  }
  if (host.starts_with("0x") || host.starts_with("0X")) {
    if (auto v = readNumber(host.substr(2), 16, 0xFFFFFFFFull))
      return common::IPAddress::FromV4(static_cast<uint32_t>(*v));
  }
  std::vector<uint32_t> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view p = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto v = parseOctetValue(p);
    if (!v || *v > 255) return std::nullopt;
    parts.push_back(*v);
    if (parts.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  uint32_t a = parts[0], b = 0, c = 0, d = 0;
  switch (parts.size()) {
    case 4: b = parts[1]; c = parts[2]; d = parts[3]; break;
    case 3: b = parts[1]; d = parts[2]; break;
    case 2: d = parts[1]; break;
    default: break;
  }
  return common::IPAddress::FromV4(a << 24 | b << 16 | c << 8 | d);
}

bool isBlocklistedHostname(std::string_view hostText, const SSRFBlocklist* blocklist) {
  std::string host = common::ToLowerUnicode(common::TrimSpace(hostText));
  if (host.empty()) return false;
  size_t lastColon = host.rfind(':');
  if (lastColon != std::string::npos) {
    size_t lastBracket = host.rfind(']');
    if (lastBracket == std::string::npos || lastBracket < lastColon) host.erase(lastColon);
  }
  if (host.ends_with(']')) host.pop_back();
  if (host.starts_with('[')) host.erase(0, 1);
  for (auto h : ssrfInternalHosts)
    if (host == h) return true;
  for (auto s : ssrfInternalSuffixes)
    if (ssrfSuffixMatches(host, s)) return true;
  return blocklist != nullptr && blocklist->Matches(host);
}

}  // namespace quarn::analyzers
