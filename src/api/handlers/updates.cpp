// The release feed as the administrator sees it: running, connected and newest versions, the
// server's own update, and the order to connected agents to update themselves.
#include "api/handlers/updates.h"

#include <unistd.h>

#include <algorithm>

#include "api/handlers/json_body.h"
#include "api/middleware/access.h"
#include "api/reply.h"
#include "api/storage.h"
#include "common/log.h"
#include "repository/errors.h"
#include "repository/repository.h"
#include "updater/updater.h"

namespace quarn::api {
namespace {

constexpr const char* kFeedUnreachable = "could not reach releases server";
// The wait handed to the installer before the restart. ApplyServerUpdate answers only after the
// installer has returned, so without a delay the process could be replaced before the client hears
// of it.
constexpr std::chrono::milliseconds kRestartDelay{500};

// Shared by both kinds of fetch so that the CA bundle and the HTTPS rule are the same for the
// manifest and the executables. A negative limit from the configuration becomes 0 seconds, and the
// option is the inverse of the setting: AllowHTTP false means HTTPS only.
updater::FetchOptions fetchWithin(const config::UpdatesConfig& f, int64_t limitSec) {
  updater::FetchOptions o;
  o.CAFile = f.CABundle;
  o.Timeout = std::chrono::seconds(std::max<int64_t>(limitSec, 0));
  o.HTTPSOnly = !f.AllowHTTP;
  return o;
}

// The manifest and the executables have separate time limits, since one is a short document and
// the other a whole program.
updater::FetchOptions manifestFetch(const config::UpdatesConfig& f) { return fetchWithin(f, f.ManifestTimeoutSec); }
updater::FetchOptions downloadFetch(const config::UpdatesConfig& f) { return fetchWithin(f, f.DownloadTimeoutSec); }

// The entry of name when it has a download location.
const updater::BinaryInfo* binary(const updater::VersionManifest& m, const std::string& name) {
  if (!m.Binaries) return nullptr;
  auto it = m.Binaries->find(name);
  if (it == m.Binaries->end() || it->second.URL.empty()) return nullptr;
  // The pointer leads into the manifest passed in, so that manifest must stay alive and unchanged
  // for as long as the entry is used.
  return &it->second;
}

OrderedJSON agentList(const std::vector<agentserver::ConnectedAgentInfo>& agents) {
  auto list = OrderedJSON::array();
  for (const auto& a : agents) list.push_back({{"name", a.Name}, {"version", a.Version}});
  return list;
}

OrderedJSON binariesDocument(const updater::VersionManifest& m) {
  // A manifest without a list of binaries gives JSON null, while an empty list gives {}. Entries
  // with no URL still appear here, although binary() would not offer them for an update.
  if (!m.Binaries) return nullptr;
  auto doc = OrderedJSON::object();
  for (const auto& [name, b] : *m.Binaries) doc[name] = {{"url", b.URL}, {"sha256", b.SHA256}};
  return doc;
}

}  // namespace

Status UpdatesHandler::GetVersionInfo(net::Ctx& c) {
  auto m = updater::CheckLatest(Feed.FeedURL, manifestFetch(Feed));
  // The feed is asked first and its failure ends the request, so a client gets the connected
  // versions only together with the newest one.
  if (!m) {
    log::Printf("[updates] check latest: {}", m.error().message);
    return ReplyError(c, 503, kFeedUnreachable);
  }
  // These stay empty without a control server, and the answer then carries empty texts and empty
  // lists, not missing keys.
  std::string wafVersion, hostVersion;
  std::vector<agentserver::ConnectedAgentInfo> wafAgents, hostAgents;
  if (AgentServer) {
    wafVersion = AgentServer->GetConnectedVersionByKind("waf");
    hostVersion = AgentServer->GetConnectedVersionByKind("host");
    wafAgents = AgentServer->GetConnectedAgentsByKind("waf");
    hostAgents = AgentServer->GetConnectedAgentsByKind("host");
  }
  // update_available compares the two versions for inequality only and does not order them:
  // running "1.4.0" against a feed at "1.3.9" also reports true.
  return SendDocument(c, 200,
                      OrderedJSON{{"current_version", CurrentVersion},
                                  {"waf_current_version", wafVersion},
                                  {"host_current_version", hostVersion},
                                  {"waf_agents", agentList(wafAgents)},
                                  {"host_agents", agentList(hostAgents)},
                                  {"latest_version", m->Version},
                                  {"released_at", m->ReleasedAt},
                                  {"changelog", m->Changelog},
                                  {"update_available", m->Version != CurrentVersion},
                                  {"binaries", binariesDocument(*m)}});
}

Status UpdatesHandler::ApplyServerUpdate(net::Ctx& c) {
  // The feed is read anew on each order, so what gets installed is what it offers now, not what an
  // earlier GetVersionInfo showed.
  auto m = updater::CheckLatest(Feed.FeedURL, manifestFetch(Feed));
  if (!m) return ReplyError(c, 503, kFeedUnreachable);
  if (m->Version == CurrentVersion)
    return SendDocument(c, 200, OrderedJSON{{"ok", true}, {"message", "already up to date"}});
  // Points into m, which therefore has to outlive the download below.
  const auto* server = binary(*m, "server");
  if (!server) return ReplyError(c, 400, "no server binary in manifest");
  // The manifest's SHA-256 goes along with the URL, and a failure here ends the request before the
  // running executable is touched.
  auto file = updater::Download(server->URL, server->SHA256, downloadFetch(Feed));
  if (!file) {
    log::Printf("[updates] server download failed: {}", file.error().message);
    return ReplyError(c, 500, "download failed: " + file.error().message);
  }
  // Installed before the answer: a failure leaves the old executable in place and says so.
  Status installed;
  {
    // Only the installation is serialised. Two requests may download at the same time, and the
    // second then waits here until the first has finished with the staging file.
    std::lock_guard lock(installMu);
    installed = InstallAndExec ? InstallAndExec(*file, kRestartDelay) : updater::InstallAndExec(*file, kRestartDelay);
  }
  if (!installed) {
    log::Printf("[updates] install server failed: {}", installed.error().message);
    ::unlink(file->c_str());  // gone already when it was moved before the failure
    return ReplyError(c, 500, "install failed: " + installed.error().message);
  }
  return SendDocument(c, 200,
                      OrderedJSON{{"ok", true},
                                  {"message", "installing " + m->Version + " and restarting\xE2\x80\xA6"},
                                  {"version", m->Version}});
}

Status UpdatesHandler::ApplyAgentsUpdate(net::Ctx& c) {
  std::string agentID, kind;
  // Both texts start empty: a missing kind is refused below, while a missing agent_id means that
  // the order goes to the connected agents of that kind.
  if (!DecodeTexts(c.Body(), {{"agent_id", &agentID}, {"kind", &kind}})) return ReplyError(c, 400, "invalid body");
  // Any other kind would hand one kind's executable to agents of the other.
  if (kind != "waf" && kind != "host") return ReplyError(c, 400, "kind must be \"waf\" or \"host\"");
  auto m = updater::CheckLatest(Feed.FeedURL, manifestFetch(Feed));
  if (!m) return ReplyError(c, 503, kFeedUnreachable);
  std::string name = kind == "host" ? "host-agent" : "waf-agent";
  // The manifest is checked before the agent, so a release without this executable is reported as
  // such even for an agent that is not connected.
  const auto* exe = binary(*m, name);
  if (!exe) return ReplyError(c, 400, "no " + name + " binary in manifest");
  int64_t count = 0;
  if (!agentID.empty()) {
    // Another kind's executable would replace the agent with a program of the other kind.
    if (Repo && Repo->Repo) {
      auto agent = Repo->Repo->EBPF.GetAgentByID(RequestContext(), agentID);
      if (!agent) {
        // 22P02 is PostgreSQL's code for text that does not fit the column's type, such as "abc"
        // where a UUID is expected. No agent can have such an id, so it is answered like an
        // unknown one and not as a server error.
        if (repository::IsNoRows(agent.error()) || repository::SQLState(agent.error()) == "22P02")
          return ReplyError(c, 404, "agent not found");
        return Fail(agent.error().Wrap("read agent"));
      }
      // A registered kind other than "waf" counts as host, so an agent whose kind is empty accepts
      // only the host executable.
      std::string own = agent->Kind == "waf" ? "waf" : "host";
      if (own != kind) return ReplyError(c, 409, "agent " + agentID + " is a " + own + " agent, not " + kind, "AGENT_KIND_MISMATCH");
    }
    // With no control server nobody can be connected, so both cases give the same 404.
    if (!AgentServer || !AgentServer->PushSelfUpdateToAgent(agentID, m->Version, exe->URL, exe->SHA256))
      return ReplyError(c, 404, "agent not connected");
    count = 1;
  } else if (AgentServer) {
    // The count is what the control server reports. When no agent server is set it stays 0, and
    // the answer is still ok, with nothing ordered.
    count = AgentServer->BroadcastSelfUpdate(m->Version, exe->URL, exe->SHA256, kind);
  }
  return SendDocument(c, 200, OrderedJSON{{"ok", true}, {"version", m->Version}, {"count", count}});
}

}  // namespace quarn::api
