/*
 * Checks the conversions between Unix times, calendar fields, asctime-like text and DOS date and
 * time. One test starts a Python process that prints expected values for the whole range and
 * compares them line by line with the results, then turns the fields back into a time. The others
 * use fixed tables for range limits, offsets, daylight time, odd field values and the DOS limits.
 * Tests that turn fields into a time depend on the process-wide TZ setting, so each one sets the
 * zone first and restores it on leaving.
 */
#include "runtime/base/calendar_time.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

using namespace runtime;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Every day of the calendar's range at its first and last second and at one
// second in between, plus the range's last time. Each line: t, the gmtime
// fields in CalendarTime's conventions, zip's DOS date and time (or -1
// before 1980), and strftime's asctime-like text.
constexpr const char* kSweepScript = R"PY(
import time, calendar
last = 2**31 - 2
times = []
for d in range(0, last // 86400 + 1):
    base = d * 86400
    times += [base, base + (d * 7919) % 86400, base + 86399]
times = [t for t in times if t <= last] + [last]
out = []
for t in times:
    g = time.gmtime(t)
    assert calendar.timegm(g) == t
    if g.tm_year >= 1980:
        date = (g.tm_year - 1980) << 9 | g.tm_mon << 5 | g.tm_mday
        tod = g.tm_hour << 11 | g.tm_min << 5 | g.tm_sec // 2
    else:
        date = tod = -1
    out.append('%d %d %d %d %d %d %d %d %d %d %d %s' % (
        t, g.tm_sec, g.tm_min, g.tm_hour, g.tm_mday, g.tm_mon - 1, g.tm_year - 1900,
        (g.tm_wday + 1) % 7, g.tm_yday - 1, date, tod,
        time.strftime('%a %b %d %H:%M:%S %Y', g)))
print('\n'.join(out))
)PY";

// One parsed line of the sweep's output. The DOS values are wider than the 16 bits they need so
// that -1, for times before 1980, stays distinct from a real value.
struct SweepLine {
    long long t;
    CalendarTime fields;
    long long dosDate;
    long long dosTime;
    char asc[32];
};

// Sets the process's time zone for a scope and puts the earlier one back, or removes TZ if there
// was none. Scopes nest: the inner one saves the outer one's zone, and destruction in reverse
// order unwinds them correctly.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // The text is copied into a string because the setenv below may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv("TZ")) saved_ = old, hadZone_ = true;
        setenv("TZ", zone, 1);
        // The C library caches the zone; tzset makes it read TZ again.
        tzset();
    }
    ~ScopedTimeZone() {
        if (hadZone_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string saved_;
    bool hadZone_ = false;
};

// Fills each byte with a nonzero pattern, so a field the conversion forgets to set can't pass as a
// correct zero.
CalendarTime Poisoned() {
    CalendarTime c;
    std::memset(&c, 0x5A, sizeof c);
    return c;
}

}  // namespace

TEST(CalendarTime, MatchesPythonOverTheWholeRange) {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
    // The script travels in an environment variable: the shell expands it inside double quotes
    // without parsing the result again, so its own quotes and line breaks reach Python unchanged.
    // The variable must be set before popen, since the child inherits the environment at that
    // moment.
    const std::string command = std::string(kPython) + " -c \"$CALENDAR_SWEEP\"";
    setenv("CALENDAR_SWEEP", kSweepScript, 1);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // CalendarToUnix reads its fields as local time, so the round trip below gives back the same t
    // only in UTC.
    ScopedTimeZone utc("UTC0");

    int lines = 0;
    int failures = 0;
    SweepLine e;
    // The order matches the script's format string. The last conversion takes the rest of the
    // line, as the text contains spaces; fewer than 12 conversions, as at the end of the output,
    // ends the loop.
    while (std::fscanf(pipe, "%lld %d %d %d %d %d %d %d %d %lld %lld %[^\n]", &e.t,
                       &e.fields.second, &e.fields.minute, &e.fields.hour, &e.fields.day,
                       &e.fields.month, &e.fields.year, &e.fields.weekday, &e.fields.yearDay,
                       &e.dosDate, &e.dosTime, e.asc) == 12) {
        ++lines;
        CalendarTime c = Poisoned();
        const bool ok = UnixToCalendar(e.t, 0, &c);
        char asc[kAscTimeSize];
        FormatAscTime(c, asc);
        uint16_t date = 0, time = 0;
        UnixToDosDateTime(e.t, &date, &time);
        const bool same = ok && c.second == e.fields.second && c.minute == e.fields.minute &&
                          c.hour == e.fields.hour && c.day == e.fields.day &&
                          c.month == e.fields.month && c.year == e.fields.year &&
                          c.weekday == e.fields.weekday && c.yearDay == e.fields.yearDay &&
                          c.daylight == 0 && std::strcmp(asc, e.asc) == 0 &&
                          (e.dosDate < 0 || (date == e.dosDate && time == e.dosTime)) &&
                          CalendarToUnix(c, 0) == e.t;
        // Each mismatch is counted, but only the first five are printed.
        if (!same && ++failures <= 5) {
            ADD_FAILURE() << "t=" << e.t << " got " << c.year << "-" << c.month << "-" << c.day
                          << " " << c.hour << ":" << c.minute << ":" << c.second << " wd "
                          << c.weekday << " yd " << c.yearDay << " '" << asc << "' dos " << date
                          << "/" << time << ", expected '" << e.asc << "' dos " << e.dosDate << "/"
                          << e.dosTime;
        }
    }
    // A nonzero status means Python failed, for instance on the script's own timegm assertion.
    EXPECT_EQ(pclose(pipe), 0);
    // Guards against passing on empty or cut-off output: 24856 days with three times each, less
    // one past the end, plus the last time, give 74568 lines.
    EXPECT_GT(lines, 70000);
    EXPECT_EQ(failures, 0);
}

