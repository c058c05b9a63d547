// Protected apps of a project through the project API.
#include "api/handlers/apps.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "api/audit.h"
#include "api/bundle_push.h"
#include "api/db_error.h"
#include "api/handlers/json_body.h"
#include "api/middleware/access.h"
#include "api/reply.h"
#include "api/storage.h"
#include "api/upstream_check.h"
#include "repository/errors.h"
#include "repository/repository.h"
#include "validate/validate.h"

namespace quarn::api {
namespace {

using nlohmann::json;

// Sent by Create when the insert breaks a uniqueness rule.
constexpr std::string_view kNameTaken = "An application with this name already exists in this project.";

// A request body as sent: a key that is absent or null stays unset, so an update tells "keep"
// (unset) from "clear" (empty).
struct appBody {
  // All of these texts can be set by an update; readAppBody leaves the two FCGI ones unset for a
  // create.
  std::optional<std::string> Name, ListenHost, UpstreamURL, FCGIDocRoot, FCGIIndex;
  // Wider than a port needs, so that an out-of-range value such as 70000 arrives here unchanged
  // and the update schema can refuse it with a message instead of it wrapping into a valid port.
  std::optional<int64_t> ListenPort;
};

// An empty result means a malformed body, which the callers answer with 400. A body of plain null
// counts as an object without keys: an update then changes nothing, and a create fails on the
// required name.
std::optional<appBody> readAppBody(std::string_view text, bool withPortAndFCGI) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line must test before any other use of j.
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  appBody b;
  if (j.is_null()) return b;
  // Returns false only for a key that is present with a non-string value. An absent or null key
  // succeeds and leaves out unset, which later reads as "keep".
  auto textField = [&](const char* key, std::optional<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!textField("name", b.Name) || !textField("listen_host", b.ListenHost) ||
      !textField("upstream_url", b.UpstreamURL)) {
    return std::nullopt;
  }
  // For a create the port and FCGI keys are not looked at, so even a wrongly typed listen_port
  // does not make the body invalid.
  if (!withPortAndFCGI) return b;
  if (!textField("fcgi_doc_root", b.FCGIDocRoot) || !textField("fcgi_index", b.FCGIIndex)) return std::nullopt;
  if (auto it = j.find("listen_port"); it != j.end() && !it->is_null()) {
    // The parser stores non-negative integers as unsigned 64-bit numbers. One above the signed
    // maximum, such as 9223372036854775808, would turn negative in the conversion below, so it is
    // refused here. Negative integers pass on to the schema, while strings and fractions, 80.0
    // included, are refused.
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    } else if (!it->is_number_integer()) {
      return std::nullopt;
    }
    b.ListenPort = it->get<int64_t>();
  }
  return b;
}

// The rules of both bodies over the texts as given; an empty text is not checked.
struct appRules {
  std::string Name, ListenHost, UpstreamURL, FCGIDocRoot, FCGIIndex;
  std::optional<int64_t> ListenPort;

  // Unset and empty texts both become "" here, so the difference between "keep" and "clear" is
  // lost. Code that needs it, as Update does, must read the appBody instead.
  explicit appRules(const appBody& b)
      : Name(b.Name.value_or("")),
        ListenHost(b.ListenHost.value_or("")),
        UpstreamURL(b.UpstreamURL.value_or("")),
        FCGIDocRoot(b.FCGIDocRoot.value_or("")),
        FCGIIndex(b.FCGIIndex.value_or("")),
        ListenPort(b.ListenPort) {}

  // Only the name is mandatory. The port and FCGI fields have no rules here because readAppBody
  // leaves them unset for a create.
  static const validate::Schema<appRules>& CreateSchema() {
    // Built on the first call and then shared by all requests; the language makes the
    // initialization of a local static thread-safe.
    static const auto s = validate::Schema<appRules>()
                              .Field("Name", &appRules::Name, "required,min=2,max=64")
                              .Field("ListenHost", &appRules::ListenHost, "omitempty,max=255")
                              .Field("UpstreamURL", &appRules::UpstreamURL, "omitempty,max=512");
    return s;
  }
  // Here the name may be left out, but one that is given meets the same bounds of 2 to 64 as in a
  // create.
  static const validate::Schema<appRules>& UpdateSchema() {
    static const auto s = validate::Schema<appRules>()
                              .Field("Name", &appRules::Name, "omitempty,min=2,max=64")
                              .Field("ListenHost", &appRules::ListenHost, "omitempty,max=255")
                              .Field("ListenPort", &appRules::ListenPort, "omitempty,gte=1,lte=65535")
                              .Field("UpstreamURL", &appRules::UpstreamURL, "omitempty,max=512")
                              .Field("FCGIDocRoot", &appRules::FCGIDocRoot, "omitempty,max=512")
                              .Field("FCGIIndex", &appRules::FCGIIndex, "omitempty,max=128");
    return s;
  }
};

