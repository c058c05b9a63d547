#pragma once
// RFC 3339 instants in UTC or in the host's local zone.
#include <string>

#include "common/clock.h"

namespace quarn::common {

enum class TimeZone { UTC, Local };

// Up to nine fractional digits, trailing zeros (and a bare dot) dropped; the zone as "Z" for
// a zero offset, else "+hh:mm" / "-hh:mm": "2026-12-16T23:50:01.5+01:00".
std::string FormatRFC3339Nano(TimePoint t, TimeZone zone);
// Whole seconds only: "2026-12-16T23:50:01+01:00".
std::string FormatRFC3339(TimePoint t, TimeZone zone);

}  // namespace quarn::common
