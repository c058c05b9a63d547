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

namespace {

// Host names as a resolver sees them: compatibility forms folded ("①②⑦" is "127", "。" a dot)
// and lower-cased, and a final dot dropped ("localhost." is localhost). ASCII letter case is
// left to the checks, which ignore it.
std::string normalizeHost(std::string host) {
  bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    host = common::NFKC(host);
    std::string out;
    for (size_t i = 0; i < host.size();) {
      char32_t r;
      int n = common::DecodeRune(host, i, r);
      if (n <= 0) {
        out += host[i++];
        continue;
      }
      if (r == 0x3002 || r == 0xFF0E || r == 0xFF61) {
        out += '.';  // ideographic and full-width full stops separate labels too
      } else {
        out.append(host, i, static_cast<size_t>(n));
      }
      i += static_cast<size_t>(n);
    }
    host = common::ToLowerUnicode(out);
  }
  if (host.size() > 1 && host.back() == '.' && host.front() != '[') host.pop_back();
  return host;
}

// The host of one authority text: after the last "@", without port and brackets, decoded.
std::optional<std::string> authorityHost(std::string_view authority) {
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
  return normalizeHost(std::move(h));
}

}  // namespace

std::vector<std::string> ssrfURLHosts(std::string_view url) {
  std::vector<std::string> hosts;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return hosts;
  for (size_t i = 0; i < colon; ++i)
    if (!isSchemeChar(url[i], i == 0)) return hosts;
  std::string_view rest = url.substr(colon + 1);
  size_t slashes = rest.find_first_not_of("/\\");
  if (slashes == 0) return hosts;
  bool rfc = rest.starts_with("//") && slashes == 2;
  rest.remove_prefix(slashes == std::string_view::npos ? rest.size() : slashes);
  // Browsers take any run of slashes and back-slashes after the scheme, and end the authority
  // at a back-slash too ("http:/h", "http:\\h", "http://h:80\@x" all reach h); other clients
  // end it only at "/", "?" or "#", so "http://h:80\@x" reaches x. Both are judged.
  auto add = [&](std::optional<std::string> h) {
    if (h && std::find(hosts.begin(), hosts.end(), *h) == hosts.end()) hosts.push_back(std::move(*h));
  };
  std::string_view browser = rest.substr(0, rest.find_first_of("/?#\\"));
  add(authorityHost(browser));
  if (rfc) {
    std::string_view other = rest.substr(0, rest.find_first_of("/?#"));
    if (other.size() != browser.size()) add(authorityHost(other));
  }
  return hosts;
}

std::optional<std::string> ssrfURLHost(std::string_view url) {
  auto hosts = ssrfURLHosts(url);
  if (hosts.empty()) return std::nullopt;
  return std::move(hosts.front());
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
  // "::" reaches the local host like 0.0.0.0 does
  if (ip.IsUnspecified()) return kPrivateLow;
  // NAT64 (64:ff9b::/96) carries an IPv4 address that the gateway connects to
  static constexpr std::array<uint8_t, 12> nat64 = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(nat64.begin(), nat64.end(), by.begin()))
    return classifyIP(common::IPAddress::FromV4(static_cast<uint32_t>(by[12]) << 24 | static_cast<uint32_t>(by[13]) << 16 |
                                                static_cast<uint32_t>(by[14]) << 8 | by[15]));
  if ((by[0] == 0xfe && (by[1] & 0xc0) == 0x80) || (by[0] == 0xff && (by[1] & 0x0f) == 0x02)) return kLinkLocal;
  if ((by[0] & 0xfe) == 0xfc) return kPrivateLow;
  return {};
}