// The body's rules, then the listen host and upstream checks; the answer already sent on failure.
bool checkBody(net::Ctx& c, const appBody& b, const validate::Schema<appRules>& schema,
               const std::vector<std::string>& socketDirs, Status& sent) {
  appRules r(b);
  // The checks stop at the first failure, so exactly one answer is sent. On false the caller must
  // return sent as it is and not reply again.
  if (auto err = schema.Validate(r)) {
    sent = ReplyError(c, 400, err->message);
    return false;
  }
  if (auto bad = validateListenHost(r.ListenHost)) {
    sent = ReplyError(c, 400, *bad, "INVALID_HOST");
    return false;
  }
  // The three checks share one error code. Each later one runs only while no message has been
  // found, so the first message is the one reported.
  auto upstream = validateUpstreamURL(r.UpstreamURL, socketDirs);
  if (!upstream) upstream = validateFCGIDocRoot(r.FCGIDocRoot);
  if (!upstream) upstream = validateFCGIIndex(r.FCGIIndex);
  if (upstream) {
    sent = ReplyError(c, 400, *upstream, "INVALID_UPSTREAM");
    return false;
  }
  return true;
}

// The app of an /apps/:appId route, or the answer already sent.
std::optional<repository::App> ownerApp(net::Ctx& c, repository::Repository& repo, Status& sent) {
  std::string projectID(c.Param("id")), appID(c.Param("appId"));
  if (projectID.empty() || appID.empty()) {
    sent = ReplyError(c, 400, "project id and app id required");
    return std::nullopt;
  }
  auto ctx = RequestContext();
  // The project is looked up before the app, so an unknown project is reported as such whatever
  // the app id is.
  if (!repo.Project.GetByID(ctx, projectID)) {
    sent = ReplyError(c, 404, "project not found");
    return std::nullopt;
  }
  auto app = repo.App.GetByID(ctx, appID);
  // App ids are looked up without regard to the project, so the owner is compared here. Without
  // this an app could be read, changed or deleted through another project's route. A foreign app
  // gets the same 404 as an unknown one.
  if (!app || app->ProjectID != projectID) {
    sent = ReplyError(c, 404, "app not found");
    return std::nullopt;
  }
  return std::move(*app);
}

// Takes the ids and name from the record passed in, not from the store, so it also works for an
// app that has just been deleted.
void auditApp(net::Ctx& c, repository::Repository& repo, const char* action, const repository::App& app,
           const json& metadata) {
  repository::AuditEvent e;
  e.ProjectID = app.ProjectID;
  e.Action = action;
  e.TargetType = "app";
  e.TargetID = app.ID;
  e.TargetName = app.Name;
  // By default dump throws on text that is not valid UTF-8. With replace the bad bytes become
  // U+FFFD, and the event is still logged after the change has been made.
  e.MetadataJSON = metadata.dump(-1, ' ', false, json::error_handler_t::replace);
  LogAudit(c, repo, std::move(e));
}

// The record with its keys in the order the API documents them.
OrderedJSON appJSON(const repository::App& a) {
  // Unset settings are written as null instead of being left out, so the set of keys is the same
  // for every app.
  return {{"id", a.ID},
          {"project_id", a.ProjectID},
          {"name", a.Name},
          {"listen_host", a.ListenHost ? OrderedJSON(*a.ListenHost) : OrderedJSON(nullptr)},
          {"listen_port", a.ListenPort ? OrderedJSON(*a.ListenPort) : OrderedJSON(nullptr)},
          {"upstream_url", a.UpstreamURL ? OrderedJSON(*a.UpstreamURL) : OrderedJSON(nullptr)},
          {"created_at", JSONTime(a.CreatedAt)},
          {"updated_at", JSONTime(a.UpdatedAt)}};
}

