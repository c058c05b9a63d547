/*
 * Puts the repository behind the two narrow lookup interfaces used by the access checks.
 * NewStorage builds one adapter for users and one for roles, and both share ownership of the same
 * repository with the returned Storage, so it lives as long as any of them holds it.
 */
#include "api/storage.h"

#include "repository/errors.h"
#include "repository/repository.h"

namespace quarn::api {
namespace {

class repoUsers : public UserLookup {
 public:
  explicit repoUsers(std::shared_ptr<repository::Repository> repo) : repo_(std::move(repo)) {}
  Result<std::optional<SignedInUser>> UserByID(const domain::Context& ctx, const std::string& id) override {
    auto u = repo_->User.GetByID(ctx, id);
    if (!u) {
      // A missing row is a success holding an empty optional, so callers can tell an unknown user
      // from a failed query.
      if (repository::IsNoRows(u.error())) return std::optional<SignedInUser>();
      return Fail(u.error());
    }
    return std::optional<SignedInUser>(SignedInUser{std::move(u->ID), std::move(u->Email), std::move(u->Role)});
  }

 private:
  std::shared_ptr<repository::Repository> repo_;
};

class repoRoles : public RoleLookup {
 public:
  explicit repoRoles(std::shared_ptr<repository::Repository> repo) : repo_(std::move(repo)) {}
  std::string GetRole(const domain::Context& ctx, const std::string& projectID, const std::string& userID) override {
    return repo_->ProjectMember.GetRole(ctx, projectID, userID);
  }

 private:
  std::shared_ptr<repository::Repository> repo_;
};

}  // namespace

std::shared_ptr<Storage> NewStorage(std::shared_ptr<repository::Repository> repo) {
  auto s = std::make_shared<Storage>();
  s->Users = std::make_shared<repoUsers>(repo);
  s->Roles = std::make_shared<repoRoles>(repo);
  // Moved last, because both adapters above copy the pointer first.
  s->Repo = std::move(repo);
  return s;
}

}  // namespace quarn::api
