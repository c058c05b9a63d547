/*
 * Starts the optional parts of the host agent one after another and returns their HTTP handlers
 * with a stop hook. The firewall comes first because the enricher, push client and control stream
 * are given plain pointers to it; the tracer follows the same pattern. A part that fails to start
 * is logged and stays null, and the later steps cope with that. Ownership sits in one shared
 * hostAgent, which the stop hook keeps alive. Stop ends the users of those pointers before it
 * destroys what they point to.
 */
#include "agent/hostagent/host_agent_start.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "agent/hostagent/control_stream.h"
#include "agent/service/decision_queue.h"
#include "common/log.h"
#include "common/unicode.h"
#include "config/config.h"
#include "ebpf/firewall_http_handler.h"
#include "ebpf/geoip_enricher.h"
#include "ebpf/manager.h"
#include "ebpf/push_client.h"
#include "ebpf/sse_handler.h"
#include "ebpf/trace_http_handler.h"
#include "ebpf/trace_manager.h"
#include "geo/maxmind_lookup.h"

namespace quarn::agent {
namespace {

ebpf::XDPAttachMode attachMode(std::string mode) {
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (mode == "skb") return ebpf::XDPModeSKB;
  if (mode == "driver") return ebpf::XDPAttachMode(2);
  if (mode == "hw") return ebpf::XDPAttachMode(3);
  // Unknown or empty text ends up here, so a mistyped mode gives automatic attachment and no
  // error.
  return ebpf::XDPModeAuto;
}

// Everything start-up made, released in reverse order.
struct hostAgent {
  std::stop_source tasks;
  // the agent's stop reaches the tasks; the stop hook reaches them too when Run ends otherwise
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
  std::unique_ptr<ebpf::Manager> firewall;
  // The enricher gets a plain pointer to this, so it has to outlive the enricher.
  std::shared_ptr<domain::GeoLookup> lookup;
  std::unique_ptr<ebpf::GeoIPEnricher> enricher;
  std::unique_ptr<ebpf::TraceManager> tracer;
  std::unique_ptr<ebpf::PushClient> push;
  // The thread bodies watch the token of tasks, not the one a jthread carries itself. A stop must
  // be requested on tasks before these are joined, or the join waits for loops that were never
  // told to end.
  std::vector<std::jthread> threads;
  bool streamStarted = false;

  void Stop() {
    DecisionQueue().SetUnread(false);
    tasks.request_stop();
    // the stream and the tasks use the managers: they end first
    if (streamStarted) ProcessControlStream().Stop();
    // Destroying the jthreads joins them, so this waits until the enricher and push loops have
    // returned.
    threads.clear();
    // The control stream object is not owned here and outlives the managers; clearing its pointers
    // keeps it from holding addresses of destroyed objects.
    ProcessControlStream().SetEBPFManagers(nullptr, nullptr);
    ProcessControlStream().SetEBPFGeoEnricher(nullptr);
    ProcessControlStream().SetEBPFPushClientRef(nullptr);
    push.reset();
    if (tracer) {
      // A failed stop is only logged, so the rest of the teardown still runs.
      if (auto st = tracer->Stop(); !st) log::Printf("trace stop error: {}", st.error().message);
    }
    enricher.reset();
    if (firewall) firewall->Stop();
    tracer.reset();
    firewall.reset();
  }
};

}  // namespace

HostAgentParts StartHostAgent(std::stop_token ctx, const Config& cfg) {
  auto h = std::make_shared<hostAgent>();
  // The callback holds a plain pointer on purpose: hostAgent owns the callback, so a shared one
  // would form a cycle and never be freed. If ctx is already stopped, the callback runs right here
  // and the tasks start with a stop requested.
  h->link = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx, std::function<void()>([a = h.get()] { a->tasks.request_stop(); }));
  std::stop_token tasks = h->tasks.get_token();

