// Projects and their rules documents through the project API.
#include "api/handlers/projects.h"

#include <uuid/uuid.h>

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/audit.h"
#include "api/bundle_push.h"
#include "api/config_meta.h"
#include "api/db_error.h"
#include "api/handlers/json_body.h"
#include "api/middleware/access.h"
#include "api/query_int.h"
#include "api/raw_json.h"
#include "api/reply.h"
#include "api/secret_mask.h"
#include "api/storage.h"
#include "engine/document/rules_parse.h"
#include "engine/document/rules_validation.h"
#include "engine/rules/rules_document.h"
#include "repository/errors.h"
#include "repository/repository.h"
#include "validate/validate.h"

namespace quarn::api {
namespace {

using nlohmann::json;

constexpr int64_t kDefaultSensitivity = 2;

struct listProjectsQuery {
  int64_t Limit = 20;
  int64_t Offset = 0;

  static const validate::Schema<listProjectsQuery>& ValidationSchema() {
    static const auto s = validate::Schema<listProjectsQuery>()
                              .Field("Limit", &listProjectsQuery::Limit, "gte=1,lte=100")
                              .Field("Offset", &listProjectsQuery::Offset, "gte=0");
    return s;
  }
};

struct projectIDParam {
  std::string ID;

  static const validate::Schema<projectIDParam>& ValidationSchema() {
    static const auto s = validate::Schema<projectIDParam>().Field("ID", &projectIDParam::ID, "required");
    return s;
  }
};

struct projectBody {
  std::string Name;
  std::string Description;

  static const validate::Schema<projectBody>& ValidationSchema() {
    static const auto s = validate::Schema<projectBody>().Field("Name", &projectBody::Name, "required");
    return s;
  }
};

// "PRJ-" and the 32 hexadecimal digits of a random (version 4) UUID.
std::string newProjectCode() {
  // A uuid_t has 16 bytes, and two digits for each give the 32. The zero padding keeps the length
  // fixed: byte 10 is written "0a", not "a".
  uuid_t id;
  uuid_generate_random(id);
  std::string code = "PRJ-";
  for (unsigned char b : id) code += fmt::format("{:02x}", b);
  return code;
}

// List, Create and Get all answer with this shape, so a key added here appears in all three.
json projectJSON(const repository::Project& p) {
  return {{"id", p.ID},
          {"name", p.Name},
          {"code", p.Code},
          {"description", p.Description},
          {"created_at", JSONTime(p.CreatedAt)}};
}

// Create and PutConfig both store this directory beside the rules, so a project's config gets the
// same fallback whichever of them wrote it.
std::string crsDir(const std::string& configured) { return configured.empty() ? "crs" : configured; }

// The stores and the path's project id of a /projects/:id route, or the answer already sent.
// The route table's own tests serve the application without stores: a handler then fails as an
// unbuilt one does.
struct projectRoute {
  repository::Repository& repo;
  std::string id;
};
// When this returns nullopt, the handler must return sent at once. The route's repo is a reference
// to what storage holds, so the route may not outlive it.
std::optional<projectRoute> openRoute(const std::shared_ptr<Storage>& storage, net::Ctx& c, Status& sent) {
  if (!storage->Repo) {
    sent = Fail("no storage");
    return std::nullopt;
  }
  // This checks the form of the id and no more. Get, GetConfig and PutConfig look the project up
  // themselves; Update and Delete go straight to the store with it.
  projectIDParam p{std::string(c.Param("id"))};
  if (auto st = validate::Struct(p); !st) {
    sent = ReplyError(c, 400, st.error().message);
    return std::nullopt;
  }
  return projectRoute{*storage->Repo, std::move(p.ID)};
}

std::optional<projectBody> readProjectBody(net::Ctx& c, Status& sent) {
  projectBody b;
  // A body of null decodes with both texts empty and is left to the required rule on the name. A
  // missing description also stays empty, so an update that sends just a name passes an empty
  // description to the store.
  if (!DecodeTexts(c.Body(), {{"name", &b.Name}, {"description", &b.Description}})) {
    sent = ReplyError(c, 400, "invalid body");
    return std::nullopt;
  }
  if (auto st = validate::Struct(b); !st) {
    sent = ReplyError(c, 400, st.error().message);
    return std::nullopt;
  }
  return b;
}

void auditProject(net::Ctx& c, repository::Repository& repo, const std::string& projectID, const char* action,
           std::string targetName, const json& metadata) {
  repository::AuditEvent e;
  e.ProjectID = projectID;
  e.Action = action;
  e.TargetType = "project";
  e.TargetID = projectID;
  e.TargetName = std::move(targetName);
  // With the default error handler dump throws on invalid UTF-8; replacing it keeps a stored name
  // with bad bytes from failing a change that has already been made.
  e.MetadataJSON = metadata.dump(-1, ' ', false, json::error_handler_t::replace);
  LogAudit(c, repo, std::move(e));
}

struct putConfigBody {
  std::optional<std::string> RulesJSON;  // the value's bytes without the space between tokens
  // 0 stands for "not given"; PutConfig turns it into kDefaultSensitivity, so an explicit 0 means
  // the default too.
  int64_t Sensitivity = 0;

