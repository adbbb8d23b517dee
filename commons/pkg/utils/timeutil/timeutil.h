// Small time helpers, and the one formatter of times as text.
#ifndef VANTORA_COMMONS_PKG_UTILS_TIMEUTIL_TIMEUTIL_H_
#define VANTORA_COMMONS_PKG_UTILS_TIMEUTIL_TIMEUTIL_H_

#include <chrono>
#include <string>
#include <string_view>

namespace vantora::timeutil {

// 23:59:59.999999999 UTC of the UTC day of `t`.
std::chrono::system_clock::time_point TimeAtEndOfDay(std::chrono::system_clock::time_point t);

// The zone a time is shown in.
enum class Zone { kUtc, kLocal };

// Layouts are written as the reference time Mon Jan 2 15:04:05 MST 2006
// would look: "2006" the year, "01"/"1"/"Jan"/"January" the month, "02"/"2"/
// "_2" the day, "002" the day of the year, "15"/"03"/"3" the hour, "04"/"4"
// the minute, "05"/"5" the second, "PM"/"pm", "Mon"/"Monday", "MST" the zone
// name, "-0700"/"-07:00"/"-07" the offset ("Z0700"/"Z07:00"/"Z07" show UTC
// as "Z"), ".000" a fixed fraction of that many digits and ".999" one with
// trailing zeros (and the dot, when nothing remains) left out. Anything else
// is copied as it stands.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
// The text a time shows by default: "2006-01-02 15:04:05.123 +0200 CEST".
inline constexpr std::string_view kTimeString = "2006-01-02 15:04:05.999999999 -0700 MST";
// Dates in HTTP headers, always in UTC.
inline constexpr std::string_view kHttpDate = "Mon, 02 Jan 2006 15:04:05 GMT";
// The stamp that leads a console log line.
inline constexpr std::string_view kLogLineStamp = "2006/01/02 15:04:05 ";
// The stamp of structured log records and of plain UTC texts, in milliseconds.
inline constexpr std::string_view kUtcMillis = "2006-01-02T15:04:05.000Z";
// The stamp in file names, which may hold no colon.
inline constexpr std::string_view kFileNameStamp = "2006-01-02T15-04-05.000";
inline constexpr std::string_view kDateOnly = "2006-01-02";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";

// Appends `t` in `zone` as `layout` says.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t, std::string_view layout,
                Zone zone);
std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout, Zone zone);

}  // namespace vantora::timeutil

#endif  // VANTORA_COMMONS_PKG_UTILS_TIMEUTIL_TIMEUTIL_H_
