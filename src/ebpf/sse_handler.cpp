/*
 * Answers one path with a server-sent-events stream of firewall and trace data. Handle settles the
 * channel set and the headers, then leaves a task in resp.stream; the task sends a first burst and
 * after that one Tick per ticker wait, until a flush reports that the client has gone. Stream
 * decides what is due and frames it, reading through StreamSource, which ManagersSource implements
 * over the two managers. A channel is one bit in a set throughout. Streams share only the locked
 * buffer pool and the source; each counts its own frames.
 */
#include "ebpf/sse_handler.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/url.h"
#include "ebpf/documents_json.h"
#include "ebpf/manager.h"
#include "ebpf/stream_source.h"
#include "ebpf/trace_json.h"
#include "ebpf/trace_manager.h"
#include "net/router.h"

namespace quarn::ebpf {
namespace {

using nlohmann::ordered_json;
using net::HttpRequest;
using net::HttpResponse;

constexpr std::string_view kStreamPath = "/api/ebpf/stream";
// A name's index is the bit number of its Channel constant: parseChannels sets bit i for name i,
// and writeSSE goes back from bit to name. The order here must therefore follow those constants.
constexpr std::array<std::string_view, 8> kChannelNames = {"metrics", "events",  "connections", "bandwidth",
                                                           "status",  "trace",   "stats",       "enforcement"};

class SecondTicker : public StreamTicker {
 public:
  bool Wait() override {
    // Counting from the last due time rather than from now keeps the ticks from drifting. Late
    // ticks are made up: after a tick that took 2.5 s the next two waits return at once.
    next_ += std::chrono::seconds(1);
    std::this_thread::sleep_until(next_);
    return true;
  }

 private:
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
};

// Frame buffers shared by every stream, so a busy tick does not allocate per frame.
class BufferPool {
 public:
  std::string Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) {
      std::string b;
      b.reserve(4096);
      return b;
    }
    std::string b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::string b) {
    // Clearing keeps the string's capacity, which is what makes a pooled buffer worth having. With
    // 64 buffers already idle the string is freed instead.
    b.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < 64) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
};

BufferPool& framePool() {
  static BufferPool pool;
  return pool;
}

template <class T>
std::optional<ordered_json> listing(const Listing<T>& l, const char* key) {
  // A failed listing skips the channel for this round, while an empty one is still sent with count
  // 0.
  if (l.Err) return std::nullopt;
  ordered_json doc;
  doc[key] = ToJSON(l.Items);
  doc["count"] = l.Items.size();
  return doc;
}

template <class T>
std::optional<ordered_json> nonEmptyArray(const std::vector<T>& items) {
  if (items.empty()) return std::nullopt;
  auto out = ordered_json::array();
  for (const auto& item : items) out.push_back(ToJSON(item));
  return out;
}

// Only Status copes with a missing manager. The other reads use fw_ or trace_ unchecked, so Stream
// asks HasFirewall or HasTrace before it calls them.
class ManagersSource : public StreamSource {
 public:
  ManagersSource(Manager* fw, TraceManager* trace) : fw_(fw), trace_(trace) {}
  bool HasFirewall() const override { return fw_ != nullptr; }
  bool HasTrace() const override { return trace_ != nullptr; }

  ordered_json Status() override {
    auto doc = ordered_json::object();
    if (fw_) doc["ebpf"] = ToJSON(fw_->Status());
    if (trace_) doc["trace"] = ToJSON(trace_->Status());
    return doc;
  }
  std::optional<ordered_json> Metrics() override {
    auto m = fw_->ReadMetrics();
    if (!m) return std::nullopt;
    return ToJSON(*m);
  }
  std::optional<ordered_json> Events() override {
    auto events = fw_->DrainRecentEvents(200);
    if (events.empty()) return std::nullopt;
    ordered_json doc;
    doc["events"] = ToJSON(events);
    doc["count"] = events.size();
    return doc;
  }
  std::optional<ordered_json> Connections() override { return listing(fw_->ListConnections(200), "connections"); }
  std::optional<ordered_json> Bandwidth() override { return listing(fw_->ListBandwidth(200), "entries"); }
  std::optional<ordered_json> Trace() override { return nonEmptyArray(trace_->DrainRecentTraceEvents(500)); }
  std::optional<ordered_json> Stats() override {
    auto s = trace_->GetStats();
    if (!s) return std::nullopt;
    return ToJSON(*s);
  }
  std::optional<ordered_json> Enforcement() override { return nonEmptyArray(trace_->GetEnforcementLog(500)); }

