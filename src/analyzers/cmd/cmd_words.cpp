// How bash reads a command word and its arguments: the name left once quotes, escapes and
// empty expansions are removed, names hidden behind a glob or a multi-call wrapper, and
// whether the arguments read as shell arguments or as a sentence.
#include <fnmatch.h>

#include <algorithm>
#include <array>

#include "analyzers/cmd/cmd_internal.h"
#include "analyzers/cmd/cmd_tables.h"
#include "common/encoding.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

using parsers::bash::PartKind;
using parsers::bash::WordPart;

// Byte classes, looked up once per byte instead of searched for in a list of characters.
enum ByteClass : uint8_t {
  kWordBreak = 1,   // ends a word outside quotes
  kSeparator = 2,   // ends a command: the next word is in command position
  kPlainByte = 4,   // bash reads it literally inside a word
  kGlobByte = 8,    // ? * [
  kNameByte = 16,   // may be part of a command's name
};

constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  auto mark = [&](std::string_view bytes, uint8_t cls) {
    for (char c : bytes) t[static_cast<unsigned char>(c)] |= cls;
  };
  mark(" \t\r\n;&|()<>", kWordBreak);
  mark(";&|()\n\r", kSeparator);
  mark("/._-+=?*,:@%", kPlainByte);
  mark("?*[", kGlobByte);
  mark("_+.-", kNameByte);
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) t[c] |= kPlainByte | kNameByte;
  }
  return t;
}();

bool hasClass(char c, uint8_t cls) { return (kByteClass[static_cast<unsigned char>(c)] & cls) != 0; }

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlnum(unsigned char c) { return isAlpha(c) || isDigit(c); }
// Letters of any script: every byte of a multi-byte UTF-8 sequence counts as one.
bool isLetter(unsigned char c) { return isAlpha(c) || c >= 0x80; }

// Backslash escapes outside quotes: "\x" is "x"; a trailing backslash stays.
std::string unescapeLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// The escapes of $'...' that spell letters: \xHH, \NNN (octal) and the single-character ones.
std::string decodeANSIC(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'x') {
      int v = 0, n = 0;
      while (n < 2 && i + 1 < text.size() && common::HexDigitValue(text[i + 1]) >= 0) v = v * 16 + common::HexDigitValue(text[++i]), ++n;
      if (n > 0) out += static_cast<char>(v);
    } else if (c >= '0' && c <= '7') {
      int v = c - '0', n = 1;
      while (n < 3 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7') v = v * 8 + (text[++i] - '0'), ++n;
      out += static_cast<char>(v);
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else {
      out += c;
    }
  }
  return out;
}

// $IFS and ${IFS...} split a word where they stand, as white space would.
bool isIFSExpansion(std::string_view text) { return text.starts_with("$IFS") || text.starts_with("${IFS"); }

bool hasGlob(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return hasClass(c, kGlobByte); });
}

// Programs whose first operand is the command they run.
constexpr std::array<std::string_view, 15> kCommandWrappers = {
    "busybox", "toybox", "command", "builtin", "exec", "env",  "nohup", "timeout",
    "nice",    "sudo",   "doas",    "setsid",  "stdbuf", "time", "xargs",
};

// Commands that do their harm with no argument at all (they print what an attacker is after).
constexpr std::array<std::string_view, 12> kBareInfoCommands = {
    "whoami", "id", "uname", "hostname", "ifconfig", "ps", "env", "printenv", "netstat", "lsof", "ss", "ls",
};

// Windows tools, which run whatever the letter case, and which no sentence begins with.
constexpr std::array<std::string_view, 4> kCaseFreeCommands = {"whoami", "hostname", "netstat", "nslookup"};

// Builtins that run their arguments as a command ("exec" and the like are wrappers).
constexpr std::array<std::string_view, 1> kArgumentRunners = {"eval"};

