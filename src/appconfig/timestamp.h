// Timestamp: a point in time as the backend writes it in configuration
// answers (RFC 3339 text: "2024-05-01T12:00:00.5+02:00"). It keeps the UTC
// instant for comparisons and the zone offset it was written with, so log
// lines can show the time the way the backend sent it.
//
// The zero value (0001-01-01T00:00:00Z) means "not set"; a key that is missing
// or null in the answer leaves a Timestamp at zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gl {

struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z of the instant, and its nanoseconds.
  int64_t UnixSeconds = kZeroUnixSeconds;
  int32_t Nanos = 0;
  // Offset of the zone the text was written in, in seconds east of UTC.
  int32_t OffsetSeconds = 0;
  // True when the text used "Z" (the zone is called UTC rather than by its
  // offset).
  bool Utc = true;

  // 0001-01-01T00:00:00Z, the zero time.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  bool isZero() const { return UnixSeconds == kZeroUnixSeconds && Nanos == 0; }

  static Timestamp fromSystem(std::chrono::system_clock::time_point t);
  // The instant as a system clock time. Instants the clock cannot hold
  // (the zero time among them) become its earliest or latest time, so they
  // still order before or after every other instant.
  std::chrono::system_clock::time_point toSystem() const;

  // Compares instants only (the zone does not matter).
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.UnixSeconds == b.UnixSeconds && a.Nanos == b.Nanos;
  }
  friend auto operator<=>(const Timestamp& a, const Timestamp& b) {
    if (auto c = a.UnixSeconds <=> b.UnixSeconds; c != 0) return c;
    return a.Nanos <=> b.Nanos;
  }
};

// True when t lies strictly before `now`.
bool isBefore(const Timestamp& t, std::chrono::system_clock::time_point now);

// Parses an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction
// (digits beyond nanoseconds are cut off), then "Z" or "+HH:MM"/"-HH:MM". "T"
// and "Z" may be lower case. Calendar fields are checked (no February 30, no
// leap second, hour below 24, offset below 24 hours).
std::optional<Timestamp> parseRfc3339(std::string_view text);

// The text form of log lines: "2006-01-02 15:04:05.5 +0200 +0200" in the
// zone it was written in; fractional seconds only when not zero, without
// trailing zeros; the zone name is "UTC" for "Z" texts, else the offset.
std::string formatTimestamp(const Timestamp& t);

// %v / %+v print the log form.
void formatValue(std::string& out, const Timestamp& t, bool withNames);

}  // namespace gl
