/*
 * Splits a template expression into whole words and looks each up in a fixed name list, so
 * "getClass" in "user.getClass()" counts while "config" inside "configuration" does not; the span
 * search runs that test on the text between each pair of delimiters.
 */
#include "analyzers/scheme/template_expr.h"

#include <array>
#include <cctype>

#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

// Names a template expression uses to climb out of its sandbox or to run something. Plain data
// access, filters and helper calls ("{{ url_for('static') }}", "{{ x|safe }}") are left out.
constexpr std::array<std::string_view, 31> kActiveNames = {
    "self",     "_self",       "config",     "request",       "import",   "class",        "globals",    "builtins",
    "subclasses", "mro",       "attr",       "getattr",       "eval",     "exec",         "system",     "popen",
    "passthru", "shell_exec",  "proc_open",  "pcntl_exec",    "file_get_contents", "registerundefinedfiltercallback",
    "getfilter", "getruntime", "forname",    "getclass",      "processbuilder", "constructor", "unserialize",
    "phpinfo",  "call_user_func",
};

// The cast matters: isalnum is undefined for a negative char, which a UTF-8 byte can be.
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool isActiveName(std::string_view word) {
  // These bounds are the lengths of the shortest and longest list entries, "mro" and
  // "registerundefinedfiltercallback"; a name outside them would never match until they are
  // widened.
  if (word.size() < 3 || word.size() > 31) return false;
  for (std::string_view name : kActiveNames) {
    if (name.size() == word.size() && common::EqualFoldASCII(word, name)) return true;
  }
  return false;
}

}  // namespace

bool TemplateExprIsActive(std::string_view expr) {
  // The word loop would miss "__class__", since underscores are word characters and the whole word
  // differs from "class".
  if (expr.find("__") != std::string_view::npos) return true;
  for (size_t i = 0; i < expr.size();) {
    if (!isWordChar(expr[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < expr.size() && isWordChar(expr[end])) ++end;
    if (isActiveName(expr.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

bool AnyTemplateSpanIsActive(std::string_view text, std::string_view open, std::string_view close) {
  size_t from = 0;
  while (true) {
    size_t start = text.find(open, from);
    if (start == std::string_view::npos) return false;
    size_t end = text.find(close, start + open.size());
    // With no close after this open, no later open can have one either.
    if (end == std::string_view::npos) return false;
    if (TemplateExprIsActive(text.substr(start + open.size(), end - start - open.size()))) return true;
    from = end + close.size();
  }
}

}  // namespace quarn::analyzers
