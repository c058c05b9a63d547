#pragma once
// Java/JVM payload analyzer: JNDI lookups, expression languages, deserialization, reflection,
// obfuscation, script engines, XML and templates, scored into the shared verdict shape.
#include <string>
#include <string_view>
#include <vector>

#include "analyzers/scheme/scheme.h"

namespace quarn::analyzers {

inline constexpr size_t kJavaMaxPayload = 65536;
inline constexpr size_t kJavaMaxSignals = 28;

JavaSemanticPolicy defaultJavaSemanticPolicy();

// policy may be null (the default policy applies); location is accepted for the common
// analyzer shape and not used.
JavaSemanticResult AnalyzeJavaSemantic(std::string_view payload, std::string_view method, std::string_view route,
                                       std::string_view location, const JavaSemanticPolicy* policy);

// "java_class_runtime" -> "java_runtime"; other signals unchanged.
std::string javaSignalToMatchDetail(std::string_view signal);

// One record per signal at its first position, the strongest (first on ties) kept.
std::vector<JavaSemanticEvidence> javaDeduplicateEvidence(std::vector<JavaSemanticEvidence> evidence);

// With more than 28 signals: strongest first (stable among equals), cut to 28.
void javaCapSignals(std::vector<JavaSemanticEvidence>& evidence);

}  // namespace quarn::analyzers
