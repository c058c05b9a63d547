#pragma once
// Turns the text of a rules document into a complete, compiled LoadResult.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/rules/rules_document.h"

namespace quarn::engine {

// Fails only when the text is not a JSON object or "categories" does not decode; every other
// section that does not decode is left out (thresholds fall back to 150 and 80).
Result<LoadResult> parseRuleMapJSON(std::string_view data);
Result<LoadResult> LoadRuleMapFromJSON(std::string_view data);
// Reads the whole file, then parses it.
Result<LoadResult> LoadRuleMapFromFile(const std::string& path);

// The parse together with what it passed over without a word, for the validation.
struct ParseReport {
  LoadResult result;
  // Sections, list entries and User-Agent patterns the parse dropped, in document step order,
  // each naming what was dropped.
  std::vector<std::string> problems;
  // For each entry of result.PathExceptions, its position in the document's list.
  std::vector<size_t> exceptionDocumentIndex;
};
Result<ParseReport> parseRuleMapJSONWithReport(std::string_view data);

// "5M", "512k", "1 G", "100": bytes; 0 for anything unreadable or not above 0. A product too
// large for 64 bits is held at the largest value, so it still counts as too large.
int64_t parseByteSize(std::string_view text);
// One raw JSON value: a string as above, a whole number as bytes (negative: 0), else 0.
int64_t parseByteSizeFromJSON(std::string_view rawJSON);

}  // namespace quarn::engine
