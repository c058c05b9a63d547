// The rules API: a host's trace detection rules, listed (built-ins seeded on the first list),
// created, changed, switched on and off, and deleted.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/handlers/host_policy.h"
#include "api/middleware/access.h"
#include "api/reply.h"
#include "api/storage.h"
#include "repository/detection_rules_json.h"
#include "repository/repository.h"

namespace quarn::api {

namespace {

using domain::DetectionRule;
using nlohmann::json;

// Given to a new rule whose body names no priority; an update without one keeps the stored value.
constexpr int64_t kDefaultRulePriority = 100;

// Text of nothing but whitespace becomes empty. In "  a b " the first kept index is 2 and the last
// 4, so three characters remain, the inner space among them.
std::string trimmedRuleText(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

Status sendRulesJSON(net::Ctx& c, int status, const nlohmann::ordered_json& j) { return c.SendJSON(status, j.dump()); }

// The keys of a create or update body; an absent or null key stays empty.
struct ruleBody {
  // The optionals separate a key that was not sent from one sent empty. Update relies on this: an
  // absent description keeps the stored text, an empty one erases it.
  std::optional<std::string> HostID, Name, Description, Action;
  std::optional<bool> Enabled;
  std::optional<std::vector<domain::RuleCondition>> Conditions;
  std::optional<int64_t> SeverityOverride, Priority;
  std::optional<std::vector<std::string>> Tags;
};

// Fails on JSON that does not parse or a key of the wrong type, as a strict decoder would.
std::optional<ruleBody> decodeBody(std::string_view text) {
  // The false turns exceptions off, so text that does not parse comes back as a discarded value.
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  ruleBody b;
  // A body of literal null counts as an object without keys: Create then refuses it for the
  // missing host id, and Update saves the rule with its values unchanged.
  if (j.is_null()) return b;
  // Treats an explicit null like a missing key, so a client cannot clear a field by sending null.
  auto present = [&](const char* key) -> const json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  // False means a value of the wrong type only; a missing key is a success that leaves the output
  // empty.
  auto text_ = [&](const char* key, std::optional<std::string>& out) {
    const json* v = present(key);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  auto integer = [&](const char* key, std::optional<int64_t>& out) {
    const json* v = present(key);
    if (!v) return true;
    // A number written with a fraction is refused even when whole: 3 passes, 3.0 does not.
    if (!v->is_number_integer()) return false;
    out = v->get<int64_t>();
    return true;
  };
  if (!text_("host_id", b.HostID) || !text_("name", b.Name) || !text_("description", b.Description) ||
      !text_("action", b.Action) || !integer("severity_override", b.SeverityOverride) ||
      !integer("priority", b.Priority))
    return std::nullopt;
  if (const json* v = present("enabled")) {
    if (!v->is_boolean()) return std::nullopt;
    b.Enabled = v->get<bool>();
  }
  if (const json* v = present("conditions")) {
    if (!v->is_array()) return std::nullopt;
    // Checks the element types before the decoder sees them; a null element is let through to it.
    for (const auto& e : *v)
      if (!e.is_object() && !e.is_null()) return std::nullopt;
    auto decoded = repository::DecodeConditions(*v);
    if (!decoded) return std::nullopt;
    b.Conditions = std::move(*decoded);
  }
  if (const json* v = present("tags")) {
    if (!v->is_array()) return std::nullopt;
    // Gathered aside and moved over at the end. An empty array still sets the field, which is how
    // an update removes all tags.
    std::vector<std::string> tags;
    for (const auto& t : *v) {
      if (!t.is_string()) return std::nullopt;
      tags.push_back(t.get<std::string>());
    }
    b.Tags = std::move(tags);
  }
  return b;
}

bool knownAction(std::string_view a) {
  return a == "suppress" || a == "escalate" || a == "downgrade" || a == "tag";
}

// What Create demands of a rule, asked again of the rule an update would store: an empty
// condition list matches every event, and a severity outside 0-4 has no name.
std::optional<std::string_view> ruleProblem(const DetectionRule& r) {
  // The checks run in order and the first failure is the answer. The messages are string literals,
  // so the returned view stays valid.
  if (!knownAction(r.Action)) return "action must be one of: suppress, escalate, downgrade, tag";
  // The override is mandatory for these two actions only, but the range check below covers any
  // action: a suppress rule with severity 7 is refused as well.
  if ((r.Action == "escalate" || r.Action == "downgrade") && !r.SeverityOverride)
    return "severity_override is required for escalate/downgrade actions";
  if (r.SeverityOverride && (*r.SeverityOverride < 0 || *r.SeverityOverride > 4))
    return "severity_override must be between 0 (info) and 4 (critical)";
  if (r.Conditions.empty()) return "at least one condition is required";
  // The field is 64 bits wide but only 32-bit values are accepted, so 2147483648 is answered with
  // a 400.
  if (r.Priority < std::numeric_limits<int32_t>::min() || r.Priority > std::numeric_limits<int32_t>::max())
    return "priority must be between -2147483648 and 2147483647";
  return std::nullopt;
}

// Called only after the store has accepted the change. The actor is the user id left in the
// request's locals; project, address and user agent also come from the request.
void auditRule(net::Ctx& c, repository::Repository& repo, const char* action, const DetectionRule& rule) {
  repository::AuditEvent e;
  e.ProjectID = std::string(c.Param("id"));
  e.ActorUserID = std::string(c.Local("user_id"));
  e.Action = action;
  e.TargetType = "trace_detection_rule";
  e.TargetID = rule.ID;
  e.TargetName = rule.Name;
  e.IP = c.IP();
  e.UserAgent = std::string(c.Header("User-Agent"));
  (void)repo.Audit.Log(RequestContext(), e);  // an audit failure does not undo the change
}

// Rules apply to the agents of one of the project's hosts: a host id that names none of them
// (another project's host included) is refused, before anything is read or written under it.
bool hostOfProject(net::Ctx& c, repository::Repository& repo, const std::string& hostID, Status& sent) {
  // The project from the path is part of the lookup, which is what keeps another project's host
  // out.
  auto host = repo.Host.GetByID(RequestContext(), std::string(c.Param("id")), hostID);
  if (host) return true;
  // An error that means no such row becomes a 404; any other is passed up as a failed status
  // rather than answered here.
  if (namesNoRow(host.error())) sent = ReplyError(c, 404, "host not found");
  else sent = Fail(host.error().Wrap("read host"));
  return false;
}

// The host id of the query and the rule it names, or the answer already sent.
std::optional<DetectionRule> lookupRule(net::Ctx& c, repository::Repository& repo, Status& sent) {
  std::string hostID = c.Query("host_id");
  if (hostID.empty()) {
    sent = ReplyError(c, 400, "host_id query param required");
    return std::nullopt;
  }
  // The host is checked before the rule is read, so a foreign host id is refused whatever rule the
  // path names.
  if (!hostOfProject(c, repo, hostID, sent)) return std::nullopt;
  // Rule, project and host are all handed to the read, so the id in the path is not enough by
  // itself.
  auto rule = repo.DetectionRules.GetRule(RequestContext(), std::string(c.Param("ruleId")),
                                          std::string(c.Param("id")), hostID);
  if (!rule) {
    sent = ReplyError(c, 404, "rule not found");
    return std::nullopt;
  }
  return std::move(*rule);
}

// Stores the changed rule and audits it; none once the failure answer is sent.
std::optional<DetectionRule> save(net::Ctx& c, repository::Repository& repo, const DetectionRule& rule,
                                  std::string_view failure, const char* auditAction, Status& sent) {
  auto stored = repo.DetectionRules.UpdateRule(RequestContext(), rule);
  if (!stored) {
    sent = ReplyError(c, 500, failure);
    return std::nullopt;
  }
  // Audits the row the store gave back, not the one passed in, so the entry names what was saved.
  auditRule(c, repo, auditAction, *stored);
  return std::move(*stored);
}

}  // namespace

Status DetectionRulesHandler::List(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  std::string hostID = c.Query("host_id");
  if (hostID.empty()) return ReplyError(c, 400, "host_id query param required");
  if (Status sent; !hostOfProject(c, repo, hostID, sent)) return sent;
  std::string projectID(c.Param("id"));
  auto ctx = RequestContext();
  auto rules = repo.DetectionRules.ListRulesUncached(ctx, projectID, hostID);
  if (!rules) return ReplyError(c, 500, "failed to list rules");
  // Seeding happens only while the host has no rule at all. Its result is ignored, so the list
  // must be read again to show the built-ins.
  if ((*rules)->empty()) {
    (void)repo.DetectionRules.SeedBuiltinRules(ctx, projectID, hostID);  // the list below shows what stuck
    rules = repo.DetectionRules.ListRulesUncached(ctx, projectID, hostID);
    if (!rules) return sendRulesJSON(c, 200, nlohmann::ordered_json{{"rules", nullptr}, {"total", 0}});
  }
  auto list = nlohmann::ordered_json::array();
  for (const auto& r : **rules) list.push_back(repository::ToJSON(r));
  return sendRulesJSON(c, 200, nlohmann::ordered_json{{"rules", std::move(list)}, {"total", (*rules)->size()}});
}

Status DetectionRulesHandler::Create(net::Ctx& c) {
  auto body = decodeBody(c.Body());
  if (!body) return ReplyError(c, 400, "invalid body");
  if (!body->HostID || body->HostID->empty()) return ReplyError(c, 400, "hostID: is required");
  if (!body->Name || body->Name->empty()) return ReplyError(c, 400, "name: is required");
  if (!body->Action || body->Action->empty()) return ReplyError(c, 400, "action: is required");
  // Tests presence only; an empty array passes here and is refused by ruleProblem with its own
  // message.
  if (!body->Conditions) return ReplyError(c, 400, "conditions: is required");

  // Only the fields assigned below come from the request, so a client cannot mark its own rule as
  // built in or choose its id.
  DetectionRule rule;
  rule.ProjectID = std::string(c.Param("id"));
  rule.HostID = *body->HostID;
  rule.Name = trimmedRuleText(*body->Name);
  rule.Description = trimmedRuleText(body->Description.value_or(""));
  rule.Enabled = body->Enabled.value_or(true);
  rule.Action = *body->Action;
  rule.Conditions = std::move(*body->Conditions);
  rule.SeverityOverride = body->SeverityOverride;
  rule.Priority = body->Priority.value_or(kDefaultRulePriority);
  rule.Tags = body->Tags.value_or(std::vector<std::string>{});
  // Runs before the host lookup, so a malformed rule costs no store access.
  if (auto problem = ruleProblem(rule)) return ReplyError(c, 400, *problem);
  auto& repo = *Repo->Repo;
  if (Status sent; !hostOfProject(c, repo, rule.HostID, sent)) return sent;
  auto stored = repo.DetectionRules.CreateRule(RequestContext(), rule);
  if (!stored) return ReplyError(c, 500, "failed to create rule");
  // Uses the stored copy, the one that carries the new rule's id.
  auditRule(c, repo, "trace.rule_created", *stored);
  return sendRulesJSON(c, 201, repository::ToJSON(*stored));
}

// A partial update: the stored rule is loaded, the keys that were sent are laid over it, and the
// whole rule is written back.
Status DetectionRulesHandler::Update(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  auto rule = lookupRule(c, repo, sent);
  if (!rule) return sent;
  // Decoded after the lookup, so an unknown rule is a 404 even when the body is bad too.
  auto body = decodeBody(c.Body());
  if (!body) return ReplyError(c, 400, "invalid body");
  // The one field that can change on a built-in rule. Its other keys are ignored without an error,
  // and the reply shows the rule as stored.
  if (body->Enabled) rule->Enabled = *body->Enabled;
  if (!rule->BuiltIn) {
    if (body->Name) rule->Name = trimmedRuleText(*body->Name);
    if (body->Description) rule->Description = trimmedRuleText(*body->Description);
    if (body->Action) rule->Action = *body->Action;
    if (body->Conditions) rule->Conditions = std::move(*body->Conditions);
    // A stored override outlives a change of action: turning an escalate rule into suppress keeps
    // its severity unless the body sends another.
    if (body->SeverityOverride) rule->SeverityOverride = body->SeverityOverride;
    if (body->Priority) rule->Priority = *body->Priority;
    if (body->Tags) rule->Tags = std::move(*body->Tags);
    // Judges the merged rule, not the body: a change to escalate passes if either the body or the
    // stored rule supplies the severity.
    if (auto problem = ruleProblem(*rule)) return ReplyError(c, 400, *problem);
  }
  auto stored = save(c, repo, *rule, "failed to update rule", "trace.rule_updated", sent);
  if (!stored) return sent;
  return sendRulesJSON(c, 200, repository::ToJSON(*stored));
}

// Takes no body: it flips the stored state, so sending it twice brings the rule back to where it
// was.
Status DetectionRulesHandler::Toggle(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  auto rule = lookupRule(c, repo, sent);
  if (!rule) return sent;
  rule->Enabled = !rule->Enabled;
  auto stored = save(c, repo, *rule, "failed to toggle rule", "trace.rule_toggled", sent);
  if (!stored) return sent;
  // Reports the state the store returned, so the client need not work out the new value.
  return sendRulesJSON(c, 200, nlohmann::ordered_json{{"ok", true}, {"enabled", stored->Enabled}});
}

Status DetectionRulesHandler::Delete(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  Status sent;
  auto rule = lookupRule(c, repo, sent);
  if (!rule) return sent;
  // Toggle and Update can still switch a built-in rule off, which is the way the message points
  // to.
  if (rule->BuiltIn)
    return ReplyError(c, 403, "built-in rules cannot be deleted; disable them instead", "BUILTIN_RULE");
  auto st = repo.DetectionRules.DeleteRule(RequestContext(), rule->ID, rule->ProjectID, rule->HostID);
  if (!st) return ReplyError(c, 500, "failed to delete rule");
  // The copy read before the deletion supplies the id and name, since the row is gone by now.
  auditRule(c, repo, "trace.rule_deleted", *rule);
  return sendRulesJSON(c, 200, nlohmann::ordered_json{{"ok", true}});
}

}  // namespace quarn::api
