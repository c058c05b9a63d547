/*
 * Splits an instant into whole seconds and nanoseconds, breaks the seconds down in the chosen zone
 * and appends the fraction and the offset.
 */
#include "common/time_format.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace quarn::common {
namespace {

std::string format(TimePoint t, TimeZone zone, bool fraction) {
  using namespace std::chrono;
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // For example, -0.5 s splits into 0 and -500000000, which becomes -1 and 500000000:
  // 1969-12-31T23:59:59.5Z.
  if (frac < 0) {  // before 1970: floor, so the fraction stays positive
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (zone == TimeZone::Local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (fraction && frac != 0) {
    char digits[16];
    // Padding to nine digits keeps the leading zeros: 5000000 ns gives "005000000", trimmed to
    // "005".
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  long offset = zone == TimeZone::Local ? tm.tm_gmtoff : 0;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the division works on the magnitude: -12600 s is 210
    // minutes, "-03:30".
    long minutes = std::labs(offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    out += buf;
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t, TimeZone zone) { return format(t, zone, true); }
// The fraction is cut off, not rounded.
std::string FormatRFC3339(TimePoint t, TimeZone zone) { return format(t, zone, false); }

}  // namespace quarn::common
