#include "api/handlers/agent_streams.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "agent/v1/agent_control.pb.h"
#include "agentserver/decision_broker.h"
#include "agentserver/server.h"
#include "api/handlers/json_body.h"
#include "api/middleware/access.h"
#include "api/reply.h"
#include "api/sse_frame.h"
#include "api/storage.h"
#include "common/time_format.h"
#include "repository/errors.h"
#include "repository/repository.h"

namespace quarn::api {

namespace {

constexpr auto kHeartbeat = std::chrono::seconds(25);
// How often a waiting writer looks at the server's stop.
constexpr auto kPoll = std::chrono::milliseconds(500);
constexpr int kQueueCapacity = 128;
constexpr auto kAgentsEvery = std::chrono::seconds(5);

// The data of one "agents" frame; none when the read failed or ran out of time.
std::optional<std::string> wafAgentsData(repository::Repository& repo, const std::string& userID,
                                         const std::string& projectID) {
  domain::Context ctx{{}, std::chrono::system_clock::now() + kAgentsEvery};
  auto agents = repo.EBPF.ListAgentsForUser(ctx, userID, projectID, "waf");
  if (!agents) return std::nullopt;
  auto out = nlohmann::ordered_json::array();
  for (const auto& a : *agents) {
    out.push_back({{"id", a.ID},
                   {"name", a.Name},
                   {"last_seen", a.LastSeen ? nlohmann::ordered_json(common::FormatRFC3339(*a.LastSeen, common::TimeZone::Local))
                                            : nlohmann::ordered_json(nullptr)}});
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One stream's subscription, given up once: when its writer stops, or when the last copy of the
// writer goes without having run.
struct decisionSubscription {
  decisionSubscription(std::shared_ptr<agentserver::DecisionBroker> b, agentserver::SubscriberPtr s)
      : broker(std::move(b)), sub(std::move(s)) {}
  ~decisionSubscription() { End(); }
  decisionSubscription(const decisionSubscription&) = delete;
  decisionSubscription& operator=(const decisionSubscription&) = delete;
  void End() { broker->Unsubscribe(sub); }  // a second time changes nothing

  std::shared_ptr<agentserver::DecisionBroker> broker;
  agentserver::SubscriberPtr sub;
};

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
  // The subscription belongs to the stream's writer and ends with it, also when the writer
  // never runs (an answer to HEAD, a head that could not be written).
  auto subscription = std::make_shared<decisionSubscription>(Broker, Broker->Subscribe(projectID, kQueueCapacity));
  c.Stream("text/event-stream", [subscription, stop = ServerStop](net::BufferedStreamWriter& w) {
    const auto& sub = subscription->sub;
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
      // a flush with nothing to send asks whether the client is still there: one that went away
      // is seen within a poll, not at the next heartbeat 25 s on
      ok = w.Flush();
      if (ok && std::chrono::steady_clock::now() >= nextBeat) {
        ok = w.Write(": hb " + std::to_string(unixNow()) + "\n\n") && w.Flush();
        nextBeat = std::chrono::steady_clock::now() + kHeartbeat;
      }
    }
    subscription->End();
  });
  return {};
}

Status WAFStreamHandler::Stream(net::Ctx& c) {
  std::string userID(c.Local("user_id")), projectID(c.Param("id"));
  if (userID.empty()) return ReplyError(c, 401, "authentication required");
  if (!Repo->Repo->Project.GetByID(RequestContext(), projectID)) return ReplyError(c, 404, "project not found");
  c.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  c.SetHeader("Connection", "keep-alive");
  c.SetHeader("X-Accel-Buffering", "no");
  c.Stream("text/event-stream", [store = Repo, userID, projectID, stop = ServerStop](net::BufferedStreamWriter& w) {
    uint64_t frames = 0;
    auto sendAgents = [&] {
      // a failed read skips this tick's frame
      if (auto data = wafAgentsData(*store->Repo, userID, projectID)) writeSSEFrame(w, "agents", *data, ++frames);
    };
    sendAgents();
    if (!w.Flush()) return;
    std::mutex mu;
    std::condition_variable_any wake;
    auto next = std::chrono::steady_clock::now() + kAgentsEvery;
    while (true) {
      {
        std::unique_lock lock(mu);
        wake.wait_until(lock, stop, next, [] { return false; });
      }
      if (stop.stop_requested()) return;
      next += kAgentsEvery;
      sendAgents();
      w.Write(": hb " + std::to_string(frames) + "\n\n");
      if (!w.Flush()) return;
    }
  });
  return {};
}

namespace {

// The windows are kept by project and agent as given: an agent that is not the project's is
// refused rather than answered with an empty list.
bool agentOfPath(net::Ctx& c, const std::shared_ptr<Storage>& repo, Status& sent) {
  if (!repo || !repo->Repo) return true;
  auto agent = repo->Repo->EBPF.GetAgentByID(RequestContext(), std::string(c.Param("agentId")));
  if (agent && agent->ProjectID == c.Param("id")) return true;
  if (!agent && !repository::IsNoRows(agent.error()) && repository::SQLState(agent.error()) != "22P02")
    sent = Fail(agent.error().Wrap("read agent"));
  else
    sent = ReplyError(c, 404, "agent not found in project");
  return false;
}

}  // namespace

Status BlockWindowHandler::List(net::Ctx& c) {
  std::string projectID(c.Param("id")), agentID(c.Param("agentId"));
  if (projectID.empty() || agentID.empty()) return ReplyError(c, 400, "missing project or agent id");
  if (Status sent; !agentOfPath(c, Repo, sent)) return sent;
  auto store = Server ? Server->BlockWindow() : nullptr;
  if (!store) return Fail("no block-window store: the control server is not running");
  auto entries = OrderedJSON::array();
  for (const auto& e : store->ListActive(projectID, agentID)) {
    entries.push_back({{"id", e.ID},
                       {"key", e.Key},
                       {"key_type", e.KeyType},
                       {"reason", e.Reason},
                       {"path", e.Path},
                       {"expires_at", JSONTime(e.ExpiresAt)},
                       {"blocked_at", JSONTime(e.BlockedAt)}});
  }
  return SendDocument(c, 200, {{"entries", std::move(entries)}});
}

Status BlockWindowHandler::Delete(net::Ctx& c) {
  std::string projectID(c.Param("id")), agentID(c.Param("agentId")), entryID(c.Param("entryId"));
  if (projectID.empty() || agentID.empty() || entryID.empty()) return ReplyError(c, 400, "missing parameter");
  if (Status sent; !agentOfPath(c, Repo, sent)) return sent;
  auto store = Server ? Server->BlockWindow() : nullptr;
  if (!store) return Fail("no block-window store: the control server is not running");
  auto removed = store->Delete(projectID, agentID, entryID);
  if (!removed) return ReplyError(c, 404, "entry not found");
  // A window without unblock fields was never enforced by a rule the agent can lift.
  if (!removed->UnblockType.empty() && !removed->UnblockKey.empty())
    Server->PushUnblockToAgent(projectID, agentID, {{removed->UnblockType, removed->UnblockScope, removed->UnblockKey}});
  return SendDocument(c, 200, {{"ok", true}});
}

}  // namespace quarn::api
