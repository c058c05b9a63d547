/*
 * Rewrites the "challenge" section of a rules document as text, leaving the other members' values
 * alone apart from white space. Both public functions parse the document, find the section, and
 * return a copy of the input when there is nothing to change or a step fails. When something does
 * change, sortedWith rebuilds the whole object around the new section. The template filler goes
 * through a decoded ChallengeConfig, which encodeChallenge writes back field by field.
 */
#include "api/challenge_view.h"

#include <array>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "api/raw_json.h"
#include "api/reply.h"
#include "engine/document/document_records.h"
#include "engine/rules/builtin_pages.h"
#include "engine/rules/rules_document.h"

namespace quarn::api {
namespace {

using engine::ChallengeConfig;
using nlohmann::ordered_json;

constexpr std::string_view kChallenge = "challenge";

// The object's members (the last of each name) with key set to value, in sorted order, each
// value without white space.
Result<std::string> sortedWith(std::string_view source, const RawJSON& object, std::string_view key,
                               std::string_view value) {
  // The map does two jobs: it sorts the names, and a later duplicate overwrites an earlier one.
  // Its values are views into source and value, so both texts must live until the loop below has
  // copied them.
  std::map<std::string, std::string_view> members;
  for (const auto& [name, member] : object.members) members[name] = member.Bytes(source);
  // Set after the document's own members, so it replaces an existing key. For example {"b": 1,
  // "a": 2} with challenge set to {} becomes {"a":2,"b":1,"challenge":{}}.
  members[std::string(key)] = value;
  std::string out = "{";
  for (const auto& [name, text] : members) {
    auto compact = CompactJSON(text);
    if (!compact) return tl::unexpected(compact.error());
    // The opening brace is already in out, so a size above 1 means a member has been written and a
    // comma is due.
    if (out.size() > 1) out += ',';
    out += JSONString(name) + ":" + *compact;
  }
  return out + "}";
}

// The fourteen page and block-body templates, in the order of builtinTemplate.
constexpr std::array<std::string ChallengeConfig::*, 14> kTemplates{
    &ChallengeConfig::CustomJSChallengeHTML,
    &ChallengeConfig::CustomClickPuzzleHTML,
    &ChallengeConfig::CustomIPRepBlockHTML,
    &ChallengeConfig::CustomBlockHTML,
    &ChallengeConfig::CustomPolicyBlockHTML,
    &ChallengeConfig::CustomGeoBlockHTML,
    &ChallengeConfig::CustomWAFBlockJSON,
    &ChallengeConfig::CustomPolicyBlockJSON,
    &ChallengeConfig::CustomGeoBlockJSON,
    &ChallengeConfig::CustomIPRepBlockJSON,
    &ChallengeConfig::CustomWAFBlockXML,
    &ChallengeConfig::CustomPolicyBlockXML,
    &ChallengeConfig::CustomGeoBlockXML,
    &ChallengeConfig::CustomIPRepBlockXML,
};

// The built-in texts live in another translation unit, so they are looked up at run time.
std::string_view builtinTemplate(size_t i) {
  // Each text must stand at the same index as its field in kTemplates; swapping two entries in one
  // array only would fill a template with another one's default.
  static const std::array<std::string_view, 14> texts{
      engine::defaultJSChallengeHTML,  engine::defaultClickPuzzleHTML, engine::defaultIPRepBlockHTML,
      engine::defaultBlockHTML,        engine::defaultPolicyBlockHTML, engine::defaultGeoBlockHTML,
      engine::defaultWAFBlockJSON,     engine::defaultPolicyBlockJSON, engine::defaultGeoBlockJSON,
      engine::defaultIPRepBlockJSON,   engine::defaultWAFBlockXML,     engine::defaultPolicyBlockXML,
      engine::defaultGeoBlockXML,      engine::defaultIPRepBlockXML,
  };
  return texts[i];
}

// The templates and the four block formats are written only when set; every other member of the
// record always.
bool omittedWhenEmpty(std::string_view name) { return name.starts_with("custom_") || name.ends_with("_format"); }

// One put overload per field type, picked by the compiler from the record's members. Only this one
// can leave a member out; an empty string whose name does not match omittedWhenEmpty is written as
// "".
void put(ordered_json& j, std::string_view name, const std::string& v) {
  if (v.empty() && omittedWhenEmpty(name)) return;
  j[std::string(name)] = v;
}
void put(ordered_json& j, std::string_view name, bool v) { j[std::string(name)] = v; }
void put(ordered_json& j, std::string_view name, int64_t v) { j[std::string(name)] = v; }
void put(ordered_json& j, std::string_view name, const std::vector<std::string>& v) {
  // An empty list is written as null, not as [].
  j[std::string(name)] = v.empty() ? ordered_json(nullptr) : ordered_json(v);
}

// Calls put for the record's fields in their declared order, which ordered_json keeps. Invalid
// UTF-8 in a stored template is replaced in the output; the default handler would throw instead.
std::string encodeChallenge(const ChallengeConfig& c) {
  ordered_json j = ordered_json::object();
  std::apply([&](const auto&... field) { (put(j, field.name, c.*(field.member)), ...); },
             engine::json::Record<ChallengeConfig>::fields());
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

bool isObjectWithMembers(const RawJSON* v) {
  return v != nullptr && v->kind == RawJSON::Kind::Object && !v->members.empty();
}

}  // namespace

std::string mergeProjectChallenge(std::string_view appDocument, std::string_view projectDocument) {
  std::string unchanged(appDocument);
  auto app = ReadRawJSON(appDocument);
  if (!app || app->kind != RawJSON::Kind::Object) return unchanged;
  // An app's own section wins whole: one member in it is enough to keep the project's section out,
  // and the two are never mixed.
  if (isObjectWithMembers(LastMember(*app, kChallenge, false))) return unchanged;
  auto project = ReadRawJSON(projectDocument);
  if (!project || project->kind != RawJSON::Kind::Object) return unchanged;
  const RawJSON* shared = LastMember(*project, kChallenge, false);
  // Only an absent or null project section is passed over; an empty object is still copied into
  // the app document.
  if (shared == nullptr || shared->kind == RawJSON::Kind::Null) return unchanged;
  auto merged = sortedWith(appDocument, *app, kChallenge, shared->Bytes(projectDocument));
  return merged ? *merged : unchanged;
}

std::string injectChallengeDefaults(std::string_view document) {
  std::string unchanged(document);
  auto doc = ReadRawJSON(document);
  if (!doc || doc->kind != RawJSON::Kind::Object) return unchanged;
  const RawJSON* section = LastMember(*doc, kChallenge, false);
  if (section == nullptr) return unchanged;
  auto challenge = engine::json::DecodeText<ChallengeConfig>(section->Bytes(document));
  if (!challenge) return unchanged;
  bool filled = false;
  for (size_t i = 0; i < kTemplates.size(); ++i) {
    // A reference into the decoded record, so the assignment below changes the section that is
    // encoded afterwards. A template that already has text is left as it is.
    std::string& value = (*challenge).*kTemplates[i];
    if (!value.empty()) continue;
    value = std::string(builtinTemplate(i));
    filled = true;
  }
  // Without this check a document with all templates set would still come back re-sorted and
  // without its white space.
  if (!filled) return unchanged;
  auto out = sortedWith(document, *doc, kChallenge, encodeChallenge(*challenge));
  return out ? *out : unchanged;
}

}  // namespace quarn::api
