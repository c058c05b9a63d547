// Hosts and their keys through the project API, and the host-key check that authenticates the
// agents' own routes.
#include "api/handlers/json_body.h"
#include "api/handlers/hosts.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "api/audit.h"
#include "api/db_error.h"
#include "api/liveness_throttle.h"
#include "api/middleware/access.h"
#include "api/reply.h"
#include "api/storage.h"
#include "common/log.h"
#include "common/thread_pool.h"
#include "repository/errors.h"
#include "repository/records_json.h"
#include "repository/repository.h"
#include "validate/validate.h"

namespace quarn::api {
namespace {

using nlohmann::json;

// Serves the host routes of a project and the key check that runs before the agent routes.
// Handlers for a single host first call owner, which yields the host or has already sent the error
// answer; those that change something write the audit event once the change has succeeded. On the
// agent side, authorizeWithHostKey turns the key into a host, resolves the agent, leaves both in
// the request locals and passes control on. The last-seen write goes to a livenessWriter shared by
// the requests of one handler, so the request does not wait for it.
constexpr std::string_view kKeyWarning = "Copy now — the full host key is never shown again.";

struct createHostBody {
  std::string Name;
  std::map<std::string, std::string> Labels;

  static const validate::Schema<createHostBody>& ValidationSchema() {
    static const auto schema =
        validate::Schema<createHostBody>().Field("Name", &createHostBody::Name, "required,min=2,max=64");
    return schema;
  }
};

// Copies the id and name out of the loaded host, so Delete can still record them after the row is
// gone.
void auditHost(net::Ctx& c, repository::Repository& repo, const std::string& projectID, const char* action,
           const repository::Host& host, const json& metadata) {
  repository::AuditEvent e;
  e.ProjectID = projectID;
  e.Action = action;
  e.TargetType = "host";
  e.TargetID = host.ID;
  e.TargetName = host.Name;
  // By default dump throws on text that is not valid UTF-8; replacing the bad bytes keeps a
  // finished change from ending in an exception here.
  e.MetadataJSON = metadata.dump(-1, ' ', false, json::error_handler_t::replace);
  LogAudit(c, repo, std::move(e));
}

// The host of a /hosts/:hostId route, or the answer already sent. Revoked hosts are found too.
std::optional<repository::Host> owner(net::Ctx& c, repository::Repository& repo, Status& sent) {
  std::string projectID(c.Param("id")), hostID(c.Param("hostId"));
  if (projectID.empty() || hostID.empty()) {
    sent = ReplyError(c, 400, "project id and host id required");
    return std::nullopt;
  }
  auto ctx = RequestContext();
  if (!repo.Project.GetByID(ctx, projectID)) {
    sent = ReplyError(c, 404, "project not found");
    return std::nullopt;
  }
  // RotateKey, Revoke and Delete later pass just the host id, so this look-up by both ids is what
  // ties the host to the project in the route.
  auto host = repo.Host.GetByID(ctx, projectID, hostID);
  if (!host) {
    sent = ReplyError(c, 404, "host not found");
    return std::nullopt;
  }
  return std::move(*host);
}

}  // namespace

// ---- the host API ----

quarn::Status HostsHandler::Create(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  std::string userID(c.Local("user_id"));
  std::string projectID(c.Param("id"));
  auto ctx = RequestContext();
  if (!repo.Project.GetByID(ctx, projectID)) return ReplyError(c, 404, "project not found");

  createHostBody body;
  // Separates labels that were left out or null from an empty object: the audit event shows null
  // for the first and {} for the second, though body.Labels is empty in both cases.
  bool labelsSent = false;
  json labels;
  {
    // With exceptions off, broken or empty input comes back as a discarded value and gives 400. A
    // literal null passes here, then fails validation because Name stays empty.
    auto j = json::parse(c.Body(), nullptr, false);
    if (j.is_discarded() || !(j.is_object() || j.is_null())) return ReplyError(c, 400, "invalid body");
    if (j.is_object()) {
      if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return ReplyError(c, 400, "invalid body");
        body.Name = it->get<std::string>();
      }
      if (auto it = j.find("labels"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) return ReplyError(c, 400, "invalid body");
        for (auto l = it->begin(); l != it->end(); ++l) {
          if (!l->is_string() && !l->is_null()) return ReplyError(c, 400, "invalid body");
          // A null label becomes an empty string: {"env":null,"tier":"db"} fills body.Labels with
          // env="" and tier="db", while the audit copy keeps the null.
          body.Labels[l.key()] = l->is_string() ? l->get<std::string>() : "";
        }
        labelsSent = true;
        labels = *it;
      }
    }
  }
  if (auto st = validate::Struct(body); !st) return ReplyError(c, 400, st.error().message);

