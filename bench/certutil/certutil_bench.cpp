// Certificates issued per second on one core: RSA-2048 key generation dominates, so the
// figure bounds how fast credentials can be provisioned and renewals run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "certutil/certutil.h"

namespace {

using quarn::certutil::KeyPair;

const KeyPair& ca() {
  static const KeyPair pair = [] {
    auto r = quarn::certutil::GenerateCA(std::chrono::hours(24 * 3650));
    if (!r) std::abort();
    return *r;
  }();
  return pair;
}

void BM_GenerateServerCert(benchmark::State& state) {
  const auto& c = ca();
  for (auto _ : state) {
    auto r = quarn::certutil::GenerateServerCert(c.CertPEM, c.KeyPEM, std::chrono::hours(24 * 365), "agents-gw:9443");
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateServerCert)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GenerateClientCert(benchmark::State& state) {
  const auto& c = ca();
  for (auto _ : state) {
    auto r = quarn::certutil::GenerateClientCert(c.CertPEM, c.KeyPEM, std::chrono::hours(24 * 365));
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateClientCert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
