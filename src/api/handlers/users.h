#pragma once
// Users, project members and the audit log.
#include <cstdint>
#include <memory>
#include <string>

#include "api/handlers/handler.h"

namespace quarn::api {

struct UserManagementHandler {
  std::shared_ptr<Storage> Repo;
  std::string JWTSecret;
  int64_t JWTExpireHours = 0;

  quarn::Status ListUsers(net::Ctx&) { return NotBuilt(); }
  quarn::Status CreateUser(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetUser(net::Ctx&) { return NotBuilt(); }
  quarn::Status UpdateUser(net::Ctx&) { return NotBuilt(); }
  quarn::Status DeleteUser(net::Ctx&) { return NotBuilt(); }
  quarn::Status ResetPassword(net::Ctx&) { return NotBuilt(); }
  quarn::Status SearchUsers(net::Ctx&) { return NotBuilt(); }
};

struct ProjectMembersHandler {
  std::shared_ptr<Storage> Repo;

  quarn::Status ListMembers(net::Ctx&) { return NotBuilt(); }
  quarn::Status AddMember(net::Ctx&) { return NotBuilt(); }
  quarn::Status UpdateMemberRole(net::Ctx&) { return NotBuilt(); }
  quarn::Status RemoveMember(net::Ctx&) { return NotBuilt(); }
};

struct AuditHandler {
  std::shared_ptr<Storage> Repo;

  quarn::Status List(net::Ctx&) { return NotBuilt(); }
};

}  // namespace quarn::api
