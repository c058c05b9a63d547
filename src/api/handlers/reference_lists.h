#pragma once
// The reference lists of the editors: country codes and the default bad-bot lists.
#include "api/handlers/handler.h"

namespace quarn::api {

inline quarn::Status CountryCodes(net::Ctx&) { return NotBuilt(); }
inline quarn::Status UADefaultBlocklist(net::Ctx&) { return NotBuilt(); }
inline quarn::Status JA3DefaultBlocklist(net::Ctx&) { return NotBuilt(); }

}  // namespace quarn::api
