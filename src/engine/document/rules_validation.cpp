/*
 * Validates a rules document before it is stored, answering with the first problem it meets.
 * ValidateRulesJSON parses the text with a report, turns a parse failure or the first dropped
 * entry into an error, and only then hands the result to validateLoadResult. That function walks
 * the sections in a fixed order and delegates to small check helpers, each returning a failed
 * Status that is passed straight up. The original text travels along because unreadable body
 * limits can no longer be recognised in the parsed numbers. Nothing is modified or cached, so the
 * order of the checks alone decides which message the user sees.
 */
#include "engine/document/rules_validation.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>

#include "common/ip.h"
#include "common/unicode.h"
#include "common/url.h"
#include "engine/document/json_value.h"
#include "engine/document/quote.h"
#include "engine/document/rules_parse.h"
#include "geo/country_table.h"

namespace quarn::engine {
namespace {

// The error texts for both thresholds are formatted from this constant, so they follow a change by
// themselves.
constexpr int64_t kMaxThreshold = 9999;
// 1 << 30 is 1073741824 bytes, the 1G named in the messages. The checks use a strict comparison,
// so exactly 1G passes.
constexpr int64_t kMaxBodyLimit = int64_t{1} << 30;
// The message that reports this limit spells out 50 itself, so the two change together.
constexpr size_t kMaxPathExceptions = 50;
// Compared with std::string::size, so it counts bytes: a path of 500 ASCII characters passes and
// one of 501 is refused.
constexpr size_t kMaxPathLength = 500;
// Lists the forms isAllowedBlockKeyField accepts; a new accepted field has to be added in both
// places for the hint to stay true.
constexpr std::string_view kKeyFieldHint =
    " (allowed: remote_addr, user_agent, host, request_id, or header:Header-Name)";

// Both bounds belong to the allowed range: with bounds 1 and 999, the values 1 and 999 are inside,
// 0 and 1000 outside.
bool outside(int64_t v, int64_t lo, int64_t hi) { return v < lo || v > hi; }
bool outside(double v, double lo, double hi) { return v < lo || v > hi; }

// 64 hex digits spell 32 bytes, the key size of AES-256. Either letter case is accepted, but
// nothing is trimmed, so a key with a trailing space has 65 characters and fails.
bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Shared by block_policy and l7_flood; section only supplies the prefix of the message. Blank
// entries are passed over, and the entry is trimmed here because isAllowedBlockKeyField compares
// exactly: " host " passes as "host".
Status checkKeyFields(const std::vector<std::string>& fields, std::string_view section) {
  for (const auto& raw : fields) {
    std::string_view f = common::TrimSpace(raw);
    if (f.empty() || isAllowedBlockKeyField(f)) continue;
    return Fail(std::string(section) + ".key_fields: field not supported: " + QuoteGo(f) + std::string(kKeyFieldHint));
  }
  return {};
}

// key names the list in the message, so one function serves both the block and the allow list.
// Entries are trimmed before the lookup, and blank ones are ignored rather than reported.
Status checkCountries(const std::vector<std::string>& codes, std::string_view key) {
  for (const auto& raw : codes) {
    std::string_view c = common::TrimSpace(raw);
    if (c.empty() || geo::ValidCountryCode(c)) continue;
    return Fail("geo." + std::string(key) + ": invalid country code (ISO 3166-1 alpha-2): " + QuoteGo(c));
  }
  return {};
}

// Trimming and the acceptance of blank entries happen inside validIPOrCIDR, which is why the
// message quotes the entry as it was written, spaces included.
Status checkIPs(const std::vector<std::string>& ips, std::string_view key) {
  for (const auto& ip : ips) {
    if (validIPOrCIDR(ip)) continue;
    return Fail("geo." + std::string(key) + ": not a valid IP or CIDR: " + QuoteGo(ip) + " (e.g. 1.2.3.4, 10.0.0.0/8)");
  }
  return {};
}

// Checks one language's policy; name is the key used in the document, so the message leads to the
// right block. All ranges include their ends.
Status checkPolicy(const SemanticPolicyJSON& p, std::string_view name) {
  if (outside(p.BlockThreshold, 0.0, 100.0)) {
    return Fail(fmt::format("semantic_policies.{}.block_threshold must be 0–100", name));
  }
  if (outside(p.SoftThreshold, 0.0, 100.0)) {
    return Fail(fmt::format("semantic_policies.{}.soft_threshold must be 0–100", name));
  }
  // The pair is compared only when both are above 0. Block 50 with soft 60 fails, while block 0
  // with soft 60 passes, because a 0 takes the pair out of the comparison.
  if (p.BlockThreshold > 0 && p.SoftThreshold > 0 && p.SoftThreshold > p.BlockThreshold) {
    return Fail(fmt::format("semantic_policies.{}.soft_threshold must not exceed block_threshold", name));
  }
  for (const auto& [method, risk] : p.MethodRisk) {
    if (outside(risk, 0.0, 10.0)) return Fail(fmt::format("semantic_policies.{}.method_risk.{} must be 0–10", name, method));
  }
  for (const auto& [method, t] : p.MethodThreshold) {
    if (outside(t.Block, 0.0, 100.0)) {
      return Fail(fmt::format("semantic_policies.{}.method_threshold.{}.block must be 0–100", name, method));
    }
    if (outside(t.Soft, 0.0, 100.0)) {
      return Fail(fmt::format("semantic_policies.{}.method_threshold.{}.soft must be 0–100", name, method));
    }
  }
  for (const auto& [route, t] : p.RouteThreshold) {
    if (outside(t.Block, 0.0, 100.0)) {
      return Fail(fmt::format("semantic_policies.{}.route_threshold.{}.block must be 0–100", name, route));
    }
    if (outside(t.Soft, 0.0, 100.0)) {
      return Fail(fmt::format("semantic_policies.{}.route_threshold.{}.soft must be 0–100", name, route));
    }
  }
  return {};
}

// idx is the number shown to the user, not necessarily the position in the parsed vector. Every
// message is built through the at helper, giving for example "path_exceptions[3].path must not be
// empty".
Status checkPathException(const PathExceptionConfig& pe, size_t idx) {
  auto at = [idx](std::string_view rest) { return fmt::format("path_exceptions[{}].{}", idx, rest); };
  if (pe.Path.empty()) return Fail(at("path must not be empty"));
  if (pe.Path.size() > kMaxPathLength) return Fail(at("path too long (max 500 chars)"));
  // Compiled here only to learn whether RE2 accepts the pattern; the object is thrown away. The
  // length check above has already capped the pattern at 500 bytes.
  if (pe.Match == "regex") {
    RE2::Options opts;
    // RE2 logs a bad pattern by default; the cause is returned through re.error() instead.
    opts.set_log_errors(false);
    RE2 re(pe.Path, opts);
    if (!re.ok()) return Fail(at("path invalid regex: " + re.error()));
  }
  if (pe.Match != "prefix" && pe.Match != "exact" && pe.Match != "regex") {
    return Fail(at("match must be 'prefix', 'exact', or 'regex' (got " + QuoteGo(pe.Match) + ")"));
  }
  // The rules are optional, but once present they need a known mode and at least one entry.
  if (pe.IPRules) {
    if (pe.IPRules->Mode != "allowlist" && pe.IPRules->Mode != "blocklist") {
      return Fail(at("ip_rules.mode must be 'allowlist' or 'blocklist'"));
    }
    if (pe.IPRules->IPs.empty()) return Fail(at("ip_rules.ips must not be empty when ip_rules is set"));
  }
  if (pe.BodySizeLimit < 0) return Fail(at("body_size_limit must be >= 0"));
  // A disabled block is not checked at all, so its numbers may be left at anything while it is
  // switched off.
  if (pe.LoginProtection && pe.LoginProtection->Enabled) {
    if (pe.LoginProtection->MaxAttempts < 1) return Fail(at("login_protection.max_attempts must be > 0"));
    if (pe.LoginProtection->WindowSec < 1) return Fail(at("login_protection.window_sec must be > 0"));
    // Bounded like the flood window and the block duration: the counters and locks are kept in
    // memory, and a number of seconds past these is a typing error, not a policy.
    if (pe.LoginProtection->WindowSec > 86400) {
      return Fail(at("login_protection.window_sec must be 1–86400 (max 24 hours)"));
    }
    // Unlike the window, the lockout may be 0. The upper end is 7 * 24 * 3600 = 604800 seconds.
    if (outside(pe.LoginProtection->LockoutSec, 0, 604800)) {
      return Fail(at("login_protection.lockout_sec must be 0–604800 (max 7 days)"));
    }
  }
  for (size_t j = 0; j < pe.FieldRules.size(); ++j) {
    const auto& r = pe.FieldRules[j];
    // Nests inside at, so field rule 0 of exception 2 is reported as
    // "path_exceptions[2].field_rules[0]." plus the text.
    auto rule = [&](std::string_view rest) { return at(fmt::format("field_rules[{}].{}", j, rest)); };
    if (r.Field.empty()) return Fail(rule("field must not be empty"));
    if (r.Action != "mask" && r.Action != "encrypt_aes" && r.Action != "decrypt_aes") {
      return Fail(rule("action must be 'mask', 'encrypt_aes', or 'decrypt_aes'"));
    }
    // Masking needs no key, so aes_key is looked at only for the two AES actions.
    if ((r.Action == "encrypt_aes" || r.Action == "decrypt_aes") && !isHex64(r.AESKey)) {
      return Fail(rule("aes_key must be 64 hex chars (AES-256)"));
    }
  }
  // An empty key means the option is not set.
  if (!pe.ResponseDecryptAES.empty() && !isHex64(pe.ResponseDecryptAES)) {
    return Fail(at("response_decrypt_aes must be 64 hex chars (AES-256)"));
  }
  for (size_t j = 0; j < pe.ResponseFieldRules.size(); ++j) {
    const auto& r = pe.ResponseFieldRules[j];
    auto rule = [&](std::string_view rest) { return at(fmt::format("response_field_rules[{}].{}", j, rest)); };
    if (r.Field.empty()) return Fail(rule("field must not be empty"));
    // Decryption is the sole action here, so the key check below applies to every rule.
    if (r.Action != "decrypt_aes") return Fail(rule("action must be 'decrypt_aes'"));
    if (!isHex64(r.AESKey)) return Fail(rule("aes_key must be 64 hex chars (AES-256)"));
  }
  return {};
}

}  // namespace

// Blank text counts as valid so that empty list entries do not fail a document; a caller needing a
// real address must test for blank itself. A slash selects the CIDR parser, anything else must be
// a plain address.
bool validIPOrCIDR(std::string_view text) {
  std::string_view s = common::TrimSpace(text);
  if (s.empty()) return true;
  if (s.find('/') != std::string_view::npos) return common::ParseCIDR(s).has_value();
  return common::ParseIP(s).has_value();
}

// Case-sensitive and untrimmed, apart from the header name: "header:X-Id" is accepted, "header: "
// is not, because nothing remains after trimming.
bool isAllowedBlockKeyField(std::string_view field) {
  if (field == "remote_addr" || field == "user_agent" || field == "host" || field == "request_id") return true;
  constexpr std::string_view kHeader = "header:";
  if (field.substr(0, kHeader.size()) != kHeader) return false;
  return !common::TrimSpace(field.substr(kHeader.size())).empty();
}

// parseByteSize gives 0 for unreadable text, and the parsed number no longer shows why it is 0, so
// the original strings are read again. Only non-empty strings are tested; numbers are skipped, and
// a string such as "0" is refused. Text that is not a JSON object yields success here, as
// reporting that is left to the parse.
Status validateBodyLimitsFromRaw(std::string_view raw) {
  auto doc = json::Parse(raw);
  if (!doc || doc->kind != json::Kind::Object) return {};
  for (std::string_view key : {"request_body_limit", "response_body_limit", "request_body_in_memory_limit"}) {
    const json::Value* value = nullptr;
    for (const auto& [k, v] : doc->members) {
      if (k == key) value = &v;  // the last duplicate, as the parse reads it
    }
    if (value == nullptr || value->kind != json::Kind::String || value->text.empty()) continue;
    if (parseByteSize(value->text) == 0) return Fail(std::string(key) + ": invalid format (e.g. 1M, 512K, 128K)");
  }
  return {};
}

// With an empty index list, each exception is named by its position in the parsed list.
Status validateLoadResult(const LoadResult& r, std::string_view raw) { return validateLoadResult(r, raw, {}); }

Status validateLoadResult(const LoadResult& r, std::string_view raw, const std::vector<size_t>& documentIndex) {
  if (outside(r.LogThreshold, 0, kMaxThreshold)) return Fail(fmt::format("thresholds.log must be 0–{}", kMaxThreshold));
  if (outside(r.BlockThreshold, 0, kMaxThreshold)) {
    return Fail(fmt::format("thresholds.block must be 0–{}", kMaxThreshold));
  }
  // Equal thresholds are allowed; log 80 with block 80 passes.
  if (r.BlockThreshold < r.LogThreshold) return Fail("thresholds.log must not be greater than thresholds.block");

  if (const auto& bp = r.BlockPolicy) {
    if (outside(bp->BlockAfterNBlocks, 1, 999)) return Fail("block_policy.block_after_n_blocks must be 1–999");
    if (outside(bp->BlockDurationSec, 1, 604800)) {
      return Fail("block_policy.block_duration_sec must be 1–604800 (max 7 days)");
    }
    if (auto st = checkKeyFields(bp->KeyFields, "block_policy"); !st) return st;
  }

  for (const auto& [family, meta] : r.RuleMap) {
    // Messages name the category held in the entry, not the map key.
    if (outside(meta.BaseScore, 0, 999)) return Fail(fmt::format("categories.{}.base_score must be 0–999", meta.Category));
    if (outside(meta.Sensitivity, 1, 3)) {
      return Fail(fmt::format(
          "categories.{}.sensitivity must be 1–3 (same as project sensitivity: 1=safe, 2=balanced, 3=aggressive)",
          meta.Category));
    }
    if (outside(meta.Confidence, 0.0, 1.0)) return Fail(fmt::format("categories.{}.confidence must be 0–1", meta.Category));
  }

  // Only the upper end is tested. A size too large for 64 bits was held at the largest value by
  // the parse, so it is caught here instead of wrapping to a small number.
  if (r.RequestBodyLimit > kMaxBodyLimit) return Fail("request_body_limit max 1G");
  if (r.RequestBodyInMemoryLimit > kMaxBodyLimit) return Fail("request_body_in_memory_limit max 1G");
  if (r.ResponseBodyLimit > kMaxBodyLimit) return Fail("response_body_limit max 1G");

  if (const auto& bot = r.BotProtection) {
    if (bot->Mode != "off" && bot->Mode != "log" && bot->Mode != "block" && bot->Mode != "score") {
      return Fail("bot_protection.mode must be one of: off, log, block, score");
    }
    if (outside(bot->BaseScore, 0, 999)) return Fail("bot_protection.base_score must be 0–999");
  }

  if (const auto& g = r.Geo) {
    if (auto st = checkCountries(g->BlockCountries, "block_countries"); !st) return st;
    if (auto st = checkCountries(g->AllowCountries, "allow_countries"); !st) return st;
    if (auto st = checkIPs(g->BlockIPs, "block_ips"); !st) return st;
    if (auto st = checkIPs(g->AllowIPs, "allow_ips"); !st) return st;
  }

  // As with login protection, the limits matter only while the section is enabled.
  if (const auto& fl = r.L7Flood; fl && fl->Enabled) {
    if (outside(fl->MaxRequests, 1, 100000)) return Fail("l7_flood.max_requests must be 1–100000");
    if (outside(fl->WindowSec, 1, 86400)) return Fail("l7_flood.window_sec must be 1–86400 (max 24 hours)");
    if (auto st = checkKeyFields(fl->KeyFields, "l7_flood"); !st) return st;
  }

  if (const auto& siem = r.SIEM; siem && !siem->WebhookURL.empty()) {
    auto u = common::ParseRequestURI(siem->WebhookURL);
    if (!u || (u->Scheme != "http" && u->Scheme != "https")) {
      return Fail("siem.webhook_url must be a valid URL (http or https)");
    }
  }

  if (const auto& sp = r.SemanticPolicies) {
    // The Java policy has the same form and the same readers, so it is held to the same bounds.
    const std::array<std::pair<std::string_view, const std::optional<SemanticPolicyJSON>*>, 8> policies = {{
        {"sql", &sp->SQL}, {"xss", &sp->XSS}, {"cmd", &sp->CMD}, {"php", &sp->PHP},
        {"python", &sp->Python}, {"lfi", &sp->LFI}, {"ssrf", &sp->SSRF}, {"java", &sp->Java},
    }};
    // The table holds pointers to the optionals, so no policy is copied; the first star reaches
    // the optional, the second its content. Its declared size of 8 must match the rows, since a
    // surplus slot would hold a null pointer that this loop dereferences.
    for (const auto& [name, policy] : policies) {
      if (!*policy) continue;
      if (auto st = checkPolicy(**policy, name); !st) return st;
    }
  }

  if (r.PathExceptions.size() > kMaxPathExceptions) {
    return Fail(fmt::format("path_exceptions: max 50 exceptions allowed (got {})", r.PathExceptions.size()));
  }
  for (size_t i = 0; i < r.PathExceptions.size(); ++i) {
    // With documentIndex {0, 2}, parsed entry 1 is reported as path_exceptions[2]. A list shorter
    // than the exceptions falls back to i.
    size_t idx = i < documentIndex.size() ? documentIndex[i] : i;
    if (auto st = checkPathException(r.PathExceptions[i], idx); !st) return st;
  }

  return validateBodyLimitsFromRaw(raw);
}

Status ValidateRulesJSON(std::string_view data) {
  if (data.empty()) return {};
  auto report = parseRuleMapJSONWithReport(data);
  if (!report) return Fail(report.error().Wrap("rules_json invalid"));
  // Must precede the value checks: a dropped section is absent from the result, so those checks
  // would pass over it.
  if (!report->problems.empty()) return Fail(report->problems.front());
  return validateLoadResult(report->result, data, report->exceptionDocumentIndex);
}

}  // namespace quarn::engine
