#pragma once
// Name tables and fixed patterns of the Python payload analyzer. The lists live in the
// generated py_tables.cpp; the hash lookups over them are built once at start.
#include <array>
#include <string_view>
#include <utility>

#include "analyzers/scheme/patterns.h"

namespace quarn::analyzers {

// One recognised name: the evidence it yields.
struct pyFuncClass {
  std::string_view signal;
  double weight = 0;
  int confidence = 0;
};

struct pyNamedFuncClass {
  std::string_view name;
  pyFuncClass cls;
};

// One fixed pattern with the record it yields.
struct pyPatternRule {
  std::string_view signal;
  int confidence = 0;
  double weight = 0;
  StartupPattern re;
};

extern const std::array<std::string_view, 16> pyDangerNameList;
extern const std::array<pyNamedFuncClass, 38> pyBuiltinFuncList;
extern const std::array<pyNamedFuncClass, 89> pyDottedFuncList;
extern const std::array<pyNamedFuncClass, 29> pyDunderAttrList;
extern const std::array<pyNamedFuncClass, 20> pyImportModuleList;
extern const std::array<std::string_view, 39> pyProseWordList;
extern const std::array<std::string_view, 11> pyObfuscationNameList;
extern const std::array<std::pair<std::string_view, std::string_view>, 33> pyMatchDetailList;

extern const StartupPattern pyPreFilter;
extern const StartupPattern pyOctalEscapeRE;
extern const StartupPattern pyUnicodeEscapeRE;
extern const StartupPattern pyChrChainRE;
extern const StartupPattern pyChrCallRE;
extern const StartupPattern pyBase64CallRE;

extern const std::array<pyPatternRule, 5> pyPicklePatterns;
extern const StartupPattern pySSTIPayloadRE;
extern const StartupPattern pySSTIExpressionRE;
extern const StartupPattern pyJinjaBlockRE;
extern const StartupPattern pyMakoRE;
extern const StartupPattern pyFormatFieldDunderRE;
extern const std::array<pyPatternRule, 8> pySandboxPatterns;
extern const StartupPattern pyConcatRE;
extern const std::array<pyPatternRule, 6> pyFallbackPatterns;

// Lookups keyed by lower-case names; null when absent.
const pyFuncClass* pyLookupBuiltin(std::string_view lowerName);
const pyFuncClass* pyLookupDotted(std::string_view lowerName);
const pyFuncClass* pyLookupDunder(std::string_view lowerName);
const pyFuncClass* pyLookupImport(std::string_view lowerName);
bool pyIsDangerName(std::string_view lowerName);
bool pyIsProseWord(std::string_view lowerName);
bool pyIsObfuscationName(std::string_view lowerName);
// The match detail of a signal from the fixed table, or empty.
std::string_view pyLookupMatchDetail(std::string_view signal);

}  // namespace quarn::analyzers
