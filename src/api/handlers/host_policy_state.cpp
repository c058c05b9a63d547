// The host agents' desired state through the host API: which agent a request is about, the
// firewall configuration, the block, allow and egress lists, blocked countries, port policies
// and the trace configuration. Every change is stored whole and then pushed to the agent.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/handlers/json_body.h"
#include "api/audit.h"
#include "api/desired_state.h"
#include "api/handlers/host_policy.h"
#include "api/middleware/access.h"
#include "api/reply.h"
#include "api/storage.h"
#include "common/log.h"
#include "common/unicode.h"
#include "ebpf/documents_json.h"
#include "ebpf/request_documents.h"
#include "ebpf/trace_json.h"
#include "repository/errors.h"
#include "repository/repository.h"

namespace quarn::api {
namespace {

using nlohmann::ordered_json;

// Marks an error as a refusal of the request. resolverError puts it in the error's code and
// answerResolver looks for it there, so the two must keep using the same constant.
constexpr std::string_view kResolverCode = "resolver";


// Malformed text makes this parse throw. It is therefore given only text that the encoders here
// have just produced (EntriesJSON, TraceConfigJSON), never a request body.
ordered_json raw(const std::string& text) { return ordered_json::parse(text); }

// What the port policy reads answer while an agent has no stored port policy configuration. It
// goes only into replies; nothing writes it to the state.
ordered_json policyDefaults() {
  ordered_json j;
  j["enabled"] = false;
  j["default_ingress"] = "allow";
  j["default_egress"] = "allow";
  return j;
}

// The lists are optionals: one that was never set counts as 0, the same as one that was emptied.
size_t sizeOf(const auto& list) { return list ? list->size() : 0; }

// Callers pass the size of the whole stored list after the change, not the number of entries in
// the request.
Status okWithCount(net::Ctx& c, size_t count) {
  ordered_json reply;
  reply["status"] = "ok";
  reply["count"] = count;
  return SendDocument(c, 200, reply);
}

// Port policies are keyed by port, protocol and direction.
bool samePortKey(const auto& a, const auto& b) {
  return a.Port == b.Port && a.Proto == b.Proto && a.Direction == b.Direction;
}

// Called only once changeState has succeeded, so a refused or failed change leaves no event.
void auditHostPolicy(net::Ctx& c, repository::Repository& repo, const std::string& agentID, const std::string& projectID,
           const char* action, const ordered_json& metadata) {
  repository::AuditEvent e;
  e.ProjectID = projectID;
  e.Action = action;
  e.TargetType = "agent";
  e.TargetID = agentID;
  // The metadata can carry text from the client. With the default handler, dump throws on invalid
  // UTF-8, which would fail a request whose change is already stored; replace substitutes the bad
  // bytes instead.
  e.MetadataJSON = metadata.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  LogAudit(c, repo, std::move(e));
}

// A store failure is logged with its text; the client sees the generic answer.
Status storeFailed(const Error& err) { return Fail(err.Wrap("store desired state")); }

// Turns a lifetime into a point in time. With now at 12:00:00, a normalised lifetime of 90000 ms
// gives 12:01:30; zero or less gives no expiry at all.
std::optional<TimePoint> expiryOf(TimePoint now, int64_t ttlMs) {
  // a lifetime past what a time can hold counts as none, as the agent reads it
  ttlMs = ebpf::NormalTTLMs(ttlMs);
  if (ttlMs <= 0) return std::nullopt;
  return now + std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ttlMs));
}

using EntryList = std::optional<std::vector<ebpf::BlocklistEntry>> ebpfDesiredState::*;

// What differs between the three lists: which member of the desired state holds the list, and the
// audit actions for adding and removing. The shared methods reach the list as s.*kind.list, so
// they need no branch of their own for that.
struct listKind {
  EntryList list;
  const char* added;
  const char* removed;
};
constexpr listKind kBlocklist{&ebpfDesiredState::Blocklist, "firewall.blocklist_added", "firewall.blocklist_removed"};
constexpr listKind kAllowlist{&ebpfDesiredState::Allowlist, "firewall.allowlist_added", "firewall.allowlist_removed"};
constexpr listKind kEgress{&ebpfDesiredState::EgressBlocklist, "firewall.egress_blocklist_added",
                           "firewall.egress_blocklist_removed"};

