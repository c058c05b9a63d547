#pragma once
// PostgreSQL's text forms that the stores read and write: timestamps and array literals.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace quarn::repository {

// Reads a timestamptz as the server writes it ("2026-12-16 23:50:01.123456+00", offsets in
// hours, minutes or seconds), and RFC 3339 with up to nine fractional digits; without an offset
// the text is taken as UTC.
std::optional<TimePoint> ParseTimestamp(std::string_view text);

// An instant as a parameter the server reads exactly: "2026-12-16T23:50:01.123456Z".
std::string TimestampParam(TimePoint t);

// A one-dimensional text[] literal with every element quoted and escaped, bound as one
// parameter ($1::text[]), so no element can change the statement.
std::string ArrayLiteral(const std::vector<std::string>& items);

// Reads a one-dimensional text[] value; NULL elements become empty texts.
std::optional<std::vector<std::string>> ParseArrayLiteral(std::string_view text);

// The text without NUL bytes, which PostgreSQL's text values (and COPY) refuse.
std::string DropNUL(std::string_view s);

}  // namespace quarn::repository
