#pragma once
// What the web application reads from the server's storage. Its presence selects the normal
// application; without it the server runs the setup wizard only.
#include <memory>

#include "api/middleware/access.h"

namespace quarn::repository {
class Repository;
}

namespace quarn::api {

struct Storage {
  std::shared_ptr<UserLookup> Users;  // the sign-in check's re-read of the user row
  std::shared_ptr<RoleLookup> Roles;  // project roles of the role checks
  std::shared_ptr<repository::Repository> Repo;  // the stores the handlers use
};

// The server's storage: the access checks read the repository's user and member stores.
std::shared_ptr<Storage> NewStorage(std::shared_ptr<repository::Repository> repo);

}  // namespace quarn::api