// Turns the "" of a setting that was not given into an unset one, so that appJSON shows null for
// it.
std::optional<std::string> textOrNone(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

quarn::Status AppsHandler::List(net::Ctx& c) {
  if (!Repo->Repo) return Fail("no storage");
  auto& repo = *Repo->Repo;
  std::string projectID(c.Param("id"));
  if (projectID.empty()) return ReplyError(c, 400, "project id required");
  auto ctx = RequestContext();
  if (!repo.Project.GetByID(ctx, projectID)) return ReplyError(c, 404, "project not found");
  auto apps = repo.App.ListByProject(ctx, projectID);
  if (!apps) return ReplyDBError(c, apps.error(), "app");
  // The first push_back turns null into an array, so a project without apps is answered with
  // "apps": null and not with an empty array.
  OrderedJSON list = nullptr;
  for (const auto& a : *apps) list.push_back(appJSON(a));
  return SendDocument(c, 200, {{"apps", std::move(list)}});
}

// Works in two writes: the app is first created with its name alone, then its routing is set if
// the body gave a host or an upstream.
quarn::Status AppsHandler::Create(net::Ctx& c) {
  if (!Repo->Repo) return Fail("no storage");
  auto& repo = *Repo->Repo;
  std::string projectID(c.Param("id"));
  auto ctx = RequestContext();
  if (!repo.Project.GetByID(ctx, projectID)) return ReplyError(c, 404, "project not found");
  auto body = readAppBody(c.Body(), false);
  if (!body) return ReplyError(c, 400, "invalid body");
  Status sent;
  if (!checkBody(c, *body, appRules::CreateSchema(), SocketDirs, sent)) return sent;
  appRules r(*body);

  repository::App draft;
  draft.ProjectID = projectID;
  draft.Name = r.Name;
  auto app = repo.App.Create(ctx, draft);
  if (!app) {
    if (repository::IsUniqueViolation(app.error())) return ReplyError(c, 409, kNameTaken, "CONFLICT");
    return ReplyDBError(c, app.error(), "app");
  }
  // With both texts empty there is nothing to route, and the second write is skipped.
  if (!r.ListenHost.empty() || !r.UpstreamURL.empty()) {
    if (auto st = repo.App.SetRouting(ctx, app->ID, r.ListenHost, r.UpstreamURL); !st) {
      // The address is taken, so the app created a moment ago is deleted again. Otherwise a retry
      // with another host would run into its own name.
      if (repository::IsUniqueViolation(st.error())) {
        (void)repo.App.Delete(ctx, app->ID);
        return ReplyListenAddressTaken(c);
      }
      return ReplyDBError(c, st.error(), "app");
    }
    // Brings the record in memory in line with what was just stored, so the answer needs no second
    // read.
    app->ListenHost = textOrNone(r.ListenHost);
    app->UpstreamURL = textOrNone(r.UpstreamURL);
  }
  auditApp(c, repo, "app.created", *app,
        {{"name", r.Name}, {"listen_host", r.ListenHost}, {"upstream_url", r.UpstreamURL}});
  return SendDocument(c, 201, {{"app", appJSON(*app)}});
}

quarn::Status AppsHandler::Get(net::Ctx& c) {
  if (!Repo->Repo) return Fail("no storage");
  Status sent;
  auto app = ownerApp(c, *Repo->Repo, sent);
  if (!app) return sent;
  return SendDocument(c, 200, {{"app", appJSON(*app)}});
}

// Each group of settings is written only when the body names one of its keys, and a key the
// body leaves out keeps its stored value: an update of the port alone keeps the upstream.
quarn::Status AppsHandler::Update(net::Ctx& c) {
  if (!Repo->Repo) return Fail("no storage");
  auto& repo = *Repo->Repo;
  Status sent;
  auto app = ownerApp(c, repo, sent);
  if (!app) return sent;
  auto body = readAppBody(c.Body(), true);
  if (!body) return ReplyError(c, 400, "invalid body");
  if (!checkBody(c, *body, appRules::UpdateSchema(), SocketDirs, sent)) return sent;
  auto ctx = RequestContext();

  // An empty name counts as "keep", unlike an empty host or upstream, which clears the stored
  // value.
  if (body->Name && !body->Name->empty()) {
    repository::App renamed = *app;
    renamed.Name = *body->Name;
    if (auto st = repo.App.Update(ctx, renamed); !st) return ReplyDBError(c, st.error(), "app");
    // The audit event below takes its target name from this record, so it shows the new name.
    app->Name = *body->Name;
  }

  // Raises the bundle first and starts the push after it. It runs once for each group written, so
  // a body with routing and FCGI keys calls it twice, while a rename alone does not call it.
  auto changed = [&] {
    (void)repo.WAF.BumpBundleForApp(ctx, app->ID);  // a failed raise leaves the change for the next bundle
    StartBundlePush(AgentServer, app->ProjectID);
  };
  // SetInlineProxy takes all three values at once, so those the body omits are filled in from the
  // loaded app. With host a.example and port 8443 stored, a body of {"listen_port": 9443} passes
  // a.example, 9443 and the stored upstream. A port that was never set is passed as 0.
  if (body->ListenHost || body->UpstreamURL || body->ListenPort) {
    std::string host = body->ListenHost.value_or(app->ListenHost.value_or(""));
    int64_t port = body->ListenPort.value_or(app->ListenPort.value_or(0));
    std::string upstream = body->UpstreamURL.value_or(app->UpstreamURL.value_or(""));
    if (auto st = repo.App.SetInlineProxy(ctx, app->ID, host, port, upstream); !st) {
      if (repository::IsUniqueViolation(st.error())) {
        return ReplyListenAddressTaken(c);
      }
      return ReplyDBError(c, st.error(), "app");
    }
    changed();
  }
  if (body->FCGIDocRoot || body->FCGIIndex) {
    // The stored pair, document root first and index second, supplies whichever half the body
    // leaves out, since both are written together.
    auto stored = repo.App.GetFCGIConfig(ctx, app->ID);
    if (!stored) return ReplyDBError(c, stored.error(), "app");
    std::string root = body->FCGIDocRoot.value_or(stored->first);
    std::string index = body->FCGIIndex.value_or(stored->second);
    if (auto st = repo.App.SetFCGIConfig(ctx, app->ID, root, index); !st) return ReplyDBError(c, st.error(), "app");
    changed();
  }

  // Read again so the answer shows what is stored after all the writes. If that read fails the
  // changes still stand, so the answer stays 200 with "app": null.
  OrderedJSON record = nullptr;
  if (auto fresh = repo.App.GetByID(ctx, app->ID)) record = appJSON(*fresh);
  // The metadata records what the request sent, not the resulting state: a text that was left out
  // appears as "", just like one that was cleared, and a missing port appears as null.
  auditApp(c, repo, "app.updated", *app,
        {{"name", body->Name.value_or("")},
         {"listen_host", body->ListenHost.value_or("")},
         {"upstream_url", body->UpstreamURL.value_or("")},
         {"listen_port", body->ListenPort ? json(*body->ListenPort) : json(nullptr)}});
  return SendDocument(c, 200, {{"app", std::move(record)}});
}

quarn::Status AppsHandler::Delete(net::Ctx& c) {
  if (!Repo->Repo) return Fail("no storage");
  auto& repo = *Repo->Repo;
  Status sent;
  auto app = ownerApp(c, repo, sent);
  if (!app) return sent;
  auto ctx = RequestContext();
  // The agents are found while the assignments still exist and raised once the app is gone: a
  // raise before the delete would let an agent pull the old bundle under the new generation and
  // then be told nothing changed.
  auto agents = repo.WAF.ListAgentsForApp(ctx, app->ID);
  if (auto st = repo.App.Delete(ctx, app->ID); !st) return ReplyDBError(c, st.error(), "app");
  // If the agents could not be listed, there is nothing to raise by, and only the project-wide
  // push is started. The delete itself does not depend on the list.
  if (agents) {
    RaiseAndPushBundles(ctx, repo.WAF, AgentServer, *agents, app->ProjectID);
  } else {
    StartBundlePush(AgentServer, app->ProjectID);
  }
  // The record loaded before the delete is the source here, as the stored one is gone. Only
  // settings that were set get a key.
  json meta = {{"name", app->Name}};
  if (app->ListenHost) meta["listen_host"] = *app->ListenHost;
  if (app->UpstreamURL) meta["upstream_url"] = *app->UpstreamURL;
  auditApp(c, repo, "app.deleted", *app, meta);
  return SendDocument(c, 200, {{"deleted", true}});
}

// Shared by Create and Update, so a clash of listen addresses reads the same from both.
Status ReplyListenAddressTaken(net::Ctx& c) {
  return ReplyError(c, 409, "Another application already uses this listen host.", "LISTEN_HOST_TAKEN");
}

}  // namespace quarn::api
