/*
 * Reads and writes trace_detection_rules and keeps a cache of rule lists, one entry per project
 * and host. Rows that come back, from reads and from RETURNING clauses alike, pass through one
 * scanner that depends on a shared column list. A list request is answered from the cache while
 * its entry is fresh and otherwise reads the table and stores the result. Creating, updating,
 * deleting and seeding drop the entry after the write has succeeded, so the next list request
 * reads the table again.
 */
#include "repository/detection_rules_repo.h"

#include <mutex>

#include "repository/detection_rules_json.h"
#include "repository/sql.h"

namespace quarn::repository {

using domain::DetectionRule;

namespace {

// The order is a contract with scanRule, which reads columns by position from 0 (id) to 15
// (updated_at). A column added in the middle shifts every index after it.
const std::string kRuleColumns =
    "id::text, project_id::text, host_id, name, description, enabled, built_in, action, conditions::text, "
    "severity_override, priority, tags::text, hit_count, last_hit_at, created_at, updated_at";

// Lookup, store and invalidation must all build the key here, or a write would miss the entry it
// has to drop. Project p1 and host h1 give "p1:h1".
std::string cacheKey(const std::string& projectID, const std::string& hostID) { return projectID + ":" + hostID; }

// Thrown out of a Pool::Run body so a row that does not read ends the read with its own text.
struct scanFailure {
  Error err;
};

// Turns one row of kRuleColumns into a rule, or throws scanFailure. Column errors are labelled
// "scan rule" and bad condition JSON "unmarshal conditions", which is why decoding stands outside
// the try block.
DetectionRule scanRule(const pqxx::row& r) {
  DetectionRule rule;
  std::string conditions;
  try {
    rule.ID = AsText(r[0]);
    rule.ProjectID = AsText(r[1]);
    rule.HostID = AsText(r[2]);
    rule.Name = AsText(r[3]);
    rule.Description = AsText(r[4]);
    rule.Enabled = AsBool(r[5]);
    rule.BuiltIn = AsBool(r[6]);
    rule.Action = AsText(r[7]);
    conditions = AsText(r[8]);
    rule.SeverityOverride = AsOptInt(r[9]);
    rule.Priority = AsInt(r[10]);
    // A null array leaves the tags empty; a text that does not parse as an array is an error.
    if (!r[11].is_null()) {
      auto tags = ParseArrayLiteral(AsText(r[11]));
      if (!tags) throw std::runtime_error("tags: not a text array");
      rule.Tags = std::move(*tags);
    }
    rule.HitCount = AsInt(r[12]);
    rule.LastHitAt = AsOptTime(r[13]);
    rule.CreatedAt = AsTime(r[14]);
    rule.UpdatedAt = AsTime(r[15]);
  } catch (const std::exception& e) {
    throw scanFailure{Error(e.what()).Wrap("scan rule")};
  }
  // An empty text is not valid JSON, so it is replaced by null, which decodes to no conditions.
  auto decoded = DecodeConditions(conditions.empty() ? std::string("null") : conditions);
  if (!decoded) throw scanFailure{decoded.error().Wrap("unmarshal conditions")};
  rule.Conditions = std::move(*decoded);
  return rule;
}

// Runs a read whose rows go through scanRule: a scan failure comes back unwrapped, any other
// failure wrapped with step.
template <class F>
auto readRules(Pool& pool, const domain::Context& ctx, const char* step, F&& body)
    -> Result<std::invoke_result_t<F, pqxx::transaction_base&>> {
  // Set inside the callback and read after Query returns, since the failure is caught before Query
  // could see it and add its own wording.
  std::optional<Error> scanErr;
  auto out = Query(pool, ctx, [&](pqxx::transaction_base& tx) {
    try {
      return body(tx);
    } catch (scanFailure& f) {
      scanErr = std::move(f.err);
      // Only a placeholder to end the callback normally, so the body's result type must be default
      // constructible.
      return std::invoke_result_t<F, pqxx::transaction_base&>{};
    }
  });
  // Must come before the check of out, which holds the placeholder and looks like a success after
  // a scan failure.
  if (scanErr) return Fail(*scanErr);
  if (!out) return Fail(out.error().Wrap(step));
  return out;
}

}  // namespace

Result<std::vector<DetectionRule>> DetectionRulesRepo::fetchRules(const domain::Context& ctx,
                                                                  const std::string& projectID,
                                                                  const std::string& hostID) {
  return readRules(*pool_, ctx, "list rules", [&](pqxx::transaction_base& tx) {
    std::vector<DetectionRule> out;
    for (const auto& r : Exec(tx,
                              "SELECT " + kRuleColumns +
                                  " FROM trace_detection_rules WHERE project_id = $1 AND host_id = $2 "
                                  "ORDER BY priority ASC, created_at ASC",
                              projectID, hostID))
      out.push_back(scanRule(r));
    return out;
  });
}

void DetectionRulesRepo::store(const std::string& key, RuleList rules) {
  std::unique_lock lock(mu_);
  // The age counts from this moment, after the table was read. Replacing an entry does not disturb
  // readers of the old list, because they share ownership of it.
  cache_[key] = rulesCache{std::move(rules), now_()};
}

void DetectionRulesRepo::invalidateCache(const std::string& projectID, const std::string& hostID) {
  std::unique_lock lock(mu_);
  cache_.erase(cacheKey(projectID, hostID));
}

Result<RuleList> DetectionRulesRepo::ListRules(const domain::Context& ctx, const std::string& projectID,
                                               const std::string& hostID) {
  auto key = cacheKey(projectID, hostID);
  {
    // The shared lock lets readers look up at the same time and is released before the table is
    // read, so a slow query holds up nobody. Requests that miss together each read the table, and
    // the last to store wins. An entry exactly 30 seconds old already counts as expired.
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && now_() - it->second.ReadAt < kDetectionRulesCacheTTL)
      return it->second.Rules;
  }
  auto rules = fetchRules(ctx, projectID, hostID);
  // A failed read is returned as an error: an expired list is not served in its place, and the
  // cache stays as it was.
  if (!rules) return Fail(rules.error());
  auto list = std::make_shared<const std::vector<DetectionRule>>(std::move(*rules));
  store(key, list);
  return list;
}

