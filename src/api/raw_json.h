#pragma once
// JSON texts kept as the client wrote them: a reader that remembers where each value lies, so a
// handler can store a member's bytes as sent or change one value in place without writing the
// rest of the document anew (numbers, member order and duplicates stay as they were).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quarn::api {

struct RawJSON {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  size_t begin = 0;  // the value's bytes in the text read: [begin, end)
  size_t end = 0;
  std::string text;                                     // a string's decoded value
  std::vector<std::pair<std::string, RawJSON>> members;  // document order, duplicates kept
  std::vector<RawJSON> items;

  std::string_view Bytes(std::string_view source) const { return source.substr(begin, end - begin); }
};

// Reads one complete JSON text (white space around it allowed). Strings must be valid UTF-8;
// nesting deeper than 512 levels is refused.
Result<RawJSON> ReadRawJSON(std::string_view text);

// The member that a decoder assigning members in order ends with: the last one whose key equals
// name, exactly or, with ignoreCase, regardless of ASCII letter case. Null when there is none
// or object is not an object.
const RawJSON* LastMember(const RawJSON& object, std::string_view name, bool ignoreCase);

// The text without the white space between its tokens; every other byte as it was. Fails as
// ReadRawJSON does.
Result<std::string> CompactJSON(std::string_view text);

}  // namespace quarn::api
