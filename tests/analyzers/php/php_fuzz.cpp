// libFuzzer target: any byte string through the whole PHP analyzer and its tokenizer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "analyzers/php/php_analyzer.h"
#include "analyzers/php/php_lexer.h"
#include "analyzers/php/php_normalize.h"

// The input may hold NUL bytes, so it is passed as a view with its length. A broken invariant
// traps, which makes libFuzzer keep the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = quarn::analyzers::AnalyzePHPSemantic(text, "POST", "/x", "payload", nullptr);
  if (r.Evidence.size() > quarn::analyzers::kPHPMaxEvidence) __builtin_trap();
  // Soft is capped at block, so a blocking score must be soft too.
  if (r.Block && !r.Soft) __builtin_trap();
  for (const auto& e : r.Evidence) {
    // Contexts of chr_resolved_ records are exempt from the length limit.
    if (e.Context.size() > quarn::analyzers::kPHPContextMax && e.Signal.rfind("chr_resolved_", 0) != 0) __builtin_trap();
  }
  auto toks = quarn::analyzers::tokenizePHP(text);
  if (toks.size() > quarn::analyzers::kPHPMaxTokens) __builtin_trap();
  (void)quarn::analyzers::mergeAdjacentIdents(std::move(toks));
  return 0;
}
