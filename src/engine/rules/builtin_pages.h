#pragma once
// The built-in answer pages and block bodies of the challenge section. The agent fills the
// "{{QUARN_...}}" placeholders when it answers.
#include <string_view>

namespace quarn::engine {

// Full HTML pages.
extern const std::string_view defaultJSChallengeHTML;   // holds "{{QUARN_INJECT}}" once
extern const std::string_view defaultClickPuzzleHTML;   // holds "{{QUARN_INJECT}}" once
extern const std::string_view defaultIPRepBlockHTML;    // "{{QUARN_IP}}"
extern const std::string_view defaultBlockHTML;         // the WAF block page
extern const std::string_view defaultPolicyBlockHTML;
extern const std::string_view defaultGeoBlockHTML;

// JSON and XML block bodies.
extern const std::string_view defaultWAFBlockJSON;
extern const std::string_view defaultPolicyBlockJSON;
extern const std::string_view defaultGeoBlockJSON;
extern const std::string_view defaultIPRepBlockJSON;
extern const std::string_view defaultWAFBlockXML;
extern const std::string_view defaultPolicyBlockXML;
extern const std::string_view defaultGeoBlockXML;
extern const std::string_view defaultIPRepBlockXML;

}  // namespace quarn::engine
