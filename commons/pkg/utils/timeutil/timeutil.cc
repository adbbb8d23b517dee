/*
 * Formats time points by walking a layout written in terms of a reference time. AppendTime first
 * has Split break the time into calendar fields, in UTC or the local zone, then repeatedly asks
 * NextChunk for the next recognised piece of the layout. Text before that piece is copied, the
 * piece is replaced by its field, and the walk goes on behind it. Numbers, zone offsets and
 * fractions have their own append helpers. The scan reads the layout and not the output, so
 * inserted names are never taken for chunks.
 */
#include "commons/pkg/utils/timeutil/timeutil.h"

#include <time.h>

#include <array>
#include <cstdint>

namespace vantora::timeutil {

std::chrono::system_clock::time_point TimeAtEndOfDay(std::chrono::system_clock::time_point t) {
  // floor rounds towards the past, also before 1970: for 1 ms before the epoch the day is 31
  // December 1969, and the result is one nanosecond before the epoch.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  return day + std::chrono::days(1) - std::chrono::nanoseconds(1);
}

namespace {

// Indexed by month - 1; the short form is the first three letters.
constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Indexed by wday, so Sunday must stay first.
constexpr std::array<std::string_view, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// A time broken into the fields a layout shows.
struct Civil {
  // The defaults describe the Unix epoch, a Thursday in UTC. The UTC branch of Split leaves offset
  // and zone_name as they are here.
  long long year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int yday = 1;   // 1-366
  int wday = 4;   // 0 is Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
  long long nanos = 0;
  long offset = 0;  // seconds east of UTC
  std::string_view zone_name = "UTC";
};

Civil Split(std::chrono::system_clock::time_point t, Zone zone) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  // Rounding down keeps the remainder in 0 to 999999999. For 1 ms before the epoch, secs is -1 and
  // nanos is 999000000; truncation would give a negative fraction.
  const auto secs = floor<seconds>(ns);
  Civil c;
  c.nanos = (ns - secs).count();
  if (zone == Zone::kLocal) {
    const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
    struct tm tm {};
    localtime_r(&tt, &tm);
    // struct tm counts years from 1900 and both months and days of the year from 0, while Civil
    // starts the latter two at 1.
    c.year = tm.tm_year + 1900LL;
    c.month = tm.tm_mon + 1;
    c.day = tm.tm_mday;
    c.yday = tm.tm_yday + 1;
    c.wday = tm.tm_wday;
    c.hour = tm.tm_hour;
    c.minute = tm.tm_min;
    c.second = tm.tm_sec;
    c.offset = tm.tm_gmtoff;
    // The abbreviations live in the time zone data for the life of the process.
    c.zone_name = tm.tm_zone != nullptr ? std::string_view(tm.tm_zone) : std::string_view();
    return c;
  }
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{secs - day};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  // Days since 1 January, plus one: 9 October 2026 is 273 days after it only if counting starts at
  // 9 January, so the full distance is 281 and yday is 282.
  c.yday = static_cast<int>((day - sys_days(ymd.year() / January / 1)).count()) + 1;
  c.wday = static_cast<int>(weekday(day).c_encoding());
  c.hour = static_cast<int>(tod.hours().count());
  c.minute = static_cast<int>(tod.minutes().count());
  c.second = static_cast<int>(tod.seconds().count());
  return c;
}

// Appends `value` in decimal, zero-padded to `width` digits.
void AppendInt(std::string& out, long long value, int width) {
  // The sign is written ahead of the padding and does not count towards the width: -5 at width 4
  // gives "-0005".
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char buf[24];
  int n = 0;
  // Digits come out lowest first and are written back in reverse. The do loop gives zero its one
  // digit.
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// The kinds of field a layout can name. The kISO8601 kinds come from chunks starting with "Z" and
// show a zero offset as "Z"; the kNum kinds ending in TZ or Tz come from "-07" forms and show
// digits even then.
enum class Chunk {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kZeroYearDay,
  kUnderYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

struct Token {
  Chunk chunk = Chunk::kNone;
  std::size_t start = 0;  // where the chunk starts in the layout
  std::size_t size = 0;   // its length
};

// substr is cut at the end of the layout, so a chunk that is only partly there compares unequal. i
// must not exceed the layout's size.
bool StartsAt(std::string_view layout, std::size_t i, std::string_view what) {
  return layout.substr(i, what.size()) == what;
}

// The first chunk of `layout` at or after `from`; kNone at the end.
Token NextChunk(std::string_view layout, std::size_t from) {
  // Within each case the longer spellings are tried before their own prefixes. With "Jan" tested
  // first, "January" would become the short month followed by a literal "uary".
  for (std::size_t i = from; i < layout.size(); ++i) {
    auto at = [&](std::string_view what) { return StartsAt(layout, i, what); };
    auto found = [&](Chunk chunk, std::size_t size) { return Token{chunk, i, size}; };
    switch (layout[i]) {
      case 'J':
        if (at("January")) return found(Chunk::kLongMonth, 7);
        if (at("Jan")) return found(Chunk::kMonth, 3);
        break;
      case 'M':
        if (at("Monday")) return found(Chunk::kLongWeekDay, 6);
        if (at("Mon")) return found(Chunk::kWeekDay, 3);
        if (at("MST")) return found(Chunk::kTZ, 3);
        break;
      case '0':
        // Tested at the first zero; otherwise that zero would be copied and the "02" after it
        // taken for the day.
        if (at("002")) return found(Chunk::kZeroYearDay, 3);
        // The second digit picks the entry: "01" is index 0, the month, and "06" is index 5, the
        // two-digit year.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Chunk kZeros[] = {Chunk::kZeroMonth,  Chunk::kZeroDay,
                                             Chunk::kZeroHour12, Chunk::kZeroMinute,
                                             Chunk::kZeroSecond, Chunk::kYear};
          return found(kZeros[layout[i + 1] - '1'], 2);
        }
        break;
      case '1':
        if (at("15")) return found(Chunk::kHour, 2);
        // A "1" not followed by "5" is the month, so "12" in a layout yields the month and then
        // the day.
        return found(Chunk::kNumMonth, 1);
      case '2':
        if (at("2006")) return found(Chunk::kLongYear, 4);
        return found(Chunk::kDay, 1);
      case '_':
        if (at("_2")) {
          // "_2006" is a literal underscore and the year.
          if (at("_2006")) return Token{Chunk::kLongYear, i + 1, 4};
          return found(Chunk::kUnderDay, 2);
        }
        // At the first underscore "_2" does not match "__2", so the test above leaves this form
        // alone.
        if (at("__2")) return found(Chunk::kUnderYearDay, 3);
        break;
      case '3':
        return found(Chunk::kHour12, 1);
      case '4':
        return found(Chunk::kMinute, 1);
      case '5':
        return found(Chunk::kSecond, 1);
      case 'P':
        if (at("PM")) return found(Chunk::kPM, 2);
        break;
      case 'p':
        if (at("pm")) return found(Chunk::kpm, 2);
        break;
      case '-':
        if (at("-070000")) return found(Chunk::kNumSecondsTz, 7);
        if (at("-07:00:00")) return found(Chunk::kNumColonSecondsTZ, 9);
        if (at("-0700")) return found(Chunk::kNumTZ, 5);
        if (at("-07:00")) return found(Chunk::kNumColonTZ, 6);
        if (at("-07")) return found(Chunk::kNumShortTZ, 3);
        break;
      case 'Z':
        if (at("Z070000")) return found(Chunk::kISO8601SecondsTZ, 7);
        if (at("Z07:00:00")) return found(Chunk::kISO8601ColonSecondsTZ, 9);
        if (at("Z0700")) return found(Chunk::kISO8601TZ, 5);
        if (at("Z07:00")) return found(Chunk::kISO8601ColonTZ, 6);
        if (at("Z07")) return found(Chunk::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A run of 0s or 9s after the separator, not followed by a digit.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char digit = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == digit) ++j;
          // A further digit means this is no fraction. In "02.01.2006" the run after the first dot
          // is a single 0 followed by 1, so the dot is copied and "01" is read as the month.
          if (j == layout.size() || layout[j] < '0' || layout[j] > '9') {
            // The size includes the separator: ".000" is 4 long.
            return found(digit == '0' ? Chunk::kFracSecond0 : Chunk::kFracSecond9, j - i);
          }
        }
        break;
      default:
        break;
    }
  }
  // Starting at the end makes the caller copy all the remaining text.
  return Token{Chunk::kNone, layout.size(), 0};
}

