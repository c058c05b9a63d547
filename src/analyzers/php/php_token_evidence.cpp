#include <algorithm>

#include "analyzers/php/php_evidence.h"
#include "analyzers/php/php_normalize.h"
#include "analyzers/php/php_tables.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

// How far an include word looks for the expression it includes.
constexpr size_t kIncludeLookahead = 5;

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool backtickIsShellLike(std::string_view content) {
  return content.find_first_of(" \t\n;|&<>") != std::string_view::npos;
}

bool identCall(const std::vector<phpToken>& t, size_t i) {
  return t[i].Type == phpTokIdent && i + 1 < t.size() && t[i + 1].Type == phpTokLParen;
}

bool hasExpressionAfter(const std::vector<phpToken>& t, size_t i) {
  for (size_t k = i + 1; k < t.size() && k <= i + kIncludeLookahead; ++k) {
    switch (t[k].Type) {
      case phpTokCloseTag:
      case phpTokSemicolon: return false;
      case phpTokVariable:
      case phpTokVarVar:
      case phpTokDot: return true;
      case phpTokIdent:
        if (identCall(t, k)) return true;
        break;
      default: break;
    }
  }
  return false;
}

// The argument scan shared by the obfuscation and callback checks: from the token after the
// call's "(" to its closing ")" or the close of the first nested group. visit returns true to stop.
template <typename Visit>
void scanArgs(const std::vector<phpToken>& t, size_t start, Visit visit) {
  int depth = 0;
  for (size_t k = start; k < t.size(); ++k) {
    if (visit(t[k])) return;
    if (t[k].Type == phpTokLParen) {
      ++depth;
    } else if (t[k].Type == phpTokRParen) {
      if (depth == 0) return;
      if (--depth == 0) return;
    }
  }
}

// Words that may stand next to another bare word inside a PHP argument list.
bool isOperandKeyword(std::string_view word) {
  static constexpr std::string_view kKeywords[] = {"new",     "clone",        "print",   "include", "include_once",
                                                   "require", "require_once", "fn",      "function", "static",
                                                   "yield",   "throw",        "match",   "instanceof", "and",
                                                   "or",      "xor"};
  for (std::string_view k : kKeywords) {
    if (common::EqualFoldASCII(word, k)) return true;
  }
  return false;
}

bool isInfixKeyword(std::string_view word) {
  for (std::string_view k : {"and", "or", "xor", "instanceof", "as"}) {
    if (common::EqualFoldASCII(word, k)) return true;
  }
  return false;
}

// Bare words in the parentheses read as prose, not PHP that could run, when two stand side by
// side ("Our system (version 2) was updated") or a word follows the ")" ("Eval (trial) period").
bool argsAreBareWords(const std::vector<phpToken>& t, size_t i) {
  size_t k = i + 2, words = 0;
  for (; k < t.size() && (t[k].Type == phpTokIdent || t[k].Type == phpTokNumber); ++k, ++words) {
    if (t[k].Type == phpTokIdent && isOperandKeyword(t[k].Value)) return false;
  }
  if (words == 0 || k >= t.size() || t[k].Type != phpTokRParen) return false;
  if (words >= 2) return true;
  return k + 1 < t.size() && t[k + 1].Type == phpTokIdent && !isInfixKeyword(t[k + 1].Value);
}

}  // namespace

PHPSemanticEvidence newPHPEvidence(std::string_view signal, double confidence, double weight,
                                   std::string_view location, std::string context) {
  PHPSemanticEvidence e;
  e.Signal = std::string(signal);
  e.Confidence = confidence;
  e.Weight = weight;
  e.Location = std::string(location);
  e.Context = std::move(context);
  return e;
}

bool hasObfuscationArg(const std::vector<phpToken>& tokens, size_t start) {
  bool found = false;
  scanArgs(tokens, start, [&](const phpToken& tok) {
    found = tok.Type == phpTokIdent && phpIsDecodingFunc(tok.Value);
    return found;
  });
  return found;
}