// The audit event and reply of a list change: the egress list counts what it added or removed,
// the others name the addresses as received.
Status listChanged(net::Ctx& c, repository::Repository& repo, const HostPolicyHandler::AgentAndProject& target,
                   bool egress, const char* action, int64_t changed, const ebpf::ListBody& body, size_t count) {
  ordered_json reply;
  reply["status"] = "ok";
  if (egress) {
    auditHostPolicy(c, repo, target.AgentID, target.ProjectID, action, {{"count", changed}});
    // The action is compared by its text, as comparing two char pointers would compare addresses.
    // Adding two entries to an egress list that then holds seven answers status "ok", added 2 and
    // count 7.
    reply[std::string_view(action) == kEgress.added ? "added" : "removed"] = changed;
  } else {
    auto ips = ordered_json::array();
    // Taken from the request body and not from the stored list, so an address sent with
    // surrounding spaces is audited with them although addEntries stores it trimmed.
    for (const auto& e : body.Entries) ips.push_back(e.IP);
    auditHostPolicy(c, repo, target.AgentID, target.ProjectID, action, {{"ips", ips}});
  }
  reply["count"] = count;
  return SendDocument(c, 200, reply);
}

// Keeps one entry per address. A repeated address is overwritten where it stands, so the order of
// the list holds and the new added time and expiry replace the old ones; adding it again without a
// lifetime thus removes an earlier expiry. Addresses are compared as exact text.
void putEntry(std::vector<ebpf::BlocklistEntry>& list, ebpf::BlocklistEntry entry) {
  auto same = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.IP == entry.IP; });
  if (same != list.end()) *same = std::move(entry);
  else list.push_back(std::move(entry));
}

}  // namespace

// The status travels inside the message, as in "404 agent not found": three digits, one space,
// then the text. answerResolver cuts at these fixed positions, so the status must have exactly
// three digits.
tl::unexpected<Error> resolverError(int status, std::string_view message) {
  return Fail(Error(std::to_string(status) + " " + std::string(message), std::string(kResolverCode)));
}

Status answerResolver(net::Ctx& c, const Error& err) {
  // For "404 agent not found", characters 0 to 2 give the status and everything from position 4 is
  // the client's message. The size check ensures that there is some text after the space. The
  // message is viewed in place, which is valid because err outlives the call.
  if (err.code == kResolverCode && err.message.size() > 4)
    return ReplyError(c, std::stoi(err.message.substr(0, 3)), std::string_view(err.message).substr(4));
  return Fail(err);
}

// 22P02 is PostgreSQL's code for text that can't be converted to the column's type. Counting it as
// "no row" lets callers answer a malformed id with 404 instead of reporting a server failure.
bool namesNoRow(const Error& e) { return repository::IsNoRows(e) || repository::SQLState(e) == "22P02"; }

// ---- choosing the agent ----

Result<std::string> HostPolicyHandler::resolveProjectID(net::Ctx& c) {
  // The id is returned as the path gave it; the row read below serves only to prove that the
  // project exists.
  std::string id(c.Param("id"));
  if (id.empty()) return resolverError(400, "project id required");
  if (!Repo->Repo->Project.GetByID(RequestContext(), id)) return resolverError(404, "project not found");
  return id;
}

