#pragma once
// The audit summary of a saved rules document, shared by the project and per-app saves.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarn::engine {
struct LoadResult;
}

namespace quarn::api {

// The settings a reviewer looks for, and the document itself without its secrets; every entry
// of extra is copied last. The document is left out when empty or not JSON.
nlohmann::json buildConfigMeta(int64_t sensitivity, const engine::LoadResult& parsed, std::string_view rulesJSON,
                               const nlohmann::json& extra = nlohmann::json::object());

}  // namespace quarn::api