void AppendZone(std::string& out, Chunk chunk, long offset) {
  const bool z_form = chunk == Chunk::kISO8601TZ || chunk == Chunk::kISO8601SecondsTZ ||
                      chunk == Chunk::kISO8601ShortTZ || chunk == Chunk::kISO8601ColonTZ ||
                      chunk == Chunk::kISO8601ColonSecondsTZ;
  if (z_form && offset == 0) {
    out += 'Z';
    return;
  }
  // Work is in whole minutes: an offset of 19800 seconds is 330 minutes, written as 330 / 60 = 5
  // and 330 % 60 = 30, thus "+05:30".
  long minutes = offset / 60;
  long abs_offset = offset;
  if (minutes < 0) {
    out += '-';
    minutes = -minutes;
    abs_offset = -abs_offset;
  } else {
    out += '+';
  }
  AppendInt(out, minutes / 60, 2);
  const bool colon = chunk == Chunk::kISO8601ColonTZ || chunk == Chunk::kNumColonTZ ||
                     chunk == Chunk::kISO8601ColonSecondsTZ || chunk == Chunk::kNumColonSecondsTZ;
  // The short forms stop at the hour, so an offset of five and a half hours shows as "+05".
  if (chunk == Chunk::kISO8601ShortTZ || chunk == Chunk::kNumShortTZ) return;
  if (colon) out += ':';
  AppendInt(out, minutes % 60, 2);
  if (chunk == Chunk::kISO8601SecondsTZ || chunk == Chunk::kNumSecondsTz ||
      chunk == Chunk::kISO8601ColonSecondsTZ || chunk == Chunk::kNumColonSecondsTZ) {
    if (colon) out += ':';
    AppendInt(out, abs_offset % 60, 2);
  }
}

