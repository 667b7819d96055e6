/*
 * Time utilities: see timeutil.h.  Calendar arithmetic walks one day at a
 * time on purpose: the callers move by days or weeks, and the walk is
 * obviously right across month and leap-year boundaries.
 */
#include "util/timeutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include "core/panic.h"
#include "core/safeAlloc.h"

namespace {

constexpr unsigned int kDaysLeftLimit = 4097;

bool IsLeapYear(unsigned int year)
{
   return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

unsigned int DaysInMonth(unsigned int year, unsigned int month)
{
   static const unsigned int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
   if (month == 2 && IsLeapYear(year)) {
      return 29;
   }
   return days[month - 1];
}

/* Compares the dates only: <0, 0, >0. */
int CompareDates(unsigned int y1, unsigned int m1, unsigned int d1,
                 unsigned int y2, unsigned int m2, unsigned int d2)
{
   if (y1 != y2) {
      return y1 < y2 ? -1 : 1;
   }
   if (m1 != m2) {
      return m1 < m2 ? -1 : 1;
   }
   if (d1 != d2) {
      return d1 < d2 ? -1 : 1;
   }
   return 0;
}

void NextDay(unsigned int *year, unsigned int *month, unsigned int *day)
{
   (*day)++;
   if (*month >= 1 && *month <= 12 && *day > DaysInMonth(*year, *month)) {
      *day = 1;
      (*month)++;
      if (*month > 12) {
         *month = 1;
         (*year)++;
      }
   }
}

bool ParseDecimal(const char *text, size_t len, unsigned int *out)
{
   unsigned int v = 0;
   for (size_t i = 0; i < len; i++) {
      if (text[i] < '0' || text[i] > '9') {
         return false;
      }
      v = v * 10 + (unsigned int)(text[i] - '0');
   }
   *out = v;
   return true;
}

struct WindowsZone {
   int index;
   const char *name;
   int offsetMinutes;   /* standard offset from UTC */
};

/* Order matters: the first row with a matching offset wins. */
const WindowsZone kZones[] = {
   {0, "Dateline Standard Time", -720},
   {2, "Hawaiian Standard Time", -600},
   {3, "Alaskan Standard Time", -540},
   {4, "Pacific Standard Time", -480},
   {10, "Mountain Standard Time", -420},
   {13, "Mountain Standard Time (Mexico)", -420},
   {15, "US Mountain Standard Time", -420},
   {20, "Central Standard Time", -360},
   {25, "Canada Central Standard Time", -360},
   {30, "Central Standard Time (Mexico)", -360},
   {33, "Central America Standard Time", -360},
   {35, "Eastern Standard Time", -300},
   {40, "US Eastern Standard Time", -300},
   {45, "SA Pacific Standard Time", -300},
   {50, "Atlantic Standard Time", -240},
   {55, "SA Western Standard Time", -240},
   {56, "Pacific SA Standard Time", -240},
   {60, "Newfoundland Standard Time", -210},
   {65, "E. South America Standard Time", -180},
   {70, "SA Eastern Standard Time", -180},
   {73, "Greenland Standard Time", -180},
   {75, "Mid-Atlantic Standard Time", -120},
   {80, "Azores Standard Time", -60},
   {83, "Cape Verde Standard Time", -60},
   {85, "GMT Standard Time", 0},
   {90, "Greenwich Standard Time", 0},
   {110, "W. Europe Standard Time", 60},
   {95, "Central Europe Standard Time", 60},
   {100, "Central European Standard Time", 60},
   {105, "Romance Standard Time", 60},
   {113, "W. Central Africa Standard Time", 60},
   {115, "E. Europe Standard Time", 120},
   {120, "Egypt Standard Time", 120},
   {125, "FLE Standard Time", 120},
   {130, "GTB Standard Time", 120},
   {135, "Israel Standard Time", 120},
   {140, "South Africa Standard Time", 120},
   {150, "Arab Standard Time", 180},
   {155, "E. Africa Standard Time", 180},
   {158, "Arabic Standard Time", 180},
   {160, "Iran Standard Time", 210},
   {145, "Russian Standard Time", 240},
   {165, "Arabian Standard Time", 240},
   {170, "Caucasus Standard Time", 240},
   {175, "Afghanistan Standard Time", 270},
   {185, "West Asia Standard Time", 300},
   {190, "India Standard Time", 330},
   {200, "Sri Lanka Standard Time", 330},
   {193, "Nepal Standard Time", 345},
   {180, "Ekaterinburg Standard Time", 360},
   {195, "Central Asia Standard Time", 360},
   {203, "Myanmar Standard Time", 390},
   {201, "N. Central Asia Standard Time", 420},
   {205, "SE Asia Standard Time", 420},
   {210, "China Standard Time", 480},
   {207, "North Asia Standard Time", 480},
   {215, "Singapore Standard Time", 480},
   {220, "Taipei Standard Time", 480},
   {225, "W. Australia Standard Time", 480},
   {235, "Tokyo Standard Time", 540},
   {230, "Korea Standard Time", 540},
   {227, "North Asia East Standard Time", 540},
   {245, "AUS Central Standard Time", 570},
   {250, "Cen. Australia Standard Time", 570},
   {255, "AUS Eastern Standard Time", 600},
   {260, "E. Australia Standard Time", 600},
   {265, "Tasmania Standard Time", 600},
   {240, "Yakutsk Standard Time", 600},
   {275, "West Pacific Standard Time", 600},
   {280, "Central Pacific Standard Time", 660},
   {270, "Vladivostok Standard Time", 660},
   {290, "New Zealand Standard Time", 720},
   {285, "Fiji Standard Time", 720},
   {1, "Samoa Standard Time", 780},
   {300, "Tonga Standard Time", 780},
};

static_assert(sizeof kZones / sizeof kZones[0] == 75, "zone table has 75 rows");

void ToTm(const TimeUtil_DateTime *dt, struct tm *tm)
{
   memset(tm, 0, sizeof *tm);
   tm->tm_year = (int)dt->year - 1900;
   tm->tm_mon = (int)dt->month - 1;
   tm->tm_mday = (int)dt->day;
   tm->tm_hour = (int)dt->hour;
   tm->tm_min = (int)dt->minute;
   tm->tm_sec = (int)dt->second;
}

} // namespace

/* Internal: the zone row of a standard offset, for tests and the public
 * look-up. */
extern "C" int TimeUtilWindowsZoneForOffset(int offsetMinutes, const char **name)
{
   for (const WindowsZone &z : kZones) {
      if (z.offsetMinutes == offsetMinutes) {
         *name = z.name;
         return z.index;
      }
   }
   *name = nullptr;
   return -1;
}

extern "C" bool TimeUtil_IsValidDate(unsigned int year, unsigned int month, unsigned int day)
{
   return year != 0 && month >= 1 && month <= 12 && day >= 1 &&
          day <= DaysInMonth(year, month);
}

extern "C" bool TimeUtil_IsValidDateTime(const TimeUtil_DateTime *dt)
{
   return TimeUtil_IsValidDate(dt->year, dt->month, dt->day) && dt->hour <= 23 &&
          dt->minute <= 59 && dt->second <= 60;
}

extern "C" bool TimeUtil_StringToDate(TimeUtil_Date *date, const char *text)
{
   unsigned int y, m, d;
   size_t len = strlen(text);

   if (len == 8) {
      if (!ParseDecimal(text, 4, &y) || !ParseDecimal(text + 4, 2, &m) ||
          !ParseDecimal(text + 6, 2, &d)) {
         return false;
      }
   } else if (len == 10) {
      char sep = text[4];
      if ((sep != '/' && sep != '-') || text[7] != sep) {
         return false;
      }
      if (!ParseDecimal(text, 4, &y) || !ParseDecimal(text + 5, 2, &m) ||
          !ParseDecimal(text + 8, 2, &d)) {
         return false;
      }
   } else {
      return false;
   }
   if (!TimeUtil_IsValidDate(y, m, d)) {
      return false;
   }
   date->year = y;
   date->month = m;
   date->day = d;
   return true;
}

extern "C" void TimeUtil_DaysAdd(TimeUtil_DateTime *dt, unsigned int nr)
{
   for (unsigned int i = 0; i < nr; i++) {
      NextDay(&dt->year, &dt->month, &dt->day);
   }
}

extern "C" bool TimeUtil_DaysSubtract(TimeUtil_DateTime *dt, unsigned int nr)
{
   /* Start safely before the target, then walk forward to it. */
   int64_t e = (int64_t)nr + 2 * (int64_t)(nr / 365) + 3;
   int64_t day = (int64_t)dt->day - ((e % 365) % 30);
   int64_t months = (e % 365) / 30;
   while (day <= 0) {
      day += 30;
      months++;
   }
   int64_t years = e / 365;
   int64_t month = (int64_t)dt->month - months;
   while (month <= 0) {
      month += 12;
      years++;
   }
   if ((int64_t)dt->year - years <= 0) {
      return false;
   }

   TimeUtil_DateTime estimate = *dt;
   estimate.year = (unsigned int)((int64_t)dt->year - years);
   estimate.month = (unsigned int)month;
   estimate.day = (unsigned int)day;
   if (estimate.month == 2 && estimate.day > 28) {
      estimate.day = 28;
   }

   TimeUtil_DateTime probe = estimate;
   TimeUtil_DaysAdd(&probe, nr);
   while (TimeUtil_DateTimeLess(&probe, dt)) {
      TimeUtil_DaysAdd(&probe, 1);
      TimeUtil_DaysAdd(&estimate, 1);
   }
   dt->year = estimate.year;
   dt->month = estimate.month;
   dt->day = estimate.day;
   return true;
}

extern "C" int TimeUtil_DeltaDays(const TimeUtil_DateTime *a, const TimeUtil_DateTime *b)
{
   int cmp = CompareDates(a->year, a->month, a->day, b->year, b->month, b->day);
   if (cmp == 0) {
      return 0;
   }
   TimeUtil_DateTime from = cmp < 0 ? *a : *b;
   const TimeUtil_DateTime &to = cmp < 0 ? *b : *a;
   int steps = 0;
   while (CompareDates(from.year, from.month, from.day, to.year, to.month, to.day) < 0) {
      NextDay(&from.year, &from.month, &from.day);
      steps++;
   }
   return cmp < 0 ? steps : -steps;
}

extern "C" unsigned int TimeUtil_DaysLeft(const TimeUtil_Date *date)
{
   TimeUtil_DateTime now;
   TimeUtil_GetCurrentDateTime(true, &now);

   unsigned int count = 0;
   while (count < kDaysLeftLimit &&
          CompareDates(now.year, now.month, now.day, date->year, date->month,
                       date->day) < 0) {
      NextDay(&now.year, &now.month, &now.day);
      count++;
   }
   return count;
}

extern "C" bool TimeUtil_DateTimeLess(const TimeUtil_DateTime *a, const TimeUtil_DateTime *b)
{
   const unsigned int av[6] = {a->year, a->month, a->day, a->hour, a->minute, a->second};
   const unsigned int bv[6] = {b->year, b->month, b->day, b->hour, b->minute, b->second};
   for (int i = 0; i < 6; i++) {
      if (av[i] != bv[i]) {
         return av[i] < bv[i];
      }
   }
   return false;
}

extern "C" bool TimeUtil_OptionalDateLess(const TimeUtil_OptionalDate *a,
                                          const TimeUtil_OptionalDate *b)
{
   if (!a->present) {
      return false;
   }
   if (!b->present) {
      return true;
   }
   return CompareDates(a->year, a->month, a->day, b->year, b->month, b->day) < 0;
}

extern "C" void TimeUtil_ClearOptionalDate(TimeUtil_OptionalDate *date)
{
   date->present = 0;
}

extern "C" void TimeUtil_GetCurrentDateTime(bool local, TimeUtil_DateTime *dt)
{
   time_t now = time(nullptr);
   struct tm tm;
   struct tm *res = local ? localtime_r(&now, &tm) : gmtime_r(&now, &tm);
   VERIFY(res != nullptr);
   dt->year = (unsigned int)(tm.tm_year + 1900);
   dt->month = (unsigned int)(tm.tm_mon + 1);
   dt->day = (unsigned int)tm.tm_mday;
   dt->hour = (unsigned int)tm.tm_hour;
   dt->minute = (unsigned int)tm.tm_min;
   dt->second = (unsigned int)tm.tm_sec;
}

extern "C" void TimeUtil_GetTimeOfDay(int64_t *seconds, int64_t *microseconds)
{
   struct timeval tv;
   gettimeofday(&tv, nullptr);
   *seconds = tv.tv_sec;
   *microseconds = tv.tv_usec;
}

extern "C" time_t TimeUtil_MakeTime(const TimeUtil_DateTime *dt)
{
   struct tm tm;
   ToTm(dt, &tm);
   tm.tm_isdst = -1;
   return mktime(&tm);
}

extern "C" time_t TimeUtil_MakeTimeUtc(const TimeUtil_DateTime *dt)
{
   if (dt->year < 1970) {
      return -1;
   }
   struct tm tm;
   ToTm(dt, &tm);
   return timegm(&tm);
}

extern "C" char *TimeUtil_GetTimeFormat(int64_t utcTime, bool showDate, bool showTime)
{
   (void)showDate;
   (void)showTime;
   time_t t = (time_t)utcTime;
   char buf[64];   /* ctime_r needs 26 */
   if (ctime_r(&t, buf) == nullptr) {
      return nullptr;
   }
   size_t len = strlen(buf);
   if (len > 0 && buf[len - 1] == '\n') {
      buf[len - 1] = '\0';
   }
   return Util_SafeStrdup(buf);
}

extern "C" int TimeUtil_NtTimeToUnixTime(struct timespec *unixTime, uint64_t ntTime)
{
   if (ntTime < TIMEUTIL_NT_UNIX_EPOCH_DELTA) {
      unixTime->tv_sec = 0;
      unixTime->tv_nsec = 0;
      return -1;
   }
   uint64_t units = ntTime - TIMEUTIL_NT_UNIX_EPOCH_DELTA;
   unixTime->tv_sec = (time_t)(units / 10000000);
   unixTime->tv_nsec = (long)(units % 10000000) * 100;
   return 0;
}

extern "C" uint64_t TimeUtil_UnixTimeToNtTime(struct timespec unixTime)
{
   return (uint64_t)unixTime.tv_sec * 10000000 + (uint64_t)unixTime.tv_nsec / 100 +
          TIMEUTIL_NT_UNIX_EPOCH_DELTA;
}

extern "C" int TimeUtil_GetLocalWindowsTimeZoneIndexAndName(char **ptzName)
{
   *ptzName = nullptr;
   time_t now = time(nullptr);
   struct tm tm;
   if (localtime_r(&now, &tm) == nullptr) {
      return -1;
   }
   int offset = (int)(tm.tm_gmtoff / 60);
   if (tm.tm_isdst > 0) {
      offset -= 60;
   }
   const char *name;
   int index = TimeUtilWindowsZoneForOffset(offset, &name);
   if (index >= 0) {
      *ptzName = Util_SafeStrdup(name);
   }
   return index;
}
