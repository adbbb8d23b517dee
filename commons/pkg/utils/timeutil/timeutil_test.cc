/*
 * Checks FormatTime against expected texts, first in UTC and then in local zones chosen through
 * TZ. The UTC table covers the named layouts, single chunks and text that must pass through
 * untouched. The local table sets the zone anew for each row with ScopedTimeZone, because TZ
 * belongs to the whole process and would otherwise leak into other tests.
 */
#include "commons/pkg/utils/timeutil/timeutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vantora::timeutil {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Sets TZ for one test and puts the process's own back after it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Kept as a copy, since the setenv below may invalidate the pointer that getenv returned.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // An unset TZ is not the same as an empty one, so a variable that was absent is removed again.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatTimeTest, ShowsEachLayoutChunk) {
  // The layouts' own reference date and time, with nine different fraction digits so that a cut at
  // any length shows.
  const system_clock::time_point ref =
      sys_days(2006y / January / 2) + 15h + 4min + 5s + 123456789ns;
  // No fraction, and a one-digit day, hour, minute and second, which brings out padding and the
  // dropping of ".999" forms.
  const system_clock::time_point whole = sys_days(2026y / October / 9) + 7h + 8min + 9s;
  struct Case {
    system_clock::time_point t;
    std::string_view layout;
    std::string_view want;
  };
  // In the row that adjusts ref, 123456789 + 100000000 - 23456789 leaves 200000000 ns, so trimming
  // ends at ".2". The row before the epoch checks that the time rounds down to 23:59:59 with .999
  // left over.
  const Case cases[] = {
      {ref, kRFC3339Nano, "2006-01-02T15:04:05.123456789Z"},
      {whole, kRFC3339Nano, "2026-10-09T07:08:09Z"},
      {ref + 100ms - 23456789ns, kRFC3339Nano, "2006-01-02T15:04:05.2Z"},
      {ref, kRFC3339, "2006-01-02T15:04:05Z"},
      {ref, kTimeString, "2006-01-02 15:04:05.123456789 +0000 UTC"},
      {whole, kTimeString, "2026-10-09 07:08:09 +0000 UTC"},
      {ref, kHttpDate, "Mon, 02 Jan 2006 15:04:05 GMT"},
      {whole, kHttpDate, "Fri, 09 Oct 2026 07:08:09 GMT"},
      {ref, kLogLineStamp, "2006/01/02 15:04:05 "},
      {ref, kUtcMillis, "2006-01-02T15:04:05.123Z"},
      {whole, kUtcMillis, "2026-10-09T07:08:09.000Z"},
      {system_clock::time_point{} - 1ms, kUtcMillis, "1969-12-31T23:59:59.999Z"},
      {ref, kFileNameStamp, "2006-01-02T15-04-05.123"},
      {ref, kDateOnly, "2006-01-02"},
      {ref, kDateTime, "2006-01-02 15:04:05"},
      {ref, "Monday January _2 3:4:5 PM pm 06 1/2 03", "Monday January  2 3:4:5 PM pm 06 1/2 03"},
      {whole, "Monday January _2 3:4:5 PM pm 06 1/2 03",
       "Friday October  9 7:8:9 AM am 26 10/9 07"},
      {whole, "002 __2 Jan Mon", "282 282 Oct Fri"},
      {ref, "002|__2", "002|  2"},
      {ref, "05,000 .99 .0 .000000000", "05,123 .12 .1 .123456789"},
      {ref, "_2006 x2006y .5 05.1", "_2006 x2006y .5 05.1"},
      {ref, "-0700|-07:00|-07|-070000|Z0700|Z07|Z07:00:00", "+0000|+00:00|+00|+000000|Z|Z|Z"},
      {whole, "plain text, no fields: abc", "plain text, no fields: abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTime(c.t, c.layout, Zone::kUtc), c.want) << c.layout;
  }
}

TEST(FormatTimeTest, ShowsTheLocalZoneItsOffsetAndName) {
  const system_clock::time_point summer = sys_days(2026y / July / 1) + 12h + 500ms;
  const system_clock::time_point winter = sys_days(2026y / January / 1) + 12h;
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string_view layout;
    std::string_view want;
  };
  // POSIX zone strings count hours west of UTC, so "CET-1" lies one hour east and "EST5" five
  // hours west. Noon UTC is therefore 14:00 in the CEST summer, 13:00 in the CET winter and 07:00
  // in EST.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, kTimeString, "2026-07-01 14:00:00.5 +0200 CEST"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", winter, kTimeString, "2026-01-01 13:00:00 +0100 CET"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, kRFC3339Nano, "2026-07-01T14:00:00.5+02:00"},
      {"<+0530>-5:30", winter, "Z07:00 -0700 Z07 MST", "+05:30 +0530 +05 +0530"},
      {"EST5", winter, kRFC3339, "2026-01-01T07:00:00-05:00"},
      {"EST5", winter, kFileNameStamp, "2026-01-01T07-00-00.000"},
      {"UTC0", summer, kRFC3339Nano, "2026-07-01T12:00:00.5Z"},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so the old zone is back before the next row.
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(FormatTime(c.t, c.layout, Zone::kLocal), c.want) << c.tz << " " << c.layout;
  }
}

}  // namespace
}  // namespace vantora::timeutil