void AppendFraction(std::string& out, char separator, long long nanos, std::size_t digits,
                    bool trim) {
  // Filled from the right with all nine digits, so leading zeros survive: 5000000 becomes
  // "005000000".
  char buf[9];
  for (int k = 8; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  // Further digits are cut off, not rounded, and a layout asking for more than nine gets nine.
  std::size_t n = digits > 9 ? 9 : digits;
  // Zeros are dropped after the cut: 200000000 at nine digits leaves "2". A fraction of nothing
  // but zeros leaves no separator either.
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;
  }
  out += separator;
  out.append(buf, n);
}

}  // namespace

void AppendTime(std::string& out, std::chrono::system_clock::time_point t, std::string_view layout,
                Zone zone) {
  const Civil c = Split(t, zone);
  std::size_t pos = 0;
  while (pos < layout.size()) {
    const Token token = NextChunk(layout, pos);
    out.append(layout.substr(pos, token.start - pos));
    if (token.chunk == Chunk::kNone) break;
    // A recognised chunk is at least one byte long, so each pass moves forward.
    pos = token.start + token.size;
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (token.chunk) {
      case Chunk::kNone:
        break;
      case Chunk::kLongMonth:
        out += kMonthNames[c.month - 1];
        break;
      case Chunk::kMonth:
        out += kMonthNames[c.month - 1].substr(0, 3);
        break;
      case Chunk::kNumMonth:
        AppendInt(out, c.month, 0);
        break;
      case Chunk::kZeroMonth:
        AppendInt(out, c.month, 2);
        break;
      case Chunk::kLongWeekDay:
        out += kDayNames[c.wday];
        break;
      case Chunk::kWeekDay:
        out += kDayNames[c.wday].substr(0, 3);
        break;
      case Chunk::kDay:
        AppendInt(out, c.day, 0);
        break;
      case Chunk::kUnderDay:
        if (c.day < 10) out += ' ';
        AppendInt(out, c.day, 0);
        break;
      case Chunk::kZeroDay:
        AppendInt(out, c.day, 2);
        break;
      case Chunk::kZeroYearDay:
        AppendInt(out, c.yday, 3);
        break;
      case Chunk::kUnderYearDay:
        // Pads to three columns with blanks: 2 gets two, 45 gets one.
        if (c.yday < 100) out += c.yday < 10 ? "  " : " ";
        AppendInt(out, c.yday, 0);
        break;
      case Chunk::kHour:
        AppendInt(out, c.hour, 2);
        break;
      case Chunk::kHour12:
        AppendInt(out, hour12, 0);
        break;
      case Chunk::kZeroHour12:
        AppendInt(out, hour12, 2);
        break;
      case Chunk::kMinute:
        AppendInt(out, c.minute, 0);
        break;
      case Chunk::kZeroMinute:
        AppendInt(out, c.minute, 2);
        break;
      case Chunk::kSecond:
        AppendInt(out, c.second, 0);
        break;
      case Chunk::kZeroSecond:
        AppendInt(out, c.second, 2);
        break;
      case Chunk::kLongYear:
        AppendInt(out, c.year, 4);
        break;
      case Chunk::kYear:
        // The remainder of a negative year is negative, so 100 is added and the remainder taken
        // again: year -1 gives 99.
        AppendInt(out, ((c.year % 100) + 100) % 100, 2);
        break;
      case Chunk::kPM:
        out += c.hour >= 12 ? "PM" : "AM";
        break;
      case Chunk::kpm:
        out += c.hour >= 12 ? "pm" : "am";
        break;
      case Chunk::kTZ:
        // A zone without a name shows its offset.
        if (!c.zone_name.empty()) {
          out += c.zone_name;
        } else {
          AppendZone(out, Chunk::kNumTZ, c.offset);
        }
        break;
      case Chunk::kFracSecond0:
      case Chunk::kFracSecond9:
        // The separator is taken from the layout, so a comma stays a comma, and is left out of the
        // digit count.
        AppendFraction(out, layout[token.start], c.nanos, token.size - 1,
                       token.chunk == Chunk::kFracSecond9);
        break;
      default:
        // What remains are the numeric zone forms. A new Chunk without a case of its own would end
        // up here and print as an offset.
        AppendZone(out, token.chunk, c.offset);
        break;
    }
  }
}

std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout,
                       Zone zone) {
  std::string out;
  AppendTime(out, t, layout, zone);
  return out;
}

}  // namespace vantora::timeutil
