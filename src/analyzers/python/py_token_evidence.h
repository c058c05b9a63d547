#pragma once
// Evidence from one left-to-right walk over the Python token list: dangerous builtin and dotted
// calls, dunder names, imports, format tricks, suspicious f-strings and decorators.
#include <cstddef>
#include <string_view>
#include <vector>

#include "analyzers/python/py_tokenizer.h"
#include "analyzers/scheme/scheme.h"

namespace quarn::analyzers {

std::vector<PySemanticEvidence> collectPyTokenEvidence(const std::vector<pyToken>& tokens, std::string_view location,
                                                       std::string_view rawPayload);
// The same walk with the context text already made (pyTruncCtx of the raw payload).
void collectPyTokenEvidenceInto(std::vector<PySemanticEvidence>& out, const std::vector<pyToken>& tokens,
                                std::string_view location, std::string_view context);

bool pyFuncIsProseReference(const std::vector<pyToken>& tokens, size_t i);
bool pyHasObfuscationArg(const std::vector<pyToken>& tokens, size_t start);
bool pyHasCompileArg(const std::vector<pyToken>& tokens, size_t start);
bool pyHasDunderStringArg(const std::vector<pyToken>& tokens, size_t start);
int pyArgCount(const std::vector<pyToken>& tokens, size_t lparen);
bool pyFStringHasDunderOrCall(std::string_view content);
bool pyStringHasFieldAccess(std::string_view content);

// A Python evidence record: confidence is a grade 1 to 5 and is kept as given.
PySemanticEvidence newPyEvidence(std::string_view signal, double confidence, double weight, std::string_view location,
                                 std::string_view context);

}  // namespace quarn::analyzers