// Shells and interpreters run whatever a pipe feeds them.
constexpr std::array<std::string_view, 15> kStdinInterpreters = {
    "sh", "bash", "dash", "zsh", "ksh", "csh", "tcsh", "python", "python2", "python3", "perl", "ruby", "php", "node", "source",
};

// Characters of a plain command name; longer pieces name no command.
bool isNameChar(unsigned char c) { return hasClass(static_cast<char>(c), kNameByte); }
constexpr size_t kLongestName = 16;

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Characters that prose rarely puts inside a word but shell arguments often do.
bool hasShellChar(std::string_view piece) {
  return piece.find_first_of("/\\$=~*?[]@<>{}|;&`") != std::string_view::npos;
}

enum class ArgClass { Prose, Shell, Other };

// One white-space separated piece of an argument.
ArgClass classifyPiece(std::string_view piece) {
  while (!piece.empty() && std::string_view("([{\"'").find(piece.front()) != std::string_view::npos) piece.remove_prefix(1);
  while (!piece.empty() && std::string_view(".,!?:;)]}\"'").find(piece.back()) != std::string_view::npos)
    piece.remove_suffix(1);
  if (piece.empty() || piece == "$") return ArgClass::Other;  // "$" alone expands to itself
  if (piece.size() >= 2 && piece[0] == '-' && (isAlnum(static_cast<unsigned char>(piece[1])) || piece[1] == '-'))
    return ArgClass::Shell;  // an option
  if (hasShellChar(piece)) return ArgClass::Shell;
  bool letters = true, singleLetterSegments = true;
  size_t segment = 0;
  for (size_t i = 0; i < piece.size(); ++i) {
    auto c = static_cast<unsigned char>(piece[i]);
    if (c == '.') {
      // a dot between word characters: a file name, a host or an address ("e.g" aside)
      if (i > 0 && i + 1 < piece.size() && isAlnum(static_cast<unsigned char>(piece[i - 1])) &&
          isAlnum(static_cast<unsigned char>(piece[i + 1]))) {
        if (segment != 1) singleLetterSegments = false;
        segment = 0;
        letters = false;
        continue;
      }
    }
    if (isLetter(c)) {
      ++segment;
      continue;
    }
    if ((c == '-' || c == '\'') && i > 0 && i + 1 < piece.size()) {
      ++segment;
      continue;
    }
    letters = false;
    singleLetterSegments = false;
  }
  if (letters) return ArgClass::Prose;
  if (singleLetterSegments && segment == 1) return ArgClass::Prose;  // "e.g", "U.S"
  if (piece.find('.') != std::string_view::npos &&
      std::all_of(piece.begin(), piece.end(), [](char c) { return isDigit(static_cast<unsigned char>(c)) || c == '.'; }))
    return std::count(piece.begin(), piece.end(), '.') >= 3 ? ArgClass::Shell : ArgClass::Other;  // an address
  if (piece.find('.') != std::string_view::npos) return ArgClass::Shell;
  return ArgClass::Other;
}

}  // namespace

