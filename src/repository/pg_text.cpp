/*
 * Converts timestamps and one-dimensional arrays between C++ values and PostgreSQL's text forms.
 * The parsers work by position over the whole input and return nothing for text that does not fit,
 * including trailing characters, instead of throwing. The writers produce a form the matching
 * parser accepts. The functions share no state and can be called in any order.
 */
#include "repository/pg_text.h"

#include <cstdio>
#include <ctime>

namespace quarn::repository {

namespace {

// Reads exactly n decimal digits at pos and checks the bounds itself, so callers may pass a
// position at or past the end. On failure out may hold a partial value.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<TimePoint> ParseTimestamp(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The length test comes before the direct indexing of s[4] and later positions; the
  // short-circuit order keeps those reads in range.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() rejects dates such as February 30. Second 60 is let through for leap seconds and rolls
  // into the next minute in the sum below.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;  // documents carry nanoseconds; the server writes at most micros
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 with n = 1, and eight more
    // factors of ten give 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      pos = s.size();
    } else if (s[pos] == '+' || s[pos] == '-') {
      int sign = s[pos] == '-' ? -1 : 1;
      int oh = 0, om = 0, os = 0;
      if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
      pos += 3;
      if (pos < s.size()) {
        if (s[pos] == ':') ++pos;
        if (!digits(s, pos, 2, om)) return std::nullopt;
        pos += 2;
      }
      if (pos < s.size()) {
        if (s[pos] == ':') ++pos;
        if (!digits(s, pos, 2, os)) return std::nullopt;
        pos += 2;
      }
      // The sign covers all parts: "-03:30" gives -(3 * 3600 + 30 * 60) = -12600.
      offset = sign * (oh * 3600 + om * 60 + os);
    }
    if (pos != s.size()) return std::nullopt;
  }
  // The offset is subtracted because local time runs ahead of UTC east of it: 12:00+02 is 10:00
  // UTC.
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(nanos) - seconds(offset);
  return time_point_cast<TimePoint::duration>(t);
}

std::string TimestampParam(TimePoint t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1'000'000;
  int64_t frac = us % 1'000'000;
  // Division rounds toward zero, so times before 1970 can leave a negative fraction. For -500000
  // microseconds, secs 0 and frac -500000 become -1 and 500000, which prints as 23:59:59.500000 on
  // 1969-12-31.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  return buf;
}

std::string ArrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      // Inside quotes only the quote and the backslash are special; commas, braces and the word
      // NULL can stand as they are.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// libpqxx 6.4's array parser asserts on malformed input, so this reads the one-dimensional
// form itself: {a,"b c",NULL}, with backslash escapes inside quotes.
std::optional<std::vector<std::string>> ParseArrayLiteral(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0, n = text.size();
  auto skipSpace = [&] {
    while (i < n && isSpace(text[i])) ++i;
  };
  skipSpace();
  if (i >= n || text[i] != '{') return std::nullopt;
  ++i;
  std::vector<std::string> out;
  skipSpace();
  // Handled apart from the loop, which expects an element after each brace or comma and so refuses
  // "{a,}".
  if (i < n && text[i] == '}') {
    ++i;
    skipSpace();
    return i == n ? std::optional(out) : std::nullopt;
  }
  for (;;) {
    skipSpace();
    if (i >= n) return std::nullopt;
    std::string item;
    if (text[i] == '"') {
      ++i;
      for (;;) {
        if (i >= n) return std::nullopt;
        char c = text[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i >= n) return std::nullopt;
          // The character after a backslash is taken literally, so an escaped quote does not end
          // the element.
          c = text[i++];
        }
        item += c;
      }
    } else {
      if (text[i] == '{') return std::nullopt;  // one dimension only
      while (i < n && text[i] != ',' && text[i] != '}') {
        if (text[i] == '"' || text[i] == '{' || text[i] == '\\') return std::nullopt;
        item += text[i++];
      }
      while (!item.empty() && isSpace(item.back())) item.pop_back();
      if (item.empty()) return std::nullopt;
      // Setting bit 0x20 lowers ASCII letters, which makes the match case-insensitive. Only the
      // unquoted word means NULL; a quoted "NULL" takes the other branch and stays text.
      if (item.size() == 4 && (item[0] | 0x20) == 'n' && (item[1] | 0x20) == 'u' && (item[2] | 0x20) == 'l' &&
          (item[3] | 0x20) == 'l') {
        item.clear();
      }
    }
    out.push_back(std::move(item));
    skipSpace();
    if (i >= n) return std::nullopt;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (text[i] != '}') return std::nullopt;
    ++i;
    skipSpace();
    return i == n ? std::optional(out) : std::nullopt;
  }
}

std::string DropNUL(std::string_view s) {
  std::string out(s);
  std::erase(out, '\0');
  return out;
}

}  // namespace quarn::repository
