#pragma once
// Client-address helpers shared by the geo rules and the management API.
#include <string>
#include <string_view>
#include <vector>

namespace quarn::geo {

// The host of "host:port" or "[v6]:port"; any text that is not of that form, trimmed, as it is.
std::string ParseClientIP(std::string_view addr);

// Whether the address (not trimmed) equals an entry or lies in a CIDR entry. Entries are
// trimmed; unreadable ones are skipped. An IPv4 address equals its IPv4-mapped IPv6 form.
bool IPInList(std::string_view ip, const std::vector<std::string>& list);

}  // namespace quarn::geo
