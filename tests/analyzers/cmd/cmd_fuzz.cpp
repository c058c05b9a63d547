// libFuzzer target: any text through the command analyzer keeps the verdict's invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analyzers/cmd/cmd_analyzer.h"

// A broken rule aborts, which libFuzzer reports as a crash and saves with the input that caused
// it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = quarn::analyzers::AnalyzeCMDSemantic(text, "POST", "/", "", nullptr);
  if (r.Block && !r.Soft) std::abort();
  if (r.Evidence.size() > 32 || r.Score < 0) std::abort();
  // Evidence and top signal go together: both empty or both filled, never one alone.
  if (r.Evidence.empty() != r.TopSignal.empty()) std::abort();
  for (const auto& e : r.Evidence)
    if (e.Context.size() > 160) std::abort();
  return 0;
}
