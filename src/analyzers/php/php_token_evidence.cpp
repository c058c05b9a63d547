#include "analyzers/php/php_evidence.h"
#include "analyzers/php/php_normalize.h"
#include "analyzers/php/php_tables.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

// How far an include word looks for the expression it includes.
constexpr size_t kIncludeLookahead = 5;

bool backtickIsShellLike(std::string_view content) {
  return content.find_first_of(" \t\n;|&<>") != std::string_view::npos;
}

// Programs a backtick payload starts with. Outside a plain PHP context a back-quoted sentence
// ("`child process exited with code ${code}`" in a script's template literal) is no command.
bool startsWithCommand(std::string_view content) {
  static constexpr std::string_view kCommands[] = {
      "id",     "whoami", "uname", "hostname", "ls",     "dir",    "cat",      "tac",    "head",   "tail",
      "more",   "less",   "echo",  "printf",   "pwd",    "env",    "printenv", "ps",     "netstat", "ifconfig",
      "ip",     "find",   "grep",  "locate",   "which",  "wget",   "curl",     "fetch",  "nc",     "ncat",
      "netcat", "socat",  "telnet", "ssh",     "ping",   "nslookup", "dig",    "host",   "bash",   "sh",
      "zsh",    "dash",   "ksh",   "csh",      "python", "python3", "perl",    "php",    "ruby",   "node",
      "rm",     "cp",     "mv",    "chmod",    "chown",  "touch",  "mkdir",    "tar",    "base64", "xxd",
      "od",     "sleep",  "kill",  "killall",  "crontab", "sudo",  "su",       "busybox", "xterm", "awk",
      "sed",    "cut",    "sort",  "tee",      "xargs",  "powershell", "cmd",  "net",    "type",   "del"};
  size_t begin = content.find_first_not_of(" \t\n");
  if (begin == std::string_view::npos) return false;
  size_t end = content.find_first_of(" \t\n;|&<>", begin);
  std::string_view word = content.substr(begin, end == std::string_view::npos ? end : end - begin);
  if (size_t slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  for (std::string_view c : kCommands) {
    if (common::EqualFoldASCII(word, c)) return true;
  }
  return false;
}

bool hasShellOperator(std::string_view content) {
  return content.find_first_of(";|&<>") != std::string_view::npos || content.find("$(") != std::string_view::npos;
}

bool identCall(const std::vector<phpToken>& t, size_t i) {
  return t[i].Type == phpTokIdent && i + 1 < t.size() && t[i + 1].Type == phpTokLParen;
}

// Included from another host or from a stream the request itself fills: the code is the
// attacker's, whatever the included name looks like.
bool namesRemoteCode(std::string_view path) {
  for (std::string_view scheme : {"http://", "https://", "ftp://", "ftps://", "php://", "data:", "expect://",
                                  "phar://", "zip://", "\\\\"}) {
    if (path.size() >= scheme.size() && common::EqualFoldASCII(path.substr(0, scheme.size()), scheme)) return true;
  }
  return false;
}

bool hasExpressionAfter(const std::vector<phpToken>& t, size_t i) {
  // A label and a colon open an argument list, not an expression: "@include(if: $withImages)" is
  // a GraphQL directive, and an inclusion takes one expression, where no label can stand.
  if (i + 3 < t.size() && t[i + 1].Type == phpTokLParen && t[i + 2].Type == phpTokIdent &&
      t[i + 3].Type == phpTokOther && t[i + 3].Value == ":")
    return false;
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
      case phpTokString:
        if (namesRemoteCode(t[k].Value)) return true;
        break;
      default: break;
    }
  }
  return false;
}

