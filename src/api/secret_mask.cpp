/*
 * Finds the secrets of a rules document and masks, restores or removes them. MaskSecrets and
 * RestoreSecrets share one path: the text is read into a RawJSON tree that knows each value's byte
 * range, forEachSecret walks the tree, and splice swaps the chosen ranges in the original text.
 * RestoreSecrets also reads the stored text and looks up the counterpart of each masked value
 * there. DropSecrets works on an already parsed nlohmann document instead, so it edits the tree
 * and needs no byte ranges.
 */
#include "api/secret_mask.h"

#include <algorithm>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/raw_json.h"
#include "common/unicode.h"

namespace quarn::api {
namespace {

// Top-level sections are matched exactly, members inside them regardless of ASCII case: the
// rules document's own decoder reads them that way, so a key spelt "AES_KEY" is a secret too.
constexpr std::string_view kChallengeSection = "challenge";
constexpr std::string_view kSecretKey = "secret_key";
constexpr std::string_view kPathExceptions = "path_exceptions";
constexpr std::string_view kFieldRules = "field_rules";
constexpr std::string_view kResponseFieldRules = "response_field_rules";
constexpr std::string_view kResponseDecrypt = "response_decrypt_aes";
constexpr std::string_view kAESKey = "aes_key";

bool sameName(std::string_view key, std::string_view name) { return common::EqualFoldASCII(key, name); }

struct secretPlace {
  std::string name;  // as the validator names places: path_exceptions[0].field_rules[1].aes_key
  // Points into the tree being walked, as do exception and rule, so that tree must outlive the
  // place and the edits made from it.
  const RawJSON* value = nullptr;
  // In a path exception: the entry and its position; in a field rule list, the rule as well.
  const RawJSON* exception = nullptr;
  size_t exceptionAt = 0;
  std::string_view ruleList;
  const RawJSON* rule = nullptr;
  size_t ruleAt = 0;
};

// Every member of the objects in list whose key is name, with the entry's position.
void eachMemberOfEntries(const RawJSON& list, std::string_view name,
                         const std::function<void(size_t, const RawJSON&, const RawJSON&)>& fn) {
  if (list.kind != RawJSON::Kind::Array) return;
  for (size_t i = 0; i < list.items.size(); ++i) {
    for (const auto& [key, value] : list.items[i].members) {
      if (sameName(key, name)) fn(i, list.items[i], value);
    }
  }
}

// Every value at a secret's place, duplicates included: what a reader must never see.
void forEachSecret(const RawJSON& doc, const std::function<void(const secretPlace&)>& fn) {
  for (const auto& [section, value] : doc.members) {
    if (section == kChallengeSection) {
      for (const auto& [key, v] : value.members) {
        if (sameName(key, kSecretKey)) fn({"challenge.secret_key", &v, nullptr, 0, {}, nullptr, 0});
      }
    } else if (section == kPathExceptions && value.kind == RawJSON::Kind::Array) {
      for (size_t i = 0; i < value.items.size(); ++i) {
        const RawJSON& exception = value.items[i];
        std::string at = fmt::format("path_exceptions[{}].", i);
        for (const auto& [key, v] : exception.members) {
          if (sameName(key, kResponseDecrypt)) fn({at + "response_decrypt_aes", &v, &exception, i, {}, nullptr, 0});
          for (std::string_view list : {kFieldRules, kResponseFieldRules}) {
            if (!sameName(key, list)) continue;
            // The reported name uses the canonical spelling even when the document's key differs
            // in case, while the pointers lead to the entries as sent, which matchEntry needs for
            // their identity.
            eachMemberOfEntries(v, kAESKey, [&](size_t j, const RawJSON& rule, const RawJSON& secret) {
              fn({fmt::format("{}{}[{}].aes_key", at, list, j), &secret, &exception, i, list, &rule, j});
            });
          }
        }
      }
    }
  }
}

// A number, a boolean or an object at a secret's place counts as set, so it is masked like a
// string.
bool isSet(const RawJSON& v) {
  return v.kind != RawJSON::Kind::Null && !(v.kind == RawJSON::Kind::String && v.text.empty());
}

// Replaces the byte ranges of text, which do not overlap.
std::string splice(std::string_view text, std::vector<std::pair<const RawJSON*, std::string>> edits) {
  // The copy below runs left to right, and with a later range first the unsigned value->begin - at
  // would wrap around.
  std::sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return a.first->begin < b.first->begin; });
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const auto& [value, bytes] : edits) {
    // In {"k":"ab"} the value spans bytes 5 to 9, end exclusive and quotes included: bytes 0 to 4
    // are copied, the replacement follows, and copying resumes at byte 9. Replacements must
    // therefore bring their own quotes.
    out.append(text.substr(at, value->begin - at));
    out.append(bytes);
    at = value->end;
  }
  out.append(text.substr(at));
  return out;
}

// An absent or non-string name gives the empty identity, so two entries that both lack it count as
// having the same one.
std::string identity(const RawJSON& entry, std::string_view name) {
  const RawJSON* v = LastMember(entry, name, true);
  return v != nullptr && v->kind == RawJSON::Kind::String ? v->text : std::string();
}