  static const validate::Schema<putConfigBody>& ValidationSchema() {
    static const auto s =
        validate::Schema<putConfigBody>().Field("Sensitivity", &putConfigBody::Sensitivity, "gte=0,lte=3");
    return s;
  }
};

// A whole number as a strict decoder takes one into an integer: no fraction, no exponent.
std::optional<int64_t> wholeNumberLiteral(std::string_view literal) {
  int64_t out = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  // from_chars stops at the first character it cannot use, so the end must be checked as well:
  // "2.5" and "2e0" would otherwise both read as 2. A number beyond 64 bits sets ec and is
  // refused.
  if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  return out;
}

// Works on the body's raw tokens instead of a parsed tree, so that the rules stay the client's own
// bytes. Missing or null members keep their defaults; malformed JSON or a member of the wrong kind
// gives nullopt, which PutConfig answers with 400.
std::optional<putConfigBody> readPutConfigBody(std::string_view body) {
  auto doc = ReadRawJSON(body);
  if (!doc || !(doc->kind == RawJSON::Kind::Object || doc->kind == RawJSON::Kind::Null)) return std::nullopt;
  putConfigBody out;
  if (const RawJSON* rules = LastMember(*doc, "rules_json", false); rules && rules->kind != RawJSON::Kind::Null) {
    auto compact = CompactJSON(rules->Bytes(body));
    if (!compact) return std::nullopt;
    out.RulesJSON = std::move(*compact);
  }
  if (const RawJSON* s = LastMember(*doc, "sensitivity", false); s && s->kind != RawJSON::Kind::Null) {
    // A quoted number is a string token and is refused: "sensitivity":"2" fails where
    // "sensitivity":2 passes.
    auto n = s->kind == RawJSON::Kind::Number ? wholeNumberLiteral(s->Bytes(body)) : std::nullopt;
    if (!n) return std::nullopt;
    out.Sensitivity = *n;
  }
  return out;
}

}  // namespace

quarn::Status ProjectsHandler::List(net::Ctx& c) {
  if (!Repo->Repo) return Fail("no storage");
  auto& repo = *Repo->Repo;
  listProjectsQuery q;
  q.Limit = QueryInt(c, "limit", 20);
  q.Offset = QueryInt(c, "offset", 0);
  // These two corrections run before the schema sees the values. limit=0 becomes 20 and offset=-5
  // becomes 0, while limit=-1 and limit=101 still answer 400.
  if (q.Limit == 0) q.Limit = 20;
  if (q.Offset < 0) q.Offset = 0;
  if (auto st = validate::Struct(q); !st) return ReplyError(c, 400, st.error().message);

  bool admin = c.Local("user_role") == "admin";
  auto page = repo.Project.ListForUser(RequestContext(), std::string(c.Local("user_id")), admin, q.Limit, q.Offset);
  if (!page) return ReplyDBError(c, page.error(), "project");
  json list = json::array();
  for (const auto& p : page->Projects) list.push_back(projectJSON(p));
  // total is the store's count, not the length of this page's list, so a client can page through
  // with limit and offset.
  return SendSortedDocument(c, 200, {{"projects", std::move(list)}, {"total", page->Total}});
}

quarn::Status ProjectsHandler::Create(net::Ctx& c) {
  if (!Repo->Repo) return Fail("no storage");
  auto& repo = *Repo->Repo;
  Status sent;
  auto body = readProjectBody(c, sent);
  if (!body) return sent;

  auto ctx = RequestContext();
  // The project has to be stored first, because its config is written under the id this call
  // returns.
  auto made = repo.Project.Create(ctx, std::string(c.Local("user_id")), body->Name, newProjectCode(),
                                  body->Description);
  if (!made) {
    // A unique violation gets its own 409 answer; other database errors go through the common
    // mapping.
    if (repository::SQLState(made.error()) == repository::kUniqueViolationCode) {
      return ReplyError(c, 409, "A project with this code already exists.", "CONFLICT");
    }
    return ReplyDBError(c, made.error(), "project");
  }
  // GetConfig answers 404 for a project without a config, so a new one gets the engine's default
  // rules and sensitivity 2 straight away.
  if (auto st = repo.Project.UpsertConfig(ctx, made->ID, engine::DefaultRulesJSON(), crsDir(DefaultCRSDir),
                                          kDefaultSensitivity);
      !st) {
    return ReplyDBError(c, st.error(), "config");
  }
  // Logged after both writes, so a creation that failed half way leaves no event.
  auditProject(c, repo, made->ID, "project.created", made->Name,
        {{"name", body->Name}, {"description", body->Description}});
  return SendSortedDocument(c, 201, projectJSON(*made));
}

quarn::Status ProjectsHandler::Get(net::Ctx& c) {
  Status sent;
  auto route = openRoute(Repo, c, sent);
  if (!route) return sent;
  auto p = route->repo.Project.GetByID(RequestContext(), route->id);
  // The reason for a failed lookup is not examined: anything short of a project is answered as not
  // found.
  if (!p) return ReplyError(c, 404, "project not found");
  return SendSortedDocument(c, 200, projectJSON(*p));
}

// The route's role check has passed: every member renames and every owner deletes, whoever
// created the project.
quarn::Status ProjectsHandler::Update(net::Ctx& c) {
  Status sent;
  auto route = openRoute(Repo, c, sent);
  if (!route) return sent;
  auto& repo = route->repo;
  const std::string& id = route->id;
  auto body = readProjectBody(c, sent);
  if (!body) return sent;
  if (auto st = repo.Project.UpdateByID(RequestContext(), id, body->Name, body->Description); !st) {
    return ReplyDBError(c, st.error(), "project");
  }
  // The event carries the new name and description as sent; the previous ones are not read.
  auditProject(c, repo, id, "project.updated", body->Name, {{"name", body->Name}, {"description", body->Description}});
  return SendSortedDocument(c, 200, {{"ok", true}});
}

quarn::Status ProjectsHandler::Delete(net::Ctx& c) {
  Status sent;
  auto route = openRoute(Repo, c, sent);
  if (!route) return sent;
  auto& repo = route->repo;
  const std::string& id = route->id;
  if (auto st = repo.Project.DeleteByID(RequestContext(), id); !st) return ReplyDBError(c, st.error(), "project");
  // The project is gone by now and its name was not read beforehand, so the event identifies it by
  // id alone.
  auditProject(c, repo, id, "project.deleted", "", {{"project_id", id}});
  return SendSortedDocument(c, 200, {{"ok", true}});
}

quarn::Status ProjectsHandler::GetConfig(net::Ctx& c) {
  Status sent;
  auto route = openRoute(Repo, c, sent);
  if (!route) return sent;
  auto& repo = route->repo;
  const std::string& id = route->id;
  auto ctx = RequestContext();
  // Looked up separately so that a missing project and a project without a config get different
  // messages.
  if (!repo.Project.GetByID(ctx, id)) return ReplyError(c, 404, "project not found");
  auto cfg = repo.Project.GetConfig(ctx, id);
  if (!cfg) return ReplyError(c, 404, "config not found");
  // The document goes out as stored, its secrets masked; it is never parsed and written anew.
  std::string doc = cfg->RulesJSON ? MaskSecrets(*cfg->RulesJSON) : "null";
  // The stored document is JSON already, so it can be joined in as text. A config without a
  // document gives {"rules_json":null,"sensitivity":2}.
  return c.SendJSON(200, "{\"rules_json\":" + doc + ",\"sensitivity\":" + std::to_string(cfg->Sensitivity) + "}");
}

// Every check that can refuse the document runs before UpsertConfig. Bundles, the callback and the
// audit event follow the write, since they announce a document that has to be stored by then.
quarn::Status ProjectsHandler::PutConfig(net::Ctx& c) {
  Status sent;
  auto route = openRoute(Repo, c, sent);
  if (!route) return sent;
  auto& repo = route->repo;
  const std::string& id = route->id;
  auto ctx = RequestContext();
  auto project = repo.Project.GetByID(ctx, id);
  if (!project) return ReplyError(c, 404, "project not found");

  auto body = readPutConfigBody(c.Body());
  if (!body) return ReplyError(c, 400, "invalid body");
  if (auto st = validate::Struct(*body); !st) return ReplyError(c, 400, st.error().message);
  // 0 becomes 2; the schema has already limited the rest to 1, 2 or 3.
  int64_t sensitivity = body->Sensitivity == 0 ? kDefaultSensitivity : body->Sensitivity;
  // A body without rules_json, or with null there, saves an empty object and still passes through
  // the checks below.
  std::string rules = body->RulesJSON.value_or("{}");

  // A document read with its secrets masked comes back with the mask: the stored values stay.
  std::string stored;
  // A missing config, a failed read or a config without a document leaves stored empty, and the
  // restore then has no earlier values to draw on.
  if (auto cfg = repo.Project.GetConfig(ctx, id); cfg && cfg->RulesJSON) stored = *cfg->RulesJSON;
  auto restored = RestoreSecrets(rules, stored);
  if (!restored) return ReplyError(c, 400, restored.error().message);
  rules = std::move(*restored);

  // Validation runs on the text with its secrets restored, so the text checked is the very text
  // stored.
  if (auto st = engine::ValidateRulesJSON(rules); !st) return ReplyError(c, 400, st.error().message);
  // The parsed map is used for the audit metadata; the store receives the text.
  auto parsed = engine::LoadRuleMapFromJSON(rules);
  if (!parsed) return ReplyError(c, 400, "invalid rules_json: " + parsed.error().message);

  if (auto st = repo.Project.UpsertConfig(ctx, id, rules, crsDir(DefaultCRSDir), sensitivity); !st) {
    return ReplyDBError(c, st.error(), "config");
  }
  // The agents serve the project's document: without a new generation a pulling agent would be
  // told nothing changed.
  if (auto agents = WAFAgentsOfProject(ctx, repo, id)) {
    RaiseAndPushBundles(ctx, repo.WAF, AgentServer, *agents, id);
  } else {
    // The agents could not be listed, so the push is started from the project id alone. The
    // document is saved already, and the request still succeeds.
    StartBundlePush(AgentServer, id);
  }
  // Optional. It runs after the store has accepted the document, so a listener may read the config
  // back.
  if (OnConfigUpdated) OnConfigUpdated(id);
  // Records the sensitivity as stored, not as sent: a request with 0 is logged as 2. The name is
  // the one read at the start.
  auditProject(c, repo, id, "waf.config_saved", project->Name, buildConfigMeta(sensitivity, *parsed, rules));
  return SendSortedDocument(c, 200, {{"ok", true}});
}

}  // namespace quarn::api
