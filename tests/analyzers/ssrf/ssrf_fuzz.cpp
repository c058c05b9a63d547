// libFuzzer target: any text through the SSRF analyzer (with a blocklist built from the same
// bytes) keeps the verdict's invariants, and the alternative notations never exceed IPv4.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "analyzers/ssrf/ssrf_analyzer.h"
#include "common/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn::analyzers;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size() && lines.size() < 64) {
    size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  SSRFConfig cfg{BuildSSRFBlocklistFromLines(lines)};
  auto r = AnalyzeSSRFSemantic(text, "GET", "/", "", &cfg, nullptr);
  if (r.Block && !r.Soft) std::abort();
  if (r.Score < 0 || r.Evidence.empty() != r.TopSignal.empty()) std::abort();
  for (const auto& line : lines) {
    auto ip = parseAlternativeIP(line);
    if (ip && !ip->V4() && !quarn::common::ParseIP(quarn::common::TrimSpace(line))) std::abort();
    (void)isBlocklistedHostname(line, cfg.Blocklist.get());
  }
  return 0;
}
