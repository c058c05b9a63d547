#include <algorithm>
#include <atomic>
#include <optional>
#include <unordered_set>

#include <boost/container/small_vector.hpp>

#include "analyzers/family/family_analyzer.h"
#include "application/analyze.h"
#include "application/clean_text_cache.h"
#include "application/decision.h"
#include "application/family_marks.h"
#include "application/request_fields.h"
#include "common/log.h"
#include "common/thread_pool.h"
#include "common/url.h"
#include "engine/rules/path_exceptions.h"
#include "siem/siem.h"

namespace quarn::application {
namespace {

using domain::AnalysisResult;

constexpr size_t kInlinePartBytes = 1024;
// The analyzers read at most 64 KiB of a text (the markup walk 512 KiB).
constexpr size_t kWindowBytes = 64 * 1024;
constexpr size_t kWindowOverlap = 8 * 1024;
constexpr size_t kWindowSlack = 512;

struct Outcome {
  int64_t score = 0;
  std::string reason;
  std::string detail;
  std::string source;
  // Marks of families no analyzer judges, read only when the scan found nothing.
  uint32_t marks = 0;
  // The finding is the family analyzer's: below the block threshold, only the rules of the
  // marked families may add to it.
  bool byFamily = false;
};

std::atomic<uint64_t> gRuleEngineErrors{0};
std::atomic<int64_t> gLastRuleEngineErrorLog{0};

void noteRuleEngineError(const std::string& error) {
  uint64_t n = ++gRuleEngineErrors;
  // At most one line a minute: a broken engine fails every request.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = gLastRuleEngineErrorLog.load();
  if ((last == 0 || now - last >= 60) && gLastRuleEngineErrorLog.compare_exchange_strong(last, now)) {
    log::Printf("[WAF] rule engine failed, request allowed without rule checks: {} ({} failures so far)", error, n);
  }
}

engine::SemanticConfig requestScanConfig(const domain::IncomingRequest& req, const AnalyzeConfig& config,
                                         const StageInput& in) {
  engine::SemanticConfig c = config.cachedSemanticConfig ? *config.cachedSemanticConfig : BuildSemanticConfig(config);
  // The route and the method let a project's per-route and per-method values apply; the method
  // reaches only the analyzers the project gave such values (engine::methodFor).
  c.RoutePath = engine::extractAndCleanPath(req.URI);
  c.RequestMethod = req.Method;
  if (!in.semanticOff && in.pathException && in.pathException->SemanticOverride) {
    const auto& o = *in.pathException->SemanticOverride;
    engine::ApplySemanticPolicies(c, o.SQL, o.XSS, o.CMD, o.PHP, o.Python, o.LFI, o.SSRF, o.Java);
  }
  return c;
}

// Pieces of a long text, each short enough for every analyzer to read whole (they give up on
// longer texts), overlapping so that a payload shorter than the overlap lies whole in one.
std::vector<std::string_view> windowsOf(std::string_view text) {
  if (text.size() <= kWindowBytes) return {text};
  std::vector<std::string_view> out;
  auto continuation = [&](size_t i) { return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // Cut where a word or line ends when one is near, and never inside a UTF-8 sequence.
  auto cutPoint = [&](size_t at) {
    size_t floor = at > kWindowSlack ? at - kWindowSlack : 0;
    size_t sep = text.find_last_of(" \n\t&,;", at);
    size_t cut = sep != std::string_view::npos && sep >= floor ? sep + 1 : at;
    while (cut > floor && continuation(cut)) --cut;
    return cut;
  };
  size_t start = 0;
  while (true) {
    size_t end = start + kWindowBytes >= text.size() ? text.size() : cutPoint(start + kWindowBytes);
    out.push_back(text.substr(start, end - start));
    if (end >= text.size()) break;
    start = cutPoint(end - kWindowOverlap);
  }
  return out;
}

enum class scanKind { value, header, file };

// A request has a handful of texts to judge: their bookkeeping stays on the stack.
template <class T>
using small = boost::container::small_vector<T, 16>;

struct scanJob {
  std::string_view text;
  size_t owner;  // 0: the whole input; i + 1: part i
  scanKind kind;
};

// Uploaded files are documents: source code, notes and pages hold newlines, quotes, paths and
// imports as a matter of course. What an upload threatens is server-side script code placed
// where the server runs it.
engine::SemanticConfig fileConfigOf(const engine::SemanticConfig& c) {
  engine::SemanticConfig f = c;
  f.SQLiBaseScore = 0;
  f.EnableXSSSemantic = false;
  f.CmdInjectionBaseScore = 0;
  f.PythonBaseScore = 0;
  f.LFIBaseScore = 0;
  f.SSRFBaseScore = 0;
  return f;
}

Outcome semanticOutcome(const domain::IncomingRequest& req, const engine::SemanticConfig& scanConfig,
                        const engine::RuleMap* ruleMap, CleanTextCache* cleanHeaders, bool readMarks) {
  Outcome out;
  // Parts too short to judge and header values known clean are never built.
  RequestTexts texts = ReadRequestTexts(req, PartFilter{true, cleanHeaders});
  const std::string& whole = texts.whole;
  std::vector<scanPart>& parts = texts.parts;
  {
    // A value met again (a repeated header, the same string twice in a document) is judged once.
    small<bool> drop(parts.size());
    // Most requests have a handful of parts: comparing with the earlier ones costs less than
    // hashing each into a set.
    constexpr size_t kLinearDedupParts = 32;
    const bool linear = parts.size() <= kLinearDedupParts;
    std::unordered_set<std::string_view> seen;
    small<bool> compared(linear ? parts.size() : 0);
    auto metBefore = [&](size_t i) {
      const std::string& v = parts[i].Value;
      if (!linear) return !seen.insert(v).second;
      compared[i] = true;
      for (size_t j = 0; j < i; ++j)
        if (compared[j] && parts[j].Value == v) return true;
      return false;
    };
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string& v = parts[i].Value;
      const bool tooShort = TooShortToJudge(v);
      // A long body's windows in the whole input already judge every byte of it once.
      const bool inWholeWindows = whole.size() > kWindowBytes && v.size() < whole.size() && whole.ends_with(v) &&
                                  whole[whole.size() - v.size() - 1] == '\n';
      drop[i] = tooShort || v == whole || inWholeWindows || metBefore(i);
    }
    size_t kept = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (drop[i]) continue;
      if (kept != i) parts[kept] = std::move(parts[i]);
      ++kept;
    }
    parts.resize(kept);
  }

