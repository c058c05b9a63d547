#pragma once
// Projects, their rules configuration and their members' roles ("owner", "member", "viewer").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "domain/context.h"
#include "repository/pool.h"

namespace quarn::repository {

struct Project {
  std::string ID;
  std::string UserID;  // the creating user
  std::string Name;
  std::string Code;
  std::string Description;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

struct ProjectPage {
  std::vector<Project> Projects;
  int64_t Total = 0;
};

struct ProjectConfig {
  std::string ProjectID;
  std::optional<std::string> RulesJSON;  // the rules document; none when not stored
  std::string CRSDir;
  int64_t Sensitivity = 0;  // 1 safe, 2 balanced, 3 aggressive
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

struct ProjectMember {
  std::string ID;
  std::string ProjectID;
  std::string UserID;
  std::string UserEmail;
  std::string UserName;
  std::string Role;
  TimePoint CreatedAt{};
};

class ProjectRepo {
 public:
  explicit ProjectRepo(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // The project and its creator's "owner" membership, in one transaction: never one without
  // the other.
  Result<Project> Create(const domain::Context& ctx, const std::string& userID, const std::string& name,
                         const std::string& code, const std::string& description);
  Result<Project> GetByID(const domain::Context& ctx, const std::string& projectID);
  // Only the creator changes anything; anyone else changes nothing and succeeds.
  Status Update(const domain::Context& ctx, const std::string& projectID, const std::string& userID,
                const std::string& name, const std::string& description);
  // Whoever asks: the caller has checked the right to change the project.
  Status UpdateByID(const domain::Context& ctx, const std::string& projectID, const std::string& name,
                    const std::string& description);
  Status Delete(const domain::Context& ctx, const std::string& projectID, const std::string& userID);
  Status DeleteByID(const domain::Context& ctx, const std::string& projectID);
  Result<std::vector<std::string>> ListAllIDs(const domain::Context& ctx);
  // Newest first: every project for an administrator, else the projects the user is a member of.
  Result<ProjectPage> ListForUser(const domain::Context& ctx, const std::string& userID, bool isAdmin, int64_t limit,
                                  int64_t offset);
  Result<Project> GetByUserAndCode(const domain::Context& ctx, const std::string& userID, const std::string& code);
  Result<int64_t> CountByUser(const domain::Context& ctx, const std::string& userID);
  Result<std::vector<Project>> ListByUser(const domain::Context& ctx, const std::string& userID, int64_t limit,
                                          int64_t offset);

  Result<ProjectConfig> GetConfig(const domain::Context& ctx, const std::string& projectID);
  // An empty document is stored as none; created_at stays as first stored.
  Status UpsertConfig(const domain::Context& ctx, const std::string& projectID, const std::string& rulesJSON,
                      const std::string& crsDir, int64_t sensitivity);

 private:
  std::shared_ptr<Pool> pool_;
};

class ProjectMemberRepo {
 public:
  explicit ProjectMemberRepo(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // An existing member keeps their role; no error.
  Status Add(const domain::Context& ctx, const std::string& projectID, const std::string& userID,
             const std::string& role);
  Status Remove(const domain::Context& ctx, const std::string& projectID, const std::string& userID);
  // Oldest membership first, with the member's e-mail and name.
  Result<std::vector<ProjectMember>> List(const domain::Context& ctx, const std::string& projectID);
  // The member's role; empty ("no access") when there is no membership or the read fails.
  std::string GetRole(const domain::Context& ctx, const std::string& projectID, const std::string& userID);
  Status UpdateRole(const domain::Context& ctx, const std::string& projectID, const std::string& userID,
                    const std::string& role);
  // As UpdateRole and Remove, but refused with kLastOwnerCode when the member is the project's
  // only owner. Check and change run in one transaction holding the owner rows, so two owners
  // demoting or removing each other at once leave one.
  Status UpdateRoleKeepingOwner(const domain::Context& ctx, const std::string& projectID, const std::string& userID,
                                const std::string& role);
  Status RemoveKeepingOwner(const domain::Context& ctx, const std::string& projectID, const std::string& userID);

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quarn::repository
