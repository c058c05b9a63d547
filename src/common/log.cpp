/*
 * Formats a local-time stamp and the message into one line and hands it to the sink, or to
 * standard error when none is set.
 */
#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace quarn::log {
namespace {

// Built on first use, so logging works even during static initialisation.
std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

}  // namespace

void Line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // Held while the sink runs: lines do not interleave, and a sink must not call Line or SetSink
  // itself.
  std::lock_guard<std::mutex> lock(sinkMutex());
  if (sink()) {
    sink()(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void SetSink(std::function<void(std::string_view)> s) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  sink() = std::move(s);
}

}  // namespace quarn::log
