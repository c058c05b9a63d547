/*
 * Times the PHP analyzer over small sets of texts and over two single texts of about 64 KiB. One
 * shared loop runs a whole set per round, so the time shown is for the set, while the item and
 * byte rates allow sets of different sizes to be compared. The large texts are built before the
 * loop starts and passed as a set of one.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "analyzers/php/php_analyzer.h"

namespace {

using quarn::analyzers::AnalyzePHPSemantic;

const std::vector<std::string> kBenign = {
    "alice", "42", "first.last@example.com", "221B Baker Street, London", "search for php tutorials",
    R"({"name":"Ann","tags":["a","b"],"age":31})", "The eval() function is disabled in production.",
};

const std::vector<std::string> kAttacks = {
    "<?php system($_GET['c']); ?>",
    "eval(base64_decode('c3lzdGVtKCdpZCcpOw=='));",
    R"(O:32:"Monolog\Handler\SyslogUdpHandler":1:{s:9:"socket";O:1:"A":0:{}})",
    "chr(115).chr(121).chr(115).chr(116).chr(101).chr(109)('id');",
    "%253C%253Fphp%2520passthru%2528%2524_POST%255Bx%255D%2529%253B",
    "{{7*7}} {% for x in y %}",
};

void runAll(benchmark::State& state, const std::vector<std::string>& inputs) {
  // Bytes add up over all rounds, since the rate is taken from the run's total and not from one
  // round.
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& in : inputs) {
      auto r = AnalyzePHPSemantic(in, "POST", "/form", "payload", nullptr);
      benchmark::DoNotOptimize(r);
      bytes += in.size();
    }
  }
  // One item is one text, not one round: the seven benign texts over 10 rounds make 70 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The texts one browser GET puts before the analyzers: query values, the path, the whole target.
const std::vector<std::string> kSubrequestTexts = {
    "blue", "m", "price", "3", "/products/42", "/products/42?color=blue&size=m&sort=price&page=3",
};

void BM_PHPBenignShort(benchmark::State& state) { runAll(state, kBenign); }
void BM_PHPSubrequestTexts(benchmark::State& state) { runAll(state, kSubrequestTexts); }
void BM_PHPAttacks(benchmark::State& state) { runAll(state, kAttacks); }

void BM_PHPLargeBenign(benchmark::State& state) {
  // Sentences of 57 bytes are added until 65,536 is reached, so the text ends at 1,150 of them,
  // 65,550 bytes.
  std::string text;
  while (text.size() < 64 * 1024) text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  runAll(state, {text});
}

void BM_PHPLargeCode(benchmark::State& state) {
  // The opening tag stands once at the front, and the repeated statements after it stay within
  // that one block.
  std::string text = "<?php ";
  while (text.size() < 64 * 1024) text += "sys tem($_GET['c']); eval(base64_decode($x)); ";
  runAll(state, {text});
}

BENCHMARK(BM_PHPBenignShort);
BENCHMARK(BM_PHPSubrequestTexts);
BENCHMARK(BM_PHPAttacks);
BENCHMARK(BM_PHPLargeBenign);
BENCHMARK(BM_PHPLargeCode);

}  // namespace