// Tries agent_id, then host_id, then the project's first agent. The first parameter that is
// present decides: an agent_id that matches nothing is refused and doesn't fall back to host_id or
// to the project.
Result<std::string> HostPolicyHandler::resolveAgentID(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  auto ctx = RequestContext();
  std::string project(c.Param("id"));
  if (std::string agentID = c.Query("agent_id"); !agentID.empty()) {
    auto agent = repo.EBPF.GetAgentByID(ctx, agentID);
    if (!agent && !namesNoRow(agent.error())) return Fail(agent.error().Wrap("read agent"));
    // Storage failures have left already, so a missing agent here means no such row. An agent of
    // another project gets the same answer, so the reply doesn't reveal that it exists. The test
    // for a missing agent must come first, because the second half dereferences the result.
    if (!agent || agent->ProjectID != project) return resolverError(404, "agent not found");
    return agentID;
  }
  if (std::string hostID = c.Query("host_id"); !hostID.empty()) {
    auto agents = repo.EBPF.ListNonWAFAgentsByHost(ctx, hostID);
    // a malformed host id names no host: not found, like a host without agents
    if (!agents && repository::SQLState(agents.error()) != "22P02") {
      return Fail(agents.error().Wrap("list agents of host"));
    }
    // The only error that reaches this point is the malformed id. Replacing it with an empty list
    // lets the loop below run on a valid value and end in the 404.
    if (!agents) agents.emplace();
    // The query was made by host alone and takes no project, so this comparison is what keeps
    // agents of other projects out. The first match in the repository's order is taken.
    for (const auto& a : *agents) {
      if (a.ProjectID == project) return a.ID;
    }
    // a host without an agent of this project: not found, rather than another host's agent
    return resolverError(404, "agent not found");
  }
  // Only this branch looks the project up. The two above need no such read, since they compare the
  // agent's own project with the path's.
  auto projectID = resolveProjectID(c);
  if (!projectID) return projectID;
  auto agents = repo.EBPF.ListAgentsByProject(ctx, *projectID);
  if (!agents || agents->empty()) return resolverError(404, "no agents registered for this project");
  // With neither parameter given, the request is about whichever agent the repository lists first.
  return agents->front().ID;
}

// For handlers that change the state or may do so: changeState and the audit event need the
// project as well as the agent. Plain reads use resolveAgentID and save the second query.
Result<HostPolicyHandler::AgentAndProject> HostPolicyHandler::resolveAgentAndProject(net::Ctx& c) {
  auto agentID = resolveAgentID(c);
  if (!agentID) return tl::unexpected(agentID.error());
  auto agent = Repo->Repo->EBPF.GetAgentByID(RequestContext(), *agentID);
  if (!agent && !namesNoRow(agent.error())) return Fail(agent.error().Wrap("read agent"));
  // resolveAgentID may have found this agent a moment ago, but it can be deleted between the two
  // reads; that is answered as not found too.
  if (!agent) return resolverError(404, "agent not found");
  return AgentAndProject{*agentID, agent->ProjectID};
}

// ---- firewall configuration ----

quarn::Status HostPolicyHandler::GetConfig(net::Ctx& c) {
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  auto& repo = *Repo->Repo;
  auto state = readState(repo, RequestContext(), *agentID);
  // A stored configuration wins. Without one, the answer is what the agent's latest status
  // document holds under "ebpf" and "config", and failing that an empty object.
  if (state.State.Config) return SendDocument(c, 200, ebpf::ToJSON(*state.State.Config));
  if (auto status = repo.EBPF.LatestStatus(RequestContext(), *agentID); status && !status->Document.empty()) {
    // With exceptions turned off, malformed text yields a discarded value. That is not an object,
    // so the request falls through to the empty object instead of failing.
    auto doc = ordered_json::parse(status->Document, nullptr, false);
    if (doc.is_object()) {
      auto ebpfPart = doc.find("ebpf");
      if (ebpfPart != doc.end() && ebpfPart->is_object()) {
        if (auto config = ebpfPart->find("config"); config != ebpfPart->end()) return SendDocument(c, 200, *config);
      }
    }
  }
  return c.SendJSON(200, "{}");
}

