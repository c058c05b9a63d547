#pragma once
// Fixed lists of the challenge gate, built once at start.
#include <array>
#include <string_view>

namespace quarn::agent {

// Lower-case file extensions (with the dot) whose requests are never challenged.
extern const std::array<std::string_view, 20> staticAssetExtensions;
// Lower-case User-Agent fragments of HTTP client libraries and tools.
extern const std::array<std::string_view, 26> automationClientMarkers;

}  // namespace quarn::agent
