/*
 * Turns a rules document into a LoadResult. The text is parsed into one tree, its top-level
 * members are indexed in a map, and each known section is taken out, decoded and, where needed,
 * given defaults and prepared. A section that fails to decode is usually noted in the report's
 * problems while loading goes on; invalid JSON, a wrong top-level type or an undecodable
 * "categories" section fails the whole load. The map points into the parsed tree, so the tree must
 * outlive it. The other entry points use the same path but drop the problem list.
 */
#include "engine/document/rules_parse.h"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>

#include "common/log.h"
#include "engine/bot/bot_detect.h"
#include "engine/bot/default_lists.h"
#include "engine/bot/ua_pattern.h"
#include "engine/challenge/good_bots.h"
#include "engine/document/byte_size.h"
#include "engine/document/document_records.h"
#include "engine/document/quote.h"
#include "engine/rules/geo_rules.h"
#include "engine/rules/path_exceptions.h"

namespace quarn::engine {
namespace {

using TopLevel = std::map<std::string, const json::Value*, std::less<>>;

// Finds a section and removes it from the remaining keys.
const json::Value* takeSection(TopLevel& remaining, std::string_view key) {
  auto it = remaining.find(key);
  if (it == remaining.end()) return nullptr;
  const json::Value* v = it->second;
  // Removal matters: keys still in the map at the end may be read as categories, and a section
  // left behind would become one of them.
  remaining.erase(it);
  return v;
}

// Decodes a present section; a section that does not decode is left out and reported.
template <class T>
std::optional<T> decodeSection(const json::Value* v, std::string_view key, std::vector<std::string>& problems) {
  // An absent section and a failed one both give nullopt; only the failed one adds a problem, so
  // callers need the list to tell them apart.
  if (v == nullptr) return std::nullopt;
  auto decoded = json::DecodeAs<T>(*v, std::string(key));
  if (!decoded) {
    problems.push_back(decoded.error().message);
    return std::nullopt;
  }
  return std::move(*decoded);
}

// Tests one entry by itself with case ignored. RE2's own logging is off because the callers report
// the failure; error is written only when the pattern does not compile.
bool compilesAlone(const std::string& pattern, std::string* error) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_case_sensitive(false);
  RE2 re(pattern, opts);
  if (!re.ok()) *error = re.error();
  return re.ok();
}

std::string invalidPatternMessage(std::string_view listName, const std::string& entry, const std::string& error) {
  return "bot_protection." + std::string(listName) + ": invalid pattern " + QuoteGo(entry) + ": " + error;
}

// Which built-in User-Agent entries compile; worked out (and logged) once per process, since
// the built-in list is read once and can be long.
const std::vector<char>& builtinUAEntriesValid() {
  // A function-local static, so the first caller does the work and concurrent callers wait for it.
  // The flags have the same indexes as the built-in list, and blank entries count as valid without
  // being compiled.
  static const std::vector<char> valid = [] {
    const auto& list = DefaultBadBotUABlocklist();
    std::vector<char> out(list.size(), 1);
    for (size_t i = 0; i < list.size(); ++i) {
      std::string_view trimmed = common::TrimSpace(list[i]);
      std::string error;
      if (trimmed.empty() || compilesAlone(UAEntryToRegex(trimmed), &error)) continue;
      out[i] = 0;
      log::Printf("[RULES] dropped built-in User-Agent entry: {}", invalidPatternMessage("ua_blocklist", list[i], error));
    }
    return out;
  }();
  return valid;
}

// A User-Agent entry that is not a valid pattern would make the combined list match nothing;
// drop just that entry so the rest, the built-in list included, keeps working. The first
// builtinCount entries are the built-in list; only the document's own entries are reported.
void dropBrokenUAPatterns(std::vector<std::string>& list, std::string_view listName, size_t builtinCount,
                          std::vector<std::string>& problems) {
  const std::vector<char>* builtinValid = builtinCount > 0 ? &builtinUAEntriesValid() : nullptr;
  std::vector<std::string> kept;
  kept.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    auto& entry = list[i];
    if (i < builtinCount) {
      // No message here, since builtinUAEntriesValid has already logged the built-in entries that
      // fail.
      if (i < builtinValid->size() && (*builtinValid)[i]) kept.push_back(std::move(entry));
      continue;
    }
    std::string_view trimmed = common::TrimSpace(entry);
    std::string error;
    // A blank entry is not compiled and stays in the list.
    if (!trimmed.empty() && !compilesAlone(UAEntryToRegex(trimmed), &error)) {
      std::string message = invalidPatternMessage(listName, entry, error);
      log::Printf("[RULES] dropped User-Agent entry: {}", message);
      problems.push_back(std::move(message));
      continue;
    }
    kept.push_back(std::move(entry));
  }
  list = std::move(kept);
}