 private:
  Manager* fw_;
  TraceManager* trace_;
};

void setCORSHeaders(HttpResponse& resp) {
  // no Access-Control-Allow-Origin: no other origin's page may read the stream
  resp.SetHeader("Access-Control-Allow-Methods", "GET, OPTIONS");
  resp.SetHeader("Access-Control-Allow-Headers", "Cache-Control, Last-Event-ID");
}

uint32_t defaultChannels(const StreamSource& src) {
  uint32_t set = ChannelStatus;
  if (src.HasFirewall()) set |= ChannelMetrics | ChannelEvents | ChannelConnections | ChannelBandwidth;
  if (src.HasTrace()) set |= ChannelTrace | ChannelStats | ChannelEnforcement;
  return set;
}

class Stream {
 public:
  Stream(StreamSource& src, uint32_t channels, net::BufferedStreamWriter& out)
      : src_(src), channels_(channels), out_(out) {}

  bool InitialBurst() {
    send(ChannelStatus);
    send(ChannelMetrics);
    send(ChannelEvents);
    send(ChannelConnections);
    send(ChannelBandwidth);
    send(ChannelTrace);
    send(ChannelStats);
    send(ChannelEnforcement);
    return out_.Flush();
  }

  bool Tick() {
    ++seq_;
    send(ChannelMetrics);
    send(ChannelEvents);
    send(ChannelTrace);
    send(ChannelEnforcement);
    // the slower cadences follow the counter, which frames advance too
    if (seq_ % 3 == 0) {
      send(ChannelConnections);
      send(ChannelBandwidth);
      send(ChannelStats);
    }
    // With only status chosen, the burst sends id 1, ticks bring the counter to 2, 3, 4 and 5, and
    // at 5 status goes out as id 6.
    if (seq_ % 5 == 0) send(ChannelStatus);
    // A line that starts with a colon is a comment to an SSE client. It gives a quiet tick
    // something to write, so that a closed connection can show up in the Flush.
    out_.Write(": hb " + std::to_string(seq_) + "\n\n");
    return out_.Flush();
  }

 private:
  bool available(uint32_t ch) const {
    if (ch & (ChannelMetrics | ChannelEvents | ChannelConnections | ChannelBandwidth)) return src_.HasFirewall();
    if (ch & (ChannelTrace | ChannelStats | ChannelEnforcement)) return src_.HasTrace();
    return true;
  }

  std::optional<ordered_json> read(uint32_t ch) {
    switch (ch) {
      case ChannelStatus: return src_.Status();
      case ChannelMetrics: return src_.Metrics();
      case ChannelEvents: return src_.Events();
      case ChannelConnections: return src_.Connections();
      case ChannelBandwidth: return src_.Bandwidth();
      case ChannelTrace: return src_.Trace();
      case ChannelStats: return src_.Stats();
      default: return src_.Enforcement();
    }
  }

  void send(uint32_t ch) {
    // Both checks come before read because some reads drain their source: a channel the client did
    // not choose must not use up events.
    if (!(channels_ & ch) || !available(ch)) return;
    auto doc = read(ch);
    if (!doc) return;
    writeSSE(ch, *doc);
  }

  void writeSSE(uint32_t ch, const ordered_json& doc) {
    uint64_t id = ++seq_;
    std::string frame = framePool().Get();
    try {
      frame.append("event: ").append(kChannelNames[static_cast<size_t>(std::countr_zero(ch))]);
      frame.append("\nid: ").append(std::to_string(id)).append("\ndata: ");
      // dump escapes line breaks inside strings and, without an indent, adds none of its own, so
      // the document fits on one data line; a raw line break would end the field early.
      frame.append(doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
      frame.append("\n\n");
      out_.Write(frame);
    } catch (const std::exception&) {
      // a frame that cannot be encoded is dropped; its number stays used
    }
    // Reached after an exception too, so the buffer goes back to the pool either way.
    framePool().Put(std::move(frame));
  }

  StreamSource& src_;
  uint32_t channels_;
  net::BufferedStreamWriter& out_;
  uint64_t seq_ = 0;
};

}  // namespace