std::optional<uint32_t> parseOctetValue(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::optional<uint64_t> v;
  if (part.starts_with("0x") || part.starts_with("0X")) {
    v = readNumber(part.substr(2), 16, 0xFFFFFFFFull);
  } else if (part.size() >= 2 && part[0] == '0') {
    v = readNumber(part, 8, 0xFFFFFFFFull);
  } else {
    v = readNumber(part, 10, 0xFFFFFFFFull);
  }
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<common::IPAddress> parseAlternativeIP(std::string_view host) {
  host = common::TrimSpace(host);
  if (host.empty()) return std::nullopt;
  if (auto ip = common::ParseIP(host)) return ip;
  return parseIPv4Notation(host);
}

std::optional<common::IPAddress> parseIPv4Notation(std::string_view host) {
  if (host.empty() || host[0] < '0' || host[0] > '9') return std::nullopt;  // every notation begins with a digit
  // The notations inet_aton and the URL parsers of browsers and curl accept: one to four
  // parts, each decimal, octal after "0" or hexadecimal after "0x"; the last part fills the
  // bytes the others leave ("127.1" is 127.0.0.1, "10.65535" is 10.0.255.255).
  std::vector<uint32_t> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view p = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto v = parseOctetValue(p);
    if (!v) return std::nullopt;
    parts.push_back(*v);
    if (parts.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  uint32_t value = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return std::nullopt;
    value |= parts[i] << (24 - 8 * i);
  }
  uint64_t room = parts.size() == 1 ? 0xFFFFFFFFull : (1ull << (8 * (4 - (parts.size() - 1)))) - 1;
  if (parts.back() > room) return std::nullopt;
  value |= parts.back();
  return common::IPAddress::FromV4(value);
}

namespace {

bool decimalByte(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 3 || !allDigits(s)) return false;
  auto v = readNumber(s, 10, 255);
  if (!v) return false;
  out = static_cast<uint32_t>(*v);
  return true;
}

std::vector<std::string_view> splitAt(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

// "a-b-c-d" at the end of a label ("127-0-0-1", "app-10-0-0-1").
std::optional<uint32_t> dashedAddress(std::string_view label) {
  auto pieces = splitAt(label, '-');
  if (pieces.size() < 4) return std::nullopt;
  uint32_t value = 0, b;
  for (size_t k = pieces.size() - 4; k < pieces.size(); ++k) {
    if (!decimalByte(pieces[k], b)) return std::nullopt;
    value = value << 8 | b;
  }
  return value;
}

}  // namespace

std::optional<common::IPAddress> embeddedIPv4(std::string_view host) {
  if (host.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;  // most names
  auto labels = splitAt(host, '.');
  // the address must be followed by a domain of at least two labels: the wildcard service
  if (labels.size() < 3) return std::nullopt;
  size_t last = labels.size() - 2;  // labels [0, last) may hold the address
  for (size_t i = 0; i + 4 <= last; ++i) {
    uint32_t v = 0, b;
    bool ok = true;
    for (size_t k = 0; k < 4 && ok; ++k) {
      ok = decimalByte(labels[i + k], b);
      v = v << 8 | b;
    }
    if (ok) return common::IPAddress::FromV4(v);
  }
  for (size_t i = 0; i < last; ++i)
    if (auto v = dashedAddress(labels[i])) return common::IPAddress::FromV4(*v);
  return std::nullopt;
}

bool isBlocklistedHostname(std::string_view hostText, const SSRFBlocklist* blocklist) {
  std::string_view trimmed = common::TrimSpace(hostText);
  bool ascii = std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string host = ascii ? common::ToLowerASCII(trimmed) : common::ToLowerUnicode(trimmed);
  if (host.empty()) return false;
  size_t lastColon = host.rfind(':');
  if (lastColon != std::string::npos) {
    size_t lastBracket = host.rfind(']');
    if (lastBracket == std::string::npos || lastBracket < lastColon) host.erase(lastColon);
  }
  if (host.ends_with(']')) host.pop_back();
  if (host.starts_with('[')) host.erase(0, 1);
  if (host.size() > 1 && host.back() == '.') host.pop_back();  // "localhost." is localhost
  for (auto h : ssrfInternalHosts)
    if (host == h) return true;
  for (auto s : ssrfInternalSuffixes)
    if (ssrfSuffixMatches(host, s)) return true;
  return blocklist != nullptr && blocklist->Matches(host);
}

}  // namespace quarn::analyzers
