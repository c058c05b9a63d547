#pragma once
// The status line and header fields of a server's answer, written straight into a reused
// buffer instead of a message object with an allocation per field.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::net {

// Fields keep the order they were given in, except that a repeated name joins the fields of
// that name already there. Values are views: whatever they point into must outlive AppendTo.
class ResponseHead {
 public:
  void Reset(int status, int version);
  // A field as a handler gave it.
  void Insert(std::string_view name, std::string_view value);
  // Replaces every field of that name with one at the end.
  void Set(std::string_view name, std::string_view value);
  bool Has(std::string_view name) const;
  // Adds or removes the "close" and "keep-alive" tokens of Connection for this HTTP version.
  void KeepAlive(bool keep);
  // Transfer-Encoding ends in chunked, and there is no Content-Length.
  void Chunked();
  // Content-Length n, and chunked no longer ends Transfer-Encoding.
  void ContentLength(size_t n);

  // Appends the bytes. A value's CR or LF goes out as a space and a field whose name is not a
  // token is left out, so no value a handler passes on can end the header or add a field.
  void AppendTo(std::string& out) const;

 private:
  struct field {
    std::string_view name, value;
  };
  void erase(std::string_view name);
  const field* find(std::string_view name) const;

  int status_ = 200;
  int version_ = 11;
  std::vector<field> fields_;
  // storage of the values made here
  std::string connection_, transferEncoding_;
  char length_[24] = {};
};

}  // namespace quarn::net
