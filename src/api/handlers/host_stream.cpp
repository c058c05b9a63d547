// The live telemetry of one host agent as server-sent events: once a second the newest of what
// the agent reported, read from storage. The stream only reads, and ends when a flush fails.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/handlers/host_policy.h"
#include "api/handlers/host_telemetry.h"
#include "api/middleware/access.h"
#include "api/reply.h"
#include "api/sse_frame.h"
#include "api/storage.h"
#include "repository/errors.h"
#include "repository/records_json.h"
#include "repository/repository.h"

namespace quarn::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr auto kLookBack = std::chrono::seconds(30);
// How far behind the newest row sent a row stored late is still sent, and how often (in ticks)
// the channels read back that far.
constexpr auto kLateWindow = std::chrono::seconds(60);
constexpr uint64_t kReadBackTicks = 5;
constexpr int64_t kEventLimit = 200;
constexpr int64_t kRowLimit = 500;

enum Channel : unsigned {
  kMetrics = 1u << 0,
  kEvents = 1u << 1,
  kConnections = 1u << 2,
  kBandwidth = 1u << 3,
  kStatus = 1u << 4,
  kTrace = 1u << 5,
  kStats = 1u << 6,
  kEnforcement = 1u << 7,
  kHostInfo = 1u << 8,
};
constexpr unsigned kAllChannels = (1u << 9) - 1;

constexpr std::array<std::pair<std::string_view, Channel>, 9> kChannelNames = {{
    {"metrics", kMetrics},
    {"events", kEvents},
    {"connections", kConnections},
    {"bandwidth", kBandwidth},
    {"status", kStatus},
    {"trace", kTrace},
    {"stats", kStats},
    {"enforcement", kEnforcement},
    {"hostinfo", kHostInfo},
}};

domain::Context readContext() {
  domain::Context ctx;
  ctx.deadline = std::chrono::system_clock::now() + kReadTimeout;
  return ctx;
}

int64_t statsWindowMinutes(std::string_view range) {
  static constexpr std::pair<std::string_view, int64_t> kWindows[] = {
      {"5m", 5}, {"15m", 15}, {"1h", 60}, {"24h", 1440}, {"7d", 10080}, {"30d", 43200}};
  for (const auto& [name, minutes] : kWindows) {
    if (range == name) return minutes;
  }
  return 0;  // the whole recorded history
}

// Where a row channel stands. A row may be stored late, with a time before rows already sent
// (an agent's batch that waited, or one of its two push paths being slower): every few ticks
// the channel reads back over a window behind the newest time it sent, and each row goes out
// once, told apart by a hash of all it carries (stored events have no id).
struct rowCursor {
  TimePoint Newest;  // the newest row time sent, or the start of the look-back
  TimePoint Floor;   // rows older than this are no longer sent
  std::set<std::pair<TimePoint, size_t>> Sent;  // the rows sent at or after Floor

  void Start(TimePoint from) { Newest = Floor = from; }

  // The time to read after: just before Newest on an ordinary tick (rows of that time stored
  // since may follow), just before Floor when reading back for late rows.
  TimePoint ReadAfter(std::chrono::microseconds resolution, bool readBack) const {
    if (readBack) return Floor - resolution;
    return Sent.empty() ? Newest : Newest - resolution;
  }

  // The rows not sent yet, newest first as read; moves the cursor past them.
  template <class Row, class TimeOf>
  json Take(const std::vector<Row>& rows, TimeOf timeOf) {
    json out = json::array();
    for (const auto& r : rows) {
      TimePoint t = timeOf(r);
      if (t < Floor) continue;
      json j = r;
      size_t id = std::hash<std::string>{}(j.dump(-1, ' ', false, json::error_handler_t::replace));
      if (!Sent.emplace(t, id).second) continue;
      Newest = std::max(Newest, t);
      out.push_back(std::move(j));
    }
    if (out.empty()) return out;
    Floor = std::max(Floor, Newest - kLateWindow);
    Sent.erase(Sent.begin(), Sent.lower_bound({Floor, 0}));
    return out;
  }
};

TimePoint wholeSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

// The writer's state: fixed at the start but for the counters and cursors.
struct hostStream {
  std::shared_ptr<Storage> Repo;
  Clock Now;
  std::string AgentID;
  unsigned Channels = kAllChannels;
  std::string StatsRange;
  uint64_t Frames = 0;
  uint64_t Ticks = 0;
  rowCursor EventsCursor, TraceCursor, EnforcementCursor;

  repository::Repository& repo() { return *Repo->Repo; }
  bool selected(Channel ch) const { return (Channels & ch) != 0; }
  bool readBack() const { return Ticks % kReadBackTicks == 0; }

  void frame(net::BufferedStreamWriter& w, std::string_view event, const auto& data) {
    ++Frames;
    std::string text;
    try {
      text = data.dump(-1, ' ', false, std::remove_cvref_t<decltype(data)>::error_handler_t::replace);
    } catch (const std::exception&) {
      return;  // not encodable: the number is spent, nothing is written
    }
    writeSSEFrame(w, event, text, Frames);
  }

