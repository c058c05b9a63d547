#pragma once
// Constant tables of the PHP payload analyzer: function classes, word sets, gadget class
// prefixes, match details and the fixed patterns. Built once at start, read-only afterwards.
#include <array>
#include <string_view>

#include "analyzers/php/php_tables_gen.h"
#include "analyzers/scheme/patterns.h"

namespace quarn::analyzers {

// What a call of a listed function yields as evidence.
struct phpFuncClass {
  std::string_view signal;
  double weight = 0;
  int confidence = 0;  // 1 to 5
};

struct phpFuncClassRow {
  std::string_view name;  // lower case
  phpFuncClass cls;
};

struct phpDetailRow {
  std::string_view signal;
  std::string_view detail;
};

extern const std::array<phpFuncClassRow, kPHPFuncClassCount> kPHPFuncClassRows;
extern const std::array<std::string_view, kPHPIncludeWordCount> kPHPIncludeWords;
extern const std::array<std::string_view, kPHPSuperglobalCount> kPHPSuperglobals;
extern const std::array<std::string_view, kPHPCallbackFuncCount> kPHPCallbackFuncs;
extern const std::array<std::string_view, kPHPDecodingFuncCount> kPHPDecodingFuncs;
extern const std::array<std::string_view, kPHPProseWordCount> kPHPProseWords;
extern const std::array<std::string_view, kPHPGadgetPrefixCount> phpGadgetClassPrefixes;
extern const std::array<phpDetailRow, kPHPMatchDetailCount> kPHPMatchDetails;

extern const StartupPattern kPHPGate;
extern const StartupPattern kPHPOctalEscape;
extern const StartupPattern kPHPUnicodeEscape;
extern const StartupPattern kPHPChrChain;
extern const StartupPattern kPHPChrCall;
extern const StartupPattern kPHPBase64Literal;

// Lookups; the name may be in any letter case unless stated.
const phpFuncClass* phpFuncClasses(std::string_view name);  // nullptr when not listed
bool phpIncludeWords(std::string_view name);
bool phpSuperglobals(std::string_view variable);  // "$_get" counts as "$_GET"
bool isDynamicCallFunc(std::string_view name);
bool phpIsDecodingFunc(std::string_view name);
bool phpIsProseWord(std::string_view word);
std::string_view phpMatchDetailOf(std::string_view signal);  // exact signal; empty when not listed

}  // namespace quarn::analyzers
