#pragma once
// Reading request bodies the way applications read them: text in the charset it came in, form
// fields decoded one by one, and the strings of a JSON text with their escapes undone.
#include <string>
#include <string_view>
#include <vector>

namespace quarn::application {

// The body as UTF-8 text. UTF-16 and UTF-32 are recognised by a byte-order mark, by the charset
// parameter, or by the zero bytes of their first characters, and converted; a UTF-8 byte-order
// mark is dropped. Anything else comes back as it is.
std::string BodyAsUTF8(std::string_view body, std::string_view charset);

// The charset parameter of a Content-Type value, lower-cased; empty when there is none.
std::string CharsetOf(std::string_view contentType);

// False when the bytes are mostly not text (images, archives, compressed data): more than one
// in 64 is a control byte that text never holds.
bool LooksLikeText(std::string_view text);

// What is judged as text: whatever looks like text, and anything under 1 KiB — a short payload
// with a stray NUL or control byte (the NUL a classic way to cut a path short) is still a
// payload; only bulk binary data is left alone.
inline constexpr size_t kAlwaysTextBytes = 1024;
bool JudgedAsText(std::string_view text);

// A declared media type (lower case, without parameters) whose content is text an application
// reads as such: text/*, forms, JSON, XML, scripts and the like.
bool TextMediaType(std::string_view media);

// Content that is binary by its type and its bytes alike, and so is never judged: its type does
// not declare text, and it holds too many control bytes for text while what lies between them is
// not UTF-8 text either (images, archives, compressed data). Control bytes padding out a text
// do not make it binary.
bool BinaryContent(std::string_view media, std::string_view text);

// The text with the control bytes that text never holds set aside: a run at the start goes, any
// other run becomes one space, so padding hides nothing and never joins two words into one.
std::string WithoutControlBytes(std::string_view text);

// The first character that is not white space opens an object or an array.
bool LooksLikeJSON(std::string_view text);

// One line of name=value pairs, as an application reading the raw body with a form parser
// would take it.
bool LooksLikeForm(std::string_view text);

struct NamedValue {
  std::string name;
  std::string value;
};

// Fields split at "&"; each name and value decoded on its own ("+" a space, valid escapes
// decoded, a malformed one kept as it stands), so one bad escape hides nothing else.
std::vector<NamedValue> FormFields(std::string_view body);

struct JSONString {
  std::string path;  // "a.b[2].c"; empty at the top level
  std::string value;
  bool isKey = false;
};

// Every string of a JSON text, keys included, with its escapes decoded (a lone surrogate becomes
// U+FFFD). The walk is lenient: a malformed or truncated text still gives every string it holds.
std::vector<JSONString> JSONStrings(std::string_view text);

// The first character that is not white space opens markup ("<?xml", a tag or a declaration).
bool LooksLikeXML(std::string_view text);

// The values an XML reader hands an application: each attribute value and each text node (CDATA
// included), entities decoded, named by their element path ("Envelope.Body.login.user",
// "Envelope.Body.login@lang"). Lenient: a malformed or truncated text still gives what it holds.
// Comments, processing instructions and declarations give nothing.
std::vector<NamedValue> XMLFields(std::string_view text);

// A name made only of letters, digits and the usual separators carries no payload of its own.
bool PlainName(std::string_view name);

}  // namespace quarn::application
