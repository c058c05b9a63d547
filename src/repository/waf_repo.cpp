/*
 * Keeps in PostgreSQL which apps each WAF agent fronts, each app's rules and the log of decisions,
 * and reads the first two back. A write that changes an agent's setup first stores the change and
 * then raises that agent's counter in waf_agent_bundles, so whoever sees the new generation also
 * finds the new data. These writes run in Autocommit mode, each statement committing by itself.
 * Decisions take another path: EncodeDecisionRow turns each into a line of COPY text, and
 * InsertDecisionRows sends the lines through one COPY inside a transaction.
 */
#include "repository/waf_repo.h"

#include <algorithm>
#include <array>
#include <vector>

#include <pqxx/tablewriter>

#include "repository/sql.h"

namespace quarn::repository {

namespace {

// One statement, so concurrent raises of one agent all count.
const std::string kBumpGeneration =
    "INSERT INTO waf_agent_bundles (agent_id, generation, updated_at) VALUES ($1, 1, now()) "
    "ON CONFLICT (agent_id) DO UPDATE SET generation = waf_agent_bundles.generation + 1, updated_at = now()";

// Shared by ListAgentsForApp and bumpAgentsOfApp, so the agents listed for an app are the same
// ones whose generation is raised. Disabled pairs do not count.
const std::string kAgentsOfApp = "SELECT DISTINCT agent_id::text FROM waf_agent_apps WHERE app_id = $1 AND enabled";

// Runs on the caller's transaction object, so call it after the statement whose effect it
// announces. An agent without a bundle row gets one at generation 1; the next raise makes it 2.
void bumpBundleGeneration(pqxx::transaction_base& tx, const std::string& agentID) {
  Exec(tx, kBumpGeneration, agentID);
}

// COPY matches fields to columns by position alone, so this order must equal the order of the
// appends in EncodeDecisionRow. A new column needs a name here, a field at the same place there
// and a larger array size: with too few names the rest of the array would be empty strings.
const std::array<std::string, 19> kDecisionColumns = {
    "agent_id",     "app_id",   "host",         "method", "uri",          "remote_addr", "country_code",
    "user_agent",   "content_type", "action",   "score",  "categories",   "cwe",         "match_detail",
    "analyze_method", "body_size", "latency_us", "body_preview", "event_time"};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// COPY's text format escapes backslash, tab and line ends. Attack requests often carry NUL bytes,
// which PostgreSQL refuses in text: one such value would lose the whole batch, so they are
// dropped, except where a bad value must fail (keepNUL: written as the byte it is).
void appendEscaped(std::string& out, std::string_view v, bool keepNUL = false) {
  for (char c : v) {
    switch (c) {
      case '\0':
        // The octal escape for a zero byte: the server decodes it, refuses it in text, and the
        // COPY fails as intended.
        if (keepNUL) out += "\\000";
        break;
      // Without the doubling, a value holding a backslash and a capital N would be read as NULL,
      // and other backslash pairs would turn into different characters.
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

// Each field writes the tab after itself, so the last column of a row must be appended without
// this helper.
void appendField(std::string& out, std::string_view v) {
  appendEscaped(out, v);
  out += '\t';
}

// Empty (or only NUL bytes) goes in as NULL.
void appendNullableField(std::string& out, std::string_view v) {
  // An empty view and one of NUL bytes alone both give npos. The test has to come before the
  // escaping, which would drop the NULs and leave an empty string instead of NULL.
  if (v.find_first_not_of('\0') == std::string_view::npos) {
    // The marker is written raw: passed through appendEscaped its backslash would be doubled and
    // it would arrive as ordinary text.
    out += "\\N\t";
    return;
  }
  appendField(out, v);
}

void appendNumber(std::string& out, int64_t v) {
  out += std::to_string(v);
  out += '\t';
}

}  // namespace

// Stricter than PostgreSQL's own uuid input, which also takes braces or missing dashes: such an
// app id fails here, and EncodeDecisionRow then stores NULL for it.
bool IsUUIDShape(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!isHex(s[i])) {
      return false;
    }
  }
  return true;
}

// The comparison is exact, so "Monitor" or an empty mode also gives "block": an unknown mode ends
// up at the stricter setting.
std::string ReduceWAFMode(std::string_view mode) { return mode == "monitor" ? "monitor" : "block"; }

Status WAFRepo::AssignApp(const domain::Context& ctx, const std::string& agentID, const std::string& appID,
                          const std::string& mode) {
  std::string reduced = ReduceWAFMode(mode);
  return pool_->Run(ctx, Pool::Mode::Autocommit, [&](pqxx::transaction_base& tx) {
    // Assigning a pair again touches only mode, enabled and updated_at. Its priority and
    // assigned_at stay, so an app that was switched off comes back at its old place in the agent's
    // order.
    Exec(tx,
         "INSERT INTO waf_agent_apps (agent_id, app_id, mode, enabled, updated_at) VALUES ($1, $2, $3, true, now()) "
         "ON CONFLICT (agent_id, app_id) DO UPDATE SET mode = EXCLUDED.mode, enabled = true, updated_at = now()",
         agentID, appID, reduced);
    bumpBundleGeneration(tx, agentID);
  });
}

Status WAFRepo::UnassignApp(const domain::Context& ctx, const std::string& agentID, const std::string& appID) {
  return pool_->Run(ctx, Pool::Mode::Autocommit, [&](pqxx::transaction_base& tx) {
    // The row is kept and only switched off, which is what lets AssignApp bring it back with its
    // priority.
    Exec(tx, "UPDATE waf_agent_apps SET enabled = false, updated_at = now() WHERE agent_id = $1 AND app_id = $2",
         agentID, appID);
    bumpBundleGeneration(tx, agentID);
  });
}

namespace {

// The columns both an agent's bundle entries and its routes are made of, in the agent's
// priority order; each list adds its own columns after them.
const std::string kAssignedAppColumns =
    "a.id::text, coalesce(a.listen_host, ''), coalesce(a.listen_port, 0), coalesce(a.upstream_url, ''), w.mode, "
    "a.proxy_max_conns, a.proxy_conn_wait_ms, a.proxy_read_buf, a.proxy_write_buf, coalesce(a.fcgi_doc_root, ''), "
    "coalesce(a.fcgi_index, 'index.php')";
// Starts with a space because it is glued on after a column list. The LEFT JOIN keeps apps that
// have no configuration row; a plain join would drop them from both the bundle and the routes.
// Equal priorities are settled by the older assignment.
const std::string kAssignedAppsOfAgent =
    " FROM waf_agent_apps w JOIN apps a ON a.id = w.app_id LEFT JOIN app_configs c ON c.app_id = w.app_id "
    "WHERE w.agent_id = $1 AND w.enabled ORDER BY w.priority, w.assigned_at";
// Must equal the number of columns in kAssignedAppColumns. Those sit at indexes 0 to 10, so the
// first column a list adds for itself is at 11.
constexpr int kAssignedAppColumnCount = 11;

// Fills the fields that WAFBundleAppRow and AgentRouteRow share by name, reading by position, so a
// change in kAssignedAppColumns must be followed here. Paranoia and BodyLimit are not read from
// the database and keep their defaults from the struct.
template <class Row>
Row readAssignedApp(const pqxx::row& r) {
  Row row;
  row.AppID = AsText(r[0]);
  row.ListenHost = AsText(r[1]);
  row.ListenPort = AsInt(r[2]);
  row.Upstream = AsText(r[3]);
  row.Mode = AsText(r[4]);
  row.ProxyMaxConns = AsInt(r[5]);
  row.ProxyConnWaitMs = AsInt(r[6]);
  row.ProxyReadBuf = AsInt(r[7]);
  row.ProxyWriteBuf = AsInt(r[8]);
  row.FCGIDocRoot = AsText(r[9]);
  row.FCGIIndex = AsText(r[10]);
  return row;
}

}  // namespace

Result<std::vector<WAFBundleAppRow>> WAFRepo::ListAssignmentsForAgent(const domain::Context& ctx,
                                                                     const std::string& agentID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    std::vector<WAFBundleAppRow> out;
    for (const auto& r : Exec(tx,
                              "SELECT " + kAssignedAppColumns +
                                  ", c.rules_json::text, coalesce(c.sensitivity, 0)" + kAssignedAppsOfAgent,
                              agentID)) {
      auto row = readAssignedApp<WAFBundleAppRow>(r);
      // The query turns a NULL upstream into an empty string, so this one test covers both.
      // ListRoutesForAgent has no such test, and its list can therefore be longer.
      if (row.Upstream.empty()) continue;  // nothing to protect without an upstream
      // Index 11 is rules_json and 12 is sensitivity. The rules are NULL both for an app without a
      // configuration row and for one saved with an empty document.
      row.RulesJSON = AsOptText(r[kAssignedAppColumnCount]);
      row.Sensitivity = AsInt(r[kAssignedAppColumnCount + 1]);
      out.push_back(std::move(row));
    }
    return out;
  });
}

