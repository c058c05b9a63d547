/*
 * Turns byte counts, item counts and durations into short display text, and counts the usable
 * lines of a list file. The functions share no state and can be called in any order. The two size
 * formatters differ in range: one stops at MB, while the other climbs to TB and shows zero or less
 * as "0 B".
 */
#include "setup/fetch_format.h"

#include <fmt/format.h>

#include <fstream>

#include "common/unicode.h"

namespace quarn::setup {

std::string fmtSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024 * 1024));
}

std::string fmtCount(int64_t n) {
  if (n < 1000) return std::to_string(n);
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in when a multiple of three digits is left: 1234567 gets one with 6 and one
    // with 3 to go.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

int64_t countLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  int64_t n = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > (64 << 10)) break;  // line readers stop at lines over 64 KiB
    auto t = common::TrimSpace(line);
    if (!t.empty() && t[0] != '#') ++n;
  }
  return n;
}

std::string humanSize(int64_t bytes) {
  if (bytes <= 0) return "0 B";
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, units[unit]);
}

std::string shortDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  int64_t ms = duration_cast<milliseconds>(d + microseconds(500)).count();  // rounded to the millisecond
  // duration_cast cuts toward zero, so negative values are rounded on their mirror image: -1.5 ms
  // gives -2 ms, as 1.5 ms gives 2 ms.
  if (d < nanoseconds(0)) ms = -duration_cast<milliseconds>(-d + microseconds(500)).count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return sign + fmt::format("{}ms", ms);
  int64_t h = ms / 3'600'000;
  int64_t m = ms / 60'000 % 60;
  int64_t s = ms / 1000 % 60;
  int64_t frac = ms % 1000;
  std::string out = sign;
  if (h > 0) out += fmt::format("{}h", h);
  // Zero minutes are printed after hours: 3605 s gives "1h0m5s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += std::to_string(s);
  if (frac > 0) {
    std::string f = fmt::format("{:03d}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace quarn::setup
