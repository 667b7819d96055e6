/*
 * Error-number texts (stable pointers, errno untouched, reverse look-up by
 * address) and the locale helpers, the latter over locales compiled into a
 * temporary directory so that the machine's own locale set does not matter.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/err.h"
#include "testsupport/testFiles.h"

// glibc keeps (and the leak checker reports) a small path list on every
// newlocale while LOCPATH is set; the locale tests set it, so they hide those
// allocations from the checker.  Weak: only sanitized builds have these.
extern "C" void __lsan_disable(void) __attribute__((weak));
extern "C" void __lsan_enable(void) __attribute__((weak));

namespace {

struct LocpathLeakHidden {
   LocpathLeakHidden()
   {
      if (__lsan_disable != nullptr) {
         __lsan_disable();
      }
   }
   ~LocpathLeakHidden()
   {
      if (__lsan_enable != nullptr) {
         __lsan_enable();
      }
   }
};

TEST(Err, SamePointerAndErrnoKept)
{
   errno = EPERM;
   const char *a = Err_Errno2String(ENOENT);
   EXPECT_EQ(EPERM, errno);
   const char *b = Err_Errno2String(ENOENT);
   EXPECT_EQ(EPERM, errno);
   EXPECT_EQ(a, b);
   EXPECT_STREQ(strerror(ENOENT), a);
   EXPECT_EQ(ENOENT, Err_String2Errno(a));
   std::string copy(a);
   EXPECT_EQ(-1, Err_String2Errno(copy.c_str()));
   EXPECT_EQ(-1, Err_String2Errno(nullptr));
   errno = EACCES;
   EXPECT_EQ(Err_Errno2String(EACCES), Err_ErrString());
   EXPECT_NE(nullptr, Err_Errno2String(123456));  // unknown numbers get a text too
}

TEST(Err, ConcurrentFirstUseAgreesOnOnePointer)
{
   std::vector<std::thread> threads;
   std::vector<const char *> got(8);
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] { got[t] = Err_Errno2String(EMLINK); });
   }
   for (std::thread &th : threads) {
      th.join();
   }
   for (const char *p : got) {
      EXPECT_EQ(got[0], p);
   }
}

TEST(Err, ExitFreesTheCachesAndTheyComeBack)
{
   const char *before = Err_Errno2String(EBUSY);
   ASSERT_NE(nullptr, before);
   Err_Exit();
   EXPECT_STREQ(strerror(EBUSY), Err_Errno2String(EBUSY));
}

// Compiles locales on demand into a private directory and points glibc at
// it, so the machine's own locale set does not matter.
class LocaleTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      char tmpl[] = "/tmp/coreLocaleXXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir_ = tmpl;
   }
   static void TearDownTestSuite()
   {
      testsupport::RemoveTree(dir_);
   }
   void SetUp() override
   {
      saved_ = setlocale(LC_ALL, nullptr);
      setenv("LOCPATH", dir_.c_str(), 1);
      unsetenv("LC_ALL");
      unsetenv("LC_MESSAGES");
      unsetenv("LC_NUMERIC");
   }
   void TearDown() override
   {
      unsetenv("LOCPATH");
      unsetenv("LANG");
      setlocale(LC_ALL, saved_.c_str());
   }
   // "de_DE.UTF-8": builds it unless it is there; FALSE when it cannot.
   static bool Need(const std::string &name)
   {
      size_t dot = name.find('.');
      std::string cmd = "test -d " + dir_ + "/" + name + " || localedef -i " +
                        name.substr(0, dot) + " -f " + name.substr(dot + 1) + " " + dir_ +
                        "/" + name + " >/dev/null 2>&1";
      return system(cmd.c_str()) == 0;
   }

   static std::string dir_;
   std::string saved_;
};

#define NEED_LOCALE(name)                                              \
   do {                                                                \
      if (!Need(name)) {                                               \
         GTEST_SKIP() << "localedef cannot build " << (name) << " here"; \
      }                                                                \
   } while (0)

std::string LocaleTest::dir_;

std::string Take(char *s)
{
   std::string out = s != nullptr ? s : "(null)";
   free(s);
   return out;
}

TEST_F(LocaleTest, EnvironmentLocaleWithoutChangingTheProcess)
{
   NEED_LOCALE("fr_FR.ISO-8859-1");
   setlocale(LC_ALL, "C");
   setenv("LANG", "fr_FR.ISO-8859-1", 1);
   EXPECT_EQ("fr_FR.ISO-8859-1", Take(Locale_GetCurrent(LC_MESSAGES)));
   EXPECT_STREQ("C", setlocale(LC_MESSAGES, nullptr));
   EXPECT_EQ("fr_FR.ISO-8859-1", Take(Locale_GetNumericLocale()));
   EXPECT_EQ("fr", Take(Locale_GetUserLanguage()));
   setenv("LANG", "C", 1);
   EXPECT_EQ("(null)", Take(Locale_GetCurrent(LC_MESSAGES)));
   EXPECT_EQ("(null)", Take(Locale_GetUserLanguage()));
}

TEST_F(LocaleTest, ProcessLocaleWinsAndNamesTheLanguage)
{
   NEED_LOCALE("fr_FR.ISO-8859-1");
   NEED_LOCALE("de_DE.UTF-8");
   setenv("LANG", "fr_FR.ISO-8859-1", 1);
   ASSERT_NE(nullptr, setlocale(LC_MESSAGES, "de_DE.UTF-8"));
   EXPECT_EQ("de_DE.UTF-8", Take(Locale_GetCurrent(LC_MESSAGES)));
   EXPECT_EQ("de", Take(Locale_GetUserLanguage()));
}

TEST_F(LocaleTest, LanguageTable)
{
   struct Case {
      const char *locale;
      const char *language;
   } cases[] = {{"es_MX.ISO-8859-1", "es"}, {"en_US.ISO-8859-1", "(null)"},
                {"pt_PT.ISO-8859-1", "(null)"}};
   for (const Case &c : cases) {
      NEED_LOCALE(c.locale);
      setenv("LANG", c.locale, 1);
      EXPECT_EQ(c.language, Take(Locale_GetUserLanguage())) << c.locale;
   }
}

TEST_F(LocaleTest, LocalErrorTextFallsBackToTheCachedText)
{
   NEED_LOCALE("de_DE.UTF-8");
   LocpathLeakHidden hidden;
   setenv("LANG", "de_DE.UTF-8", 1);
   char *text = Locale_Errno2LocalString(ENOENT);
   ASSERT_NE(nullptr, text);
   // The text of the environment's locale (German where the C library has
   // the catalogue), whatever the process locale is.
   locale_t de = newlocale(LC_MESSAGES_MASK, "de_DE.UTF-8", (locale_t)0);
   ASSERT_NE((locale_t)0, de);
   EXPECT_STREQ(strerror_l(ENOENT, de), text);
   freelocale(de);
   free(text);
   setenv("LANG", "xx_YY.UTF-8", 1);  // no such locale: the fallback copy
   text = Locale_Errno2LocalString(ENOENT);
   EXPECT_STREQ(Err_Errno2String(ENOENT), text);
   free(text);
}

}  // namespace