quarn::Status HostPolicyHandler::PutConfig(net::Ctx& c) {
  auto target = resolveAgentAndProject(c);
  if (!target) return answerResolver(c, target.error());
  // Decoded before the state is touched, so an invalid body gets a 400 and changes nothing.
  auto config = ebpf::DecodeFullConfig(c.Body());
  if (!config) return ReplyError(c, 400, "invalid config: " + config.error().message);
  auto& repo = *Repo->Repo;
  // The pattern of every change here: the callback edits the agent's current state in place and
  // returns true to have it stored, or false when there is nothing to store. Editing the state it
  // is handed, rather than one read earlier, keeps changes made by other requests.
  auto stored = changeState(repo, GRPCSrv, RequestContext(), target->AgentID, target->ProjectID,
                            [&](ebpfDesiredState& s) {
                              // Replaces the whole configuration without merging fields, and
                              // leaves the lists and policies in the same state alone. It copies
                              // rather than moves, so config stays intact if the callback is run
                              // again.
                              s.Config = *config;
                              return true;
                            });
  if (!stored) return storeFailed(stored.error());
  // Reply and audit event are built from the stored state, so they show what is now held rather
  // than what was sent.
  auto body = ebpf::ToJSON(*stored->Config);
  auditHostPolicy(c, repo, target->AgentID, target->ProjectID, "firewall.config_updated", {{"config", body}});
  return SendDocument(c, 200, body);
}

// ---- block, allow and egress lists ----

quarn::Status HostPolicyHandler::listEntries(net::Ctx& c, EntryListOf which) {
  // The project is needed although this is a read, because the write-back below changes the state.
  auto target = resolveAgentAndProject(c);
  if (!target) return answerResolver(c, target.error());
  const listKind& kind = which == EntryListOf::Block ? kBlocklist : which == EntryListOf::Allow ? kAllowlist : kEgress;
  auto state = readState(*Repo->Repo, RequestContext(), target->AgentID);
  const auto& stored = state.State.*kind.list;
  // One time serves both prunings. The write-back uses this moment too, so an entry that expires
  // between the reply and the write-back stays until a later read.
  TimePoint now = Now();
  auto kept = prunedBlocklist(stored, now);
  // The list shrinks only if something has expired, so most reads with nothing to drop post no
  // work and cause no push to the agent.
  if (kept.size() < sizeOf(stored)) {
    // The write-back prunes again under the agent's lock, so a change stored meanwhile is kept;
    // it has a context of its own and is not cut off when the request ends.
    auto storage = Repo;
    // The task can run after this request and its handler call are over. It holds its own shared
    // pointers instead of this, which keeps the storage and the pusher alive until it is done.
    auto pusher = GRPCSrv;
    storage->Repo->DB->Post([storage, pusher, target = *target, list = kind.list, now] {
      auto done = changeState(*storage->Repo, pusher, domain::Context{}, target.AgentID, target.ProjectID,
                              [&](ebpfDesiredState& s) {
                                auto again = prunedBlocklist(s.*list, now);
                                // Another read may have written the same pruning back already.
                                // Returning false then avoids storing and pushing an unchanged
                                // state.
                                if (again.size() == sizeOf(s.*list)) return false;
                                s.*list = std::move(again);
                                return true;
                              });
      // The client has its pruned reply regardless, so a failure is only logged. The expired
      // entries stay stored, and the next read finds them and tries again.
      if (!done) log::Printf("[host] write back pruned list agent={}: {}", target.AgentID, done.error().message);
    });
  }
  ordered_json j;
  // EntriesJSON returns text. It is parsed so that the reply holds an array and not a string
  // containing JSON.
  j["entries"] = raw(EntriesJSON(kept));
  j["count"] = kept.size();
  return SendDocument(c, 200, j);
}