TEST(CalendarTime, RangeAndOffsets) {
    // The fields have defaults so that rows for refused times can stop after ok.
    struct Case {
        int64_t t;
        int32_t offset;
        bool ok;
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, weekday = 0,
            yearDay = 0;
    };
    // Both the time and its sum with the offset must lie in 0 to 2147483646: 2147483000 + 646 is
    // just accepted, + 647 is refused. The 1972 rows step over a leap day: 68169600 / 86400 is day
    // 789, which is 730 days for two years plus yearDay 59, February 29.
    const Case cases[] = {
        {0, 0, true, 70, 0, 1, 0, 0, 0, 4, 0},
        {68169600, 0, true, 72, 1, 29, 0, 0, 0, 2, 59},
        {68256000, 0, true, 72, 2, 1, 0, 0, 0, 3, 60},
        {0, 3600, true, 70, 0, 1, 1, 0, 0, 4, 0},
        {86400, -1, true, 70, 0, 1, 23, 59, 59, 4, 0},
        {2147483646, 0, true, 138, 0, 19, 3, 14, 6, 2, 18},
        {2147483000, 646, true, 138, 0, 19, 3, 14, 6, 2, 18},
        {-1, 0, false},
        {-5, 10, false},  // the time itself must not be negative
        {0, -1, false},
        {2147483647, 0, false},
        {2147483000, 647, false},
        {int64_t{1} << 40, 0, false},
        {INT64_MAX, 1, false},  // times at the end of the range do not wrap
        {INT64_MIN, -1, false},
    };
    for (const Case& c : cases) {
        CalendarTime out = Poisoned();
        const CalendarTime before = out;
        ASSERT_EQ(UnixToCalendar(c.t, c.offset, &out), c.ok) << c.t << " " << c.offset;
        if (!c.ok) {
            EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0) << "fields touched on failure";
            continue;
        }
        EXPECT_EQ(out.year, c.year) << c.t;
        EXPECT_EQ(out.month, c.month) << c.t;
        EXPECT_EQ(out.day, c.day) << c.t;
        EXPECT_EQ(out.hour, c.hour) << c.t;
        EXPECT_EQ(out.minute, c.minute) << c.t;
        EXPECT_EQ(out.second, c.second) << c.t;
        EXPECT_EQ(out.weekday, c.weekday) << c.t;
        EXPECT_EQ(out.yearDay, c.yearDay) << c.t;
    }
}

TEST(CalendarTime, CalendarToUnixReadsLocalTimeAndTheDaylightFlag) {
    // POSIX zone strings count the offset westward, so CET-1 is one hour ahead of UTC; CEST runs
    // from the last Sunday of March to the last Sunday of October.
    ScopedTimeZone cet("CET-1CEST,M3.5.0,M10.5.0/3");
    // Noon on 1 July 2020. The struct's own daylight field is 0, so the expected 10:00 UTC comes
    // from the argument 1; weekday and yearDay are left at 0 and must not matter.
    CalendarTime summer{0, 0, 12, 1, 6, 120, 0, 0, 0};
    EXPECT_EQ(CalendarToUnix(summer, 1), 1593597600);  // 10:00 UTC
    CalendarTime winter{0, 0, 12, 15, 0, 120, 0, 0, 0};
    EXPECT_EQ(CalendarToUnix(winter, 0), 1579086000);  // 11:00 UTC
    // Past 2038: the conversion is 64-bit.
    ScopedTimeZone utc("UTC0");
    CalendarTime late{0, 0, 0, 1, 0, 200, 0, 0, 0};
    EXPECT_EQ(CalendarToUnix(late, 0), 4102444800);
}

