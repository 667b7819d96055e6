/*
 * Time utilities: calendar arithmetic on plain date records (Gregorian
 * calendar, no time zone), conversions between the Windows file-time scale
 * (100-ns units since 1 January 1601 UTC) and POSIX time, the current time in
 * several forms, a printable time, and the mapping of the host's time zone to
 * a Windows time-zone index.
 *
 * Invariant: date records hold unsigned values; every function that takes a
 * date keeps it unchanged when it reports failure.
 */
#ifndef MISC_TIMEUTIL_H
#define MISC_TIMEUTIL_H

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TimeUtil_Date {
   unsigned int year;
   unsigned int month;    /* 1-12 */
   unsigned int day;      /* 1-31 */
} TimeUtil_Date;

typedef struct TimeUtil_DateTime {
   unsigned int year;
   unsigned int month;
   unsigned int day;
   unsigned int hour;     /* 0-23 */
   unsigned int minute;   /* 0-59 */
   unsigned int second;   /* 0-60 */
} TimeUtil_DateTime;

typedef struct TimeUtil_OptionalDate {
   uint8_t present;
   unsigned int year;
   unsigned int month;
   unsigned int day;
} TimeUtil_OptionalDate;

/* 100-ns units between 1 January 1601 and 1 January 1970. */
#define TIMEUTIL_NT_UNIX_EPOCH_DELTA 116444736000000000ULL

bool TimeUtil_IsValidDate(unsigned int year, unsigned int month, unsigned int day);
bool TimeUtil_IsValidDateTime(const TimeUtil_DateTime *dateTime);
bool TimeUtil_StringToDate(TimeUtil_Date *date, const char *text);

void TimeUtil_DaysAdd(TimeUtil_DateTime *dateTime, unsigned int nr);
bool TimeUtil_DaysSubtract(TimeUtil_DateTime *dateTime, unsigned int nr);
int TimeUtil_DeltaDays(const TimeUtil_DateTime *a, const TimeUtil_DateTime *b);
unsigned int TimeUtil_DaysLeft(const TimeUtil_Date *date);

bool TimeUtil_DateTimeLess(const TimeUtil_DateTime *a, const TimeUtil_DateTime *b);
bool TimeUtil_OptionalDateLess(const TimeUtil_OptionalDate *a, const TimeUtil_OptionalDate *b);
void TimeUtil_ClearOptionalDate(TimeUtil_OptionalDate *date);

void TimeUtil_GetCurrentDateTime(bool local, TimeUtil_DateTime *dateTime);
void TimeUtil_GetTimeOfDay(int64_t *seconds, int64_t *microseconds);
time_t TimeUtil_MakeTime(const TimeUtil_DateTime *dateTime);
time_t TimeUtil_MakeTimeUtc(const TimeUtil_DateTime *dateTime);

/* ctime text of the time without its newline; the caller frees it. */
char *TimeUtil_GetTimeFormat(int64_t utcTime, bool showDate, bool showTime);

/* 0, or -1 (and 0 s, 0 ns) for an NT time before 1970. */
int TimeUtil_NtTimeToUnixTime(struct timespec *unixTime, uint64_t ntTime);
uint64_t TimeUtil_UnixTimeToNtTime(struct timespec unixTime);

/* The Windows zone index of the host's standard offset and a new copy of the
 * zone's standard name (caller frees); -1 and NULL when no row matches. */
int TimeUtil_GetLocalWindowsTimeZoneIndexAndName(char **ptzName);

/* Internal: the first zone row with this standard offset (minutes east of
 * UTC); its index and module-owned name, or -1 and NULL. */
int TimeUtilWindowsZoneForOffset(int offsetMinutes, const char **name);

#ifdef __cplusplus
}
#endif

#endif