quarn::Status HostPolicyHandler::addEntries(net::Ctx& c, EntryListOf which) {
  auto target = resolveAgentAndProject(c);
  if (!target) return answerResolver(c, target.error());
  auto body = ebpf::DecodeListBody(c.Body());
  // A body that can't be decoded and one without entries get the same answer.
  if (!body || body->Entries.empty()) return ReplyError(c, 400, "entries required");
  bool egress = which == EntryListOf::Egress;
  const listKind& kind = which == EntryListOf::Block ? kBlocklist : which == EntryListOf::Allow ? kAllowlist : kEgress;
  // Every block or allow entry is checked before anything changes, so one bad address refuses the
  // whole request. Egress entries don't go through this check; blank ones are skipped below.
  if (!egress) {
    for (const auto& e : body->Entries) {
      if (auto st = validateIPEntry(e.IP); !st) return ReplyError(c, 400, st.error().message);
    }
  }
  // Taken once, so all entries of a request share one added time and their lifetimes count from
  // the same moment.
  TimePoint now = Now();
  int64_t added = 0;
  auto stored = changeState(*Repo->Repo, GRPCSrv, RequestContext(), target->AgentID, target->ProjectID,
                            [&](ebpfDesiredState& s) {
                              auto& list = s.*kind.list;
                              if (!list) list.emplace();
                              // The counter lives outside the callback. Resetting it here keeps
                              // the count right if the callback is run more than once.
                              added = 0;
                              for (const auto& e : body->Entries) {
                                if (egress && e.IP.empty()) continue;
                                // Counts entries accepted, not list growth: sending the same new
                                // egress address twice gives added 2, while count rises by 1.
                                ++added;
                                ebpf::BlocklistEntry entry;
                                // Trimming makes an address with stray spaces share the entry of
                                // the plain one, as putEntry compares exact text. Egress values
                                // are kept as sent.
                                entry.IP = egress ? e.IP : std::string(common::TrimSpace(e.IP));
                                entry.AddedAt = now;
                                entry.ExpiresAt = expiryOf(now, e.TTLMs);
                                putEntry(*list, std::move(entry));
                              }
                              return true;
                            });
  if (!stored) return storeFailed(stored.error());
  return listChanged(c, *Repo->Repo, *target, egress, kind.added, added, *body, sizeOf((*stored).*kind.list));
}

quarn::Status HostPolicyHandler::deleteEntries(net::Ctx& c, EntryListOf which) {
  auto target = resolveAgentAndProject(c);
  if (!target) return answerResolver(c, target.error());
  auto body = ebpf::DecodeListBody(c.Body());
  if (!body || body->Entries.empty()) return ReplyError(c, 400, "entries required");
  bool egress = which == EntryListOf::Egress;
  const listKind& kind = which == EntryListOf::Block ? kBlocklist : which == EntryListOf::Allow ? kAllowlist : kEgress;
  int64_t removed = 0;
  auto stored = changeState(*Repo->Repo, GRPCSrv, RequestContext(), target->AgentID, target->ProjectID,
                            [&](ebpfDesiredState& s) {
                              auto& list = s.*kind.list;
                              if (!list) list.emplace();
                              auto named = [&](const ebpf::BlocklistEntry& entry) {
                                return std::any_of(body->Entries.begin(), body->Entries.end(), [&](const auto& e) {
                                  // Blank egress entries are skipped here as they are when adding,
                                  // so they never select anything.
                                  return !(egress && e.IP.empty()) && e.IP == entry.IP;
                                });
                              };
                              size_t before = list->size();
                              list->erase(std::remove_if(list->begin(), list->end(), named), list->end());
                              // Unlike the added count, this is the real change in size: with 5
                              // entries and a request naming two of them and one unknown address,
                              // it is 5 - 3 = 2. Naming only unknown addresses is no error and
                              // gives 0. It is assigned rather than summed, so a repeated run
                              // stays correct.
                              removed = static_cast<int64_t>(before - list->size());
                              return true;
                            });
  if (!stored) return storeFailed(stored.error());
  return listChanged(c, *Repo->Repo, *target, egress, kind.removed, removed, *body, sizeOf((*stored).*kind.list));
}

// The nine list routes differ only in the operation and the enum value, so a change to one of the
// three shared methods affects the block, allow and egress lists together.
quarn::Status HostPolicyHandler::ListBlocklist(net::Ctx& c) { return listEntries(c, EntryListOf::Block); }
quarn::Status HostPolicyHandler::AddBlocklist(net::Ctx& c) { return addEntries(c, EntryListOf::Block); }
quarn::Status HostPolicyHandler::DeleteBlocklist(net::Ctx& c) { return deleteEntries(c, EntryListOf::Block); }
quarn::Status HostPolicyHandler::ListAllowlist(net::Ctx& c) { return listEntries(c, EntryListOf::Allow); }
quarn::Status HostPolicyHandler::AddAllowlist(net::Ctx& c) { return addEntries(c, EntryListOf::Allow); }
quarn::Status HostPolicyHandler::DeleteAllowlist(net::Ctx& c) { return deleteEntries(c, EntryListOf::Allow); }
quarn::Status HostPolicyHandler::ListEgressBlocklist(net::Ctx& c) { return listEntries(c, EntryListOf::Egress); }
quarn::Status HostPolicyHandler::AddEgressBlocklist(net::Ctx& c) { return addEntries(c, EntryListOf::Egress); }
quarn::Status HostPolicyHandler::DeleteEgressBlocklist(net::Ctx& c) { return deleteEntries(c, EntryListOf::Egress); }

