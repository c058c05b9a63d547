#pragma once
// The OS-command analyzer's steps, open to its tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analyzers/scheme/scheme.h"
#include "parsers/bash/bash_script.h"

namespace quarn::analyzers {

bool hasShellSpecialChars(std::string_view text);
bool isDangerousShellCommand(std::string_view lowerName);

// The command name of a word as bash reads it, lower-cased, after the last "/"; empty when
// the word names no command that can be known without running anything.
std::string extractCommandName(const parsers::bash::Script& script, TSNode word);

struct CommandName {
  std::string name;         // lower case, after the last "/"
  bool obfuscated = false;  // quotes, escapes, expansions or a glob inside the name
  bool path = false;        // written with a directory ("/bin/cat")
  bool writtenLower = true;  // as written, before lower-casing
  bool dynamic = false;      // computed when the script runs; name holds how the word begins
};
// Quotes and escapes removed, empty expansions dropped, a word cut at $IFS, a glob matched
// against the dangerous names ("/???/c?t" is "cat").
// assigned: the variables the text sets, whose expansion as a command word names a command.
CommandName resolveCommandName(const parsers::bash::Script& script, TSNode word,
                               const std::vector<std::string>& assigned = {});
// Names set by "NAME=" at the start of a word anywhere in a text.
std::vector<std::string> assignedVariables(std::string_view text);

// A simple command as it runs: the command behind any wrapper and what its arguments look like.
struct CommandInfo {
  CommandName name;
  size_t firstArg = 0;   // index in the words of the first argument of the named command
  bool wrapped = false;  // named through busybox, env, timeout and the like
  size_t args = 0;
  size_t proseArgs = 0;  // pieces that read as words of a sentence
  size_t shellArgs = 0;  // options, paths, expansions, file names, addresses
};
CommandInfo describeCommand(const parsers::bash::Script& script, const std::vector<TSNode>& words,
                            const std::vector<std::string>& assigned = {});
bool isCommandWrapper(std::string_view name);
bool isBareInfoCommand(std::string_view name);
bool isArgumentRunner(std::string_view name);
bool isCaseFreeCommand(std::string_view name);

// False only when the tree walk cannot find anything in the text: no redirection, no
// substitution or expansion, no quoting, escape or glob inside a word, and no piece that names
// a dangerous command or a wrapper. The bash parse is skipped then; the verdict is the same.
bool mayHoldShellEvidence(std::string_view text);
// The analysis with the bash parse of every text, for checking that skipping it changes nothing.
CMDSemanticResult analyzeCMDParsingAlways(std::string_view payload, std::string_view method, std::string_view route,
                                          std::string_view location, const CMDSemanticPolicy* policy);
bool isStdinInterpreter(std::string_view name);
// Literal text, single-quoted contents and the literal text inside double quotes.
std::string wordToString(const parsers::bash::Script& script, TSNode word);
std::string argsToString(const parsers::bash::Script& script, const std::vector<TSNode>& words);

bool isReverseShellArgs(std::string_view name, std::string_view args);
bool isEncodedExecArgs(std::string_view name, std::string_view args);

CMDSemanticEvidence newCMDEvidence(std::string_view signal, double confidence, double weight,
                                   std::string_view location, std::string_view context);
std::vector<CMDSemanticEvidence> collapseCMDEvidence(std::vector<CMDSemanticEvidence> evidence);
ResolvedThresholds resolveCMDThresholds(const CMDSemanticPolicy& policy, std::string_view method,
                                        std::string_view route);
double resolveCMDRiskMultiplier(const CMDSemanticPolicy& policy, std::string_view method);
std::string_view cmdSeverityFromScore(double score, double blockThreshold);

// The tree walk of one call. Records share the location and the trimmed text as context.
class cmdEvidenceVisitor {
 public:
  // afterSeparator: the script followed a separator cut from the text (";id", "| sleep 5"), so
  // its first command is no sentence's first word.
  cmdEvidenceVisitor(const parsers::bash::Script& script, std::string_view location, std::string_view raw,
                     bool afterSeparator = false);

  // Whether the structure of a probe counts whatever its commands: a text that breaks out with a
  // separator, or a line or three of shell without a sentence in it. Longer scripts and prose
  // around a snippet are judged by the commands they run.
  bool ProbesStructure() const { return probes_; }

  // Walks every node of the script in depth-first order.
  void Walk();
  // Records what the node shows; false once the walk should go no further.
  bool visit(size_t index);
  // True when a dangerous command occurs anywhere in the subtree of node index.
  bool containsDangerousCommand(size_t index) const;

  std::vector<CMDSemanticEvidence> evidence;
  std::string location;
  std::string_view raw;

 private:
  void record(std::string_view signal, double confidence, double weight);

  // Whether the simple command at node index runs a dangerous command as written, rather
  // than being a sentence that begins with a command's name ("find a restaurant (cheap)").
  bool runsDangerousCommand(size_t index, const CommandInfo& info, bool leading, bool inDollar) const;

  // A sentence whose back-quoted words are code spans, each one plain command: nothing runs.
  bool isCodeSpanInSentence(size_t index, const std::vector<TSNode>& words, const CommandInfo& info) const;

  // A command substitution written as $( ) around a command of any kind.
  bool substitutesCommand(size_t index) const;

  const parsers::bash::Script& script_;
  bool afterSeparator_ = false;
  bool probes_ = false;
  size_t firstTopCommand_ = SIZE_MAX;  // the first command outside substitutions and subshells
  // dangerousBefore_[i]: dangerous simple commands among nodes [0, i)
  std::vector<uint32_t> dangerousBefore_;
  std::vector<std::string> names_;  // dangerous command name per simple-command node, else empty
  std::vector<std::string> args_;   // its arguments, for the reverse-shell and decoding tests
};

// A User-Agent's grammar: products ("name/version") and parenthesised comments, the first a
// product with a version, and nothing in it that a shell would expand, quote or redirect. The
// ";" between a comment's items ("(MTK; Opera Mini/4.2; U; id)") chains no command: a comment
// after a word is no subshell in any shell.
bool readsAsProductList(std::string_view text);

// What remains of a text for the tree walk once the break-out around an injected fragment is cut:
// a quote that closes the surrounding context and the separators after it ("'; id" is "id"),
// and, when the whole text does not parse, what closes the rest of the original command at its
// end (a quote, "#", "//", a dangling "|" or their escapes).
struct ShellFragment {
  std::string_view text;
  bool afterSeparator = false;
};
ShellFragment leadingBreakout(std::string_view text);
// "() {" at the start: the form in which bash imports a function from an environment variable, and
// after whose body a vulnerable bash runs any command (a header passed to a CGI script).
bool importsFunction(std::string_view text);
std::string_view withoutTrailingCloser(std::string_view text);
// The text with the inside of every $(( )) made a plain number of the same length, so that the
// expansion parses whatever it computes.
std::string withNeutralArithmetic(std::string_view text);

// False only when no fallback row can match: each needs one of a few bytes or words.
bool fallbackRowsMayMatch(std::string_view text);
// Up to 16 records from the fallback rows.
std::vector<CMDSemanticEvidence> collectCMDFallbackEvidence(std::string_view text, std::string_view location);

}  // namespace quarn::analyzers