  small<scanJob> jobs;
  jobs.reserve(parts.size() + 1);
  auto addJobs = [&](std::string_view text, size_t owner, scanKind kind) {
    if (text.size() <= kWindowBytes) return jobs.push_back({text, owner, kind});
    for (auto w : windowsOf(text)) jobs.push_back({w, owner, kind});
  };
  addJobs(whole, 0, scanKind::value);
  for (size_t i = 0; i < parts.size(); ++i) {
    scanKind kind = parts[i].FileContent                ? scanKind::file
                    : HeaderSourced(parts[i].Source) ? scanKind::header
                                                      : scanKind::value;
    addJobs(parts[i].Value, i + 1, kind);
  }

  // The variants are copies with their policy tables; most requests need neither (headers met
  // before are not scanned again, few carry files).
  std::optional<engine::SemanticConfig> headerConfig, fileConfig;
  for (const auto& j : jobs) {
    if (j.kind == scanKind::header && !headerConfig) {
      headerConfig = scanConfig;
      headerConfig->SSRFBaseScore = 0;
    }
    if (j.kind == scanKind::file && !fileConfig) fileConfig = fileConfigOf(scanConfig);
  }
  small<engine::semanticResult> found(jobs.size());
  auto scanOne = [&](size_t i, int64_t floor) {
    const scanJob& j = jobs[i];
    found[i] = engine::SemanticScan(j.text,
                                    j.kind == scanKind::header ? *headerConfig
                                    : j.kind == scanKind::file ? *fileConfig
                                                               : scanConfig,
                                    floor);
  };
  size_t jobBytes = 0;
  for (const auto& j : jobs) jobBytes += j.text.size();
  // Waking pool threads costs more than scanning a few short texts; the verdict is the same.
  if (jobs.size() == 1 || jobBytes < kInlinePartBytes) {
    // Jobs run in the order their findings are weighed below, where only a strictly higher score
    // displaces the one held: later jobs need only the analyzers that could score above it. The
    // held finding's source is never empty then (it names the URI or the part), so no tie can
    // lend a later part its source either. A header that may be remembered as clean is judged
    // in full.
    int64_t held = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
      const bool full = req.URI.empty() || (jobs[i].kind == scanKind::header && cleanHeaders);
      scanOne(i, full ? 0 : held);
      held = std::max(held, found[i].score);
    }
  } else {
    common::ThreadPool::Shared().ForkJoin(jobs.size(), [&](size_t i) { scanOne(i, 0); });
  }

