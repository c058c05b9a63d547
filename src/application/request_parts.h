#pragma once
// What the semantic stage judges of a request: the whole input, and each part that an
// application reads on its own — body fields, JSON strings, multipart parts and file names,
// query parameters, every value of every header and each cookie.
#include <string>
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
  std::vector<scanPart> parts;
};

// The body is read once for both: in the charset it declares, split by its declared kind
// (multipart, form, JSON), and sniffed when the declared kind says nothing an application
// would go by.
RequestTexts ReadRequestTexts(const domain::IncomingRequest& req);

}  // namespace quarn::application
