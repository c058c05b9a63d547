#pragma once
// The project rules document as records: one record per section, with the defaults the parse
// applies to a section that is present. A section that is absent stays empty (no record).
// Nothing here is changed after a document is parsed; request tasks read it without locks.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/ip.h"

namespace re2 {
class RE2;
}

namespace quarn::engine {

// The pipeline's decision thresholds when the document gives none.
inline constexpr int64_t kDefaultBlockThreshold = 150;
inline constexpr int64_t kDefaultLogThreshold = 80;

// "thresholds"
struct Thresholds {
  int64_t Block = 0;
  int64_t Log = 0;
};

// One entry of "categories" (also of a path exception's rule override).
struct CategoryMeta {
  int64_t BaseScore = 0;
  int64_t Sensitivity = 0;  // 1 safe, 2 balanced, 3 aggressive
  double Confidence = 0;
};

// Category name (exact, case-sensitive) to its settings.
using CategoryConfig = std::map<std::string, CategoryMeta>;

struct RuleMeta {
  std::string Category;
  int64_t BaseScore = 0;
  int64_t Sensitivity = 0;
  double Confidence = 0;
};

// Rule family (rule number / 1000, e.g. 942) to the settings of its category.
using RuleMap = std::map<int64_t, RuleMeta>;

// "siem"
struct SIEMConfig {
  bool Enabled = false;
  std::string WebhookURL;
};

// "block_policy": temporary blocks after repeated blocks of one key.
struct BlockPolicyConfig {
  bool Enabled = false;
  int64_t BlockAfterNBlocks = 0;
  int64_t BlockDurationSec = 0;
  std::string KeyField;  // older single-field form of KeyFields
  std::vector<std::string> KeyFields;

  // Key fields from KeyField or "remote_addr"; 5 blocks and 3600 seconds below 1.
  void ApplyDefaults();
};

// "l7_flood": request-rate limit per key.
struct L7FloodConfig {
  bool Enabled = false;
  int64_t MaxRequests = 0;
  int64_t WindowSec = 0;
  std::string KeyField;
  std::vector<std::string> KeyFields;

  // Key fields from KeyField or "remote_addr"; the limits get no defaults.
  void ApplyDefaults();
};

// "ssrf" (or "fast_scan"): the SSRF analyzer's blocked hosts.
struct SSRFBlocklistConfig {
  std::string SSRFBlocklistPath;
  std::vector<std::string> SSRFBlocklist;
};

// "geo". The compiled fields are filled by PrepareGeoConfig (geo_rules.h); a record that was
// never prepared has none of them and is matched against its raw lists.
struct GeoConfig {
  std::vector<std::string> BlockCountries;
  std::vector<std::string> AllowCountries;
  std::vector<std::string> BlockIPs;
  std::vector<std::string> AllowIPs;

  std::optional<std::vector<common::IPNetwork>> compiledAllowNets;
  std::optional<std::vector<common::IPNetwork>> compiledBlockNets;
  std::optional<std::unordered_set<std::string>> compiledAllowCountriesSet;
  std::optional<std::unordered_set<std::string>> compiledBlockCountriesSet;

  bool IPAllowed(const common::IPAddress& ip) const;
  bool IPBlocked(const common::IPAddress& ip) const;
  // The code as the GeoIP lookup gives it (upper case); compared exactly.
  bool CountryAllowListed(std::string_view code) const;
  bool CountryBlocked(std::string_view code) const;
};

// "bot_protection". The four prepared fields are filled by the bot module's preparation.
struct BotProtectionConfig {
  bool Enabled = false;
  std::string Mode;  // "off", "log", "block" or "score"
  int64_t BaseScore = 0;
  bool EmptyUABlock = false;
  std::vector<std::string> UABlocklist;
  std::vector<std::string> UAAllowlist;
  std::vector<std::string> JA3Blocklist;
  std::vector<std::string> JA3Allowlist;
  bool HeaderChecks = false;

  std::shared_ptr<const re2::RE2> uaBlockRegex;
  std::shared_ptr<const re2::RE2> uaAllowRegex;
  std::unordered_set<std::string> ja3BlockSet;
  std::unordered_set<std::string> ja3AllowSet;

  // Mode "log" when empty, base score 100 below 1. Merging the block lists with the built-in
  // lists is the parse's job.
  void ApplyDefaults();
};

// Per-method or per-route thresholds of one analyzer policy.
struct SemanticThresholdJSON {
  double Block = 0;
  double Soft = 0;
};

// One analyzer's policy as the document holds it.
struct SemanticPolicyJSON {
  double BlockThreshold = 0;
  double SoftThreshold = 0;
  std::map<std::string, SemanticThresholdJSON> MethodThreshold;
  std::map<std::string, SemanticThresholdJSON> RouteThreshold;
  std::map<std::string, double> MethodRisk;
};

// "semantic_policies". An absent analyzer policy means that analyzer's built-in policy.
struct SemanticPoliciesConfig {
  std::optional<SemanticPolicyJSON> SQL;
  std::optional<SemanticPolicyJSON> XSS;
  std::optional<SemanticPolicyJSON> CMD;
  std::optional<SemanticPolicyJSON> PHP;
  std::optional<SemanticPolicyJSON> Python;
  std::optional<SemanticPolicyJSON> LFI;
  std::optional<SemanticPolicyJSON> SSRF;
  std::optional<SemanticPolicyJSON> Java;
  bool SkipRuleEngineWhenClean = false;  // "skip_coraza_when_clean"
  bool DisableSemantic = false;
};

// "challenge". goodBotRegex is filled by the challenge module's preparation.
struct ChallengeConfig {
  bool Enabled = false;
  std::string Type;  // "js_challenge", "click_puzzle", "adaptive", "hcaptcha", "turnstile"
  std::string SiteKey;
  std::string SecretKey;
  int64_t CookieTTLSec = 0;
  std::string Trigger;  // "always" or "on_bot_detect"
  bool Simulation = false;
  bool IPRepEnabled = false;
  bool IPRepBlockLevel1 = false;
  bool IPRepBlockLevel2 = false;
  std::vector<std::string> GoodBotAllowlist;
  std::string CustomJSChallengeHTML;
  std::string CustomClickPuzzleHTML;
  std::string CustomIPRepBlockHTML;
  std::string CustomBlockHTML;
  std::string CustomPolicyBlockHTML;
  std::string CustomGeoBlockHTML;
  std::string WAFBlockFormat;
  std::string PolicyBlockFormat;
  std::string GeoBlockFormat;
  std::string IPRepBlockFormat;
  std::string CustomWAFBlockJSON;
  std::string CustomPolicyBlockJSON;
  std::string CustomGeoBlockJSON;
  std::string CustomIPRepBlockJSON;
  std::string CustomWAFBlockXML;
  std::string CustomPolicyBlockXML;
  std::string CustomGeoBlockXML;
  std::string CustomIPRepBlockXML;

