// The inline proxy alone, for load tests: listens on argv[1], forwards to argv[2], and judges
// with the agent's local executor ("on") or lets everything through unjudged ("off").
#include <csignal>
#include <thread>

#include <cstdio>
#include <string>

#include "agent/service/decision_queue.h"
#include "agent/proxy/inline_proxy.h"
#include "agent/service/executor.h"
#include "analyzers/scheme/patterns.h"
#include "analyzers/sql/sql_parser_pool.h"
#include "common/thread_pool.h"

using namespace quarn;

static volatile std::sig_atomic_t stopRequested = 0;
static void onStop(int) { stopRequested = 1; }

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LISTEN UPSTREAM on|off\n", argv[0]);
    return 2;
  }
  // A handler rather than a blocked mask: threads made before main would not have the mask.
  std::signal(SIGINT, onStop);
  std::signal(SIGTERM, onStop);
  // As the quarn command does at start: the analyzers' fixed patterns, then the SQL parser probe.
  if (auto st = analyzers::CheckStartupPatterns(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  analyzers::ProbeSQLParser();

  std::shared_ptr<const agent::localExecutor> exec;
  if (std::string(argv[3]) == "on") {
    auto built = agent::buildLocalExecutor(agent::Config{});
    if (!built) {
      std::fprintf(stderr, "executor: %s\n", built.error().message.c_str());
      return 1;
    }
    // Every request of a load test comes from one address: without this the run would measure
    // the flood limit's block answers after the first few hundred requests, not the analysis.
    auto cfg = (*built)->cfg();
    cfg.L7Flood.reset();
    cfg.BlockPolicy.reset();
    std::optional<engine::ChallengeConfig> ch;
    if (auto* c = (*built)->Challenge()) ch = *c;
    exec = std::make_shared<const agent::localExecutor>(std::move(cfg), std::move(ch), (*built)->analyzeFn());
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
  so.threads = common::UsableCPUs();
  so.loopPerThread = true;
  net::HttpServer server(so, (*proxy)->Handler());
  if (auto st = server.ListenTCP(argv[1]); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().message.c_str());
    return 1;
  }
  agent::serveInlineProxy(server, argv[1], argv[2], nullptr);
  while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.Stop();
  (*proxy)->WaitMainIdle();
  // Drain the decision queue so a leak check sees every event released.
  while (agent::DecisionQueue().TryPop()) {
  }
  return 0;
}