Result<std::string> WAFRepo::GetAgentForApp(const domain::Context& ctx, const std::string& appID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    // There is no ORDER BY, so when the app is enabled on several agents any one of them may come
    // back.
    return AsText(
        OneRow(Exec(tx, "SELECT agent_id::text FROM waf_agent_apps WHERE app_id = $1 AND enabled LIMIT 1", appID))[0]);
  });
}

Result<std::vector<AgentRouteRow>> WAFRepo::ListRoutesForAgent(const domain::Context& ctx,
                                                               const std::string& agentID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    std::vector<AgentRouteRow> out;
    for (const auto& r : Exec(tx, "SELECT " + kAssignedAppColumns + ", a.name" + kAssignedAppsOfAgent, agentID)) {
      auto row = readAssignedApp<AgentRouteRow>(r);
      row.Name = AsText(r[kAssignedAppColumnCount]);
      out.push_back(std::move(row));
    }
    return out;
  });
}

namespace {

// For queries with one parameter whose first column is the id as text; no matching row gives an
// empty list, not an error.
Result<std::vector<std::string>> listIDs(Pool& pool, const domain::Context& ctx, const std::string& sql,
                                         const std::string& arg) {
  return Query(pool, ctx, [&](pqxx::transaction_base& tx) {
    std::vector<std::string> out;
    for (const auto& r : Exec(tx, sql, arg)) out.push_back(AsText(r[0]));
    return out;
  });
}

}  // namespace

