#pragma once
// HTML5 fragment parsing (context element: div) over gumbo. Names come back in lower case,
// character references are decoded in text and attribute values, and foreign-content
// attributes keep their namespace apart ("xlink" + "href").
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gumbo.h>

namespace quarn::parsers::html {

struct OutputDeleter {
  void operator()(GumboOutput* out) const;
};

class Fragment {
 public:
  // Parses markup as the content of a div. Answers nothing only when the parser could not
  // read the input at all; malformed markup is repaired the HTML5 way.
  static std::optional<Fragment> Parse(std::string_view markup);

  // The fragment's top-level nodes, in document order.
  std::span<GumboNode* const> TopLevel() const;

 private:
  Fragment(std::unique_ptr<std::string> source, GumboOutput* out) : source_(std::move(source)), out_(out) {}
  std::unique_ptr<std::string> source_;  // a stable address: the tree points into it
  std::unique_ptr<GumboOutput, OutputDeleter> out_;
};

// Deepest element nesting the parse is allowed to build. The tree builder checks scopes by
// walking the stack of open elements, so its cost grows with the square of the depth.
inline constexpr size_t kMaxNesting = 256;

// Keeps hostile markup from nesting deeper than cap: a start tag that would open an element
// below cap open ones (by a conservative estimate that follows implied end tags, raw text and
// formatting elements that the parser reopens) loses its "<" to a space and is read as text.
// Answers the empty text when nothing needed changing.
std::string BoundNesting(std::string_view markup, size_t cap);

// The markup as a browser with scripting enabled reads it: noscript content is raw text up to
// the first "</noscript", so markup hidden in an attribute there comes alive after it. The
// empty text when the markup names no noscript element.
std::string NoscriptAsRawText(std::string_view markup);

// When the markup ends inside a start or end tag, the characters a page's own markup would
// close it with (">", or a quote and ">" inside a quoted value): at the end of input the parser
// drops such a tag. Empty when the last tag is closed.
std::string_view OpenTagCloser(std::string_view markup);

// A parse keeps the first of several attributes of one name and drops the others, which other
// parsers (and the page's own scripts reading the source) may take instead: the repeated
// attributes of the element's start tag as written, each "name=value" followed by a space.
// Empty when the tag repeats no name.
std::string RepeatedAttributes(const GumboNode* node);

// Children of an element or template node; empty for text, comments and the like.
std::span<GumboNode* const> Children(const GumboNode* node);

bool IsElement(const GumboNode* node);
// Comments, and the bogus comments that "<?...>" and "<!...>" become.
bool IsComment(const GumboNode* node);
std::string_view CommentOf(const GumboNode* node);
// Text, white space and CDATA nodes carry character data.
bool IsText(const GumboNode* node);
std::string_view TextOf(const GumboNode* node);

// The element's tag name in lower case ("animatetransform", "foreignobject"); for an element
// the parser made up without a tag in the source, the standard name of its tag.
std::string ElementName(const GumboNode* node);

std::span<GumboAttribute* const> Attributes(const GumboNode* node);
// "xlink", "xml", "xmlns" or empty.
std::string_view AttributeNamespace(const GumboAttribute* attr);
// The attribute's local name, lower case for HTML elements, as the source gave it for foreign ones.
std::string_view AttributeName(const GumboAttribute* attr);
std::string_view AttributeValue(const GumboAttribute* attr);

}  // namespace quarn::parsers::html