// ---- blocked countries ----

quarn::Status HostPolicyHandler::ListGeoBlocked(net::Ctx& c) {
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  auto state = readState(*Repo->Repo, RequestContext(), *agentID);
  ordered_json j;
  j["countries"] = state.State.GeoBlocked ? ebpf::ToJSON(*state.State.GeoBlocked) : ordered_json::array();
  j["count"] = sizeOf(state.State.GeoBlocked);
  return SendDocument(c, 200, j);
}

// The request is a set of changes, not a new list. With DE and FR stored as blocked, a body that
// unblocks FR and blocks IT leaves DE and IT; countries it doesn't name stay as they were.
quarn::Status HostPolicyHandler::UpdateGeoBlocked(net::Ctx& c) {
  auto target = resolveAgentAndProject(c);
  if (!target) return answerResolver(c, target.error());
  auto body = ebpf::DecodeGeoBody(c.Body());
  if (!body) return ReplyError(c, 400, "invalid body: " + body.error().message);
  auto stored = changeState(*Repo->Repo, GRPCSrv, RequestContext(), target->AgentID, target->ProjectID,
                            [&](ebpfDesiredState& s) {
                              std::vector<ebpf::CountryEntry> codes;  // one entry per code
                              auto set = [&](const std::string& code, bool blocked) {
                                auto it = std::find_if(codes.begin(), codes.end(),
                                                       [&](const auto& e) { return e.Code == code; });
                                if (it != codes.end()) it->Blocked = blocked;
                                else codes.push_back({code, blocked});
                              };
                              // Stored entries go through set as well, so if a code was stored
                              // twice it collapses into one entry with the last flag.
                              if (s.GeoBlocked) {
                                for (const auto& e : *s.GeoBlocked) set(e.Code, e.Blocked);
                              }
                              // Applied in the order sent, so the last mention of a code wins: IT
                              // blocked and then unblocked in one body ends up absent. Unblocking
                              // removes the entry instead of keeping it with a false flag, and
                              // does nothing for a code that isn't listed.
                              for (const auto& e : body->Countries) {
                                if (e.Blocked) set(e.Code, true);
                                else
                                  codes.erase(std::remove_if(codes.begin(), codes.end(),
                                                             [&](const auto& x) { return x.Code == e.Code; }),
                                              codes.end());
                              }
                              // A list of countries needs the feature switched on, so a non-empty
                              // result enables it in the stored configuration. Without a stored
                              // configuration none is created, and emptying the list leaves the
                              // flag as it is.
                              if (s.Config && !codes.empty()) s.Config->Global.EnableGeoblock = true;
                              s.GeoBlocked = std::move(codes);
                              return true;
                            });
  if (!stored) return storeFailed(stored.error());
  auto codes = ordered_json::array();
  for (const auto& e : body->Countries) codes.push_back(e.Code);
  auditHostPolicy(c, *Repo->Repo, target->AgentID, target->ProjectID, "firewall.geo_updated", {{"countries", codes}});
  return okWithCount(c, sizeOf(stored->GeoBlocked));
}

// ---- port policies ----

