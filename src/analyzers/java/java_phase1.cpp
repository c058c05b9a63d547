/*
 * Turns a token list into evidence by looking up identifiers in the class and method tables and by
 * following dotted names and call chains. javaPhase1TokenEvidence makes one pass: a dot starts a
 * search for a known pair of chained methods, while an identifier is tested as a class loader
 * path, a class, a method and the start of a qualified name. These tests are independent, so one
 * token can give several records. The table comparisons are exact, which is why names are
 * lower-cased first. The helpers only read the tokens and keep no state between calls.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "analyzers/java/java_phases.h"
#include "analyzers/java/java_tables.h"
#include "common/unicode.h"

#include <utf8proc.h>

namespace quarn::analyzers {
namespace {

JavaSemanticEvidence record(std::string signal, double confidence, double weight, std::string_view context) {
  return JavaSemanticEvidence{std::move(signal), confidence, weight, "token", std::string(context)};
}

// Letters and decimal digits in the Unicode sense.
bool isLetterOrDigit(char32_t c) {
  // Of the number categories only decimal digits count, so Roman numeral signs and fractions are
  // replaced in signals.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// An index past the end answers false, which lets callers look ahead without a bounds check of
// their own.
bool isType(const std::vector<javaToken>& tokens, size_t i, javaTokenType type) {
  return i < tokens.size() && tokens[i].Type == type;
}

// Follows at most two ".name" steps after token i. "class.classLoader" is found at the first and
// "class.module.classLoader" at the second, whatever the middle name is; a deeper path is not.
bool reachesClassLoader(const std::vector<javaToken>& tokens, size_t i) {
  for (size_t k = i + 1, step = 0; step < 2 && isType(tokens, k, javaTokDot) && isType(tokens, k + 1, javaTokIdent);
       k += 2, ++step) {
    if (common::EqualFoldASCII(tokens[k + 1].Value, "classloader")) return true;
  }
  return false;
}

}  // namespace

// Checks only what follows; the caller must already know that the token at index is an identifier.
bool isDottedJavaClassRef(const std::vector<javaToken>& tokens, size_t index) {
  return index + 2 < tokens.size() && tokens[index + 1].Type == javaTokDot && tokens[index + 2].Type == javaTokIdent;
}

std::string extractDottedClassName(const std::vector<javaToken>& tokens, size_t index) {
  std::string name;
  size_t i = index;
  while (isType(tokens, i, javaTokIdent)) {
    if (!name.empty()) name += '.';
    name += tokens[i].Value;
    // The separator is added only when another identifier follows, so "java.lang." gives
    // "java.lang".
    if (!isType(tokens, i + 1, javaTokDot)) break;
    i += 2;
  }
  return name;
}

// Expects a name already in lower case and matches only at its start.
bool isJavaDangerousFQCN(std::string_view lowerName) {
  return std::any_of(javaDangerousFQCNPrefixes.begin(), javaDangerousFQCNPrefixes.end(),
                     [&](std::string_view prefix) { return lowerName.starts_with(prefix); });
}

// index must point at a dot. Collects the names of successive ".name" or ".name(...)" links, so
// ".getRuntime().exec(x)" gives "getRuntime" and "exec". Calls inside the arguments are skipped
// and do not join the chain.
std::vector<std::string> collectChainMethods(const std::vector<javaToken>& tokens, size_t index) {
  std::vector<std::string> names;
  size_t i = index;
  while (names.size() < kJavaMaxChainMethods && isType(tokens, i, javaTokDot) && isType(tokens, i + 1, javaTokIdent)) {
    names.push_back(tokens[i + 1].Value);
    size_t next = i + 2;
    if (!isType(tokens, next, javaTokLParen)) {
      i = next;
      continue;
    }
    // Counting depth finds the bracket that closes this call and not one belonging to a nested
    // call in its arguments.
    int depth = 0;
    size_t j = next;
    for (; j < tokens.size(); ++j) {
      if (tokens[j].Type == javaTokLParen) {
        ++depth;
      } else if (tokens[j].Type == javaTokRParen && --depth == 0) {
        break;
      }
    }
    i = j + 1;  // past the matching ")", or past the end when it never closes
  }
  return names;
}

std::string detectMethodChain(const std::vector<javaToken>& tokens, size_t index) {
  std::vector<std::string> names = collectChainMethods(tokens, index);
  if (names.size() < 2) return {};
  for (auto& n : names) n = common::ToLowerASCII(n);
  // Pairs are tried in table order and the first that fits names the signal. The two methods need
  // not be adjacent, but the second must come after the first; starting from the earliest
  // occurrence of the first leaves the longest stretch to search.
  for (const auto& [first, second] : javaMethodChainPairs) {
    auto firstAt = std::find(names.begin(), names.end(), first);
    if (firstAt == names.end()) continue;
    if (std::find(firstAt + 1, names.end(), second) != names.end())
      return std::string(first) + "_" + std::string(second);
  }
  return {};
}

// Makes text fit for a signal name by replacing each unsuitable character with one underscore, so
// "java.lang.runtime" becomes "java_lang_runtime". A malformed byte also becomes one underscore.
std::string sanitizeSignal(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kJavaMaxSignalPart));
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    std::string_view piece;
    bool keep;
    size_t len = 1;
    if (b < 0x80) {
      keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
    } else {
      char32_t c = 0;
      int n = common::DecodeRune(text, i, c);
      if (n > 0) len = static_cast<size_t>(n);
      keep = n > 0 && isLetterOrDigit(c);
    }
    piece = keep ? text.substr(i, len) : std::string_view("_");
    // Cut at a character boundary so the signal stays valid UTF-8.
    if (out.size() + piece.size() > kJavaMaxSignalPart) break;
    out.append(piece);
    i += len;
  }
  return out;
}

JavaEvidenceList javaPhase1TokenEvidence(const std::vector<javaToken>& tokens, std::string_view /*lower*/) {
  JavaEvidenceList out;
  for (size_t i = 0; i < tokens.size() && tokens[i].Type != javaTokEOF; ++i) {
    const javaToken& t = tokens[i];
    if (t.Type == javaTokDot) {
      if (isType(tokens, i + 1, javaTokIdent)) {
        // Each dot starts its own chain, so in a long chain the same pair can be recorded from
        // more than one dot.
        std::string chain = detectMethodChain(tokens, i);
        if (!chain.empty()) out.push_back(record("java_chain_" + chain, 0.9, 1.8, "method_chain"));
      }
      continue;
    }
    if (t.Type != javaTokIdent) continue;
    const std::string name = common::ToLowerASCII(t.Value);
    // Request parameters bound onto a bean walk "class.module.classLoader" (or
    // "class.classLoader") to the class loader and through it to the server's internals.
    if (name == "class" && reachesClassLoader(tokens, i))
      out.push_back(record("java_chain_class_classloader", 0.9, 1.8, "property_path"));
    const bool nextDot = isType(tokens, i + 1, javaTokDot);
    const bool nextParen = isType(tokens, i + 1, javaTokLParen);
    if (auto it = javaClassWeights.find(name); it != javaClassWeights.end()) {
      // A following dot or bracket suggests that the class is being used, which raises the
      // confidence; the weight from the table stays the same.
      if (nextDot || nextParen) {
        out.push_back(record("java_class_" + name, 0.75, it->second, "class_invoke"));
      } else {
        out.push_back(record("java_class_" + name, 0.5, it->second, "class_ref"));
      }
    }
    if (auto it = javaMethodWeights.find(name); it != javaMethodWeights.end()) {
      const bool prevDot = i > 0 && tokens[i - 1].Type == javaTokDot;
      // Three grades for one name: ".exec(" gives 0.85, "exec(" without the dot 0.7, and a bare
      // "exec" 0.5. Testing for the dot first keeps a member call out of the weaker second case.
      if (prevDot && nextParen) {
        out.push_back(record("java_method_" + name, 0.85, it->second, "method_call"));
      } else if (nextParen) {
        out.push_back(record("java_method_" + name, 0.7, it->second, "function_call"));
      } else {
        out.push_back(record("java_method_" + name, 0.5, it->second, "method_ref"));
      }
    }
    // Runs for each identifier that has a dotted successor, so a dangerous prefix is also found
    // when other names stand before it, as in "x.java.lang.Runtime".
    if (isDottedJavaClassRef(tokens, i)) {
      std::string dotted = common::ToLowerASCII(extractDottedClassName(tokens, i));
      if (isJavaDangerousFQCN(dotted))
        out.push_back(record("java_fqcn_" + sanitizeSignal(dotted), 0.9, 1.5, "fully_qualified_class"));
    }
  }
  return out;
}

}  // namespace quarn::analyzers
