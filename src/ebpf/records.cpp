/*
 * Translates between the kernel's firewall records and the addresses, letters and texts the agent
 * works with. The functions keep no state, so they can be called in any order and from any thread.
 * Action, reason, protocol and TCP state codes without a name still give a text that holds their
 * number.
 */
#include "ebpf/records.h"

#include <linux/if_link.h>

#include <cstring>

namespace quarn::ebpf {

IPKey IPKeyFromIP(const common::IPAddress& ip) {
  // Zeroing the key first matters for IPv4: only four bytes are copied, and the other twelve must
  // be the same each time for equal addresses to give equal keys.
  IPKey key{};
  if (auto v4 = ip.V4()) {
    key.Family = QUARN_FAMILY_V4;
    std::memcpy(key.Addr, v4->data(), 4);
  } else {
    key.Family = QUARN_FAMILY_V6;
    std::memcpy(key.Addr, ip.bytes.data(), 16);
  }
  return key;
}

IPKey WildcardIPKey() {
  IPKey key{};
  key.Family = QUARN_FAMILY_WILDCARD;
  return key;
}

bool IsWildcard(const IPKey& key) { return key.Family == QUARN_FAMILY_WILDCARD; }

// The key from WildcardIPKey comes out as the IPv6 address ::, so ask IsWildcard first where the
// difference counts.
common::IPAddress ToIP(const IPKey& key) {
  if (key.Family == QUARN_FAMILY_V4) {
    return common::IPAddress::FromV4(uint32_t(key.Addr[0]) << 24 | uint32_t(key.Addr[1]) << 16 |
                                     uint32_t(key.Addr[2]) << 8 | uint32_t(key.Addr[3]));
  }
  common::IPAddress ip;
  std::memcpy(ip.bytes.data(), key.Addr, 16);
  return ip;
}

uint16_t CountryNumber(std::string_view code) {
  // The casts to uint8_t keep a byte above 0x7f from being sign-extended where char is signed,
  // which would spoil the first letter's half.
  return static_cast<uint16_t>(static_cast<uint8_t>(code[0]) << 8 | static_cast<uint8_t>(code[1]));
}

std::string CountryLetters(uint16_t number) {
  return std::string{static_cast<char>(number >> 8), static_cast<char>(number & 0xff)};
}

std::string ActionText(uint8_t action) {
  switch (action) {
    case QUARN_ACTION_ALLOW: return "allow";
    case QUARN_ACTION_DROP: return "drop";
    case QUARN_ACTION_LOG: return "log";
    case QUARN_ACTION_RATELIMIT: return "ratelimit";
  }
  return "unknown_" + std::to_string(action);
}

std::string ReasonText(uint8_t reason) {
  // A reason's code is its index, from 1 for blocklist to 12 for egress_ip, so a new name goes at
  // the end. Slot 0 is null and must not reach std::string; 0 and 13 give unknown_0 and
  // unknown_13.
  static constexpr const char* names[] = {nullptr,       "blocklist",    "ratelimit_pps", "ratelimit_bps", "synflood",
                                          "conntrack",   "geoblock",     "port_scan",     "allowlist",     "http_pattern",
                                          "payload_size", "port_policy", "egress_ip"};
  if (reason >= 1 && reason < std::size(names)) return names[reason];
  return "unknown_" + std::to_string(reason);
}

std::string ProtoText(uint8_t proto) {
  switch (proto) {
    case 1: return "ICMP";
    case 6: return "TCP";
    case 17: return "UDP";
    case 58: return "ICMPv6";
  }
  return "proto_" + std::to_string(proto);
}

std::string TCPFlagsText(uint8_t flags) {
  static constexpr struct {
    uint8_t bit;
    const char* name;
  } names[] = {{QUARN_TCP_FIN_BIT, "FIN"}, {QUARN_TCP_SYN_BIT, "SYN"}, {QUARN_TCP_RST_BIT, "RST"},
               {QUARN_TCP_PSH_BIT, "PSH"}, {QUARN_TCP_ACK_BIT, "ACK"}, {QUARN_TCP_URG_BIT, "URG"}};
  std::string out;
  for (const auto& n : names) {
    if (!(flags & n.bit)) continue;
    if (!out.empty()) out += '|';
    out += n.name;
  }
  return out;
}

std::string TCPStateText(uint32_t state) {
  switch (state) {
    case QUARN_TCP_NEW: return "new";
    case QUARN_TCP_ESTABLISHED: return "established";
    case QUARN_TCP_FIN: return "fin";
    case QUARN_TCP_RST: return "rst";
  }
  return "state_" + std::to_string(state);
}

std::string String(XDPAttachMode mode) {
  switch (mode) {
    case XDPModeSKB: return "skb";
    case XDPModeDriver: return "driver";
    case XDPModeHW: return "hw";
    default: return "auto";
  }
}

uint32_t XDPAttachFlags(XDPAttachMode mode) {
  switch (mode) {
    case XDPModeSKB: return XDP_FLAGS_SKB_MODE;
    case XDPModeDriver: return XDP_FLAGS_DRV_MODE;
    case XDPModeHW: return XDP_FLAGS_HW_MODE;
    // No flag leaves the choice between driver and generic mode to the kernel.
    default: return 0;
  }
}

}  // namespace quarn::ebpf