std::string_view findDangerousCallbackArg(const std::vector<phpToken>& tokens, size_t start) {
  std::string_view signal;
  scanArgs(tokens, start, [&](const phpToken& tok) {
    if (tok.Type != phpTokString) return false;
    const phpFuncClass* cls = isASCII(tok.Value) ? phpFuncClasses(tok.Value)
                                                 : phpFuncClasses(common::ToLowerUnicode(tok.Value));
    if (cls != nullptr) signal = cls->signal;
    return !signal.empty();
  });
  return signal;
}

bool functionCallIsProseReference(const std::vector<phpToken>& t, size_t i) {
  if (i + 3 < t.size() && t[i + 1].Type == phpTokLParen && t[i + 2].Type == phpTokRParen &&
      t[i + 3].Type == phpTokIdent && phpIsProseWord(t[i + 3].Value))
    return true;
  return argsAreBareWords(t, i);
}

std::vector<PHPSemanticEvidence> collectPHPTokenEvidence(const std::vector<phpToken>& t, std::string_view,
                                                         std::string_view location, std::string_view rawPayload) {
  std::vector<PHPSemanticEvidence> out;
  const std::string ctx = truncCtx(rawPayload);
  auto record = [&](std::string_view signal, double confidence, double weight) {
    out.push_back(newPHPEvidence(signal, confidence, weight, location, ctx));
  };
  bool sawTag = false, sawSuperglobal = false, sawVarVar = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const phpToken& tok = t[i];
    switch (tok.Type) {
      case phpTokOpenTag:
        record("php_open_tag", 4, 2.0);
        sawTag = true;
        break;
      case phpTokShortTag:
        record("php_short_tag", 3, 1.5);
        sawTag = true;
        break;
      case phpTokIdent: {
        const phpFuncClass* cls = identCall(t, i) ? phpFuncClasses(tok.Value) : nullptr;
        if (cls != nullptr) {
          if (!sawTag && functionCallIsProseReference(t, i)) break;
          record(cls->signal, cls->confidence, cls->weight);
          std::string name = common::ToLowerASCII(tok.Value);
          if ((name == "eval" || name == "assert") && hasObfuscationArg(t, i + 2)) record("eval_obfuscated", 5, 1.5);
          if (name == "assert" && i + 2 < t.size() && t[i + 2].Type == phpTokString && !t[i + 2].Value.empty()) {
            auto inner = tokenizePHP(t[i + 2].Value);
            for (size_t k = 0; k < inner.size(); ++k) {
              if (identCall(inner, k) && phpFuncClasses(inner[k].Value) != nullptr) {
                out.push_back(newPHPEvidence("assert_eval_payload", 5, 3.5, location, truncCtx(t[i + 2].Value)));
                break;
              }
            }
          }
          if (isDynamicCallFunc(name)) {
            std::string_view s = findDangerousCallbackArg(t, i + 2);
            if (!s.empty()) record("dangerous_callback_" + std::string(s), 5, 1.5);
          }
        }
        if (phpIncludeWords(tok.Value) && hasExpressionAfter(t, i)) record("dynamic_inclusion", 4, 2.5);
        break;
      }
      case phpTokVariable:
        if (phpSuperglobals(tok.Value)) {
          record("superglobal_access", 3, 1.5);
          sawSuperglobal = true;
        }
        if (i + 1 < t.size() && t[i + 1].Type == phpTokLParen) record("variable_function_call", 4, 2.5);
        break;
      case phpTokVarVar:
        record("variable_variable", 3, 1.5);
        sawVarVar = true;
        break;
      case phpTokBacktick:
        if (backtickIsShellLike(tok.Value)) record("backtick_execution", 5, 3.0);
        break;
      default: break;
    }
  }
  if (sawTag && sawSuperglobal) record("php_tag_with_superglobal", 5, 1.0);
  if (sawVarVar && sawSuperglobal) record("user_controlled_var_function", 5, 3.5);
  return out;
}

}  // namespace quarn::analyzers