  auto made = repo.Host.Create(ctx, userID, projectID, body.Name, body.Labels);
  if (!made) {
    // 23505 is PostgreSQL's unique violation. Letting the insert decide settles two simultaneous
    // requests for one name, which a look-up beforehand could not.
    if (repository::SQLState(made.error()) == "23505") {
      return ReplyError(c, 409, "A host with this name already exists in this project.", "CONFLICT");
    }
    return ReplyDBError(c, made.error(), "host");
  }
  const auto& host = made->Record;
  (void)repo.DetectionRules.SeedBuiltinRules(ctx, projectID, host.ID);  // the host still exists without them
  auditHost(c, repo, projectID, "host.created", host,
        {{"name", body.Name}, {"labels", labelsSent ? labels : json(nullptr)}, {"prefix", host.HostKeyPrefix}});
  return SendSortedDocument(c, 201, {{"host", host}, {"host_key", made->Key}, {"warning", kKeyWarning}});
}

quarn::Status HostsHandler::List(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  std::string projectID(c.Param("id"));
  auto ctx = RequestContext();
  if (!repo.Project.GetByID(ctx, projectID)) return ReplyError(c, 404, "project not found");
  auto hosts = repo.Host.ListByProject(ctx, projectID);
  if (!hosts) return ReplyDBError(c, hosts.error(), "host");
  // An empty list goes out as null, not as [].
  return SendSortedDocument(c, 200, {{"hosts", hosts->empty() ? json(nullptr) : json(*hosts)}});
}

quarn::Status HostsHandler::Get(net::Ctx& c) {
  // Filled by owner when it returns no host; the answer has then been sent, so the handler must
  // return this as it is.
  Status sent;
  auto host = owner(c, *Repo->Repo, sent);
  if (!host) return sent;
  return SendSortedDocument(c, 200, {{"host", *host}});
}

quarn::Status HostsHandler::RotateKey(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  auto host = owner(c, repo, sent);
  if (!host) return sent;
  // A revoked host keeps no key that works: a new one would be shown but never authenticate.
  auto revoked = [&] { return ReplyError(c, 409, "host revoked", "HOST_REVOKED"); };
  if (host->Status == "revoked" || host->RevokedAt) return revoked();
  auto key = repo.Host.RotateKey(RequestContext(), host->ID);
  if (!key) {
    // The host may have changed since owner loaded it; an update that matches no row gets the same
    // 409 as a host already seen as revoked.
    if (repository::IsNoRows(key.error())) return revoked();
    return ReplyDBError(c, key.error(), "host");
  }
  auditHost(c, repo, host->ProjectID, "host.key_rotated", *host,
        {{"host_name", host->Name}, {"host_id", host->ID}});
  return SendSortedDocument(c, 200, {{"host_key", *key}, {"warning", kKeyWarning}});
}

quarn::Status HostsHandler::Revoke(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  auto host = owner(c, repo, sent);
  if (!host) return sent;
  if (auto st = repo.Host.Revoke(RequestContext(), host->ID); !st) return ReplyDBError(c, st.error(), "host");
  auditHost(c, repo, host->ProjectID, "host.revoked", *host, {{"host_name", host->Name}});
  return SendSortedDocument(c, 200, {{"revoked", true}});
}

quarn::Status HostsHandler::Delete(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  auto host = owner(c, repo, sent);
  if (!host) return sent;
  auto ctx = RequestContext();
  (void)repo.EBPF.DeleteUnattachedAgentsByHostname(ctx, host->ProjectID, host->Name);  // leftovers stay harmless
  if (auto st = repo.Host.Delete(ctx, host->ID); !st) return ReplyDBError(c, st.error(), "host");
  auditHost(c, repo, host->ProjectID, "host.deleted", *host, {{"host_name", host->Name}});
  return SendSortedDocument(c, 200, {{"deleted", true}});
}

quarn::Status HostsHandler::ListAgents(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  auto host = owner(c, repo, sent);
  if (!host) return sent;
  auto agents = repo.EBPF.ListAgentsByHost(RequestContext(), host->ID);
  if (!agents) return ReplyDBError(c, agents.error(), "agent");
  return SendSortedDocument(c, 200, {{"agents", json(*agents)}});
}

// ---- the host-key check ----

