#pragma once
// The JSON answers of the store records that the APIs send as they are. Brings in nlohmann.
#include <nlohmann/json.hpp>

#include "repository/app_repo.h"
#include "repository/audit_repo.h"
#include "repository/host_repo.h"

namespace quarn::repository {

void to_json(nlohmann::json& j, const Host& h);
void to_json(nlohmann::json& j, const App& a);
void to_json(nlohmann::json& j, const Deployment& d);
void to_json(nlohmann::json& j, const AuditEvent& e);

}  // namespace quarn::repository
