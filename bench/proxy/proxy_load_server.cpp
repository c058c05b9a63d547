// The inline proxy alone, for load tests: listens on argv[1], forwards to argv[2], and judges
// with the agent's local executor ("on") or lets everything through unjudged ("off").
#include <signal.h>

#include <cstdio>
#include <string>

#include "agent/proxy/decision_queue.h"
#include "agent/proxy/inline_proxy.h"
#include "agent/service/executor.h"

using namespace quarn;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LISTEN UPSTREAM on|off\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::shared_ptr<const agent::localExecutor> exec;
  if (std::string(argv[3]) == "on") {
    auto built = agent::buildLocalExecutor(agent::Config{});
    if (!built) {
      std::fprintf(stderr, "executor: %s\n", built.error().message.c_str());
      return 1;
    }
    exec = *built;
  } else {
    exec = std::make_shared<const agent::localExecutor>(
        agent::AnalyzeConfig{}, std::nullopt,
        [](const domain::Context&, const domain::IncomingRequest&, const agent::AnalyzeConfig&) {
          domain::AnalysisResult r;
          r.Action = "allow";
          return r;
        });
  }
  std::stop_source stop;
  agent::inlineProxyOptions options;
  options.startRefresh = false;  // no list downloads during a load test
  options.registerObserver = false;
  auto proxy = agent::newInlineProxy(stop.get_token(), argv[2], exec, "", "", options);
  if (!proxy) {
    std::fprintf(stderr, "proxy: %s\n", proxy.error().message.c_str());
    return 1;
  }
  net::ServerOptions so;
  so.maxBodyBytes = agent::kMainListenerBodyLimit;
  so.readTimeout = std::chrono::seconds(60);
  net::HttpServer server(so, (*proxy)->Handler());
  if (auto st = server.ListenTCP(argv[1]); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().message.c_str());
    return 1;
  }
  agent::serveInlineProxy(server, argv[1], argv[2], nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  (*proxy)->WaitMainIdle();
  // Drain the decision queue so a leak check sees every event released.
  while (agent::DecisionQueue().TryPop()) {
  }
  return 0;
}
