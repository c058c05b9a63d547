#include "analyzers/ssrf/ssrf_analyzer.h"

#include <algorithm>
#include <unordered_set>

#include "analyzers/ssrf/ssrf_tables.h"
#include "common/unicode.h"
#include "common/url.h"

namespace quarn::analyzers {
namespace {

constexpr SchemeDefaults kSSRFDefaults{kSSRFDefaultBlock, kSSRFDefaultSoft};

constexpr std::string_view kLeadingSchemes[] = {"http", "https", "file", "gopher", "dict", "ftp", "ldap"};

// The scheme of a text that begins "scheme:" and a slash or back-slash ("http:/h" and
// "http:\\h" reach h in browsers, as "http://h" does); empty otherwise.
std::string_view urlScheme(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return {};
  if (text[colon + 1] != '/' && text[colon + 1] != '\\') return {};
  return text.substr(0, colon);
}

// The ordered, distinct candidates of one text; a text may hold thousands of parameters.
struct CandidateList {
  std::vector<std::string> list;
  std::unordered_set<std::string> seen;  // once the list is long; a short one is searched

  static constexpr size_t kShort = 16;

  void Add(std::string_view candidate) {
    candidate = common::TrimSpace(candidate);
    if (candidate.empty()) return;
    if (list.size() < kShort) {
      if (std::find(list.begin(), list.end(), candidate) != list.end()) return;
      list.emplace_back(candidate);
      if (list.size() == kShort) seen.insert(list.begin(), list.end());
      return;
    }
    if (!seen.emplace(candidate).second) return;
    list.emplace_back(candidate);
  }
};

const ssrfSchemeRow* schemeRowOf(std::string_view lowerCandidate) {
  std::string_view scheme = urlScheme(lowerCandidate);
  if (scheme.empty()) return nullptr;
  for (const auto& row : ssrfSchemeRows)
    if (row.scheme == scheme) return &row;
  return nullptr;
}

void addClass(const ssrfIPClass& cls, std::string_view location, std::string_view context,
              std::vector<SSRFSemanticEvidence>& out) {
  out.push_back(newSSRFEvidence(cls.signal, cls.confidence, cls.weight, location, context));
}

// The records for one host of a candidate: its address class, or its name.
void analyzeSSRFHost(const std::string& host, std::string_view candidate, const SSRFBlocklist* blocklist,
                     std::string_view location, std::vector<SSRFSemanticEvidence>& out) {
  if (auto ip = common::ParseIP(host)) {
    auto cls = classifyIP(*ip);
    if (!cls.signal.empty()) addClass(cls, location, candidate, out);
    return;
  }
  // an address in another notation, or spelled inside a wildcard-DNS name
  auto ip = parseIPv4Notation(host);
  bool notation = ip.has_value();
  if (!ip) ip = embeddedIPv4(host);
  if (ip) {
    auto cls = classifyIP(*ip);
    if (!cls.signal.empty()) {
      addClass(cls, location, candidate, out);
      out.push_back(newSSRFEvidence("alt_ip_encoding", 0.96, 3.5, location, host));
      return;
    }
    if (notation) return;  // an outside address: its name tables do not apply
  }
  if (isBlocklistedHostname(host, blocklist))
    out.push_back(newSSRFEvidence("internal_hostname", 0.88, 2.5, location, candidate));
}

// A text that reads as a sentence mentions the URLs inside it ("open http://localhost:631/
// in your browser"); it does not hand them to the application as an address to fetch.
constexpr size_t kMentionWords = 3;

bool isSlash(char c) { return c == '/' || c == '\\'; }

// A candidate without a scheme that names no host: a path ("/home", "/internal/reports", "./x",
// "../x"), a query or a fragment of the current page, or a single path segment ("home") that is
// no address and no internal host name of its own. Clients resolve these against the page
// they came from; only "//host" or an authority ("db.internal", "10.0.0.5", "intranet:8080")
// leaves it.
bool isRelativeReference(std::string_view candidate) {
  std::string decoded;
  if (candidate.find('%') != std::string_view::npos) {
    if (auto d = common::QueryUnescape(candidate)) {
      decoded = std::move(*d);
      candidate = common::TrimSpace(decoded);
    }
  }
  if (candidate.empty()) return true;
  char first = candidate.front();
  if (isSlash(first)) return candidate.size() < 2 || !isSlash(candidate[1]);
  if (first == '.' || first == '?' || first == '#') return true;
  std::string_view segment = candidate.substr(0, candidate.find_first_of("/\\?#"));
  if (segment.find_first_of(".:[@") != std::string_view::npos) return false;
  if (segment.empty() || parseIPv4Notation(segment)) return false;
  std::string lower = common::ToLowerASCII(segment);
  return std::find(ssrfInternalHosts.begin(), ssrfInternalHosts.end(), lower) == ssrfInternalHosts.end();
}

}  // namespace

const SSRFSemanticPolicy& defaultSSRFSemanticPolicy() {
  static const SSRFSemanticPolicy policy = [] {
    SSRFSemanticPolicy p;
    p.BlockThreshold = kSSRFDefaultBlock;
    p.SoftThreshold = kSSRFDefaultSoft;
    p.MethodRisk = {{"GET", 1.1}, {"POST", 1.15}, {"PUT", 1.1}, {"PATCH", 1.1}, {"DELETE", 1.05}};
    return p;
  }();
  return policy;
}

SSRFSemanticEvidence newSSRFEvidence(std::string_view signal, double confidence, double weight,
                                     std::string_view location, std::string_view context) {
  return NewEvidence(signal, confidence, weight, location, context);
}

std::vector<SSRFSemanticEvidence> collapseSSRFEvidence(std::vector<SSRFSemanticEvidence> evidence) {
  return CollapseEvidence(std::move(evidence));
}

ResolvedThresholds resolveSSRFThresholds(const SSRFSemanticPolicy& policy, std::string_view method,
                                         std::string_view route) {
  return ResolveThresholds(policy, method, route, kSSRFDefaults);
}

double resolveSSRFRiskMultiplier(const SSRFSemanticPolicy& policy, std::string_view method) {
  return ResolveRiskMultiplier(policy, method);
}

std::string_view ssrfSeverityFromScore(double score, double blockThreshold) {
  return SeverityFromScore(score, blockThreshold, kSSRFDefaultBlock);
}

std::string ssrfSignalToMatchDetail(std::string_view signal) {
  std::string_view s = common::TrimSpace(signal);
  if (s.empty()) return {};
  return "ssrf_" + common::ToLowerASCII(s);
}

bool hasSSRFHint(std::string_view payload) { return RE2::PartialMatch(payload, *ssrfHintPattern); }

std::vector<std::string> extractURLCandidates(std::string_view text) {
  CandidateList out;
  std::string_view scheme = urlScheme(text);
  for (auto name : kLeadingSchemes) {
    if (common::EqualFoldASCII(scheme, name)) {
      out.Add(text);
      break;
    }
  }
  if (text.starts_with("//") && text.size() > 3) out.Add("http:" + std::string(text));

  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece value;
  while (RE2::FindAndConsume(&input, *ssrfParamPattern, &value)) {
    std::string_view v(value.data(), value.size());
    out.Add(v);
    if (auto decoded = common::QueryUnescape(v); decoded && *decoded != v) out.Add(*decoded);
  }

  int sentence = -1;  // counted once, when the text holds a URL
  size_t pos = 0;
  re2::StringPiece match;
  while (pos < text.size() &&
         ssrfURLPattern->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    std::string_view m(match.data(), match.size());
    pos = static_cast<size_t>(match.data() - text.data()) + std::max<size_t>(match.size(), 1);
    while (!m.empty() && (m.back() == '.' || m.back() == ',' || m.back() == ';' || m.back() == ':' || m.back() == ')'))
      m.remove_suffix(1);
    if (sentence < 0) sentence = CountProseWords(text, kMentionWords) >= kMentionWords ? 1 : 0;
    if (sentence == 1) break;
    out.Add(m);
  }
  return std::move(out.list);
}

std::vector<SSRFSemanticEvidence> analyzeSSRFURLEvidence(std::string_view candidate, const SSRFBlocklist* blocklist,
                                                         std::string_view location) {
  std::vector<SSRFSemanticEvidence> out;
  candidate = common::TrimSpace(candidate);
  if (candidate.empty()) return out;
  std::string lower = common::ToLowerASCII(candidate);
  if (const auto* row = schemeRowOf(lower))
    out.push_back(newSSRFEvidence(row->signal, row->confidence, row->weight, location, candidate));

  std::string url;
  if (!urlScheme(candidate).empty()) {
    url = std::string(candidate);
  } else if (isRelativeReference(candidate)) {
    return out;
  } else if (isSlash(candidate[0])) {  // "//host", "\\host": the page's scheme, another host
    url = "http:" + std::string(candidate);
  } else {
    url = "http://" + std::string(candidate);
  }
  for (const auto& host : ssrfURLHosts(url)) {
    size_t before = out.size();
    analyzeSSRFHost(host, candidate, blocklist, location, out);
    if (out.size() > before) break;  // the first host that reaches inside is enough
  }
  return out;
}

SSRFSemanticResult AnalyzeSSRFSemantic(std::string_view payload, std::string_view method, std::string_view route,
                                       std::string_view location, const SSRFConfig* config,
                                       const SSRFSemanticPolicy* policy) {
  SSRFSemanticResult result;
  result.Payload = std::string(payload);
  if (payload.size() > kSSRFMaxPayload || !hasSSRFHint(payload)) return result;
  std::string_view trimmed = common::TrimSpace(payload);
  result.Normalized = std::string(trimmed);
  if (trimmed.empty()) return result;
  // A raw HTTP request is judged by what its request line carries after the version, never by
  // its header lines.
  std::string_view judged = trimmed;
  if (LooksLikeHTTPRequest(trimmed)) {
    judged = common::TrimSpace(AfterRequestLine(trimmed));
    if (judged.empty() || !hasSSRFHint(judged)) return result;
  }

  const SSRFSemanticPolicy& pol = policy ? *policy : defaultSSRFSemanticPolicy();
  const SSRFBlocklist* blocklist = config ? config->Blocklist.get() : nullptr;
  std::string_view label = location.empty() ? std::string_view("payload") : location;

  std::vector<SSRFSemanticEvidence> evidence;
  for (const auto& candidate : extractURLCandidates(judged)) {
    if (evidence.size() >= kSSRFMaxEvidence) break;
    for (auto& e : analyzeSSRFURLEvidence(candidate, blocklist, label)) evidence.push_back(std::move(e));
  }
  ScoreResult(result, std::move(evidence), pol, method, route, kSSRFDefaults);
  return result;
}

}  // namespace quarn::analyzers
