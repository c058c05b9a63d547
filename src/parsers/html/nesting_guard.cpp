/*
 * Makes one forward pass over the markup with a stack of lower-case names that estimates which
 * elements the HTML parser would have open, and blanks the "<" of a start tag that finds the stack
 * full. lowerName and tagEnd carry the scan position across a tag, the name tests decide what the
 * tag does to the stack, and findEndTag jumps over raw text. Scanning reads the input while edits
 * go to a copy of equal length, so one index serves both.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "parsers/html/html_fragment.h"

namespace quarn::parsers::html {

namespace {

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

bool isVoid(std::string_view n) {
  return isOneOf(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
                     "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

bool isRawText(std::string_view n) {
  return isOneOf(n, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

// Elements the parser reopens after an unrelated end tag closed them.
bool isFormatting(std::string_view n) {
  return isOneOf(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

// Start tags that close an open element of their own group first.
int impliedGroup(std::string_view n) {
  // The numbers only tell groups apart. 0 means no group, and the caller must rule it out before
  // comparing, or two ungrouped names would match.
  if (n == "p") return 1;
  if (n == "li") return 2;
  if (n == "dd" || n == "dt") return 3;
  if (n == "option" || n == "optgroup") return 4;
  if (n == "td" || n == "th") return 5;
  if (n == "tr") return 6;
  if (n == "tbody" || n == "thead" || n == "tfoot") return 7;
  if (n == "rb" || n == "rt" || n == "rp" || n == "rtc") return 8;
  return 0;
}

bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '_'; }

// Moves i past the name it reads, so tagEnd can go on from there.
std::string lowerName(std::string_view s, size_t& i) {
  std::string name;
  while (i < s.size() && nameChar(s[i])) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i++]))));
  return name;
}

// Index just past the ">" that ends the tag starting at i, quotes of attribute values respected.
size_t tagEnd(std::string_view s, size_t i, bool& selfClosing) {
  // Last character that was not white space: a quote opens a value only after "=", as in a =
  // "x>y", and a "/" just before ">" marks self-closing.
  char prev = 0;
  selfClosing = false;
  while (i < s.size()) {
    char c = s[i];
    if ((c == '"' || c == '\'') && prev == '=') {
      size_t q = s.find(c, i + 1);
      if (q == std::string_view::npos) return s.size();
      i = q + 1;
      prev = c;
      continue;
    }
    if (c == '>') {
      selfClosing = prev == '/';
      return i + 1;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) prev = c;
    ++i;
  }
  return s.size();
}

// Answers the index of the "</" itself, not past it, so the main loop still reads that end tag and
// pops the element. The name must be in lower case.
size_t findEndTag(std::string_view s, size_t from, std::string_view name) {
  while (true) {
    size_t p = s.find("</", from);
    if (p == std::string_view::npos) return s.size();
    bool match = p + 2 + name.size() <= s.size();
    for (size_t k = 0; match && k < name.size(); ++k)
      match = std::tolower(static_cast<unsigned char>(s[p + 2 + k])) == name[k];
    if (match) return p;
    from = p + 2;
  }
}

}  // namespace

std::string BoundNesting(std::string_view s, size_t cap) {
  std::string out;  // stays empty until a tag has to go
  std::vector<std::string> stack;
  size_t foreign = 0;  // open svg and math elements: "/>" closes there
  auto pop = [&]() {
    if (stack.back() == "svg" || stack.back() == "math") --foreign;
    stack.pop_back();
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= s.size()) break;
    char c = s[lt + 1];
    if (c == '!') {
      if (s.substr(lt, 4) == "<!--") {
        size_t e = s.find("-->", lt + 4);
        i = e == std::string_view::npos ? s.size() : e + 3;
      } else {
        size_t e = s.find('>', lt + 2);
        i = e == std::string_view::npos ? s.size() : e + 1;
      }
      continue;
    }
    if (c == '?') {
      size_t e = s.find('>', lt + 2);
      i = e == std::string_view::npos ? s.size() : e + 1;
      continue;
    }
    if (c == '/') {
      size_t p = lt + 2;
      std::string name = lowerName(s, p);
      bool sc;
      i = tagEnd(s, p, sc);
      if (name.empty()) continue;
      auto it = std::find(stack.rbegin(), stack.rend(), name);
      if (it == stack.rend()) continue;
      std::vector<std::string> reopened;
      // Index of the innermost match from the bottom: with div, b, i open, "</div>" gives 0, and
      // the stack ends as b, i.
      size_t target = static_cast<size_t>(stack.rend() - it) - 1;
      while (stack.size() > target + 1) {
        if (isFormatting(stack.back())) reopened.push_back(stack.back());
        pop();
      }
      pop();
      // Names were gathered innermost first, so walking backwards restores their order. None is
      // svg or math, so the foreign count stays right.
      for (auto r = reopened.rbegin(); r != reopened.rend(); ++r) stack.push_back(std::move(*r));
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      i = lt + 1;
      continue;
    }
    size_t p = lt + 1;
    std::string name = lowerName(s, p);
    bool selfClosing;
    i = tagEnd(s, p, selfClosing);
    if (isVoid(name) || (selfClosing && foreign > 0)) continue;
    // Only the current element is taken as closed: the parser may close more (or ignore the
    // tag), so the estimate stays at or above the real depth.
    if (int g = impliedGroup(name); g != 0 && !stack.empty() && impliedGroup(stack.back()) == g) pop();
    // With cap 2, "<b><i><u>" loses the third "<". Nothing is pushed, and scanning resumes right
    // after the tag, so the content of a blanked script is read as markup, as the parser will read
    // it.
    if (stack.size() >= cap) {
      if (out.empty()) out.assign(s);
      out[lt] = ' ';
      continue;
    }
    if (name == "svg" || name == "math") ++foreign;
    stack.push_back(name);
    // Everything after plaintext is text, so no later tag can nest.
    if (name == "plaintext" && foreign == 0) break;
    // Inside svg or math, names such as title and style hold ordinary markup, so their content is
    // scanned.
    if (foreign == 0 && isRawText(name)) i = findEndTag(s, i, name);
  }
  return out;
}

}  // namespace quarn::parsers::html