TEST(CalendarTime, AscTimeStaysTwentyFourCharacters) {
    // The extra bytes hold a marker that shows any write beyond kAscTimeSize.
    char text[kAscTimeSize + 8];
    std::memset(text, '#', sizeof text);
    CalendarTime epoch{};
    ASSERT_TRUE(UnixToCalendar(0, 0, &epoch));
    FormatAscTime(epoch, text);
    EXPECT_STREQ(text, "Thu Jan 01 00:00:00 1970");

    // Out-of-range weekday and month become question marks, and numbers keep only their last
    // digits without a sign: day 300 gives 00, minute 123 gives 23, second -7 gives 07, and year
    // 1900 + 9000 = 10900 gives 0900.
    CalendarTime wild{-7, 123, 99, 300, 12, 9000, -1, 0, 0};
    FormatAscTime(wild, text);
    EXPECT_STREQ(text, "??? ??? 00 99:23:07 0900");
    EXPECT_EQ(text[kAscTimeSize], '#');
}

TEST(CalendarTime, DosDateTime) {
    struct Case {
        int64_t t;
        uint16_t date;
        uint16_t time;
    };
    // A date packs years since 1980 from bit 9, the month from bit 5 and the day below, so 0x21 is
    // 1980-01-01. A time packs hours from bit 11, minutes from bit 5 and half seconds, so 59
    // seconds become 29.
    const Case cases[] = {
        {315532859, 0x21, 29},  // 1980-01-01 00:00:59: seconds are halved
        // Before 1980 there is no DOS date: the first one stands in.
        {315532799, 0x21, 0},
        {0, 0x21, 0},
        {-100, 0x21, 0},
        // Past 2038 the DOS fields go on to their own limit, 2107.
        {2147483647, (58 << 9) | (1 << 5) | 19, (3 << 11) | (14 << 5) | 3},
        {2218806000, (60 << 9) | (4 << 5) | 23, (15 << 11) | 0},                // 2040-04-23 15:00
        {4107542399, (120 << 9) | (2 << 5) | 28, (23 << 11) | (59 << 5) | 29},  // 2100-02-28
        {4107542400, (120 << 9) | (3 << 5) | 1, 0},  // 2100 is no leap year
        {4354819199, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
        // Past what DOS can hold: its last time.
        {4354819200, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
        {int64_t{1} << 40, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
    };
    for (const Case& c : cases) {
        // No expected value is 0xFFFF, so an output left unwritten fails the comparison.
        uint16_t date = 0xFFFF, time = 0xFFFF;
        UnixToDosDateTime(c.t, &date, &time);
        EXPECT_EQ(date, c.date) << c.t;
        EXPECT_EQ(time, c.time) << c.t;
    }
}

// Stored dates are read as timegm reads their fields: months 0 and 13-15 and
// day 0 count on into the neighbouring month or year.
TEST(CalendarTime, DosDateTimeToUnixCountsOnLikeTimegm) {
    for (int year : {0, 20, 127}) {
        // Covers all 16 values the four month bits can hold, not just 1 to 12.
        for (int month = 0; month < 16; ++month) {
            for (int day : {0, 1, 29, 31}) {
                const auto date = static_cast<uint16_t>(year << 9 | month << 5 | day);
                const auto time = static_cast<uint16_t>(23 << 11 | 59 << 5 | 29);
                // Built anew for each date because timegm normalizes the fields in place. Month 0
                // with day 0 in 1980, for example, becomes 30 November 1979.
                std::tm fields{};
                fields.tm_year = year + 80;
                fields.tm_mon = month - 1;
                fields.tm_mday = day;
                fields.tm_hour = 23;
                fields.tm_min = 59;
                fields.tm_sec = 58;
                EXPECT_EQ(DosDateTimeToUnix(date, time), static_cast<int64_t>(timegm(&fields)))
                    << year + 1980 << "-" << month << "-" << day;
            }
        }
    }
}