// Skips the lookup but still stores, so later ListRules calls gain from the fresh read.
Result<RuleList> DetectionRulesRepo::ListRulesUncached(const domain::Context& ctx, const std::string& projectID,
                                                       const std::string& hostID) {
  auto rules = fetchRules(ctx, projectID, hostID);
  if (!rules) return Fail(rules.error());
  auto list = std::make_shared<const std::vector<DetectionRule>>(std::move(*rules));
  store(cacheKey(projectID, hostID), list);
  return list;
}

Result<DetectionRule> DetectionRulesRepo::GetRule(const domain::Context& ctx, const std::string& ruleID,
                                                  const std::string& projectID, const std::string& hostID) {
  // The two layers keep the outcomes apart: the Result carries a failed read, the optional inside
  // it is empty when no row matches. The project and host are part of the condition, so the id of
  // another host's rule is not found.
  auto rule = readRules(*pool_, ctx, "get rule", [&](pqxx::transaction_base& tx) {
    std::optional<DetectionRule> out;
    auto rows = Exec(tx,
                     "SELECT " + kRuleColumns +
                         " FROM trace_detection_rules WHERE id = $1 AND project_id = $2 AND host_id = $3",
                     ruleID, projectID, hostID);
    if (!rows.empty()) out = scanRule(rows[0]);
    return out;
  });
  if (!rule) return Fail(rule.error());
  if (!*rule) return Fail("rule not found");
  return std::move(**rule);
}

Result<DetectionRule> DetectionRulesRepo::CreateRule(const domain::Context& ctx, const DetectionRule& rule) {
  // Encoded before the database is touched, so a rule with a NaN or infinite value is refused
  // without a statement being sent.
  auto conditions = EncodeConditions(rule.Conditions);
  if (!conditions) return Fail(conditions.error().Wrap("marshal conditions"));
  auto stored = readRules(*pool_, ctx, "create rule", [&](pqxx::transaction_base& tx) {
    return scanRule(OneRow(Exec(tx,
                                "INSERT INTO trace_detection_rules (project_id, host_id, name, description, enabled, "
                                "built_in, action, conditions, severity_override, priority, tags) VALUES ($1, $2, $3, "
                                "$4, $5, $6, $7, $8::jsonb, $9, $10, $11::text[]) RETURNING " +
                                    kRuleColumns,
                                rule.ProjectID, rule.HostID, rule.Name, rule.Description, rule.Enabled,
                                rule.BuiltIn, rule.Action, *conditions, rule.SeverityOverride, rule.Priority,
                                rule.Tags)));
  });
  if (!stored) return Fail(stored.error());
  // Dropped after the insert: if it went first, a reader could cache the old list again before the
  // new row was there and serve it until it expired.
  invalidateCache(rule.ProjectID, rule.HostID);
  return stored;
}

