#pragma once
// Evidence from fixed patterns over the normalised Python payload: serialized payloads,
// template injection, sandbox escapes and a fallback set the token walk cannot see.
#include <string>
#include <string_view>
#include <vector>

#include "analyzers/scheme/scheme.h"

namespace quarn::analyzers {

std::vector<PySemanticEvidence> collectPyPickleEvidence(std::string_view normalized, std::string_view location,
                                                        std::string_view rawPayload);
std::vector<PySemanticEvidence> collectPySSTIEvidence(std::string_view normalized, std::string_view location,
                                                      std::string_view rawPayload);
std::vector<PySemanticEvidence> collectPySandboxEvidence(std::string_view normalized, std::string_view location,
                                                         std::string_view rawPayload);
std::vector<PySemanticEvidence> collectPyRegexFallback(std::string_view normalized, std::string_view location,
                                                       std::string_view rawPayload);

// The same collectors appending to one list. text is the normalised text as the patterns see it
// (pyPatternText) and context the context text of the raw payload.
void collectPyPickleEvidenceInto(std::vector<PySemanticEvidence>& out, std::string_view text,
                                 std::string_view location, std::string_view context);
void collectPySSTIEvidenceInto(std::vector<PySemanticEvidence>& out, std::string_view text, std::string_view location,
                               std::string_view context);
void collectPySandboxEvidenceInto(std::vector<PySemanticEvidence>& out, std::string_view text,
                                  std::string_view location, std::string_view context);
void collectPyRegexFallbackInto(std::vector<PySemanticEvidence>& out, std::string_view text,
                                std::string_view location, std::string_view context);

bool pySSTIExprHasDangerous(std::string_view text);
std::string pyAssembleConcatString(std::string_view text);

}  // namespace quarn::analyzers
