#pragma once
// IP addresses and CIDR networks: parsing and classification.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::common {

// An IPv4 or IPv6 address. IPv4 is stored as its IPv4-mapped IPv6 form with is4 set.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  bool is4 = false;

  bool operator==(const IPAddress&) const = default;
  auto operator<=>(const IPAddress&) const = default;

  // For an IPv4 or IPv4-mapped IPv6 address, the four IPv4 bytes.
  std::optional<std::array<uint8_t, 4>> V4() const;
  uint32_t V4Value() const;  // only meaningful when V4() has a value
  bool IsV4Mapped() const;   // ::ffff:a.b.c.d written as IPv6
  // The IPv4 address behind an IPv4-mapped IPv6 address; otherwise the address itself.
  IPAddress Unmap() const;
  std::string ToString() const;

  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsUnspecified() const;
  bool IsMulticast() const;

  static IPAddress FromV4(uint32_t v);
};

// Dotted-quad IPv4 (no leading zeros beyond a single "0", like strict parsers) or IPv6 text,
// without zone or brackets.
std::optional<IPAddress> ParseIP(std::string_view text);

struct IPNetwork {
  IPAddress address;  // masked
  int prefix = 0;     // bits, counted within the address family (0..32 for IPv4)

  bool Contains(const IPAddress& ip) const;
  std::string ToString() const;
  bool operator==(const IPNetwork&) const = default;
};

// "a.b.c.d/n" or "x::y/n".
std::optional<IPNetwork> ParseCIDR(std::string_view text);
// A CIDR, or a bare address taken as a single-host network.
std::optional<IPNetwork> ParseCIDROrIP(std::string_view text);

// Splits "host:port" or "[v6]:port". Without a port (or for a bare IPv6 address) host is the
// whole text and port is empty.
struct HostPort {
  std::string host;
  std::string port;
};
HostPort SplitHostPort(std::string_view text);

}  // namespace quarn::common
