#pragma once
// Pieces of the XSS analyzer that work on parser nodes.
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

#include "analyzers/xss/xss_analyzer.h"

namespace quarn::analyzers {

inline constexpr size_t kXSSMarkupMax = 524288;
inline constexpr size_t kXSSEvidenceCap = 32;
inline constexpr int kXSSWalkDepthMax = 12;
inline constexpr size_t kXSSNodeTextMax = 8192;
inline constexpr size_t kXSSBase64Max = 65536;
// srcdoc documents nested in srcdoc documents are collected this many levels deep.
inline constexpr int kXSSSrcdocDepthMax = 8;

void walkXSSDOMNode(const GumboNode* node, std::string_view location, int depth,
                    std::vector<XSSSemanticEvidence>& out, int srcdocDepth = 0);
std::string extractNodeText(const GumboNode* element);
std::vector<XSSSemanticEvidence> collectXSSDOMEvidenceAt(std::string_view markup, std::string_view location,
                                                         int srcdocDepth);

// Set membership over the generated tables.
bool xssIsDangerousTag(std::string_view name);
bool xssIsConditionalTag(std::string_view name);
bool xssIsURIAttribute(std::string_view name);
bool xssIsDangerousAttribute(std::string_view name);

}  // namespace quarn::analyzers
