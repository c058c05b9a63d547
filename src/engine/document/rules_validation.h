#pragma once
// Checks a rules document before it is stored: it is parsed exactly as the agent parses it,
// then the values are checked in a fixed order and the first problem is reported.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/rules/rules_document.h"

namespace quarn::engine {

// Empty input is acceptable. A parse failure is "rules_json invalid: <cause>". A section or
// list entry that the parse would drop is reported by name before any value check.
Status ValidateRulesJSON(std::string_view data);

// The value checks of a parsed document; raw is the document text (for the body-limit forms).
// Path exceptions are named by their position in the parsed list.
Status validateLoadResult(const LoadResult& result, std::string_view raw);
// The same, naming each path exception by documentIndex[i] (its position in the document).
Status validateLoadResult(const LoadResult& result, std::string_view raw, const std::vector<size_t>& documentIndex);

bool validIPOrCIDR(std::string_view text);
bool isAllowedBlockKeyField(std::string_view field);
Status validateBodyLimitsFromRaw(std::string_view raw);

}  // namespace quarn::engine
