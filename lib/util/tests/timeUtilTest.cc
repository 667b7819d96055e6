/*
 * Time utilities: calendar rules, date parsing, day arithmetic, the NT time
 * scale and the Windows time-zone table.
 */
#include "util/timeutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TimeUtil_DateTime DT(unsigned int y, unsigned int m, unsigned int d, unsigned int hh = 0,
                     unsigned int mm = 0, unsigned int ss = 0)
{
   return TimeUtil_DateTime{y, m, d, hh, mm, ss};
}

std::string Str(const TimeUtil_DateTime &t)
{
   char buf[64];
   snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
            t.minute, t.second);
   return buf;
}

/* Restores TZ when a test changed it. */
class TzGuard {
public:
   explicit TzGuard(const char *tz)
   {
      const char *old = getenv("TZ");
      had_ = old != nullptr;
      old_ = had_ ? old : "";
      setenv("TZ", tz, 1);
      tzset();
   }
   ~TzGuard()
   {
      if (had_) {
         setenv("TZ", old_.c_str(), 1);
      } else {
         unsetenv("TZ");
      }
      tzset();
   }

private:
   bool had_;
   std::string old_;
};

TEST(TimeUtil, IsValidDate)
{
   struct Case {
      unsigned int y, m, d;
      bool valid;
   } cases[] = {
      {1900, 2, 29, false}, {2000, 2, 29, true}, {2024, 2, 29, true}, {2023, 2, 29, false},
      {2024, 0, 1, false},  {2024, 13, 1, false}, {2024, 1, 0, false}, {0, 1, 1, false},
      {2024, 4, 31, false}, {2024, 12, 31, true}, {1, 1, 1, true},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(TimeUtil_IsValidDate(c.y, c.m, c.d), c.valid) << c.y << "-" << c.m << "-" << c.d;
   }
   TimeUtil_DateTime t = DT(2024, 6, 30, 23, 59, 60);
   EXPECT_TRUE(TimeUtil_IsValidDateTime(&t));
   t.hour = 24;
   EXPECT_FALSE(TimeUtil_IsValidDateTime(&t));
   t = DT(2024, 6, 30, 0, 60, 0);
   EXPECT_FALSE(TimeUtil_IsValidDateTime(&t));
   t = DT(2024, 6, 30, 0, 0, 61);
   EXPECT_FALSE(TimeUtil_IsValidDateTime(&t));
}

