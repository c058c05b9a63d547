#include "parsers/html/html_fragment.h"

#include <cctype>

namespace quarn::parsers::html {

void OutputDeleter::operator()(GumboOutput* out) const {
  if (out) gumbo_destroy_output(&kGumboDefaultOptions, out);
}

std::optional<Fragment> Fragment::Parse(std::string_view markup) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // Errors are not read; recording them copies the open-element stack each time, which is
  // quadratic in memory on deep markup.
  options.max_errors = 0;
  // The tree points into the text it was parsed from (tag names as written), so the fragment
  // keeps that text.
  auto source = std::make_unique<std::string>(BoundNesting(markup, kMaxNesting));
  if (source->empty()) source->assign(markup);
  GumboOutput* out = gumbo_parse_with_options(&options, source->data(), source->size());
  if (!out || !out->root) {
    OutputDeleter{}(out);
    return std::nullopt;
  }
  return Fragment(std::move(source), out);
}

std::span<GumboNode* const> Fragment::TopLevel() const {
  // In fragment mode the root html element stands for the context and holds the fragment.
  return Children(out_->root);
}

namespace {

std::span<GumboNode* const> vectorSpan(const GumboVector& v) {
  return {reinterpret_cast<GumboNode* const*>(v.data), v.length};
}

}  // namespace

std::span<GumboNode* const> Children(const GumboNode* node) {
  if (!node) return {};
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return vectorSpan(node->v.element.children);
  if (node->type == GUMBO_NODE_DOCUMENT) return vectorSpan(node->v.document.children);
  return {};
}

bool IsElement(const GumboNode* node) {
  return node && (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE);
}

bool IsText(const GumboNode* node) {
  return node && (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
                  node->type == GUMBO_NODE_CDATA);
}

bool IsComment(const GumboNode* node) { return node && node->type == GUMBO_NODE_COMMENT; }

std::string_view CommentOf(const GumboNode* node) {
  if (!IsComment(node) || !node->v.text.text) return {};
  return node->v.text.text;
}

std::string_view TextOf(const GumboNode* node) {
  if (!IsText(node) || !node->v.text.text) return {};
  return node->v.text.text;
}

std::string ElementName(const GumboNode* node) {
  if (!IsElement(node)) return {};
  const GumboElement& el = node->v.element;
  std::string name;
  if (el.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(el.tag);
  } else if (el.original_tag.data && el.original_tag.length > 1 && el.original_tag.data[0] == '<') {
    // the start tag as written: "<animateTransform attributeName=...>"
    std::string_view raw(el.original_tag.data + 1, el.original_tag.length - 1);
    size_t end = raw.find_first_of(" \t\n\f\r/>");
    name.assign(raw.substr(0, end));
  }
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::span<GumboAttribute* const> Attributes(const GumboNode* node) {
  if (!IsElement(node)) return {};
  const GumboVector& v = node->v.element.attributes;
  return {reinterpret_cast<GumboAttribute* const*>(v.data), v.length};
}

std::string_view AttributeNamespace(const GumboAttribute* attr) {
  switch (attr->attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK:
      return "xlink";
    case GUMBO_ATTR_NAMESPACE_XML:
      return "xml";
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      // a bare xmlns attribute is in the XMLNS namespace but carries no prefix
      return std::string_view(attr->name) == "xmlns" ? std::string_view() : std::string_view("xmlns");
    default:
      return {};
  }
}

std::string_view AttributeName(const GumboAttribute* attr) { return attr->name ? attr->name : ""; }
std::string_view AttributeValue(const GumboAttribute* attr) { return attr->value ? attr->value : ""; }

}  // namespace quarn::parsers::html
