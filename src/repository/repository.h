#pragma once
// The server's storage handle: one pool and every row store over it, opened once at start-up
// and closed last when the server stops.
#include <memory>
#include <string>

#include "common/error.h"
#include "domain/context.h"
#include "repository/agent_grpc_repo.h"
#include "repository/app_repo.h"
#include "repository/audit_repo.h"
#include "repository/detection_rules_repo.h"
#include "repository/ebpf_repo.h"
#include "repository/host_key_sweeper.h"
#include "repository/host_repo.h"
#include "repository/invite_token_repo.h"
#include "repository/pool.h"
#include "repository/project_repo.h"
#include "repository/system_settings_repo.h"
#include "repository/user_repo.h"
#include "repository/waf_repo.h"

namespace quarn::repository {

class Repository {
 public:
  // Opens the pool for dsn and checks it with ctx; the pool or ping error as it is.
  static Result<std::unique_ptr<Repository>> New(const domain::Context& ctx, const std::string& dsn,
                                                 CAKeyOptions caKeys = {});
  Repository(std::shared_ptr<Pool> pool, CAKeyOptions caKeys);
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  void Close();
  // The sweeper's view of this aggregate; valid while the aggregate lives.
  std::unique_ptr<quarn::repository::KeySweeperDeps> KeySweeperDeps();

  std::shared_ptr<Pool> DB;
  UserRepo User;
  ProjectRepo Project;
  // Holds the trace event cache; the start-up attaches the host event store to it.
  EBPFRepo EBPF;
  AppRepo App;
  WAFRepo WAF;
  HostRepo Host;
  AuditRepo Audit;
  AgentGRPCRepo AgentGRPC;
  SystemSettingsRepo SystemSettings;
  ProjectMemberRepo ProjectMember;
  InviteTokenRepo InviteToken;
  DetectionRulesRepo DetectionRules;
};

}  // namespace quarn::repository
