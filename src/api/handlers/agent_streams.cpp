#include "api/handlers/agent_streams.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "agent/v1/agent_control.pb.h"
#include "agentserver/decision_broker.h"
#include "api/reply.h"
#include "api/sse_frame.h"

namespace quarn::api {

namespace {

constexpr auto kHeartbeat = std::chrono::seconds(25);
// How often a waiting writer looks at the server's stop.
constexpr auto kPoll = std::chrono::milliseconds(500);
constexpr int kQueueCapacity = 128;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string DecisionEventJSON(const agent::v1::WAFDecisionEvent& e) {
  nlohmann::ordered_json j;
  j["ts_unix"] = e.ts_unix();
  j["method"] = e.method();
  j["host"] = e.host();
  j["uri"] = e.uri();
  j["remote_ip"] = e.remote_ip();
  j["status"] = e.status();
  j["score"] = e.score();
  j["action"] = e.action();
  if (e.categories_size() == 0) {
    j["categories"] = nullptr;
  } else {
    j["categories"] = nlohmann::ordered_json::array();
    for (const auto& c : e.categories()) j["categories"].push_back(c);
  }
  if (!e.match_detail().empty()) j["match_detail"] = e.match_detail();
  if (!e.analyze_method().empty()) j["analyze_method"] = e.analyze_method();
  if (!e.app_id().empty()) j["app_id"] = e.app_id();
  if (!e.user_agent().empty()) j["user_agent"] = e.user_agent();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status AgentStreamHandler::Stream(net::Ctx& c) {
  std::string projectID(c.Param("id"));
  if (projectID.empty()) return ReplyError(c, 400, "missing project id");
  if (c.Local("user_id").empty()) return ReplyError(c, 401, "unauthorized");
  if (!Broker) return Fail("no decision broker");
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("Connection", "keep-alive");
  c.SetHeader("X-Accel-Buffering", "no");
  auto sub = Broker->Subscribe(projectID, kQueueCapacity);
  c.Stream("text/event-stream", [broker = Broker, sub, stop = ServerStop](net::BufferedStreamWriter& w) {
    auto ok = w.Write(": stream-open\n\n") && w.Flush();
    auto nextBeat = std::chrono::steady_clock::now() + kHeartbeat;
    while (ok && !stop.stop_requested()) {
      auto wait = std::min<std::chrono::steady_clock::duration>(kPoll, nextBeat - std::chrono::steady_clock::now());
      auto e = sub->Ch->Pop(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max<std::chrono::steady_clock::duration>(wait, std::chrono::milliseconds(1))));
      if (e) {
        ok = writeSSEFrame(w, "decision", DecisionEventJSON(**e)) && w.Flush();
        continue;
      }
      if (sub->Ch->Closed()) break;
      if (std::chrono::steady_clock::now() >= nextBeat) {
        ok = w.Write(": hb " + std::to_string(unixNow()) + "\n\n") && w.Flush();
        nextBeat = std::chrono::steady_clock::now() + kHeartbeat;
      }
    }
    broker->Unsubscribe(sub);
  });
  return {};
}

}  // namespace quarn::api
