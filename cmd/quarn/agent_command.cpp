// The `agent` command: the protecting agent's process.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "agent/hostagent/host_agent_start.h"
#include "agent/proxy/inline_proxy.h"
#include "analyzers/scheme/patterns.h"
#include "analyzers/sql/sql_parser_pool.h"
#include "agent/service/agent_run.h"
#include "cmd/quarn/bpf_objects.h"
#include "cmd/quarn/commands.h"
#include "common/log.h"

namespace quarn::cmd {
namespace {

// Timeouts arrive as whole milliseconds because the command line reads them as plain integers;
// runAgent turns them into the durations cfg holds. CLI options write straight into these fields,
// so the object must outlive parsing.
struct AgentFlags {
  agent::Config cfg;
  int64_t connectTimeoutMs = 700;
  int64_t rwTimeoutMs = 300;
};

// Self-pipe between the signal handler and the watcher thread. It sits at namespace scope because
// a handler receives nothing but the signal number, so two StopSignals objects must not exist at
// the same time. -1 marks an end that is not open.
int signalPipe[2] = {-1, -1};

// Does nothing but write one byte, since write() is async-signal-safe, while request_stop() takes
// locks and runs callbacks and must not be called from a handler. The watcher thread makes that
// call instead.
void onStopSignal(int) {
  char b = 's';
  [[maybe_unused]] auto n = ::write(signalPipe[1], &b, 1);
}

// Cancels the returned source on SIGINT or SIGTERM until released.
class StopSignals {
 public:
  // The order matters: the pipe exists before the handlers that write to it, and the previous
  // actions are saved as the new ones go in. When the pipe cannot be made, neither handlers nor
  // watcher are set up, so no signal reaches the token.
  StopSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
    // Zeroed, so SA_RESTART is off: a blocking call interrupted by the signal may return EINTR
    // instead of resuming.
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    // The thread captures this, so the object has to stay where it was built. It waits for a
    // single byte and ends; a second signal still lands in the handler but its byte is not read,
    // so repeated Ctrl-C changes nothing.
    watcher_ = std::thread([this] {
      char b = 0;
      // Retries only on EINTR. Any other failure, or end of file, leaves b at 0 and the thread
      // ends without a stop request.
      while (::read(signalPipe[0], &b, 1) < 0 && errno == EINTR) {
      }
      // 's' comes from the handler and means stop; 'q' comes from the destructor and only wakes
      // the thread so that it can be joined.
      if (b == 's') source_.request_stop();
    });
  }
  // Puts the old handlers back first, so that a later signal no longer writes to the pipe, then
  // wakes and joins the watcher, and closes the descriptors last because the watcher reads from
  // them until it is joined.
  ~StopSignals() {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    char b = 'q';
    // If a signal came earlier, the watcher has already taken its 's' and ended; this byte then
    // stays unread and the join returns at once.
    if (signalPipe[1] >= 0) [[maybe_unused]] auto n = ::write(signalPipe[1], &b, 1);
    if (watcher_.joinable()) watcher_.join();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
  }
  // The token shares the stop state with source_, so a copy held elsewhere remains usable after
  // this object is gone.
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  // The actions in force before construction, put back by the destructor.
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  std::thread watcher_;
};

// Takes the flags by value: the object paths, timeouts and host key filled in below change this
// copy, not the parsed options. Returns the process exit status, 0 or 1.
int runAgent(AgentFlags flags) {
  // The fixed patterns of every analyzer compiled at start; a broken one is a defect.
  if (auto st = analyzers::CheckStartupPatterns(); !st) {
    log::Line(st.error().message);
    return 1;
  }
  // After the patterns: decides once whether SQL texts can be parsed at all.
  analyzers::ProbeSQLParser();
  std::fputs((agent::DeprecationNotice() + "\n").c_str(), stderr);
  // objects no flag names: beside the executable, installed or in its build tree
  auto exe = RunningExecutable();
  // Pairs each path field with its file name and fills only the empty ones, so a path given by
  // flag wins. FindBPFObject returns a path even when the file is nowhere, so a later load error
  // can name it.
  for (auto [path, name] : {std::pair{&flags.cfg.EBPFXDPObject, "quarn_xdp.o"}, std::pair{&flags.cfg.EBPFTCObject, "quarn_tc.o"},
                            std::pair{&flags.cfg.TraceObjectPath, "quarn_trace.o"}}) {
    if (path->empty()) *path = FindBPFObject(name, exe);
  }
  // Milliseconds to nanoseconds: the default 700 becomes 700,000,000.
  flags.cfg.ConnectTimeout = std::chrono::nanoseconds(flags.connectTimeoutMs * 1'000'000);
  flags.cfg.RWTimeout = std::chrono::nanoseconds(flags.rwTimeoutMs * 1'000'000);
  // Lives until this function returns, so the signal handlers stay in place for the whole of
  // agent::Run and the old ones come back after it.
  StopSignals signals;
  agent::RunOptions runOptions;
  // The inline proxy, the last bundle and the host agent are handed to Run as callables, so this
  // command is the place where they are wired in.
  runOptions.startInlineProxy = agent::StartInlineProxy;
  runOptions.lastBundle = agent::LastBundleJSON;
  runOptions.startHostAgent = agent::StartHostAgent;
  // a secret: from the environment only, never from a command line other users can read
  if (const char* key = std::getenv("QUARN_HOST_KEY")) flags.cfg.HostKey = key;
  auto st = agent::Run(signals.token(), flags.cfg, runOptions);
  // A runtime failure is logged without the command's usage text, unlike ReportFailure, which
  // prints both.
  if (!st) {
    log::Line("agent: " + st.error().message);
    return 1;
  }
  return 0;
}

}  // namespace