  std::vector<std::shared_ptr<const re2::RE2>> goodBotRegex;

  // Fills every empty text with its built-in default (type, trigger, good-bot list, pages and
  // bodies) and a cookie lifetime below 1 with 3600 seconds.
  void ApplyDefaults();
};

// A path exception's replacement analyzer policies.
struct PathSemanticOverride {
  std::optional<SemanticPolicyJSON> SQL;
  std::optional<SemanticPolicyJSON> XSS;
  std::optional<SemanticPolicyJSON> CMD;
  std::optional<SemanticPolicyJSON> PHP;
  std::optional<SemanticPolicyJSON> Python;
  std::optional<SemanticPolicyJSON> LFI;
  std::optional<SemanticPolicyJSON> SSRF;
  std::optional<SemanticPolicyJSON> Java;
};

struct PathRuleOverride {
  std::optional<int64_t> BlockThreshold;
  std::optional<int64_t> LogThreshold;  // absent and 0 are told apart
  CategoryConfig Categories;
};

struct PathIPRules {
  std::string Mode;  // "allowlist" or "blocklist"
  std::vector<std::string> IPs;
};

struct PathLoginProtection {
  bool Enabled = false;
  int64_t MaxAttempts = 0;
  int64_t WindowSec = 0;
  int64_t LockoutSec = 0;
  bool ByIP = false;
  bool ByUserAgent = false;
  std::string IdentifierField;
  std::vector<std::string> Methods;  // all methods when empty
};

struct PathFieldRule {
  std::string Field;
  std::string Source;  // "", "any", "form", "json", "body.json", "multipart"
  std::string Action;  // "mask", "encrypt_aes", "decrypt_aes"
  std::string AESKey;  // 64 hexadecimal characters
  std::vector<std::string> Methods;
};

struct ResponseFieldRule {
  std::string Field;   // dotted path into the JSON response
  std::string Action;  // "decrypt_aes"
  std::string AESKey;
};

// One entry of "path_exceptions".
struct PathExceptionConfig {
  bool Disabled = false;
  std::string Path;
  std::string Match;  // "prefix", "exact" or "regex"
  bool DisableSemantic = false;
  bool DisableRuleBased = false;
  std::string Comment;
  std::optional<PathSemanticOverride> SemanticOverride;
  std::optional<PathRuleOverride> RuleOverride;
  std::optional<PathIPRules> IPRules;
  int64_t BodySizeLimit = 0;
  std::optional<PathLoginProtection> LoginProtection;
  std::vector<PathFieldRule> FieldRules;
  std::string ResponseDecryptAES;
  std::vector<ResponseFieldRule> ResponseFieldRules;

  // The pattern of a "regex" exception; empty when it does not compile or was never compiled.
  std::shared_ptr<const re2::RE2> compiledRegex;

  // Match "prefix" when empty.
  void ApplyDefaults();
};

// A parsed rules document.
struct LoadResult {
  quarn::engine::RuleMap RuleMap;
  int64_t BlockThreshold = kDefaultBlockThreshold;
  int64_t LogThreshold = kDefaultLogThreshold;
  int64_t RequestBodyLimit = 0;  // bytes; 0: not set
  int64_t RequestBodyInMemoryLimit = 0;
  int64_t ResponseBodyLimit = 0;
  std::optional<SIEMConfig> SIEM;
  std::optional<BlockPolicyConfig> BlockPolicy;
  // "ssrf" or "fast_scan": one record, referred to by both fields.
  std::shared_ptr<const SSRFBlocklistConfig> FastScan;
  std::shared_ptr<const SSRFBlocklistConfig> SSRFBlocklist;
  std::optional<GeoConfig> Geo;
  std::optional<L7FloodConfig> L7Flood;
  std::optional<BotProtectionConfig> BotProtection;
  std::optional<SemanticPoliciesConfig> SemanticPolicies;
  std::vector<PathExceptionConfig> PathExceptions;  // sorted by the parse
  std::optional<ChallengeConfig> Challenge;
};

// A fresh copy of the built-in default document.
std::string DefaultRulesJSON();

// The rule map of a document's categories: one entry per rule family whose category is given.
// Categories outside the family map have no effect.
quarn::engine::RuleMap BuildRuleMap(const CategoryConfig& categories);

}  // namespace quarn::engine
