#pragma once
// Instants as the program's JSON records carry them: RFC 3339 text with the
// local offset and up to nine fraction digits ("2026-12-12T18:14:57.123+01:00").
// The zero value is "0001-01-01T00:00:00Z" and stands for an unknown time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pell {

struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z; the zero value lies in year 1.
  int64_t sec = kZeroSec;
  int32_t nsec = 0;
  // Offset of the local time it was written in, in seconds east of UTC.
  int32_t offset = 0;

  static constexpr int64_t kZeroSec = -62135596800;

  // None of the members fails; parse answers nullopt for text that is not RFC 3339.
  bool isZero() const { return sec == kZeroSec && nsec == 0; }
  static Timestamp now();
  // From a file time or a system clock value, in the local offset.
  static Timestamp fromUnix(int64_t sec, int32_t nsec);

  // RFC 3339 with nanoseconds (trailing zeros dropped); "Z" for offset 0.
  std::string format() const;
  static std::optional<Timestamp> parse(std::string_view text);

  bool sameInstant(const Timestamp& o) const { return sec == o.sec && nsec == o.nsec; }
  bool operator==(const Timestamp&) const = default;
};

}  // namespace pell