Result<std::vector<std::string>> WAFRepo::ListAgentsOfProject(const domain::Context& ctx,
                                                              const std::string& projectID) {
  return listIDs(*pool_, ctx, "SELECT id::text FROM agents WHERE project_id = $1 AND kind = 'waf'", projectID);
}

Result<std::vector<std::string>> WAFRepo::ListAgentsForApp(const domain::Context& ctx, const std::string& appID) {
  return listIDs(*pool_, ctx, kAgentsOfApp, appID);
}

namespace {

// Each raise commits by itself: agents raised before a failure stay raised.
void bumpAgentsOfApp(pqxx::transaction_base& tx, const std::string& appID) {
  // The whole list is fetched before the first raise, and the named result keeps its rows alive
  // during the loop. Agents at generations 4 and 7 and one without a row end at 5, 8 and 1.
  auto agents = Exec(tx, kAgentsOfApp, appID);
  for (const auto& r : agents) bumpBundleGeneration(tx, AsText(r[0]));
}

}  // namespace

Status WAFRepo::BumpBundleForApp(const domain::Context& ctx, const std::string& appID) {
  return pool_->Run(ctx, Pool::Mode::Autocommit, [&](pqxx::transaction_base& tx) { bumpAgentsOfApp(tx, appID); });
}

Result<AppConfig> WAFRepo::GetAppConfig(const domain::Context& ctx, const std::string& appID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    // An app that was never configured gives the no-rows error here, while ListAssignmentsForAgent
    // reports it with no rules and sensitivity 0.
    auto r = OneRow(Exec(tx,
                         "SELECT app_id::text, rules_json::text, sensitivity, generation, updated_at "
                         "FROM app_configs WHERE app_id = $1",
                         appID));
    AppConfig c;
    c.AppID = AsText(r[0]);
    c.RulesJSON = AsOptText(r[1]);
    c.Sensitivity = AsInt(r[2]);
    c.Generation = AsInt(r[3]);
    c.UpdatedAt = AsTime(r[4]);
    return c;
  });
}

Status WAFRepo::UpsertAppConfig(const domain::Context& ctx, const std::string& appID, const std::string& rulesJSON,
                                int64_t sensitivity) {
  return pool_->Run(ctx, Pool::Mode::Autocommit, [&](pqxx::transaction_base& tx) {
    Params p;
    // Empty rules must become NULL, since an empty string is not valid JSON and the cast would
    // fail. The generation starts at 1 and grows with each save, even one that changes nothing.
    std::string sql = "INSERT INTO app_configs (app_id, rules_json, sensitivity, generation, updated_at) VALUES (" +
                      p.Add(appID) + ", " + p.AddOrNull(rulesJSON) + "::jsonb, " + p.Add(sensitivity) +
                      ", 1, now()) ON CONFLICT (app_id) DO UPDATE SET rules_json = EXCLUDED.rules_json, "
                      "sensitivity = EXCLUDED.sensitivity, generation = app_configs.generation + 1, updated_at = now()";
    Exec(tx, sql, p);
    // The configuration belongs to the app, not to one agent, so every agent that has the app
    // enabled must learn of the save.
    bumpAgentsOfApp(tx, appID);
  });
}

Result<int64_t> WAFRepo::GetAgentProxyListenPort(const domain::Context& ctx, const std::string& agentID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return AsInt(OneRow(Exec(tx, "SELECT proxy_listen_port FROM agents WHERE id = $1", agentID))[0]);
  });
}

