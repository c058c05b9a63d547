#pragma once
// The telemetry ingest of host agents, as the control server reaches it: one telemetry
// document of an agent whose stream is already authenticated.
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "domain/context.h"

namespace quarn::repository {
class Repository;
}

namespace quarn::api {

// "decode payload: ..." for a document that does not decode; otherwise the error of the last
// store write that failed, or none.
Status IngestPayloadJSON(const domain::Context& ctx, std::shared_ptr<repository::Repository> repo,
                         const std::string& agentID, const std::string& hostID, std::string_view document);

}  // namespace quarn::api
