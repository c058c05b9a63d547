// An app's own rules document and sensitivity as the editor of an agent's route reads and saves
// them, and a WAF agent's proxy listen port. Both writes push fresh bundles to the project.
#include <charconv>

#include <nlohmann/json.hpp>

#include "api/audit.h"
#include "api/bundle_push.h"
#include "api/challenge_view.h"
#include "api/config_meta.h"
#include "api/db_error.h"
#include "api/handlers/agent_fleet.h"
#include "api/handlers/json_body.h"
#include "api/middleware/access.h"
#include "api/raw_json.h"
#include "api/reply.h"
#include "api/secret_mask.h"
#include "api/storage.h"
#include "common/log.h"
#include "engine/document/rules_parse.h"
#include "engine/document/rules_validation.h"
#include "repository/repository.h"

namespace quarn::api {
namespace {

using nlohmann::json;

// App stays default-constructed when the path was resolved without an app, so only callers that
// passed withApp may read it.
struct routeTarget {
  std::string ProjectID;
  repository::EBPFAgent Agent;
  repository::App App;
};

// Project, agent and (withApp) app of the path, each of the path's project; or the 404 sent.
std::optional<routeTarget> resolvePath(net::Ctx& c, repository::Repository& repo, bool withApp, Status& sent) {
  auto ctx = RequestContext();
  routeTarget t;
  t.ProjectID = std::string(c.Param("id"));
  if (!repo.Project.GetByID(ctx, t.ProjectID)) {
    sent = ReplyError(c, 404, "project not found");
    return std::nullopt;
  }
  auto agent = repo.EBPF.GetAgentByID(ctx, std::string(c.Param("agentId")));
  // The ids in a path are independent of each other. Without this comparison, an agent of project
  // B could be read or changed through a path that names project A.
  if (!agent || agent->ProjectID != t.ProjectID) {
    sent = ReplyError(c, 404, "agent not found");
    return std::nullopt;
  }
  t.Agent = std::move(*agent);
  if (!withApp) return t;
  auto app = repo.App.GetByID(ctx, std::string(c.Param("appId")));
  if (!app || app->ProjectID != t.ProjectID) {
    sent = ReplyError(c, 404, "app not found");
    return std::nullopt;
  }
  t.App = std::move(*app);
  return t;
}

// What the editor is shown before masking: the app's own document (with the project's challenge
// section when it has none), else the project's, else nothing.
struct effectiveConfig {
  std::string Source = "default";
  std::string Document;  // empty: none
  int64_t Sensitivity = 2;
  int64_t Generation = 0;
  std::optional<TimePoint> UpdatedAt;
};

// The app's row, once it exists, decides the sensitivity alone: with the project at 3 and the app
// at 1, the result is 1. The project's row is read in either case because its document also feeds
// the challenge merge.
effectiveConfig readEffective(repository::Repository& repo, const std::string& projectID, const std::string& appID) {
  auto ctx = RequestContext();
  effectiveConfig e;
  auto project = repo.Project.GetConfig(ctx, projectID);
  if (auto own = repo.WAF.GetAppConfig(ctx, appID)) {
    // An unreadable project configuration counts as an empty document here, so the app's own
    // settings are still returned.
    std::string projectDoc = project ? project->RulesJSON.value_or("") : "";
    e.Source = "app";
    e.Document = injectChallengeDefaults(mergeProjectChallenge(own->RulesJSON.value_or(""), projectDoc));
    e.Sensitivity = own->Sensitivity;
    e.Generation = own->Generation;
    e.UpdatedAt = own->UpdatedAt;
  } else if (project) {
    // Generation and UpdatedAt keep their defaults, because they describe the app's row and there
    // is none.
    e.Source = "project";
    e.Document = injectChallengeDefaults(project->RulesJSON.value_or(""));
    e.Sensitivity = project->Sensitivity;
  }
  return e;
}

// A whole number of a body read with ReadRawJSON: absent and null give 0; anything else that is
// not a whole number in 64 bits fails, as a strict decoder refuses it.
bool bodyInteger(std::string_view body, const RawJSON& doc, std::string_view key, int64_t& out) {
  out = 0;
  if (doc.kind == RawJSON::Kind::Null) return true;
  const RawJSON* v = LastMember(doc, key, true);
  if (v == nullptr || v->kind == RawJSON::Kind::Null) return true;
  if (v->kind != RawJSON::Kind::Number) return false;
  // The number is cut out of body by the parsed value, so body must be the same text that doc was
  // read from.
  auto text = v->Bytes(body);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character it cannot use: it would take 2 from "2.5" and 1 from
  // "1e3". Requiring the end of the text refuses both, and the error code catches values beyond 64
  // bits.
  return ec == std::errc() && end == text.data() + text.size();
}

// The body as an object (or null), or none when it is neither.
std::optional<RawJSON> readBody(std::string_view body) {
  auto doc = ReadRawJSON(body);
  if (!doc || !(doc->kind == RawJSON::Kind::Object || doc->kind == RawJSON::Kind::Null)) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

// The reply is put together as text because the document is already JSON and goes in as a value,
// not as a quoted string.
Status AgentManagerHandler::GetAppConfig(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  auto target = resolvePath(c, repo, true, sent);
  if (!target) return sent;
  auto e = readEffective(repo, target->ProjectID, target->App.ID);
  std::string shown = "{}";
  // The editor can tell two cases apart: {} when neither the app nor the project has a row, null
  // when a row exists but yields no document.
  if (e.Source != "default") shown = e.Document.empty() ? "null" : MaskSecrets(e.Document);
  std::string body = "{\"rules_json\":" + shown + ",\"sensitivity\":" + std::to_string(e.Sensitivity) +
                     ",\"generation\":" + std::to_string(e.Generation);
  // Present only when the app has its own row, since readEffective sets the time in no other case.
  if (e.UpdatedAt) body += ",\"updated_at\":" + JSONString(JSONTime(*e.UpdatedAt));
  body += ",\"source\":" + JSONString(e.Source) + "}";
  return c.SendJSON(200, std::move(body));
}

// The order matters: masked secrets are restored first, so that validation and storage see the
// real values, and nothing is written until the document has passed both validation and loading.
// Push and audit follow only a successful save.
Status AgentManagerHandler::PutAppConfig(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  auto target = resolvePath(c, repo, true, sent);
  if (!target) return sent;

  auto body = readBody(c.Body());
  int64_t sensitivity = 0;
  if (!body || !bodyInteger(c.Body(), *body, "sensitivity", sensitivity)) return ReplyError(c, 400, "invalid body");
  // Absent, null, zero and negative values all become 2, and anything above 3 becomes 3: -1 is
  // saved as 2 and 9 as 3.
  if (sensitivity <= 0) sensitivity = 2;
  if (sensitivity > 3) sensitivity = 3;

  // A body without rules_json, or with null, saves an empty object; the stored document is not
  // kept.
  std::string document = "{}";
  if (const RawJSON* raw = LastMember(*body, "rules_json", true); raw && raw->kind != RawJSON::Kind::Null)
    document = std::string(raw->Bytes(c.Body()));
  // A masked secret sent back stands for the value the editor was shown.
  if (document.find(kSecretMask) != std::string::npos) {
    // Uses the same readEffective as GetAppConfig, so a mask can also stand for a secret that came
    // from the project's challenge section or, before the app's first save, from the project's
    // document. A mask that cannot be restored refuses the save, and so is not stored as if it
    // were the secret.
    auto restored = RestoreSecrets(document, readEffective(repo, target->ProjectID, target->App.ID).Document);
    if (!restored) return ReplyError(c, 400, restored.error().message);
    document = std::move(*restored);
  }

  if (auto st = engine::ValidateRulesJSON(document); !st) return ReplyError(c, 400, st.error().message);
  // The parsed rules are needed twice: as a second check before the write, and for the audit
  // metadata after it.
  auto parsed = engine::LoadRuleMapFromJSON(document);
  if (!parsed) return ReplyError(c, 400, "invalid rules_json: " + parsed.error().message);

  auto ctx = RequestContext();
  if (auto st = repo.WAF.UpsertAppConfig(ctx, target->App.ID, document, sensitivity); !st) {
    log::Printf("[waf] save app config app={}: {}", target->App.ID, st.error().message);
    return ReplyDBError(c, st.error(), "app-config");
  }
  // Started only after the upsert succeeded, since a failed save leaves nothing new to send.
  StartBundlePush(AgentServer, target->ProjectID);

  repository::AuditEvent e;
  e.ProjectID = target->ProjectID;
  e.ActorUserID = std::string(c.Local("user_id"));
  e.Action = "waf.app_config_updated";
  e.TargetType = "app";
  e.TargetID = target->App.ID;
  e.TargetName = target->App.Name;
  e.IP = c.IP();
  e.UserAgent = std::string(c.Header("User-Agent"));
  // Records the sensitivity after clamping, that is the value saved, not the one the client sent.
  e.MetadataJSON = buildConfigMeta(sensitivity, *parsed, document, json{{"agent_id", target->Agent.ID}}).dump(
      -1, ' ', false, json::error_handler_t::replace);
  // The configuration is already saved and its push started, so a failed audit entry is only
  // logged and the client still gets 200.
  if (auto st = repo.Audit.Log(ctx, e); !st) log::Printf("[AUDIT-ERR] PutAppConfig: {}", st.error().message);
  return c.SendJSON(200, R"({"ok":true})");
}

// Resolves the path without an app, because the port belongs to the agent. The kind is checked
// before the body, so a non-WAF agent is refused whatever port was sent.
Status AgentManagerHandler::PutAgentProxyPort(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  auto target = resolvePath(c, repo, false, sent);
  if (!target) return sent;
  if (target->Agent.Kind != "waf")
    return ReplyError(c, 400, "proxy port can only be set for WAF agents", "AGENT_KIND_UNSUPPORTED");

  auto body = readBody(c.Body());
  int64_t port = 0;
  if (!body || !bodyInteger(c.Body(), *body, "port", port)) return ReplyError(c, 400, "invalid body");
  if (port < 0 || port > 65535)
    return ReplyError(c, 400, "port must be between 1 and 65535 (or 0/null to clear)", "BAD_PORT");
  // What passes both range checks is 0 or 1024 to 65535: 443 is refused here, 8443 goes on. An
  // absent or null port arrives as 0 and clears the setting.
  if (port >= 1 && port <= 1023)
    return ReplyError(c, 400, "ports below 1024 require elevated capabilities — set them at agent startup",
                      "PRIVILEGED_PORT");

  if (auto st = repo.WAF.SetAgentProxyListenPort(RequestContext(), target->Agent.ID, port); !st) {
    log::Printf("[waf] set proxy port agent={}: {}", target->Agent.ID, st.error().message);
    return ReplyDBError(c, st.error(), "agent-proxy-port");
  }
  StartBundlePush(AgentServer, target->ProjectID);

  repository::AuditEvent e;
  e.ProjectID = target->ProjectID;
  e.Action = "waf.agent_proxy_port_updated";
  e.TargetType = "agent";
  e.TargetID = target->Agent.ID;
  e.TargetName = target->Agent.Name;
  // A plain dump is enough here: an integer cannot hold invalid UTF-8, the case for which
  // PutAppConfig passes the replacing error handler.
  e.MetadataJSON = json{{"port", port}}.dump();
  LogAudit(c, repo, std::move(e));
  return c.SendJSON(200, "{\"ok\":true,\"port\":" + std::to_string(port) + "}");
}

}  // namespace quarn::api
