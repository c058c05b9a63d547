#pragma once
// The process's log lines while the object lives (the logger's sink is process-wide: one at a
// time), for tests that check what was logged and how often.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace quarn::testing {

class LogLines {
 public:
  LogLines() {
    log::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogLines() { log::SetSink(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Lines that contain the text.
  size_t Count(std::string_view part) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quarn::testing