  // Why a component is not running, for its local API; empty once it runs.
  std::string firewallDown = "kernel firewall not enabled: start the agent with --ebpf";
  std::string traceDown = "runtime tracing not enabled: start the agent with --trace";
  ebpf::Status firewallIdle;

  // 1. Kernel firewall.
  if (cfg.EBPFEnabled) {
    ebpf::ManagerConfig mc;
    mc.Interface = cfg.EBPFInterface;
    mc.XDPObjectPath = cfg.EBPFXDPObject;
    mc.TCObjectPath = cfg.EBPFTCObject;
    mc.PinPath = cfg.EBPFPinPath;
    mc.XDPMode = attachMode(cfg.EBPFXDPMode);
    auto fw = ebpf::NewManager(mc);
    if (auto st = fw->Start(tasks); !st) {
      log::Printf("eBPF start failed: {} (continuing without kernel firewall)", st.error().message);
      firewallDown = "eBPF start failed: " + st.error().message;
      // The status is copied before the failed manager is destroyed at the end of this block; the
      // firewall API serves the copy later.
      firewallIdle = fw->Status();
      if (firewallIdle.Interface.empty()) firewallIdle.Interface = cfg.EBPFInterface;
    } else {
      h->firewall = std::move(fw);
      log::Printf("eBPF kernel firewall active on {}", cfg.EBPFInterface);
    }
  }

  // 2. GeoIP enricher.
  if (h->firewall) {
    std::string path(common::TrimSpace(cfg.GeoIPDBPath));
    if (path.empty()) {
      // The agent's own setting wins; the general configuration is read only when that is blank.
      // If loading fails, the path stays empty and the enricher is left out.
      if (auto loaded = config::Load()) path = std::string(common::TrimSpace(loaded->Geo.CountryDBPath));
    }
    if (path.empty()) {
      log::Line("eBPF GeoIP enricher disabled: no MaxMind DB configured (set QUARN_GEO_COUNTRY_DB_PATH or --geoip-db)");
    } else if (auto lookup = geo::NewMaxMindLookup(path); !lookup) {
      log::Printf("eBPF GeoIP enricher disabled: cannot open {}: {}", path, lookup.error().message);
    } else {
      h->lookup = *lookup;
      h->enricher = ebpf::NewGeoIPEnricher(h->firewall.get(), h->lookup.get());
      ProcessControlStream().SetEBPFGeoEnricher(h->enricher.get());
      // The thread takes the enricher pointer and a token copy, not h, which would let a thread
      // keep its own owner alive.
      h->threads.emplace_back([e = h->enricher.get(), tasks] { e->Run(tasks); });
      log::Printf("eBPF GeoIP enricher active (MaxMind db: {})", path);
    }
  }

  // 3. Runtime tracer.
  if (cfg.TraceEnabled) {
    auto tr = ebpf::NewTraceManager(ebpf::TraceManagerConfig{cfg.TraceObjectPath});
    if (auto st = tr->Start(tasks); !st) {
      log::Printf("trace start failed: {} (continuing without runtime tracing)", st.error().message);
      traceDown = "trace start failed: " + st.error().message;
    } else {
      log::Printf("eBPF runtime security tracing active ({} probes)", tr->Status().Probes);
      h->tracer = std::move(tr);
    }
  }

  // 4. Telemetry push.
  if (!cfg.ServerURL.empty()) {
    if (cfg.HostKey.empty() && cfg.AgentAPIKey.empty()) {
      log::Line("WARNING: server URL configured but no QUARN_HOST_KEY / agent API key set; push disabled");
    } else if (cfg.EBPFEnabled || cfg.TraceEnabled) {
      // The settings decide here, not what is running: when the firewall or tracer failed to
      // start, the push client still runs and receives a null pointer for it.
      h->push = std::make_unique<ebpf::PushClient>(cfg.ServerURL, cfg.AgentAPIKey, cfg.ListenAddr, h->firewall.get(),
                                                   h->tracer.get());
      // Both fields are set before the thread starts, so Run sees them from its first step.
      h->push->HostKey = cfg.HostKey;
      h->push->AgentName = cfg.AgentName;
      h->threads.emplace_back([p = h->push.get(), tasks] { p->Run(tasks); });
      const char* kind = !cfg.HostKey.empty() ? "host-key" : "api-key (legacy)";
      log::Printf("agent push client started \xE2\x86\x92 {} (auth={})", cfg.ServerURL, kind);
    }
  }

