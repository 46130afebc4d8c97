// How RFC 3339 texts become Timestamps and back, without the C library's
// time-zone machinery: parseRfc3339() reads the fixed layout field by field
// (fractions to nanoseconds, "Z" or a "+hh:mm" offset), checks each field's
// range and turns the civil date into days with a closed formula; the
// instant is the local time minus the offset. formatTimestamp() goes the
// other way for log lines ("2006-01-02 15:04:05.5 +0200 +0200", or "UTC"
// for texts that used "Z"), and the conversions to and from the system
// clock clamp at the clock's range.
#include "appconfig/timestamp.h"

#include <cstdio>

namespace gl {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil), valid for every year the texts can hold.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t Year;
  unsigned Month, Day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at s[pos]; advances pos.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

bool expect(std::string_view s, size_t& pos, char a, char b = 0) {
  if (pos >= s.size() || (s[pos] != a && (b == 0 || s[pos] != b))) return false;
  ++pos;
  return true;
}

constexpr int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Timestamp Timestamp::fromSystem(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Timestamp ts;
  ts.UnixSeconds = floorDiv(ns, 1'000'000'000);
  ts.Nanos = static_cast<int32_t>(ns - ts.UnixSeconds * 1'000'000'000);
  return ts;
}

std::chrono::system_clock::time_point Timestamp::toSystem() const {
  using Tp = std::chrono::system_clock::time_point;
  using Dur = Tp::duration;
  // Whole seconds the clock can hold on either side, with a second to spare
  // for the nanoseconds.
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Dur::max()).count() - 1;
  if (isZero() || UnixSeconds < -kMaxSeconds) return Tp::min();
  if (UnixSeconds > kMaxSeconds) return Tp::max();
  return Tp(std::chrono::duration_cast<Dur>(std::chrono::seconds(UnixSeconds) + std::chrono::nanoseconds(Nanos)));
}

bool isBefore(const Timestamp& t, std::chrono::system_clock::time_point now) {
  return t < Timestamp::fromSystem(now);
}

std::optional<Timestamp> parseRfc3339(std::string_view s) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, day) || !expect(s, pos, 'T', 't') || !digits(s, pos, 2, hour) || !expect(s, pos, ':') ||
      !digits(s, pos, 2, minute) || !expect(s, pos, ':') || !digits(s, pos, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;

  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos, scale = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++scale)
      if (scale < 9) nanos = nanos * 10 + (s[pos] - '0');
    if (pos == start) return std::nullopt;
    for (; scale < 9; ++scale) nanos *= 10;
  }

  Timestamp t;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    t.OffsetSeconds = sign * (oh * 3600 + om * 60);
    t.Utc = false;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  int64_t local = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  t.UnixSeconds = local - t.OffsetSeconds;
  t.Nanos = nanos;
  return t;
}

std::string formatTimestamp(const Timestamp& t) {
  int64_t local = t.UnixSeconds + t.OffsetSeconds;
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  Civil c = civilFromDays(days);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(c.Year),
                        c.Month, c.Day, static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                        static_cast<long long>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (t.Nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.Nanos);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  int off = t.OffsetSeconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, " %c%02d%02d", sign, off / 3600, off / 60 % 60);
  out += buf;
  if (t.Utc) {
    out += " UTC";
  } else {
    out += buf;  // a fixed zone is named by its offset
  }
  return out;
}

void formatValue(std::string& out, const Timestamp& t, bool) { out += formatTimestamp(t); }

}  // namespace gl
