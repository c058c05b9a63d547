/*
 * Judges a request through policy stages, each able to end the work with its own verdict, and
 * passes what is left to runSemanticAndDecision. Analyze applies size limits, flood control, a
 * running temporary block, geoblocking, bot detection, path address rules and login limits in that
 * order, so an early refusal spares the later stages and leaves the login counters untouched.
 * StageInput carries the path exception, block key and bot verdict onward. Counters and temporary
 * blocks live in the stores that the configuration points to.
 */
#include "application/analyze.h"

#include "application/request_fields.h"
#include "common/saturating_time.h"
#include "common/unicode.h"
#include "engine/rules/path_exceptions.h"
#include "geo/address.h"
#include "siem/siem.h"

namespace quarn::application {
namespace {

using domain::AnalysisResult;

AnalysisResult policyVerdict(std::string_view action, std::string_view category, std::string_view message,
                             std::string_view method) {
  AnalysisResult r;
  r.Action = action;
  if (!category.empty()) r.Categories.emplace_back(category);
  r.Message = message;
  r.AnalyzeMethod = method;
  return r;
}

// A positive BodySize wins, so a limit still holds when Body has fewer bytes than BodySize says.
int64_t bodySize(const domain::IncomingRequest& req) {
  return req.BodySize > 0 ? req.BodySize : static_cast<int64_t>(req.Body.size());
}

// Needs a RateLimitStore. A counter that applies is charged even after another has refused, so an
// attempt refused by identifier can still count against its address and user agent.
bool loginAllowed(const domain::IncomingRequest& req, const AnalyzeConfig& config,
                  const engine::PathLoginProtection& lp) {
  auto& store = *config.RateLimitStore;
  // The cleaned path: a query string (or "/login/../login") must not open a fresh counter.
  std::string scope = "login:" + config.ProjectID + ":" + engine::extractAndCleanPath(req.URI);
  // The NUL byte sets the kind apart from the path: project p1 and path /login give
  // "login:p1:/login", NUL, "ip".
  auto key = [&](std::string_view kind) {
    std::string k = scope;
    k.push_back('\0');
    k += kind;
    return k;
  };
  std::string identifier;
  if (!lp.IdentifierField.empty()) identifier = extractBodyField(req, lp.IdentifierField, "any");
  // With neither a user agent nor an identifier field configured, the address is counted even if
  // ByIP is off; otherwise such a rule would limit nothing.
  bool byAddress = lp.ByIP || (!lp.ByUserAgent && lp.IdentifierField.empty());

  bool allowed = true;
  // A request without the identifier is still counted by address and user agent, so leaving the
  // field out is no way around the limit.
  if (!identifier.empty()) {
    allowed = store.AllowLogin(key("f"), identifier, lp.MaxAttempts, lp.WindowSec, lp.LockoutSec);
  }
  if (byAddress) {
    std::string ip = clientIPForGeo(req, config.TrustedProxies);
    if (!store.AllowLogin(key("ip"), ip, lp.MaxAttempts, lp.WindowSec, lp.LockoutSec)) allowed = false;
  }
  if (lp.ByUserAgent) {
    std::string ua = req.UserAgent.empty() ? getHeaderValue(req.Headers, "User-Agent") : req.UserAgent;
    if (!ua.empty() && !store.AllowLogin(key("ua"), ua, lp.MaxAttempts, lp.WindowSec, lp.LockoutSec)) {
      allowed = false;
    }
  }
  return allowed;
}

// Callers check SIEMSender first. The result of Send is dropped, so a failed delivery does not
// change the verdict.
void sendBotEvent(const AnalyzeConfig& config, const domain::IncomingRequest& req, const AnalysisResult& r) {
  siem::Event ev = siem::NewEventForRequest(req);
  ev.Action = "block";
  ev.Score = r.Score;
  ev.Categories = {"Bot"};
  ev.AnalyzeMethod = "bot";
  ev.MatchDetail = r.MatchDetail;
  ev.MatchSource = "header:User-Agent";
  (void)config.SIEMSender->Send(ev);
}

}  // namespace

TimePoint escalateTemporaryBlock(const AnalyzeConfig& config, std::string_view blockKey) {
  const auto& bp = config.BlockPolicy;
  if (!bp || !bp->Enabled || !config.BlockStore || !blockKeyUsable(blockKey)) return {};
  auto& store = *config.BlockStore;
  // Recorded before the count is read, so that the present block can count too: with
  // BlockAfterNBlocks at 3, a count of 2 returns the empty time and a count of 3 sets the block.
  store.RecordBlock(blockKey);
  if (store.GetBlockCount(blockKey) < bp->BlockAfterNBlocks) return {};
  TimePoint until = AddSecondsSaturating(config.Now(), bp->BlockDurationSec);
  store.SetBlockUntil(blockKey, until);
  return until;
}

// Address lists come before countries and the allow list before the block list, so an allowed
// address passes even from a blocked country. An address that does not parse skips both address
// lists but is still looked up by country.
GeoVerdict applyGeoblocking(const domain::IncomingRequest& req, const AnalyzeConfig& config) {
  if (!config.Geo) return {};
  const engine::GeoConfig& geo = *config.Geo;
  // Nothing listed blocks nobody: no need to read the address.
  if (geo.AllowIPs.empty() && geo.BlockIPs.empty() && geo.AllowCountries.empty() && geo.BlockCountries.empty())
    return {};
  std::string addr = clientIPForGeo(req, config.TrustedProxies);
  if (addr.empty()) return {};
  auto ip = common::ParseIP(addr);
  if (ip && !geo.AllowIPs.empty() && geo.IPAllowed(*ip)) return {};
  if (ip && !geo.BlockIPs.empty() && geo.IPBlocked(*ip)) {
    return {true, "Request blocked: geoblocking (IP or range not allowed)."};
  }
  if (config.GeoLookup) {
    auto country = config.GeoLookup->Country(addr);
    if (country) {
      std::string code = common::ToUpperASCII(common::TrimSpace(*country));
      if (!code.empty()) {
        // A filled country allow list decides alone: with DE allowed and FR blocked, US is refused
        // for not being listed. An address whose country is unknown passes.
        bool blocked = !geo.AllowCountries.empty() ? !geo.CountryAllowListed(code)
                                                   : !geo.BlockCountries.empty() && geo.CountryBlocked(code);
        if (blocked) return {true, "Request blocked: geoblocking (country not allowed)."};
      }
    }
  }
  return {};
}

AnalysisResult Analyze(const domain::Context& ctx, const domain::IncomingRequest& req, const AnalyzeConfig& config) {
  const int64_t size = bodySize(req);
  if (config.RequestBodyLimit > 0 && size > config.RequestBodyLimit) {
    return policyVerdict("block", "BodyLimit", "Request body exceeds configured limit", "body_limit");
  }

  StageInput in;
  if (!config.PathExceptions.empty()) in.pathException = engine::MatchPathException(req.URI, config.PathExceptions);
  const engine::PathExceptionConfig* pe = in.pathException;
  // The general limit has been applied by now, so a path cannot raise it: with 1000 in general and
  // 5000 for the path, a body of 2000 is already refused.
  if (pe && pe->BodySizeLimit > 0 && size > pe->BodySizeLimit) {
    return policyVerdict("block", "BodyLimit", "Request body exceeds path-specific size limit", "body_limit");
  }

  if (config.L7Flood && config.L7Flood->Enabled && config.RateLimitStore && !config.L7Flood->KeyFields.empty()) {
    const auto& flood = *config.L7Flood;
    std::string key = blockPolicyKey(req, flood.KeyFields, config.TrustedProxies);
    std::string_view scope = config.ProjectID.empty() ? std::string_view("default") : config.ProjectID;
    if (!config.RateLimitStore->Allow(scope, key, flood.MaxRequests, flood.WindowSec)) {
      return policyVerdict("block", "L7Flood", "L7 HTTP flood: request rate exceeded", "policy");
    }
  }

  const bool blockPolicyOn = config.BlockPolicy && config.BlockPolicy->Enabled && !config.BlockPolicy->KeyFields.empty();
  if (blockPolicyOn) in.blockKey = blockPolicyKey(req, config.BlockPolicy->KeyFields, config.TrustedProxies);
  if (blockPolicyOn && config.BlockStore && blockKeyUsable(in.blockKey)) {
    // This return records no further block, so retries during the window do not extend it.
    if (auto until = config.BlockStore->GetBlockUntil(in.blockKey); until && config.Now() < *until) {
      auto r = policyVerdict("block", "Policy", "blocked by policy (temporary block window)", "policy");
      r.BlockUntil = *until;
      return r;
    }
  }

  if (config.Geo) {
    if (auto g = applyGeoblocking(req, config); g.blocked) return policyVerdict("block", "Geo", g.message, "geo");
  }

  const auto& bot = config.BotProtection;
  if (bot && bot->Enabled && bot->Mode != "off") {
    // Kept in the stage input because outside block mode a positive score does not end the
    // request; the later stages receive it instead.
    in.bot = engine::BotDetect(req, &*bot);
    if (in.bot.Score > 0 && bot->Mode == "block") {
      AnalysisResult r;
      r.Action = "block";
      r.Score = in.bot.Score;
      r.Categories = {"Bot"};
      r.Message = "bot detected: " + in.bot.Reason;
      r.AnalyzeMethod = "bot";
      r.MatchDetail = in.bot.Detail;
      r.MatchSource = "header:User-Agent";
      if (!in.blockKey.empty()) r.BlockUntil = escalateTemporaryBlock(config, in.blockKey);
      if (config.SIEMSender) sendBotEvent(config, req, r);
      return r;
    }
  }

  if (pe && pe->IPRules && !pe->IPRules->IPs.empty()) {
    bool listed = geo::IPInList(clientIPForGeo(req, config.TrustedProxies), pe->IPRules->IPs);
    if (pe->IPRules->Mode == "allowlist" && !listed) {
      return policyVerdict("block", "PathIPRule", "IP not in path allowlist", "policy");
    }
    if (pe->IPRules->Mode == "blocklist" && listed) {
      return policyVerdict("block", "PathIPRule", "IP blocked by path rule", "policy");
    }
  }

  if (pe && pe->LoginProtection && pe->LoginProtection->Enabled && config.RateLimitStore &&
      engine::MethodAllowed(pe->LoginProtection->Methods, req.Method)) {
    if (!loginAllowed(req, config, *pe->LoginProtection)) {
      return policyVerdict("block", "LoginProtection", "Login attempt limit exceeded", "policy");
    }
  }

  // The general switch and the path's switches add up: semantic engines off for the project and
  // rules off for the path leave nothing to run, hence the allow below.
  in.semanticOff = config.DisableSemanticEngines || (pe && pe->DisableSemantic);
  in.ruleEngineOff = pe && pe->DisableRuleBased;
  if (in.semanticOff && in.ruleEngineOff) {
    return policyVerdict("allow", "", "path exception: WAF engines disabled for this path", "policy");
  }
  return runSemanticAndDecision(ctx, req, config, in);
}

}  // namespace quarn::application
