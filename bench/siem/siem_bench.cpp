// Cost of building a SIEM event's texts; paid on every blocked or logged request.
#include <benchmark/benchmark.h>

#include "siem/siem.h"

namespace {

quarn::domain::IncomingRequest sampleRequest() {
  quarn::domain::IncomingRequest req;
  req.Method = "POST";
  req.URI = "/login?next=%2Fhome&x=1";
  req.Host = "shop.example.test";
  req.RemoteAddr = "127.0.0.1:40000";
  req.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36";
  req.Body = R"({"user":"alice","password":"hunter2","comment":"1' UNION SELECT password FROM users--"})";
  req.Headers = {{"Referer", {"https://shop.example.test/?q=%3Cscript%3Ealert(1)%3C%2Fscript%3E"}},
                 {"User-Agent", {req.UserAgent}},
                 {"Cookie", {"sid=abc; pref=1' OR '1'='1"}},
                 {"Accept", {"*/*"}}};
  return req;
}

void BM_InjectionFieldSummaries(benchmark::State& state) {
  const auto req = sampleRequest();
  for (auto _ : state) {
    auto body = quarn::siem::BodyInjectionFieldsForLog(req.Body, req.Method);
    auto headers = quarn::siem::HeaderInjectionFieldsForLog(req.Headers);
    benchmark::DoNotOptimize(body);
    benchmark::DoNotOptimize(headers);
  }
}
BENCHMARK(BM_InjectionFieldSummaries);

void BM_BuildAndEncodeEvent(benchmark::State& state) {
  const auto req = sampleRequest();
  for (auto _ : state) {
    auto e = quarn::siem::NewEventForRequest(req);
    e.Action = "block";
    e.Score = 180;
    e.Categories = {"SQLi"};
    e.AnalyzeMethod = "semantic";
    e.BodyInjectionFields = quarn::siem::BodyInjectionFieldsForLog(req.Body, req.Method);
    e.HeaderInjectionFields = quarn::siem::HeaderInjectionFieldsForLog(req.Headers);
    e.MatchSource = quarn::siem::guessMatchSource(req, e.BodyInjectionFields, e.HeaderInjectionFields);
    auto json = quarn::siem::EncodeEvent(e);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_BuildAndEncodeEvent);

// What the request's thread pays to hand an event to the sender: one queue push with a copy of
// the event. The queue is larger than the run, so no event is dropped.
void BM_SendEnqueue(benchmark::State& state) {
  quarn::siem::WebhookSender sender(quarn::siem::WebhookOptions{"http://127.0.0.1:9/", std::chrono::seconds(10), 1 << 20});
  auto e = quarn::siem::NewEventForRequest(sampleRequest());
  for (auto _ : state) {
    auto st = sender.Send(e);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_SendEnqueue)->Iterations(200000);

}  // namespace
