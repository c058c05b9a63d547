/*
 * Cuts client-address text down to its host and tests an address against a list of single
 * addresses and CIDR ranges. The two functions share no state and do not call each other, so a
 * caller whose text may carry a port has to run ParseClientIP before IPInList.
 */
#include "geo/address.h"

#include "common/ip.h"
#include "common/unicode.h"

namespace quarn::geo {

namespace {

// Only a text with a port separator splits: "[v6]:port" or exactly one colon.
bool hasHostPortForm(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    // "[::1]:80" passes, as the colon follows the bracket; "[::1]" alone fails and ParseClientIP
    // returns it with its brackets.
    size_t close = text.find(']');
    return close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':' &&
           text.find_first_of("[]", close + 1) == std::string_view::npos && text.substr(1, close - 1).find('[') == std::string_view::npos;
  }
  size_t colon = text.find(':');
  return colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos &&
         text.find_first_of("[]") == std::string_view::npos;
}

}  // namespace

std::string ParseClientIP(std::string_view addr) {
  std::string_view trimmed = common::TrimSpace(addr);
  if (trimmed.empty()) return {};
  if (!hasHostPortForm(trimmed)) return std::string(trimmed);
  return common::SplitHostPort(trimmed).host;
}

bool IPInList(std::string_view ip, const std::vector<std::string>& list) {
  if (list.empty()) return false;
  auto addr = common::ParseIP(ip);
  if (!addr) return false;
  const common::IPAddress plain = addr->Unmap();
  for (const auto& raw : list) {
    std::string_view entry = common::TrimSpace(raw);
    if (entry.empty()) continue;
    if (entry.find('/') == std::string_view::npos) {
      auto other = common::ParseIP(entry);
      if (other && other->Unmap() == plain) return true;
    } else if (auto net = common::ParseCIDR(entry); net && net->Contains(*addr)) {
      return true;
    }
  }
  return false;
}

}  // namespace quarn::geo
