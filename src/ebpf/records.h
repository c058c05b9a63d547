#pragma once
// The kernel records of the packet firewall (shared with the BPF programs through
// bpf/firewall_records.h) and what the agent reads out of them: address keys, country
// numbers and the texts of the event and connection codes.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ip.h"
#include "firewall_records.h"

namespace quarn::ebpf {

// The kernel records keep times and windows in nanoseconds.
inline constexpr uint64_t kNsPerMs = 1'000'000;

// An IPv4 address (plain or IPv4-mapped) gives family 2 with the four bytes first; any other
// address family 10 with all sixteen bytes.
IPKey IPKeyFromIP(const common::IPAddress& ip);
IPKey WildcardIPKey();
bool IsWildcard(const IPKey& key);
// Family 2: the IPv4 address; any other family: the sixteen bytes as IPv6.
common::IPAddress ToIP(const IPKey& key);

// "us" -> 0x7573: first byte * 256 + second, no case folding. Only for two-byte codes.
uint16_t CountryNumber(std::string_view code);
std::string CountryLetters(uint16_t number);

// Texts of the event record codes; unknown values as "unknown_<n>".
std::string ActionText(uint8_t action);
std::string ReasonText(uint8_t reason);
// "ICMP", "TCP", "UDP", "ICMPv6", else "proto_<n>".
std::string ProtoText(uint8_t proto);
// Names of the set bits among FIN SYN RST PSH ACK URG joined by "|"; empty when none.
std::string TCPFlagsText(uint8_t flags);
// "new", "established", "fin", "rst", else "state_<n>".
std::string TCPStateText(uint32_t state);

// The XDP attach mode of the configuration; values outside 0..3 act as auto.
enum XDPAttachMode : int {
  XDPModeAuto = 0,
  XDPModeSKB = 1,
  XDPModeDriver = 2,
  XDPModeHW = 3,
};
// "auto", "skb", "driver", "hw"; anything else "auto".
std::string String(XDPAttachMode mode);
// The kernel's XDP_FLAGS_* value of the mode: 0 for auto.
uint32_t XDPAttachFlags(XDPAttachMode mode);

}  // namespace quarn::ebpf