// Built-in entries go first and the document's own follow, skipping empty ones and repeats.
// dropBrokenUAPatterns depends on this order, as it treats the first entries as built in.
// User-Agent entries are compared exactly as written, while JA3 entries are lowercased and trimmed
// first, so " ABC " is stored as "abc".
void mergeBotLists(BotProtectionConfig& bot) {
  std::vector<std::string> ua = DefaultBadBotUABlocklist();
  for (const auto& entry : bot.UABlocklist) {
    if (entry.empty() || std::find(ua.begin(), ua.end(), entry) != ua.end()) continue;
    ua.push_back(entry);
  }
  bot.UABlocklist = std::move(ua);

  std::vector<std::string> ja3 = DefaultJA3Blocklist();
  for (const auto& entry : bot.JA3Blocklist) {
    std::string lowered = common::ToLowerUnicode(entry);
    std::string fp(common::TrimSpace(lowered));
    if (fp.empty() || std::find(ja3.begin(), ja3.end(), fp) != ja3.end()) continue;
    ja3.push_back(std::move(fp));
  }
  bot.JA3Blocklist = std::move(ja3);
}

// Document positions in the order PreparePathExceptions gives the list.
std::vector<size_t> exceptionOrder(const std::vector<PathExceptionConfig>& list) {
  // Exact matches come first, then longer paths, and ties keep document order. With "/a" and
  // "/a/b" as non-exact entries followed by an exact "/c", the positions 0, 1, 2 come out as 2, 1,
  // 0. If the sorting in PreparePathExceptions changes, this has to change with it.
  std::vector<size_t> order(list.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&list](size_t a, size_t b) {
    bool exactA = list[a].Match == "exact";
    bool exactB = list[b].Match == "exact";
    if (exactA != exactB) return exactA;
    return list[a].Path.size() > list[b].Path.size();
  });
  return order;
}

void parsePathExceptions(const json::Value* v, ParseReport& report) {
  if (v == nullptr) return;
  auto decoded = json::DecodeAs<std::vector<PathExceptionConfig>>(*v, "path_exceptions");
  if (!decoded) {
    report.problems.push_back(decoded.error().message);
    return;
  }
  auto& list = *decoded;
  for (auto& e : list) e.ApplyDefaults();
  // Must be worked out before the next call reorders the list, and after ApplyDefaults, so that it
  // sorts by the final Match values. Element i then gives the document position of prepared
  // exception i.
  report.exceptionDocumentIndex = exceptionOrder(list);
  PreparePathExceptions(list);
  report.result.PathExceptions = std::move(list);
}

}  // namespace

