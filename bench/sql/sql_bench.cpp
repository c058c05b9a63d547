// The SQL analyzer on the request path: short benign parameters and attack payloads, through
// the same steps the semantic scan's SQL adapter takes (gate, pooled parse, analysis or the
// parse-free fallback), plus the parser and the analyzer alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "analyzers/scheme/patterns.h"
#include "analyzers/sql/sql_analyzer.h"
#include "analyzers/sql/sql_parser_pool.h"
#include "engine/scan/semantic_scan.h"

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

// The scan's own SQL adapter (gate, parse, the injection contexts, the fallback), alone in a scan.
const quarn::engine::SemanticConfig& sqlOnlyScan() {
  static const quarn::engine::SemanticConfig c = [] {
    quarn::engine::SemanticConfig s;
    s.BlockThreshold = 150;
    s.SQLiBaseScore = 180;
    return s;
  }();
  return c;
}

// Honest sentences with SQL words and punctuation: the texts that reach the contexts and fallback.
const std::vector<std::string> kProse = {
    "Smoking is not allowed; section 10 of the lease says so.",
    "Where is my order #12345? It has been two weeks.",
    "Please select your size from the list and update the cart.",
    "It was a program--to be honest--that nobody wanted.",
    "O'Brien and O'Neil both ordered 1 or 2 pizzas each.",
    "Between 1 and 10 guests; children under 3 are free.",
    "I'd like to delete my account and all data, or at least the photos.",
    "We are open from 9 to 5, Monday through Friday; closed on holidays.",
};

void scanTexts(benchmark::State& state, const std::vector<std::string>& texts) {
  setUp();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(quarn::engine::SemanticScan(texts[i++ % texts.size()], sqlOnlyScan()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
void BM_ScanBenignShort(benchmark::State& state) { scanTexts(state, kBenign); }
BENCHMARK(BM_ScanBenignShort);
void BM_ScanHonestProse(benchmark::State& state) { scanTexts(state, kProse); }
BENCHMARK(BM_ScanHonestProse);
void BM_ScanAttacks(benchmark::State& state) { scanTexts(state, kAttacks); }
BENCHMARK(BM_ScanAttacks);
// One benign parameter at a time, to see which kind of value costs what.
void BM_ScanBenignEach(benchmark::State& state) { scanTexts(state, {kBenign[static_cast<size_t>(state.range(0))]}); }
BENCHMARK(BM_ScanBenignEach)->DenseRange(0, 15);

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
