#pragma once
// Expected failures travel as values: tl::expected<T, Error>. The message says which step
// failed, innermost last ("load XDP: open object: no such file").
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace quarn {

struct Error {
  std::string message;
  // A short cause that callers test for ("no-rows", a SQLSTATE such as "23505"); Wrap keeps it,
  // so the cause stays testable however many steps wrapped the message. Empty for most errors.
  std::string code;

  Error() = default;
  explicit Error(std::string msg, std::string cause = {}) : message(std::move(msg)), code(std::move(cause)) {}

  // Wraps the error with the step that failed: Wrap("load XDP") -> "load XDP: <cause>".
  [[nodiscard]] Error Wrap(std::string_view step) const {
    return Error(std::string(step) + ": " + message, code);
  }
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

}  // namespace quarn
