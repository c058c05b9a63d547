#pragma once
// Accounts: e-mail, password hash, display name and global role ("admin" or "user").
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "domain/context.h"
#include "repository/pool.h"

namespace quarn::repository {

struct User {
  std::string ID;
  std::string Email;
  std::string PasswordHash;  // never logged or sent
  std::string Name;
  std::string Role;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

struct UserPage {
  std::vector<User> Users;
  int64_t Total = 0;
};

inline constexpr int64_t kUserSearchDefaultLimit = 20;
inline constexpr int64_t kUserSearchMaxLimit = 50;

class UserRepo {
 public:
  explicit UserRepo(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // A taken e-mail fails with the unique violation.
  Result<User> CreateWithRole(const domain::Context& ctx, const std::string& email, const std::string& passwordHash,
                              const std::string& name, const std::string& role);
  // The user and the account invitation's consumption in one transaction: an invitation that is
  // used, expired or gone fails with kInviteClosedCode and creates nothing, and a failed insert
  // leaves the invitation open.
  Result<User> CreateWithInvite(const domain::Context& ctx, const std::string& email, const std::string& passwordHash,
                                const std::string& name, const std::string& role, const std::string& inviteToken);
  // The role is the column's default ("user").
  Result<User> Create(const domain::Context& ctx, const std::string& email, const std::string& passwordHash,
                      const std::string& name);
  // Exact match: callers normalise the address first.
  Result<User> GetByEmail(const domain::Context& ctx, const std::string& email);
  Result<User> GetByID(const domain::Context& ctx, const std::string& userID);
  Status UpdateName(const domain::Context& ctx, const std::string& userID, const std::string& name);
  Status UpdatePassword(const domain::Context& ctx, const std::string& userID, const std::string& passwordHash);
  Status UpdateRole(const domain::Context& ctx, const std::string& userID, const std::string& role);
  Status Delete(const domain::Context& ctx, const std::string& userID);
  // Oldest first; the total counts every user.
  Result<UserPage> List(const domain::Context& ctx, int64_t limit, int64_t offset);
  // E-mails containing text, case ignored ("%" and "_" in text stay wildcards), by e-mail; a
  // limit outside 1..50 reads 20.
  // Users whose address contains the text as typed ("%" and "_" are plain characters), without
  // regard to case, ordered by address. With sharingWith, only users who are members of a
  // project that user is a member of.
  Result<std::vector<User>> SearchByEmail(const domain::Context& ctx, const std::string& text, int64_t limit,
                                          const std::string& sharingWith = "");
  Result<bool> HasAnyAdmin(const domain::Context& ctx);
  Status Ping(const domain::Context& ctx);

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quarn::repository
