/*
 * Pins the text form of a stored time in both directions: literal tables fix what the formatter
 * writes and what the parser takes or turns into the zero time, and a round trip through LocalTime
 * ties the two together. ScopedZone sets the zone where a result depends on it, so those cases do
 * not rest on the machine's own setting. The log forms come last, because they follow the local
 * zone and not the offset kept in the value.
 */
#include "bix/store/time_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "store/store_fixture.h"

namespace bix::store {
namespace {

using testing::ScopedZone;

constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

// `offset` is in seconds east of UTC and does not shift `unix_sec`: At(kNow, 0, 3600) is still
// 08:00 UTC, merely shown as 09:00+01:00.
Time At(int64_t unix_sec, int32_t nsec, int32_t offset) {
  Time t;
  t.UnixSec = unix_sec;
  t.Nsec = nsec;
  t.Offset = offset;
  return t;
}

// Example: -19800 is -(5 h 30 min), so 08:00 UTC shows as 02:30-05:30. Trailing zeros of the
// fraction go, and a zero fraction loses its point too.
TEST(TimeTextTest, FormatsAtItsOwnOffsetWithTrimmedFraction) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {At(kNow, 0, 0), "2027-01-15 08:00:00+00:00"},
      {At(kNow, 500'000'000, 3600), "2027-01-15 09:00:00.5+01:00"},
      {At(kNow, 123'456'789, -19800), "2027-01-15 02:30:00.123456789-05:30"},
      {At(kNow, 1'000, 0), "2027-01-15 08:00:00.000001+00:00"},
      {At(kNow - 1, 0, 0), "2027-01-15 07:59:59+00:00"},
      {Time{}, "0001-01-01 00:00:00+00:00"},
      {At(-1, 0, 0), "1969-12-31 23:59:59+00:00"},
      // Years outside 1..9999: four places at least, a minus sign among them.
      {At(-62167219200, 0, 0), "0000-01-01 00:00:00+00:00"},
      {At(-62198755200, 0, 0), "-001-01-01 00:00:00+00:00"},
      {At(253402300800, 7, 0), "10000-01-01 00:00:00.000000007+00:00"},
      // A zone offset with seconds (old local mean times) is written to the minute.
      {At(0, 0, 561), "1970-01-01 00:09:21+00:09"},
  };
  // The last case does not survive a round trip: 561 s is 9 min 21 s, the clock part keeps the 21
  // s but the offset drops them, so the text names an instant 21 s later.
  for (const Case& c : cases) EXPECT_EQ(FormatTimeText(c.t), c.text);
}

TEST(TimeTextTest, ExtremeInstantsFormatWithoutFaultAndReadAsZero) {
  for (int64_t unix_sec :
       {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    // Adding this negative offset to the smallest int64 would overflow, and nine digits make the
    // fraction as long as it gets.
    const Time t = At(unix_sec, 999'999'999, -86399);
    const std::string text = FormatTimeText(t);
    EXPECT_LT(text.size(), kTimeTextCapacity);
    EXPECT_TRUE(ParseTimeText(text).IsZero()) << text;
  }
}

TEST(TimeTextTest, LocalTimeRoundTripsInSeveralZones) {
  struct Zone {
    // A POSIX zone string, whose sign runs against the written offset: XYZ-1 lies an hour east
    // (+3600), ABC+5:30 lies west (-19800).
    const char* tz;
    int32_t offset;
    const char* whole;  // text of kNow at a whole second
  } zones[] = {
      {"UTC0", 0, "2027-01-15 08:00:00+00:00"},
      {"XYZ-1", 3600, "2027-01-15 09:00:00+01:00"},
      {"ABC+5:30", -19800, "2027-01-15 02:30:00-05:30"},
  };
  for (const Zone& z : zones) {
    ScopedZone zone(z.tz);
    EXPECT_EQ(FormatTimeText(LocalTime({kNow, 0})), z.whole) << z.tz;
    for (int32_t nsec : {0, 1, 500'000'000, 999'999'999}) {
      const Time t = LocalTime({kNow, nsec});
      EXPECT_EQ(t.Offset, z.offset) << z.tz;
      EXPECT_EQ(ParseTimeText(FormatTimeText(t)), t) << z.tz << " " << nsec;
    }
  }
}

// A text without an offset is taken as UTC, a Z after an explicit offset changes nothing, and a
// tenth fraction digit is dropped. A bare date means midnight, eight hours before kNow.
TEST(TimeTextTest, ReadsEveryAcceptedForm) {
  struct Case {
    const char* text;
    int64_t unix_sec;
    int32_t nsec;
    int32_t offset;
  } cases[] = {
      {"2027-01-15 09:00:00.5+01:00", kNow, 500'000'000, 3600},
      {"2027-01-15 02:30:00-05:30", kNow, 0, -19800},
      {"2027-01-15T09:00:00.5+01:00", kNow, 500'000'000, 3600},
      {"2027-01-15 09:00:00+01:00Z", kNow, 0, 3600},
      {"2027-01-15 08:00:00.25", kNow, 250'000'000, 0},
      {"2027-01-15T08:00:00.25Z", kNow, 250'000'000, 0},
      {"2027-01-15 08:00:00.1234567891", kNow, 123'456'789, 0},
      {"2027-01-15 08:00:00", kNow, 0, 0},
      {"2027-01-15T08:00:00Z", kNow, 0, 0},
      {"2027-01-15 08:00", kNow, 0, 0},
      {"2027-01-15T08:00Z", kNow, 0, 0},
      {"2027-01-15", kNow - 8 * 3600, 0, 0},
      {"2028-02-29", 1835395200, 0, 0},
      {"0001-01-01 00:00:00+00:00", Time::kZeroUnix, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseTimeText(c.text), At(c.unix_sec, c.nsec, c.offset)) << c.text;
  }
}

// One bad part spoils the whole text; a valid date in front is not kept. 2027-02-29 fails because
// 2027 is no leap year, while 2028-02-29 reads above.
TEST(TimeTextTest, UnreadableTextIsTheZeroTime) {
  for (const char* text : {"",
                           "Z",
                           "garbage",
                           "27-01-15",
                           "2027-1-15",
                           "2027-13-01",
                           "2027-00-10",
                           "2027-02-29",
                           "2027-04-31",
                           "2027-01-15 24:00:00",
                           "2027-01-15 08:60",
                           "2027-01-15 08:00:60",
                           "2027-01-15 08",
                           "2027-01-15 08:00:00.",
                           "2027-01-15 08:00:00+0100",
                           "2027-01-15 08:00:00+01",
                           "2027-01-15 08:00:00+24:00",
                           " 2027-01-15",
                           "2027-01-15 ",
                           "2027-01-15ZZ",
                           "2027-01-15 08:00:00.5 +01:00",
                           "2027-01-15x08:00:00"}) {
    EXPECT_TRUE(ParseTimeText(text).IsZero()) << '"' << text << '"';
    EXPECT_EQ(ParseTimeText(text).Offset, 0) << text;
  }
}

TEST(TimeTextTest, LogFormsUseLocalDateAndMilliseconds) {
  ScopedZone zone("XYZ-1");
  // Fractions are cut, not rounded: .999 does not carry into 09:00:01, and .123987654 below gives
  // .123.
  EXPECT_EQ(LogDateTime({kNow, 999'000'000}), "2027/01/15 09:00:00");
  EXPECT_EQ(LogTimeValue(At(kNow, 123'987'654, 3600)), "2027-01-15 09:00:00.123");
}

TEST(TimeTextTest, ALoggedTimeIsLocalWhateverOffsetItWasReadWith) {
  ScopedZone zone("XYZ-1");
  // One instant, stored at three offsets (UTC, east, west): one local text.
  for (int32_t offset : {0, 3 * 3600, -5 * 3600}) {
    EXPECT_EQ(LogTimeValue(At(kNow, 0, offset)), "2027-01-15 09:00:00.000") << offset;
  }
  // 03:00 at -05:00 is 08:00 UTC, hence 09:00 local; the fraction is padded to three places here,
  // not trimmed.
  EXPECT_EQ(LogTimeValue(ParseTimeText("2027-01-15 03:00:00.25-05:00")), "2027-01-15 09:00:00.250");
}

}  // namespace
}  // namespace bix::store
