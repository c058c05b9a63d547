/*
 * Groups request handlers into structs that hold a shared Storage pointer and keep nothing between
 * requests. A method reads its input from the context, calls the store and sends its own answer.
 * Repo must be set before requests arrive, since the methods dereference it directly.
 */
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

  quarn::Status ListUsers(net::Ctx& c);
  quarn::Status CreateUser(net::Ctx& c);
  quarn::Status GetUser(net::Ctx& c);
  quarn::Status UpdateUser(net::Ctx& c);
  quarn::Status DeleteUser(net::Ctx& c);
  quarn::Status ResetPassword(net::Ctx& c);
  quarn::Status SearchUsers(net::Ctx& c);
};

struct ProjectMembersHandler {
  std::shared_ptr<Storage> Repo;

  quarn::Status ListMembers(net::Ctx& c);
  quarn::Status AddMember(net::Ctx& c);
  quarn::Status UpdateMemberRole(net::Ctx& c);
  quarn::Status RemoveMember(net::Ctx& c);
};

struct AuditHandler {
  std::shared_ptr<Storage> Repo;

  quarn::Status List(net::Ctx& c);
};

}  // namespace quarn::api
