// Commands the server sends down the registered streams, and the read-only fleet views. Every
// walk goes over the sessions registered when it began, with the registry's lock released: a
// bundle load or an agent-id look-up never holds up registration, and a send only queues.
#include <nlohmann/json.hpp>

#include "agent/v1/agent_control.pb.h"
#include "agentserver/payloads.h"
#include "agentserver/server.h"
#include "agentserver/unix_time.h"
#include "common/log.h"
#include "domain/deadline.h"
#include "repository/repository.h"

namespace quarn::agentserver {

using agent::v1::ServerMessage;

namespace {

// Tests the kind as registered, so both spellings are accepted.
bool isHostKind(const std::string& kind) { return kind == "host" || kind == "ebpf"; }
// Older host agents register as "ebpf".
std::string countedKind(const std::string& kind) { return kind == "ebpf" ? "host" : kind; }

std::string commandID(const char* prefix) { return prefix + std::to_string(unixNanos()); }

// Four senders share this message and differ in the generation: the bundle's own for a project
// push, 0 for unblocks, the time in seconds for trace policies and eBPF state.
ServerMessage bundleMessage(const char* prefix, int64_t generation, std::string json) {
  ServerMessage m;
  m.mutable_bundle()->set_command_id(commandID(prefix));
  m.mutable_bundle()->set_generation(generation);
  m.mutable_bundle()->set_bundle_json(std::move(json));
  return m;
}

// Called once per push or broadcast, so all agents of a broadcast get the same command id.
ServerMessage selfUpdateMessage(const std::string& version, const std::string& downloadURL,
                                const std::string& sha256) {
  ServerMessage m;
  auto* u = m.mutable_self_update();
  u->set_command_id(commandID("upd-"));
  u->set_version(version);
  u->set_download_url(downloadURL);
  u->set_sha256(sha256);
  return m;
}

}  // namespace

// Loads a bundle for each agent by name, with a fresh five seconds for each load. A return inside
// the callback ends just that stream's turn, so one failed load or send does not stop the others.
void Server::PushBundleToProject(const std::string& projectID) {
  if (!loader_ || projectID.empty()) return;
  ForEachStream([&](const StreamHandle& h) {
    if (h.projectID != projectID) return;
    auto b = loader_->LoadBundle(domain::Within(std::chrono::seconds(5)), projectID, h.agentName);
    if (!b) {
      log::Printf("[agentserver] push-bundle load failed agent={}: {}", h.agentName, b.error().message);
      return;
    }
    auto m = bundleMessage("push-", b->Generation, b->JSON);
    if (auto st = h.Send(m); !st)
      log::Printf("[agentserver] push-bundle send failed agent={}: {}", h.agentName, st.error().message);
    else
      log::Printf("[agentserver] pushed bundle gen={} to agent={}", b->Generation, h.agentName);
  });
}

// The document is built once and goes to the project's "waf" streams that resolve to agentID. An
// empty agentID reaches nobody; it does not mean a broadcast.
void Server::PushUnblockToAgent(const std::string& projectID, const std::string& agentID,
                                const std::vector<UnblockEntry>& entries) {
  if (entries.empty()) return;
  auto m = bundleMessage("unblock-", 0, UnblockDocument(entries));
  ForEachStream([&](const StreamHandle& h) {
    if (h.projectID != projectID || h.agentKind != "waf") return;
    // Tested last because it may need a look-up; project and kind have already ruled out the other
    // streams.
    if (agentID.empty() || resolveAgentID(h.projectID, h.agentName) != agentID) return;
    if (auto st = h.Send(m); !st)
      log::Printf("[agentserver] push-unblock send failed agent={}: {}", h.agentName, st.error().message);
  });
}

void Server::PushTracePoliciesViaGRPC(const std::string& agentID, const std::string& projectID) {
  if (agentID.empty() || !repo_) return;
  // A failed read sends nothing: an empty list would clear the agent's enforcement.
  auto rows = repo_->EBPF.ListTracePoliciesByAgent(domain::Within(std::chrono::seconds(5)), agentID);
  if (!rows) return;
  size_t count = 0;
  // For the log only: rows without a PolicyID are still passed to TracePoliciesDocument. Three
  // rows, one of them without it, are logged as 2.
  for (const auto& r : *rows) count += r.PolicyID ? 1 : 0;
  // Sent also when none is left, so the last deletion reaches the agent.
  auto m = bundleMessage("trace-policy-push-", unixSeconds(), TracePoliciesDocument(*rows));
  bool sent = false;
  ForEachStream([&](const StreamHandle& h) {
    // Host streams are matched by the ebpfAgentID they carry, so no look-up is needed here, unlike
    // for unblocks.
    if (h.projectID != projectID || !isHostKind(h.agentKind) || h.ebpfAgentID != agentID) return;
    if (auto st = h.Send(m); !st) {
      log::Printf("[agentserver] push-trace-policies send failed agent={}: {}", h.agentName, st.error().message);
    } else {
      sent = true;
      log::Printf("[agentserver] pushed {} trace policies to agent={}", count, h.agentName);
    }
  });
  if (!sent) log::Printf("[agentserver] no connected host agent found for agentID={} to push policies", agentID);
}

void Server::SendEBPFStateViaGRPC(const std::string& agentID, const std::string& projectID,
                                  const std::string& document) {
  if (agentID.empty() || document.empty()) return;
  // the stored bytes go out unchanged (key order included); only a valid document is sent
  if (!nlohmann::json::accept(document)) return;
  // The text is joined instead of parsed and dumped: {"b":1,"a":2} becomes
  // {"ebpf_state":{"b":1,"a":2}}. The check above keeps the result valid JSON.
  auto m = bundleMessage("ebpf-state-", unixSeconds(), "{\"ebpf_state\":" + document + "}");
  ForEachStream([&](const StreamHandle& h) {
    if (h.projectID != projectID || !isHostKind(h.agentKind) || h.ebpfAgentID != agentID) return;
    if (auto st = h.Send(m); !st)
      log::Printf("[agentserver] send-ebpf-state failed agent={}: {}", agentID, st.error().message);
    else
      log::Printf("[agentserver] sent ebpf state to agent={}", h.agentName);
  });
}

// Goes to all registered streams, whatever their project or kind. The result counts accepted
// sends, not agents that have done the fetch.
int Server::BroadcastFetchSecurityData(const std::vector<std::string>& components, bool force) {
  std::string joined;
  // "a" and "b" give "a,b"; an empty list gives an empty string.
  for (const auto& c : components) joined += (joined.empty() ? "" : ",") + c;
  ServerMessage m;
  m.mutable_fetch_security_data()->set_command_id(commandID("fsd-"));
  m.mutable_fetch_security_data()->set_components(joined);
  m.mutable_fetch_security_data()->set_force(force);
  int sent = 0;
  ForEachStream([&](const StreamHandle& h) {
    if (auto st = h.Send(m); !st)
      log::Printf("[agentserver] fetch-security-data send failed agent={}: {}", h.agentName, st.error().message);
    else
      ++sent;
  });
  return sent;
}

// Stops at the first stream that matches: true if its send was accepted, false if it failed or
// nothing matched. The walk uses registered() directly, since a return inside a ForEachStream
// callback would not end it.
bool Server::PushSelfUpdateToAgent(const std::string& agentID, const std::string& version,
                                   const std::string& downloadURL, const std::string& sha256) {
  if (agentID.empty()) return false;
  auto m = selfUpdateMessage(version, downloadURL, sha256);
  for (const auto& h : registered()) {
    // ebpfAgentID is compared first, so the look-up runs only for streams that do not match by it.
    if (h->ebpfAgentID != agentID && resolveAgentID(h->projectID, h->agentName) != agentID) continue;
    if (auto st = h->Send(m); !st) {
      log::Printf("[agentserver] self-update send failed agent={}: {}", h->agentName, st.error().message);
      return false;
    }
    return true;
  }
  return false;
}

int Server::BroadcastSelfUpdate(const std::string& version, const std::string& downloadURL,
                                const std::string& sha256, const std::string& kind) {
  auto m = selfUpdateMessage(version, downloadURL, sha256);
  int sent = 0;
  ForEachStream([&](const StreamHandle& h) {
    // An empty kind means all. Pass "host" for host agents: countedKind folds "ebpf" into it, so
    // "ebpf" itself would match nothing.
    if (!kind.empty() && countedKind(h.agentKind) != kind) return;
    if (auto st = h.Send(m); !st)
      log::Printf("[agentserver] self-update send failed agent={}: {}", h.agentName, st.error().message);
    else
      ++sent;
  });
  return sent;
}

// Returns the version reported most often among streams of the kind, or "" when there is none.
// With two reporting "1.2", two "1.10" and one "1.9" it returns "1.10", which sorts first as text.
std::string Server::GetConnectedVersionByKind(const std::string& kind) const {
  std::map<std::string, int> counts;
  ForEachStream([&](const StreamHandle& h) {
    if (countedKind(h.agentKind) == kind) ++counts[ReportedVersion(h.agentVersion)];
  });
  std::string best;
  int most = 0;
  for (const auto& [version, n] : counts) {
    if (n > most) best = version, most = n;  // a tie keeps the first in name order
  }
  return best;
}

// Gives one entry per matching stream; the kind is compared after folding, so "host" includes
// agents registered as "ebpf".
std::vector<ConnectedAgentInfo> Server::GetConnectedAgentsByKind(const std::string& kind) const {
  std::vector<ConnectedAgentInfo> out;
  ForEachStream([&](const StreamHandle& h) {
    if (countedKind(h.agentKind) == kind) out.push_back({h.agentName, ReportedVersion(h.agentVersion)});
  });
  return out;
}

// Merges the reports by component name. emplace keeps an entry already there, so the first report
// walked in which a component exists supplies its info.
ComponentReport Server::GetAgentComponentStatus() const {
  std::shared_lock lock(agentCompMu_);
  ComponentReport merged;
  for (const auto& [_, report] : agentCompStatus_)
    for (const auto& [name, info] : report)
      if (info.exists) merged.emplace(name, info);
  return merged;
}

// Keeps the reports apart, components marked as not existing included. A credential with no
// registered stream is still listed, with name, kind and project left unset; a stream without a
// report is not.
std::vector<AgentComponentReport> Server::GetAgentComponentStatusPerAgent() const {
  struct streamInfo {
    std::string name, kind, project;
  };
  std::shared_lock compLock(agentCompMu_);  // before the registry lock, as everywhere
  std::map<std::string, streamInfo> byCredential;
  // Should two streams share a credential, the one walked last supplies the name, kind and
  // project.
  ForEachStream([&](const StreamHandle& h) { byCredential[h.credentialID] = {h.agentName, h.agentKind, h.projectID}; });
  std::vector<AgentComponentReport> out;
  out.reserve(agentCompStatus_.size());
  for (const auto& [credentialID, report] : agentCompStatus_) {
    AgentComponentReport r;
    if (auto it = byCredential.find(credentialID); it != byCredential.end()) {
      r.agent_name = it->second.name;
      r.agent_kind = it->second.kind;
      r.project_id = it->second.project;
    }
    r.credential_id = credentialID;
    r.components = report;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quarn::agentserver
