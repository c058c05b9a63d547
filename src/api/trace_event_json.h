#pragma once
// Reads one trace event of a telemetry document. Missing keys and nulls leave the field at its
// zero value; a value of the wrong type is an error naming its key.
#include <nlohmann/json_fwd.hpp>

#include "api/trace_triage.h"
#include "common/error.h"

namespace quarn::api {

Result<traceEventPayload> TraceEventPayloadFromJSON(const nlohmann::json& j);

}  // namespace quarn::api