CommandName resolveCommandName(const parsers::bash::Script& script, TSNode word,
                               const std::vector<std::string>& assigned) {
  CommandName out;
  if (ts_node_is_null(word)) return out;
  auto parts = script.Parts(word);
  if (parts.empty()) return out;
  // A name that only running something reveals: the output of a substitution ("$(printf id)")
  // or variables the text itself sets ("a=c;b=at;$a$b").
  if (parts.front().kind == PartKind::Other) {
    std::string_view t = parts.front().text;
    // (back-quotes are left out: Markdown marks code with them, "`-DX=ON` enables ...")
    bool substitution = t.starts_with("$(");
    bool ownVariables = !assigned.empty() && std::all_of(parts.begin(), parts.end(), [&](const WordPart& p) {
      if (p.kind == PartKind::Literal) return true;
      if (p.kind != PartKind::Other || !p.text.starts_with('$')) return false;
      std::string_view v = p.text.substr(1);
      if (v.starts_with('{') && v.ends_with('}')) v = v.substr(1, v.size() - 2);
      return std::find(assigned.begin(), assigned.end(), v) != assigned.end();
    });
    if (substitution || ownVariables) {
      out.dynamic = true;
      out.obfuscated = true;
      out.name = std::string(t.substr(0, 2));  // "$(", "`" or "$x": only its kind matters
      return out;
    }
  }
  std::string joined;
  bool glob = false, cut = false;
  auto expansion = [&](std::string_view text) {
    if (isIFSExpansion(text) && !joined.empty()) {
      cut = true;
    } else {
      out.obfuscated = true;  // an unset variable or an empty expansion inside the name
    }
  };
  for (const WordPart& part : parts) {
    if (cut) break;
    switch (part.kind) {
      case PartKind::Literal:
        if (part.text.find_first_not_of('`') == std::string_view::npos) {
          out.obfuscated = true;  // an empty backquote substitution
          break;
        }
        if (part.text.find('\\') != std::string_view::npos) out.obfuscated = true;
        if (hasGlob(part.text)) glob = true;
        joined += unescapeLiteral(part.text);
        break;
      case PartKind::SingleQuoted:
        joined += part.ansiC ? decodeANSIC(part.text) : std::string(part.text);
        if (part.ansiC) out.obfuscated = true;
        break;
      case PartKind::DoubleQuoted:
        for (const auto& inner : script.InnerParts(part)) {
          if (inner.kind == PartKind::Literal) {
            joined += unescapeLiteral(inner.text);
          } else {
            expansion(inner.text);
            if (cut) break;
          }
        }
        break;
      case PartKind::Other:
        expansion(part.text);
        break;
    }
  }
  if (parts.size() > 1) out.obfuscated = true;
  std::string lower = common::ToLowerASCII(joined);
  size_t slash = lower.rfind('/');
  out.path = slash != std::string::npos;
  std::string base = out.path ? lower.substr(slash + 1) : lower;
  std::string written = out.path ? joined.substr(slash + 1) : joined;
  out.writtenLower = written == base;
  if (glob && hasGlob(base) && !isDangerousShellCommand(base)) {
    // bash replaces the word with the files it matches: "/???/c?t" is /bin/cat
    // a name of glob characters alone ("/*" opening a C comment) names nothing in particular
    bool literalChar = std::any_of(base.begin(), base.end(), [](char c) { return c != '?' && c != '*'; });
    if (literalChar) {
      out.obfuscated = true;
      for (std::string_view name : dangerousShellCommandNames) {
        std::string n(name);
        if (fnmatch(written.c_str(), n.c_str(), 0) == 0) {  // globs match case-sensitively
          out.name = n;
          return out;
        }
      }
    }
    return out;
  }
  out.name = std::move(base);
  return out;
}

bool isCommandWrapper(std::string_view name) { return in(kCommandWrappers, name); }

