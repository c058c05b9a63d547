// Other readings of one markup text: how a browser with scripting on reads noscript, and how a
// start tag left open at the end reads once the page around the value closes it.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "parsers/html/html_fragment.h"

namespace quarn::parsers::html {

namespace {

bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool startsWithFold(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
  }
  return true;
}

}  // namespace

std::string NoscriptAsRawText(std::string_view markup) {
  std::string out;
  size_t copied = 0;
  for (size_t lt = markup.find('<'); lt != std::string_view::npos; lt = markup.find('<', lt + 1)) {
    size_t name = lt + 1 + (lt + 1 < markup.size() && markup[lt + 1] == '/');
    if (!startsWithFold(markup, name, "noscript")) continue;
    size_t after = name + 8;
    if (after < markup.size() && !isSpace(markup[after]) && markup[after] != '/' && markup[after] != '>') continue;
    // xmp is the raw-text element the body reads the same way: text up to its own end tag
    out.append(markup.substr(copied, name - copied));
    out.append("xmp");
    copied = after;
  }
  if (copied == 0) return {};
  out.append(markup.substr(copied));
  return out;
}

std::string_view OpenTagCloser(std::string_view markup) {
  // Read forward as the tokenizer does, so a "<" inside a quoted value or a comment starts no
  // tag: the tag open at the end is the one the value's quotes left open, not the last "<".
  size_t i = 0;
  while (true) {
    const size_t lt = markup.find('<', i);
    if (lt == std::string_view::npos) return {};
    if (markup.compare(lt, 4, "<!--") == 0) {
      const size_t close = markup.find("-->", lt + 4);
      if (close == std::string_view::npos) return {};
      i = close + 3;
      continue;
    }
    size_t n = lt + 1;
    const bool endTag = n < markup.size() && markup[n] == '/';
    if (endTag) ++n;
    if (n >= markup.size() || !isAlpha(markup[n])) {
      i = lt + 1;
      continue;
    }
    size_t j = n;
    while (j < markup.size() && !isSpace(markup[j]) && markup[j] != '/' && markup[j] != '>') ++j;  // tag name
    std::string name(markup.substr(n, j - n));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool closed = false;
    while (j < markup.size() && !closed) {
      char c = markup[j];
      if (c == '>') {
        closed = true;
        ++j;
        break;
      }
      if (isSpace(c) || c == '/') {
        ++j;
        continue;
      }
      // an attribute: name, then an optional value
      while (j < markup.size() && !isSpace(markup[j]) && markup[j] != '/' && markup[j] != '>' && markup[j] != '=') ++j;
      while (j < markup.size() && isSpace(markup[j])) ++j;
      if (j >= markup.size() || markup[j] != '=') continue;
      ++j;
      while (j < markup.size() && isSpace(markup[j])) ++j;
      if (j < markup.size() && (markup[j] == '"' || markup[j] == '\'')) {
        size_t close = markup.find(markup[j], j + 1);
        if (close == std::string_view::npos) return markup[j] == '"' ? "\">" : "'>";
        j = close + 1;
        continue;
      }
      while (j < markup.size() && !isSpace(markup[j]) && markup[j] != '>') ++j;
    }
    if (!closed) return ">";
    i = j;
    // raw text runs to its own end tag: a "<" in a script or a title opens nothing
    static constexpr std::string_view kRawText[] = {"script", "style", "textarea", "title", "xmp", "iframe",
                                                    "noembed", "noframes"};
    if (!endTag && std::find(std::begin(kRawText), std::end(kRawText), name) != std::end(kRawText)) {
      size_t at = i;
      while ((at = markup.find("</", at)) != std::string_view::npos && !startsWithFold(markup, at + 2, name)) at += 2;
      if (at == std::string_view::npos) return {};
      i = at;
    }
  }
}

std::string RepeatedAttributes(const GumboNode* node) {
  if (!IsElement(node)) return {};
  const GumboStringPiece& tag = node->v.element.original_tag;
  if (!tag.data || tag.length < 2 || tag.data[0] != '<') return {};
  std::string_view raw(tag.data, tag.length);
  // a tag whose attributes all survived the parse repeats none
  size_t equals = 0;
  for (char c : raw) equals += c == '=';
  if (equals <= node->v.element.attributes.length) return {};
  std::vector<std::string> seen;
  std::string repeated;
  size_t i = 1;
  while (i < raw.size() && !isSpace(raw[i]) && raw[i] != '/' && raw[i] != '>') ++i;  // tag name
  while (i < raw.size() && raw[i] != '>') {
    if (isSpace(raw[i]) || raw[i] == '/') {
      ++i;
      continue;
    }
    const size_t start = i;
    ++i;  // a name may begin with "="
    while (i < raw.size() && !isSpace(raw[i]) && raw[i] != '/' && raw[i] != '>' && raw[i] != '=') ++i;
    std::string name(raw.substr(start, i - start));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t j = i;
    while (j < raw.size() && isSpace(raw[j])) ++j;
    if (j < raw.size() && raw[j] == '=') {
      ++j;
      while (j < raw.size() && isSpace(raw[j])) ++j;
      if (j < raw.size() && (raw[j] == '"' || raw[j] == '\'')) {
        size_t close = raw.find(raw[j], j + 1);
        j = close == std::string_view::npos ? raw.size() : close + 1;
      } else {
        while (j < raw.size() && !isSpace(raw[j]) && raw[j] != '>') ++j;
      }
      i = j;
    }
    if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
      seen.push_back(std::move(name));
    } else {
      repeated.append(raw.substr(start, i - start)).push_back(' ');
    }
  }
  return repeated;
}

}  // namespace quarn::parsers::html
