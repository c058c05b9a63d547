/*
 * Scores a request as a likely bot by a chain of checks in which the first match decides: JA3
 * allow, JA3 block, User-Agent allow, empty User-Agent, User-Agent block, missing headers.
 * PrepareBotProtection must have filled the regexes and sets in the config, and must run again
 * when its lists change, because BotDetect reads just those prepared fields. An allowed
 * fingerprint therefore skips the User-Agent checks, and a blocked one is not rescued by an
 * allowed User-Agent.
 */
#include "engine/bot/bot_detect.h"

#include <re2/re2.h>

#include "common/byte_set.h"
#include "common/unicode.h"
#include "engine/bot/ua_pattern.h"

namespace quarn::engine {
namespace {

// Large default lists make one big alternation; the default budget of RE2 would refuse them.
constexpr int64_t kCombinedRegexMaxMem = 64 << 20;

// Used for the configured lists and for the incoming fingerprint alike, so that set lookups
// compare equal forms.
std::string lowerFingerprint(std::string_view s) {
  return common::IsASCII(s) ? common::ToLowerASCII(s) : common::ToLowerUnicode(s);
}

// "accept-language" -> "Accept-Language"; a name with a character that no header name may
// hold is left as it is.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!common::kHTTPTokenBytes.AllIn(out)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The letter after each '-' starts a new word: "x-FORWARDED-for" becomes "X-Forwarded-For".
    upper = c == '-';
  }
  return out;
}

BotVerdict verdict(int64_t score, std::string_view reason, std::string detail = {}) {
  return BotVerdict{score, std::string(reason), std::move(detail)};
}

}  // namespace

std::string UAEntryToRegex(std::string_view entry) {
  if (IsUAPatternEntry(entry)) return std::string(entry);
  // Quoting keeps characters special to RE2 literal: "bot{1}" becomes "bot\{1\}".
  return RE2::QuoteMeta(re2::StringPiece(entry.data(), entry.size()));
}

std::shared_ptr<const re2::RE2> buildCombinedRegex(const std::vector<std::string>& list) {
  std::string joined;
  bool any = false;
  for (const auto& raw : list) {
    std::string_view entry = common::TrimSpace(raw);
    if (entry.empty()) continue;
    if (any) joined += '|';
    // Entries need no group of their own, since '|' binds weakest: "curl", a blank and "bad.*"
    // give "(?i)(?:curl|bad.*)".
    joined += UAEntryToRegex(entry);
    any = true;
  }
  // An empty group would match every User-Agent, so a list without entries gives no regex at all.
  if (!any) return nullptr;
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(kCombinedRegexMaxMem);
  auto re = std::make_shared<const RE2>("(?i)(?:" + joined + ")", opts);
  if (!re->ok()) return nullptr;
  return re;
}

std::vector<std::string> normalizeJA3List(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& entry : list) {
    std::string lowered = lowerFingerprint(entry);
    std::string_view trimmed = common::TrimSpace(lowered);
    if (trimmed.empty()) continue;
    // Copies the text, because trimmed only points into lowered, which ends with this pass.
    out.emplace_back(trimmed);
  }
  return out;
}

// The result points into the header map and must not outlive it. It is empty both for a missing
// header and for a blank value.
std::string_view getHeader(const domain::HeaderMap& headers, std::string_view name) {
  if (headers.empty()) return {};
  auto it = headers.find(canonicalHeaderName(name));
  if (it != headers.end() && !it->second.empty()) return common::TrimSpace(it->second.front());
  // Reached when the map has no canonical key, or has one without values; compares each key
  // regardless of case.
  for (const auto& [key, values] : headers) {
    if (values.empty()) continue;
    if (common::EqualFoldASCII(key, name) ||
        (!common::IsASCII(key) && common::ToLowerUnicode(key) == common::ToLowerUnicode(name))) {
      return common::TrimSpace(values.front());
    }
  }
  return {};
}

void PrepareBotProtection(BotProtectionConfig* config) {
  if (config == nullptr) return;
  config->uaBlockRegex = buildCombinedRegex(config->UABlocklist);
  config->uaAllowRegex = buildCombinedRegex(config->UAAllowlist);
  // Emptied first so that entries dropped from the lists do not survive a repeated call.
  config->ja3BlockSet.clear();
  config->ja3AllowSet.clear();
  for (auto& fp : normalizeJA3List(config->JA3Blocklist)) config->ja3BlockSet.insert(std::move(fp));
  for (auto& fp : normalizeJA3List(config->JA3Allowlist)) config->ja3AllowSet.insert(std::move(fp));
}

BotVerdict BotDetect(const domain::IncomingRequest& request, const BotProtectionConfig* config) {
  if (config == nullptr || !config->Enabled) return {};
  if (config->Mode == "off") return {};

  if (!request.JA3.empty() && (!config->ja3AllowSet.empty() || !config->ja3BlockSet.empty())) {
    std::string lowered = lowerFingerprint(request.JA3);
    std::string fingerprint(common::TrimSpace(lowered));
    if (!fingerprint.empty()) {
      // Score 0 with a reason marks an explicit allow; a request that matched nothing has an empty
      // reason too.
      if (config->ja3AllowSet.contains(fingerprint)) return verdict(0, "BOT_JA3_ALLOW");
      if (config->ja3BlockSet.contains(fingerprint)) {
        return verdict(config->BaseScore, "BOT_JA3_BLOCK", "ja3:" + fingerprint);
      }
    }
  }

  std::string_view ua = common::TrimSpace(request.UserAgent);
  const re2::StringPiece uaPiece(ua.data(), ua.size());
  // Runs before the empty check, so an allow pattern such as "^$" lets a request without a
  // User-Agent through.
  if (config->uaAllowRegex && RE2::PartialMatch(uaPiece, *config->uaAllowRegex)) {
    return verdict(0, "BOT_UA_ALLOW");
  }
  if (config->EmptyUABlock && (ua.empty() || ua == "-")) {
    return verdict(config->BaseScore, "BOT_UA_EMPTY", "empty_ua");
  }
  if (config->uaBlockRegex && RE2::PartialMatch(uaPiece, *config->uaBlockRegex)) {
    return verdict(config->BaseScore, "BOT_UA_BLOCK", "ua:" + std::string(ua));
  }
  if (config->HeaderChecks && !ua.empty()) {
    // Both headers must be missing or blank; either one alone is enough to pass.
    if (getHeader(request.Headers, "Accept").empty() && getHeader(request.Headers, "Accept-Language").empty()) {
      return verdict(config->BaseScore, "BOT_HEADERS", "missing_accept_accept_language");
    }
  }
  return {};
}

}  // namespace quarn::engine
