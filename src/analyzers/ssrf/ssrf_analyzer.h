#pragma once
// The SSRF analyzer: would a request text make the protected application fetch from itself,
// the internal network, a cloud instance-metadata service, or through a dangerous scheme?
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzers/scheme/scheme.h"
#include "analyzers/ssrf/ssrf_blocklist.h"
#include "common/ip.h"

namespace quarn::analyzers {

inline constexpr double kSSRFDefaultBlock = 2.5;
inline constexpr double kSSRFDefaultSoft = 1.5;
inline constexpr size_t kSSRFMaxPayload = 65536;
inline constexpr size_t kSSRFMaxEvidence = 16;

// Block 2.5, soft 1.5, method risk GET 1.1, POST 1.15, PUT 1.1, PATCH 1.1, DELETE 1.05.
const SSRFSemanticPolicy& defaultSSRFSemanticPolicy();

// config and policy may be null. Never fails.
SSRFSemanticResult AnalyzeSSRFSemantic(std::string_view payload, std::string_view method, std::string_view route,
                                       std::string_view location, const SSRFConfig* config,
                                       const SSRFSemanticPolicy* policy);

// "ssrf_" and the trimmed, lower-cased signal; empty for an empty signal.
std::string ssrfSignalToMatchDetail(std::string_view signal);

// The steps, open to tests.
bool hasSSRFHint(std::string_view payload);
std::vector<std::string> extractURLCandidates(std::string_view text);
std::vector<SSRFSemanticEvidence> analyzeSSRFURLEvidence(std::string_view candidate, const SSRFBlocklist* blocklist,
                                                         std::string_view location);

struct ssrfIPClass {
  std::string_view signal;  // empty: no class
  double confidence = 0;
  double weight = 0;
};
ssrfIPClass classifyIP(const common::IPAddress& ip);

// An IPv4 address written in any of the notations a resolver accepts (decimal, hexadecimal,
// octal parts, short forms), or a textual IP address.
std::optional<common::IPAddress> parseAlternativeIP(std::string_view host);
// The same for a host that is no textual IP address (the first rules skipped).
std::optional<common::IPAddress> parseIPv4Notation(std::string_view host);
// One dot-separated part: hexadecimal after "0x", octal after a leading "0", else decimal;
// at most 32 bits.
std::optional<uint32_t> parseOctetValue(std::string_view part);
bool isBlocklistedHostname(std::string_view host, const SSRFBlocklist* blocklist);

SSRFSemanticEvidence newSSRFEvidence(std::string_view signal, double confidence, double weight,
                                     std::string_view location, std::string_view context);
std::vector<SSRFSemanticEvidence> collapseSSRFEvidence(std::vector<SSRFSemanticEvidence> evidence);
ResolvedThresholds resolveSSRFThresholds(const SSRFSemanticPolicy& policy, std::string_view method,
                                         std::string_view route);
double resolveSSRFRiskMultiplier(const SSRFSemanticPolicy& policy, std::string_view method);
std::string_view ssrfSeverityFromScore(double score, double blockThreshold);

// The hosts a client may connect to for a URL text ("scheme:" and slashes or back-slashes):
// without user information, port and brackets, percent-decoded, compatibility forms folded,
// without a final dot. Up to two, as parsers differ on back-slashes; none when
// the text has no authority or it is malformed.
std::vector<std::string> ssrfURLHosts(std::string_view url);
std::optional<std::string> ssrfURLHost(std::string_view url);

// An IPv4 address spelled inside a host name before a domain of two or more labels, dotted
// ("127.0.0.1.example.com") or dashed ("app-127-0-0-1.example.com"): wildcard DNS services
// answer such names with that address.
std::optional<common::IPAddress> embeddedIPv4(std::string_view host);

}  // namespace quarn::analyzers