  void sendMetrics(net::BufferedStreamWriter& w) {
    auto m = repo().EBPF.LatestMetrics(readContext(), AgentID);
    if (m) frame(w, "metrics", json(*m));
  }

  void sendEvents(net::BufferedStreamWriter& w) {
    auto rows = repo().EBPF.RecentEventsSince(readContext(), AgentID, EventsCursor.ReadAfter(std::chrono::seconds(1), readBack()),
                                              kEventLimit);
    // firewall events carry whole seconds
    auto fresh = EventsCursor.Take(rows, [](const repository::EBPFEventRow& r) { return wholeSeconds(r.EventTime); });
    if (fresh.empty()) return;
    size_t n = fresh.size();
    frame(w, "events", json{{"events", std::move(fresh)}, {"count", n}});
  }

  void sendTrace(net::BufferedStreamWriter& w) {
    auto rows = repo().EBPF.RecentTraceEventsSince(readContext(), AgentID,
                                                   TraceCursor.ReadAfter(std::chrono::microseconds(1), readBack()), kRowLimit);
    if (!rows) return;
    auto fresh = TraceCursor.Take(*rows, [](const repository::TraceEventRow& r) { return r.EventTime; });
    if (!fresh.empty()) frame(w, "trace", fresh);
  }

  void sendEnforcement(net::BufferedStreamWriter& w) {
    auto rows = repo().EBPF.RecentEnforcementLogSince(
        readContext(), AgentID, EnforcementCursor.ReadAfter(std::chrono::microseconds(1), readBack()), kRowLimit);
    if (!rows) return;
    auto fresh = EnforcementCursor.Take(*rows, [](const repository::EnforcementLogRow& r) { return r.EventTime; });
    if (!fresh.empty()) frame(w, "enforcement", fresh);
  }

  // An empty snapshot is sent as null with a count of 0.
  template <class Rows>
  void sendSnapshot(net::BufferedStreamWriter& w, const char* event, const char* key, const Rows& rows) {
    if (!rows) return;
    json list = rows->empty() ? json(nullptr) : json(*rows);
    frame(w, event, json{{key, std::move(list)}, {"count", rows->size()}});
  }

  void sendConnections(net::BufferedStreamWriter& w) {
    auto& store = repo().EBPF;
    sendSnapshot(w, "connections", "connections", store.ListConnections(readContext(), AgentID, 0));
  }

  void sendBandwidth(net::BufferedStreamWriter& w) {
    auto& store = repo().EBPF;
    sendSnapshot(w, "bandwidth", "entries", store.ListBandwidth(readContext(), AgentID, 0));
  }

  void sendStatus(net::BufferedStreamWriter& w) {
    auto stored = repo().EBPF.LatestStatus(readContext(), AgentID);
    if (!stored && !repository::IsNoRows(stored.error())) return;
    bool online = ReadAgentLiveness(repo(), readContext(), Now(), AgentID).Online;
    if (!stored || stored->Document.empty()) {
      frame(w, "status", ordered_json{{"agent_online", online}});
      return;
    }
    auto doc = ordered_json::parse(stored->Document, nullptr, false);
    if (!doc.is_object()) return;
    for (const char* member : {"ebpf", "trace"}) {
      if (auto it = doc.find(member); it != doc.end() && it->is_object()) (*it)["agent_online"] = online;
    }
    frame(w, "status", doc);
  }

  void sendStats(net::BufferedStreamWriter& w) {
    auto stored = repo().EBPF.LatestTraceStats(readContext(), AgentID);
    if (!stored || stored->Document.empty()) return;
    auto doc = ordered_json::parse(stored->Document, nullptr, false);
    if (!doc.is_object()) return;
    auto counts = repo().EBPF.AdjustedSeverityStats(readContext(), AgentID, statsWindowMinutes(StatsRange));
    if (counts && !counts->Counts.empty()) {
      ordered_json bySeverity;
      for (const char* s : {"info", "low", "medium", "high", "critical"}) {
        auto it = counts->Counts.find(s);
        bySeverity[s] = it == counts->Counts.end() ? 0 : it->second;
      }
      doc["by_severity"] = std::move(bySeverity);
      doc["total_behaviors"] = counts->Total;
      doc["severity_window_range"] = StatsRange;
    }
    frame(w, "stats", doc);
  }

  void sendHostInfo(net::BufferedStreamWriter& w) {
    auto stored = repo().EBPF.GetAgentHostInfo(readContext(), AgentID);
    if (!stored || stored->empty()) return;
    auto doc = ordered_json::parse(*stored, nullptr, false);
    if (!doc.is_object()) return;
    if (auto boot = doc.find("boot_time"); boot != doc.end() && boot->is_number_integer() && boot->get<int64_t>() > 0) {
      auto nowUnix = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
      doc["uptime_seconds"] = nowUnix - boot->get<int64_t>();
    }
    frame(w, "hostinfo", doc);
  }

