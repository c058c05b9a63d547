/*
 * Appends audit events and reads them back a page at a time. Both directions build their SQL
 * around Params, which takes each value and returns the placeholder to put in the text, so the
 * text and its parameter set must travel together. Optional fields are stored as NULL when empty
 * and come back as empty texts, so callers never meet a NULL.
 */
#include "repository/audit_repo.h"

#include <nlohmann/json.hpp>

#include "repository/sql.h"

namespace quarn::repository {

Status AuditRepo::Log(const domain::Context& ctx, const AuditEvent& e) {
  std::string metadata = "{}";
  if (!e.MetadataJSON.empty()) {
    // With exceptions switched off, text that cannot be parsed gives a discarded value, which is
    // not an object, so one test refuses both broken JSON and valid JSON such as "[1]".
    auto j = nlohmann::json::parse(e.MetadataJSON, nullptr, false);
    if (!j.is_object()) return Fail("audit metadata: not a JSON object");
    metadata = e.MetadataJSON;
  }
  Params p;
  std::string sql =
      "INSERT INTO agent_audit (project_id, actor_user_id, action, target_type, target_id, target_name, ip, "
      "user_agent, metadata) VALUES (" +
      p.Add(e.ProjectID) + ", " + p.AddOrNull(e.ActorUserID) + ", " + p.Add(e.Action) + ", " + p.Add(e.TargetType) +
      ", " + p.AddOrNull(e.TargetID) + ", " + p.AddOrNull(e.TargetName) + ", " + p.AddOrNull(e.IP) + "::inet, " +
      p.Add(e.UserAgent) + ", " + p.Add(metadata) + "::jsonb)";
  return pool_->Run(ctx, Pool::Mode::Autocommit, [&](pqxx::transaction_base& tx) { Exec(tx, sql, p); });
}

Result<AuditPage> AuditRepo::ListByProject(const domain::Context& ctx, const std::string& projectID,
                                           const std::vector<std::string>& actionPrefixes, int64_t limit,
                                           int64_t offset) {
  Params p;
  std::string where = "a.project_id = " + p.Add(projectID);
  std::vector<std::string> conditions;
  for (const auto& prefix : actionPrefixes) {
    // The prefix is bound as a parameter and the '%' is joined on in SQL. Empty prefixes are
    // skipped because they would match every action; if none remain, there is no action filter.
    if (!prefix.empty()) conditions.push_back("a.action LIKE " + p.Add(prefix) + " || '%'");
  }
  if (conditions.size() == 1) {
    where += " AND " + conditions[0];
  } else if (conditions.size() > 1) {
    where += " AND (";
    // The parentheses around this list are vital: AND binds tighter than OR, so without them the
    // second prefix would match events of other projects too.
    for (size_t i = 0; i < conditions.size(); ++i) where += (i ? " OR " : "") + conditions[i];
    where += ")";
  }
  // The copy continues the numbering of p, so the placeholders in the shared WHERE text fit both
  // queries. With two prefixes p holds three values, for the count, and page holds five, adding
  // limit and offset.
  Params page = p;
  // The LEFT JOIN keeps events that have no matching user. The id breaks ties between equal times,
  // so rows do not swap between pages.
  std::string pageSQL =
      "SELECT a.id::text, a.project_id::text, coalesce(a.actor_user_id::text, ''), coalesce(u.name, ''), "
      "coalesce(u.email, ''), a.action, a.target_type, coalesce(a.target_id, ''), coalesce(a.target_name, ''), "
      "coalesce(host(a.ip), ''), coalesce(a.user_agent, ''), a.metadata::text, a.created_at "
      "FROM agent_audit a LEFT JOIN users u ON u.id = a.actor_user_id WHERE " +
      where + " ORDER BY a.created_at DESC, a.id DESC LIMIT " +
      page.Add(limit >= 1 && limit <= kAuditMaxPageSize ? limit : kAuditDefaultPageSize) + " OFFSET " +
      page.Add(offset < 0 ? int64_t{0} : offset);
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    AuditPage out;
    out.Total = AsInt(OneRow(Exec(tx, "SELECT count(*) FROM agent_audit a WHERE " + where, p))[0]);
    for (const auto& r : Exec(tx, pageSQL, page)) {
      AuditEvent e;
      e.ID = AsText(r[0]);
      e.ProjectID = AsText(r[1]);
      e.ActorUserID = AsText(r[2]);
      e.ActorName = AsText(r[3]);
      e.ActorEmail = AsText(r[4]);
      e.Action = AsText(r[5]);
      e.TargetType = AsText(r[6]);
      e.TargetID = AsText(r[7]);
      e.TargetName = AsText(r[8]);
      e.IP = AsText(r[9]);
      e.UserAgent = AsText(r[10]);
      std::string meta = AsText(r[11]);
      // Stored metadata of another JSON kind is dropped, leaving the field empty.
      if (nlohmann::json::parse(meta, nullptr, false).is_object()) e.MetadataJSON = std::move(meta);
      e.CreatedAt = AsTime(r[12]);
      out.Events.push_back(std::move(e));
    }
    return out;
  });
}

}  // namespace quarn::repository
