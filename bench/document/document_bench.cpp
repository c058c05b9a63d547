// Cost of reading and checking a rules document (done per document load, not per request).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "engine/document/rules_parse.h"
#include "engine/document/rules_validation.h"
#include "engine/rules/rules_document.h"

namespace {

// Keeps the run independent of downloaded data files.
const bool kFixtureLists = [] {
  ::setenv("QUARN_UA_BAD_BOT_FILE", QUARN_SOURCE_DIR "/tests/fixtures/document/bot.txt", 0);
  ::setenv("QUARN_JA3_BLACKLIST_FILE", QUARN_SOURCE_DIR "/tests/fixtures/document/ja3.txt", 0);
  // The value itself has no use; the constant exists so that the setenv calls run before main.
  // Their last argument, 0, leaves a variable that is already set untouched, so a caller can still
  // point to other lists.
  return true;
}();

// Every third entry, starting with 0, is a regex and the rest are prefixes: n = 50 gives 17 and
// 33. With n = 0 the array is empty and the document is still valid JSON.
std::string documentWithExceptions(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) {
    if (i) list += ',';
    list += R"({"path":"/api/v)" + std::to_string(i) + R"(/","match":")" + (i % 3 == 0 ? "regex" : "prefix") +
            R"(","disable_semantic":true,"ip_rules":{"mode":"allowlist","ips":["10.0.0.0/8"]}})";
  }
  return R"({"thresholds":{"block":150,"log":80},"path_exceptions":[)" + list + "]}";
}

void BM_ParseBuiltinDocument(benchmark::State& state) {
  const std::string doc = quarn::engine::DefaultRulesJSON();
  for (auto _ : state) {
    auto r = quarn::engine::parseRuleMapJSON(doc);
    benchmark::DoNotOptimize(r);
  }
  // Adds a bytes-per-second figure, which stays comparable when the built-in document grows.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseBuiltinDocument);

void BM_ValidateBuiltinDocument(benchmark::State& state) {
  const std::string doc = quarn::engine::DefaultRulesJSON();
  for (auto _ : state) {
    auto st = quarn::engine::ValidateRulesJSON(doc);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_ValidateBuiltinDocument);

// Uses the same parser as the built-in case, so the difference shows what the exceptions cost.
void BM_ParseFiftyPathExceptions(benchmark::State& state) {
  const std::string doc = documentWithExceptions(50);
  for (auto _ : state) {
    auto r = quarn::engine::parseRuleMapJSON(doc);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseFiftyPathExceptions);

}  // namespace
