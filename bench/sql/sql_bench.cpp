// The SQL analyzer on the request path: short benign parameters and attack payloads, through
// the same steps the semantic scan's SQL adapter takes (gate, pooled parse, analysis or the
// parse-free fallback), plus the parser and the analyzer alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "analyzers/scheme/patterns.h"
#include "analyzers/sql/sql_analyzer.h"
#include "analyzers/sql/sql_parser_pool.h"

namespace {

using namespace quarn::analyzers;

// The scan's SQL gate, copied here so the benchmark measures the adapter's whole path.
const StartupPattern kGate("bench sql gate",
                           R"((?i)['"\s;=()]|--|/\*|\*/|select|union|insert|update|delete|drop|exec|execute|from\s|where\s|or\s|and\s)");

const std::vector<std::string> kBenign = {
    "john",        "42",          "hello world", "blue shoes",     "2026-12-17", "john.doe@example.com",
    "O'Brien",     "page 2",      "red",         "new york city",  "12.50",      "search for boots",
    "a=b",         "price asc",   "true",        "Grüße aus Köln",
};

const std::vector<std::string> kAttacks = {
    "SELECT * FROM users WHERE id = 1 OR 1=1",
    "1' OR '1'='1",
    "SELECT * FROM t WHERE id=1 UNION ALL SELECT NULL,CONCAT(0x71,user(),0x71),NULL-- -",
    "SELECT * FROM t WHERE id=1 AND (SELECT 1 FROM (SELECT(SLEEP(5)))a)",
    "SELECT table_name FROM information_schema.tables WHERE table_schema=database()",
    "1; DROP TABLE users",
    "SELECT * FROM t WHERE id=1;SELECT BENCHMARK(5000000,MD5(0x41))#",
    "admin'/**/or/**/1=1--",
    "SELECT%2520*%2520FROM%2520users",
    "SELECT * FROM t WHERE id=1 AND EXTRACTVALUE(1,CONCAT(0x5c,(SELECT version())))",
};

std::string adapter(const std::string& text) {
  if (!RE2::PartialMatch(text, *kGate)) return {};
  auto parsed = parsePooledSQL(text);
  if (parsed.ok) {
    SQLSemanticResult r = AnalyzeSQLSemantic(text, "", "", "payload", nullptr, parsed.statements.Statements());
    if (r.Soft && !r.TopSignal.empty()) return sqlSignalToMatchDetail(r.TopSignal);
  }
  return sqlRawDangerDetail(text);
}

void setUp() {
  static bool once = [] {
    ProbeSQLParser();
    return true;
  }();
  (void)once;
}

void BM_AdapterBenignShort(benchmark::State& state) {
  setUp();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(adapter(kBenign[i++ % kBenign.size()]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AdapterBenignShort);

void BM_AdapterAttacks(benchmark::State& state) {
  setUp();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(adapter(kAttacks[i++ % kAttacks.size()]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AdapterAttacks);

// Parse and analyse every benign parameter, gate or not: the worst case for benign input.
void BM_AnalyzerBenignShortUngated(benchmark::State& state) {
  setUp();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& t = kBenign[i++ % kBenign.size()];
    auto parsed = parsePooledSQL(t);
    benchmark::DoNotOptimize(AnalyzeSQLSemantic(t, "", "", "payload", nullptr, parsed.statements.Statements()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AnalyzerBenignShortUngated);

void BM_ParseAttacks(benchmark::State& state) {
  setUp();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parsePooledSQL(kAttacks[i++ % kAttacks.size()]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseAttacks);

}  // namespace
