// libFuzzer target: any bytes through the parse, the validation and the encoder of events.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/document/rules_parse.h"
#include "engine/document/rules_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quarn::engine::parseRuleMapJSONWithReport(text);
  if (parsed) {
    (void)quarn::engine::validateLoadResult(parsed->result, text, parsed->exceptionDocumentIndex);
  }
  (void)quarn::engine::ValidateRulesJSON(text);
  (void)quarn::engine::parseByteSize(text);
  (void)quarn::engine::parseByteSizeFromJSON(text);
  return 0;
}