quarn::Status HostPolicyHandler::ListPortPolicies(net::Ctx& c) {
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  auto state = readState(*Repo->Repo, RequestContext(), *agentID);
  ordered_json j;
  j["policies"] = state.State.PortPolicies ? ebpf::ToJSON(*state.State.PortPolicies) : ordered_json::array();
  // The list and its configuration are stored separately, so either may be missing; each then gets
  // its own default here.
  j["config"] = state.State.PortPolicyConfig ? ebpf::ToJSON(*state.State.PortPolicyConfig) : policyDefaults();
  j["count"] = sizeOf(state.State.PortPolicies);
  return SendDocument(c, 200, j);
}

quarn::Status HostPolicyHandler::AddPortPolicy(net::Ctx& c) {
  auto target = resolveAgentAndProject(c);
  if (!target) return answerResolver(c, target.error());
  // Checked before parsing so that an empty body gets this message and not "invalid port policy".
  if (c.Body().empty()) return ReplyError(c, 400, "at least one policy required");
  auto policies = ebpf::parsePortPolicyBody(c.Body());
  if (!policies) return ReplyError(c, 400, "invalid port policy");
  if (policies->empty()) return ReplyError(c, 400, "at least one policy required");
  auto stored = changeState(*Repo->Repo, GRPCSrv, RequestContext(), target->AgentID, target->ProjectID,
                            [&](ebpfDesiredState& s) {
                              if (!s.PortPolicies) s.PortPolicies.emplace();
                              // A policy with the same port, protocol and direction is replaced
                              // where it stands, others are appended. Two policies with the same
                              // key in one body therefore leave only the later one.
                              for (const auto& p : *policies) {
                                auto same = std::find_if(s.PortPolicies->begin(), s.PortPolicies->end(),
                                                         [&](const auto& q) { return samePortKey(q, p); });
                                if (same != s.PortPolicies->end()) *same = p;
                                else s.PortPolicies->push_back(p);
                              }
                              return true;
                            });
  if (!stored) return storeFailed(stored.error());
  auto named = ordered_json::array();
  for (const auto& p : *policies) named.push_back({{"port", p.Port}, {"proto", p.Proto}, {"direction", p.Direction}});
  auditHostPolicy(c, *Repo->Repo, target->AgentID, target->ProjectID, "firewall.port_policy_added", {{"policies", named}});
  return okWithCount(c, sizeOf(stored->PortPolicies));
}

quarn::Status HostPolicyHandler::DeletePortPolicy(net::Ctx& c) {
  auto target = resolveAgentAndProject(c);
  if (!target) return answerResolver(c, target.error());
  ebpf::PortPolicyDeleteBody named;
  // The policy to remove is named by the body or, when the body is empty, by the query; the two
  // are never combined.
  if (c.Body().empty()) {
    std::string port = c.Query("port");
    int64_t n = 0;
    // At most five digits, so the largest value stoll sees is 99999 and it can't throw.
    bool digits = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char ch) {
      return ch >= '0' && ch <= '9';
    });
    if (digits) n = std::stoll(port);
    // The range check must precede the cast: 70000 has five digits and would wrap to 4464,
    // deleting another port's policy. It becomes 0 instead, as does a missing or non-numeric port.
    named.Port = n >= 1 && n <= 65535 ? static_cast<uint16_t>(n) : 0;
    named.Proto = c.Query("proto");
    named.Direction = c.Query("direction");
  } else {
    auto body = ebpf::DecodePortPolicyDelete(c.Body());
    if (!body) return ReplyError(c, 400, "invalid body");
    named = std::move(*body);
  }
  auto stored = changeState(*Repo->Repo, GRPCSrv, RequestContext(), target->AgentID, target->ProjectID,
                            [&](ebpfDesiredState& s) {
                              if (!s.PortPolicies) s.PortPolicies.emplace();
                              auto& list = *s.PortPolicies;
                              // All three parts of the key must match exactly; a part left out is
                              // no wildcard. If nothing matches, the request still succeeds and
                              // the count stays the same.
                              list.erase(std::remove_if(list.begin(), list.end(),
                                                        [&](const auto& p) { return samePortKey(p, named); }),
                                         list.end());
                              return true;
                            });
  if (!stored) return storeFailed(stored.error());
  auditHostPolicy(c, *Repo->Repo, target->AgentID, target->ProjectID, "firewall.port_policy_removed",
        {{"port", named.Port}, {"proto", named.Proto}, {"direction", named.Direction}});
  return okWithCount(c, sizeOf(stored->PortPolicies));
}