TEST(TimeUtil, StringToDate)
{
   struct Case {
      const char *text;
      bool ok;
   } cases[] = {
      {"20240229", true},  {"2024/02/29", true}, {"2024-02-29", true}, {"2024/02-29", false},
      {"2024-2-29", false}, {"20240230", false}, {"2024-02-2x", false}, {"2024022", false},
      {"", false},         {"2024-02-290", false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      TimeUtil_Date d = {1, 2, 3};
      EXPECT_EQ(TimeUtil_StringToDate(&d, c.text), c.ok);
      if (c.ok) {
         EXPECT_EQ(d.year, 2024u);
         EXPECT_EQ(d.month, 2u);
         EXPECT_EQ(d.day, 29u);
      } else {
         EXPECT_EQ(d.year, 1u);   /* unchanged */
         EXPECT_EQ(d.month, 2u);
         EXPECT_EQ(d.day, 3u);
      }
   }
}

TEST(TimeUtil, DaysAdd)
{
   struct Case {
      TimeUtil_DateTime from;
      unsigned int n;
      TimeUtil_DateTime to;
   } cases[] = {
      {DT(2023, 12, 31, 10, 20, 30), 1, DT(2024, 1, 1, 10, 20, 30)},
      {DT(2024, 2, 28), 1, DT(2024, 2, 29)},
      {DT(2023, 2, 28), 1, DT(2023, 3, 1)},
      {DT(2024, 1, 31), 30, DT(2024, 3, 1)},
      {DT(2024, 1, 1), 366, DT(2025, 1, 1)},
      {DT(2024, 5, 5), 0, DT(2024, 5, 5)},
   };
   for (const Case &c : cases) {
      TimeUtil_DateTime t = c.from;
      TimeUtil_DaysAdd(&t, c.n);
      EXPECT_EQ(Str(t), Str(c.to)) << Str(c.from) << " + " << c.n;
   }
}

TEST(TimeUtil, DaysSubtractInvertsDaysAdd)
{
   const TimeUtil_DateTime starts[] = {DT(2024, 3, 1, 8, 0, 0), DT(2000, 1, 1),
                                       DT(2023, 12, 31), DT(1999, 2, 28), DT(2024, 2, 29)};
   const unsigned int counts[] = {0, 1, 2, 28, 29, 30, 31, 59, 60, 365, 366, 1000, 10000};
   for (const TimeUtil_DateTime &start : starts) {
      for (unsigned int n : counts) {
         TimeUtil_DateTime later = start;
         TimeUtil_DaysAdd(&later, n);
         TimeUtil_DateTime back = later;
         ASSERT_TRUE(TimeUtil_DaysSubtract(&back, n)) << Str(later) << " - " << n;
         EXPECT_EQ(Str(back), Str(start)) << Str(later) << " - " << n;
         EXPECT_EQ(TimeUtil_DeltaDays(&start, &later), (int)n);
         EXPECT_EQ(TimeUtil_DeltaDays(&later, &start), -(int)n);
      }
   }
   TimeUtil_DateTime early = DT(1, 1, 5);
   EXPECT_FALSE(TimeUtil_DaysSubtract(&early, 400));
   EXPECT_EQ(Str(early), Str(DT(1, 1, 5)));
}

TEST(TimeUtil, DeltaDaysIgnoresTimeOfDay)
{
   TimeUtil_DateTime a = DT(2024, 3, 1, 23, 59, 59);
   TimeUtil_DateTime b = DT(2024, 2, 28, 0, 0, 1);
   EXPECT_EQ(TimeUtil_DeltaDays(&a, &b), -2);
   TimeUtil_DateTime c = DT(2024, 3, 1, 0, 0, 0);
   EXPECT_EQ(TimeUtil_DeltaDays(&a, &c), 0);
}

TEST(TimeUtil, DaysLeft)
{
   TimeUtil_DateTime now;
   TimeUtil_GetCurrentDateTime(true, &now);
   TimeUtil_DateTime t = now;
   TimeUtil_Date today = {t.year, t.month, t.day};
   EXPECT_EQ(TimeUtil_DaysLeft(&today), 0u);
   TimeUtil_DaysSubtract(&t, 1);
   TimeUtil_Date yesterday = {t.year, t.month, t.day};
   EXPECT_EQ(TimeUtil_DaysLeft(&yesterday), 0u);
   t = now;
   TimeUtil_DaysAdd(&t, 10);
   TimeUtil_Date inTen = {t.year, t.month, t.day};
   EXPECT_EQ(TimeUtil_DaysLeft(&inTen), 10u);
   TimeUtil_Date far = {now.year + 100, 1, 1};
   EXPECT_EQ(TimeUtil_DaysLeft(&far), 4097u);
}

TEST(TimeUtil, Ordering)
{
   TimeUtil_DateTime a = DT(2024, 1, 1, 10, 0, 0);
   TimeUtil_DateTime b = DT(2024, 1, 1, 10, 0, 1);
   EXPECT_TRUE(TimeUtil_DateTimeLess(&a, &b));
   EXPECT_FALSE(TimeUtil_DateTimeLess(&b, &a));
   EXPECT_FALSE(TimeUtil_DateTimeLess(&a, &a));

   TimeUtil_OptionalDate x = {1, 2024, 1, 1};
   TimeUtil_OptionalDate y = {1, 2024, 1, 2};
   TimeUtil_OptionalDate none = {0, 0, 0, 0};
   EXPECT_TRUE(TimeUtil_OptionalDateLess(&x, &y));
   EXPECT_FALSE(TimeUtil_OptionalDateLess(&y, &x));
   EXPECT_TRUE(TimeUtil_OptionalDateLess(&x, &none));
   EXPECT_FALSE(TimeUtil_OptionalDateLess(&none, &x));
   EXPECT_FALSE(TimeUtil_OptionalDateLess(&none, &none));
   TimeUtil_ClearOptionalDate(&x);
   EXPECT_EQ(x.present, 0);
}

TEST(TimeUtil, MakeTime)
{
   TimeUtil_DateTime t = DT(2024, 2, 29, 12, 34, 56);
   EXPECT_EQ(TimeUtil_MakeTimeUtc(&t), 1709210096);
   TimeUtil_DateTime epoch = DT(1970, 1, 1);
   EXPECT_EQ(TimeUtil_MakeTimeUtc(&epoch), 0);
   TimeUtil_DateTime before = DT(1969, 12, 31, 23, 59, 59);
   EXPECT_EQ(TimeUtil_MakeTimeUtc(&before), -1);
   TimeUtil_DateTime jan = DT(1969, 1, 1);
   EXPECT_EQ(TimeUtil_MakeTimeUtc(&jan), -1);

   TzGuard tz("UTC0");
   EXPECT_EQ(TimeUtil_MakeTime(&t), 1709210096);

   TimeUtil_DateTime utcNow, localNow;
   TimeUtil_GetCurrentDateTime(false, &utcNow);
   TimeUtil_GetCurrentDateTime(true, &localNow);
   EXPECT_LE(std::abs(TimeUtil_DeltaDays(&utcNow, &localNow)), 1);
   int64_t sec, usec;
   TimeUtil_GetTimeOfDay(&sec, &usec);
   EXPECT_NEAR((double)sec, (double)time(nullptr), 2.0);
   EXPECT_LT(usec, 1000000);
}

TEST(TimeUtil, GetTimeFormat)
{
   TzGuard tz("UTC0");
   char *s = TimeUtil_GetTimeFormat(1709210096, true, true);
   ASSERT_NE(s, nullptr);
   EXPECT_STREQ(s, "Thu Feb 29 12:34:56 2024");
   free(s);
}

TEST(TimeUtil, NtTime)
{
   struct timespec ts;
   EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&ts, 116444736000000000ULL), 0);
   EXPECT_EQ(ts.tv_sec, 0);
   EXPECT_EQ(ts.tv_nsec, 0);
   ts.tv_sec = 5;
   ts.tv_nsec = 5;
   EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&ts, 116444736000000000ULL - 1), -1);
   EXPECT_EQ(ts.tv_sec, 0);
   EXPECT_EQ(ts.tv_nsec, 0);
   EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&ts, 116444736010000001ULL), 0);
   EXPECT_EQ(ts.tv_sec, 1);
   EXPECT_EQ(ts.tv_nsec, 100);

   struct timespec in = {1, 150};
   EXPECT_EQ(TimeUtil_UnixTimeToNtTime(in), 116444736010000001ULL);
   struct timespec now = {1709210096, 123456700};
   EXPECT_EQ(TimeUtil_NtTimeToUnixTime(&ts, TimeUtil_UnixTimeToNtTime(now)), 0);
   EXPECT_EQ(ts.tv_sec, now.tv_sec);
   EXPECT_EQ(ts.tv_nsec, now.tv_nsec);
}

