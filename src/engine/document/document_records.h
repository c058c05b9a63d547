/*
 * Ties the JSON names of the rules document to C++ struct members. Each Record specialization has
 * a fields() function returning a tuple that pairs a name with a pointer to member, and the typed
 * decoder works from those pairs when rules_parse.cpp calls DecodeAs or Decode. The strings are
 * the document format: changing one changes which documents are understood, while renaming a C++
 * member does not. Defaults and list preparation are not described here; rules_parse.cpp applies
 * them after decoding.
 */
#pragma once
// The JSON member names of every rules-document record, for the typed decoder.
#include <tuple>

#include "engine/document/typed_decoder.h"
#include "engine/rules/rules_document.h"

namespace quarn::engine::json {

// The loader copies both values into LoadResult as BlockThreshold and LogThreshold, and does so
// only if the whole section decodes.
template <>
struct Record<Thresholds> {
  static auto fields() { return std::make_tuple(F("block", &Thresholds::Block), F("log", &Thresholds::Log)); }
};

// Used in two ways: for the entries of the "categories" section, and for leftover top-level keys
// in documents that have no categories there. In the second case decoding errors are ignored, so a
// wrong name goes unnoticed.
template <>
struct Record<CategoryMeta> {
  static auto fields() {
    return std::make_tuple(F("base_score", &CategoryMeta::BaseScore), F("sensitivity", &CategoryMeta::Sensitivity),
                           F("confidence", &CategoryMeta::Confidence));
  }
};

// The loader runs no defaults or preparation step on this section, so LoadResult holds it just as
// it was decoded.
template <>
struct Record<SIEMConfig> {
  static auto fields() {
    return std::make_tuple(F("enabled", &SIEMConfig::Enabled), F("webhook_url", &SIEMConfig::WebhookURL));
  }
};

// key_field and key_fields are separate members, and both names are accepted side by side;
// L7FloodConfig has the same pair. The loader calls ApplyDefaults once the section has decoded.
template <>
struct Record<BlockPolicyConfig> {
  using R = BlockPolicyConfig;
  static auto fields() {
    return std::make_tuple(F("enabled", &R::Enabled), F("block_after_n_blocks", &R::BlockAfterNBlocks),
                           F("block_duration_sec", &R::BlockDurationSec), F("key_field", &R::KeyField),
                           F("key_fields", &R::KeyFields));
  }
};

template <>
struct Record<L7FloodConfig> {
  using R = L7FloodConfig;
  static auto fields() {
    return std::make_tuple(F("enabled", &R::Enabled), F("max_requests", &R::MaxRequests),
                           F("window_sec", &R::WindowSec), F("key_field", &R::KeyField),
                           F("key_fields", &R::KeyFields));
  }
};

// Serves two section names: the loader reads it from "ssrf", or from "fast_scan" when the document
// has no "ssrf" key.
template <>
struct Record<SSRFBlocklistConfig> {
  using R = SSRFBlocklistConfig;
  static auto fields() {
    return std::make_tuple(F("ssrf_blocklist_path", &R::SSRFBlocklistPath), F("ssrf_blocklist", &R::SSRFBlocklist));
  }
};

// The four lists arrive as written in the document; PrepareGeoConfig works on them right after
// decoding.
template <>
struct Record<GeoConfig> {
  using R = GeoConfig;
  static auto fields() {
    return std::make_tuple(F("block_countries", &R::BlockCountries), F("allow_countries", &R::AllowCountries),
                           F("block_ips", &R::BlockIPs), F("allow_ips", &R::AllowIPs));
  }
};

// At this point the two blocklists hold just the document's own entries. mergeBotLists later puts
// the built-in entries in front of them, while the allowlists get no built-in entries.
template <>
struct Record<BotProtectionConfig> {
  using R = BotProtectionConfig;
  static auto fields() {
    return std::make_tuple(F("enabled", &R::Enabled), F("mode", &R::Mode), F("base_score", &R::BaseScore),
                           F("empty_ua_block", &R::EmptyUABlock), F("ua_blocklist", &R::UABlocklist),
                           F("ua_allowlist", &R::UAAllowlist), F("ja3_blocklist", &R::JA3Blocklist),
                           F("ja3_allowlist", &R::JA3Allowlist), F("header_checks", &R::HeaderChecks));
  }
};

template <>
struct Record<SemanticThresholdJSON> {
  static auto fields() {
    return std::make_tuple(F("block", &SemanticThresholdJSON::Block), F("soft", &SemanticThresholdJSON::Soft));
  }
};

template <>
struct Record<SemanticPolicyJSON> {
  using R = SemanticPolicyJSON;
  static auto fields() {
    return std::make_tuple(F("block_threshold", &R::BlockThreshold), F("soft_threshold", &R::SoftThreshold),
                           F("method_threshold", &R::MethodThreshold), F("route_threshold", &R::RouteThreshold),
                           F("method_risk", &R::MethodRisk));
  }
};

// SkipRuleEngineWhenClean is read from a JSON name with different wording, so a search for the C++
// name will not lead to the documents that set it.
template <>
struct Record<SemanticPoliciesConfig> {
  using R = SemanticPoliciesConfig;
  static auto fields() {
    return std::make_tuple(F("sql", &R::SQL), F("xss", &R::XSS), F("cmd", &R::CMD), F("php", &R::PHP),
                           F("python", &R::Python), F("lfi", &R::LFI), F("ssrf", &R::SSRF), F("java", &R::Java),
                           F("skip_coraza_when_clean", &R::SkipRuleEngineWhenClean),
                           F("disable_semantic", &R::DisableSemantic));
  }
};

// The block responses come in HTML, JSON and XML groups, but the naming is not uniform: the HTML
// group has custom_block_html where the other two have custom_waf_block_json and
// custom_waf_block_xml. Keep that in mind when adding a format, since the names cannot be derived
// from one another.
template <>
struct Record<ChallengeConfig> {
  using R = ChallengeConfig;
  static auto fields() {
    return std::make_tuple(
        F("enabled", &R::Enabled), F("type", &R::Type), F("site_key", &R::SiteKey), F("secret_key", &R::SecretKey),
        F("cookie_ttl_sec", &R::CookieTTLSec), F("trigger", &R::Trigger), F("simulation", &R::Simulation),
        F("ip_rep_enabled", &R::IPRepEnabled), F("ip_rep_block_level1", &R::IPRepBlockLevel1),
        F("ip_rep_block_level2", &R::IPRepBlockLevel2), F("good_bot_allowlist", &R::GoodBotAllowlist),
        F("custom_js_challenge_html", &R::CustomJSChallengeHTML),
        F("custom_click_puzzle_html", &R::CustomClickPuzzleHTML),
        F("custom_ip_rep_block_html", &R::CustomIPRepBlockHTML), F("custom_block_html", &R::CustomBlockHTML),
        F("custom_policy_block_html", &R::CustomPolicyBlockHTML),
        F("custom_geo_block_html", &R::CustomGeoBlockHTML), F("waf_block_format", &R::WAFBlockFormat),
        F("policy_block_format", &R::PolicyBlockFormat), F("geo_block_format", &R::GeoBlockFormat),
        F("ip_rep_block_format", &R::IPRepBlockFormat), F("custom_waf_block_json", &R::CustomWAFBlockJSON),
        F("custom_policy_block_json", &R::CustomPolicyBlockJSON),
        F("custom_geo_block_json", &R::CustomGeoBlockJSON),
        F("custom_ip_rep_block_json", &R::CustomIPRepBlockJSON), F("custom_waf_block_xml", &R::CustomWAFBlockXML),
        F("custom_policy_block_xml", &R::CustomPolicyBlockXML), F("custom_geo_block_xml", &R::CustomGeoBlockXML),
        F("custom_ip_rep_block_xml", &R::CustomIPRepBlockXML));
  }
};

// Takes the same eight detector names as SemanticPoliciesConfig, but not its two switches. A
// detector added there needs its own entry here before a path can override it.
template <>
struct Record<PathSemanticOverride> {
  using R = PathSemanticOverride;
  static auto fields() {
    return std::make_tuple(F("sql", &R::SQL), F("xss", &R::XSS), F("cmd", &R::CMD), F("php", &R::PHP),
                           F("python", &R::Python), F("lfi", &R::LFI), F("ssrf", &R::SSRF), F("java", &R::Java));
  }
};

// The names differ from the top-level "thresholds" section: block_threshold and log_threshold
// here, block and log there.
template <>
struct Record<PathRuleOverride> {
  using R = PathRuleOverride;
  static auto fields() {
    return std::make_tuple(F("block_threshold", &R::BlockThreshold), F("log_threshold", &R::LogThreshold),
                           F("categories", &R::Categories));
  }
};

template <>
struct Record<PathIPRules> {
  static auto fields() { return std::make_tuple(F("mode", &PathIPRules::Mode), F("ips", &PathIPRules::IPs)); }
};

template <>
struct Record<PathLoginProtection> {
  using R = PathLoginProtection;
  static auto fields() {
    return std::make_tuple(F("enabled", &R::Enabled), F("max_attempts", &R::MaxAttempts),
                           F("window_sec", &R::WindowSec), F("lockout_sec", &R::LockoutSec), F("by_ip", &R::ByIP),
                           F("by_user_agent", &R::ByUserAgent), F("identifier_field", &R::IdentifierField),
                           F("methods", &R::Methods));
  }
};

template <>
struct Record<PathFieldRule> {
  using R = PathFieldRule;
  static auto fields() {
    return std::make_tuple(F("field", &R::Field), F("source", &R::Source), F("action", &R::Action),
                           F("aes_key", &R::AESKey), F("methods", &R::Methods));
  }
};

// Narrower than PathFieldRule: there is no source and no methods entry, so a response rule cannot
// be limited by either.
template <>
struct Record<ResponseFieldRule> {
  using R = ResponseFieldRule;
  static auto fields() {
    return std::make_tuple(F("field", &R::Field), F("action", &R::Action), F("aes_key", &R::AESKey));
  }
};

// The loader decodes the exceptions as one list, so if that fails, all of them are left out, not
// just the faulty entry. The match value "exact" also affects order: such entries are sorted ahead
// of the others.
template <>
struct Record<PathExceptionConfig> {
  using R = PathExceptionConfig;
  static auto fields() {
    return std::make_tuple(F("disabled", &R::Disabled), F("path", &R::Path), F("match", &R::Match),
                           F("disable_semantic", &R::DisableSemantic), F("disable_rule_based", &R::DisableRuleBased),
                           F("comment", &R::Comment), F("semantic_override", &R::SemanticOverride),
                           F("rule_override", &R::RuleOverride), F("ip_rules", &R::IPRules),
                           F("body_size_limit", &R::BodySizeLimit), F("login_protection", &R::LoginProtection),
                           F("field_rules", &R::FieldRules), F("response_decrypt_aes", &R::ResponseDecryptAES),
                           F("response_field_rules", &R::ResponseFieldRules));
  }
};

}  // namespace quarn::engine::json
