#include "api/query_int.h"

#include <charconv>
#include <string>

namespace quarn::api {

int64_t QueryInt(const net::Ctx& c, std::string_view key, int64_t def) {
  std::string v = c.Query(key);
  int64_t out = 0;
  const char* b = v.data();
  if (!v.empty() && v[0] == '+') ++b;  // a sign is part of a decimal number
  auto [end, ec] = std::from_chars(b, v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return def;
  return out;
}

}  // namespace quarn::api
