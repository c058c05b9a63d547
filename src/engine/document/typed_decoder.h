#pragma once
// Decodes a JSON tree into records the way the rules document is defined: members matched
// exactly first and then without regard to ASCII letter case, unknown members ignored, null
// leaving a field as it is (and emptying lists, maps and optional records), whole numbers
// required for integer fields. A value of the wrong type is skipped and remembered; decoding
// goes on, so a caller that ignores errors still gets every field that did decode.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/unicode.h"
#include "engine/document/json_value.h"

namespace quarn::engine::json {

class DecodeContext {
 public:
  // The first problem, "at <path>: ..."; empty when everything decoded.
  const std::optional<std::string>& FirstError() const { return error_; }
  bool Failed() const { return error_.has_value(); }

  void Mismatch(const std::string& path, const Value& got, std::string_view want) {
    if (error_) return;
    std::string what(KindName(got.kind));
    if (got.IsNumber()) what += " " + numberLiteral(got);
    error_ = (path.empty() ? std::string() : path + ": ") + "cannot use " + what + " as " + std::string(want);
  }

 private:
  std::optional<std::string> error_;

  static std::string numberLiteral(const Value& v) {
    if (v.kind == Kind::Integer) return std::to_string(v.integer);
    if (v.kind == Kind::Unsigned) return std::to_string(v.unsignedValue);
    return v.text;
  }
};

// A member of a record: its JSON name and where it goes.
template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> F(std::string_view name, M T::*member) {
  return {name, member};
}

// Specialised for every record type with a static `fields()` returning a tuple of Field.
template <class T>
struct Record;

inline std::string joinPath(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

inline void Decode(const Value& v, bool& out, DecodeContext& ctx, const std::string& path) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Bool) return ctx.Mismatch(path, v, "a boolean");
  out = v.boolean;
}

inline void Decode(const Value& v, int64_t& out, DecodeContext& ctx, const std::string& path) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Integer) return ctx.Mismatch(path, v, "an integer");
  out = v.integer;
}

// Unsigned fields take whole numbers within their range; a negative or too large one is a mismatch.
template <class U>
  requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
void Decode(const Value& v, U& out, DecodeContext& ctx, const std::string& path) {
  if (v.kind == Kind::Null) return;
  constexpr uint64_t max = std::numeric_limits<U>::max();
  if (v.kind == Kind::Integer && v.integer >= 0 && static_cast<uint64_t>(v.integer) <= max) {
    out = static_cast<U>(v.integer);
    return;
  }
  if (v.kind == Kind::Unsigned && v.unsignedValue <= max) {
    out = static_cast<U>(v.unsignedValue);
    return;
  }
  ctx.Mismatch(path, v, "an unsigned " + std::to_string(sizeof(U) * 8) + "-bit integer");
}

inline void Decode(const Value& v, double& out, DecodeContext& ctx, const std::string& path) {
  if (v.kind == Kind::Null) return;
  if (!v.IsNumber()) return ctx.Mismatch(path, v, "a number");
  out = v.number;
}

inline void Decode(const Value& v, std::string& out, DecodeContext& ctx, const std::string& path) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::String) return ctx.Mismatch(path, v, "a string");
  out = v.text;
}

template <class T>
void Decode(const Value& v, std::vector<T>& out, DecodeContext& ctx, const std::string& path);
template <class T>
void Decode(const Value& v, std::map<std::string, T>& out, DecodeContext& ctx, const std::string& path);
template <class T>
void Decode(const Value& v, std::optional<T>& out, DecodeContext& ctx, const std::string& path);
template <class T, class = decltype(Record<T>::fields())>
void Decode(const Value& v, T& out, DecodeContext& ctx, const std::string& path);

template <class T>
void Decode(const Value& v, std::vector<T>& out, DecodeContext& ctx, const std::string& path) {
  if (v.kind == Kind::Null) {
    out.clear();
    return;
  }
  if (v.kind != Kind::Array) return ctx.Mismatch(path, v, "an array");
  out.clear();
  out.resize(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    Decode(v.items[i], out[i], ctx, path + "[" + std::to_string(i) + "]");
  }
}

// Map keys are taken exactly as written; every member gets an entry, even one whose value
// did not decode (it then holds what did).
template <class T>
void Decode(const Value& v, std::map<std::string, T>& out, DecodeContext& ctx, const std::string& path) {
  if (v.kind == Kind::Null) {
    out.clear();
    return;
  }
  if (v.kind != Kind::Object) return ctx.Mismatch(path, v, "an object");
  for (const auto& [key, member] : v.members) {
    T element{};
    Decode(member, element, ctx, joinPath(path, key));
    out[key] = std::move(element);
  }
}

template <class T>
void Decode(const Value& v, std::optional<T>& out, DecodeContext& ctx, const std::string& path) {
  if (v.kind == Kind::Null) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  Decode(v, *out, ctx, path);
}

namespace detail {

template <class T, class Tuple, size_t... I>
bool assignMember(const Tuple& fields, std::string_view key, bool fold, const Value& v, T& out, DecodeContext& ctx,
                  const std::string& path, std::index_sequence<I...>) {
  bool done = false;
  auto tryOne = [&](const auto& field) {
    if (done) return;
    bool match = fold ? common::EqualFoldASCII(field.name, key) : field.name == key;
    if (!match) return;
    Decode(v, out.*(field.member), ctx, joinPath(path, field.name));
    done = true;
  };
  (tryOne(std::get<I>(fields)), ...);
  return done;
}

}  // namespace detail

template <class T, class>
void Decode(const Value& v, T& out, DecodeContext& ctx, const std::string& path) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Object) return ctx.Mismatch(path, v, "an object");
  static const auto fields = Record<T>::fields();
  constexpr size_t n = std::tuple_size_v<std::decay_t<decltype(fields)>>;
  for (const auto& [key, member] : v.members) {
    if (detail::assignMember(fields, key, false, member, out, ctx, path, std::make_index_sequence<n>{})) continue;
    detail::assignMember(fields, key, true, member, out, ctx, path, std::make_index_sequence<n>{});
  }
}

// Decodes a value into a fresh record; the first problem as an error.
template <class T>
Result<T> DecodeAs(const Value& v, const std::string& path = {}) {
  DecodeContext ctx;
  T out{};
  Decode(v, out, ctx, path);
  if (ctx.Failed()) return Fail(*ctx.FirstError());
  return out;
}

// Parses a document's text and decodes it into a fresh record.
template <class T>
Result<T> DecodeText(std::string_view text) {
  auto tree = Parse(text);
  if (!tree) return tl::unexpected(tree.error());
  return DecodeAs<T>(*tree);
}

}  // namespace quarn::engine::json