TEST(TimeUtil, WindowsZoneTable)
{
   struct Case {
      int offset;
      int index;
      const char *name;
   } cases[] = {
      {-720, 0, "Dateline Standard Time"}, {-420, 10, "Mountain Standard Time"},
      {0, 85, "GMT Standard Time"},        {60, 110, "W. Europe Standard Time"},
      {240, 145, "Russian Standard Time"}, {330, 190, "India Standard Time"},
      {345, 193, "Nepal Standard Time"},   {780, 1, "Samoa Standard Time"},
      {15, -1, nullptr},
   };
   for (const Case &c : cases) {
      const char *name = "x";
      EXPECT_EQ(TimeUtilWindowsZoneForOffset(c.offset, &name), c.index) << c.offset;
      if (c.name == nullptr) {
         EXPECT_EQ(name, nullptr);
      } else {
         EXPECT_STREQ(name, c.name);
      }
   }
}

TEST(TimeUtil, LocalWindowsZone)
{
   struct Case {
      const char *tz;
      int index;
      const char *name;
   } cases[] = {
      {"UTC0", 85, "GMT Standard Time"},
      {"XXX-1", 110, "W. Europe Standard Time"},
      /* Daylight saving all year: the standard offset (+60) still picks the row. */
      {"XXX-1YYY,0/0,J365/25", 110, "W. Europe Standard Time"},
      {"XXX+5:30", -1, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.tz);
      TzGuard tz(c.tz);
      char *name = nullptr;
      EXPECT_EQ(TimeUtil_GetLocalWindowsTimeZoneIndexAndName(&name), c.index);
      if (c.name == nullptr) {
         EXPECT_EQ(name, nullptr);
      } else {
         EXPECT_STREQ(name, c.name);
      }
      free(name);
   }
}

} // namespace
