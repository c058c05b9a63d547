// libFuzzer target: any bytes through the Python analyzer, with the invariants of its result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analyzers/python/py_normalize.h"
#include "analyzers/python/py_tokenizer.h"
#include "analyzers/python/python_analyzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn::analyzers;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto toks = tokenizePython(text);
  if (toks.size() > kPyMaxTokens) std::abort();
  auto merged = mergeAdjacentPyIdents(toks);
  // Merging joins neighbouring tokens, so it can only keep or lower their number.
  if (merged.size() > toks.size()) std::abort();
  auto norm = pyNormalize(text);
  if (norm.Text.size() > kPyMaxInput || norm.URLPasses > 3) std::abort();
  if (pyTruncCtx(text).size() > kPyContextMax) std::abort();
  auto r = AnalyzePySemantic(text, "POST", "/x", "", nullptr);
  // The payload must come back whole even when it is longer than the bound on the normalized text.
  if (r.Payload != text) std::abort();
  if (r.Evidence.size() > kPyMaxEvidence) std::abort();
  // Holds because the soft threshold is never above the block one.
  if (r.Block && !r.Soft) std::abort();
  if (!r.Evidence.empty() && r.TopSignal != r.Evidence.front().Signal) std::abort();
  // Evidence is sorted by falling weight, with ties allowed. Starting at 1 also covers lists of
  // none or one.
  for (size_t i = 1; i < r.Evidence.size(); ++i)
    if (r.Evidence[i - 1].Weight < r.Evidence[i].Weight) std::abort();
  for (const auto& e : r.Evidence) {
    // Contexts of chr_resolved_ records are built from the resolved name, not cut from the text,
    // so the length limit is not applied to them.
    if (e.Context.size() > kPyContextMax && e.Signal.rfind("chr_resolved_", 0) != 0) std::abort();
    if (pySignalToMatchDetail(e.Signal).rfind("python_", 0) != 0) std::abort();
  }
  return 0;
}
