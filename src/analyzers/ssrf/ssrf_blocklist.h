#pragma once
// The operator's SSRF host blocklist: exact host names and domain suffixes, filled once per
// project configuration and read by every analysis under a read lock.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"

namespace quarn::analyzers {

class SSRFBlocklist {
 public:
  // Trimmed and lower-cased; an empty entry is ignored.
  void AddHost(std::string_view host);
  // Trimmed and lower-cased; an empty entry or one already present is ignored.
  void AddSuffix(std::string_view suffix);

  // True when the lower-case host is listed or ends with a listed suffix (a suffix with a
  // leading dot also matches the bare domain). Takes the read lock.
  bool Matches(std::string_view lowerHost) const;

  std::vector<std::string> HostsSnapshot() const;
  std::vector<std::string> SuffixesSnapshot() const;

 private:
  mutable std::shared_mutex mu;
  std::unordered_set<std::string> Hosts;
  std::vector<std::string> Suffixes;  // in the order entered, no duplicates
};

// The analyzer's view of the project's SSRF settings.
struct SSRFConfig {
  std::shared_ptr<const SSRFBlocklist> Blocklist;  // may be null
};

std::shared_ptr<SSRFBlocklist> NewSSRFBlocklist();

// Lines in order: blank lines and lines beginning with "#" are skipped; a line beginning
// with "." is a suffix, any other a host.
std::shared_ptr<SSRFBlocklist> BuildSSRFBlocklistFromLines(const std::vector<std::string>& lines);

struct SSRFBlocklistLoad {
  std::shared_ptr<SSRFBlocklist> Blocklist;  // null when the file could not be opened
  std::optional<Error> Err;                  // with a read error the blocklist holds the lines before it
};

// A line with its line end holds at most 65,536 bytes; a longer one is a read error.
SSRFBlocklistLoad LoadSSRFBlocklistFromFile(const std::string& path);

// Whether a suffix matches a host under the blocklist rule.
bool ssrfSuffixMatches(std::string_view host, std::string_view suffix);

}  // namespace quarn::analyzers
