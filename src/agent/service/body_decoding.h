#pragma once
// Request bodies sent with a Content-Encoding: the application inflates them, so they are judged
// (and forwarded) inflated.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "domain/types.h"

namespace quarn::agent {

// Decoded bodies larger than this many times their encoded size, past the first MiB, are taken
// for decompression bombs.
inline constexpr size_t kMaxInflationRatio = 100;

// Undoes the codings a Content-Encoding value lists ("gzip", "x-gzip", "deflate", "br",
// "identity"), the last one first. Fails on an unknown coding, corrupt data, a result larger
// than maxBytes, or an absurd ratio.
Result<std::string> DecodeContentEncoding(std::string_view body, std::string_view contentEncoding, size_t maxBytes);

// True when the value names a coding other than "identity".
bool HasContentCoding(std::string_view contentEncoding);

// Decodes the body in place when the headers name a coding, and then drops Content-Encoding and
// sets Content-Length, so that the headers describe the body as it now stands. True when it
// decoded; on failure body and headers are left as they were.
Result<bool> UndoContentEncoding(std::string& body, domain::HeaderMap& headers, size_t maxBytes);

}  // namespace quarn::agent
