// Collecting and encoding one full fast telemetry document: 500 trace events and 500 enforcement
// records from a trace manager (fed records directly), plus 500 firewall events.
#include <benchmark/benchmark.h>

#include <cstring>

#include "ebpf/documents_json.h"
#include "ebpf/push_client.h"

namespace quarn::ebpf {
namespace {

void BM_CollectEncodeFastDocument(benchmark::State& state) {
  TraceManager trace(TraceManagerConfig{"/nonexistent.o"}, [](std::string_view) {});
  // No event type, command or file is set to match on, so the policy applies to all 500 events
  // below and fills the enforcement log alongside the event list.
  EnforcementPolicy p;
  p.Name = "all";
  p.Enabled = true;
  p.Action = "alert";
  (void)trace.AddPolicy(p);
  for (uint32_t i = 0; i < 500; ++i) {
    RawTraceEvent r{};
    r.EventType = QUARN_EV_OPENAT;
    r.Severity = 2;
    r.PID = 1000 + i;
    std::strcpy(r.Comm, "worker");
    std::strcpy(r.Filename, "/var/lib/app/data/file.db");
    // HandleRecord takes raw bytes, so the whole struct is copied into a buffer of exactly its
    // size.
    std::vector<uint8_t> bytes(sizeof r);
    std::memcpy(bytes.data(), &r, sizeof r);
    trace.HandleRecord(bytes);
  }
  std::vector<Event> firewall(500);
  for (size_t i = 0; i < firewall.size(); ++i) {
    firewall[i] = Event{SystemClock()(), "198.51.100.7", "192.0.2.1", 40000, 443, "tcp", "drop", "blocklist", "S",
                        60, static_cast<uint32_t>(i)};
  }
  PushClient client("", "", "", nullptr, &trace, [](std::string_view) {});
  size_t bytes = 0;
  for (auto _ : state) {
    PushPayload doc;
    client.collectFast(doc);
    // The firewall events are added by hand, and their conversion counts in the measured time.
    for (const auto& e : firewall) doc.Events.push_back(ToJSON(e));
    // With the replace handler, invalid UTF-8 in a field is substituted instead of making dump
    // throw.
    std::string body = ToJSON(doc).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
    state.PauseTiming();
    // Collecting moved the enforcement records into doc.Drained. Handing them back, untimed, lets
    // the next round encode a full document again.
    trace.ReturnEnforcementLog(std::move(doc.Drained));
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CollectEncodeFastDocument)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::ebpf
