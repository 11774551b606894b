#include "runtime/base/calendar_time.h"

#include <climits>
#include <ctime>

namespace runtime {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kSecondsPerYear = 365 * kSecondsPerDay;
constexpr int64_t kSecondsPerLeapYear = 366 * kSecondsPerDay;
// Four years from 1970: two common years, a leap year, a common year.
constexpr int64_t kSecondsPerFourYears = 3 * kSecondsPerYear + kSecondsPerLeapYear;
constexpr int kEpochYear = 70;    // 1970, in years since 1900
constexpr int kEpochWeekday = 4;  // 1970-01-01 was a Thursday
constexpr int64_t kDosEpochTime = 315532800;
// 2107-12-31 23:59:58, the last time a DOS date and time can hold.
constexpr int64_t kDosLastTime = 4354819198;

// Last day of each month counted from -1; the year's end closes the table.
constexpr int kMonthEndsLeap[13] = {-1, 30, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr int kMonthEnds[13] = {-1, 30, 58, 89, 119, 150, 180, 211, 242, 272, 303, 333, 364};

constexpr char kWeekdayNames[] = "SunMonTueWedThuFriSat";
constexpr char kMonthNames[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

void PutName(const char* names, int count, int index, char* out) {
    const char* name = (index >= 0 && index < count) ? names + 3 * index : "???";
    out[0] = name[0];
    out[1] = name[1];
    out[2] = name[2];
}

// Exactly width digits: the last ones of the value's magnitude.
void PutDigits(int64_t value, int width, char* out) {
    if (value < 0) value = -value;
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

bool UnixToCalendar(int64_t t, int32_t offset, CalendarTime* out) {
    // Checked before the sum, which could overflow at the ends of the range.
    if (t < 0 || t > kCalendarLastTime - static_cast<int64_t>(INT32_MIN)) return false;
    const int64_t s = t + offset;
    if (s < 0 || s > kCalendarLastTime) return false;

    int64_t r = s % kSecondsPerFourYears;
    int year = kEpochYear + 4 * static_cast<int>(s / kSecondsPerFourYears);
    bool leap = false;
    if (r >= kSecondsPerYear) {
        r -= kSecondsPerYear;
        ++year;
        if (r >= kSecondsPerYear) {
            r -= kSecondsPerYear;
            ++year;
            if (r < kSecondsPerLeapYear) {
                leap = true;
            } else {
                r -= kSecondsPerLeapYear;
                ++year;
            }
        }
    }

    const int yearDay = static_cast<int>(r / kSecondsPerDay);
    const int* ends = leap ? kMonthEndsLeap : kMonthEnds;
    int i = 1;
    while (ends[i] < yearDay) ++i;

    const int daySecond = static_cast<int>(r % kSecondsPerDay);
    out->second = daySecond % 60;
    out->minute = daySecond / 60 % 60;
    out->hour = daySecond / 3600;
    out->day = yearDay - ends[i - 1];
    out->month = i - 1;
    out->year = year;
    out->weekday = static_cast<int>((s / kSecondsPerDay + kEpochWeekday) % 7);
    out->yearDay = yearDay;
    out->daylight = 0;
    return true;
}

int64_t CalendarToUnix(const CalendarTime& fields, int32_t daylight) {
    std::tm tm{};
    tm.tm_sec = fields.second;
    tm.tm_min = fields.minute;
    tm.tm_hour = fields.hour;
    tm.tm_mday = fields.day;
    tm.tm_mon = fields.month;
    tm.tm_year = fields.year;
    tm.tm_isdst = daylight;
    return static_cast<int64_t>(std::mktime(&tm));
}

void FormatAscTime(const CalendarTime& fields, char* out) {
    PutName(kWeekdayNames, 7, fields.weekday, out);
    out[3] = ' ';
    PutName(kMonthNames, 12, fields.month, out + 4);
    out[7] = ' ';
    PutDigits(fields.day, 2, out + 8);
    out[10] = ' ';
    PutDigits(fields.hour, 2, out + 11);
    out[13] = ':';
    PutDigits(fields.minute, 2, out + 14);
    out[16] = ':';
    PutDigits(fields.second, 2, out + 17);
    out[19] = ' ';
    PutDigits(int64_t{fields.year} + 1900, 4, out + 20);
    out[24] = '\0';
}

void UnixToDosDateTime(int64_t t, uint16_t* date, uint16_t* time) {
    if (t < kDosEpochTime) t = kDosEpochTime;
    if (t > kDosLastTime) t = kDosLastTime;
    // Gregorian date of the day, counted in 400-year eras from 0000-03-01 so
    // that the leap day ends each year (t is positive here).
    const int64_t days = t / kSecondsPerDay + 719468;
    const int64_t era = days / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shifted = (5 * dayOfYear + 2) / 153;  // March = 0
    const int64_t day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    const int64_t month = shifted < 10 ? shifted + 3 : shifted - 9;  // 1-12
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    const int64_t daySecond = t % kSecondsPerDay;
    *date = static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
    *time = static_cast<uint16_t>((daySecond / 3600) << 11 | (daySecond / 60 % 60) << 5 |
                                  (daySecond % 60) / 2);
}

int64_t DosDateTimeToUnix(uint16_t date, uint16_t time) {
    // Months past December (13-15) count on into the next year and month 0
    // is the December before, as day 0 is the last day of the month before.
    const int64_t monthIndex = static_cast<int64_t>((date >> 5) & 0x0F) - 1;  // -1 to 14
    const int64_t carry = monthIndex < 0 ? -1 : monthIndex / 12;
    const int64_t month = monthIndex - carry * 12 + 1;  // 1-12
    // Days from 1970-01-01 to the first of the month, in the Gregorian
    // calendar, counted from March so that the leap day ends the year.
    const int64_t y = 1980 + (date >> 9) + carry - (month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t shifted = (month + 9) % 12;  // March = 0
    const int64_t dayOfYear = (153 * shifted + 2) / 5;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const int64_t days = era * 146097 + dayOfEra - 719468 + (date & 0x1F) - 1;
    return days * kSecondsPerDay + (time >> 11) * 3600 + ((time >> 5) & 0x3F) * 60 +
           (time & 0x1F) * 2;
}

}  // namespace runtime