void AddAgent(CLI::App& root) {
  // Shared with the callback at the end: the options keep references into this object and parsing
  // happens after AddAgent has returned, so a local would be gone by then.
  auto flags = std::make_shared<AgentFlags>();
  auto& c = flags->cfg;
  const std::string objectsWhere = "in " + std::string(QUARN_BPF_INSTALLED_FROM_BIN) +
                                   " beside the executable, else in the build tree's bpf/";
  auto* cmd = root.add_subcommand("agent", "run the protecting agent (deprecated: see the notice it prints)");
  cmd->add_option("--mode", c.Mode, "execution mode: local|proxy|hybrid")->capture_default_str();
  cmd->add_option("--listen", c.ListenAddr, "local TCP listen address")->capture_default_str();
  cmd->add_option("--socket", c.SocketPath, "unix socket path (preferred for max performance)");
  cmd->add_option("--binary-socket", c.BinarySocketPath, "unix socket path for binary framed protocol");
  cmd->add_option("--upstream", c.UpstreamAddr, "upstream QUARN TCP mTLS address (host:port)");
  cmd->add_option("--credentials", c.CredentialsPath, "path to mtls-credentials.json");
  cmd->add_option("--cert", c.CertPath, "client certificate PEM path");
  cmd->add_option("--key", c.KeyPath, "client private key PEM path");
  cmd->add_option("--ca", c.CAPath, "CA certificate PEM path");
  cmd->add_option("--rules", c.RulesPath, "rules JSON path for local mode (default built-in rules)");
  cmd->add_option("--sensitivity", c.Sensitivity, "local sensitivity: safe|balanced|aggressive")->capture_default_str();
  cmd->add_option("--project-id", c.ProjectID, "project scope identifier for local counters")->capture_default_str();
  cmd->add_option("--pool-size", c.PoolSize, "upstream connection pool size")->capture_default_str();
  cmd->add_option("--max-payload-bytes", c.MaxPayloadBytes, "max request payload bytes")->capture_default_str();
  cmd->add_option("--connect-timeout-ms", flags->connectTimeoutMs, "upstream connect timeout in milliseconds")
      ->capture_default_str();
  cmd->add_option("--rw-timeout-ms", flags->rwTimeoutMs, "upstream read/write timeout in milliseconds")
      ->capture_default_str();
  cmd->add_flag("--fail-open", c.FailOpen, "return allow when upstream is unreachable")
      ->capture_default_str();
  cmd->add_flag("--ebpf", c.EBPFEnabled, "enable eBPF kernel-level firewall (Linux only, requires CAP_BPF)");
  cmd->add_option("--ebpf-interface", c.EBPFInterface, "network interface for eBPF XDP/TC attachment")
      ->capture_default_str();
  cmd->add_option("--ebpf-xdp-obj", c.EBPFXDPObject,
                  "path to compiled XDP BPF object (default: quarn_xdp.o " + objectsWhere + ")");
  cmd->add_option("--ebpf-tc-obj", c.EBPFTCObject,
                  "path to compiled TC BPF object (default: quarn_tc.o " + objectsWhere + ")");
  cmd->add_option("--ebpf-pin-path", c.EBPFPinPath, "bpffs pin path for eBPF maps")->capture_default_str();
  cmd->add_option("--ebpf-xdp-mode", c.EBPFXDPMode, "XDP attach mode: auto|skb|driver|hw")->capture_default_str();
  // With envname, the variable is used only when the option is missing from the command line; the
  // same holds for the other options below that name one.
  cmd->add_option("--ebpf-api-networks", c.EBPFAPINetworks,
                  "networks (comma-separated CIDRs) whose TCP clients may use /api/ebpf besides loopback")
      ->envname("QUARN_EBPF_API_NETWORKS");
  cmd->add_flag("--trace", c.TraceEnabled, "enable eBPF runtime security tracing (Linux only, requires CAP_BPF)");
  cmd->add_option("--trace-obj", c.TraceObjectPath,
                  "path to compiled trace BPF object (default: quarn_trace.o " + objectsWhere + ")");
  cmd->add_option("--server-url", c.ServerURL,
                  "quarn server base URL (e.g. http://127.0.0.1:9087) \xE2\x80\x94 enables telemetry push");
  cmd->add_option("--agent-api-key", c.AgentAPIKey,
                  "agent API key for server authentication (from POST /api/ebpf/agents); prefer the environment "
                  "variable QUARN_AGENT_API_KEY, since a command line is visible to every local user")
      ->envname("QUARN_AGENT_API_KEY");
  cmd->add_option("--agent-name", c.AgentName, "name this host agent reports to the control server")
      ->envname("QUARN_AGENT_NAME");
  cmd->add_option("--grpc-server", c.GRPCServer, "control server address (host:port) \xE2\x80\x94 enables the control stream")
      ->envname("QUARN_GRPC_SERVER");
  cmd->add_option("--grpc-server-name", c.GRPCServerName, "name the control server's certificate is checked against")
      ->envname("QUARN_GRPC_SERVER_NAME");
  cmd->add_option("--grpc-client-cert", c.GRPCClientCert, "client certificate PEM path for the control stream")
      ->envname("QUARN_GRPC_CLIENT_CERT");
  cmd->add_option("--grpc-client-key", c.GRPCClientKey, "client private key PEM path for the control stream")
      ->envname("QUARN_GRPC_CLIENT_KEY");
  cmd->add_option("--grpc-ca-cert", c.GRPCCACert, "CA certificate PEM path the control server must chain to")
      ->envname("QUARN_GRPC_CA_CERT");
  cmd->add_option("--geoip-db", c.GeoIPDBPath,
                  "path to MaxMind GeoLite2-Country.mmdb \xE2\x80\x94 enables eBPF geo-blocking (overrides config)");
  cmd->add_option("--proxy-listen", c.ProxyListen, "enable inline reverse-proxy WAF on this address (e.g. 0.0.0.0:8090)");
  cmd->add_option("--proxy-upstream", c.ProxyUpstream, "upstream URL for --proxy-listen (e.g. http://127.0.0.1:8088)");
  cmd->add_option("--trusted-proxies", c.TrustedProxies,
                  "networks (comma-separated CIDRs) of the proxies in front of the agent whose X-Forwarded-For "
                  "names the client (default: none, the peer is the client)")
      ->envname("QUARN_AGENT_TRUSTED_PROXIES");
  // Runs during app.parse() once the options are filled in. A callback returns nothing, so the
  // status travels through SetExitCode to main.
  cmd->callback([flags] { SetExitCode(runAgent(*flags)); });
}

}  // namespace quarn::cmd
