// Fuzzes target cleaning and exception selection with arbitrary request targets.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/rules/path_exceptions.h"

namespace {

std::vector<quarn::engine::PathExceptionConfig> makeList() {
  std::vector<quarn::engine::PathExceptionConfig> list;
  const char* rows[][2] = {{"exact", "/login"}, {"prefix", "/api"}, {"regex", "^/static/.*\\.js$"}, {"prefix", "/"}};
  for (auto& r : rows) {
    quarn::engine::PathExceptionConfig e;
    e.Match = r[0];
    e.Path = r[1];
    list.push_back(e);
  }
  list.back().Disabled = true;
  quarn::engine::PreparePathExceptions(list);
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto list = makeList();
  std::string_view target(reinterpret_cast<const char*>(data), size);
  std::string clean = quarn::engine::extractAndCleanPath(target);
  if (clean.empty() || clean.front() != '/') __builtin_trap();
  // A second pass may still change it ("." cleans to "/." and then to "/"), but it stays rooted.
  std::string again = quarn::engine::extractAndCleanPath(clean);
  if (again.empty() || again.front() != '/') __builtin_trap();
  (void)quarn::engine::MatchPathException(target, list);
  (void)quarn::engine::MatchPathExceptionWithFieldRules(target, list);
  return 0;
}
