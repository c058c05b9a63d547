#pragma once
// What the semantic stage judges of a request: the whole input, and each part that an
// application reads on its own — body fields, JSON strings, multipart parts and file names,
// query parameters, every value of every header and each cookie.
#include <string>
#include <string_view>
#include <vector>

#include "domain/types.h"

namespace quarn::application {

struct scanPart {
  std::string Value;
  std::string Source;  // "body", "body:<field>", "filename:<field>", "query:<name>", "header:<Name>", "cookie:<name>"
  // The content of an uploaded file: a document, not a value spliced into a query or command.
  bool FileContent = false;
};

struct RequestTexts {
  std::string whole;  // decoded URI, then "\n" and the body text when it reads as text and is not multipart
  size_t uriBytes = 0;  // how much of whole the decoded URI is
  std::vector<scanPart> parts;
};

class CleanTextCache;

// A value this short, without a byte that closes a quote, ends a statement, opens markup or
// compares, and naming no hidden file, holds no attack on its own: `' --`, `1'#`, `<svg>`,
// `or x=x` and `/.env` are whole attacks in a few bytes.
bool TooShortToJudge(std::string_view value);

// Header and cookie parts, which are judged under the header settings.
bool HeaderSourced(std::string_view source);

// What the semantic stage leaves out of the parts anyway, so that reading never builds them.
struct PartFilter {
  bool dropTooShort = false;                   // parts TooShortToJudge
  const CleanTextCache* knownClean = nullptr;  // header parts whose value it holds
};

// The body is read once for both: in the charset it declares, split by its declared kind
// (multipart, form, JSON), and sniffed when the declared kind says nothing an application
// would go by.
RequestTexts ReadRequestTexts(const domain::IncomingRequest& req, const PartFilter& filter = {});

}  // namespace quarn::application
