#pragma once
// A JSON tree that keeps what a typed decoder needs and a generic tree drops: members in
// document order with duplicates, and whether a number was written as a whole number.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quarn::engine::json {

enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;    // Kind::Integer
  uint64_t unsignedValue = 0;  // Kind::Unsigned: above the signed range
  double number = 0;      // every number kind
  std::string text;       // Kind::String, or the literal of a number
  std::vector<Value> items;                             // Kind::Array
  std::vector<Member> members;  // Kind::Object, in document order

  bool IsNumber() const { return kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Float; }
};

// A named struct rather than std::pair: the pair of an incomplete type is refused by clang.
struct Member {
  std::string key;
  Value value;
};

// Reads one complete JSON text; the reader's message on a syntax error.
Result<Value> Parse(std::string_view text);

// "object", "array", "string", "number", "bool" or "null", for messages.
std::string_view KindName(Kind kind);

}  // namespace quarn::engine::json
