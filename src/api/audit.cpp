/*
 * Records audit events for the request being served. The longer overload packs its arguments into
 * an event and hands it to the shorter one, which adds the request's own details and writes it
 * through the repository.
 */
#include "api/audit.h"

#include "api/middleware/access.h"
#include "repository/repository.h"

namespace quarn::api {

void LogAudit(net::Ctx& c, repository::Repository& repo, repository::AuditEvent e) {
  // Overwrites whatever the caller had put in these three fields.
  e.ActorUserID = std::string(c.Local("user_id"));
  e.IP = c.IP();
  e.UserAgent = std::string(c.Header("User-Agent"));
  (void)repo.Audit.Log(RequestContext(), e);
}

void LogAudit(net::Ctx& c, repository::Repository& repo, std::string projectID, std::string action,
              std::string targetType, std::string targetID, std::string targetName, std::string metadataJSON) {
  repository::AuditEvent e;
  e.ProjectID = std::move(projectID);
  e.Action = std::move(action);
  e.TargetType = std::move(targetType);
  e.TargetID = std::move(targetID);
  e.TargetName = std::move(targetName);
  e.MetadataJSON = std::move(metadataJSON);
  LogAudit(c, repo, std::move(e));
}

}  // namespace quarn::api
