#pragma once
// A context for work with a time limit.
#include <chrono>
#include <stop_token>
#include <utility>

#include "domain/context.h"

namespace quarn::domain {

// Work that must end within `limit` from now, or sooner on `stop`.
inline Context Within(std::chrono::system_clock::duration limit, std::stop_token stop = {}) {
  return Context{std::move(stop), std::chrono::system_clock::now() + limit};
}

}  // namespace quarn::domain
