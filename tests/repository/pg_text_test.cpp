#include "repository/pg_text.h"

#include <gtest/gtest.h>

namespace quarn::repository {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

TimePoint at(int64_t unix, int64_t micros = 0) { return TimePoint(seconds(unix) + microseconds(micros)); }

TEST(PgText, ReadsTheServersTimestampForms) {
  struct Case {
    const char* text;
    std::optional<TimePoint> want;
  } cases[] = {
      {"2026-12-16 23:50:01+00", at(1797465001)},
      {"2026-12-16 23:50:01.5+00", at(1797465001, 500000)},
      {"2026-12-16 23:50:01.000001+00", at(1797465001, 1)},
      {"2026-12-17 05:20:01+05:30", at(1797465001)},
      {"2026-12-16 15:50:01-08", at(1797465001)},
      {"2026-12-16 23:50:01", at(1797465001)},
      {"2026-12-16T23:50:01Z", at(1797465001)},
      {"2026-12-16T23:50:01.123456789Z", at(1797465001) + std::chrono::nanoseconds(123456789)},
      {"2026-12-16T23:50:01.1234567891Z", at(1797465001) + std::chrono::nanoseconds(123456789)},
      {"1969-12-31 23:59:59.25+00", at(-1, 250000)},
      {"2024-02-29 00:00:00+00", at(1709164800)},
      {"2023-02-29 00:00:00+00", std::nullopt},
      {"2026-12-16 24:00:00+00", std::nullopt},
      {"2026-12-16", std::nullopt},
      {"2026-12-16 23:50:01.+00", std::nullopt},
      {"2026-12-16 23:50:01+0", std::nullopt},
      {"2026-12-16 23:50:01 BC", std::nullopt},
      {"infinity", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTimestamp(c.text), c.want) << c.text;
}

TEST(PgText, TimestampParametersKeepMicroseconds) {
  for (TimePoint t : {at(1797465001, 123456), at(-1, 250000), at(0)}) {
    auto back = ParseTimestamp(TimestampParam(t));
    EXPECT_EQ(back, t) << TimestampParam(t);
  }
  EXPECT_EQ(TimestampParam(at(1797465001, 5)), "2026-12-16T23:50:01.000005Z");
}

TEST(PgText, ArrayLiteralsQuoteEveryElement) {
  struct Case {
    std::vector<std::string> items;
    std::string literal;
  } cases[] = {
      {{}, "{}"},
      {{""}, R"({""})"},
      {{"a", "b c"}, R"({"a","b c"})"},
      {{"NULL"}, R"({"NULL"})"},
      {{R"(q"uote)", R"(back\slash)"}, R"({"q\"uote","back\\slash"})"},
      {{"{x}", ",", "'); DROP TABLE users; --"}, R"({"{x}",",","'); DROP TABLE users; --"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArrayLiteral(c.items), c.literal);
    EXPECT_EQ(ParseArrayLiteral(c.literal), c.items) << c.literal;
  }
}

TEST(PgText, ReadsArraysAsTheServerWritesThem) {
  EXPECT_EQ(ParseArrayLiteral("{a,NULL,\"b c\"}"), (std::vector<std::string>{"a", "", "b c"}));
  EXPECT_EQ(ParseArrayLiteral(" { a b , null } "), (std::vector<std::string>{"a b", ""}));
  for (const char* bad : {"{{a},{b}}", "not an array", "{a", "{\"a}", "{a,}", "{,}", "a}", "{a}x", "", R"({"a\"})"}) {
    EXPECT_EQ(ParseArrayLiteral(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quarn::repository
