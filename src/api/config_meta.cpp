/*
 * Builds one JSON object from the parsed settings, the document text and the caller's extra
 * entries, in that order. Later steps may overwrite keys of earlier ones.
 */
#include "api/config_meta.h"

#include "api/secret_mask.h"
#include "engine/rules/rules_document.h"

namespace quarn::api {

nlohmann::json buildConfigMeta(int64_t sensitivity, const engine::LoadResult& parsed, std::string_view rulesJSON,
                               const nlohmann::json& extra) {
  // The optional sections are tested before they are read, so a missing one counts as not enabled.
  // Bot protection is reported by presence alone.
  nlohmann::json meta = {
      {"sensitivity", sensitivity},
      {"block_threshold", parsed.BlockThreshold},
      {"log_threshold", parsed.LogThreshold},
      {"siem_enabled", parsed.SIEM && parsed.SIEM->Enabled},
      {"block_policy_enabled", parsed.BlockPolicy && parsed.BlockPolicy->Enabled},
      {"l7_flood_enabled", parsed.L7Flood && parsed.L7Flood->Enabled},
      {"bot_protection_enabled", parsed.BotProtection.has_value()},
      {"path_exceptions", parsed.PathExceptions.size()},
  };
  // Without a geo section these four keys are absent, which tells it apart from one with empty
  // lists, where they are 0.
  if (parsed.Geo) {
    meta["geo_block_countries"] = parsed.Geo->BlockCountries.size();
    meta["geo_allow_countries"] = parsed.Geo->AllowCountries.size();
    meta["geo_block_ips"] = parsed.Geo->BlockIPs.size();
    meta["geo_allow_ips"] = parsed.Geo->AllowIPs.size();
  }
  if (!rulesJSON.empty()) {
    // Parsing with exceptions off gives a discarded value for bad text. Secrets are dropped before
    // the document is moved into meta.
    auto doc = nlohmann::json::parse(rulesJSON, nullptr, false);
    if (!doc.is_discarded()) {
      DropSecrets(doc);
      meta["rules_json"] = std::move(doc);
    }
  }
  // An entry of extra replaces a setting of the same name; an extra that is no object is ignored.
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) meta[it.key()] = *it;
  }
  return meta;
}

}  // namespace quarn::api