// The stored entry standing for sent's entry at position i: the same position with the same
// identity, else the one stored entry with that identity.
const RawJSON* matchEntry(const RawJSON* storedList, const RawJSON& sentEntry, size_t i, std::string_view name) {
  if (storedList == nullptr || storedList->kind != RawJSON::Kind::Array) return nullptr;
  std::string id = identity(sentEntry, name);
  const auto& items = storedList->items;
  // Position is tried first so that entries sharing an identity can still be told apart while they
  // stay in place.
  if (i < items.size() && identity(items[i], name) == id) return &items[i];
  const RawJSON* only = nullptr;
  for (const auto& item : items) {
    if (identity(item, name) != id) continue;
    // With stored paths /a, /b a sent /b at position 0 finds the stored entry 1. With /a, /a, /b a
    // sent /a at position 2 is ambiguous and gets nothing, rather than a key that may belong to
    // the other entry.
    if (only != nullptr) return nullptr;
    only = &item;
  }
  return only;
}

// Walks the stored tree along the same route as the sent place: section, then exception, then
// rule. A step that finds no counterpart ends in nullptr, which RestoreSecrets turns into a
// failure.
const RawJSON* storedSecret(const RawJSON& stored, const secretPlace& place) {
  const RawJSON* value = nullptr;
  if (place.exception == nullptr) {
    const RawJSON* challenge = LastMember(stored, kChallengeSection, false);
    if (challenge != nullptr) value = LastMember(*challenge, kSecretKey, true);
  } else {
    const RawJSON* exception =
        matchEntry(LastMember(stored, kPathExceptions, false), *place.exception, place.exceptionAt, "path");
    if (exception == nullptr) return nullptr;
    if (place.rule == nullptr) {
      value = LastMember(*exception, kResponseDecrypt, true);
    } else {
      const RawJSON* rule =
          matchEntry(LastMember(*exception, place.ruleList, true), *place.rule, place.ruleAt, "field");
      if (rule != nullptr) value = LastMember(*rule, kAESKey, true);
    }
  }
  // A value that is not a non-empty string cannot stand behind a mask.
  if (value == nullptr || value->kind != RawJSON::Kind::String || value->text.empty()) return nullptr;
  return value;
}

void eraseNamed(nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return;
  // Keys are gathered first because erasing inside the loop would invalidate its iterator. Several
  // can match, such as "aes_key" and "AES_KEY".
  std::vector<std::string> doomed;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (sameName(it.key(), name)) doomed.push_back(it.key());
  }
  for (const auto& key : doomed) object.erase(key);
}

}  // namespace

std::string MaskSecrets(std::string_view document) {
  auto doc = ReadRawJSON(document);
  if (!doc) return std::string(document);
  std::vector<std::pair<const RawJSON*, std::string>> edits;
  std::string mask = "\"" + std::string(kSecretMask) + "\"";
  forEachSecret(*doc, [&](const secretPlace& place) {
    if (isSet(*place.value)) edits.emplace_back(place.value, mask);
  });
  if (edits.empty()) return std::string(document);
  return splice(document, std::move(edits));
}

Result<std::string> RestoreSecrets(std::string_view sent, std::string_view stored) {
  auto sentDoc = ReadRawJSON(sent);
  if (!sentDoc) return std::string(sent);  // the validation that follows reports it
  RawJSON storedDoc;
  // If the stored text does not read, storedDoc stays empty: a document without masks still
  // passes, and one with a mask fails.
  if (auto s = ReadRawJSON(stored)) storedDoc = std::move(*s);
  std::vector<std::pair<const RawJSON*, std::string>> edits;
  std::string missing;
  forEachSecret(*sentDoc, [&](const secretPlace& place) {
    // A new secret, an empty string or a null is left as sent, which is how a caller changes or
    // clears it.
    if (place.value->kind != RawJSON::Kind::String || place.value->text != kSecretMask) return;
    const RawJSON* keep = storedSecret(storedDoc, place);
    if (keep == nullptr) {
      // The walk goes on, but the error names the first place that failed.
      if (missing.empty()) missing = place.name;
      return;
    }
    // Takes the raw bytes, quotes and escapes included, so the secret is not re-encoded. The
    // ranges belong to stored, the text storedDoc was read from.
    edits.emplace_back(place.value, std::string(keep->Bytes(stored)));
  });
  if (!missing.empty()) return Fail(missing + ": masked secret has no stored value to keep");
  if (edits.empty()) return std::string(sent);
  return splice(sent, std::move(edits));
}

void DropSecrets(nlohmann::json& document) {
  if (!document.is_object()) return;
  if (auto it = document.find(kChallengeSection); it != document.end()) eraseNamed(*it, kSecretKey);
  auto exceptions = document.find(kPathExceptions);
  if (exceptions == document.end() || !exceptions->is_array()) return;
  for (auto& exception : *exceptions) {
    if (!exception.is_object()) continue;
    // Done before the loop below takes its iterators, since this erases from the same object. The
    // erasures inside that loop touch the nested rules and leave its iterators valid.
    eraseNamed(exception, kResponseDecrypt);
    for (auto it = exception.begin(); it != exception.end(); ++it) {
      if (!(sameName(it.key(), kFieldRules) || sameName(it.key(), kResponseFieldRules)) || !it->is_array()) continue;
      for (auto& rule : *it) eraseNamed(rule, kAESKey);
    }
  }
}

}  // namespace quarn::api
