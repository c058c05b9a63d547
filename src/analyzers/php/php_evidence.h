#pragma once
// Evidence collectors of the PHP payload analyzer: the token walk and the text patterns.
#include <string>
#include <string_view>
#include <vector>

#include "analyzers/php/php_lexer.h"
#include "analyzers/scheme/scheme.h"

namespace quarn::analyzers {

// A record with confidence on the 1-to-5 scale and the context as given (no trimming).
PHPSemanticEvidence newPHPEvidence(std::string_view signal, double confidence, double weight,
                                   std::string_view location, std::string context);

// rawPayload is the analysed text (at most 65,536 bytes); contexts are taken from it.
std::vector<PHPSemanticEvidence> collectPHPTokenEvidence(const std::vector<phpToken>& tokens,
                                                         std::string_view normalized, std::string_view location,
                                                         std::string_view rawPayload);
bool hasObfuscationArg(const std::vector<phpToken>& tokens, size_t start);
std::string_view findDangerousCallbackArg(const std::vector<phpToken>& tokens, size_t start);
bool functionCallIsProseReference(const std::vector<phpToken>& tokens, size_t i);
// The name a dynamic callee yields when it folds to a constant string: the callee ends right
// before the "(" at lparen ("sys"."tem", strrev("metsys"), base64_decode("...")). Empty otherwise.
std::string phpFoldCallee(const std::vector<phpToken>& tokens, size_t lparen);
// The name a called variable holds when its last assignment before the call folds to a constant
// string ($f = 'sys'.'tem'; $f('id')); var is the variable's token. Empty otherwise.
std::string phpFoldVariableCallee(const std::vector<phpToken>& tokens, size_t var);

std::vector<PHPSemanticEvidence> collectPHPSerializationEvidence(std::string_view normalized,
                                                                 std::string_view location,
                                                                 std::string_view rawPayload);
std::vector<PHPSemanticEvidence> collectPHPTemplateEvidence(std::string_view normalized, std::string_view location,
                                                            std::string_view rawPayload);
std::vector<PHPSemanticEvidence> collectPHPRegexFallback(std::string_view normalized, std::string_view location,
                                                         std::string_view rawPayload);
bool phpTemplateHasDangerousExpr(std::string_view text);
std::string phpAssembleConcatString(std::string_view text);

}  // namespace quarn::analyzers