Result<ParseReport> parseRuleMapJSONWithReport(std::string_view data) {
  auto parsed = json::Parse(data);
  if (!parsed) return Fail(parsed.error());
  const json::Value& doc = *parsed;
  // A null document is accepted and acts like an empty object: it has no members, so every section
  // is absent.
  if (doc.kind != json::Kind::Object && doc.kind != json::Kind::Null) {
    return Fail("rules document must be a JSON object, got " + std::string(json::KindName(doc.kind)));
  }
  TopLevel remaining;
  for (const auto& [key, value] : doc.members) remaining[key] = &value;  // the last duplicate wins

  ParseReport report;
  LoadResult& out = report.result;
  auto& problems = report.problems;

  if (const json::Value* v = takeSection(remaining, "thresholds")) {
    if (auto t = decodeSection<Thresholds>(v, "thresholds", problems)) {
      out.BlockThreshold = t->Block;
      out.LogThreshold = t->Log;
    }
  }
  // The size limits bypass decodeSection: an unusable value becomes 0 and adds no problem, while
  // an absent key leaves the LoadResult field as it was.
  if (const json::Value* v = takeSection(remaining, "request_body_limit")) out.RequestBodyLimit = byteSizeFromValue(*v);
  if (const json::Value* v = takeSection(remaining, "request_body_in_memory_limit")) {
    out.RequestBodyInMemoryLimit = byteSizeFromValue(*v);
  }
  if (const json::Value* v = takeSection(remaining, "response_body_limit")) out.ResponseBodyLimit = byteSizeFromValue(*v);

  out.SIEM = decodeSection<SIEMConfig>(takeSection(remaining, "siem"), "siem", problems);

  out.BlockPolicy = decodeSection<BlockPolicyConfig>(takeSection(remaining, "block_policy"), "block_policy", problems);
  if (out.BlockPolicy) out.BlockPolicy->ApplyDefaults();

  {
    // The presence of the key decides, not its content: if "ssrf" exists but does not decode,
    // "fast_scan" is not tried. Both result fields then share one immutable object.
    std::string_view key = remaining.count("ssrf") ? "ssrf" : "fast_scan";
    if (auto ssrf = decodeSection<SSRFBlocklistConfig>(takeSection(remaining, key), key, problems)) {
      auto shared = std::make_shared<const SSRFBlocklistConfig>(std::move(*ssrf));
      out.SSRFBlocklist = shared;
      out.FastScan = shared;
    }
  }

  out.Geo = decodeSection<GeoConfig>(takeSection(remaining, "geo"), "geo", problems);
  if (out.Geo) PrepareGeoConfig(&*out.Geo);

  out.L7Flood = decodeSection<L7FloodConfig>(takeSection(remaining, "l7_flood"), "l7_flood", problems);
  if (out.L7Flood) out.L7Flood->ApplyDefaults();

  out.BotProtection =
      decodeSection<BotProtectionConfig>(takeSection(remaining, "bot_protection"), "bot_protection", problems);
  if (out.BotProtection) {
    out.BotProtection->ApplyDefaults();
    // The order of these steps matters. Merging puts the built-in entries in front, the count
    // passed next marks where they end, and PrepareBotProtection then sees lists without the
    // broken patterns.
    mergeBotLists(*out.BotProtection);
    dropBrokenUAPatterns(out.BotProtection->UABlocklist, "ua_blocklist", DefaultBadBotUABlocklist().size(), problems);
    // The count is 0 because nothing built in is merged into the allowlist, so each broken entry
    // is logged and reported.
    dropBrokenUAPatterns(out.BotProtection->UAAllowlist, "ua_allowlist", 0, problems);
    PrepareBotProtection(&*out.BotProtection);
  }

  out.SemanticPolicies = decodeSection<SemanticPoliciesConfig>(takeSection(remaining, "semantic_policies"),
                                                                "semantic_policies", problems);

  out.Challenge = decodeSection<ChallengeConfig>(takeSection(remaining, "challenge"), "challenge", problems);
  if (out.Challenge) {
    out.Challenge->ApplyDefaults();
    PrepareChallengeCfg(&*out.Challenge);
  }

  parsePathExceptions(takeSection(remaining, "path_exceptions"), report);

  CategoryConfig categories;
  if (const json::Value* v = takeSection(remaining, "categories")) {
    auto decoded = json::DecodeAs<CategoryConfig>(*v, "categories");
    // Stricter than the other sections: the rule map is built from the categories, so a failure
    // here ends the load.
    if (!decoded) return Fail(decoded.error());
    categories = std::move(*decoded);
  }
  // Also true when a "categories" section is present but empty.
  if (categories.empty()) {
    // Older documents give their categories as top-level keys; whatever decodes is used.
    json::DecodeContext ignored;
    for (const auto& [key, value] : remaining) {
      // Starts from zeros, and each leftover key gets an entry even if nothing in its value
      // decodes.
      CategoryMeta meta{};
      json::Decode(*value, meta, ignored, key);
      categories[key] = meta;
    }
  }
  out.RuleMap = BuildRuleMap(categories);
  return report;
}

Result<LoadResult> parseRuleMapJSON(std::string_view data) {
  auto report = parseRuleMapJSONWithReport(data);
  if (!report) return Fail(report.error());
  return std::move(report->result);
}

Result<LoadResult> LoadRuleMapFromJSON(std::string_view data) { return parseRuleMapJSON(data); }

// Opens in binary mode so the parser gets the bytes unchanged. Failures to open or read carry the
// path and the system's message; an empty file gets as far as the parser and fails there as
// invalid JSON.
Result<LoadResult> LoadRuleMapFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));
  return parseRuleMapJSON(buf.str());
}

}  // namespace quarn::engine