// A variable's element called as a function: $x['a'](...), $x[0][1](...).
bool callsElement(const std::vector<phpToken>& t, size_t i) {
  size_t k = i + 1;
  while (k < t.size() && t[k].Type == phpTokLBracket) {
    int depth = 0;
    for (; k < t.size(); ++k) {
      if (t[k].Type == phpTokLBracket) ++depth;
      if (t[k].Type == phpTokRBracket && --depth == 0) break;
    }
    if (k >= t.size()) return false;
    ++k;
  }
  return k > i + 1 && k < t.size() && t[k].Type == phpTokLParen;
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

// Keywords that PHP lets stand right before another word or value ("echo `id`", "new Foo").
bool isLeadingKeyword(std::string_view word) {
  static constexpr std::string_view kKeywords[] = {
      "echo",  "print",  "return", "new",     "clone",     "include",   "include_once", "require",  "require_once",
      "case",  "throw",  "yield",  "match",   "instanceof", "as",       "and",          "or",       "xor",
      "use",   "function", "fn",   "static",  "global",    "const",     "goto",         "else",     "do",
      "public", "private", "protected", "abstract", "final", "class",   "extends",      "implements", "insteadof"};
  for (std::string_view k : kKeywords) {
    if (common::EqualFoldASCII(word, k)) return true;
  }
  return false;
}

bool isInfixKeyword(std::string_view word) {
  for (std::string_view k : {"and", "or", "xor", "instanceof", "as", "insteadof"}) {
    if (common::EqualFoldASCII(word, k)) return true;
  }
  return false;
}

// Bare words in the parentheses read as prose, not PHP that could run, when two stand side by
// side ("Our system (version 2) was updated") or a word follows the ")" ("Eval (trial) period").
bool argsAreBareWords(const std::vector<phpToken>& t, size_t i) {
  size_t k = i + 2, words = 0;
  for (; k < t.size() && (t[k].Type == phpTokIdent || t[k].Type == phpTokNumber); ++k, ++words) {
    if (t[k].Type == phpTokIdent && isLeadingKeyword(t[k].Value)) return false;
  }
  if (words == 0 || k >= t.size() || t[k].Type != phpTokRParen) return false;
  if (words >= 2) return true;
  return k + 1 < t.size() && t[k + 1].Type == phpTokIdent && !isInfixKeyword(t[k + 1].Value);
}

bool isWordIn(const phpToken& tok, std::initializer_list<std::string_view> words) {
  if (tok.Type != phpTokIdent) return false;
  for (std::string_view w : words) {
    if (common::EqualFoldASCII(tok.Value, w)) return true;
  }
  return false;
}

// Quoted strings stay out of it: a payload with broken quoting ('system('id');') puts strings
// and words side by side without being prose.
bool endsOperand(phpTokenType t) {
  return t == phpTokIdent || t == phpTokNumber || t == phpTokBacktick || t == phpTokRParen || t == phpTokRBracket;
}

bool startsOperand(phpTokenType t) { return t == phpTokIdent || t == phpTokNumber || t == phpTokBacktick; }

bool endsStatement(phpTokenType t) {
  return t == phpTokSemicolon || t == phpTokLBrace || t == phpTokRBrace || t == phpTokOpenTag ||
         t == phpTokShortTag || t == phpTokCloseTag;
}

// How far the statement check looks either way; PHP statements around a payload are short.
constexpr size_t kStatementReach = 32;

// Two words side by side ("run `ls -la` to", "files (`ls`) first", "eval($x) is") make no PHP
// statement, so nothing in it would run: prose, or another language quoting with back-quotes.
bool statementIsProse(const std::vector<phpToken>& t, size_t i) {
  size_t from = i, to = i;
  while (from > 0 && i - from < kStatementReach && !endsStatement(t[from - 1].Type)) --from;
  while (to + 1 < t.size() && to - i < kStatementReach && !endsStatement(t[to + 1].Type)) ++to;
  for (size_t k = from; k < to; ++k) {
    const phpToken& a = t[k];
    const phpToken& b = t[k + 1];
    if (!endsOperand(a.Type) || !startsOperand(b.Type)) continue;
    if ((a.Type == phpTokIdent && isLeadingKeyword(a.Value)) || (b.Type == phpTokIdent && isInfixKeyword(b.Value)))
      continue;
    return true;
  }
  return false;
}

// Where a backtick string stands as a PHP expression, and whether what comes before makes it
// plainly one (an open tag, echo, an assignment to a variable): then even a one-word command runs.
struct BacktickPlace {
  bool expression = false;
  bool plain = false;
};

BacktickPlace backtickPlace(const std::vector<phpToken>& t, size_t i) {
  BacktickPlace place;
  bool before = false;
  if (i == 0) {
    before = true;
  } else {
    const phpToken& p = t[i - 1];
    switch (p.Type) {
      case phpTokOpenTag:
      case phpTokShortTag: before = place.plain = true; break;
      case phpTokSemicolon:
      case phpTokLBrace:
      case phpTokRBrace:
      case phpTokLParen:
      case phpTokComma:
      case phpTokDot:
      case phpTokLBracket:
      case phpTokDoubleArrow: before = true; break;
      case phpTokOperator:
        if (p.Value != "=") {
          before = true;
        } else if (i >= 2 && (t[i - 2].Type == phpTokVariable || t[i - 2].Type == phpTokVarVar ||
                              t[i - 2].Type == phpTokRBracket)) {
          before = place.plain = true;  // "$out = `...`"; "NAME=`...`" is a shell assignment
        }
        break;
      case phpTokIdent:
        if (isWordIn(p, {"echo", "print", "return"})) {
          before = place.plain = true;
        } else {
          before = isWordIn(p, {"and", "or", "xor"});
        }
        break;
      default: break;
    }
  }
  if (!before) return {};
  bool after = true;
  if (i + 1 < t.size()) {
    switch (t[i + 1].Type) {
      case phpTokCloseTag:
      case phpTokSemicolon:
      case phpTokRParen:
      case phpTokComma:
      case phpTokDot:
      case phpTokRBracket:
      case phpTokRBrace:
      case phpTokOperator: break;
      default: after = t[i + 1].Type == phpTokIdent && isInfixKeyword(t[i + 1].Value);
    }
  }
  if (!after || statementIsProse(t, i)) return {};
  place.expression = true;
  return place;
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
    const phpFuncClass* cls = common::IsASCII(tok.Value) ? phpFuncClasses(tok.Value)
                                                 : phpFuncClasses(common::ToLowerUnicode(tok.Value));
    if (cls != nullptr) signal = cls->signal;
    return !signal.empty();
  });
  return signal;
}

