// The multipart reader: a Content-Type line and a body. A body it reads must read back the same
// after it is written again, and the field rules must cope with whatever it refuses. (The proxy's
// lenient preview of the same bodies is reached by agent_proxy_request_fuzz.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/fieldrules/field_rules.h"
#include "agent/fieldrules/multipart.h"
#include "common/log.h"

namespace {

using namespace quarn::agent;

quarn::engine::PathFieldRule rule(std::string field, std::string action) {
  quarn::engine::PathFieldRule r;
  r.Field = std::move(field);
  r.Action = std::move(action);
  r.AESKey = std::string(64, 'b');
  return r;
}

bool sameParts(const std::vector<MultipartPart>& a, const std::vector<MultipartPart>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].content != b[i].content || a[i].headers != b[i].headers) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (quarn::log::SetSink([](std::string_view) {}), true);  // a line per bad field
  (void)quiet;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view contentType = in.substr(0, nl);
  std::string_view body = in.substr(nl + 1);

  static const std::vector<quarn::engine::PathFieldRule> rules = {rule("card", "decrypt_aes"),
                                                                  rule("ssn", "encrypt_aes")};
  (void)applyBodyFieldRules(std::string(body), std::string(contentType), "multipart", rules);

  auto mt = ParseMediaType(contentType);
  if (!mt) return 0;
  auto b = mt->params.find("boundary");
  if (b == mt->params.end()) return 0;
  auto parts = ReadMultipart(body, b->second);
  if (!parts) return 0;
  // Written again with a boundary none of the contents holds, the parts read back unchanged.
  const std::string other = "quarn-fuzz-boundary-7f3a9c1e5b2d8f4a6c0e";
  for (const auto& p : *parts) {
    if (p.content.find(other) != std::string::npos) return 0;
    for (const auto& [k, v] : p.headers)
      if (k.find(other) != std::string::npos || v.find(other) != std::string::npos) return 0;
  }
  auto again = ReadMultipart(WriteMultipart(*parts, other), other);
  if (!again || !sameParts(*parts, *again)) std::abort();
  return 0;
}
