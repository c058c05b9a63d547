// libFuzzer target: any byte sequence must analyse without fault, and the verdict must hold its
// invariants (bounded evidence, flags consistent with the score).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analyzers/java/java_analyzer.h"
#include "analyzers/java/java_lexer.h"

using namespace quarn::analyzers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokens = tokenizeJava(text);
  if (tokens.empty() || tokens.size() > kJavaMaxTokens + 1 || tokens.back().Type != javaTokEOF) std::abort();
  auto r = AnalyzeJavaSemantic(text, "POST", "/", "payload", nullptr);
  if (r.Evidence.size() > kJavaMaxSignals) std::abort();
  if (r.Block && !r.Soft) std::abort();
  if (r.Evidence.empty() != r.TopSignal.empty()) std::abort();
  if (r.Normalized.size() > 4 * kJavaMaxPayload) std::abort();
  return 0;
}
