/*
 * Converts between a Time (Unix seconds, nanoseconds, UTC offset) and its text with calendar
 * arithmetic of its own, so years outside what the C library can express still format. Writing
 * splits the seconds into calendar fields at the wanted offset and pads them into a caller's
 * buffer. Reading tries a table of forms in order, checks the fields, then turns them back into
 * seconds. The local-time functions ask the C library first, and fall back to an offset of 0 or
 * the calendar code here when it fails.
 */
#include "bix/store/time_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace bix::store {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity where plain division truncates, so times before 1970 land on the
// right day: -1 / 86400 gives -1, not 0. `b` must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// The remainder takes the sign of `b`: second -1 is second 86399 of the day before.
int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r != 0 && (r < 0) != (b < 0) ? r + b : r;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

// Days since 1970-01-01 of a proleptic Gregorian date. Every int64 day count
// the callers pass lies far inside the range where this cannot overflow.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps it out of the month formula.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Months run from March = 0, and (153 * month + 2) / 5 is the number of days before that month:
  // 0 for March, 31 for April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 shifts day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

Civil CivilFromUnix(int64_t unix_sec, int32_t offset) {
  // Days and seconds of day apart, so unix_sec + offset never overflows.
  int64_t days = FloorDiv(unix_sec, kSecondsPerDay);
  int64_t secs = FloorMod(unix_sec, kSecondsPerDay) + offset;
  // The offset can push the seconds out of the day: second 0 at offset -3600 becomes day -1,
  // 23:00.
  days += FloorDiv(secs, kSecondsPerDay);
  secs = FloorMod(secs, kSecondsPerDay);

  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term keeps the final day of an era,
  // doe 146096, in year 399 instead of 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2);
  return Civil{year,
               month,
               day,
               static_cast<int>(secs / 3600),
               static_cast<int>(secs / 60 % 60),
               static_cast<int>(secs % 60)};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1..12, since it indexes the table.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text being read; every reader consumes only on success.
struct Reader {
  std::string_view s;
  size_t pos = 0;

  bool AtEnd() const { return pos == s.size(); }
  bool Char(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // Exactly n ASCII digits.
  bool Digits(int n, int& out) {
    // `pos` never passes the end, so this unsigned subtraction cannot wrap.
    if (s.size() - pos < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
  }
};

struct Fields {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  int32_t offset = 0;
};

enum class Precision { Date, Minute, Second };

// Reads date, optional time of the given precision with its separator, an
// optional fraction and an optional offset; all must be consumed.
bool ReadForm(std::string_view text, char sep, Precision precision, bool fraction, bool offset,
              Fields& f) {
  Reader r{text};
  if (!r.Digits(4, f.year) || !r.Char('-') || !r.Digits(2, f.month) || !r.Char('-') ||
      !r.Digits(2, f.day)) {
    return false;
  }
  if (precision != Precision::Date) {
    if (!r.Char(sep) || !r.Digits(2, f.hour) || !r.Char(':') || !r.Digits(2, f.minute)) {
      return false;
    }
    if (precision == Precision::Second) {
      if (!r.Char(':') || !r.Digits(2, f.second)) return false;
      if (fraction && r.Char('.')) {
        // One digit or more; digits past the nanosecond are dropped.
        int digits = 0;
        int32_t ns = 0;
        while (!r.AtEnd() && r.s[r.pos] >= '0' && r.s[r.pos] <= '9') {
          // Stopping at nine digits keeps the value within int32_t.
          if (digits < 9) ns = ns * 10 + (r.s[r.pos] - '0');
          ++digits;
          ++r.pos;
        }
        if (digits == 0) return false;
        // Scales a short fraction to nanoseconds: ".5" reads as 5 and becomes 500000000.
        for (int i = digits; i < 9; ++i) ns *= 10;
        f.nsec = ns;
      }
    }
  }
  if (offset) {
    int sign = 0;
    if (r.Char('+')) {
      sign = 1;
    } else if (r.Char('-')) {
      sign = -1;
    } else {
      return false;
    }
    int oh = 0, om = 0;
    if (!r.Digits(2, oh) || !r.Char(':') || !r.Digits(2, om) || oh > 23 || om > 59) return false;
    f.offset = sign * (oh * 3600 + om * 60);
  }
  if (!r.AtEnd()) return false;
  // The month is checked before DaysInMonth uses it as an index. A leap second (:60) is refused.
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= DaysInMonth(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

struct Form {
  char sep;
  Precision precision;
  bool fraction;
  bool offset;
};

// In the order they are tried.
constexpr Form kForms[] = {
    {' ', Precision::Second, true, true},   {'T', Precision::Second, true, true},
    {' ', Precision::Second, true, false},  {'T', Precision::Second, true, false},
    {' ', Precision::Minute, false, false}, {'T', Precision::Minute, false, false},
    {' ', Precision::Date, false, false},
};

// `v` in decimal at `p`, zero-padded to `width` characters, a minus sign
// counted in the width ("-001"); returns the end. fmt's "{:0N}" writes the
// same, but its output-iterator path costs seconds of compile time.
char* PutPadded(char* p, int64_t v, int width) {
  // Negating as unsigned is defined even for INT64_MIN.
  uint64_t mag = static_cast<uint64_t>(v);
  if (v < 0) {
    *p++ = '-';
    mag = 0 - mag;
    --width;
  }
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  for (; width > n; --width) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

bool LocalTm(int64_t sec, std::tm& tm) {
  const std::time_t t = static_cast<std::time_t>(sec);
  return localtime_r(&t, &tm) != nullptr;
}

}  // namespace

// Writes no terminating NUL; the returned length marks the end.
size_t FormatTimeTo(const Time& t, char* out) {
  const Civil c = CivilFromUnix(t.UnixSec, t.Offset);
  char* p = PutPadded(out, c.year, 4);
  *p++ = '-';
  p = PutPadded(p, c.month, 2);
  *p++ = '-';
  p = PutPadded(p, c.day, 2);
  *p++ = ' ';
  p = PutPadded(p, c.hour, 2);
  *p++ = ':';
  p = PutPadded(p, c.minute, 2);
  *p++ = ':';
  p = PutPadded(p, c.second, 2);
  // An out-of-range fraction is left out; excluding zero also lets the trimming loop end.
  if (t.Nsec > 0 && t.Nsec <= 999'999'999) {
    int32_t ns = t.Nsec;
    int digits = 9;
    // One millisecond, 1000000, trims to 1 with 3 digits left, written ".001".
    while (ns % 10 == 0) {
      ns /= 10;
      --digits;
    }
    *p++ = '.';
    p = PutPadded(p, ns, digits);
  }
  const int64_t off = t.Offset;
  // The sign is written apart from the hours, or -1800 would lose its minus in "-00:30".
  const int64_t mag = off < 0 ? -off : off;
  *p++ = off < 0 ? '-' : '+';
  p = PutPadded(p, mag / 3600, 2);
  *p++ = ':';
  p = PutPadded(p, mag / 60 % 60, 2);
  return static_cast<size_t>(p - out);
}

std::string FormatTimeText(const Time& t) {
  char buf[kTimeTextCapacity];
  return std::string(buf, FormatTimeTo(t, buf));
}

Time ParseTimeText(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  for (const Form& form : kForms) {
    // Fresh for each form, because a failed attempt may leave fields partly filled.
    Fields f;
    if (!ReadForm(text, form.sep, form.precision, form.fraction, form.offset, f)) continue;
    const int64_t days = DaysFromCivil(f.year, f.month, f.day);
    Time t;
    // The text shows the time at its offset, so the offset is subtracted: 13:04:05+01:00 is
    // 12:04:05 UTC.
    t.UnixSec = days * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second - f.offset;
    t.Nsec = f.nsec;
    t.Offset = f.offset;
    return t;
  }
  return Time{};
}

Time LocalTime(WallTime now) {
  Time t;
  t.UnixSec = now.Sec;
  t.Nsec = now.Nsec >= 0 && now.Nsec <= 999'999'999 ? now.Nsec : 0;
  std::tm tm{};
  t.Offset = LocalTm(now.Sec, tm) ? static_cast<int32_t>(tm.tm_gmtoff) : 0;
  return t;
}

std::string LogDateTime(WallTime now) {
  std::tm tm{};
  // Without a local time the log line shows UTC.
  if (!LocalTm(now.Sec, tm)) {
    const Civil c = CivilFromUnix(now.Sec, 0);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
  }
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string LogTimeValue(const Time& t) {
  // Truncating keeps 999999999 at 999, so it never carries into the next second.
  const int32_t ms = t.Nsec >= 0 && t.Nsec <= 999'999'999 ? t.Nsec / 1'000'000 : 0;
  std::tm tm{};
  if (LocalTm(t.UnixSec, tm)) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  }
  // Beyond what the zone's rules can say: the time at its own offset.
  const Civil c = CivilFromUnix(t.UnixSec, t.Offset);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, ms);
}

}  // namespace bix::store