// The CASE expressions test built_in as stored in the row, so the decision needs no earlier read
// and rule.BuiltIn from the caller has no influence. For a built-in row only enabled and
// updated_at change, and the other values sent are ignored without an error; the returned rule
// shows what was really stored.
Result<DetectionRule> DetectionRulesRepo::UpdateRule(const domain::Context& ctx, const DetectionRule& rule) {
  auto conditions = EncodeConditions(rule.Conditions);
  if (!conditions) return Fail(conditions.error().Wrap("marshal conditions"));
  auto stored = readRules(*pool_, ctx, "update rule", [&](pqxx::transaction_base& tx) {
    return scanRule(OneRow(Exec(
        tx,
        "UPDATE trace_detection_rules SET enabled = $4, "
        "name = CASE WHEN built_in THEN name ELSE $5 END, "
        "description = CASE WHEN built_in THEN description ELSE $6 END, "
        "action = CASE WHEN built_in THEN action ELSE $7 END, "
        "conditions = CASE WHEN built_in THEN conditions ELSE $8::jsonb END, "
        "severity_override = CASE WHEN built_in THEN severity_override ELSE $9::integer END, "
        "priority = CASE WHEN built_in THEN priority ELSE $10::integer END, "
        "tags = CASE WHEN built_in THEN tags ELSE $11::text[] END, "
        "updated_at = clock_timestamp() "
        "WHERE id = $1 AND project_id = $2 AND host_id = $3 RETURNING " +
            kRuleColumns,
        rule.ID, rule.ProjectID, rule.HostID, rule.Enabled, rule.Name, rule.Description, rule.Action, *conditions,
        rule.SeverityOverride, rule.Priority, rule.Tags)));
  });
  if (!stored) return Fail(stored.error());
  invalidateCache(rule.ProjectID, rule.HostID);
  return stored;
}

Status DetectionRulesRepo::DeleteRule(const domain::Context& ctx, const std::string& ruleID,
                                      const std::string& projectID, const std::string& hostID) {
  auto n = StatementCount(*pool_, ctx,
                          "DELETE FROM trace_detection_rules WHERE id = $1 AND project_id = $2 AND host_id = $3 "
                          "AND NOT built_in",
                          ruleID, projectID, hostID);
  if (!n) return Fail(n.error().Wrap("delete rule"));
  // A count of zero does not tell a missing rule from a built-in one, hence the joint message.
  // Nothing changed, so the cache entry stays.
  if (*n == 0) return Fail("rule not found or is built-in");
  invalidateCache(projectID, hostID);
  return {};
}

// The addition is done in SQL, so hits counted at the same time are not lost to each other. The
// cache entry is kept, and a cached list can show an older hit_count until it is read again.
void DetectionRulesRepo::IncrementHitCount(const domain::Context& ctx, const std::string& ruleID) {
  (void)Statement(*pool_, ctx,
                  "UPDATE trace_detection_rules SET hit_count = hit_count + 1, last_hit_at = clock_timestamp() "
                  "WHERE id = $1",
                  ruleID);
}

// Can be run again for a host: ON CONFLICT DO NOTHING skips a rule that clashes with a unique
// constraint and leaves the stored row, with its enabled flag, as it is. The first failing insert
// ends the seeding with that rule's name in the error.
Status DetectionRulesRepo::SeedBuiltinRules(const domain::Context& ctx, const std::string& projectID,
                                            const std::string& hostID) {
  for (const auto& rule : builtinRules(projectID, hostID)) {
    auto conditions = EncodeConditions(rule.Conditions);
    // A rule that cannot be encoded is passed over, so it does not keep the others from being
    // seeded.
    if (!conditions) continue;
    auto st = Statement(*pool_, ctx,
                        "INSERT INTO trace_detection_rules (project_id, host_id, name, description, enabled, "
                        "built_in, action, conditions, severity_override, priority, tags) VALUES ($1, $2, $3, $4, "
                        "$5, true, $6, $7::jsonb, $8, $9, $10::text[]) ON CONFLICT DO NOTHING",
                        projectID, hostID, rule.Name, rule.Description, rule.Enabled, rule.Action, *conditions,
                        rule.SeverityOverride, rule.Priority, rule.Tags);
    if (!st) return Fail(st.error().Wrap("seed built-in rule \"" + rule.Name + "\""));
  }
  // A list cached before the seeding would otherwise hide the new rules for up to 30 seconds.
  invalidateCache(projectID, hostID);
  return {};
}

}  // namespace quarn::repository
