#include "common/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quarn::common {
namespace {

TimePoint at(int64_t seconds, int64_t nanos) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds) +
                                                                   std::chrono::nanoseconds(nanos)));
}

// Sets TZ for the scope, so local-zone formatting has a known offset.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(FormatRFC3339, UTCAndLocalZones) {
  struct Case {
    const char* tz;
    TimeZone zone;
    int64_t seconds, nanos;
    const char* nano;
    const char* whole;
  } cases[] = {
      {"UTC0", TimeZone::UTC, 1797469323, 0, "2026-12-17T01:02:03Z", "2026-12-17T01:02:03Z"},
      {"UTC0", TimeZone::Local, 1797469323, 500000000, "2026-12-17T01:02:03.5Z", "2026-12-17T01:02:03Z"},
      {"<+0130>-1:30", TimeZone::Local, 1797469323, 1, "2026-12-17T02:32:03.000000001+01:30",
       "2026-12-17T02:32:03+01:30"},
      {"EST5", TimeZone::Local, 1797469323, 120000000, "2026-12-16T20:02:03.12-05:00", "2026-12-16T20:02:03-05:00"},
      {"EST5", TimeZone::UTC, -1, 250000000, "1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.tz);
    EXPECT_EQ(FormatRFC3339Nano(at(c.seconds, c.nanos), c.zone), c.nano) << c.tz;
    EXPECT_EQ(FormatRFC3339(at(c.seconds, c.nanos), c.zone), c.whole) << c.tz;
  }
}

}  // namespace
}  // namespace quarn::common