namespace {

// PHP 8 evaluates an assertion as an ordinary expression; only a string (run as code before PHP
// 8) or a value the request supplies makes assert() a way in. C, Java and Python asserts pass.
bool assertArgIsCode(const std::vector<phpToken>& t, size_t start) {
  if (start < t.size() && t[start].Type == phpTokString) return true;
  bool code = false;
  scanArgs(t, start, [&](const phpToken& tok) {
    code = tok.Type == phpTokVariable || tok.Type == phpTokVarVar ||
           (tok.Type == phpTokIdent && phpIsDecodingFunc(tok.Value));
    return code;
  });
  return code;
}

}  // namespace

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
          if (!sawTag && (functionCallIsProseReference(t, i) || statementIsProse(t, i))) break;
          if (!sawTag && common::EqualFoldASCII(tok.Value, "assert") && !assertArgIsCode(t, i + 2)) break;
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
        if (phpIncludeWords(tok.Value) && hasExpressionAfter(t, i) && (sawTag || !statementIsProse(t, i)))
          record("dynamic_inclusion", 4, 2.5);
        break;
      }
      case phpTokVariable:
        if (phpSuperglobals(tok.Value)) {
          record("superglobal_access", 3, 1.5);
          sawSuperglobal = true;
        }
        // PHP lets only a keyword stand right before a called variable ("return $f(...)"); Perl's
        // "for my $x (...)" puts a word there.
        if (i > 0 && t[i - 1].Type == phpTokIdent && !isLeadingKeyword(t[i - 1].Value)) break;
        if (i + 1 < t.size() && t[i + 1].Type == phpTokLParen) {
          record("variable_function_call", 4, 2.5);
          // The variable holds a listed name: the call is that function's ($f = 'sys'.'tem'; $f('id')).
          std::string held = common::ToLowerASCII(phpFoldVariableCallee(t, i));
          if (!held.empty() && held != "eval") {
            if (const phpFuncClass* cls = phpFuncClasses(held)) record(cls->signal, cls->confidence, cls->weight);
          }
        } else if (callsElement(t, i)) {
          record("variable_function_call", 4, 2.5);  // $_GET['a']($_GET['b'])
        }
        break;
      case phpTokLParen: {
        // A callee that folds to a listed name is that function's call ("sys"."tem")("id").
        std::string name = common::ToLowerASCII(phpFoldCallee(t, i));
        if (name.empty() || name == "eval") break;  // eval is a language construct, never a callee
        if (const phpFuncClass* folded = phpFuncClasses(name)) record(folded->signal, folded->confidence, folded->weight);
        break;
      }
      case phpTokVarVar:
        record("variable_variable", 3, 1.5);
        sawVarVar = true;
        break;
      case phpTokBacktick: {
        if (tok.Value.empty()) break;
        const BacktickPlace place = backtickPlace(t, i);
        const bool command =
            backtickIsShellLike(tok.Value) && (startsWithCommand(tok.Value) || hasShellOperator(tok.Value));
        if (place.expression && (place.plain || command)) record("backtick_execution", 5, 3.0);
        break;
      }
      default: break;
    }
  }
  if (sawTag && sawSuperglobal) record("php_tag_with_superglobal", 5, 1.0);
  if (sawVarVar && sawSuperglobal) record("user_controlled_var_function", 5, 3.5);
  return out;
}

}  // namespace quarn::analyzers
