#pragma once
// The bot stage: judges one request by its JA3 fingerprint, User-Agent and two browser headers
// against a project's bot-protection section.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/types.h"
#include "engine/rules/rules_document.h"

namespace re2 {
class RE2;
}

namespace quarn::engine {

struct BotVerdict {
  int64_t Score = 0;
  std::string Reason;  // "BOT_JA3_ALLOW", "BOT_JA3_BLOCK", "BOT_UA_ALLOW", ... or empty
  std::string Detail;
};

// Never fails; an absent config or prepared field means nothing to check.
BotVerdict BotDetect(const domain::IncomingRequest& request, const BotProtectionConfig* config);

// Compiles the User-Agent lists and builds the JA3 sets; again on every call.
void PrepareBotProtection(BotProtectionConfig* config);

// One case-insensitive, unanchored alternation of the entries; absent when the list has no
// entry or any entry breaks the pattern (then the whole list matches nothing).
std::shared_ptr<const re2::RE2> buildCombinedRegex(const std::vector<std::string>& list);

// Lower-cased, trimmed, empties dropped; order and duplicates kept.
std::vector<std::string> normalizeJA3List(const std::vector<std::string>& list);

// First value of the header, trimmed; canonical name first, then a case-insensitive scan.
std::string_view getHeader(const domain::HeaderMap& headers, std::string_view name);

}  // namespace quarn::engine
