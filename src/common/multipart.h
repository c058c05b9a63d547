#pragma once
// Multipart bodies read as leniently as the common server-side readers take them: whatever one
// of them would hand to an application must be visible to the analysis.
#include <string>
#include <string_view>
#include <vector>

namespace quarn::common {

// Every boundary that a reader may take from this Content-Type value: the first "boundary"
// anywhere in the text cut at "," or ";" (as PHP does), and each "boundary" parameter as a
// parameter parser reads it. Empty when the value names none.
std::vector<std::string> MultipartBoundaries(std::string_view contentType);

struct LenientPart {
  std::string name;                    // "name" of the first Content-Disposition that has one
  std::vector<std::string> fileNames;  // every "filename" and decoded "filename*", in order
  std::string contentType;             // the part's Content-Type value
  std::string transferEncoding;        // the part's Content-Transfer-Encoding value, lower-cased
  std::string_view content;            // views the body
};

// The parts that "--boundary" lines delimit. Lines may end in CRLF or a bare LF, a delimiter
// line may carry anything after the boundary, header lines may fold, and a body cut short
// still gives the part it ends in. Reading goes on past a closing delimiter when another
// delimiter follows. At most maxParts parts.
std::vector<LenientPart> ReadMultipartLeniently(std::string_view body, std::string_view boundary,
                                                size_t maxParts = static_cast<size_t>(-1));

}  // namespace quarn::common
