#pragma once
// The reference lists of the editors: country codes and the default bad-bot lists.
#include <string>
#include <vector>

#include "api/handlers/handler.h"

namespace quarn::api {

Status CountryCodes(net::Ctx& c);
Status UADefaultBlocklist(net::Ctx& c);
Status JA3DefaultBlocklist(net::Ctx& c);

struct JA3DefaultBlocklistItem {
  std::string Hash;     // lower case
  std::string Comment;  // may be empty
};

// The default JA3 list with the comments beside its fingerprints, from the first of the
// candidate files that opens; none when none opens. An over-long line or a read error fails,
// naming the file.
Result<std::vector<JA3DefaultBlocklistItem>> readJA3BlocklistWithComments(const std::vector<std::string>& candidates);

}  // namespace quarn::api
