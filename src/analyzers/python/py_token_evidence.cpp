/*
 * Walks the token list once and appends a record for each construct it recognises, judging a token
 * by its type, its neighbours and the name tables. The walk in collectPyTokenEvidenceInto looks
 * ahead from the current index and never skips tokens, so one expression can yield several
 * records, and nothing is deduplicated. Names are lower-cased first because the tables hold
 * lower-case keys. Prose and placeholder checks run before a builtin call is recorded, and the
 * argument scans run only after its base record, to add stronger ones. The helpers keep no state
 * of their own; they read the shared token vector by index.
 */
#include "analyzers/python/py_token_evidence.h"

#include <string>

#include "analyzers/python/py_normalize.h"
#include "analyzers/python/py_tables.h"

namespace quarn::analyzers {
namespace {

// Lower-cases an ASCII identifier into a fixed buffer; names longer than any table key are cut
// and so never match.
class LowerName {
 public:
  // Bytes outside A to Z are copied unchanged, so non-ASCII names keep their bytes.
  explicit LowerName(std::string_view s) {
    len_ = s.size() < sizeof(buf_) ? s.size() : sizeof(buf_);
    for (size_t i = 0; i < len_; ++i) {
      char c = s[i];
      buf_[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    tooLong_ = s.size() > sizeof(buf_);
  }
  // The view points into this object's buffer, so it must not outlive it: use a temporary within
  // one expression, or a named LowerName when the view is needed later. A name of 48 bytes still
  // fits; one of 49 gives an empty view.
  std::string_view view() const { return tooLong_ ? std::string_view() : std::string_view(buf_, len_); }

 private:
  char buf_[48];
  size_t len_ = 0;
  bool tooLong_ = false;
};

// The bounds check is part of the test, so callers can look past the end of the list without
// checking first.
bool isType(const std::vector<pyToken>& t, size_t i, pyTokenType type) { return i < t.size() && t[i].Type == type; }

// lowerName must already be lower-case, since only the token's side is folded.
bool isIdentNamed(const std::vector<pyToken>& t, size_t i, std::string_view lowerName) {
  return isType(t, i, pyTokIdent) && LowerName(t[i].Value).view() == lowerName;
}

// Walks a call's arguments until the ")" that closes the call or the first parenthesised group.
template <typename Pred>
bool scanArgs(const std::vector<pyToken>& t, size_t start, Pred pred) {
  int depth = 0;
  for (size_t i = start; i < t.size(); ++i) {
    const auto& tok = t[i];
    // The predicate sees the parentheses too. A start just after the call's "(" meets the call's
    // own ")" at depth 0, and the ")" of a first group at depth 1; both end the scan without a
    // match.
    if (tok.Type == pyTokLParen) {
      ++depth;
    } else if (tok.Type == pyTokRParen) {
      if (depth <= 1) return false;
      --depth;
    }
    if (pred(tok)) return true;
  }
  return false;
}

// Builtins that are only dangerous as builtins: called as a method they are the object's own
// ("re.compile(...)", "json.loads(s)", "path.open()"); the modules that deserialize or open with
// these names are in the dotted table.
bool isBuiltinOnlyName(std::string_view lowerName) {
  for (std::string_view n : {"compile", "open", "load", "loads", "input", "type", "exit", "quit", "help", "dir", "vars",
                             "print", "repr", "super", "hasattr", "isinstance", "issubclass", "property",
                             "classmethod", "staticmethod", "breakpoint", "reload"}) {
    if (lowerName == n) return true;
  }
  return false;
}

// Words that join expressions, so that "eval(x) if y" or "eval(a or b)" is not taken for prose by
// callRunsNothing.
bool isPyKeyword(std::string_view lowerName) {
  for (std::string_view k : {"and", "or", "not", "in", "is", "if", "else", "for", "async", "await", "as", "from"}) {
    if (lowerName == k) return true;
  }
  return false;
}

// A call whose arguments can run nothing or that is no Python: only numbers ("exec(1)", a manual
// page's section), a placeholder ("Popen(...)"), or bare words followed by another word ("The
// eval (evaluation) of my work").
bool callRunsNothing(const std::vector<pyToken>& t, size_t lparen) {
  // Counts the tokens after "(" up to the first that is neither number, dot nor plain word. If
  // that one is not ")", as with a string, an operator or a keyword, the call is taken as real.
  size_t k = lparen + 1, numbers = 0, dots = 0, words = 0;
  for (; k < t.size(); ++k) {
    if (t[k].Type == pyTokNumber) {
      ++numbers;
    } else if (t[k].Type == pyTokDot) {
      ++dots;
    } else if (t[k].Type == pyTokIdent && !isPyKeyword(LowerName(t[k].Value).view())) {
      ++words;
    } else {
      break;
    }
  }
  if (k >= t.size() || t[k].Type != pyTokRParen) return false;
  const bool wordAfter = isType(t, k + 1, pyTokIdent) && !isPyKeyword(LowerName(t[k + 1].Value).view());
  if (k == lparen + 1) return wordAfter;  // "close()d", "open()ed"
  // "exec(1)" has one number and passes; "Popen(...)" has three dots and passes; "f(1 2)" has two
  // numbers and does not.
  if (words == 0) return numbers <= 1 && (numbers == 1 || dots == 3) && numbers + dots == k - lparen - 1;
  if (numbers != 0 || dots != 0) return false;
  // "eval(x)" has one word and nothing after it, so it still counts as a call; "eval(x) of" and
  // "eval(my work)" do not.
  return words >= 2 || wordAfter;
}

// "import os" on a line of its own in a text of several lines heads a module and runs nothing;
// a payload chains it ("import os; os.system(...)") or is that one line.
bool importHeadsModule(const std::vector<pyToken>& t, size_t i) {
  bool lines = false;
  // Looks back along the import's own line only: a semicolon there means it is chained, and a
  // newline proves there is an earlier line. The k-- > 0 form lets the unsigned index stop at 0
  // without wrapping.
  for (size_t k = i; k-- > 0;) {
    if (t[k].Type == pyTokSemicolon) return false;
    if (t[k].Type == pyTokNewline) {
      lines = true;
      break;
    }
  }
  for (size_t k = i + 1; k < t.size(); ++k) {
    if (t[k].Type == pyTokSemicolon) return false;
    if (t[k].Type == pyTokNewline) return true;
  }
  // The tokens ended on the import's line, so an earlier newline decides: "x = 1\nimport os" heads
  // a module, while a lone "import os" does not.
  return lines;
}

// A table row declares weight before confidence, but newPyEvidence takes confidence first. Both
// are numbers, so swapping them would still compile.
void addRow(std::vector<PySemanticEvidence>& out, const pyFuncClass& row, std::string_view location,
            std::string_view context) {
  out.push_back(newPyEvidence(row.signal, row.confidence, row.weight, location, context));
}

}  // namespace

// Copies every text argument, so the record does not depend on token storage or on a signal name
// built in a local string.
PySemanticEvidence newPyEvidence(std::string_view signal, double confidence, double weight, std::string_view location,
                                 std::string_view context) {
  PySemanticEvidence e;
  e.Signal.assign(signal);
  e.Confidence = confidence;
  e.Weight = weight;
  e.Location.assign(location);
  e.Context.assign(context);
  return e;
}

// Matches a name at i followed by empty parentheses and a word from the prose table. Unlike
// callRunsNothing it does not exclude keywords, so the table alone decides which following word
// counts.
bool pyFuncIsProseReference(const std::vector<pyToken>& t, size_t i) {
  if (!isType(t, i + 1, pyTokLParen) || !isType(t, i + 2, pyTokRParen) || !isType(t, i + 3, pyTokIdent)) return false;
  return pyIsProseWord(LowerName(t[i + 3].Value).view());
}

// start is the first token after the call's "(". The bare name is enough; it need not be called
// itself.
bool pyHasObfuscationArg(const std::vector<pyToken>& t, size_t start) {
  return scanArgs(t, start, [](const pyToken& tok) {
    return tok.Type == pyTokIdent && pyIsObfuscationName(LowerName(tok.Value).view());
  });
}

bool pyHasCompileArg(const std::vector<pyToken>& t, size_t start) {
  return scanArgs(t, start,
                  [](const pyToken& tok) { return tok.Type == pyTokIdent && LowerName(tok.Value).view() == "compile"; });
}

// Token values hold the text between the quotes, so this looks inside the literal; an identifier
// with "__" does not match.
bool pyHasDunderStringArg(const std::vector<pyToken>& t, size_t start) {
  return scanArgs(t, start, [](const pyToken& tok) {
    return (tok.Type == pyTokString || tok.Type == pyTokFString) && tok.Value.find("__") != std::string::npos;
  });
}

// Counts commas at the call's own depth. In type("X", (B,), {}) the comma inside the tuple is at
// depth 2 and is ignored, which leaves 2 commas and a count of 3. A trailing comma counts as one
// more argument, and a call cut off before its ")" gives the commas seen plus one.
int pyArgCount(const std::vector<pyToken>& t, size_t lparen) {
  if (!isType(t, lparen, pyTokLParen)) return 0;
  int depth = 1;
  int commas = 0;
  for (size_t i = lparen + 1; i < t.size(); ++i) {
    switch (t[i].Type) {
      case pyTokLParen:
      case pyTokLBracket:
      case pyTokLBrace:
        ++depth;
        break;
      case pyTokRBracket:
      case pyTokRBrace:
        --depth;
        break;
      case pyTokComma:
        if (depth == 1) ++commas;
        break;
      case pyTokRParen:
        --depth;
        if (depth <= 0) return i == lparen + 1 ? 0 : commas + 1;
        break;
      default:
        break;
    }
  }
  return commas + 1;
}

// Looks for "__", "(" or the word "import" in any case. Only positions holding an "i" with at
// least six bytes left are compared, so most text costs one search.
bool pyFStringHasDunderOrCall(std::string_view content) {
  if (content.find("__") != std::string_view::npos || content.find('(') != std::string_view::npos) return true;
  for (size_t at = content.find_first_of("iI"); at != std::string_view::npos; at = content.find_first_of("iI", at + 1)) {
    if (content.size() - at >= 6 && LowerName(content.substr(at, 6)).view() == "import") return true;
  }
  return false;
}

bool pyStringHasFieldAccess(std::string_view content) {
  return content.find(".__") != std::string_view::npos || content.find("['__") != std::string_view::npos ||
         content.find("[\"__") != std::string_view::npos;
}

// out is only appended to, so several collectors can share one list.
void collectPyTokenEvidenceInto(std::vector<PySemanticEvidence>& out, const std::vector<pyToken>& t,
                                std::string_view location, std::string_view ctx) {
  std::string dotted;
  for (size_t i = 0; i < t.size(); ++i) {
    const pyToken& tok = t[i];
    switch (tok.Type) {
      case pyTokIdent: {
        // Named so that the buffer behind name stays alive for the rest of this case.
        LowerName lower(tok.Value);
        std::string_view name = lower.view();
        // Four characters are needed so that the leading and trailing "__" cannot overlap, as they
        // would in "___".
        if (name.size() >= 4 && name.starts_with("__") && name.ends_with("__")) {
          if (const auto* row = pyLookupDunder(name)) addRow(out, *row, location, ctx);
        }
        if (isType(t, i + 1, pyTokLParen)) {
          // After a dot, only the names in isBuiltinOnlyName are dropped; others, such as eval,
          // are still looked up.
          const bool method = i > 0 && t[i - 1].Type == pyTokDot;
          const auto* row = method && isBuiltinOnlyName(name) ? nullptr : pyLookupBuiltin(name);
          if (row != nullptr) {
            // The break leaves the switch, so a name dismissed as prose is not tried as a dotted
            // call or an import either. A dunder record added above stays.
            if (pyFuncIsProseReference(t, i) || callRunsNothing(t, i + 1)) break;
            addRow(out, *row, location, ctx);
            if ((name == "eval" || name == "exec") && pyHasObfuscationArg(t, i + 2))
              out.push_back(newPyEvidence("eval_obfuscated", 5, 1.5, location, ctx));
            if (name == "exec" && pyHasCompileArg(t, i + 2))
              out.push_back(newPyEvidence("exec_compile", 5, 1.5, location, ctx));
            // One argument asks for an object's type; three build a class.
            if (name == "type" && pyArgCount(t, i + 1) > 2)
              out.push_back(newPyEvidence("dynamic_class_creation", 5, 2.5, location, ctx));
            if (name == "getattr" && pyHasDunderStringArg(t, i + 2))
              out.push_back(newPyEvidence("getattr_dunder", 5, 2.0, location, ctx));
          }
        }
        // Tries "a.b(" and then "a.b.c(" from this identifier. Longer chains are covered as the
        // walk moves on: in "a.b.c.d(" the step at b tests b.c.d and the step at c tests c.d.
        if (i + 3 < t.size() && t[i + 1].Type == pyTokDot && t[i + 2].Type == pyTokIdent) {
          dotted.assign(name);
          dotted += '.';
          dotted += LowerName(t[i + 2].Value).view();
          if (t[i + 3].Type == pyTokLParen) {
            if (const auto* row = pyLookupDotted(dotted)) addRow(out, *row, location, ctx);
          }
          if (i + 5 < t.size() && t[i + 3].Type == pyTokDot && t[i + 4].Type == pyTokIdent &&
              t[i + 5].Type == pyTokLParen) {
            dotted += '.';
            dotted += LowerName(t[i + 4].Value).view();
            if (const auto* row = pyLookupDotted(dotted)) addRow(out, *row, location, ctx);
          }
        }
        // Only the first name after import is looked up, so "import os.path" is tested as "os".
        if (name == "import" && isType(t, i + 1, pyTokIdent) && !importHeadsModule(t, i)) {
          if (const auto* row = pyLookupImport(LowerName(t[i + 1].Value).view())) addRow(out, *row, location, ctx);
        }
        // The module must be a single name directly followed by import, with at least one token
        // after that.
        if (name == "from" && i + 3 < t.size() && t[i + 1].Type == pyTokIdent && isIdentNamed(t, i + 2, "import") &&
            !importHeadsModule(t, i)) {
          if (const auto* row = pyLookupImport(LowerName(t[i + 1].Value).view())) addRow(out, *row, location, ctx);
        }
        break;
      }
      case pyTokString:
        // Needs the literal itself before ".format" and a field such as "{0.__class__}" inside it;
        // a plain "{}" gives nothing.
        if (i + 2 < t.size() && t[i + 1].Type == pyTokDot && isIdentNamed(t, i + 2, "format") &&
            pyStringHasFieldAccess(tok.Value))
          out.push_back(newPyEvidence("format_string_injection", 5, 3.0, location, ctx));
        if (isType(t, i + 1, pyTokPercent) &&
            (tok.Value.find("%s") != std::string::npos || tok.Value.find("%r") != std::string::npos))
          out.push_back(newPyEvidence("string_format_percent", 2, 0.5, location, ctx));
        break;
      case pyTokFString:
        if (pyFStringHasDunderOrCall(tok.Value))
          out.push_back(newPyEvidence("fstring_injection", 4, 2.5, location, ctx));
        break;
      case pyTokAt:
        if (isType(t, i + 1, pyTokIdent)) {
          LowerName lower(t[i + 1].Value);
          std::string_view name = lower.view();
          if (name == "eval" || name == "exec")
            out.push_back(newPyEvidence("decorator_code_execution", 5, 3.0, location, ctx));
          // Matches "@a.b" with or without a call. Confidence and weight are fixed here, and only
          // the signal comes from the row. If a "(" follows, the later step at the identifier adds
          // the plain dotted record as well.
          if (i + 3 < t.size() && t[i + 2].Type == pyTokDot && t[i + 3].Type == pyTokIdent) {
            dotted.assign(name);
            dotted += '.';
            dotted += LowerName(t[i + 3].Value).view();
            if (const auto* row = pyLookupDotted(dotted)) {
              std::string signal = "decorator_";
              signal += row->signal;
              out.push_back(newPyEvidence(signal, 5, 3.0, location, ctx));
            }
          }
        }
        break;
      default:
        break;
    }
  }
}

// Makes the context once for the whole walk; each record gets its own copy.
std::vector<PySemanticEvidence> collectPyTokenEvidence(const std::vector<pyToken>& tokens, std::string_view location,
                                                       std::string_view rawPayload) {
  std::vector<PySemanticEvidence> out;
  out.reserve(16);
  collectPyTokenEvidenceInto(out, tokens, location, pyTruncCtx(rawPayload));
  return out;
}

}  // namespace quarn::analyzers
