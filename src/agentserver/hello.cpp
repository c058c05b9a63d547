/*
 * Decides whether a Hello is accepted and under which identity, and turns a heartbeat's host facts
 * into a storable row. ValidateHello runs one helloCheck per call: run() settles the name and key,
 * looks the name up in the project and takes one of three branches, for a known WAF agent, a known
 * host agent or a name not found as either. Storage calls each get a new context from step_().
 * Binding an already known agent goes to the background, so the answer doesn't wait for that
 * write. Refusals come back as values with a gRPC status code.
 */
#include "agentserver/hello.h"

#include <grpcpp/support/status_code_enum.h>

#include <nlohmann/json.hpp>

#include "agent/v1/agent_control.pb.h"
#include "repository/repository.h"

namespace quarn::agentserver {
namespace {

using grpc::StatusCode;

// Text of whitespace alone comes back empty, so a blank key counts as no key. For "  web1\n", b is
// 2 and the last kept index is 5, giving length 4.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

tl::unexpected<HelloError> refuse(StatusCode code, std::string message) {
  return tl::unexpected(HelloError{static_cast<int>(code), std::move(message)});
}

// Lives for one check only: apart from key_, the members are references to the caller's arguments.
// run() must set key_ before a branch reads it.
class helloCheck {
 public:
  helloCheck(repository::Repository& repo, const StepContext& step, const std::string& projectID,
             const agent::v1::Hello& hello, const BackgroundFunc& background)
      : repo_(repo), step_(step), project_(projectID), hello_(hello), background_(background) {}

  tl::expected<HelloResult, HelloError> run() {
    std::string name = trim(hello_.agent_name());
    // An unnamed agent on "db1" becomes "db1@ebpf". With no hostname either, the name is "@ebpf",
    // so it is never empty from here on.
    if (name.empty()) name = hello_.hostname() + "@ebpf";
    key_ = trim(hello_.host_key());
    auto found = repo_.EBPF.LookupAgentByName(step_(), project_, name);
    // The stored kind wins over the one in the Hello; agent_kind counts only for names not found
    // as either kind.
    if (found.Kind == "waf") return knownWAF(found.ID, name);
    if (found.Kind == "ebpf" || found.Kind == "host") return knownHost(found.ID, name);
    // The match is exact after trimming: "WAF" or an empty kind yields "host".
    std::string kind = trim(hello_.agent_kind()) == "waf" ? "waf" : "host";
    return unknown(kind, name);
  }

 private:
  // The host of the Hello's key, when it is valid for this project.
  tl::expected<repository::Host, HelloError> verified() {
    auto host = repo_.Host.VerifyKey(step_(), key_);
    if (!host) return refuse(StatusCode::PERMISSION_DENIED, "invalid host_key");
    // A genuine key is not enough: its host must also belong to the project of this session.
    if (host->ProjectID != project_) return refuse(StatusCode::PERMISSION_DENIED, "host_key not valid for this project");
    return *host;
  }

  // A key for the host the agent is bound to, if it is bound.
  tl::expected<repository::Host, HelloError> verifiedFor(const std::string& boundHost) {
    auto host = verified();
    if (!host) return host;
    // An empty boundHost means not bound yet, so a key of whichever host in the project passes and
    // the caller then binds to it. Once bound to host A, a key of host B is refused.
    if (!boundHost.empty() && host->ID != boundHost)
      return refuse(StatusCode::PERMISSION_DENIED, "host_key not valid for this host");
    return host;
  }

  // Whether the Hello's hostname is a host of the project, which only its key may claim.
  tl::expected<bool, HelloError> namesProjectHost() {
    if (hello_.hostname().empty()) return false;
    auto h = repo_.Host.GetByName(step_(), project_, hello_.hostname());
    // A failed lookup must refuse rather than answer false, since false lets an agent without a
    // key go on.
    if (!h) return refuse(StatusCode::INTERNAL, "lookup host: " + h.error().message);
    return h->has_value();
  }

  // The task may run after this helloCheck is gone, so it captures the ids by value and the
  // repository by pointer, not this. The repository must therefore outlive the task. Write results
  // are ignored; an agent still unbound is tried again at its next Hello with a key.
  void bind(const std::string& agentID, const std::string& hostID, bool onlyWhileUnbound) {
    auto* repo = &repo_;
    background_(std::chrono::seconds(3), [repo, agentID, hostID, onlyWhileUnbound](const domain::Context& c) {
      if (onlyWhileUnbound)
        (void)repo->EBPF.LinkAgentToHost(c, agentID, hostID);
      else
        (void)repo->EBPF.SetAgentHostID(c, agentID, hostID);
    });
  }

