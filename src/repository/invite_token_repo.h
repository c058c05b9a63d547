#pragma once
// Invitations: an account invitation (no project) or a project invitation with a role.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "domain/context.h"
#include "repository/pool.h"

namespace quarn::repository {

struct InviteToken {
  std::string Token;
  std::string Email;
  std::string CreatedBy;
  std::string ProjectID;  // empty for an account invitation
  std::string Role;
  TimePoint ExpiresAt{};
  std::optional<TimePoint> UsedAt;  // none until consumed
  TimePoint CreatedAt{};
};

class InviteTokenRepo {
 public:
  explicit InviteTokenRepo(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // An empty project id is stored as none, an empty role as "member".
  Status Create(const domain::Context& ctx, const std::string& token, const std::string& email,
                const std::string& createdBy, const std::string& projectID, const std::string& role,
                TimePoint expiresAt);
  Status CreateForProject(const domain::Context& ctx, const std::string& token, const std::string& email,
                          const std::string& createdBy, const std::string& projectID, const std::string& role,
                          TimePoint expiresAt);
  Result<InviteToken> GetByToken(const domain::Context& ctx, const std::string& token);
  // Marks the invitation used; expiry and earlier use are the caller's to check.
  Status Consume(const domain::Context& ctx, const std::string& token);
  // Consumes an open project invitation and adds userID to its project with its role (an empty
  // role as "member"; an existing member keeps theirs), in one transaction. An invitation used,
  // expired or gone meanwhile fails with kInviteClosedCode and adds nobody.
  Result<InviteToken> AcceptForProject(const domain::Context& ctx, const std::string& token, const std::string& userID);
  // Newest first, used and expired ones included.
  Result<std::vector<InviteToken>> List(const domain::Context& ctx);
  Status Delete(const domain::Context& ctx, const std::string& token);

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quarn::repository
