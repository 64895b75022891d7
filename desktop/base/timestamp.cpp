// Instants as the program's JSON records carry them.
#include "base/timestamp.h"

#include <ctime>

namespace pell {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day ends a year and January and February belong to
  // the year before. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Eras are 400-year cycles of 146097 days; subtracting 399 makes the division round down for
  // years before 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1 as 0; January 1 is (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil: day 0 gives yoe 369 and doy 306, so mp is 10, which maps to
// January 1 of 1970.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The subtractions take out the leap days, so dividing by 365 gives the year within the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds toward minus infinity: floorDiv(-1, 86400) is -1, so one second before 1970 formats as
// 1969-12-31T23:59:59.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Writes the decimal digits of a non-negative value, zero-padded to at least `width`; a wider
// value keeps all its digits, and zero gives one digit before the padding.
void put(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int k = n; k < width; ++k) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Fails when the n bytes would run past the text or any of them is not a digit.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[pos + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Timestamp Timestamp::fromUnix(int64_t sec, int32_t nsec) {
  Timestamp t;
  t.sec = sec;
  t.nsec = nsec;
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  // tm_gmtoff is the local offset east of UTC at that instant, so daylight saving follows the
  // date; if localtime_r fails, the offset stays 0.
  if (::localtime_r(&tt, &tm)) t.offset = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

Timestamp Timestamp::now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return fromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

std::string Timestamp::format() const {
  // Date and time are printed in the stored offset's wall-clock time, not in the caller's zone.
  const int64_t local = sec + offset;
  const int64_t days = floorDiv(local, 86400);
  const int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out;
  out.reserve(36);
  put(out, y, 4);
  out.push_back('-');
  put(out, m, 2);
  out.push_back('-');
  put(out, d, 2);
  out.push_back('T');
  put(out, rem / 3600, 2);
  out.push_back(':');
  put(out, rem / 60 % 60, 2);
  out.push_back(':');
  put(out, rem % 60, 2);
  if (nsec > 0) {
    // nsec 123000000 prints as ".123" and nsec 5 as ".000000005".
    std::string frac;
    put(frac, nsec, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // An offset of -5400 seconds prints as "-01:30".
    int32_t o = offset;
    out.push_back(o < 0 ? '-' : '+');
    if (o < 0) o = -o;
    put(out, o / 3600, 2);
    out.push_back(':');
    put(out, o / 60 % 60, 2);
  }
  return out;
}

std::optional<Timestamp> Timestamp::parse(std::string_view s) {
  int Y, M, D, h, mi, se;
  // At least 20 bytes are needed: 19 for the date and time, plus a 'Z' or an offset.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A second of 60 (a leap second) is refused.
  if (M < 1 || M > 12 || D < 1 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  // February takes 29 days only in a leap year, so 1900-02-29 is refused and 2000-02-29 accepted.
  if (static_cast<unsigned>(D) > kDays[M - 1] + (M == 2 && isLeap(Y))) return std::nullopt;
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so the value is truncated below a nanosecond;
      // ".5" becomes 500000000 after the scaling below.
      if (n < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++n, ++pos;
    }
    if (n == 0) return std::nullopt;
    for (size_t k = n; k < 9; ++k) nsec *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Requires the full "+hh:mm" form.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Timestamp t;
  // The offset is subtracted to get UTC: "18:00:00+01:00" is stored as 17:00 UTC, with the offset
  // 3600 kept for formatting.
  t.sec =
      daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

}  // namespace pell