std::unique_ptr<StreamTicker> NewSecondTicker() { return std::make_unique<SecondTicker>(); }

uint32_t parseChannels(std::string_view value) {
  uint32_t set = 0;
  // For " Metrics, trace,foo" the parts become metrics, trace and foo: bits 0 and 5 are set, foo
  // adds nothing, and the result is 33.
  while (true) {
    size_t comma = value.find(',');
    std::string part(value.substr(0, comma));
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    part.erase(part.begin(), std::find_if(part.begin(), part.end(), notSpace));
    part.erase(std::find_if(part.rbegin(), part.rend(), notSpace).base(), part.end());
    for (auto& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < kChannelNames.size(); ++i) {
      if (part == kChannelNames[i]) set |= 1u << i;
    }
    if (comma == std::string_view::npos) return set;
    value.remove_prefix(comma + 1);
  }
}

std::vector<std::string> ChannelNames(uint32_t set) {
  std::vector<std::string> out;
  for (size_t i = 0; i < kChannelNames.size(); ++i) {
    if (set & (1u << i)) out.emplace_back(kChannelNames[i]);
  }
  return out;
}

std::shared_ptr<StreamSource> ManagerStreamSource(Manager* manager, TraceManager* trace) {
  return std::make_shared<ManagersSource>(manager, trace);
}

SSEHandler::SSEHandler(quarn::ebpf::Manager* manager, TraceManager* trace, TickerFactory ticker)
    : SSEHandler(ManagerStreamSource(manager, trace), std::move(ticker)) {}

SSEHandler::SSEHandler(std::shared_ptr<StreamSource> source, TickerFactory ticker)
    : source_(std::move(source)), ticker_(ticker ? std::move(ticker) : TickerFactory(NewSecondTicker)) {}

bool SSEHandler::Handle(HttpRequest& req, HttpResponse& resp) const {
  // The path is percent-decoded first, so /api/%65bpf/stream matches as well. False means the
  // request is not for this handler and resp is untouched.
  if (common::PathUnescapeOrKeep(req.Path()) != kStreamPath) return false;
  std::string_view method = req.method.empty() ? std::string_view("GET") : std::string_view(req.method);
  if (method == "OPTIONS") {
    setCORSHeaders(resp);
    resp.status = 204;
    return true;
  }
  if (method != "GET") {
    resp.status = 405;
    return true;
  }
  uint32_t channels = 0;
  auto values = common::ParseQuery(req.Query()).values;
  if (auto it = values.find("channels"); it != values.end() && !it->second.empty()) {
    channels = parseChannels(it->second.front());
  }
  // Zero covers a missing parameter and one with no known name. A known channel whose manager is
  // absent is not zero: a client that asks only for that gets nothing but heartbeats.
  if (channels == 0) channels = defaultChannels(*source_);

  resp.status = 200;
  resp.SetHeader("Content-Type", "text/event-stream");
  resp.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  resp.SetHeader("Connection", "keep-alive");
  resp.SetHeader("X-Accel-Buffering", "no");
  setCORSHeaders(resp);
  // The task captures its own share of the source and a copy of the ticker factory, not this, so
  // it does not depend on the handler's lifetime.
  resp.stream = [source = source_, ticker = ticker_, channels](net::StreamWriter& out) {
    net::BufferedStreamWriter buffered(out);
    Stream stream(*source, channels, buffered);
    if (!stream.InitialBurst()) return;
    // Made after the burst, so with the default ticker the first tick comes a second later,
    // however long the burst took.
    auto clock = ticker();
    while (clock->Wait()) {
      // the client left: its ticker goes with this task (an empty flush asks the socket, where
      // the first write after the client left may still pass)
      if (!buffered.Flush() || !stream.Tick()) return;
    }
  };
  return true;
}

}  // namespace quarn::ebpf
