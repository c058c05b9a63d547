#pragma once
// The evidence phases of the Java analyzer. Phase 1 reads tokens; phases 2 to 10 read the
// normalised text and its lower-case form.
#include <bitset>
#include <string>
#include <string_view>
#include <vector>

#include "analyzers/java/java_lexer.h"
#include "analyzers/scheme/scheme.h"

namespace quarn::analyzers {

using JavaEvidenceList = std::vector<JavaSemanticEvidence>;

// Which of the plain yes/no patterns of phases 2 to 10 match the normalised text, found in one
// pass over it instead of one pass per pattern. Invalid when the combined automaton gave up
// (out of memory); the phases then match pattern by pattern. Every phase takes it optionally.
struct JavaPatternHits {
  bool Valid = false;
  std::bitset<64> Hit;
};

JavaPatternHits ScanJavaPatterns(std::string_view normalized);

inline constexpr size_t kJavaMaxChainMethods = 8;
inline constexpr size_t kJavaMaxSignalPart = 40;

// Phase 1 and its helpers.
JavaEvidenceList javaPhase1TokenEvidence(const std::vector<javaToken>& tokens, std::string_view lower);
bool isDottedJavaClassRef(const std::vector<javaToken>& tokens, size_t index);
std::string extractDottedClassName(const std::vector<javaToken>& tokens, size_t index);
bool isJavaDangerousFQCN(std::string_view lowerName);
std::vector<std::string> collectChainMethods(const std::vector<javaToken>& tokens, size_t index);
std::string detectMethodChain(const std::vector<javaToken>& tokens, size_t index);
std::string sanitizeSignal(std::string_view text);

// Phases 2 to 10.
JavaEvidenceList javaPhase2JNDI(std::string_view normalized, std::string_view lower,
                                const JavaPatternHits* hits = nullptr);
JavaEvidenceList javaPhase3ExpressionLanguage(std::string_view normalized, std::string_view lower,
                                              const JavaPatternHits* hits = nullptr);
// rawPayload, when given, is searched for the binary stream header of Java serialization.
JavaEvidenceList javaPhase4Deserialization(std::string_view normalized, std::string_view lower,
                                           std::string_view rawPayload = {}, const JavaPatternHits* hits = nullptr);
JavaEvidenceList javaPhase5Reflection(std::string_view normalized, std::string_view lower,
                                      const JavaPatternHits* hits = nullptr);
JavaEvidenceList javaPhase6Obfuscation(std::string_view cutPayload, std::string_view normalized,
                                       std::string_view lower, const std::vector<javaToken>& tokens,
                                       const JavaPatternHits* hits = nullptr);
JavaEvidenceList javaPhase7Scripting(std::string_view normalized, std::string_view lower,
                                     const JavaPatternHits* hits = nullptr);
JavaEvidenceList javaPhase8XML(std::string_view normalized, std::string_view lower,
                               const JavaPatternHits* hits = nullptr);
JavaEvidenceList javaPhase9Templates(std::string_view normalized, std::string_view lower,
                                     const JavaPatternHits* hits = nullptr);
JavaEvidenceList javaPhase10Regex(std::string_view normalized, std::string_view lower,
                                  const JavaPatternHits* hits = nullptr);

// A java.beans XML document (what XMLEncoder writes and XMLDecoder reads) whose elements name a
// dangerous class, or call a method under a <java> root.
bool isJavaBeansXMLPayload(std::string_view text);

// False only when no phase can find anything in the text: none of the names and marks that
// every finding needs is there. cutPayload is the text as it came, normalized its normal form.
bool javaMayHoldEvidence(std::string_view cutPayload, std::string_view normalized);

// Decoders.
void javaCheckBase64Payload(std::string_view normalized, JavaEvidenceList& out);
std::string resolveJavaCharArray(std::string_view text);
std::string resolveJavaStringConcat(std::string_view text);

}  // namespace quarn::analyzers
