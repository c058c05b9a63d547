#pragma once
// What the web application reads from the server's storage. Its presence selects the normal
// application; without it the server runs the setup wizard only.
#include <memory>

#include "api/middleware/access.h"

namespace quarn::api {

struct Storage {
  std::shared_ptr<UserLookup> Users;  // the sign-in check's re-read of the user row
  std::shared_ptr<RoleLookup> Roles;  // project roles of the role checks
};

}  // namespace quarn::api