  // Each text's finding is the first strongest of its windows; texts are then weighed in order,
  // the whole input first, so the order of completion never decides.
  small<engine::semanticResult> byOwner(parts.size() + 1);
  small<bool> clean(parts.size() + 1, true);
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto& best = byOwner[jobs[i].owner];
    if (!found[i].reason.empty()) clean[jobs[i].owner] = false;
    if (found[i].score > best.score || (best.reason.empty() && !found[i].reason.empty() && found[i].score == best.score))
      best = std::move(found[i]);
  }
  // A request the analyzers find clean may still carry the marks of a family they do not judge;
  // the rule engine judges those when it would otherwise be skipped. Only clean requests pay for
  // the look.
  bool anyFinding = false;
  for (size_t o = 0; o <= parts.size(); ++o) anyFinding = anyFinding || !clean[o];
  const bool marksRead = readMarks && !anyFinding;
  small<uint32_t> marksOf(marksRead ? parts.size() + 1 : 0, 0);
  // A User-Agent value known clean was built as no part: it carries no mark either.
  auto marksOfPart = [&](const scanPart& p) {
    uint32_t m = FamilyMarksOf(p.Value);
    if (p.Source == "header:User-Agent") m |= UserAgentMarksOf(p.Value);
    return m;
  };
  if (marksRead) {
    marksOf[0] = FamilyMarksOf(whole);
    out.marks = marksOf[0];
    for (size_t i = 0; i < parts.size(); ++i) {
      marksOf[i + 1] = marksOfPart(parts[i]);
      out.marks |= marksOf[i + 1];
    }
  }
  // The family analyzer judges the texts of a request the others find clean: the first strongest
  // finding, the whole input first. It reads the URI and the body of the whole input apart (the
  // line between them is none of the request's), and no uploaded file: files are documents, and
  // the PHP analyzer judges them.
  small<bool> familyFound(anyFinding ? 0 : parts.size() + 1, false);
  engine::semanticResult family;
  if (!anyFinding) {
    auto judge = [&](std::string_view text, bool userAgent) {
      engine::semanticResult f;
      if (analyzers::mayHoldFamilyPayload(text)) f = FamilyFindingOf(text, false, ruleMap, scanConfig);
      if (userAgent && f.reason.empty()) f = FamilyFindingOf(text, true, ruleMap, scanConfig);
      return f;
    };
    const std::string_view wholeView(whole);
    for (size_t o = 0; o <= parts.size(); ++o) {
      if (o > 0 && parts[o - 1].FileContent) continue;
      engine::semanticResult f;
      if (o == 0) {
        f = judge(wholeView.substr(0, texts.uriBytes), false);
        if (f.reason.empty() && whole.size() > texts.uriBytes) f = judge(wholeView.substr(texts.uriBytes + 1), false);
      } else {
        f = judge(parts[o - 1].Value, parts[o - 1].Source == "header:User-Agent");
      }
      if (f.reason.empty()) continue;
      familyFound[o] = true;
      if (f.score > family.score) {
        family = std::move(f);
        out.source = o == 0 ? siem::matchSourceFromURI(req.URI) : parts[o - 1].Source;
      }
    }
  }
  if (cleanHeaders) {
    for (size_t i = 0; i < jobs.size(); ++i) {
      size_t o = jobs[i].owner;
      if (jobs[i].kind != scanKind::header || !clean[o] || (i + 1 < jobs.size() && jobs[i + 1].owner == o)) continue;
      if (!familyFound.empty() && familyFound[o]) continue;
      // A marked value must be read again by every request that carries it.
      if (readMarks && (marksRead ? marksOf[o] : marksOfPart(parts[o - 1])) != 0) continue;
      cleanHeaders->Add(parts[o - 1].Value);
    }
  }
  if (family.score > 0) {
    out.score = family.score;
    out.reason = std::move(family.reason);
    out.detail = std::move(family.detail);
    out.byFamily = true;
    return out;
  }
  out.score = byOwner[0].score;
  out.reason = std::move(byOwner[0].reason);
  out.detail = std::move(byOwner[0].detail);
  if (!out.reason.empty()) out.source = siem::matchSourceFromURI(req.URI);
  for (size_t i = 0; i < parts.size(); ++i) {
    auto& f = byOwner[i + 1];
    if (f.score > out.score) {
      out.score = f.score;
      out.reason = std::move(f.reason);
      out.detail = std::move(f.detail);
      out.source = parts[i].Source;
    } else if (f.score == out.score && out.source.empty() && !f.reason.empty()) {
      out.source = parts[i].Source;
    }
  }
  if (out.source.empty() && !out.reason.empty()) out.source = siem::matchSourceFromURI(req.URI);
  return out;
}

