/*
 * Parses JSON text into a Value tree in a single pass. nlohmann's SAX reader calls TreeBuilder for
 * each token; scalars go through put and containers through open, and both ask slot where the next
 * value belongs. Containers stay on a stack from their start event to their end event. Parse then
 * hands out the finished root, or the reader's message if reading stopped.
 */
#include "engine/document/json_value.h"

#include <nlohmann/json.hpp>

namespace quarn::engine::json {
namespace {

// Builds the tree from the reader's events; nlohmann's own tree would fold duplicate keys.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return put(Value{}); }
  bool boolean(bool val) override {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = val;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t val) override {
    Value v;
    v.kind = Kind::Integer;
    v.integer = val;
    v.number = static_cast<double>(val);
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t val) override {
    Value v;
    // The reader reports non-negative whole numbers here, so those that fit are stored as Integer,
    // like negative ones. 9223372036854775807 is still Integer; one more becomes Unsigned.
    if (val <= static_cast<uint64_t>(INT64_MAX)) {
      v.kind = Kind::Integer;
      v.integer = static_cast<int64_t>(val);
    } else {
      v.kind = Kind::Unsigned;
      v.unsignedValue = val;
    }
    v.number = static_cast<double>(val);
    return put(std::move(v));
  }
  bool number_float(number_float_t val, const string_t& literal) override {
    Value v;
    v.kind = Kind::Float;
    v.number = val;
    v.text = literal;
    return put(std::move(v));
  }
  bool string(string_t& val) override {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(val);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Value v;
    v.kind = Kind::Object;
    return open(std::move(v));
  }
  bool key(string_t& val) override {
    // Adds the member with a null value, which slot then offers to the event that follows.
    stack_.back()->members.push_back(Member{std::move(val), Value{}});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value v;
    v.kind = Kind::Array;
    return open(std::move(v));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // The open containers, outermost first. The pointers lead into the vectors of their parents and
  // stay valid because a parent gains elements only after its open child has been popped.
  std::vector<Value*> stack_;
  bool started_ = false;

  Value* slot() {
    if (stack_.empty()) {
      started_ = true;
      return &root;
    }
    Value* top = stack_.back();
    if (top->kind == Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().value;
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value v) {
    Value* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  TreeBuilder builder;
  // The final true makes the reader reject text after the first complete value.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) return Fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.root);
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Integer:
    case Kind::Unsigned:
    case Kind::Float: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

}  // namespace quarn::engine::json
