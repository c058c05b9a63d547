// Stand-in for the analysis pipeline and the rules-document parse until the pipeline module
// is linked: the rules document's categories, thresholds, body limit and the sections the agent
// itself reads are taken from the JSON, and a request is judged by the rule engine alone,
// scoring each matched rule family by its category's base score.
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/service/pipeline_seam.h"
#include "common/unicode.h"

namespace quarn::agent {
namespace {

using nlohmann::json;

// A missing key and a value that is not a string both read as empty text.
std::string text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// 1048576, "1048576", "512K", "5M", "1G".
int64_t sizeValue(const json& v) {
  // Traced for "5MB": the B is dropped, M sets the multiplier to 1048576, and 5 times that gives
  // 5242880. A fractional JSON number gives 0, which the callers treat as no limit set.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_string()) return 0;
  std::string s(common::TrimSpace(v.get<std::string>()));
  if (s.empty()) return 0;
  int64_t mult = 1;
  // toupper is undefined for negative char values, hence the cast to unsigned char.
  char last = static_cast<char>(std::toupper(static_cast<unsigned char>(s.back())));
  if (last == 'B') {
    s.pop_back();
    if (!s.empty()) last = static_cast<char>(std::toupper(static_cast<unsigned char>(s.back())));
  }
  if (last == 'K' || last == 'M' || last == 'G') {
    mult = last == 'K' ? 1024 : last == 'M' ? 1024 * 1024 : 1024LL * 1024 * 1024;
    s.pop_back();
  }
  try {
    // stoll throws on text without a leading number, such as the empty string left over from "K";
    // the catch turns that into 0.
    return std::stoll(s) * mult;
  } catch (...) {
    return 0;
  }
}

Result<engine::LoadResult> parseDocument(std::string_view document) {
  // With exceptions switched off, a syntax error comes back as a discarded value, which the next
  // line tests together with the top-level type.
  json doc = json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("parse rules JSON: invalid document");
  engine::LoadResult out;
  if (auto c = doc.find("categories"); c != doc.end() && c->is_object()) {
    engine::CategoryConfig cats;
    for (auto& [name, meta] : c->items()) {
      // An entry that is not an object is skipped without failing the document.
      if (!meta.is_object()) continue;
      engine::CategoryMeta m;
      m.BaseScore = meta.value("base_score", int64_t{0});
      m.Sensitivity = meta.value("sensitivity", int64_t{0});
      m.Confidence = meta.value("confidence", 0.0);
      cats[name] = m;
    }
    out.RuleMap = engine::BuildRuleMap(cats);
  }
  if (auto t = doc.find("thresholds"); t != doc.end() && t->is_object()) {
    // Only a positive threshold replaces what LoadResult starts with, so 0 or a negative number
    // leaves that value in place.
    if (int64_t b = t->value("block", int64_t{0}); b > 0) out.BlockThreshold = b;
    if (int64_t l = t->value("log", int64_t{0}); l > 0) out.LogThreshold = l;
  }
  if (auto v = doc.find("request_body_limit"); v != doc.end()) out.RequestBodyLimit = sizeValue(*v);
  if (auto s = doc.find("siem"); s != doc.end() && s->is_object()) {
    out.SIEM = engine::SIEMConfig{s->value("enabled", false), text(*s, "webhook_url")};
  }
  // When both sections are objects, the later "fast_scan" replaces the settings from "ssrf" as a
  // whole; nothing is merged.
  for (const char* key : {"ssrf", "fast_scan"}) {
    auto s = doc.find(key);
    if (s == doc.end() || !s->is_object()) continue;
    auto cfg = std::make_shared<engine::SSRFBlocklistConfig>();
    cfg->SSRFBlocklistPath = text(*s, "ssrf_blocklist_path");
    if (auto l = s->find("ssrf_blocklist"); l != s->end() && l->is_array())
      for (auto& e : *l)
        if (e.is_string()) cfg->SSRFBlocklist.push_back(e.get<std::string>());
    // Both fields point to the same object, so a change made through one would show in the other.
    out.FastScan = out.SSRFBlocklist = cfg;
  }
  if (auto p = doc.find("semantic_policies"); p != doc.end() && p->is_object()) {
    // The policies are set whenever the section is an object, even if both switches are false.
    engine::SemanticPoliciesConfig sp;
    sp.SkipRuleEngineWhenClean = p->value("skip_coraza_when_clean", false);
    sp.DisableSemantic = p->value("disable_semantic", false);
    out.SemanticPolicies = sp;
  }
  if (auto c = doc.find("challenge"); c != doc.end() && c->is_object()) {
    engine::ChallengeConfig ch;
    ch.Enabled = c->value("enabled", false);
    ch.CustomBlockHTML = text(*c, "custom_block_html");
    ch.CustomPolicyBlockHTML = text(*c, "custom_policy_block_html");
    ch.CustomGeoBlockHTML = text(*c, "custom_geo_block_html");
    ch.WAFBlockFormat = text(*c, "waf_block_format");
    ch.PolicyBlockFormat = text(*c, "policy_block_format");
    ch.GeoBlockFormat = text(*c, "geo_block_format");
    ch.CustomWAFBlockJSON = text(*c, "custom_waf_block_json");
    ch.CustomPolicyBlockJSON = text(*c, "custom_policy_block_json");
    ch.CustomGeoBlockJSON = text(*c, "custom_geo_block_json");
    ch.CustomWAFBlockXML = text(*c, "custom_waf_block_xml");
    ch.CustomPolicyBlockXML = text(*c, "custom_policy_block_xml");
    ch.CustomGeoBlockXML = text(*c, "custom_geo_block_xml");
    out.Challenge = std::move(ch);
  }
  return out;
}

}  // namespace

// A blank path selects the built-in document. A named file is read whole in binary mode and then
// takes the same parse, so both sources follow the same rules.
Result<engine::LoadResult> loadRuleConfig(const std::string& rulesPath) {
  std::string path(common::TrimSpace(rulesPath));
  if (path.empty()) return parseDocument(engine::DefaultRulesJSON());
  std::ifstream in(path, std::ios::binary);
  // The message is built straight after the failed open, before other calls could change errno.
  if (!in) return Fail("read rules file " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return parseDocument(ss.str());
}

// The lambda captures nothing; what it needs arrives with each call. The result starts as "allow",
// and each early return below keeps that unless it sets another action.
AnalyzeFn DefaultAnalyze() {
  return [](const domain::Context& ctx, const domain::IncomingRequest& req, const AnalyzeConfig& cfg) {
    domain::AnalysisResult res;
    res.Action = "allow";
    // Measured on the body after inflation, since completeRequest has run by then. With a limit of
    // 1000, a body of 1000 bytes goes on and one of 1001 is blocked without asking the engine.
    if (cfg.RequestBodyLimit > 0 && static_cast<int64_t>(req.Body.size()) > cfg.RequestBodyLimit) {
      res.Action = "block";
      res.AnalyzeMethod = "body_limit";
      res.Message = "Request body exceeds the configured limit.";
      return res;
    }
    if (!cfg.WAF) return res;
    auto ids = cfg.WAF->Analyze(ctx, req);
    if (!ids) return res;
    std::set<std::string> seen;
    for (int64_t id : *ids) {
      // Integer division turns a rule id into its family: 942100 gives 942. A rule whose family is
      // not in the map adds neither an id nor a score.
      auto it = cfg.RuleMap.find(id / 1000);
      if (it == cfg.RuleMap.end()) continue;
      res.RuleIDs.push_back(id);
      // A category scores once however many of its rules match. Two rules of a category with base
      // score 5 add 5, not 10, though both ids are listed.
      if (seen.insert(it->second.Category).second) {
        res.Categories.push_back(it->second.Category);
        res.Score += it->second.BaseScore;
      }
    }
    // Without this return, a threshold of 0 would block requests that matched nothing, as a score
    // of 0 reaches it.
    if (res.Categories.empty()) return res;
    res.AnalyzeMethod = "rule_based";
    // Block is tested before log, as a score that reaches both must block. With thresholds 10 and
    // 5, a score of 12 blocks, 7 logs and 3 stays "allow", still carrying its categories and
    // method.
    if (res.Score >= cfg.BlockThreshold) {
      res.Action = "block";
      res.Message = "Request blocked by WAF.";
    } else if (res.Score >= cfg.LogThreshold) {
      res.Action = "log";
    }
    return res;
  };
}

}  // namespace quarn::agent
