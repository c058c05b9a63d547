/*
 * Holds the fixed JSON and XML bodies for blocked requests, in four kinds: WAF, policy, geo and IP
 * reputation. The {{...}} markers are left for a later substitution; nothing here fills them in.
 * The policy and geo bodies share one text per format.
 */
#include "engine/rules/builtin_pages.h"

namespace quarn::engine {

// Byte-exact: clients parse these, and the tests pin their lengths. No final line break.
const std::string_view defaultWAFBlockJSON = R"({
  "blocked": true,
  "status": 403,
  "threat_score": {{QUARN_SCORE}},
  "categories": "{{QUARN_CATEGORIES}}",
  "method": "{{QUARN_METHOD}}",
  "detail": "{{QUARN_DETAIL}}",
  "cwe": "{{QUARN_CWE}}",
  "message": "{{QUARN_MESSAGE}}"
})";

namespace {
// The marker stands between quotes, so its value has to arrive escaped for a JSON string.
constexpr std::string_view kPolicyOrGeoJSON = R"({
  "blocked": true,
  "status": 403,
  "message": "{{QUARN_MESSAGE}}"
})";

}  // namespace

// Views of the same characters; editing the shared text changes both bodies.
const std::string_view defaultPolicyBlockJSON = kPolicyOrGeoJSON;
const std::string_view defaultGeoBlockJSON = kPolicyOrGeoJSON;

// The message is fixed; only the address varies.
const std::string_view defaultIPRepBlockJSON = R"({
  "blocked": true,
  "status": 403,
  "ip": "{{QUARN_IP}}",
  "message": "Access denied: your IP address has been flagged by the Quarn threat intelligence system."
})";

// The XML declaration must be the very first characters, so no line break may follow the opening
// parenthesis.
const std::string_view defaultWAFBlockXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<block>
  <status>403</status>
  <blocked>true</blocked>
  <threat_score>{{QUARN_SCORE}}</threat_score>
  <categories>{{QUARN_CATEGORIES}}</categories>
  <method>{{QUARN_METHOD}}</method>
  <detail>{{QUARN_DETAIL}}</detail>
  <cwe>{{QUARN_CWE}}</cwe>
  <message>{{QUARN_MESSAGE}}</message>
</block>)";

namespace {
// Same fields as the JSON counterpart.
constexpr std::string_view kPolicyOrGeoXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<block>
  <status>403</status>
  <blocked>true</blocked>
  <message>{{QUARN_MESSAGE}}</message>
</block>)";

}  // namespace

const std::string_view defaultPolicyBlockXML = kPolicyOrGeoXML;
const std::string_view defaultGeoBlockXML = kPolicyOrGeoXML;

// Keep the sentence in step with the JSON body.
const std::string_view defaultIPRepBlockXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<block>
  <status>403</status>
  <blocked>true</blocked>
  <ip>{{QUARN_IP}}</ip>
  <message>Access denied: your IP address has been flagged by the Quarn threat intelligence system.</message>
</block>)";

}  // namespace quarn::engine
