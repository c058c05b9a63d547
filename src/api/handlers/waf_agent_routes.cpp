// WAF agents over HTTP: the bundle pull with its generation tag and the decision ingest of the
// agents themselves, and the operator's routes of an agent (an app created, changed and deleted
// together with its address, upstream and assignment) and app-to-agent assignments.
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "api/audit.h"
#include "api/bundle_push.h"
#include "api/handlers/apps.h"
#include "api/handlers/json_body.h"
#include "api/handlers/waf_agents.h"
#include "api/handlers/waf_views.h"
#include "api/host_facts_json.h"
#include "api/middleware/access.h"
#include "api/reply.h"
#include "api/storage.h"
#include "api/upstream_check.h"
#include "common/log.h"
#include "common/unicode.h"
#include "repository/errors.h"
#include "repository/pg_text.h"
#include "repository/repository.h"

namespace quarn::api {
namespace {

using nlohmann::json;
using repository::AgentRouteRow;

// "monitor" is recognised whatever its case and surrounding spaces; everything else, including an
// empty or misspelt mode, becomes "block". " Monitor " gives "monitor", while "monitoring" gives
// "block".
std::string normalizeMode(std::string_view mode) {
  auto m = common::ToLowerASCII(common::TrimSpace(mode));
  return m == "monitor" ? "monitor" : "block";
}

std::string trimmedField(std::string_view s) { return std::string(common::TrimSpace(s)); }

// An empty id, a failed lookup and an agent of another project all give nullopt, so a caller's 404
// does not reveal that the agent exists elsewhere. Handlers that take an agent id from a path or
// body go through here, because the lookup itself is by id alone.
std::optional<repository::EBPFAgent> agentOfProject(repository::Repository& repo, const std::string& agentID,
                                                    const std::string& projectID) {
  if (agentID.empty()) return std::nullopt;
  auto agent = repo.EBPF.GetAgentByID(RequestContext(), agentID);
  if (!agent || agent->ProjectID != projectID) return std::nullopt;
  return std::move(*agent);
}

// The same rule for apps: what is returned belongs to the given project. Ingest also uses it, to
// decide whether an app id sent by an agent counts.
std::optional<repository::App> appOfProject(repository::Repository& repo, const std::string& appID,
                                            const std::string& projectID) {
  if (appID.empty()) return std::nullopt;
  auto app = repo.App.GetByID(RequestContext(), appID);
  if (!app || app->ProjectID != projectID) return std::nullopt;
  return std::move(*app);
}

// The project and agent of a route path and, withApp, its app, each of the path's project; or
// the answer already sent.
struct routePath {
  std::string ProjectID, AgentID;
  repository::App App;
};
// On nullopt the answer has already gone out and its status is in sent, which the caller must
// return unchanged. The caller's right to the project is settled first, so someone without it
// learns nothing about the agents or apps in it.
std::optional<routePath> resolveRoutePath(net::Ctx& c, repository::Repository& repo, bool withApp, Status& sent) {
  auto projectID = ensureProjectOwner(c, repo, sent);
  if (!projectID) return std::nullopt;
  routePath p{*projectID, std::string(c.Param("agentId")), {}};
  std::string appID(c.Param("appId"));
  if (p.AgentID.empty() || (withApp && appID.empty())) {
    sent = ReplyError(c, 400, withApp ? "agentId and appId required" : "agentId required");
    return std::nullopt;
  }
  // Only the agent's existence in the project matters here, so the record itself is dropped and
  // the id is kept.
  if (!agentOfProject(repo, p.AgentID, p.ProjectID)) {
    sent = ReplyError(c, 404, "agent not found in project");
    return std::nullopt;
  }
  // Listing and creating stop here: they have no app yet, and p.App stays empty.
  if (!withApp) return p;
  // This proves that the app is in the project, not that the agent serves it; DeleteAgentRoute
  // checks that separately.
  auto app = appOfProject(repo, appID, p.ProjectID);
  if (!app) {
    sent = ReplyError(c, 404, "route not found");
    return std::nullopt;
  }
  p.App = std::move(*app);
  return p;
}

// Used for routes and assignments alike. The target is the app, and the agent concerned appears in
// the metadata. The caller's app must still hold its id and name, so after a deletion the copy
// read beforehand is passed.
void auditAgentRoute(net::Ctx& c, repository::Repository& repo, const std::string& projectID, const char* action,
           const repository::App& app, const json& metadata) {
  repository::AuditEvent e;
  e.ProjectID = projectID;
  e.Action = action;
  e.TargetType = "app";
  e.TargetID = app.ID;
  e.TargetName = app.Name;
  e.MetadataJSON = metadata.dump(-1, ' ', false, json::error_handler_t::replace);
  LogAudit(c, repo, std::move(e));
}

// A logged store failure answered with a fixed text: the store's own text stays in the log.
Status storeFailure(net::Ctx& c, const Error& err, std::string_view what, std::string_view message,
                    std::string_view code = {}) {
  // The text in what is meant for the log and may name the internal step; only message and code
  // reach the client.
  log::Printf("[waf] {}: {}", what, err.message);
  return ReplyError(c, 500, message, code);
}

// ---- request bodies ----

struct agentRouteBody {
  // An empty text or a 0 stands for "not sent". CreateAgentRoute turns that into an error or a
  // default, UpdateAgentRoute into "keep the stored value".
  std::string Name, ListenHost, Upstream, Mode, FCGIDocRoot, FCGIIndex;
  int64_t ListenPort = 0;
  int64_t ProxyMaxConns = 0, ProxyConnWaitMs = 0, ProxyReadBuf = 0, ProxyWriteBuf = 0;