  // 5. Control stream.
  if (!cfg.GRPCServer.empty()) {
    if (!cfg.GRPCClientCert.empty() && !cfg.GRPCClientKey.empty() && !cfg.GRPCCACert.empty()) {
      auto& cs = ProcessControlStream();
      cs.SetEBPFManagers(h->firewall.get(), h->tracer.get());
      // The kind follows what actually runs: an agent whose firewall and tracer both failed
      // reports itself as "waf".
      cs.SetAgentKind(h->firewall || h->tracer ? "host" : "waf");
      if (h->push) cs.SetEBPFPushClientRef(h->push.get());
      std::string name = cfg.AgentName;
      if (name.empty()) {
        if (const char* env = std::getenv("HOSTNAME")) name = env;
      }
      auto st = cs.EnableEBPFGRPCStream(cfg.GRPCServer, cfg.GRPCServerName, cfg.GRPCClientCert, cfg.GRPCClientKey,
                                        cfg.GRPCCACert, name, cfg.HostKey);
      if (!st) {
        log::Printf("WARNING: eBPF gRPC stream init failed: {} (falling back to HTTP push)", st.error().message);
      } else {
        cs.StartEBPFGRPCStreamIfConfigured(tasks);
        // Set only after a successful start; Stop and the decision queue setting below both depend
        // on it.
        h->streamStarted = true;
        log::Printf("eBPF gRPC stream started \xE2\x86\x92 {}", cfg.GRPCServer);
      }
    } else {
      log::Line("WARNING: grpc-server configured but missing grpc-client-cert, grpc-client-key or grpc-ca-cert; gRPC "
                "disabled");
    }
  }

  // Decisions wait in their queue only for the stream; without one nothing ever takes them.
  DecisionQueue().SetUnread(!h->streamStarted);

  // 6. Local handlers: the event stream, then the trace and firewall APIs; the API of a
  // component that does not run says why (status) or answers 503 with the reason.
  HostAgentParts parts;
  // Each handler object is shared because its lambda is stored in a copyable function. With a part
  // missing, its pointer here is null.
  auto sse = std::make_shared<ebpf::SSEHandler>(h->firewall.get(), h->tracer.get());
  parts.handlers.push_back([sse](net::HttpRequest& req, net::HttpResponse& resp) { return sse->Handle(req, resp); });
  auto traceAPI = std::make_shared<ebpf::TraceHTTPHandler>(
      h->tracer ? ebpf::TraceHTTPHandler(h->tracer.get()) : ebpf::TraceHTTPHandler::NotRunning(traceDown));
  parts.handlers.push_back(
      [traceAPI](net::HttpRequest& req, net::HttpResponse& resp) { return traceAPI->Handle(req, resp); });
  auto firewallAPI = std::make_shared<ebpf::FirewallHTTPHandler>(
      h->firewall ? ebpf::FirewallHTTPHandler(h->firewall.get())
                  : ebpf::FirewallHTTPHandler::NotRunning(firewallIdle, firewallDown));
  parts.handlers.push_back(
      [firewallAPI](net::HttpRequest& req, net::HttpResponse& resp) { return firewallAPI->Handle(req, resp); });
  // The hook owns the last reference to hostAgent once this function returns. The handlers were
  // built from plain pointers into it, so requests must have ended before the hook runs.
  parts.stop = [h] { h->Stop(); };
  return parts;
}

}  // namespace quarn::agent