quarn::Status HostPolicyHandler::GetPortPolicyConfig(net::Ctx& c) {
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  auto state = readState(*Repo->Repo, RequestContext(), *agentID);
  // Uses the same fallback as ListPortPolicies, so both routes agree while nothing is stored.
  return SendDocument(c, 200,
                  state.State.PortPolicyConfig ? ebpf::ToJSON(*state.State.PortPolicyConfig) : policyDefaults());
}

quarn::Status HostPolicyHandler::UpdatePortPolicyConfig(net::Ctx& c) {
  auto target = resolveAgentAndProject(c);
  if (!target) return answerResolver(c, target.error());
  auto config = ebpf::DecodePortPolicyConfig(c.Body());
  if (!config) return ReplyError(c, 400, "invalid config: " + config.error().message);
  auto stored = changeState(*Repo->Repo, GRPCSrv, RequestContext(), target->AgentID, target->ProjectID,
                            [&](ebpfDesiredState& s) {
                              // Replaces the settings as a whole; the list of port policies is
                              // stored beside them and isn't touched.
                              s.PortPolicyConfig = *config;
                              return true;
                            });
  if (!stored) return storeFailed(stored.error());
  auditHostPolicy(c, *Repo->Repo, target->AgentID, target->ProjectID, "firewall.port_policy_config_updated",
        {{"enabled", config->Enabled},
         {"default_ingress", config->DefaultIngress},
         {"default_egress", config->DefaultEgress}});
  return SendDocument(c, 200, ebpf::ToJSON(*stored->PortPolicyConfig));
}

// ---- trace configuration ----

quarn::Status HostPolicyHandler::GetTraceConfig(net::Ctx& c) {
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  auto state = readState(*Repo->Repo, RequestContext(), *agentID);
  // A stored configuration is sent through the same encoder that PutTraceConfig uses for its
  // reply, so both routes show it in the same form.
  if (state.State.TraceConfig) return c.SendJSON(200, TraceConfigJSON(*state.State.TraceConfig));
  return c.SendJSON(200, R"({"enabled":true,"filter_self":true,"min_severity":"info","event_types":[]})");
}

quarn::Status HostPolicyHandler::PutTraceConfig(net::Ctx& c) {
  auto target = resolveAgentAndProject(c);
  if (!target) return answerResolver(c, target.error());
  auto config = ebpf::TraceConfigFromJSON(c.Body());
  if (!config) return ReplyError(c, 400, "invalid trace config: " + config.error().message);
  // The state keeps two flags beside the decoded configuration, recording whether each list was
  // given. They are worked out from a second parse of the body below.
  TraceConfigState next;
  next.Config = std::move(*config);
  {
    // lists left out, or sent as null, stay null
    auto doc = nlohmann::json::parse(c.Body(), nullptr, false);
    // Keys are compared one by one because case is ignored, which a plain lookup can't do:
    // "Event_Types" counts as "event_types". An empty array counts as given, null doesn't.
    auto given = [&](std::string_view name) {
      if (!doc.is_object()) return false;
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (common::EqualFoldASCII(it.key(), name) && !it->is_null()) return true;
      }
      return false;
    };
    next.EventTypesSet = given("event_types");
    next.FilteredPIDsSet = given("filtered_pids");
  }
  auto stored = changeState(*Repo->Repo, GRPCSrv, RequestContext(), target->AgentID, target->ProjectID,
                            [&](ebpfDesiredState& s) {
                              s.TraceConfig = next;
                              return true;
                            });
  if (!stored) return storeFailed(stored.error());
  std::string body = TraceConfigJSON(*stored->TraceConfig);
  // The text is parsed again so that the audit metadata holds an object and not a quoted string.
  // The reply sends the same text.
  auditHostPolicy(c, *Repo->Repo, target->AgentID, target->ProjectID, "trace.config_updated", {{"config", raw(body)}});
  return c.SendJSON(200, body);
}

}  // namespace quarn::api
