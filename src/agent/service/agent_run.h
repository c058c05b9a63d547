#pragma once
// The agent process: turns the settings into analysis paths and listeners, serves until told
// to stop or a listener fails, and undoes everything in reverse order.
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/config/agent_config.h"
#include "agent/service/analysis_api.h"
#include "agent/service/executor.h"
#include "common/error.h"
#include "net/http_server.h"

namespace quarn::agent {

// One listener of the local HTTP API.
struct httpListener {
  std::string endpoint;  // "unix:///path" or "http://host:port"
  bool isSocket = false;
  std::string address;   // the socket path, or the address actually bound
};

// Opens the HTTP API listeners on the server: the unix socket first, then TCP. On an error the
// listeners opened so far are closed with the server.
Result<std::vector<httpListener>> buildListeners(const Config& cfg, net::HttpServer& server);

// Serving tasks report failures here; Run ends on the first one.
class errorQueue {
 public:
  explicit errorQueue(size_t capacity = 2) : capacity_(capacity) {}
  // Waits while the queue is full, unless the agent is already stopping.
  void Put(Error err);
  // The first error, or none once stop was requested.
  std::optional<Error> Wait(std::stop_token stop);
  void Close();

 private:
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> errors_;
  bool closed_ = false;
};

// Process-wide hooks, absent unless something installs them (a listening-socket hand-over on
// upgrade could): listen returns a listening descriptor, ready is told once serving began.
using ListenHook = std::function<Result<int>(const std::string& network, const std::string& address)>;
using ReadyHook = std::function<void()>;
void SetListenHook(ListenHook hook);
void SetReadyHook(ReadyHook hook);

// A listening TCP descriptor on address, through the listen hook when one is installed.
Result<int> listenTCP(const std::string& address);
// Runs the ready hook the first time it is called in the process.
void SignalReady();

// What the host-agent start-up hands Run: its handlers, offered each request first, and the
// hook that stops its components once the listeners are closed.
struct HostAgentParts {
  std::vector<LocalHandler> handlers;
  std::function<void()> stop;
};

// What Run can be given besides the settings (tests hand in their own).
struct RunOptions {
  ExecutorOptions executor;
  // Host-agent components, started with Run's stop token.
  std::function<HostAgentParts(std::stop_token, const Config&)> startHostAgent;
  // Called once everything is listening (tests read the bound addresses).
  std::function<void(const std::vector<httpListener>&)> onServing;
  // The inline proxy (a library above this one): started when a local executor exists; what it
  // returns keeps it running until Run returns.
  std::function<Result<std::shared_ptr<void>>(std::stop_token, const Config&, std::shared_ptr<const localExecutor>,
                                              errorQueue&)>
      startInlineProxy;
  // The inline proxy's last app bundle for "/internal/config"; empty: none is ever applied.
  BundleSource lastBundle;
};

Status Run(std::stop_token stop, Config cfg, const RunOptions& options = {});

// The deprecation notice the agent command prints first.
std::string DeprecationNotice();

}  // namespace quarn::agent
