/*
 * Parses, classifies and prints IP addresses, and matches them against networks. Both families
 * share one 16-byte layout, with IPv4 in the last four bytes behind the ::ffff prefix, so one
 * byte-wise comparison serves both. The is4 flag records how the address was written: it steers
 * printing and prefix lengths, while the classification tests look at the prefix bytes and so
 * treat a mapped address as its IPv4 one. Networks are masked when parsed, and matching relies on
 * the prefix range checked there.
 */
#include "common/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace quarn::common {
namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool hasV4Prefix(const std::array<uint8_t, 16>& b) { return std::memcmp(b.data(), kV4Prefix.data(), 12) == 0; }

bool parseV4(std::string_view s, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      // i - start is the index of the current digit, so a fourth digit fails here even when the
      // value is small, as in "0001".
      if (v > 255 || i - start >= 3) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;  // leading zeros are ambiguous (octal)
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  // Text left over after the fourth number, such as "1.2.3.4.5", makes the whole parse fail.
  return i == s.size();
}

}  // namespace

std::optional<std::array<uint8_t, 4>> IPAddress::V4() const {
  if (!hasV4Prefix(bytes)) return std::nullopt;
  return std::array<uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
}

uint32_t IPAddress::V4Value() const {
  return (uint32_t(bytes[12]) << 24) | (uint32_t(bytes[13]) << 16) | (uint32_t(bytes[14]) << 8) | bytes[15];
}

bool IPAddress::IsV4Mapped() const { return !is4 && hasV4Prefix(bytes); }

IPAddress IPAddress::Unmap() const {
  IPAddress a = *this;
  if (hasV4Prefix(bytes)) a.is4 = true;
  return a;
}

IPAddress IPAddress::FromV4(uint32_t v) {
  IPAddress a;
  std::memcpy(a.bytes.data(), kV4Prefix.data(), 12);
  a.bytes[12] = uint8_t(v >> 24);
  a.bytes[13] = uint8_t(v >> 16);
  a.bytes[14] = uint8_t(v >> 8);
  a.bytes[15] = uint8_t(v);
  a.is4 = true;
  return a;
}

std::string IPAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  if (is4) {
    inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

bool IPAddress::IsLoopback() const {
  if (auto v4 = V4()) return (*v4)[0] == 127;
  static constexpr std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == one;
}

bool IPAddress::IsLinkLocalUnicast() const {
  if (auto v4 = V4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
  // fe80::/10: the mask keeps the top two bits of the second byte, so febf:: matches and fec0::
  // does not.
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IPAddress::IsLinkLocalMulticast() const {
  if (auto v4 = V4()) return (*v4)[0] == 224 && (*v4)[1] == 0 && (*v4)[2] == 0;
  // The low half of the second byte is the scope, 2 for link-local; the flag bits above it are
  // ignored, so ff12:: matches as well as ff02::.
  return bytes[0] == 0xff && (bytes[1] & 0x0f) == 0x02;
}

bool IPAddress::IsPrivate() const {
  if (auto v4 = V4()) {
    auto b = *v4;
    // 172.16/12 covers second bytes 16 to 31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return (bytes[0] & 0xfe) == 0xfc;
}

bool IPAddress::IsUnspecified() const {
  if (auto v4 = V4()) return V4Value() == 0;
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

bool IPAddress::IsMulticast() const {
  if (auto v4 = V4()) return ((*v4)[0] & 0xf0) == 0xe0;
  return bytes[0] == 0xff;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  IPAddress a;
  if (text.find(':') == std::string_view::npos) {
    uint8_t v4[4];
    if (!parseV4(text, v4)) return std::nullopt;
    std::memcpy(a.bytes.data(), kV4Prefix.data(), 12);
    std::memcpy(a.bytes.data() + 12, v4, 4);
    a.is4 = true;
    return a;
  }
  // inet_pton needs a terminated string, so the text is copied; this bound leaves room for the
  // terminator.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  return a;
}

bool IPNetwork::Contains(const IPAddress& ip) const {
  // IPv4 networks match IPv4 addresses and their IPv4-mapped IPv6 forms; IPv6 networks match
  // IPv6 text only.
  bool ipIs4 = ip.is4 || ip.IsV4Mapped();
  if (address.is4 != ipIs4) return false;
  int bits = address.is4 ? prefix + 96 : prefix;
  int full = bits / 8;
  if (std::memcmp(address.bytes.data(), ip.bytes.data(), static_cast<size_t>(full)) != 0) return false;
  int rem = bits % 8;
  // Besides saving work, this keeps a full 128-bit prefix from reading bytes[16], one past the
  // end.
  if (rem == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rem));
  return (address.bytes[full] & mask) == (ip.bytes[full] & mask);
}

std::string IPNetwork::ToString() const { return address.ToString() + "/" + std::to_string(prefix); }

std::optional<IPNetwork> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bitsText = text.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bitsText.size() > 1 && bitsText[0] == '0') return std::nullopt;
  int maxBits = ip->is4 ? 32 : 128;
  if (bits > maxBits) return std::nullopt;
  IPNetwork net;
  net.prefix = bits;
  net.address = *ip;
  int total = ip->is4 ? bits + 96 : bits;
  for (int i = 0; i < 16; ++i) {
    int keep = total - i * 8;
    if (keep >= 8) continue;
    if (keep <= 0) {
      net.address.bytes[i] = ip->is4 && i < 12 ? net.address.bytes[i] : 0;
    } else {
      net.address.bytes[i] &= static_cast<uint8_t>(0xff << (8 - keep));
    }
  }
  return net;
}

std::optional<IPNetwork> ParseCIDROrIP(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return ParseCIDR(text);
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  return IPNetwork{*ip, ip->is4 ? 32 : 128};
}

HostPort SplitHostPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close != std::string_view::npos) {
      HostPort hp{std::string(text.substr(1, close - 1)), ""};
      if (close + 1 < text.size() && text[close + 1] == ':') hp.port = std::string(text.substr(close + 2));
      return hp;
    }
  }
  size_t colon = text.rfind(':');
  // More than one colon without brackets means a bare IPv6 address, whose last group must not be
  // taken for a port. "[::1]:443" was split above into "::1" and "443".
  if (colon == std::string_view::npos || text.find(':') != colon) return {std::string(text), ""};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace quarn::common
