#pragma once
// Declarative validation of request records. A record lists its fields with their rules once
// ("required,email", "omitempty,min=8,max=64", "oneof=admin user", "gte=1,lte=100"); Struct
// checks them in declaration order, descending into nested records, and reports the first
// failure as "<field>: <message>".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace quarn::validate {

// What a rule sees of one field's value.
struct FieldValue {
  enum class Kind { Text, Integer, Float, Bool, Collection, Record, Absent };
  Kind kind = Kind::Absent;
  std::string_view text;
  double number = 0;
  size_t length = 0;                                   // collections
  bool present = true;                                 // references, lists and maps: set at all
  bool reference = false;                              // came through an optional: empty only when unset
  std::function<std::optional<Error>()> nested;        // records: validates the nested record
};

struct CompiledRule {
  std::string name;
  std::string param;
};

template <class T>
class Schema;

namespace detail {

struct FieldEntry {
  std::string name;  // the field's declared name, e.g. "NewPassword"
  std::vector<CompiledRule> rules;
  std::function<FieldValue(const void*)> get;
};

std::vector<CompiledRule> ParseRules(std::string_view rules);
std::optional<Error> Check(const std::vector<FieldEntry>& fields, const void* record);

template <class>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class>
struct IsVector : std::false_type {};
template <class U>
struct IsVector<std::vector<U>> : std::true_type {};
template <class>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};

template <class U>
concept HasSchema = requires { U::ValidationSchema(); };

template <class U>
FieldValue valueOf(const U& v) {
  FieldValue fv;
  if constexpr (std::is_same_v<U, std::string>) {
    fv.kind = FieldValue::Kind::Text;
    fv.text = v;
  } else if constexpr (std::is_same_v<U, bool>) {
    fv.kind = FieldValue::Kind::Bool;
    fv.number = v ? 1 : 0;
  } else if constexpr (std::is_integral_v<U>) {
    fv.kind = FieldValue::Kind::Integer;
    fv.number = static_cast<double>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    fv.kind = FieldValue::Kind::Float;
    fv.number = v;
  } else if constexpr (IsOptional<U>::value) {
    if (!v) {
      fv.kind = FieldValue::Kind::Absent;
      fv.present = false;
    } else {
      fv = valueOf(*v);
    }
    fv.reference = true;
  } else if constexpr (IsVector<U>::value || IsMap<U>::value) {
    fv.kind = FieldValue::Kind::Collection;
    fv.length = v.size();
  } else if constexpr (HasSchema<U>) {
    fv.kind = FieldValue::Kind::Record;
    fv.nested = [&v]() { return U::ValidationSchema().Validate(v); };
  } else {
    static_assert(sizeof(U) == 0, "field type not supported by validation");
  }
  return fv;
}

}  // namespace detail

template <class T>
class Schema {
 public:
  template <class U>
  Schema& Field(std::string name, U T::*member, std::string_view rules) {
    detail::FieldEntry e;
    e.name = std::move(name);
    e.rules = detail::ParseRules(rules);
    e.get = [member](const void* rec) { return detail::valueOf(static_cast<const T*>(rec)->*member); };
    fields_.push_back(std::move(e));
    return *this;
  }

  std::optional<Error> Validate(const T& record) const { return detail::Check(fields_, &record); }

 private:
  std::vector<detail::FieldEntry> fields_;
};

// Validates a record whose type has `static const Schema<T>& ValidationSchema()`.
template <class T>
Status Struct(const T& record) {
  if (auto err = T::ValidationSchema().Validate(record)) return Fail(*err);
  return {};
}

// "Email" -> "email", "OTP" -> "oTP": the first byte lower-cased.
std::string FieldName(std::string_view declared);

}  // namespace quarn::validate
