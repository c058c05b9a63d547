/*
 * Stores each setting as one jsonb row under its key. Reading fetches the document as text and
 * parses it here; writing encodes it first and then inserts or replaces the row in one statement.
 */
#include "repository/system_settings_repo.h"

#include <nlohmann/json.hpp>

#include "repository/sql.h"

namespace quarn::repository {

Status SystemSettingsRepo::GetJSON(const domain::Context& ctx, const std::string& key, nlohmann::json& target) {
  auto stored = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    auto r = Exec(tx, "SELECT value::text FROM system_settings WHERE key = $1", key);
    // A missing row and a NULL value both become none, which the caller sees as success with
    // target untouched.
    return r.empty() ? std::optional<std::string>() : AsOptText(r[0][0]);
  });
  if (!stored) return Fail(stored.error());
  if (!*stored) return {};
  try {
    // The assignment follows a complete parse, so a failed one leaves target unchanged too.
    target = nlohmann::json::parse(**stored);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("decode setting ") + key + ": " + e.what());
  }
  return {};
}

Status SystemSettingsRepo::SetJSON(const domain::Context& ctx, const std::string& key, const nlohmann::json& value) {
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8.
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("encode setting ") + key + ": " + e.what());
  }
  return Statement(*pool_, ctx,
                   "INSERT INTO system_settings (key, value, updated_at) VALUES ($1, $2::jsonb, now()) "
                   "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = now()",
                   key, text);
}

}  // namespace quarn::repository
