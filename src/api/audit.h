#pragma once
// The audit trail of the request being served.
#include <string>

#include "net/router.h"
#include "repository/audit_repo.h"

namespace quarn::repository {
class Repository;
}

namespace quarn::api {

// Writes e with the signed-in user as actor and the client's IP and User-Agent. A failure is
// ignored: the change it records stands either way.
void LogAudit(net::Ctx& c, repository::Repository& repo, repository::AuditEvent e);

// The usual entry: one target of a project; metadataJSON is a JSON object's text, empty for none.
void LogAudit(net::Ctx& c, repository::Repository& repo, std::string projectID, std::string action,
              std::string targetType, std::string targetID, std::string targetName, std::string metadataJSON = "");

}  // namespace quarn::api