  tl::expected<HelloResult, HelloError> knownWAF(const std::string& id, const std::string& name) {
    auto bound = repo_.EBPF.GetAgentHostID(step_(), id);
    if (key_.empty()) {
      if (!bound.empty()) return refuse(StatusCode::PERMISSION_DENIED, "host_key required");
      // Both ids stay empty for a known WAF agent, so the session caches nothing here and touches
      // last-seen by name.
      return HelloResult{"waf", "", "", name, ""};
    }
    auto host = verifiedFor(bound);
    if (!host) return tl::unexpected(host.error());
    if (bound.empty()) bind(id, host->ID, false);
    return HelloResult{"waf", "", host->ID, name, ""};
  }

  // Without a key, an agent passes only if it is unbound and its hostname is no host of the
  // project.
  tl::expected<HelloResult, HelloError> knownHost(const std::string& id, const std::string& name) {
    auto bound = repo_.EBPF.GetAgentHostID(step_(), id);
    if (key_.empty()) {
      if (!bound.empty()) return refuse(StatusCode::PERMISSION_DENIED, "host_key required");
      auto named = namesProjectHost();
      if (!named) return tl::unexpected(named.error());
      if (*named) return refuse(StatusCode::PERMISSION_DENIED, "host_key required");
      return HelloResult{"host", id, "", name, id};
    }
    auto host = verifiedFor(bound);
    if (!host) return tl::unexpected(host.error());
    if (bound.empty()) bind(id, host->ID, true);
    // The result carries the key's host at once, even while the binding is still queued.
    return HelloResult{"host", id, host->ID, name, id};
  }

  tl::expected<HelloResult, HelloError> unknown(const std::string& kind, const std::string& name) {
    const bool waf = kind == "waf";
    if (!key_.empty()) {
      auto host = verified();
      if (!host) return tl::unexpected(host.error());
      // The host goes in with the registration itself, so this branch needs no bind().
      auto id = repo_.EBPF.UpsertAgentForHost(step_(), host->ID, host->UserID, project_, kind, name);
      if (!id) return refuse(StatusCode::INTERNAL, (waf ? "upsert waf agent: " : "upsert agent: ") + id.error().message);
      // A WAF agent gets an empty agentID but still a cacheID, which lets later lookups by name
      // skip storage.
      return HelloResult{kind, waf ? "" : *id, host->ID, name, *id};
    }
    if (!waf) {
      auto named = namesProjectHost();
      if (!named) return tl::unexpected(named.error());
      if (*named) return refuse(StatusCode::PERMISSION_DENIED, "host_key required");
    }
    // Runs in the foreground because the result needs the new id.
    auto id = repo_.EBPF.UpsertUnattachedAgent(step_(), project_, name, kind);
    if (!id)
      return refuse(StatusCode::INTERNAL, (waf ? "register waf agent: " : "register agent: ") + id.error().message);
    return HelloResult{kind, waf ? "" : *id, "", name, *id};
  }

  repository::Repository& repo_;
  const StepContext& step_;
  const std::string& project_;
  const agent::v1::Hello& hello_;
  const BackgroundFunc& background_;
  std::string key_;
};

}  // namespace

tl::expected<HelloResult, HelloError> ValidateHello(repository::Repository* repo, const StepContext& step,
                                                    const std::string& projectID, const agent::v1::Hello& hello,
                                                    const BackgroundFunc& background) {
  // Must come first, as the next line dereferences the pointer.
  if (!repo) return refuse(StatusCode::INTERNAL, "server not initialized");
  return helloCheck(*repo, step, projectID, hello, background).run();
}

// Absent members take defaults, while a member of an incompatible type, such as a text cpu_count,
// fails the whole document. Raw keeps the text exactly as received.
Result<repository::AgentHostInfoRow> ParseHostInfo(const std::string& json) {
  // The false turns exceptions off: malformed text gives a discarded value, tested next.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("host facts are not a JSON object");
  repository::AgentHostInfoRow row;
  row.Raw = json;
  try {
    row.Hostname = j.value("hostname", std::string());
    row.OS = j.value("os", std::string());
    row.OSVersion = j.value("os_version", std::string());
    row.Kernel = j.value("kernel_release", std::string());
    row.Arch = j.value("arch", std::string());
    row.CPUCount = j.value("cpu_count", int64_t{0});
    row.MemoryTotal = static_cast<int64_t>(j.value("memory_total_bytes", uint64_t{0}));
    row.VirtType = j.value("virt_type", std::string());
    row.Version = j.value("agent_version", std::string());
    auto boot = j.value("boot_time", int64_t{0});
    // Zero stands for an unknown boot time, so a negative value is stored as 0 too.
    row.BootUnix = boot > 0 ? boot : 0;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  return row;
}

}  // namespace quarn::agentserver
