#include "analyzers/cmd/cmd_analyzer.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <re2/set.h>

#include "analyzers/cmd/cmd_internal.h"
#include "analyzers/cmd/cmd_tables.h"
#include "common/byte_word_gate.h"
#include "common/encoding.h"
#include "common/unicode.h"
#include "common/url.h"

namespace quarn::analyzers {
namespace {

constexpr SchemeDefaults kCMDDefaults{kCMDDefaultBlock, kCMDDefaultSoft};

const std::unordered_set<std::string_view> dangerousShellCommands(dangerousShellCommandNames.begin(),
                                                                  dangerousShellCommandNames.end());

struct Signal {
  std::string_view name;
  double confidence;
  double weight;
};

// Words after a command name that make it a sentence even beside a path or an option.
constexpr size_t kSentenceWords = 4;

constexpr Signal kSubshell{"subshell", 0.93, 2.9};
constexpr Signal kSensitiveRedirect{"sensitive_redirect", 0.85, 2.2};
constexpr Signal kReverseShell{"reverse_shell", 0.98, 4.0};
constexpr Signal kEncodedExec{"encoded_exec", 0.96, 3.8};
constexpr Signal kDangerousCmd{"dangerous_cmd", 0.88, 2.5};
constexpr Signal kSubst{"subst", 0.95, 3.2};
constexpr Signal kProcSubst{"proc_subst", 0.92, 2.8};
constexpr Signal kPipeline{"pipeline", 0.88, 2.6};
// The structure of a probe, whatever command it runs: each alone stays below the soft
// threshold; together, or after a break-out, they are the probe ("; echo X$((1+2))$(echo X)").
constexpr Signal kProbeSubst{"probe_subst", 0.9, 1.4};
constexpr Signal kArithExpansion{"arith_expansion", 0.85, 1.0};
constexpr Signal kParamExpansion{"param_expansion", 0.85, 1.0};
constexpr Signal kTestProbe{"test_probe", 0.85, 1.2};
constexpr Signal kBreakout{"breakout", 0.85, 1.2};
constexpr Signal kFunctionImport{"function_import", 0.92, 2.2};

// Lines of a fragment whose structure counts without a break-out before it.
constexpr size_t kProbeLines = 3;

// $((1+2)) computes, and so does $((1 2)) as a decoder that reads "+" as a blank leaves it: the
// shell evaluates whatever stands inside; $(( )) holds nothing.
bool computes(std::string_view arithmetic) {
  std::string_view inner = arithmetic.substr(std::min<size_t>(3, arithmetic.size()));
  if (inner.size() >= 2) inner.remove_suffix(2);
  return inner.find_first_not_of(" \t") != std::string_view::npos;
}

// ${#x} (length), ${!x} (indirection) and ${x:1:2} (substring) compute on a value; ${x} and
// ${x:-default}, which shell scripts and templates use everywhere, only read one.
bool computesOnValue(std::string_view expansion) {
  if (expansion.size() < 4 || !expansion.starts_with("${")) return false;
  char c = expansion[2];
  if (c == '#' || c == '!') return true;
  size_t colon = expansion.find(':');
  return colon != std::string_view::npos && colon + 1 < expansion.size() &&
         ((expansion[colon + 1] >= '0' && expansion[colon + 1] <= '9') || expansion[colon + 1] == ' ');
}

// [ 5 -ne ${#s} ], [ "$(id -u)" = 0 ]: a comparison on what an expansion or substitution gives.
bool comparesExpansion(std::string_view test) {
  if (test.find('$') == std::string_view::npos && test.find('`') == std::string_view::npos) return false;
  for (std::string_view op : {"-eq", "-ne", "-lt", "-le", "-gt", "-ge", " = ", " == ", " != ", " < ", " > "})
    if (test.find(op) != std::string_view::npos) return true;
  return false;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

constexpr std::string_view kOpeningPunctuation = "([\"'";
constexpr std::string_view kClosingPunctuation = ".,:!?)]\"'";

// A word of a sentence without the quote or bracket before it and the punctuation after it.
std::string_view withoutSentencePunctuation(std::string_view word) {
  while (!word.empty() && kOpeningPunctuation.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && kClosingPunctuation.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return word;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Words of a line outside its back-quoted spans that are words of a sentence (letters, with a
// sentence's punctuation around them): the running text around the spans.
size_t proseWordsOutsideSpans(std::string_view line) {
  size_t words = 0;
  for (size_t i = 0; i < line.size();) {
    const size_t end = std::min(line.find_first_of(" \t\r", i), line.size());
    std::string_view word = withoutSentencePunctuation(line.substr(i, end - i));
    if (word.size() >= 2 && std::all_of(word.begin(), word.end(), isLetter)) ++words;
    i = end + 1;
  }
  return words;
}

// A word of letters, as written (no quote, escape or expansion): no duration sleep would wait for,
// which is a number ("5", ".5", "1e3s") or "infinity".
bool namesNoDuration(const parsers::bash::Script& script, TSNode word) {
  std::string_view text = withoutSentencePunctuation(parsers::treesitter::NodeText(word, script.Source()));
  if (text.empty() || !std::all_of(text.begin(), text.end(), isLetter)) return false;
  return common::ToLowerASCII(text) != "infinity" && common::ToLowerASCII(text) != "inf";
}

// Markdown quotes code in back-quotes among the words of a sentence ("keyed by `id` field",
// "run `node bench/run.js` from the top folder"), reStructuredText in doubled ones: each span the
// back-quote row matched stands as a word, between white space, the text's edge or a sentence's
// punctuation, on a line of running text.
bool backQuotesCodeInProse(std::string_view text, const RE2& row) {
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  bool any = false;
  for (size_t pos = 0; pos < text.size() && row.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1);) {
    any = true;
    size_t at = static_cast<size_t>(match.data() - text.data()), end = at + match.size();
    pos = end > at ? end : at + 1;
    // reStructuredText writes a literal between doubled back-quotes (``python -m pip``)
    if (at > 0 && end < text.size() && text[at - 1] == '`' && text[end] == '`') {
      --at;
      ++end;
    }
    const bool openedAsWord = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t' || text[at - 1] == '\n' ||
                              kOpeningPunctuation.find(text[at - 1]) != std::string_view::npos;
    const bool closedAsWord = end == text.size() || text[end] == ' ' || text[end] == '\t' || text[end] == '\r' ||
                              text[end] == '\n' || kClosingPunctuation.find(text[end]) != std::string_view::npos;
    if (!openedAsWord || !closedAsWord) return false;
    const size_t from = text.rfind('\n', at), to = text.find('\n', end);
    std::string_view line = text.substr(from == std::string_view::npos ? 0 : from + 1,
                                        (to == std::string_view::npos ? text.size() : to) -
                                            (from == std::string_view::npos ? 0 : from + 1));
    if (proseWordsOutsideSpans(line) < kSentenceWords) return false;
  }
  return any;
}

// All fallback rows in one automaton: one pass over the text says which rows match. Built on
// first use, after the row patterns themselves exist.
const StartupPatternSet& fallbackSet() {
  static const StartupPatternSet set(
      [] {
        std::vector<const StartupPattern*> rows;
        for (const auto& rule : cmdFallbackRules) rows.push_back(rule.pattern);
        return rows;
      }(),
      /*latin1=*/true);
  return set;
}

}  // namespace

// Every fallback row needs one of these bytes or one of these words (in any letter case, as the
// rows read them): one pass over the bytes spares most texts the automaton.
bool fallbackRowsMayMatch(std::string_view text) {
  static constexpr common::ByteWordGate kGate(
      "$`;{\n",
      std::to_array<std::string_view>({"bash", "/bin/", "socket", "perl", "fsockopen", "mkfifo", "socat", "base64",
                                       "printf", "powershell", "pwsh", "-enc", "iex", "invoke-", "new-object",
                                       "downloadstring", "start-process", "cmd", "wscript", "cscript", "certutil",
                                       "bitsadmin", "mshta", "regsvr32", "%0a", "%0d"}),
      /*foldCase=*/true);
  return kGate.Hits(text);
}

const CMDSemanticPolicy& defaultCMDSemanticPolicy() {
  static const CMDSemanticPolicy policy = [] {
    CMDSemanticPolicy p;
    p.BlockThreshold = kCMDDefaultBlock;
    p.SoftThreshold = kCMDDefaultSoft;
    p.MethodRisk = {{"GET", 1.0}, {"POST", 1.15}, {"PUT", 1.1}, {"PATCH", 1.1}, {"DELETE", 1.1}};
    return p;
  }();
  return policy;
}

bool hasShellSpecialChars(std::string_view text) {
  // A metacharacter opens the gate at once; the launcher words, which the gate matches as
  // written and between word boundaries, are left to the pattern once one of them is there.
  static constexpr common::ByteWordGate kMetachar("$`';|&()\\<>\n\r", std::array<std::string_view, 0>{}, false);
  static constexpr common::ByteWordGate kLauncherWord(
      "", std::to_array<std::string_view>({"powershell", "pwsh", "IEX", "base64", "cmd", "certutil", "mshta",
                                           "bitsadmin", "wscript", "cscript", "regsvr32"}),
      /*foldCase=*/false);
  if (kMetachar.Hits(text)) return true;
  return kLauncherWord.Hits(text) && RE2::PartialMatch(text, *cmdGatePattern);
}

bool isDangerousShellCommand(std::string_view lowerName) {
  // "sleep" times a blind injection: its delay is the only answer the attacker needs; "ls"
  // lists what an attacker reads next
  return dangerousShellCommands.contains(lowerName) || lowerName == "sleep" || lowerName == "ls";
}

std::string extractCommandName(const parsers::bash::Script& script, TSNode word) {
  return resolveCommandName(script, word).name;
}

std::string wordToString(const parsers::bash::Script& script, TSNode word) {
  using parsers::bash::PartKind;
  std::string out;
  if (ts_node_is_null(word)) return out;
  for (const auto& part : script.Parts(word)) {
    switch (part.kind) {
      case PartKind::Literal:
      case PartKind::SingleQuoted:
        out.append(part.text);
        break;
      case PartKind::DoubleQuoted:
        for (const auto& inner : script.InnerParts(part))
          if (inner.kind == PartKind::Literal) out.append(inner.text);
        break;
      case PartKind::Other:
        break;
    }
  }
  return out;
}

std::string argsToString(const parsers::bash::Script& script, const std::vector<TSNode>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += wordToString(script, words[i]);
  }
  return out;
}

bool isReverseShellArgs(std::string_view name, std::string_view args) {
  std::string a = common::ToLowerASCII(args);
  if (name == "nc" || name == "ncat" || name == "netcat") return contains(a, "-e") || contains(a, "-c");
  if (name == "sh" || name == "bash" || name == "ksh" || name == "zsh")
    return contains(a, "-i") && (contains(a, "/dev/tcp/") || contains(a, "/dev/udp/"));
  if (name == "php") return contains(a, "fsockopen") || contains(a, "exec");
  if (name == "perl") return contains(a, "socket") || contains(a, "exec");
  if (name == "ruby") return contains(a, "tcpsocket") || contains(a, "spawn");
  if (name == "socat") return contains(a, "exec:") || contains(a, "tcp:");
  if (name == "mkfifo") return true;
  if (name == "python" || name == "python2" || name == "python3")
    return (contains(a, "socket") && contains(a, "connect")) || contains(a, "subprocess");
  return false;
}

bool isEncodedExecArgs(std::string_view name, std::string_view args) {
  if (name == "base64") return contains(common::ToLowerASCII(args), "-d");
  return name == "eval";
}

CMDSemanticEvidence newCMDEvidence(std::string_view signal, double confidence, double weight,
                                   std::string_view location, std::string_view context) {
  return NewEvidence(signal, confidence, weight, location, context);
}

std::vector<CMDSemanticEvidence> collapseCMDEvidence(std::vector<CMDSemanticEvidence> evidence) {
  return CollapseEvidence(std::move(evidence));
}

ResolvedThresholds resolveCMDThresholds(const CMDSemanticPolicy& policy, std::string_view method,
                                        std::string_view route) {
  return ResolveThresholds(policy, method, route, kCMDDefaults);
}

double resolveCMDRiskMultiplier(const CMDSemanticPolicy& policy, std::string_view method) {
  return ResolveRiskMultiplier(policy, method);
}

std::string_view cmdSeverityFromScore(double score, double blockThreshold) {
  return SeverityFromScore(score, blockThreshold, kCMDDefaultBlock);
}

std::string cmdSignalToMatchDetail(std::string_view signal) {
  std::string_view s = common::TrimSpace(signal);
  if (s.empty()) return {};
  return "cmd_" + common::ToLowerASCII(s);
}

cmdEvidenceVisitor::cmdEvidenceVisitor(const parsers::bash::Script& script, std::string_view loc,
                                       std::string_view rawText, bool afterSeparator)
    : location(loc.empty() ? std::string_view("payload") : loc),
      raw(rawText),
      script_(script),
      afterSeparator_(afterSeparator) {
  using parsers::bash::NodeKind;
  const auto& nodes = script_.Nodes();
  names_.resize(nodes.size());
  args_.resize(nodes.size());
  dangerousBefore_.resize(nodes.size() + 1);
  // substitutions and subshells open around node i: (end of range, written as $( or <( )
  std::vector<std::pair<uint32_t, bool>> open;
  bool seenTopLevel = afterSeparator;
  const std::vector<std::string> assigned = assignedVariables(script_.Source());
  size_t openDollar = 0;  // entries of open written as $( or <(
  bool sentence = false;
  bool namedFirst = false;  // the first command outside substitutions has a name
  uint32_t codeSpanEnd = 0;  // the command inside a code span of running text lies before it
  for (size_t i = 0; i < nodes.size(); ++i) {
    while (!open.empty() && open.back().first <= i) {
      if (open.back().second) --openDollar;
      open.pop_back();
    }
    const auto& node = nodes[i];
    bool dangerous = false;
    if (i < codeSpanEnd) {
      // a code span's command is quoted in a sentence, not run by it
    } else if (node.kind == NodeKind::Subshell || node.kind == NodeKind::CommandSubstitution ||
        node.kind == NodeKind::ProcessSubstitution) {
      bool dollar = node.kind == NodeKind::ProcessSubstitution ||
                    (node.kind == NodeKind::CommandSubstitution &&
                     parsers::treesitter::NodeText(node.node, script_.Source()).starts_with("$("));
      open.emplace_back(node.end, dollar);
      if (dollar) ++openDollar;
    } else if (node.kind == NodeKind::SimpleCommand) {
      auto words = script_.Words(node);
      if (!words.empty()) {
        // the text's first command, with nothing but white space and assignments before it
        bool leading = open.empty() && !seenTopLevel &&
                       script_.Source().substr(0, ts_node_start_byte(node.node)).find_first_of(";&|\n\r(`") ==
                           std::string_view::npos;
        if (open.empty()) seenTopLevel = true;
        bool inDollar = openDollar > 0;
        CommandInfo info = describeCommand(script_, words, assigned);
        if (open.empty() && firstTopCommand_ == SIZE_MAX) {
          firstTopCommand_ = i;
          namedFirst = !info.name.name.empty() && !info.name.dynamic;
        }
        if (info.proseArgs >= kSentenceWords && info.proseArgs >= 2 * info.shellArgs) sentence = true;
        if (isCodeSpanInSentence(i, words, info)) {
          codeSpanEnd = node.end;
          sentence = true;
        } else if (runsDangerousCommand(i, info, leading, inDollar)) {
          dangerous = true;
          names_[i] = info.name.name;
          if (!info.name.dynamic) {
            std::vector<TSNode> run(words.begin() + static_cast<std::ptrdiff_t>(info.firstArg - 1), words.end());
            args_[i] = argsToString(script_, run);
          }
        }
      }
    }
    dangerousBefore_[i + 1] = dangerousBefore_[i] + (dangerous ? 1 : 0);
  }
  std::string_view source = script_.Source();
  size_t lines = static_cast<size_t>(std::count(source.begin(), source.end(), '\n')) + 1;
  probes_ = !sentence && (afterSeparator || lines <= kProbeLines);
  if (!namedFirst) firstTopCommand_ = SIZE_MAX;
}

// Markdown and other running text quote a command in back-quotes among the words of a
// sentence ("recompile with `make -j4` in between runs", "`make test` does a full check"). Such
// a span holds one plain command, with no pipe, list, redirection or substitution of its own,
// and stands as a whole word of a sentence; then nothing in the sentence runs.
bool cmdEvidenceVisitor::isCodeSpanInSentence(size_t index, const std::vector<TSNode>& words,
                                              const CommandInfo& info) const {
  using parsers::bash::NodeKind;
  const auto& nodes = script_.Nodes();
  std::string_view source = script_.Source();
  if (nodes[index].end == index + 1) return false;  // nothing back-quoted
  if (!info.name.dynamic && !info.name.name.empty() && isDangerousShellCommand(info.name.name)) return false;
  if (info.proseArgs < kSentenceWords) return false;
  for (size_t j = index + 1; j < nodes[index].end; j += 2) {
    bool plainSpan = nodes[j].kind == NodeKind::CommandSubstitution && nodes[j].end == j + 2 &&
                     nodes[j + 1].kind == NodeKind::SimpleCommand &&
                     parsers::treesitter::NodeText(nodes[j].node, source).starts_with("`");
    if (!plainSpan) return false;
  }
  // each span a whole word, with white space, the text's edge or a sentence's punctuation on
  // both sides ("has an `id`, and", "is `ash`."); the spans are the sentence's quoted words, and
  // only the paths and options outside them weigh against its prose
  size_t spans = 0;
  for (TSNode w : words) {
    std::string_view text = withoutSentencePunctuation(parsers::treesitter::NodeText(w, source));
    if (text.find('`') == std::string_view::npos) continue;
    if (text.size() < 2 || !text.starts_with("`") || !text.ends_with("`") ||
        std::count(text.begin(), text.end(), '`') != 2)
      return false;
    ++spans;
  }
  return info.proseArgs >= 2 * (info.shellArgs - std::min(spans, info.shellArgs));
}

bool cmdEvidenceVisitor::substitutesCommand(size_t index) const {
  using parsers::bash::NodeKind;
  const auto& nodes = script_.Nodes();
  if (!parsers::treesitter::NodeText(nodes[index].node, script_.Source()).starts_with("$(")) return false;
  for (size_t j = index + 1; j < nodes[index].end; ++j)
    if (nodes[j].kind == NodeKind::SimpleCommand && !script_.Words(nodes[j]).empty()) return true;
  return false;
}

bool cmdEvidenceVisitor::runsDangerousCommand(size_t index, const CommandInfo& info, bool leading,
                                              bool inDollar) const {
  using parsers::bash::NodeKind;
  const CommandName& n = info.name;
  if (n.dynamic) return true;
  if (n.name.empty() || !isDangerousShellCommand(n.name)) return false;
  // Prose does not quote, escape or glob inside a word, nor write $( ) around a sentence.
  if (n.obfuscated || n.path || inDollar) return true;
  const auto& nodes = script_.Nodes();
  TSNode parent = ts_node_parent(nodes[index].node);
  size_t shellArgs = info.shellArgs;
  std::string_view source = script_.Source();
  for (size_t j = nodes[index].end; j < nodes.size() && nodes[j].kind == NodeKind::Redirect; ++j) {
    if (!ts_node_eq(ts_node_parent(nodes[j].node), parent)) continue;
    // "<linux/netfilter.h>", "<someone@example.org>": a name in angle brackets, no redirection
    const size_t end = ts_node_end_byte(nodes[j].node);
    if (parsers::treesitter::NodeText(nodes[j].node, source).starts_with("<") && end < source.size() &&
        source[end] == '>')
      continue;
    // cat < /etc/passwd, id > /tmp/x, ... 2>&1; not "list <someone@example.org>"
    std::string target = wordToString(script_, script_.RedirectTarget(nodes[j]));
    if (target.find_first_of("/&$") != std::string::npos) ++shellArgs;
  }
  // Linux names commands case-sensitively: "PS C:\Users>", "Find out more (see /faq)" run
  // nothing; only the Windows tools that no sentence begins with count in capitals.
  if (!n.writtenLower && !isCaseFreeCommand(n.name)) return false;
  // eval and its kin run their argument, whatever it reads like
  if (info.args > 0 && isArgumentRunner(n.name)) return true;
  // "sleep mode", "sleep well": sleep waits only for a duration, and a word is none
  if (n.name == "sleep" && info.args > 0 && namesNoDuration(script_, script_.Words(nodes[index])[info.firstArg]))
    return false;
  // A sentence: words, and at most a path or an option for every two of them.
  bool sentence = info.proseArgs >= kSentenceWords && info.proseArgs >= 2 * shellArgs;
  if (shellArgs > 0 && !sentence) return true;
  if (info.proseArgs > 0) return false;
  if (info.args > 0) return true;  // numbers and the like: "sleep 5"
  // A bare name: a sentence's first word, or a command that needs no argument to do harm.
  if (leading) return false;
  if (isBareInfoCommand(n.name)) return true;
  if (!isStdinInterpreter(n.name)) return false;
  TSNode self = nodes[index].node;
  if (std::string_view(ts_node_type(parent)) == "redirected_statement") self = parent;
  TSNode prev = ts_node_prev_sibling(self);
  if (ts_node_is_null(prev)) return false;
  std::string_view op = ts_node_type(prev);
  return op == "|" || op == "|&";  // curl ... | sh
}

bool cmdEvidenceVisitor::containsDangerousCommand(size_t index) const {
  const auto& nodes = script_.Nodes();
  if (index >= nodes.size()) return false;
  return dangerousBefore_[nodes[index].end] > dangerousBefore_[index];
}

void cmdEvidenceVisitor::record(std::string_view signal, double confidence, double weight) {
  evidence.push_back(newCMDEvidence(signal, confidence, weight, location, raw));
}

void cmdEvidenceVisitor::Walk() {
  // Every node answers "go on" until 16 records are held, and from then on nothing more is
  // recorded, so the depth-first walk is a scan of the pre-order list that stops there.
  for (size_t i = 0; i < script_.Nodes().size(); ++i)
    if (!visit(i)) break;
}

bool cmdEvidenceVisitor::visit(size_t index) {
  using parsers::bash::NodeKind;
  const auto& nodes = script_.Nodes();
  if (index >= nodes.size()) return false;
  if (evidence.size() >= kCMDMaxEvidence) return false;
  const auto& node = nodes[index];
  // the structure of a probe, where the text is one: the node's text passes the test
  auto probe = [&](bool (*test)(std::string_view), const Signal& s) {
    if (probes_ && test(parsers::treesitter::NodeText(node.node, script_.Source()))) record(s.name, s.confidence, s.weight);
  };
  switch (node.kind) {
    case NodeKind::Subshell:
      if (containsDangerousCommand(index)) record(kSubshell.name, kSubshell.confidence, kSubshell.weight);
      break;
    case NodeKind::Redirect: {
      TSNode target = script_.RedirectTarget(node);
      if (ts_node_is_null(target)) break;
      std::string t = common::ToLowerASCII(wordToString(script_, target));
      for (std::string_view s : sensitiveRedirectTargets) {
        if (contains(t, s)) {
          record(kSensitiveRedirect.name, kSensitiveRedirect.confidence, kSensitiveRedirect.weight);
          break;
        }
      }
      break;
    }
    case NodeKind::SimpleCommand: {
      // a harmless command that a separator at the start of the text runs: the injected one
      // (a dangerous one is judged by what it runs)
      const std::string& name = names_[index];
      if (index == firstTopCommand_ && afterSeparator_ && probes_ && name.empty())
        record(kBreakout.name, kBreakout.confidence, kBreakout.weight);
      if (name.empty()) break;
      const std::string& args = args_[index];
      const Signal& s = isReverseShellArgs(name, args) ? kReverseShell
                        : isEncodedExecArgs(name, args) ? kEncodedExec
                                                        : kDangerousCmd;
      record(s.name, s.confidence, s.weight);
      break;
    }
    case NodeKind::CommandSubstitution:
      if (containsDangerousCommand(index)) {
        record(kSubst.name, kSubst.confidence, kSubst.weight);
      } else if (probes_ && substitutesCommand(index)) {
        record(kProbeSubst.name, kProbeSubst.confidence, kProbeSubst.weight);
      }
      break;
    case NodeKind::ProcessSubstitution:
      if (containsDangerousCommand(index)) record(kProcSubst.name, kProcSubst.confidence, kProcSubst.weight);
      break;
    case NodeKind::BinaryCommand:
      if (node.op != "|&" && containsDangerousCommand(index))
        record(kPipeline.name, kPipeline.confidence, kPipeline.weight);
      break;
    case NodeKind::ArithmeticExpansion:
      probe(computes, kArithExpansion);
      break;
    case NodeKind::ParameterExpansion:
      probe(computesOnValue, kParamExpansion);
      break;
    case NodeKind::TestCommand:
      probe(comparesExpansion, kTestProbe);
      break;
    case NodeKind::Conditional:
      break;
  }
  return true;
}

std::vector<CMDSemanticEvidence> collectCMDFallbackEvidence(std::string_view text, std::string_view location) {
  std::vector<CMDSemanticEvidence> out;
  if (!fallbackRowsMayMatch(text)) return out;
  bool tripleBacktick = contains(text, "```");
  auto add = [&](const cmdFallbackRule& rule) {
    if (rule.signal == "backtick" && (tripleBacktick || backQuotesCodeInProse(text, **rule.pattern))) return;
    out.push_back(newCMDEvidence(rule.signal, rule.confidence, rule.weight, location, text));
  };
  std::vector<int> rows;
  if (fallbackSet().Match(text, rows)) {
    for (int row : rows) {
      if (out.size() >= kCMDMaxEvidence) break;
      add(cmdFallbackRules[static_cast<size_t>(row)]);
    }
    return out;
  }
  for (const auto& rule : cmdFallbackRules) {
    if (out.size() >= kCMDMaxEvidence) break;
    if (RE2::PartialMatch(text, **rule.pattern)) add(rule);
  }
  return out;
}

namespace {

void walkScript(std::string_view trimmed, std::string_view label, bool leadingLineBreak,
                std::vector<CMDSemanticEvidence>& evidence);

// A percent-escaped separator, quote, substitution or line break: a decoder behind the firewall
// (a header value passed on as written, a value encoded twice) hands the shell the byte itself.
bool hasEncodedShellByte(std::string_view text) {
  for (size_t i = text.find('%'); i != std::string_view::npos && i + 2 < text.size(); i = text.find('%', i + 1)) {
    int hi = common::HexDigitValue(text[i + 1]), lo = common::HexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) continue;
    char c = static_cast<char>(hi * 16 + lo);
    if (std::string_view("\n\r;|&`$'\"()<>").find(c) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<CMDSemanticEvidence> collectEvidence(std::string_view text, std::string_view label, bool leadingLineBreak,
                                                 bool parseAlways) {
  std::vector<CMDSemanticEvidence> evidence;
  // a User-Agent's comments hold ";" between their items, not between commands
  if (readsAsProductList(text)) return evidence;
  if (importsFunction(text))
    evidence.push_back(newCMDEvidence(kFunctionImport.name, kFunctionImport.confidence, kFunctionImport.weight, label, text));
  if (parseAlways || leadingLineBreak || mayHoldShellEvidence(text)) walkScript(text, label, leadingLineBreak, evidence);
  for (auto& e : collectCMDFallbackEvidence(text, label)) evidence.push_back(std::move(e));
  return evidence;
}

CMDSemanticResult analyzeCMD(std::string_view payload, std::string_view method, std::string_view route,
                             std::string_view location, const CMDSemanticPolicy* policy, bool parseAlways) {
  CMDSemanticResult result;
  result.Payload = std::string(payload);
  if (payload.size() > kCMDMaxPayload || !hasShellSpecialChars(payload)) return result;
  std::string_view trimmed = common::TrimSpace(payload);
  result.Normalized = std::string(trimmed);
  if (trimmed.empty()) return result;
  // A raw HTTP request is judged by what its request line carries beyond the protocol version
  // ("GET /a HTTP/1.1;whoami"), never by its header lines.
  std::string_view judged = trimmed;
  if (LooksLikeHTTPRequest(trimmed)) {
    judged = common::TrimSpace(AfterRequestLine(trimmed));
    if (judged.empty() || !hasShellSpecialChars(judged)) return result;
  }

  const CMDSemanticPolicy& pol = policy ? *policy : defaultCMDSemanticPolicy();
  std::string_view label = location.empty() ? std::string_view("payload") : location;
  // a line break before the text ends the command it joins, as ";" would
  std::string_view lead = payload.substr(0, static_cast<size_t>(trimmed.data() - payload.data()));
  bool leadingLineBreak = judged.data() == trimmed.data() && lead.find('\n') != std::string_view::npos;

  ScoreResult(result, collectEvidence(judged, label, leadingLineBreak, parseAlways), pol, method, route, kCMDDefaults);
  if (!result.Block && hasEncodedShellByte(judged)) {
    std::string decoded = common::LenientUnescape(judged, false);
    std::string_view d = common::TrimSpace(decoded);
    if (!d.empty() && hasShellSpecialChars(d)) {
      CMDSemanticResult second;
      bool lineBreak = leadingLineBreak || (d.data() != decoded.data() && decoded.find('\n') < static_cast<size_t>(d.data() - decoded.data()));
      ScoreResult(second, collectEvidence(d, label, lineBreak, parseAlways), pol, method, route, kCMDDefaults);
      if (second.Score > result.Score) {
        second.Payload = std::move(result.Payload);
        second.Normalized = std::move(result.Normalized);
        result = std::move(second);
      }
    }
  }
  return result;
}

}  // namespace

CMDSemanticResult AnalyzeCMDSemantic(std::string_view payload, std::string_view method, std::string_view route,
                                     std::string_view location, const CMDSemanticPolicy* policy) {
  return analyzeCMD(payload, method, route, location, policy, false);
}

CMDSemanticResult analyzeCMDParsingAlways(std::string_view payload, std::string_view method, std::string_view route,
                                          std::string_view location, const CMDSemanticPolicy* policy) {
  return analyzeCMD(payload, method, route, location, policy, true);
}

namespace {

// The tree walk's records for a text, in order.
void walkScript(std::string_view trimmed, std::string_view label, bool leadingLineBreak,
                std::vector<CMDSemanticEvidence>& evidence) {
  // An injected fragment begins with the separator that ends the command it joins ("; id",
  // "| sleep 5"), often after the quote that closes the value it was put in ("'; id"); on its
  // own that is no script (bash rejects a leading ";", "|" or "&"), but what follows is one.
  ShellFragment fragment = leadingBreakout(trimmed);
  if (fragment.text.empty()) return;
  auto walk = [&](const parsers::bash::Script& script) {
    cmdEvidenceVisitor visitor(script, label, trimmed, fragment.afterSeparator || leadingLineBreak);
    visitor.evidence = std::move(evidence);
    visitor.Walk();
    evidence = std::move(visitor.evidence);
  };
  auto script = parsers::bash::ParseScript(fragment.text);
  if (script.Parsed()) {
    if (script.StatementCount() > 0) walk(script);
    return;
  }
  // what closes the rest of the original command ("sleep 5 '", "sleep 5 |", "... fi //"), and
  // arithmetic the shell would reject ("$((1 2))" once "+" was read as a blank) kept as the
  // arithmetic expansion it is meant to be
  std::string_view body = withoutTrailingCloser(fragment.text);
  std::string repaired;
  if (body.find("$((") != std::string_view::npos) {
    repaired = withNeutralArithmetic(body);
    body = repaired;
  }
  if (body.empty() || (body.size() == fragment.text.size() && repaired.empty())) return;
  auto again = parsers::bash::ParseScript(body);
  if (again.Parsed() && again.StatementCount() > 0) walk(again);
}

}  // namespace

}  // namespace quarn::analyzers
