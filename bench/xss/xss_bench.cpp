/*
 * Times AnalyzeXSSSemantic on four fixed lists of short strings and on one large generated page.
 * Each benchmark passes its inputs to runAll, where one iteration is a full pass over the list, so
 * the time per iteration covers the whole list and not a single string. The item and byte rates
 * are what make the short lists comparable with the page.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "analyzers/xss/xss_analyzer.h"

namespace {

using quarn::analyzers::AnalyzeXSSSemantic;

// Short values as forms and query strings carry them.
const std::vector<std::string> kBenign = {
    "alice",
    "42",
    "first.last@example.com",
    "221B Baker Street, London",
    "search for <b> tags & entities",
    "Tom &amp; Jerry",
    R"({"name":"Ann","tags":["a","b"],"age":31})",
    "<p>Hello <em>world</em>, see <a href=\"/docs?x=1\">the docs</a>.</p>",
};

// Some entries hide the markup behind encodings: %253C decodes to %3C and only a second pass gives
// the opening angle bracket, while &#x73; is the letter s that completes "javascript".
const std::vector<std::string> kAttacks = {
    "<script>alert(document.cookie)</script>",
    "<img src=x onerror=alert(1)>",
    "%253Cscript%253Ealert(1)%253C/script%253E",
    "<a href=\"java&#x73;cript:alert(1)\">x</a>",
    "<svg><animate attributeName=href values=javascript:alert(1) /></svg>",
    "<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>",
    "<div style=\"width: expression(alert(1))\">",
    "<object data=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\"></object>",
};

// Honest text that brushes the added contexts: quotes with "=", schemes in prose, angle brackets.
const std::vector<std::string> kHonestText = {
    "He said \"x = 5\" and 'y = 6'",
    "It's style=\"casual\" day, see title=\"Hello\"",
    "JavaScript: The Good Parts",
    "Data: 5 items, Type: text/plain",
    "if a < b and b > c then a < c",
    "**Note:** use <br> for a line break; see [docs](https://example.com)",
    "std::vector<std::string> names; if (names.size() < 3) {}",
    "<button onclick=\"toggleMenu()\">Menu</button>",
};

// The classes the contexts were added for.
const std::vector<std::string> kContextAttacks = {
    "<body onload=alert(1)>",
    "<svg onload=alert(1)",
    "\" autofocus onfocus=alert(1) x=\"",
    "javascript:alert(document.cookie)",
    "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">",
    "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">",
    "<img src=x onerror=window['alert'](1)>",
    "<div style=\"x:expr/**/ession(alert(1))\">",
};

void runAll(benchmark::State& state, const std::vector<std::string>& inputs) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& in : inputs) {
      auto r = AnalyzeXSSSemantic(in, "POST", "/form", "payload", nullptr);
      benchmark::DoNotOptimize(r);
      // This total grows across all iterations, so it is reported as it stands, whereas the item
      // count is multiplied out: 8 inputs over 1,000 iterations give 8,000 items.
      bytes += in.size();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_XSSBenignShort(benchmark::State& state) { runAll(state, kBenign); }
void BM_XSSAttacks(benchmark::State& state) { runAll(state, kAttacks); }
void BM_XSSHonestText(benchmark::State& state) { runAll(state, kHonestText); }
void BM_XSSContextAttacks(benchmark::State& state) { runAll(state, kContextAttacks); }

// One whole documentation-sized page of markup.
void BM_XSSPage(benchmark::State& state) {
  // The page is built before runAll starts timing. Whole paragraphs are appended until it reaches
  // 65,536 bytes, so it ends less than one paragraph above that.
  std::string page = "<html><head><title>t</title></head><body>";
  while (page.size() < 64 * 1024) page += "<p class=x>Some <b>text</b> with <a href=\"/a/b\">links</a> &amp; more.</p>\n";
  // The braces make a one-element list, so here an item is a whole page.
  runAll(state, {page});
}

BENCHMARK(BM_XSSBenignShort);
BENCHMARK(BM_XSSAttacks);
BENCHMARK(BM_XSSHonestText);
BENCHMARK(BM_XSSContextAttacks);
BENCHMARK(BM_XSSPage);

}  // namespace