AnalysisResult plainAllow(std::string message, std::string_view method) {
  AnalysisResult r;
  r.Action = "allow";
  r.Message = std::move(message);
  r.AnalyzeMethod = method;
  return r;
}

void sendEvent(const AnalyzeConfig& config, const domain::IncomingRequest& req, const AnalysisResult& r,
               bool detailFromCategories) {
  siem::Event ev = siem::NewEventForRequest(req);
  ev.Action = r.Action;
  ev.Score = r.Score;
  ev.RuleIDs = r.RuleIDs;
  ev.Categories = r.Categories;
  ev.AnalyzeMethod = r.AnalyzeMethod;
  ev.MatchDetail = r.MatchDetail;
  if (detailFromCategories && ev.MatchDetail.empty()) {
    for (size_t i = 0; i < r.Categories.size(); ++i) {
      if (i) ev.MatchDetail += ", ";
      ev.MatchDetail += r.Categories[i];
    }
  }
  ev.MatchSource = r.MatchSource;
  ev.CWE = r.CWE;
  ev.MITRETechniques = r.MITRETechniques;
  ev.BodyInjectionFields = siem::BodyInjectionFieldsForLog(req.Body, req.Method);
  ev.HeaderInjectionFields = siem::HeaderInjectionFieldsForLog(req.Headers);
  (void)config.SIEMSender->Send(ev);
}

}  // namespace

uint64_t RuleEngineErrorCount() { return gRuleEngineErrors.load(); }