  // Tells an update whether there is a proxy setting to store; an explicit 0 counts as not sent.
  bool anyProxy() const { return ProxyMaxConns || ProxyConnWaitMs || ProxyReadBuf || ProxyWriteBuf; }
};

// A JSON object (or null) whose fields have their types; false for anything else.
std::optional<agentRouteBody> parseRouteBody(std::string_view text) {
  // With exceptions switched off, broken JSON comes back as a discarded value, which the next line
  // turns into nullopt.
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  agentRouteBody b;
  // A null body equals one with no fields: a creation then fails for lack of a name, and an update
  // changes nothing.
  if (j.is_null()) return b;
  FieldReader r(j);
  r.text("name", b.Name);
  r.text("listen_host", b.ListenHost);
  r.integer("listen_port", b.ListenPort);
  r.text("upstream", b.Upstream);
  r.text("mode", b.Mode);
  r.integer("proxy_max_conns", b.ProxyMaxConns);
  r.integer("proxy_conn_wait_ms", b.ProxyConnWaitMs);
  r.integer("proxy_read_buf_bytes", b.ProxyReadBuf);
  r.integer("proxy_write_buf_bytes", b.ProxyWriteBuf);
  r.text("fcgi_doc_root", b.FCGIDocRoot);
  r.text("fcgi_index", b.FCGIIndex);
  // The reader remembers a field of the wrong type, so one check after the last field covers them
  // all and no half-read body gets out.
  if (!r.ok()) return std::nullopt;
  return b;
}

// The upstream and the FastCGI settings (empty ones pass): what the agent would connect to or
// serve from must be a place the host's owner allowed.
std::optional<std::string> checkUpstream(const agentRouteBody& b, const std::vector<std::string>& socketDirs) {
  // A value is the message of the first check that failed; nullopt means that the three settings
  // are acceptable.
  if (auto m = validateUpstreamURL(b.Upstream, socketDirs)) return m;
  if (auto m = validateFCGIDocRoot(b.FCGIDocRoot)) return m;
  return validateFCGIIndex(b.FCGIIndex);
}

// One shape for the list and for the answer to a creation, so clients can treat both alike. The
// two buffer keys end in _bytes here and in the request body, but not in the agents' bundle.
OrderedJSON routeJSON(const AgentRouteRow& r) {
  return OrderedJSON::object({{"app_id", r.AppID},
                       {"name", r.Name},
                       {"listen_host", r.ListenHost},
                       {"listen_port", r.ListenPort},
                       {"upstream", r.Upstream},
                       {"mode", r.Mode},
                       {"paranoia", r.Paranoia},
                       {"body_limit_bytes", r.BodyLimit},
                       {"proxy_max_conns", r.ProxyMaxConns},
                       {"proxy_conn_wait_ms", r.ProxyConnWaitMs},
                       {"proxy_read_buf_bytes", r.ProxyReadBuf},
                       {"proxy_write_buf_bytes", r.ProxyWriteBuf},
                       {"fcgi_doc_root", r.FCGIDocRoot},
                       {"fcgi_index", r.FCGIIndex}});
}

// 0 and negative values give the default, and 1 is the smallest value that stays as it is.
int64_t positiveOr(int64_t v, int64_t def) { return v < 1 ? def : v; }

// ---- the ingest document ----

// RFC 3339 with a "T" and an explicit zone, as agents write it.
bool rfc3339(std::string_view t) {
  // The shortest accepted form, "2024-01-02T03:04:05Z", has 20 characters. The length test comes
  // first because t[10] and the positions counted from the end below are read without further
  // checks.
  if (t.size() < 20 || (t[10] != 'T' && t[10] != 't')) return false;
  char last = t.back();
  // Either a closing Z or a numeric offset: in "2024-01-02T03:04:05+02:00" the third character
  // from the end is ':' and the sixth is '+'. A time without a zone is refused, as it would leave
  // the moment open.
  bool zone = last == 'Z' || last == 'z' || (t[t.size() - 3] == ':' && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-'));
  // The tests above look only at the shape; whether month, day and hour exist is decided by the
  // parser.
  return zone && repository::ParseTimestamp(t).has_value();
}

// The id sent by the agent is kept apart from row.AppID so that an unchecked value cannot reach
// the store by accident; Ingest copies it over once the app is proven to be the project's.
struct ingestDecision {
  repository::WAFDecision row;
  std::string appID;  // as sent; kept only when it names an app of the agent's project
};

// Turns one list entry into a row without touching the store. Project, agent and app are left for
// Ingest to fill in, because they must come from the agent's own identity and not from the
// document.
Result<ingestDecision> readDecision(const json& item) {
  if (auto st = RequireObject(item, "decisions"); !st) return tl::unexpected(st.error());
  ingestDecision d;
  auto& w = d.row;
  std::string mode, eventTime;
  FieldReader r(item);
  r.text("app_id", d.appID);
  r.text("host", w.Host);
  r.text("method", w.Method);
  r.text("uri", w.URI);
  r.text("remote_addr", w.RemoteAddr);
  r.text("user_agent", w.UserAgent);
  r.text("content_type", w.ContentType);
  r.text("action", w.Action);
  r.integer("score", w.Score);
  r.text("cwe", w.CWE);
  r.text("match_detail", w.MatchDetail);
  r.text("analyze_method", w.AnalyzeMethod);
  r.integer("body_size", w.BodySize);
  r.integer("latency_us", w.LatencyUS);
  r.text("body_preview", w.BodyPreview);
  r.text("mode", mode);
  r.text("event_time", eventTime);
  // The prefix tells which part of the document the reader's message is about.
  if (!r.ok()) return Fail("decisions." + r.error());
  if (auto it = item.find("categories"); it != item.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("decisions.categories: want a list");
    // Set even for an empty list, so [] is stored as a list without entries, while a missing or
    // null "categories" leaves the field unset.
    w.Categories.emplace();
    for (const auto& cat : *it) {
      if (!cat.is_string()) return Fail("decisions.categories: want texts");
      w.Categories->push_back(cat.get<std::string>());
    }
  }
  // Without a time the row keeps its default; a time that is present but malformed refuses the
  // entry.
  if (!eventTime.empty()) {
    if (!rfc3339(eventTime)) return Fail("decisions.event_time: want RFC 3339");
    // The dereference is sound because rfc3339 has just parsed the same text successfully.
    w.EventTime = *repository::ParseTimestamp(eventTime);
  }
  return d;
}

struct wafIngestPayload {
  std::optional<AgentHostInfo> hostInfo;
  std::vector<ingestDecision> decisions;
};

// All or nothing: one entry that cannot be read refuses the whole document, so Ingest never stores
// part of a batch and an agent may send the corrected batch again in full.
Result<wafIngestPayload> readIngest(std::string_view body) {
  auto doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail("not JSON");
  wafIngestPayload p;
  // A null document gives an empty payload, which Ingest answers with a 204.
  if (doc.is_null()) return p;
  if (!doc.is_object()) return Fail("want a JSON object");
  FieldReader top(doc);
  // Hostname and heartbeat are read only to check their types; their values are not passed on.
  std::string hostname;
  bool heartbeat = false;
  top.text("hostname", hostname);
  top.boolean("heartbeat", heartbeat);
  if (!top.ok()) return Fail(top.error());
  // A null host_info or decisions counts as absent, not as a wrong type.
  if (auto it = doc.find("host_info"); it != doc.end() && !it->is_null()) {
    auto info = DecodeObject(*it, "host_info", [](FieldReader& r) {
      AgentHostInfo h;
      h.read(r);
      return h;
    });
    if (!info) return tl::unexpected(info.error());
    p.hostInfo = std::move(*info);
  }
  if (auto it = doc.find("decisions"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("decisions: want a list");
    for (const auto& item : *it) {
      auto d = readDecision(item);
      if (!d) return tl::unexpected(d.error());
      p.decisions.push_back(std::move(*d));
    }
  }
  return p;
}

// ---- the bundle answer ----

// Texts and numbers written by hand: the rules documents go in as the store holds them.
void appendBundleApp(std::string& out, const repository::WAFBundleAppRow& a) {
  out += "{\"app_id\":" + JSONString(a.AppID) + ",\"listen_host\":" + JSONString(a.ListenHost);
  // Zero means "not set" and is left out of the document, as are sensitivity and the proxy
  // settings further down.
  if (a.ListenPort != 0) out += ",\"listen_port\":" + std::to_string(a.ListenPort);
  // The mode is normalized again on its way out, so whatever text the row holds, the agent
  // receives only "monitor" or "block".
  out += ",\"upstream\":" + JSONString(a.Upstream) + ",\"mode\":" + JSONString(normalizeMode(a.Mode)) +
         ",\"body_limit_bytes\":" + std::to_string(a.BodyLimit) + ",\"paranoia\":" + std::to_string(a.Paranoia);
  // Inserted unquoted and unescaped, so the stored text must itself be valid JSON; a broken one
  // would make the whole bundle unreadable. When an app has no rules the key is missing, and the
  // bundle's shared rules_json at the end is what remains.
  if (a.RulesJSON && !a.RulesJSON->empty()) out += ",\"rules_json\":" + *a.RulesJSON;
  if (a.Sensitivity > 0) out += ",\"sensitivity\":" + std::to_string(a.Sensitivity);
  for (auto [key, v] : {std::pair{"proxy_max_conns", a.ProxyMaxConns}, std::pair{"proxy_conn_wait_ms", a.ProxyConnWaitMs},
                        std::pair{"proxy_read_buf", a.ProxyReadBuf}, std::pair{"proxy_write_buf", a.ProxyWriteBuf}}) {
    if (v != 0) out += ",\"" + std::string(key) + "\":" + std::to_string(v);
  }
  out += "}";
}

}  // namespace

// ---- the agents' own routes ----

Status WAFAgentHandler::Bundle(net::Ctx& c) {
  std::string agentID(c.Local("agent_id"));
  // The id comes from the request's context and not from a parameter, so an agent can pull only
  // its own bundle.
  if (agentID.empty()) return ReplyError(c, 401, "missing agent context", "AGENT_AUTH_REQUIRED");
  auto& repo = *Repo->Repo;
  auto ctx = RequestContext();
  // Read before the assignments on purpose of order: if a change lands in between, newer rows go
  // out under the older tag and the next pull simply fetches them again. Read afterwards, old rows
  // could carry the new tag, and the agent would get 304 for a change it never received.
  int64_t generation = repo.WAF.GetBundleGeneration(ctx, agentID).value_or(0);
  // Generation 7 gives the tag "gen-7" with the quotation marks as part of it, as HTTP requires of
  // an ETag.
  std::string tag = "\"gen-" + std::to_string(generation) + "\"";
  std::string_view ifNoneMatch = c.Header("If-None-Match");
  // A plain text comparison: a weak tag or a list of tags does not match and gets the full bundle,
  // which costs a transfer but is still correct.
  if (!ifNoneMatch.empty() && ifNoneMatch == tag) {
    (void)repo.WAF.MarkBundlePulled(ctx, agentID);
    c.SetHeader("ETag", tag);
    return c.SendStatus(304);
  }
  auto rows = repo.WAF.ListAssignmentsForAgent(ctx, agentID);
  // Returned before the pull is marked, so a failed listing does not count as one.
  if (!rows) return storeFailure(c, rows.error(), "list assignments", "failed to list assignments", "WAF_BUNDLE_FAILED");
  (void)repo.WAF.MarkBundlePulled(ctx, agentID);
  c.SetHeader("ETag", tag);
  c.SetHeader("Cache-Control", "no-store");

  // What the bundle carries when the agent or its project's configuration cannot be read, or when
  // the project has no rules of its own. The bundle is still sent, as its apps do not depend on
  // these.
  std::string rulesJSON = "{}";
  int64_t sensitivity = 2;
  if (auto agent = repo.EBPF.GetAgentByID(ctx, agentID)) {
    auto cfg = repo.Project.GetConfig(ctx, agent->ProjectID);
    // The project's sensitivity is taken only together with its rules; without rules the value 2
    // stays.
    if (cfg && cfg->RulesJSON && !cfg->RulesJSON->empty()) {
      rulesJSON = *cfg->RulesJSON;
      if (cfg->Sensitivity > 0) sensitivity = cfg->Sensitivity;
    }
  }
  // The generation in the body is the same value as in the tag, so an agent can tell from either
  // which state it holds.
  std::string body = "{\"agent_id\":" + JSONString(agentID) + ",\"generation\":" + std::to_string(generation) +
                     ",\"apps\":[";
  for (size_t i = 0; i < rows->size(); ++i) {
    if (i) body += ',';
    appendBundleApp(body, (*rows)[i]);
  }
  body += "],\"rules_json\":" + rulesJSON + ",\"sensitivity\":" + std::to_string(sensitivity) + "}";
  return c.SendJSON(200, std::move(body));
}

Status WAFAgentHandler::Ingest(net::Ctx& c) {
  std::string agentID(c.Local("agent_id"));
  if (agentID.empty()) return ReplyError(c, 401, "missing agent context", "AGENT_AUTH_REQUIRED");
  auto payload = readIngest(c.Body());
  // The reason found by readIngest is not passed on; the agent gets one fixed answer for any
  // malformed document.
  if (!payload) return ReplyError(c, 400, "invalid payload", "WAF_INGEST_BAD_BODY");
  auto& repo = *Repo->Repo;
  auto ctx = RequestContext();
  // Host facts are stored before the decisions are looked at, so a message that carries only facts
  // still updates them. Their failure is ignored, since it must not cost the decisions in the same
  // message.
  if (payload->hostInfo) {
    auto row = payload->hostInfo->row();
    (void)repo.EBPF.UpdateAgentHostInfo(ctx, agentID, row);
    std::string hostID(c.Local("host_id"));
    // The same facts go to the host record when the agent's login is tied to one.
    if (!hostID.empty()) (void)repo.Host.UpdateHostInfo(ctx, hostID, row);
  }
  // The usual end for a message that only reports host facts or that the agent is alive.
  if (payload->decisions.empty()) return c.SendStatus(204);

  // An app id counts only when it names an app of the agent's own project.
  std::string projectID = repo.EBPF.GetAgentProjectID(ctx, agentID);
  // Remembers the verdict for each app id within this request, so a batch of 500 decisions about
  // one app costs one lookup and not 500.
  std::map<std::string, bool> ownApp;
  std::vector<repository::WAFDecision> rows;
  rows.reserve(payload->decisions.size());
  for (auto& d : payload->decisions) {
    auto& row = d.row;
    // Project and agent are set from the authenticated agent, so the document cannot attribute a
    // decision to anyone else.
    row.ProjectID = projectID;
    row.AgentID = agentID;
    // The shape is checked first so that arbitrary text from the document is never used in an id
    // lookup.
    if (!d.appID.empty() && repository::IsUUIDShape(d.appID)) {
      auto [it, fresh] = ownApp.try_emplace(d.appID, false);
      // Asked only on the first sight of an id; try_emplace has already stored false, which stands
      // when the project is unknown or the app is not in it.
      if (fresh) it->second = !projectID.empty() && appOfProject(repo, d.appID, projectID).has_value();
      // A decision with an unknown or foreign app id is still stored, only without an app.
      if (it->second) row.AppID = d.appID;
    }
    rows.push_back(std::move(row));
  }
  if (auto st = repo.WAF.InsertDecisions(ctx, rows); !st)
    return storeFailure(c, st.error(), "insert decisions", "insert failed", "WAF_INGEST_DB");
  return SendDocument(c, 202, {{"inserted", rows.size()}});
}

// ---- which agent protects an app ----

Status WAFAgentHandler::GetAppAgent(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  // The app is tied to the project in the path before its agent is revealed.
  auto app = appOfProject(repo, std::string(c.Param("appId")), std::string(c.Param("id")));
  if (!app) return ReplyError(c, 404, "app not found");
  // Names a single agent even when several run the app; UnassignAppAgent reads the full list.
  auto agentID = repo.WAF.GetAgentForApp(RequestContext(), app->ID);
  if (!agentID) return ReplyError(c, 404, "no WAF agent assigned", "WAF_AGENT_NOT_ASSIGNED");
  return SendDocument(c, 200, {{"agent_id", *agentID}});
}

Status WAFAgentHandler::AssignAppAgent(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  std::string agentID, mode;
  if (!DecodeTexts(c.Body(), {{"agent_id", &agentID}, {"mode", &mode}}) || agentID.empty())
    return ReplyError(c, 400, "agent_id required", "WAF_ASSIGN_BAD_REQ");
  std::string projectID(c.Param("id"));
  auto app = appOfProject(repo, std::string(c.Param("appId")), projectID);
  if (!app) return ReplyError(c, 404, "app not found");
  // App and agent are both checked against the path's project, so an assignment cannot join an app
  // of one project to an agent of another.
  if (!agentOfProject(repo, agentID, projectID)) return ReplyError(c, 404, "agent not found in project");
  // Normalized once before use, so the stored assignment, the audit entry and the answer show the
  // same mode.
  mode = normalizeMode(mode);
  if (auto st = repo.WAF.AssignApp(RequestContext(), agentID, app->ID, mode); !st)
    return storeFailure(c, st.error(), "assign app", "failed to assign", "WAF_ASSIGN_FAILED");
  // The connected agents learn of it now, not with whatever change comes next.
  StartBundlePush(AgentServer, projectID);
  auditAgentRoute(c, repo, projectID, "waf.app_assigned", *app, {{"agent_id", agentID}, {"mode", mode}});
  return SendDocument(c, 200, {{"agent_id", agentID}, {"app_id", app->ID}, {"mode", mode}});
}

// An app may run on several agents: "agent_id" names the one to take it from; without it the
// app is taken from every agent that runs it, never from one picked at random.
Status WAFAgentHandler::UnassignAppAgent(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  std::string projectID(c.Param("id"));
  auto app = appOfProject(repo, std::string(c.Param("appId")), projectID);
  if (!app) return ReplyError(c, 404, "app not found");
  auto ctx = RequestContext();
  // Read even when agent_id is given, because the list also proves that the named agent really has
  // the app.
  auto agents = repo.WAF.ListAgentsForApp(ctx, app->ID);
  if (!agents) return storeFailure(c, agents.error(), "list agents of app", "failed to unassign", "WAF_UNASSIGN_FAILED");
  if (std::string only = c.Query("agent_id"); !only.empty()) {
    if (std::find(agents->begin(), agents->end(), only) == agents->end())
      return ReplyError(c, 404, "no such WAF agent assigned", "WAF_AGENT_NOT_ASSIGNED");
    // Shortening the list to the named agent lets the loop below serve both cases.
    agents->assign({only});
  }
  for (const auto& agentID : *agents) {
    if (auto st = repo.WAF.UnassignApp(ctx, agentID, app->ID); !st)
      return storeFailure(c, st.error(), "unassign app", "failed to unassign", "WAF_UNASSIGN_FAILED");
    // One entry per agent, written after its removal succeeded, so the log names only assignments
    // that were really taken away.
    auditAgentRoute(c, repo, projectID, "waf.app_unassigned", *app, {{"agent_id", agentID}});
  }
  // An app with no agent left is no error: without a list entry there is nothing to push, and the
  // answer is the same 204, so the request can be repeated.
  if (!agents->empty()) StartBundlePush(AgentServer, projectID);
  return c.SendStatus(204);
}

// ---- the routes of one agent ----

Status WAFAgentHandler::ListAgentRoutes(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  // False because no app is named in the path; on failure sent already holds the answer's status.
  auto path = resolveRoutePath(c, repo, false, sent);
  if (!path) return sent;
  auto routes = repo.WAF.ListRoutesForAgent(RequestContext(), path->AgentID);
  if (!routes) return storeFailure(c, routes.error(), "list routes", "query failed");
  OrderedJSON list = OrderedJSON::array();
  for (const auto& r : *routes) list.push_back(routeJSON(r));
  return SendDocument(c, 200, {{"routes", std::move(list)}});
}

// Builds a route out of several store calls: the app, its address and upstream, its proxy and
// FastCGI settings, and last the assignment to the agent. Everything the body can get wrong is
// checked before the first write, so that undoing is left for store failures and conflicts that
// only the store can see.
Status WAFAgentHandler::CreateAgentRoute(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  auto path = resolveRoutePath(c, repo, false, sent);
  if (!path) return sent;
  const std::string &projectID = path->ProjectID, &agentID = path->AgentID;

  auto body = parseRouteBody(c.Body());
  if (!body) return ReplyError(c, 400, "invalid body");
  // Trimmed before the checks, so a name made of spaces counts as missing.
  body->Name = trimmedField(body->Name);
  body->ListenHost = trimmedField(body->ListenHost);
  body->Upstream = trimmedField(body->Upstream);
  if (body->Name.empty() || body->Upstream.empty())
    return ReplyError(c, 400, "name and upstream are required", "ROUTE_FIELDS_REQUIRED");
  if (body->ListenPort < 1 || body->ListenPort > 65535)
    return ReplyError(c, 400, "listen_port must be between 1 and 65535", "INVALID_PORT");
  if (auto m = validateListenHost(body->ListenHost)) return ReplyError(c, 400, *m, "INVALID_HOST");
  if (auto m = checkUpstream(*body, SocketDirs)) return ReplyError(c, 400, *m, "INVALID_UPSTREAM");
  // Filled in only after validation: without a host the route listens on all IPv4 addresses, and
  // the value is set here so that the store, the audit entry and the answer agree.
  if (body->ListenHost.empty()) body->ListenHost = "0.0.0.0";
  std::string mode = normalizeMode(body->Mode);

  auto ctx = RequestContext();
  repository::App fresh;
  fresh.ProjectID = projectID;
  fresh.Name = body->Name;
  // The app comes first because the later steps refer to it by the id this call returns.
  auto app = repo.App.Create(ctx, fresh);
  if (!app) {
    // The same name within the project; nothing has been stored yet, so there is nothing to undo.
    if (repository::IsUniqueViolation(app.error()))
      return ReplyError(c, 409, "An application with this name already exists in this project.", "CONFLICT");
    return storeFailure(c, app.error(), "create app", "failed to create app");
  }

  // Each step after the insert undoes it on failure: a half-made route must not be served.
  auto undo = [&](const Error& err, std::string_view what, std::string_view message) {
    (void)repo.App.Delete(ctx, app->ID);
    return storeFailure(c, err, what, message);
  };
  if (auto st = repo.App.SetInlineProxy(ctx, app->ID, body->ListenHost, body->ListenPort, body->Upstream); !st) {
    // A listen address already in use is the client's to change, so it gets its own answer and not
    // the 500 of undo; the new app is deleted here for the same reason as there.
    if (repository::IsUniqueViolation(st.error())) {
      (void)repo.App.Delete(ctx, app->ID);
      return ReplyListenAddressTaken(c);
    }
    return undo(st.error(), "set routing", "failed to set routing");
  }
  if (auto st = repo.App.SetProxyClientConfig(ctx, app->ID, body->ProxyMaxConns, body->ProxyConnWaitMs,
                                              body->ProxyReadBuf, body->ProxyWriteBuf);
      !st)
    return undo(st.error(), "set proxy config", "failed to set proxy config");
  // Most routes proxy plain HTTP, so the FastCGI settings are written only when at least one was
  // sent.
  if (!body->FCGIDocRoot.empty() || !body->FCGIIndex.empty()) {
    if (auto st = repo.App.SetFCGIConfig(ctx, app->ID, body->FCGIDocRoot, body->FCGIIndex); !st)
      return undo(st.error(), "set fcgi config", "failed to set fcgi config");
  }
  // Last on purpose of order: the agent's bundle is built from its assignments, so a pull that
  // arrives before this step does not see an app whose settings are incomplete.
  if (auto st = repo.WAF.AssignApp(ctx, agentID, app->ID, mode); !st)
    return undo(st.error(), "assign route", "failed to assign route to agent");

  StartBundlePush(AgentServer, projectID);
  auditAgentRoute(c, repo, projectID, "app.route_created", *app,
        {{"listen_host", body->ListenHost},
         {"listen_port", body->ListenPort},
         {"upstream", body->Upstream},
         {"mode", mode},
         {"agent_id", agentID}});
  // The answer is put together from the request and not read back. Fields not set here, such as
  // paranoia and the body limit, show the defaults of AgentRouteRow.
  AgentRouteRow route;
  route.AppID = app->ID;
  route.Name = app->Name;
  route.ListenHost = body->ListenHost;
  route.ListenPort = body->ListenPort;
  route.Upstream = body->Upstream;
  route.Mode = mode;
  // Mirrors for the answer the defaults that apply to settings left out; a sent 0 shows the
  // default as well.
  route.ProxyMaxConns = positiveOr(body->ProxyMaxConns, repository::kDefaultProxyMaxConns);
  route.ProxyConnWaitMs = positiveOr(body->ProxyConnWaitMs, repository::kDefaultProxyConnWaitMs);
  route.ProxyReadBuf = positiveOr(body->ProxyReadBuf, repository::kDefaultProxyReadBuf);
  route.ProxyWriteBuf = positiveOr(body->ProxyWriteBuf, repository::kDefaultProxyWriteBuf);
  return SendDocument(c, 201, {{"route", routeJSON(route)}});
}

// Changes only what the body names: an empty text or a 0 keeps the stored value, so this route
// cannot clear a setting. Name, address, mode, proxy and FastCGI settings are stored group by
// group in separate calls. If a later group fails, the earlier ones are already stored, and those
// that affect the bundle have been pushed.
Status WAFAgentHandler::UpdateAgentRoute(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  auto path = resolveRoutePath(c, repo, true, sent);
  if (!path) return sent;
  const std::string &projectID = path->ProjectID, &agentID = path->AgentID;
  // Points into path, which lives to the end of the handler; the rename below writes through it.
  auto* app = &path->App;

  auto body = parseRouteBody(c.Body());
  if (!body) return ReplyError(c, 400, "invalid body");
  body->ListenHost = trimmedField(body->ListenHost);
  body->Upstream = trimmedField(body->Upstream);
  if (auto m = validateListenHost(body->ListenHost)) return ReplyError(c, 400, *m, "INVALID_HOST");
  // 0 passes as "not sent", while a negative port or one above 65535 is refused before anything is
  // stored.
  if (body->ListenPort != 0 && (body->ListenPort < 1 || body->ListenPort > 65535))
    return ReplyError(c, 400, "listen_port must be between 1 and 65535", "INVALID_PORT");
  if (auto m = checkUpstream(*body, SocketDirs)) return ReplyError(c, 400, *m, "INVALID_UPSTREAM");

  auto ctx = RequestContext();
  // After each stored group: the agents serving the app get a new generation and a fresh bundle.
  auto raiseAndPush = [&] {
    (void)repo.WAF.BumpBundleForApp(ctx, app->ID);
    StartBundlePush(AgentServer, projectID);
  };

  std::string name = trimmedField(body->Name);
  // A rename triggers no push, because the bundle does not carry the app's name. Sending the
  // present name again is skipped altogether.
  if (!name.empty() && name != app->Name) {
    // The change is made on a copy, and app takes the new name only once the store has accepted
    // it, so the audit entry at the end shows the name in force.
    repository::App renamed = *app;
    renamed.Name = name;
    if (auto st = repo.App.Update(ctx, renamed); !st) return storeFailure(c, st.error(), "rename app", "failed to update name");
    app->Name = name;
  }
  if (!body->ListenHost.empty() || body->ListenPort != 0 || !body->Upstream.empty()) {
    std::string host = body->ListenHost.empty() ? app->ListenHost.value_or("") : body->ListenHost;
    int64_t port = body->ListenPort != 0 ? body->ListenPort : app->ListenPort.value_or(0);
    std::string upstream = body->Upstream.empty() ? app->UpstreamURL.value_or("") : body->Upstream;
    if (auto st = repo.App.SetInlineProxy(ctx, app->ID, host, port, upstream); !st) {
      if (repository::IsUniqueViolation(st.error())) return ReplyListenAddressTaken(c);
      return storeFailure(c, st.error(), "update routing", "failed to update routing");
    }
    raiseAndPush();
  }
  if (!body->Mode.empty()) {
    // The mode belongs to the assignment and not to the app, so it is changed by assigning the app
    // again to the agent in the path; other agents that run the app keep theirs.
    if (auto st = repo.WAF.AssignApp(ctx, agentID, app->ID, normalizeMode(body->Mode)); !st)
      return storeFailure(c, st.error(), "update mode", "failed to update mode");
    StartBundlePush(AgentServer, projectID);  // the raise alone would reach only pulling agents
  }
  if (body->anyProxy()) {
    // Only the values sent change: the others keep what an earlier change stored.
    if (auto st = repo.App.UpdateProxyClientConfig(ctx, app->ID, body->ProxyMaxConns, body->ProxyConnWaitMs,
                                                body->ProxyReadBuf, body->ProxyWriteBuf);
        !st)
      return storeFailure(c, st.error(), "update proxy config", "failed to update proxy config");
    raiseAndPush();
  }
  if (!body->FCGIDocRoot.empty() || !body->FCGIIndex.empty()) {
    if (auto st = repo.App.SetFCGIConfig(ctx, app->ID, body->FCGIDocRoot, body->FCGIIndex); !st)
      return storeFailure(c, st.error(), "update fcgi config", "failed to update fcgi config");
    raiseAndPush();
  }

  // Records the request as it was sent: an empty text or port 0 in the entry means that this value
  // was not changed.
  auditAgentRoute(c, repo, projectID, "app.route_updated", *app,
        {{"listen_host", body->ListenHost},
         {"listen_port", body->ListenPort},
         {"upstream", body->Upstream},
         {"mode", body->Mode},
         {"agent_id", agentID}});
  return c.SendJSON(200, R"({"ok":true})");
}

Status WAFAgentHandler::DeleteAgentRoute(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  // Deleting a route deletes its app, so it takes the role that deleting an app takes.
  if (c.Local("user_role") != "admin") {
    // Administrators skip this lookup; for others the role in the path's project counts, not the
    // account's own.
    std::string role = Repo->Roles->GetRole(RequestContext(), std::string(c.Param("id")), std::string(c.Local("user_id")));
    // Roles are compared by rank, so one ranked above owner would pass too. The check comes before
    // the path is resolved, so a member of lower rank gets the 403 whether or not the route
    // exists.
    if (roleLevel(role) < roleLevel("owner")) return ReplyError(c, 403, "owner access required");
  }
  Status sent;
  auto path = resolveRoutePath(c, repo, true, sent);
  if (!path) return sent;
  const std::string &projectID = path->ProjectID, &agentID = path->AgentID;
  auto* app = &path->App;
  // Only an app this agent actually routes: the path names a route, not any app of the project.
  auto ctx = RequestContext();
  auto routes = repo.WAF.ListRoutesForAgent(ctx, agentID);
  if (!routes) return storeFailure(c, routes.error(), "list routes", "failed to delete route");
  // resolveRoutePath has shown only that app and agent share a project. Without this check the
  // path could delete an app that a different agent serves.
  bool routed = std::any_of(routes->begin(), routes->end(), [&](const AgentRouteRow& r) { return r.AppID == app->ID; });
  if (!routed) return ReplyError(c, 404, "route not found");

  // Raised while the assignments still exist: every agent serving the app must drop it.
  (void)repo.WAF.BumpBundleForApp(ctx, app->ID);
  if (auto st = repo.App.Delete(ctx, app->ID); !st) return storeFailure(c, st.error(), "delete route", "failed to delete route");
  // Pushed only after the deletion, so that the lists sent out no longer contain the app.
  StartBundlePush(AgentServer, projectID);

  // Taken from the copy of the app read before it was deleted. Values the app never had are left
  // out, so the entry does not show an empty address or port 0.
  json meta = {{"agent_id", agentID}};
  if (app->ListenHost) meta["listen_host"] = *app->ListenHost;
  if (app->UpstreamURL) meta["upstream"] = *app->UpstreamURL;
  if (app->ListenPort) meta["listen_port"] = *app->ListenPort;
  auditAgentRoute(c, repo, projectID, "app.route_deleted", *app, meta);
  return c.SendJSON(200, R"({"deleted":true})");
}

}  // namespace quarn::api