Status WAFRepo::SetAgentProxyListenPort(const domain::Context& ctx, const std::string& agentID, int64_t port) {
  return pool_->Run(ctx, Pool::Mode::Autocommit, [&](pqxx::transaction_base& tx) {
    Params p;
    // Exactly one value is added for the port in either case; the cast gives the parameter a type
    // even when it is NULL.
    std::string sql = "UPDATE agents SET proxy_listen_port = " +
                      (port > 0 ? p.Add(port) : p.Add(Null)) + "::integer WHERE id = " + p.Add(agentID);
    Exec(tx, sql, p);
    bumpBundleGeneration(tx, agentID);
  });
}

Result<int64_t> WAFRepo::GetBundleGeneration(const domain::Context& ctx, const std::string& agentID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return AsInt(OneRow(Exec(tx, "SELECT generation FROM waf_agent_bundles WHERE agent_id = $1", agentID))[0]);
  });
}

Status WAFRepo::BumpBundleGeneration(const domain::Context& ctx, const std::string& agentID) {
  return Statement(*pool_, ctx, kBumpGeneration, agentID);
}

Status WAFRepo::MarkBundlePulled(const domain::Context& ctx, const std::string& agentID) {
  // On conflict updated_at is left alone as well, so it keeps the time of the last raise and is
  // not moved by pulls.
  return Statement(*pool_, ctx,
                   "INSERT INTO waf_agent_bundles (agent_id, generation, last_pulled, updated_at) "
                   "VALUES ($1, 1, now(), now()) ON CONFLICT (agent_id) DO UPDATE SET last_pulled = now()",
                   agentID);
}

// Builds 19 fields with 18 tabs between them, in the order of kDecisionColumns.
std::string EncodeDecisionRow(const WAFDecision& d) {
  std::string out;
  // Only a hint to save reallocations: escaping can make the line longer, and the string then
  // grows as usual.
  out.reserve(160 + d.AgentID.size() + d.Host.size() + d.URI.size() + d.RemoteAddr.size() + d.UserAgent.size() +
              d.MatchDetail.size() + d.BodyPreview.size());
  // The agent id goes as it came: a malformed one must fail, not be mended.
  appendEscaped(out, d.AgentID, true);
  out += '\t';
  // An app id of any other shape becomes NULL, so the decision itself is still logged.
  if (IsUUIDShape(d.AppID)) appendField(out, d.AppID);
  else out += "\\N\t";
  appendField(out, d.Host);
  appendField(out, d.Method);
  appendField(out, d.URI);
  appendField(out, d.RemoteAddr);
  appendNullableField(out, d.CountryCode);
  appendField(out, d.UserAgent);
  appendNullableField(out, d.ContentType);
  appendField(out, d.Action);
  appendNumber(out, d.Score);
  std::vector<std::string> categories;
  if (d.Categories) {
    for (const auto& c : *d.Categories) categories.push_back(DropNUL(c));
  }
  // The array literal is made first and escaped for COPY second, because the server undoes the
  // COPY escapes before it parses the array. Missing categories and an empty list are stored
  // alike.
  appendField(out, ArrayLiteral(categories));
  appendField(out, d.CWE);
  appendField(out, d.MatchDetail);
  appendNullableField(out, d.AnalyzeMethod);
  appendNumber(out, d.BodySize);
  appendNumber(out, d.LatencyUS);
  appendNullableField(out, d.BodyPreview);
  // No tab follows: it would start a twentieth field, and COPY rejects a row with more fields than
  // columns.
  out += TimestampParam(d.EventTime);
  return out;
}

Status WAFRepo::InsertDecisions(const domain::Context& ctx, const std::vector<WAFDecision>& decisions) {
  std::vector<std::string> rows;
  rows.reserve(decisions.size());
  // All rows are encoded before InsertDecisionRows asks the pool for a connection, so none is held
  // during this work.
  for (const auto& d : decisions) rows.push_back(EncodeDecisionRow(d));
  return InsertDecisionRows(ctx, rows.begin(), rows.end());
}

Status WAFRepo::InsertDecisionRows(const domain::Context& ctx, DecisionRowIter first, DecisionRowIter last) {
  // An empty batch succeeds without touching the pool.
  if (first == last) return {};
  return pool_->Run(ctx, Pool::Mode::Transaction, [&](pqxx::transaction_base& tx) {
    // libpqxx 6.4 takes ready-made COPY lines only through its older table writer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    pqxx::tablewriter copy(tx, "waf_decisions", kDecisionColumns.begin(), kDecisionColumns.end());
    // The line is sent unescaped, so a raw tab or line end in it would shift fields or split the
    // row. Pass only what EncodeDecisionRow made.
    for (auto it = first; it != last; ++it) copy.write_raw_line(*it);
    // Ends the COPY while exceptions can still leave the lambda, so a row the server refused fails
    // the call before the transaction is committed. Left to the destructor, the error could not be
    // thrown.
    copy.complete();
#pragma GCC diagnostic pop
  });
}

}  // namespace quarn::repository