AnalysisResult runSemanticAndDecision(const domain::Context& ctx, const domain::IncomingRequest& req,
                                      const AnalyzeConfig& config, const StageInput& in) {
  const engine::PathExceptionConfig* pe = in.pathException;
  const bool semanticOn = !in.semanticOff;

  Outcome sem;
  static const engine::SemanticConfig kNoScan;
  const engine::SemanticConfig* scanConfig = &kNoScan;
  engine::SemanticConfig routed;
  if (semanticOn) {
    const bool overridden = in.pathException && in.pathException->SemanticOverride;
    if (config.cachedSemanticConfig && config.semanticRouteIndependent && !overridden) {
      scanConfig = &*config.cachedSemanticConfig;
    } else {
      routed = requestScanConfig(req, config, in);
      scanConfig = &routed;
    }
    sem = semanticOutcome(req, *scanConfig, config.RuleMap ? &*config.RuleMap : nullptr,
                          overridden ? nullptr : config.cleanHeaderTexts.get(),
                          config.SkipRuleEngineWhenSemanticClean && !in.ruleEngineOff);
  }

  const int64_t semThreshold = scanConfig->BlockThreshold < 1 ? 150 : scanConfig->BlockThreshold;
  if (semanticOn && sem.score >= semThreshold) {
    auto norm = engine::NormalizeSemanticForSIEM(sem.reason, sem.detail);
    auto tax = engine::GetTaxonomyForSemantic(sem.reason, sem.detail);
    auto text = semanticBlockResponse(sem.reason);
    AnalysisResult r;
    r.Action = "block";
    r.Score = sem.score;
    r.Categories = {std::string(text.category)};
    r.Message = text.message;
    r.AnalyzeMethod = "semantic";
    r.MatchDetail = norm.detail;
    r.MatchSource = sem.source;
    r.CWE = tax.CWE;
    r.MITRETechniques = tax.MITRETechniques;
    if (TimePoint until = escalateTemporaryBlock(config, in.blockKey); !IsZero(until)) {
      r.BlockUntil = until;
      r.Message = "Request blocked; temporary block applied (exceeded threshold).";
    }
    if (config.SIEMSender) sendEvent(config, req, r, false);
    return r;
  }

  if (in.ruleEngineOff) return plainAllow("path exception: rule-based engine disabled for this path", "policy");
  // A clean scan skips the rule engine unless the request carries the marks of a family the
  // analyzers do not judge; then the engine runs and only that family's rules count.
  bool byMarks = false;
  if (semanticOn && config.SkipRuleEngineWhenSemanticClean && sem.score == 0 && sem.reason.empty()) {
    if (!sem.marks) return plainAllow("semantic clean: coraza skipped", "semantic");
    byMarks = true;
  }
  if (semanticOn && config.SkipRuleEngineWhenSemanticClean && sem.byFamily) byMarks = true;

  std::vector<int64_t> matched;
  if (!config.WAF) {
    // A configuration without an engine is a caller's mistake; it must not crash the agent.
    noteRuleEngineError("no rule engine configured");
    return plainAllow("waf error: no rule engine configured", "rule_based");
  }
  auto wafResult = config.WAF->Analyze(ctx, req);
  if (!wafResult) {
    noteRuleEngineError(wafResult.error().message);
    return plainAllow("waf error: " + wafResult.error().message, "rule_based");
  }
  matched = std::move(*wafResult);
  if (byMarks) std::erase_if(matched, [&](int64_t id) { return !RuleCountsForMarks(id, sem.marks); });

  int64_t blockThreshold = config.BlockThreshold < 1 ? 150 : config.BlockThreshold;
  int64_t logThreshold = config.LogThreshold < 1 ? 80 : config.LogThreshold;
  static const engine::RuleMap kEmptyRuleMap;
  const engine::RuleMap& projectMap = config.RuleMap ? *config.RuleMap : kEmptyRuleMap;
  const engine::RuleMap* decisionMap = &projectMap;
  engine::RuleMap overridden;
  if (pe && pe->RuleOverride) {
    const auto& ro = *pe->RuleOverride;
    if (ro.BlockThreshold) blockThreshold = *ro.BlockThreshold;
    if (ro.LogThreshold) logThreshold = *ro.LogThreshold;
    if (!ro.Categories.empty()) {
      overridden = projectMap;
      for (auto& [family, meta] : overridden) {
        auto it = ro.Categories.find(meta.Category);
        if (it == ro.Categories.end()) continue;
        meta.BaseScore = it->second.BaseScore;
        meta.Sensitivity = it->second.Sensitivity;
        meta.Confidence = it->second.Confidence;
      }
      decisionMap = &overridden;
    }
  }

  Decision d = DecisionEngine(matched, *decisionMap, config.Sensitivity, blockThreshold, logThreshold);
  int64_t total = d.score;
  const auto& bot = config.BotProtection;
  const bool botOn = bot && bot->Enabled;
  bool byBot = false;
  if (botOn && bot->Mode == "score" && in.bot.Score > 0) {
    total += in.bot.Score;
    if (blockThreshold >= 1 && total >= blockThreshold) {
      d.action = kActionBlock;
      d.score = total;
      d.suppressedIDs.clear();
      d.suppressedCategories.clear();
      byBot = true;
    }
  }

  bool hybrid = false;
  if (semanticOn && !byBot && !sem.reason.empty() && sem.score > 0 && total < blockThreshold &&
      (d.score > 0 || !d.ruleIDs.empty() || !d.suppressedIDs.empty())) {
    int64_t combined = blockThreshold / 3 + std::max(sem.score, d.score);
    total = std::max(total, combined);
    if (blockThreshold >= 1 && total >= blockThreshold) {
      d.action = kActionBlock;
      d.score = total;
      if (d.ruleIDs.empty()) d.ruleIDs = d.suppressedIDs;
      hybrid = true;
    }
  }

  AnalysisResult r;
  r.Action = actionString(d.action);
  r.Score = total;
  r.RuleIDs = d.ruleIDs;
  r.AnalyzeMethod = hybrid ? "hybrid" : byBot ? "bot" : "rule_based";
  r.Categories = categoriesFromRuleIDs(d.ruleIDs, projectMap);
  if (botOn && in.bot.Score > 0 && (bot->Mode == "score" || bot->Mode == "log")) r.Categories.emplace_back("Bot");
  if (hybrid && r.Categories.empty()) r.Categories = d.suppressedCategories;
  r.MatchSource = siem::guessMatchSource(req, siem::BodyInjectionFieldsForLog(req.Body, req.Method),
                                         siem::HeaderInjectionFieldsForLog(req.Headers));
  if (bot && ((bot->Mode == "log" && in.bot.Score > 0) || byBot)) r.MatchDetail = "bot:" + in.bot.Detail;
  if (hybrid) {
    auto norm = engine::NormalizeSemanticForSIEM(sem.reason, sem.detail);
    r.MatchDetail = "hybrid:" + norm.detail;
    auto tax = engine::GetTaxonomyForSemantic(sem.reason, sem.detail);
    r.CWE = tax.CWE;
    r.MITRETechniques = tax.MITRETechniques;
  }
  if (d.action == kActionAllow) r.Message = "Request allowed.";
  if (d.action == kActionLog) r.Message = "Request allowed; logged for review.";

  if (d.action == kActionAllow && sem.score == 0 && !sem.reason.empty()) {
    auto norm = engine::NormalizeSemanticForSIEM(sem.reason, sem.detail);
    auto tax = engine::GetTaxonomyForSemantic(sem.reason, sem.detail);
    r = AnalysisResult{};
    r.Action = "log";
    r.Categories = {std::string(semanticBlockResponse(sem.reason).category)};
    r.Message = "Request allowed; logged (category disabled).";
    r.AnalyzeMethod = "semantic";
    r.MatchDetail = norm.detail;
    r.MatchSource = sem.source;
    r.CWE = tax.CWE;
    r.MITRETechniques = tax.MITRETechniques;
  }

  if (r.Action == "block") {
    if (TimePoint until = escalateTemporaryBlock(config, in.blockKey); !IsZero(until)) {
      r.BlockUntil = until;
      r.Message = "blocked; temporary block applied (exceeded threshold)";
    }
    if (r.Message.empty()) r.Message = blockMessageFromCategories(r.Categories);
  }
  if (config.SIEMSender && (r.Action == "block" || r.Action == "log")) sendEvent(config, req, r, true);
  return r;
}

}  // namespace quarn::application
