// libFuzzer entry over the whole XSS analyzer: any input must give a result without a crash,
// a sanitizer report or a hang. The first byte picks the method so the risk factors run too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "analyzers/xss/xss_analyzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view methods[] = {"GET", "POST", "put", " PATCH ", "DELETE", ""};
  std::string_view method = methods[size ? data[0] % 6 : 0];
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto r = quarn::analyzers::AnalyzeXSSSemantic(payload, method, "/fuzz", "payload", nullptr);
  if (r.Block && !r.Soft) __builtin_trap();
  (void)quarn::analyzers::xssSignalToMatchDetail(r.TopSignal);
  return 0;
}
