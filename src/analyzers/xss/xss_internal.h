#pragma once
// Pieces of the XSS analyzer that work on parser nodes.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

#include "analyzers/xss/xss_analyzer.h"
#include "parsers/html/html_fragment.h"

namespace quarn::analyzers {

inline constexpr size_t kXSSMarkupMax = 524288;
inline constexpr size_t kXSSEvidenceCap = 32;
inline constexpr int kXSSWalkDepthMax = 12;
inline constexpr size_t kXSSNodeTextMax = 8192;
inline constexpr size_t kXSSBase64Max = 65536;
// srcdoc documents nested in srcdoc documents are collected this many levels deep.
inline constexpr int kXSSSrcdocDepthMax = 8;

// Lower-cased (Unicode) with the white space around it trimmed.
std::string xssLowerTrim(std::string_view s);

// How an attribute walk reads its element: skip the first attributes (a placeholder), count
// only handler names a browser knows (where no markup vouches for the element).
struct XSSAttributeScope {
  int srcdocDepth = 0;
  size_t skip = 0;
  bool knownHandlersOnly = false;
};

// Parses an attribute text as the attributes of one element (for tags a fragment parse drops,
// and for a value printed into a tag); the element is the first of the fragment.
std::optional<parsers::html::Fragment> xssParseAttributes(std::string_view attributes);
const GumboNode* xssFirstElement(const std::optional<parsers::html::Fragment>& fragment);

// Every attribute of one element, in document order; false when the cap ended the walk.
bool walkXSSAttributes(const GumboNode* node, std::string_view location, std::vector<XSSSemanticEvidence>& out,
                       const XSSAttributeScope& scope);

void walkXSSDOMNode(const GumboNode* node, std::string_view location, int depth,
                    std::vector<XSSSemanticEvidence>& out, int srcdocDepth = 0);
std::string extractNodeText(const GumboNode* element);
std::vector<XSSSemanticEvidence> collectXSSDOMEvidenceAt(std::string_view markup, std::string_view location,
                                                         int srcdocDepth);

// The URL a refresh meta element's content names ("0;url=..."), or the empty text.
std::string_view xssRefreshTarget(std::string_view content);
// The URI signal of one URI attribute's value; a content attribute is also read as a refresh.
std::string_view xssURIAttributeSignal(std::string_view name, std::string_view value);

// Event-handler attribute names a browser knows, and those of other and older engines.
bool xssIsKnownHandler(std::string_view name);
std::span<const std::string_view> xssBrowserHandlerNames();
std::span<const std::string_view> xssOtherEngineHandlerNames();

// A value printed as a whole URL attribute: a script or data scheme at its start.
void addBareURIEvidence(std::string_view text, std::string_view location, std::string_view payload,
                        std::vector<XSSSemanticEvidence>& out);
// A value printed inside a quoted or unquoted attribute value that it ends, adding attributes.
void addBreakOutEvidence(std::string_view text, std::string_view location, std::vector<XSSSemanticEvidence>& out);

// The flags of a script that parses as a whole program; nothing when it does not parse.
std::optional<jsASTResult> analyzeJSProgram(std::string_view script);

// True when the script "x=" quote text quote cannot parse: the literal the text opens with ends
// in a line break, or is followed on its line by a word, a number or another literal. No parse
// is needed to know it has a syntax error.
bool xssLiteralCannotContinue(std::string_view text, char quote);

// A value printed inside a script: in a string literal it closes, or as a template
// expression ("${...}", "{{...}}"); the script evidence of the code it adds.
void addScriptContextEvidence(std::string_view text, std::string_view location,
                              std::vector<XSSSemanticEvidence>& out);

// A value a script writes into the page from a string literal: its escapes ("\x3c",
// "\u003c") undone, then judged as markup and as a URL.
void addScriptStringEvidence(std::string_view text, std::string_view location, std::string_view payload,
                             std::vector<XSSSemanticEvidence>& out);

// The same text as other readers read it: its character references all decoded, in UTF-7, in a
// 7-bit charset; the markup evidence of each reading that differs.
void addOtherReadingsEvidence(std::string_view normalized, std::string_view payload, std::string_view location,
                              std::vector<XSSSemanticEvidence>& out);

// True when a script parses and does something: calls, constructs, assigns or imports.
bool jsRunsSomething(std::string_view script);

// The script signal a script's flags give, "script_tag" when none is set.
struct XSSScriptSignal {
  std::string_view name;
  double confidence;
  double weight;
};
XSSScriptSignal xssScriptSignal(const jsASTResult& flags);

// A hex digit's value, or -1.
inline int xssHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Set membership over the generated tables.
bool xssIsDangerousTag(std::string_view name);
bool xssIsConditionalTag(std::string_view name);
bool xssIsURIAttribute(std::string_view name);
bool xssIsDangerousAttribute(std::string_view name);

}  // namespace quarn::analyzers
