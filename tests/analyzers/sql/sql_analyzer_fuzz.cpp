// libFuzzer target: the SQL adapter's path (pooled parse, analysis, fallback detail) on any
// text, checking the verdict's invariants.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analyzers/scheme/patterns.h"
#include "analyzers/sql/sql_analyzer.h"
#include "analyzers/sql/sql_parser_pool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn::analyzers;
  // A local static is initialized once, on the first input, so the pattern check and the parser
  // probe are not repeated for later ones.
  static bool ready = [] {
    if (!CheckStartupPatterns()) std::abort();
    ProbeSQLParser();
    return true;
  }();
  (void)ready;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parsePooledSQL(text);
  // Text that does not parse yields an empty statement list and is analyzed all the same. parsed
  // must stay alive during the call, since it holds the statements.
  SQLSemanticResult r = AnalyzeSQLSemantic(text, "POST", "/x", "", nullptr, parsed.statements.Statements());
  // Blocking implies the soft flag, and a top signal exists exactly when there is evidence.
  if (r.Score < 0 || (r.Block && !r.Soft) || (r.Evidence.empty() != r.TopSignal.empty())) std::abort();
  for (const auto& e : r.Evidence) {
    if (e.Context.size() > 160 || e.Location != "payload") std::abort();
  }
  std::string detail = sqlRawDangerDetail(text);
  if (!detail.empty() && detail != "sql_stacked" && detail != "sql_comment") std::abort();
  if (!r.TopSignal.empty() && sqlSignalToMatchDetail(r.TopSignal).rfind("sql_", 0) != 0) std::abort();
  return 0;
}
