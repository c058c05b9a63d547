/*
 * Builds the agent process from its settings and runs it until a stop request or a reported
 * listener failure. Run corrects the settings, prepares the local executor and the upstream pool,
 * then opens the HTTP, binary and inline proxy listeners over them. Serving tasks put failures
 * into one errorQueue, and Run sleeps in its Wait. Teardown relies on declaration order as well as
 * explicit calls: what handlers point at is declared before the servers that use it. The listen
 * and ready hooks are process-wide and stand apart from Run.
 */
#include "agent/service/agent_run.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "agent/upstream/binary_protocol.h"
#include "agent/upstream/upstream_pool.h"
#include "common/ip.h"
#include "common/log.h"
#include "common/thread_pool.h"
#include "common/unicode.h"

namespace quarn::agent {
namespace {

// A function-local static is built on first use, so a hook can be installed even from another
// file's static initialiser. Setting or replacing it takes no lock, so install it before other
// threads may call it.
ListenHook& listenHook() {
  static ListenHook h;
  return h;
}
ReadyHook& readyHook() {
  static ReadyHook h;
  return h;
}
std::once_flag& readyOnce() {
  static std::once_flag f;
  return f;
}

// Go-style %q for the invalid-mode message.
std::string quotedMode(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    // Escaping keeps the message on one line: a"b becomes "a\"b", and byte 0x01 becomes \x01.
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays whole.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Removes a socket file left by an earlier run; anything else at the path is left alone.
Status removeStaleSocket(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at the path counts as "not a socket" and is
  // refused, even when it points to one.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail("stat " + path + ": " + std::strerror(errno));
  }
  if (!S_ISSOCK(st.st_mode)) return Fail("listen unix " + path + ": bind: address already in use");
  // ENOENT here means the file vanished after the lstat, which is the state wanted anyway.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail("remove " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace

void errorQueue::Put(Error err) {
  std::unique_lock lk(mu_);
  // With a capacity of 2, a third reporter blocks here until Wait takes an error or Close is
  // called.
  cv_.wait(lk, [&] { return closed_ || errors_.size() < capacity_; });
  // After Close the error is dropped, since nobody will read it.
  if (closed_) return;
  errors_.push_back(std::move(err));
  // Readers and writers share one condition variable, so notify_one could wake only another
  // blocked writer and leave Wait asleep.
  cv_.notify_all();
}

std::optional<Error> errorQueue::Wait(std::stop_token stop) {
  // Registered before taking the lock: with stop already requested the callback runs here.
  std::stop_callback wake(stop, [this] {
    // The lock closes the gap between the waiter testing its condition and going to sleep; a
    // notification sent in that gap would be lost and the stop missed.
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  // Must be declared after the callback: it is then released first, and the callback's destructor,
  // which waits for a running callback, cannot block on one that needs this mutex.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stop.stop_requested() || !errors_.empty(); });
  // A stop request wins over a queued error, so a shutdown that was asked for ends without a
  // failure.
  if (!errors_.empty() && !stop.stop_requested()) {
    Error e = std::move(errors_.front());
    errors_.pop_front();
    cv_.notify_all();
    return e;
  }
  return std::nullopt;
}

void errorQueue::Close() {
  std::lock_guard g(mu_);
  closed_ = true;
  cv_.notify_all();
}

void SetListenHook(ListenHook hook) { listenHook() = std::move(hook); }
void SetReadyHook(ReadyHook hook) { readyHook() = std::move(hook); }

void SignalReady() {
  // Concurrent callers wait until the hook has returned. A hook installed after the first
  // completed call is never run, because the flag is spent even when no hook was set.
  std::call_once(readyOnce(), [] {
    if (readyHook()) readyHook()();
  });
}

Result<int> listenTCP(const std::string& address) {
  // The hook receives the address unparsed and replaces the whole socket set-up below.
  if (listenHook()) return listenHook()("tcp", address);
  auto hp = net::ParseListenAddress(address);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(hp->second);
  // A null host together with AI_PASSIVE yields the wildcard address, so ":8080" listens on every
  // interface.
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  if (int rc = ::getaddrinfo(host, port.c_str(), &hints, &res); rc != 0)
    return Fail("listen tcp " + address + ": " + ::gai_strerror(rc));
  int fd = -1;
  std::string why = "no address";
  // Addresses are tried in resolver order and the first that both binds and listens wins.
  for (auto* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    // Read before close, which may overwrite errno.
    why = std::strerror(errno);
    ::close(fd);
    // Marks the attempt as failed, so that running out of addresses is seen after the loop.
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Fail("listen tcp " + address + ": " + why);
  return fd;
}

Result<std::vector<httpListener>> buildListeners(const Config& cfg, net::HttpServer& server) {
  std::vector<httpListener> out;
  std::string socketPath(common::TrimSpace(cfg.SocketPath));
  if (!socketPath.empty()) {
    if (auto st = removeStaleSocket(socketPath); !st) return Fail(st.error());
    if (auto st = server.ListenUnix(socketPath, 0666); !st) return Fail(st.error());
    // Set explicitly: the listener's own mode change is not checked.
    if (::chmod(socketPath.c_str(), 0666) != 0) return Fail("chmod " + socketPath + ": " + std::strerror(errno));
    out.push_back({"unix://" + socketPath, true, socketPath});
  }
  std::string listenAddr(common::TrimSpace(cfg.ListenAddr));
  if (!listenAddr.empty()) {
    if (auto st = server.ListenTCP(listenAddr); !st) return Fail(st.error());
    // out.size() is read before the push, so it is this listener's index in the server: 0 with TCP
    // alone, 1 after a unix socket. This needs a server that had no listeners before the call.
    out.push_back({"http://" + listenAddr, false, server.BoundAddress(out.size())});
  }
  return out;
}

std::string DeprecationNotice() {
  static constexpr std::string_view kLines[] = {
      "  DEPRECATION: the combined 'quarn agent' binary is scheduled for removal",
      "  in the next release. Migrate to the split binaries:",
      "",
      "    quarn-ebpf-agent   (kernel firewall; CAP_BPF; host-scoped)",
      "    quarn-waf-agent    (L7 WAF; unprivileged; multi-app via Host header)",
      "",
      "  See deploy/systemd/README.md for the new install path.",
  };
  std::string bar;
  for (int i = 0; i < 74; ++i) bar += "\xE2\x95\x90";  // ═
  std::string out = "\n\xE2\x95\x94" + bar + "\xE2\x95\x97\n";
  for (auto line : kLines) {
    out += "\xE2\x95\x91";  // ║
    out += line;
    // Pads by bytes, so each line must be ASCII and at most 74 long; a longer one would wrap the
    // unsigned subtraction into a huge count.
    out.append(74 - line.size(), ' ');
    out += "\xE2\x95\x91\n";
  }
  out += "\xE2\x95\x9A" + bar + "\xE2\x95\x9D";
  return out;
}

Status Run(std::stop_token stop, Config cfg, const RunOptions& options) {
  // 1. Corrections.
  if (cfg.PoolSize < 1) cfg.PoolSize = 1;
  // Out-of-range values, zero and negatives included, become the largest frame payload rather than
  // an error.
  if (cfg.MaxPayloadBytes < 1 || cfg.MaxPayloadBytes > kMaxFramePayload) cfg.MaxPayloadBytes = kMaxFramePayload;
  if (cfg.ConnectTimeout.count() <= 0) cfg.ConnectTimeout = std::chrono::milliseconds(700);
  if (cfg.RWTimeout.count() <= 0) cfg.RWTimeout = std::chrono::milliseconds(300);
  if (cfg.Mode.empty()) cfg.Mode = "local";
  // " Proxy " is accepted as "proxy"; an invalid value is reported as it was written.
  std::string mode = common::ToLowerASCII(common::TrimSpace(cfg.Mode));
  if (mode != "local" && mode != "proxy" && mode != "hybrid")
    return Fail("invalid mode " + quotedMode(cfg.Mode) + " (use local|proxy|hybrid)");

  // The host-agent API's gate: a mistyped network must not silently leave the API closed.
  LocalAPIGateOptions apiGate;
  apiGate.ownUID = ::geteuid();
  if (auto networks = ParseNetworkList(cfg.EBPFAPINetworks)) {
    apiGate.allowedNetworks = std::move(*networks);
  } else {
    return Fail(networks.error().Wrap("ebpf-api-networks"));
  }
  // Only a host name is added to the gate's listen hosts; an empty host or a literal IP address is
  // not.
  if (auto host = common::SplitHostPort(common::TrimSpace(cfg.ListenAddr)).host;
      !host.empty() && !common::ParseIP(host)) {
    apiGate.listenHosts.push_back(host);
  }

  // 2. Local analysis.
  std::shared_ptr<const localExecutor> exec;
  if (mode == "local" || mode == "hybrid") {
    auto built = buildLocalExecutor(cfg, options.executor);
    if (built) {
      exec = *built;
    } else if (mode == "local") {
      return Fail(built.error());
    } else {
      log::Printf("agent local init failed, fallback to proxy mode: {}", built.error().message);
    }
  }

  // 3. Remote analysis endpoint.
  std::shared_ptr<UpstreamPool> pool;
  if (mode == "proxy" || mode == "hybrid") {
    auto target = buildUpstreamConfig(cfg);
    if (target) {
      pool = std::make_shared<UpstreamPool>(std::move(*target), cfg.MaxPayloadBytes, cfg.ConnectTimeout, cfg.RWTimeout,
                                            cfg.PoolSize);
    } else if (mode == "proxy" || !exec) {
      // Hybrid mode survives losing one path but not both: without an executor, a bad upstream is
      // as fatal as in proxy mode.
      return Fail(target.error());
    } else {
      log::Printf("agent upstream init failed, fallback to local mode: {}", target.error().message);
    }
  }
  // Refers to the pool and is declared ahead of the servers, so on every return it closes the pool
  // after they are gone.
  struct PoolCloser {
    std::shared_ptr<UpstreamPool>& p;
    ~PoolCloser() {
      if (p) p->Close();
    }
  } poolCloser{pool};

  // 4. Host-agent components; none of them can end start-up.
  std::vector<LocalHandler> localHandlers;
  HostAgentParts hostAgent;
  if (options.startHostAgent) {
    hostAgent = options.startHostAgent(stop, cfg);
    // Only the handlers are moved out; the stop function stays in hostAgent, where the guard below
    // refers to it.
    localHandlers = std::move(hostAgent.handlers);
  }
  // Declared before the listeners, so it runs after they are closed on every return, and
  // before the pool's idle connections are closed.
  struct HostAgentStopper {
    std::function<void()>& stop;
    ~HostAgentStopper() {
      if (stop) stop();
    }
  } hostAgentStopper{hostAgent.stop};

  // 5.
  errorQueue errors(2);

  // 6. Local HTTP API.
  std::unique_ptr<net::HttpServer> server;
  std::vector<httpListener> listeners;
  if (!common::TrimSpace(cfg.ListenAddr).empty() || !common::TrimSpace(cfg.SocketPath).empty()) {
    net::ServerOptions so;
    so.serverName = "quarn-agent";
    so.readTimeout = std::chrono::seconds(30);
    so.idleTimeout = std::chrono::seconds(120);
    so.maxBodyBytes = 4 << 20;
    // Under taskset or a cpuset more threads than CPUs only take turns.
    so.threads = common::UsableCPUs();
    // Judging locally never waits on the network, so each connection can stay on the thread that
    // read it; a forwarding pool or host-agent handlers may block, and keep the shared loop.
    so.loopPerThread = !pool && localHandlers.empty();
    AgentHandlerDeps deps;
    deps.localHandlers = std::move(localHandlers);
    deps.exec = exec;
    deps.pool = pool;
    deps.mode = mode;
    deps.failOpen = cfg.FailOpen;
    // Without a local executor the source stays empty, and "/internal/config" answers with a null
    // bundle.
    if (exec) deps.lastBundle = options.lastBundle;
    deps.ownUID = ::geteuid();
    deps.apiGate = std::move(apiGate);
    server = std::make_unique<net::HttpServer>(so, net::MakeAsync(agentHandler(std::move(deps))));
    auto built = buildListeners(cfg, *server);
    if (!built) return Fail(built.error());
    listeners = std::move(*built);
    // Installed before Start, so an early listener failure has somewhere to go. The captured queue
    // is declared before the server and so outlives it.
    server->OnListenerError([&errors](const Error& e) { errors.Put(e); });
    server->Start();
    for (const auto& l : listeners) log::Printf("agent http listening on {}", l.endpoint);
  }

  // 7. Binary framed socket.
  std::unique_ptr<BinaryServer> binary;
  std::string binaryPath(common::TrimSpace(cfg.BinarySocketPath));
  if (!binaryPath.empty()) {
    auto listened = BinaryServer::Listen(binaryPath);
    if (!listened) {
      if (server) server->Stop();
      return Fail(listened.error());
    }
    binary = std::move(*listened);
    // Raw pointers suffice because exec and pool are declared before binary and destroyed after
    // it.
    const localExecutor* e = exec.get();
    UpstreamPool* p = pool.get();
    bool failOpen = cfg.FailOpen;
    binary->Serve(
        [e, p, mode, failOpen](std::string_view payload) -> Result<std::string> {
          auto ans = analyzePayload(e, p, mode, failOpen, payload);
          // An error answer, such as the 502 body when no path could judge, becomes a failed
          // result; its HTTP status is not passed on.
          if (ans.error) return Fail(ans.body);
          return std::move(ans.body);
        },
        cfg.FailOpen);
    log::Printf("agent binary listening on {}", binary->Endpoint());
  }

  // 8. Inline proxy, whenever there is a local executor (its listener only with proxy-listen).
  std::shared_ptr<void> inlineProxy;
  if (exec && options.startInlineProxy) {
    auto started = options.startInlineProxy(stop, cfg, exec, errors);
    if (!started) {
      if (binary) binary->Close();
      if (server) server->Stop();
      return Fail(started.error());
    }
    inlineProxy = std::move(*started);
  }

  // 9.
  size_t count = listeners.size() + (binary ? 1 : 0) + (exec ? 1 : 0);
  if (count == 0) {
    return Fail(
        "no listener configured: agent has no --listen/--socket/--binary-socket and no local WAF execution to drive "
        "bundle listeners");
  }

  // 10.
  log::Printf("agent mode={} local={} upstream={}", mode, exec != nullptr, pool != nullptr);
  if (pool) log::Printf("agent upstream {} (pool={})", pool->Addr(), cfg.PoolSize);
  if (options.onServing) options.onServing(listeners);

  // 11.
  auto failure = errors.Wait(stop);

  // 12. Reverse order: binary socket, HTTP API listeners (socket files removed), pool.
  errors.Close();
  // Released while the executor and the error queue it was given still exist.
  inlineProxy.reset();
  if (binary) binary->Close();
  if (server) server->Stop();
  // Destroyed here, before the guards above stop the host-agent components and close the pool that
  // its handler uses.
  server.reset();
  // No failure means the wait ended through a stop request, which counts as success.
  if (failure) return Fail(*failure);
  return {};
}

}  // namespace quarn::agent
