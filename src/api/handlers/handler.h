#pragma once
// Shared by the handler records: the signature of a route handler, and the answer of one whose
// work is not built yet.
#include <memory>
#include <string>

#include "common/error.h"
#include "net/router.h"

namespace quarn::api {

struct Storage;

// A route whose handler does not exist yet fails, and the error handler answers the generic 500.
inline Status NotBuilt() { return Fail("handler not built"); }

// A route step calling a method of a shared handler record.
template <class H>
net::NamedStep Handle(std::shared_ptr<H> record, Status (H::*method)(net::Ctx&), std::string name) {
  return {std::move(name), [record = std::move(record), method](net::Ctx& c) { return ((*record).*method)(c); }};
}

}  // namespace quarn::api
