#pragma once
// The host-fact columns that hosts and agents both keep, for the stores' .cpp files (brings in
// libpqxx through sql.h).
#include <string>

#include "repository/host_repo.h"
#include "repository/sql.h"

namespace quarn::repository {

// The assignments of an UPDATE that stores the facts: "host_info = $2::jsonb, host_os = $3, ...".
// Empty texts and zero numbers are stored as NULL, a boot time only when it was reported.
std::string HostFactsAssignments(Params& p, const AgentHostInfoRow& info);

// The updates that store the facts in a host's row (marking it seen, online after pending or
// offline) and in an agent's row (marking it seen); the row's id is the next parameter.
std::string HostRowFactsUpdate(Params& p, const std::string& hostID, const AgentHostInfoRow& info);
std::string AgentRowFactsUpdate(Params& p, const std::string& agentID, const AgentHostInfoRow& info);

}  // namespace quarn::repository
