/*
 * Parses comma-separated rule strings into name and parameter pairs and applies them to field
 * values read from a record. ParseRules runs while a schema is being built; Check later goes
 * through the fields in order, reads each value through its getter, lets holds decide the rules
 * and words the first failure with message. Nested records are checked through the callback their
 * value carries. A FieldValue may point into the record, so the record has to stay alive and
 * unchanged for the whole check.
 */
#include "validate/validate.h"

#include <re2/re2.h>

#include <cstdlib>
#include <sstream>

#include "common/ip.h"
#include "common/unicode.h"

namespace quarn::validate {
namespace detail {
namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is C3 A9, and only C3 is
// counted, giving 1.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool isEmpty(const FieldValue& v) {
  // An optional counts as empty only when unset, so one holding 0 or "" satisfies required and is
  // still checked under omitempty.
  if (v.reference) return !v.present;
  switch (v.kind) {
    case FieldValue::Kind::Text: return v.text.empty();
    case FieldValue::Kind::Integer:
    case FieldValue::Kind::Float:
    // Outside an optional, 0 and false count as empty, so required rejects them.
    case FieldValue::Kind::Bool: return v.number == 0;
    case FieldValue::Kind::Collection: return !v.present;
    case FieldValue::Kind::Record: return false;
    case FieldValue::Kind::Absent: return true;
  }
  return true;
}

bool isEmail(std::string_view s) {
  static const RE2 re(R"(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$)");
  return RE2::FullMatch(s, re);
}

bool isUUID(std::string_view s) {
  static const RE2 re(R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
  return RE2::FullMatch(s, re);
}

bool isURL(std::string_view s) {
  static const RE2 re(R"(^[A-Za-z][A-Za-z0-9+.-]*://[^\s/?#]+[^\s]*$)");
  return RE2::FullMatch(s, re);
}

// strtod yields 0 for a missing or non-numeric parameter, so such a rule compares against 0.
double param(const CompiledRule& r) { return std::strtod(r.param.c_str(), nullptr); }

// Size a min/max/len rule compares: characters of a text, elements of a collection, the value
// of a number.
double measure(const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::Text: return static_cast<double>(codePoints(v.text));
    case FieldValue::Kind::Collection: return static_cast<double>(v.length);
    default: return v.number;
  }
}

bool holds(const CompiledRule& r, const FieldValue& v) {
  const std::string& n = r.name;
  if (n == "required") return !isEmpty(v);
  if (v.kind == FieldValue::Kind::Absent) return true;  // the remaining rules look behind a reference
  if (n == "email") return isEmail(v.text);
  if (n == "min") return measure(v) >= param(r);
  if (n == "max") return measure(v) <= param(r);
  if (n == "len") return measure(v) == param(r);
  if (n == "gte") return measure(v) >= param(r);
  if (n == "lte") return measure(v) <= param(r);
  if (n == "gt") return measure(v) > param(r);
  if (n == "lt") return measure(v) < param(r);
  if (n == "uuid") return isUUID(v.text);
  if (n == "url") return isURL(v.text);
  if (n == "ip") return common::ParseIP(v.text).has_value();
  if (n == "cidr") return common::ParseCIDR(v.text).has_value();
  if (n == "oneof") {
    std::string text = v.kind == FieldValue::Kind::Text ? std::string(v.text) : std::to_string(static_cast<int64_t>(v.number));
    // Splitting on whitespace means no allowed value can contain a space, and an empty text never
    // matches.
    std::istringstream words(r.param);
    std::string w;
    while (words >> w)
      if (w == text) return true;
    return false;
  }
  // Reached by a name that no branch above handles; a rule added only to the list in ParseRules
  // would pass every value.
  return true;
}

std::string message(const CompiledRule& r) {
  if (r.name == "required") return "is required";
  if (r.name == "email") return "must be a valid email";
  if (r.name == "min") return "must be at least " + r.param + " character(s)";
  if (r.name == "max") return "must be at most " + r.param + " character(s)";
  if (r.name == "gte") return "must be >= " + r.param;
  if (r.name == "lte") return "must be <= " + r.param;
  if (r.name == "oneof") return "must be one of: " + r.param;
  return "is invalid";
}

}  // namespace

std::vector<CompiledRule> ParseRules(std::string_view rules) {
  static const char* known[] = {"required", "omitempty", "email", "min", "max", "len",  "gte",
                                "lte",      "gt",        "lt",    "oneof", "uuid", "url", "ip", "cidr"};
  std::vector<CompiledRule> out;
  size_t i = 0;
  // The <= lets a trailing comma lead to one more, empty part, which is skipped. "required,min=8"
  // splits at index 8, then takes 9 up to 14.
  while (i <= rules.size() && !rules.empty()) {
    size_t j = rules.find(',', i);
    if (j == std::string_view::npos) j = rules.size();
    std::string_view part = rules.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    CompiledRule r;
    size_t eq = part.find('=');
    r.name = std::string(part.substr(0, eq));
    // Only the first = splits, so a parameter may itself contain one.
    if (eq != std::string_view::npos) r.param = std::string(part.substr(eq + 1));
    bool ok = false;
    for (const char* k : known) ok = ok || r.name == k;
    if (!ok) std::abort();  // a record declared a rule nobody implements: a programming error
    out.push_back(std::move(r));
    if (j == rules.size()) break;
  }
  return out;
}

std::optional<Error> Check(const std::vector<FieldEntry>& fields, const void* record) {
  for (const auto& f : fields) {
    FieldValue v = f.get(record);
    bool omitEmpty = false;
    // Found in a separate pass so that omitempty works at any position in the list.
    for (const auto& r : f.rules) omitEmpty = omitEmpty || r.name == "omitempty";
    if (omitEmpty && isEmpty(v)) continue;
    for (const auto& r : f.rules) {
      if (r.name == "omitempty") continue;
      if (!holds(r, v)) return Error(FieldName(f.name) + ": " + message(r));
    }
    if (v.kind == FieldValue::Kind::Record && v.nested) {
      // The nested error is passed on unchanged, naming the inner field without the outer one.
      if (auto err = v.nested()) return err;
    }
  }
  return std::nullopt;
}

}  // namespace detail

std::string FieldName(std::string_view declared) {
  std::string s(declared);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

}  // namespace quarn::validate
