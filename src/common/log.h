#pragma once
// One process-wide plain-text logger: "2026/12/16 23:50:01 message". Components put their
// tag in brackets at the start of the message themselves ("[SETUP] ...").
#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace quarn::log {

// Writes one line (a trailing newline is added when missing). Thread-safe.
void Line(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// Redirects output (tests capture lines); nullptr restores standard error.
void SetSink(std::function<void(std::string_view line)> sink);

}  // namespace quarn::log
