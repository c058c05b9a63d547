#include "api/audit.h"

#include "api/middleware/access.h"
#include "repository/repository.h"

namespace quarn::api {

void LogAudit(net::Ctx& c, repository::Repository& repo, repository::AuditEvent e) {
  e.ActorUserID = std::string(c.Local("user_id"));
  e.IP = c.IP();
  e.UserAgent = std::string(c.Header("User-Agent"));
  (void)repo.Audit.Log(RequestContext(), e);
}

}  // namespace quarn::api
