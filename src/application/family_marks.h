#pragma once
// Marks of attack families that no semantic analyzer judges: header splitting, LDAP filters,
// mail commands, server-side JavaScript, server-side includes, XML entities, Windows shell
// syntax, PHP, Java, session identifiers and scanner User-Agents. (NoSQL operators have none:
// "filters[price][$lte]=" is how honest API frameworks write a query, and an attack the same.) A request whose semantic scan is clean is still handed to the rule engine when one
// of its texts carries such a mark, and only the rules of the marked families count then: the
// rule set's other families block honest prose too often to be let in by a mark.
#include <cstdint>
#include <string_view>

#include "engine/rules/rules_document.h"
#include "engine/scan/semantic_scan.h"

namespace quarn::application {

enum FamilyMark : uint32_t {
  kMarkHeaderSplit = 1u << 0,
  kMarkLDAP = 1u << 1,
  kMarkMailCommand = 1u << 2,
  kMarkServerJS = 1u << 3,
  kMarkSSI = 1u << 4,
  kMarkXMLEntity = 1u << 5,
  kMarkWindowsShell = 1u << 6,
  kMarkPHP = 1u << 7,
  kMarkJava = 1u << 8,
  kMarkSessionID = 1u << 9,
  kMarkScanner = 1u << 10,
};

// The marks one text carries (a value, the whole input); 0 for nearly every honest text.
uint32_t FamilyMarksOf(std::string_view text);

// The marks of a User-Agent value: the names of security scanners.
uint32_t UserAgentMarksOf(std::string_view userAgent);

// The family analyzer's finding on a marked text: the reason code and detail of its top signal,
// scored with the base score of the signal's rule family (no finding where the family is absent
// or scores 0).
engine::semanticResult FamilyFindingOf(std::string_view text, bool userAgent, const engine::RuleMap* ruleMap,
                                       const engine::SemanticConfig& config);

// Whether a matched rule of the rule set counts for a request that reached the engine only by
// these marks.
bool RuleCountsForMarks(int64_t ruleID, uint32_t marks);

}  // namespace quarn::application
