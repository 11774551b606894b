// Calendar fields of Unix times, asctime text and the packed DOS date and
// time of zip entries. The conversion from Unix time is the program's own
// and covers 1970-01-01 00:00:00 up to 2^31 - 2 seconds after it.
#pragma once

#include <cstdint>

namespace runtime {

// The C library's broken-down time, field for field.
struct CalendarTime {
    int32_t second;
    int32_t minute;
    int32_t hour;
    int32_t day;       // day of month, 1-31
    int32_t month;     // 0-11
    int32_t year;      // years since 1900
    int32_t weekday;   // 0 = Sunday
    int32_t yearDay;   // 0-365
    int32_t daylight;  // daylight-saving flag
};

// Last Unix time the calendar conversion accepts.
constexpr int64_t kCalendarLastTime = 0x7FFFFFFE;

// UTC fields of t + offset. Fails, leaving out untouched, unless t >= 0 and
// 0 <= t + offset <= kCalendarLastTime.
bool UnixToCalendar(int64_t t, int32_t offset, CalendarTime* out);

// The fields read as local time (day of week and day of year ignored), with
// the daylight flag as given; -1 when the C library cannot convert them.
int64_t CalendarToUnix(const CalendarTime& fields, int32_t daylight);

// "Thu Jan 01 00:00:00 1970": 24 characters and a terminating zero, no line
// feed. Fields out of range still give 24 characters ("???" names, numbers
// cut to their last digits), never more.
constexpr int kAscTimeSize = 25;
void FormatAscTime(const CalendarTime& fields, char* out);

// Zip's packed date (years since 1980 : 7, month 1-12 : 4, day : 5) and time
// (hour : 5, minute : 6, second / 2 : 5) of t in UTC. Times outside what
// both can hold are clamped to 1980-01-01 00:00:00 and 2107-12-31 23:59:58.
void UnixToDosDateTime(int64_t t, uint16_t* date, uint16_t* time);
// The Unix time of a packed date and time read as UTC (the inverse of
// UnixToDosDateTime). Day and month out of range count on, as for mktime.
int64_t DosDateTimeToUnix(uint16_t date, uint16_t time);

}  // namespace runtime
