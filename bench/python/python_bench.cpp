/*
 * Times the Python analyzer on fixed texts with Google Benchmark, and its tokenizer and normalizer
 * by themselves. Most cases hand one payload to a shared loop that runs the whole semantic
 * analysis; one case goes through several short texts in each iteration instead. Results go to
 * DoNotOptimize, since the compiler could otherwise drop work whose result nobody reads.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "analyzers/python/py_normalize.h"
#include "analyzers/python/py_tokenizer.h"
#include "analyzers/python/python_analyzer.h"

namespace {

using quarn::analyzers::AnalyzePySemantic;

const std::string kBenignShort = "Please call me back about order 12345 tomorrow.";
const std::string kBenignJSON =
    R"({"user": {"id": 42, "name": "Ana", "roles": ["reader", "writer"]}, "page": 3, "sort": "created_at",)"
    R"( "filters": {"color": "blue", "size": [40, 41, 42]}, "note": "deliver to the back door"})";
const std::string kAttack =
    "__import__('os').system('id'); ().__class__.__bases__[0].__subclasses__()[40]('/etc/passwd').read()";
const std::string kObfuscated =
    "exec(base64.b64decode('aW1wb3J0IG9zOyBvcy5zeXN0ZW0oImlkIik=')); eval(chr(111)+chr(115)); %5Cx65val(x)";

// Appends a 57-byte function until the text holds at least 60,000 bytes: 1,053 copies, 60,021
// bytes. Only whole copies are added, so the code never ends in mid-line.
std::string codeBody() {
  std::string s;
  while (s.size() < 60000) s += "def f(x):\n    return open(x).read() + str(len(x)) # note\n";
  return s;
}

void analyze(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) {
    auto r = AnalyzePySemantic(payload, "POST", "/api/run", "payload", nullptr);
    benchmark::DoNotOptimize(r.Score);
  }
  // Counted in bytes, so that payloads of different lengths can be compared by throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}

void BM_AnalyzeBenignShort(benchmark::State& s) { analyze(s, kBenignShort); }

// The texts one browser GET puts before the analyzers: query values, the path, the whole target.
void BM_AnalyzeSubrequestTexts(benchmark::State& state) {
  static const std::string kTexts[] = {"blue", "m", "price", "3", "/products/42",
                                       "/products/42?color=blue&size=m&sort=price&page=3"};
  for (auto _ : state)
    for (const auto& t : kTexts) benchmark::DoNotOptimize(AnalyzePySemantic(t, "GET", "/", "payload", nullptr).Score);
  // Six texts per iteration: 1,000 iterations count as 6,000 items, while the time per iteration
  // covers all six.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(kTexts)));
}
void BM_AnalyzeBenignJSON(benchmark::State& s) { analyze(s, kBenignJSON); }
void BM_AnalyzeAttack(benchmark::State& s) { analyze(s, kAttack); }
void BM_AnalyzeObfuscated(benchmark::State& s) { analyze(s, kObfuscated); }
void BM_AnalyzeLargeCode(benchmark::State& s) {
  // Static, because the library may call this function several times while it settles the
  // iteration count.
  static const std::string body = codeBody();
  analyze(s, body);
}

void BM_Tokenize(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quarn::analyzers::tokenizePython(kAttack));
}

void BM_Normalize(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quarn::analyzers::pyNormalize(kObfuscated));
}

BENCHMARK(BM_AnalyzeBenignShort);
BENCHMARK(BM_AnalyzeSubrequestTexts);
BENCHMARK(BM_AnalyzeBenignJSON);
BENCHMARK(BM_AnalyzeAttack);
BENCHMARK(BM_AnalyzeObfuscated);
BENCHMARK(BM_AnalyzeLargeCode);
BENCHMARK(BM_Tokenize);
BENCHMARK(BM_Normalize);

}  // namespace
