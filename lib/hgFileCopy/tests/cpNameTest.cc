/*
 * CPName conversions and escaping.
 */
#include <string.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hgFileCopy/cpName.h"

namespace {

// Checks the conversions between paths and NUL-separated names, the escaping of names, and their
// form for logs, mostly from tables of input and expected output. Names hold NULs that a plain
// string comparison would stop at, so Shown copies the given length and turns each NUL into '|'. A
// negative length, which the conversions return for refusal, becomes an empty string.
std::string Shown(const char *buf, int len)
{
   std::string s(buf, len > 0 ? (size_t)len : 0);
   for (char &c : s) {
      if (c == '\0') {
         c = '|';
      }
   }
   return s;
}

TEST(CPNameTest, GuestPathsBecomeRootedNames)
{
   struct Case {
      const char *path;
      bool windows;
      const char *expect;   /* "|" for NUL; nullptr: refused */
   } cases[] = {
      {"/", false, "root|"},
      {"/tmp/x", false, "root|tmp|x"},
      {"//a///b/", false, "root|a|b"},
      {"tmp/x", false, nullptr},
      {"C:\\Users\\x", true, "root|drive|C|Users|x"},
      {"\\\\srv\\share\\dir", true, "root|unc|srv|share|dir"},
      {"\\\\srv", true, nullptr},
      {"\\\\srv\\share", true, nullptr},
      {"C:x", true, nullptr},
      {"/tmp", true, nullptr},
      {"/a/b!%c", false, "root|a|b/c"},
   };
   for (const Case &c : cases) {
      char buf[CPNAME_BUFFER_SIZE];
      // The returned length is what Shown prints, so it includes the NUL after a bare root
      // ("root|", 5 bytes), while longer names end without one. The last row also shows an escaped
      // "!%" coming back as a slash inside a component.
      int len = HGFileCopyRemotePathToCPName(c.path, buf, c.windows);
      if (c.expect == nullptr) {
         EXPECT_LT(len, 0) << c.path;
      } else {
         EXPECT_EQ(Shown(buf, len), c.expect) << c.path;
      }
   }
   char buf[16];
   // The result is "a", a NUL and "b", hence 3. The next path has 16 characters for 16 bytes and
   // is refused, as nothing would be left for a terminator.
   EXPECT_EQ(CPName_FromPosixPath("//a///b/", sizeof buf, buf), 3);
   EXPECT_EQ(CPName_FromPosixPath("abcdefghijklmnop", sizeof buf, buf), -1);
}

TEST(CPNameTest, EscapingRoundTrips)
{
   // An empty escaped string stands for a name that needs no escaping, for which the size reported
   // is 0.
   struct Case {
      const char *in;
      const char *escaped;
   } cases[] = {
      {"a/b", "a!%b"},
      {"x!%", "x!]%"},
      {"x!]%", "x!]]%"},
      {"plain", ""},
      {"%a", ""},
      {"]%", ""},
   };
   for (const Case &c : cases) {
      size_t n = strlen(c.in);
      int size = SharefsEscape_GetSize(c.in, n);
      EXPECT_EQ(size, (int)strlen(c.escaped)) << c.in;
      if (size == 0) {
         continue;
      }
      char buf[64];
      int len = SharefsEscape_Apply(c.in, n, sizeof buf, buf);
      // Stop here on a mismatch, because len is used as the buffer length below.
      ASSERT_EQ(len, size) << c.in;
      EXPECT_EQ(std::string(buf, (size_t)len), c.escaped);
      // Restoring works in place and returns the shorter length: the 4 bytes of "a!%b" go back to
      // the 3 of "a/b".
      int back = SharefsEscape_Restore(buf, (size_t)len);
      EXPECT_EQ(std::string(buf, (size_t)back), c.in);
   }
   /* Component by component, and a final NUL is not part of the name. */
   const char two[] = "a/b\0c/d";
   char buf[32];
   int len = SharefsEscape_Apply(two, sizeof two, sizeof buf, buf);
   EXPECT_EQ(Shown(buf, len), "a!%b|c!%d");
   EXPECT_EQ(SharefsEscape_GetSize("\0\0", 2), 0);
   // The escaped form takes 4 bytes, and a buffer of exactly 4 is still refused.
   EXPECT_EQ(SharefsEscape_Apply("a/b", 3, 4, buf), -1);
}

TEST(CPNameTest, ComponentsAndConversionToHostPaths)
{
   const char name[] = "ab\0c";
   const char *next;
   // The end at name + 4 leaves out the literal's own terminator; next lands after the separator,
   // on "c".
   EXPECT_EQ(CPName_GetComponent(name, name + 4, &next), 2);
   EXPECT_EQ(next, name + 3);
   EXPECT_EQ(CPName_GetComponent(name + 3, name + 4, &next), 1);
   EXPECT_EQ(CPName_GetComponent(name, name + 5, &next), 2);   /* stops at the NUL */
   const char trailing[] = "ab\0\0";
   // An empty component is an error both right behind the component being read and at the start of
   // the range.
   EXPECT_EQ(CPName_GetComponent(trailing, trailing + 4, &next), -1);
   EXPECT_EQ(CPName_GetComponent(trailing + 2, trailing + 4, &next), -1);

   char out[64];
   EXPECT_EQ(CPName_ToPosixPath("a\0b/c", 5, sizeof out, out), 0);
   EXPECT_STREQ(out, "/a/b!%c");
   EXPECT_EQ(CPName_ToPosixPath("a\0..", 4, sizeof out, out), -1);
   // "/abc" and its terminator need 5 bytes, so 4 fail and 5 are enough.
   EXPECT_EQ(CPName_ToPosixPath("abc", 3, 4, out), -1);
   EXPECT_EQ(CPName_ToPosixPath("abc", 3, 5, out), 0);

   const char *in = "root\0x";
   size_t size = 6;
   size_t room = sizeof out;
   char *o = out;
   EXPECT_EQ(CPName_ConvertFromRoot(&in, &size, &room, &o), 0);
   EXPECT_STREQ(out, "/root");
   // "root" and its NUL use up 5 of the 6 bytes, leaving the "x".
   EXPECT_EQ(size, 1u);
}

TEST(CPNameTest, LogStringsOfTwoThreadsStayApart)
{
   auto body = [](char c, bool *ok) {
      // 100 characters stay below the length at which log strings are cut, so the whole name can
      // be compared. Each thread writes its own result flag.
      std::string name(100, c);
      for (int i = 0; i < 2000; i++) {
         const char *shown = CPNameToLogString(name.data(), name.size());
         *ok = *ok && name == shown;
      }
   };
   bool okA = true;
   bool okB = true;
   std::thread a(body, 'a', &okA);
   std::thread b(body, 'b', &okB);
   a.join();
   b.join();
   EXPECT_TRUE(okA);
   EXPECT_TRUE(okB);
}

TEST(CPNameTest, LogStringAndLastComponent)
{
   std::string longName(200, 'n');
   std::string shown = CPNameToLogString(longName.data(), longName.size());
   // 200 characters are cut to 124 and three dots are added, 127 in all.
   EXPECT_EQ(shown, std::string(124, 'n') + "...");
   EXPECT_STREQ(CPNameToLogString("a\0b", 3), "a|b");
   const char name[] = "root\0home\0a.txt";
   // The length leaves out the literal's terminator; otherwise that NUL would be the last
   // separator found and last + 1 would lie past the array.
   const char *last = CPNameFindLast(name, sizeof name - 1, '\0');
   ASSERT_NE(last, nullptr);
   EXPECT_STREQ(last + 1, "a.txt");
   EXPECT_EQ(CPNameFindLast("abc", 3, '\0'), nullptr);
}

} // namespace