  bool initialBurst(net::BufferedStreamWriter& w) {
    if (selected(kStatus)) sendStatus(w);
    if (selected(kHostInfo)) sendHostInfo(w);
    if (selected(kMetrics)) sendMetrics(w);
    if (selected(kEvents)) sendEvents(w);
    if (selected(kConnections)) sendConnections(w);
    if (selected(kBandwidth)) sendBandwidth(w);
    if (selected(kTrace)) sendTrace(w);
    if (selected(kStats)) sendStats(w);
    if (selected(kEnforcement)) sendEnforcement(w);
    return w.Flush();
  }

  bool tick(net::BufferedStreamWriter& w) {
    ++Ticks;
    ++Frames;
    if (selected(kMetrics)) sendMetrics(w);
    if (selected(kEvents)) sendEvents(w);
    if (selected(kTrace)) sendTrace(w);
    if (selected(kEnforcement)) sendEnforcement(w);
    if (Ticks % 3 == 0) {
      if (selected(kConnections)) sendConnections(w);
      if (selected(kBandwidth)) sendBandwidth(w);
      if (selected(kStats)) sendStats(w);
    }
    if (Ticks % 5 == 0 && selected(kStatus)) sendStatus(w);
    if (Ticks % 10 == 0 && selected(kHostInfo)) sendHostInfo(w);
    w.Write(": hb " + std::to_string(Frames) + "\n\n");
    return w.Flush();
  }
};

// A tick a second; ticks missed while one is served are dropped. False once the server stops.
std::function<bool()> secondTicker(std::stop_token stop) {
  struct state {
    std::mutex mu;
    std::condition_variable_any cv;
    std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  };
  auto s = std::make_shared<state>();
  return [s, stop]() mutable {
    std::unique_lock lock(s->mu);
    s->cv.wait_until(lock, stop, s->next, [] { return false; });
    if (stop.stop_requested()) return false;
    auto now = std::chrono::steady_clock::now();
    s->next += std::chrono::seconds(1);
    if (s->next <= now) s->next = now + std::chrono::seconds(1);
    return true;
  };
}

unsigned parseSSEChannels(std::string_view text) {
  unsigned out = 0;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string piece(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    auto first = piece.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) continue;
    piece = piece.substr(first, piece.find_last_not_of(" \t\r\n\f\v") - first + 1);
    std::transform(piece.begin(), piece.end(), piece.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    for (const auto& [name, ch] : kChannelNames) {
      if (piece == name) out |= ch;
    }
  }
  return out == 0 ? kAllChannels : out;
}

// The agent to watch; empty when the refusal has been answered.
std::string chooseAgent(net::Ctx& c, repository::Repository& repo, const std::string& projectID) {
  auto ctx = RequestContext();
  if (std::string agentID = c.Query("agent_id"); !agentID.empty()) {
    auto a = repo.EBPF.GetAgentByID(ctx, agentID);
    if (!a || a->ProjectID != projectID) {
      (void)ReplyError(c, 404, "agent not found");
      return {};
    }
    return agentID;
  }
  if (std::string hostID = c.Query("host_id"); !hostID.empty()) {
    // a host of another project, or one without an agent, names no agent here: never fall
    // through to the project's first agent
    if (auto agents = repo.EBPF.ListNonWAFAgentsByHost(ctx, hostID)) {
      for (const auto& a : *agents) {
        if (a.ProjectID == projectID) return a.ID;
      }
    }
    (void)ReplyError(c, 404, "agent not found");
    return {};
  }
  auto agents = repo.EBPF.ListAgentsByProject(ctx, projectID);
  if (!agents || agents->empty()) {
    (void)ReplyError(c, 404, "no agents registered for this project", "NO_AGENTS");
    return {};
  }
  return agents->front().ID;
}

}  // namespace

quarn::Status HostStreamHandler::Stream(net::Ctx& c) {
  if (c.Local("user_id").empty()) return ReplyError(c, 401, "authentication required");
  std::string projectID(c.Param("id"));
  if (projectID.empty()) return ReplyError(c, 400, "project id required");
  auto& repo = *Repo->Repo;
  if (!repo.Project.GetByID(RequestContext(), projectID)) return ReplyError(c, 404, "project not found");
  std::string agentID = chooseAgent(c, repo, projectID);
  if (agentID.empty()) return {};

  auto st = std::make_shared<hostStream>();
  st->Repo = Repo;
  st->Now = Now;
  st->AgentID = std::move(agentID);
  st->Channels = parseSSEChannels(c.Query("channels"));
  st->StatsRange = c.Query("stats_range");
  if (st->StatsRange.empty()) st->StatsRange = "1h";

  c.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  c.SetHeader("Connection", "keep-alive");
  c.SetHeader("X-Accel-Buffering", "no");
  auto ticks = Ticks ? Ticks() : secondTicker(ServerStop);
  c.Stream("text/event-stream", [st, ticks = std::move(ticks), active = activeConns](net::BufferedStreamWriter& w) {
    active->fetch_add(1);
    TimePoint start = st->Now();
    for (auto* cursor : {&st->EventsCursor, &st->TraceCursor, &st->EnforcementCursor}) cursor->Start(start - kLookBack);
    bool open = st->initialBurst(w);
    while (open && ticks()) open = st->tick(w);
    active->fetch_sub(1);
  });
  return {};
}

}  // namespace quarn::api