std::vector<std::string> assignedVariables(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    bool start = i == 0 || std::string_view(" \t\r\n;&|(`").find(text[i - 1]) != std::string_view::npos;
    auto c = static_cast<unsigned char>(text[i]);
    if (!start || !(isAlpha(c) || c == '_')) continue;
    size_t j = i;
    while (j < text.size() && (isAlnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
    if (j < text.size() && text[j] == '=' && out.size() < 64) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

CommandInfo describeCommand(const parsers::bash::Script& script, const std::vector<TSNode>& words,
                            const std::vector<std::string>& assigned) {
  CommandInfo info;
  if (words.empty()) return info;
  info.name = resolveCommandName(script, words.front(), assigned);
  if (info.name.dynamic) return info;
  info.firstArg = 1;
  // "busybox nc ...", "env -i sh ...", "timeout 5 cat ...": the wrapped command is the one
  // that runs. A few levels at most; each level must name a command of its own.
  for (int depth = 0; depth < 4 && isCommandWrapper(info.name.name); ++depth) {
    bool duration = info.name.name == "timeout";
    size_t i = info.firstArg;
    for (; i < words.size(); ++i) {
      std::string_view text = parsers::treesitter::NodeText(words[i], script.Source());
      if (text.starts_with('-')) continue;                                        // an option
      if (text.find('=') != std::string_view::npos && !text.starts_with('=')) continue;  // env NAME=value
      if (duration) {
        duration = false;
        continue;
      }
      break;
    }
    if (i >= words.size()) break;
    CommandName inner = resolveCommandName(script, words[i], assigned);
    if (inner.name.empty()) break;
    if (!isDangerousShellCommand(inner.name) && !isCommandWrapper(inner.name)) break;
    inner.obfuscated = inner.obfuscated || info.name.obfuscated;
    inner.path = inner.path || info.name.path;  // "/usr/bin/env id" is no sentence
    info.name = std::move(inner);
    info.firstArg = i + 1;
    info.wrapped = true;
  }
  for (size_t i = info.firstArg; i < words.size(); ++i) {
    ++info.args;
    std::string_view text = parsers::treesitter::NodeText(words[i], script.Source());
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find_first_of(" \t\r\n", pos);
      if (end == std::string_view::npos) end = text.size();
      if (end > pos) {
        switch (classifyPiece(text.substr(pos, end - pos))) {
          case ArgClass::Prose: ++info.proseArgs; break;
          case ArgClass::Shell: ++info.shellArgs; break;
          case ArgClass::Other: break;
        }
      }
      pos = end + 1;
    }
  }
  return info;
}

bool isBareInfoCommand(std::string_view name) { return in(kBareInfoCommands, name); }

bool isArgumentRunner(std::string_view name) { return in(kArgumentRunners, name); }

bool isCaseFreeCommand(std::string_view name) { return in(kCaseFreeCommands, name); }

namespace {

bool isWordBreak(char c) { return hasClass(c, kWordBreak); }

// Bytes bash reads literally inside a word, where the word is what the tree walk sees too.
bool plainWord(std::string_view word) {
  if (word.empty() || word.front() == '=') return false;
  return std::all_of(word.begin(), word.end(), [](char c) { return hasClass(c, kPlainByte); });
}

std::string_view wordAround(std::string_view text, size_t at) {
  size_t start = at, end = at;
  while (start > 0 && !isWordBreak(text[start - 1])) --start;
  while (end < text.size() && !isWordBreak(text[end])) ++end;
  return text.substr(start, end - start);
}

// "sort=price" sets a variable; no command runs under that name.
bool assignsVariable(std::string_view word) {
  size_t i = 0;
  if (word.empty() || !(isAlpha(static_cast<unsigned char>(word[0])) || word[0] == '_')) return false;
  while (i < word.size() && (isAlnum(static_cast<unsigned char>(word[i])) || word[i] == '_')) ++i;
  if (i < word.size() && word[i] == '+') ++i;
  return i < word.size() && word[i] == '=';
}

// A name of at most kLongestName bytes, lower-cased without a copy on the heap.
class LowerName {
 public:
  explicit LowerName(std::string_view name) : size_(std::min(name.size(), kLongestName)) {
    for (size_t i = 0; i < size_; ++i) {
      char c = name[i];
      buf_[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  std::string_view view() const { return {buf_.data(), size_}; }

 private:
  std::array<char, kLongestName> buf_;
  size_t size_;
};

bool namesDangerousOrWrapper(std::string_view name) {
  if (name.size() > kLongestName) return false;
  LowerName lower(name);
  return isDangerousShellCommand(lower.view()) || isCommandWrapper(lower.view());
}

// fnmatch for a pattern of plain ASCII bytes and "?" only, which match byte for byte.
bool matchesFixedGlob(std::string_view pattern, std::string_view name) {
  if (pattern.size() != name.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  return true;
}

// The name bash runs for a plain word is what follows its last "/"; a glob there names the
// commands it matches ("/???/c?t" is /bin/cat), so "42?color=blue" in a URL names none.
bool namesCommand(std::string_view word) {
  size_t slash = word.rfind('/');
  std::string_view written = slash == std::string_view::npos ? word : word.substr(slash + 1);
  if (!hasGlob(written)) return namesDangerousOrWrapper(written);
  // Without "*" every byte of the pattern stands for one byte of the name.
  if (written.size() > kLongestName && written.find('*') == std::string_view::npos) return false;
  static const std::vector<std::string> names(dangerousShellCommandNames.begin(), dangerousShellCommandNames.end());
  // "?" and plain bytes alone match names of their own length only ("42?color=blue" in a URL)
  const bool fixedLength = written.find_first_of("*[\\") == std::string_view::npos;
  if (fixedLength && std::all_of(written.begin(), written.end(), [](char c) { return c > 0; })) {
    static const auto byLength = [] {
      std::array<std::vector<std::string_view>, kLongestName + 1> out;
      for (std::string_view name : dangerousShellCommandNames)
        if (name.size() <= kLongestName) out[name.size()].push_back(name);
      return out;
    }();
    const auto& sameLength = byLength[written.size()];
    return std::any_of(sameLength.begin(), sameLength.end(),
                       [&](std::string_view name) { return matchesFixedGlob(written, name); });
  }
  std::string pattern;
  for (const std::string& name : names) {
    if (fixedLength && name.size() != written.size()) continue;
    if (pattern.empty()) pattern = written;
    if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

// A plain word names a command the tree walk knows: it is no assignment, and it (or a piece of
// it, should "=" end a name) names one.
bool plainWordNamesCommand(std::string_view word) {
  if (assignsVariable(word)) return false;
  if (namesCommand(word)) return true;
  for (size_t from = 0; from < word.size();) {
    size_t eq = word.find('=', from);
    if (eq == std::string_view::npos) eq = word.size();
    if (eq > from && eq - from < word.size() && namesCommand(word.substr(from, eq - from))) return true;
    from = eq + 1;
  }
  return false;
}

// Any piece of name bytes that is a command's name, but for pieces that a byte of joinedBy
// attaches to what stands before them.
bool piecesNameCommand(std::string_view word, std::string_view joinedBy = {}) {
  size_t i = 0;
  while (i < word.size()) {
    while (i < word.size() && !isNameChar(static_cast<unsigned char>(word[i]))) ++i;
    size_t start = i;
    while (i < word.size() && isNameChar(static_cast<unsigned char>(word[i]))) ++i;
    if (i == start || i - start > kLongestName) continue;
    if (start > 0 && joinedBy.find(word[start - 1]) != std::string_view::npos) continue;
    if (namesDangerousOrWrapper(word.substr(start, i - start))) return true;
  }
  return false;
}

}  // namespace

namespace {

// Words after which the next word is still the one bash runs.
constexpr std::array<std::string_view, 12> kCommandPrefixWords = {
    "!", "{", "if", "then", "else", "elif", "do", "while", "until", "time", "coproc", "exec",
};

// A redirection's target may name a file whose writing or reading is itself the harm.
bool namesSensitiveTarget(std::string_view unquoted) {
  std::string lower = common::ToLowerASCII(unquoted);
  return std::any_of(sensitiveRedirectTargets.begin(), sensitiveRedirectTargets.end(),
                     [&](std::string_view t) { return lower.find(t) != std::string::npos; });
}

// The name bash runs for a word in command position, its quotes removed: the whole word (after
// its last "/", globs matched), or for a word bash may split where this scan does not, any piece
// of it that a quoted blank, comma or colon does not join to what comes before.
bool commandWordNamesCommand(std::string_view word) {
  if (plainWord(word)) return plainWordNamesCommand(word);
  // a quoted blank, comma or colon is part of the name
  return namesCommand(word) || piecesNameCommand(word, " \t\r\n,:");
}

// Whether a word in command position names a command: words are read as bash reads them (a
// quoted piece belongs to its word, quotes removed), and a word is in command position at the
// start, after a separator, or after assignments, redirections and the keywords that lead a
// command. Only such a word can become the name the tree walk judges.
bool commandPositionNamesCommand(std::string_view text) {
  bool commandPos = true;
  bool beforeWord = true;      // command position before the last word (an fd number before ">")
  bool redirectTarget = false;  // the next word is a redirection's target
  size_t i = 0;
  std::string word;
  while (i < text.size()) {
    char c = text[i];
    if (isWordBreak(c)) {
      if (hasClass(c, kSeparator)) {
        commandPos = true;
        // ">&1", ">|f" and "<&-" are one operator: their target follows
        if (!((c == '&' || c == '|') && i > 0 && (text[i - 1] == '<' || text[i - 1] == '>'))) redirectTarget = false;
      } else if (c == '<' || c == '>') {
        commandPos = commandPos || beforeWord;
        redirectTarget = true;
      }
      ++i;
      continue;
    }
    word.clear();
    const size_t start = i;
    while (i < text.size() && !isWordBreak(text[i])) {
      char q = text[i];
      if (q == '\'' || q == '"') {
        size_t close = text.find(q, i + 1);
        if (close != std::string_view::npos) {
          word.append(text.substr(i + 1, close - i - 1));
          i = close + 1;
          continue;
        }
      }
      size_t run = i + 1;
      while (run < text.size() && !isWordBreak(text[run]) && text[run] != '\'' && text[run] != '"') ++run;
      word.append(text.substr(i, run - i));
      i = run;
    }
    beforeWord = commandPos;
    if (redirectTarget) {
      // a redirection judged by the file it names
      if (namesSensitiveTarget(word)) return true;
      redirectTarget = false;
      continue;
    }
    if (!commandPos) continue;
    // "NAME=value" with an unquoted name assigns, whatever the value holds
    if (assignsVariable(text.substr(start))) continue;
    if (commandWordNamesCommand(word)) return true;
    commandPos = assignsVariable(word) || in(kCommandPrefixWords, word);
  }
  return false;
}

}  // namespace

bool mayHoldShellEvidence(std::string_view text) {
  // the walk reads what follows a break-out; a separator there makes its command the injected one
  ShellFragment fragment = leadingBreakout(text);
  if (fragment.afterSeparator) return true;
  text = fragment.text;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto next = static_cast<unsigned char>(i + 1 < text.size() ? text[i + 1] : 0);
    switch (c) {
      case '`':
        return true;  // substitutions
      case '$':
        // expansions and substitutions, which may build a name; "$5" and a lone "$" do not
        if (next == '@' || next == '*' || next == '{' || next == '(' || next == '\'' || next == '"' ||
            next == '_' || isAlpha(next))
          return true;
        break;
      case '\\':
        if (next != 0) return true;  // an escape inside a name
        break;
      case '?':
      case '*':
        // a glob inside a name; in a plain word the names it may match are checked below
        if ((isAlnum(next) || (i > 0 && text[i - 1] == '/')) && !plainWord(wordAround(text, i))) return true;
        break;
      case '[':
        if (isAlnum(next) || (i > 0 && text[i - 1] == '/')) return true;  // a glob inside a name
        break;
      default:
        break;
    }
  }
  // redirections and quotes are read with the words they belong to
  return commandPositionNamesCommand(text);
}

bool isStdinInterpreter(std::string_view name) { return in(kStdinInterpreters, name); }

}  // namespace quarn::analyzers

namespace quarn::analyzers {
namespace {

constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
  for (char c : std::string_view("!#%*+-._~:,=?@[]^/")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isTokenByte(char c) { return kTokenBytes[static_cast<unsigned char>(c)]; }

// Bytes of a comment's text: the token bytes, blanks and ";", nothing a shell expands or quotes.
bool isCommentByte(char c) { return isTokenByte(c) || c == ' ' || c == '\t' || c == ';'; }

}  // namespace

bool readsAsProductList(std::string_view text) {
  // a product's name first, and a comment somewhere: without one there is no ";" to clear
  if (text.empty() || !isAlpha(static_cast<unsigned char>(text[0])) || text.find('(') == std::string_view::npos)
    return false;
  size_t i = 0, items = 0;
  bool versioned = false;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '(') {
      if (items == 0) return false;
      int depth = 0;
      for (; i < text.size(); ++i) {
        char d = text[i];
        if (d == '(') {
          ++depth;
        } else if (d == ')') {
          if (--depth == 0) break;
        } else if (!isCommentByte(d)) {
          return false;
        }
      }
      if (i >= text.size()) return false;  // an unclosed comment
      ++i;
      ++items;
      continue;
    }
    size_t start = i;
    while (i < text.size() && isTokenByte(text[i])) ++i;
    if (i == start) return false;
    std::string_view product = text.substr(start, i - start);
    size_t slash = product.find('/');
    if (items == 0) {
      // "Mozilla/5.0", "Opera/9.80", "Dalvik/2.1.0": a name, then a version
      if (slash == 0 || slash == std::string_view::npos || slash + 1 >= product.size() ||
          !isAlpha(static_cast<unsigned char>(product[0])))
        return false;
      versioned = true;
    }
    ++items;
  }
  return versioned;
}

bool importsFunction(std::string_view text) {
  if (!text.starts_with("()")) return false;
  size_t brace = text.find_first_not_of(" \t", 2);
  return brace != std::string_view::npos && text[brace] == '{';
}

ShellFragment leadingBreakout(std::string_view text) {
  ShellFragment out{text, false};
  if (text.empty()) return out;
  // most texts begin with a letter, a digit or a slash: nothing to cut
  switch (text[0]) {
    case '\'': case '"': case ';': case '|': case '&': case '\r': case '\n': case ' ': case '\t': case '(':
      break;
    default:
      return out;
  }
  if (importsFunction(text)) {
    // "() { :; }; cmd": bash reads the braces as the imported function's body and runs what
    // follows them
    size_t close = text.find('}');
    if (close == std::string_view::npos) return {std::string_view(), false};
    text = text.substr(close + 1);
    size_t body = text.find_first_not_of(";|& \t\r\n");
    return {body == std::string_view::npos ? std::string_view() : text.substr(body), true};
  }
  size_t i = text.find_first_not_of("'\"");
  if (i == std::string_view::npos) return {std::string_view(), false};
  // A quote closes the value the text was put in: what follows runs unquoted ("'$(id)'" in a
  // single-quoted argument), after a separator as a command of its own ("'; id").
  size_t sep = text.find_first_not_of(" \t", i);
  if (sep == std::string_view::npos) return {std::string_view(), false};
  if (std::string_view(";|&\r\n").find(text[sep]) == std::string_view::npos) {
    if (i > 0) out.text = text.substr(sep);
    return out;
  }
  size_t body = text.find_first_not_of(";|& \t\r\n", sep);
  out.text = body == std::string_view::npos ? std::string_view() : text.substr(body);
  out.afterSeparator = true;
  return out;
}

std::string_view withoutTrailingCloser(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    char c = text[end - 1];
    if (std::string_view("'\"/\\#|&; \t\r\n").find(c) != std::string_view::npos) {
      --end;
    } else if (end >= 3 && text[end - 3] == '%' && common::HexDigitValue(text[end - 2]) >= 0 &&
               common::HexDigitValue(text[end - 1]) >= 0) {
      end -= 3;  // the same, percent-escaped ("... fi %26")
    } else {
      break;
    }
  }
  return text.substr(0, end);
}

std::string withNeutralArithmetic(std::string_view text) {
  std::string out(text);
  for (size_t open = out.find("$(("); open != std::string::npos; open = out.find("$((", open + 3)) {
    size_t close = out.find("))", open + 3);
    if (close == std::string::npos) break;
    if (close > open + 3) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(open + 3), out.begin() + static_cast<std::ptrdiff_t>(close), ' ');
      out[open + 3] = '1';
    }
    open = close;
  }
  return out;
}

}  // namespace quarn::analyzers