// Liveness writes off the request: at most one an interval per agent (see LivenessThrottle), on
// a bounded pool, and an agent whose write is still waiting is not queued again (the waiting
// write stamps the later time anyway).
class livenessWriter {
 public:
  explicit livenessWriter(size_t threads) : pool_(threads) {}

  void Touch(std::shared_ptr<Storage> storage, const std::string& hostID, const std::string& agentID) {
    if (!throttle_.Due(agentID)) return;
    {
      std::lock_guard lock(mu_);
      // The size is tested first, so a full set gains no entry; insert reports false when this
      // agent is already waiting. With 65536 agents pending, further touches are dropped until a
      // task starts.
      if (pending_.size() >= kMaxPending || !pending_.insert(agentID).second) return;
    }
    pool_.Post([this, storage = std::move(storage), hostID, agentID] {
      {
        std::lock_guard lock(mu_);
        // Erased before the write, not after: a touch that arrives during the write can queue
        // another, and a failed write leaves no entry behind to block the agent.
        pending_.erase(agentID);
      }
      // The request may be over by now, so the task has its own context. The ten seconds count
      // from the start of the task, not from the time it was queued.
      domain::Context ctx;
      ctx.deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
      if (storage->Repo->Host.TouchHostAndAgent(ctx, hostID, agentID)) throttle_.Stored(agentID);
    });
  }

  // Another write marked the agent and its host seen.
  void Stored(const std::string& agentID) { throttle_.Stored(agentID); }

 private:
  static constexpr size_t kMaxPending = 65536;
  LivenessThrottle throttle_;
  // Guards pending_, which request threads fill and pool threads empty; the throttle is called
  // outside it.
  std::mutex mu_;
  std::set<std::string> pending_;
  // Declared last and so destroyed first: the queued tasks use this, and the other members must
  // still exist while the pool shuts down.
  common::ThreadPool pool_;
};

HostIngestHandler::HostIngestHandler() : liveness_(std::make_shared<livenessWriter>(2)) {}
HostIngestHandler::~HostIngestHandler() = default;

void HostIngestHandler::livenessStored(const std::string& agentID) { liveness_->Stored(agentID); }

// The step captures this, so the handler must outlive the routes that hold it.
net::Step HostIngestHandler::RequireAgentKey() {
  return [this](net::Ctx& c) -> quarn::Status {
    std::string kind = c.Path().starts_with("/api/internal/waf") ? "waf" : "host";
    return authorizeWithHostKey(c, kind, std::string(c.Header("X-Quarn-Host-Key")));
  };
}

quarn::Status HostIngestHandler::authorizeWithHostKey(net::Ctx& c, const std::string& kind, const std::string& key) {
  if (key.empty()) return ReplyError(c, 401, "missing X-Quarn-Host-Key header", "AGENT_AUTH_REQUIRED");
  auto& repo = *Repo->Repo;
  auto ctx = RequestContext();
  // a key verified a moment ago costs no derivation; derivations take turns per core
  auto host = repo.Host.VerifyKey(ctx, key);
  if (!host) return ReplyError(c, 401, "invalid host key", "AGENT_AUTH_FAILED");
  if (host->Status == "revoked") return ReplyError(c, 401, "host revoked", "AGENT_REVOKED");

  std::string name(c.Header("X-Quarn-Agent-Name"));
  // For a host named db1 the fallback is db1@waf for kind waf and db1@ebpf otherwise.
  if (name.empty()) name = host->Name + "@" + (kind == "waf" ? "waf" : "ebpf");
  auto agentID = repo.EBPF.UpsertAgentForHost(ctx, host->ID, host->UserID, host->ProjectID, kind, name);
  // Tested before the general failure, which would otherwise turn the limit into a 500.
  if (!agentID && agentID.error().code == repository::kAgentLimitCode)
    return ReplyError(c, 409, "this host has as many agents as a host may have", "AGENT_LIMIT_REACHED");
  if (!agentID) {
    // the store's text stays in the log
    log::Printf("[host] resolve agent host={} kind={}: {}", host->ID, kind, agentID.error().message);
    return ReplyError(c, 500, "failed to resolve agent", "AGENT_RESOLVE_FAILED");
  }
  c.SetLocal("agent_id", *agentID);
  c.SetLocal("agent_user_id", host->UserID);
  c.SetLocal("host_id", host->ID);
  c.SetLocal("project_id", host->ProjectID);
  c.SetLocal("agent_kind", kind);
  // Placed before Next, so a request counts as a sign of life even when a later step fails.
  liveness_->Touch(Repo, host->ID, *agentID);
  return c.Next();
}

}  // namespace quarn::api
