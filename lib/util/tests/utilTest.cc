/*
 * Small utilities: throttling, hex dumps, version comparison, the getopt
 * front end, sibling paths, the lock's decimal hash and Lamport callback.
 */
#include "util/util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <getopt.h>
#include <string>
#include <vector>

#include "file/fileLock.h"

namespace {

TEST(Util, ThrottleCount)
{
   const uint32_t yes[] = {0, 1, 99, 100, 200, 9900, 10000, 20000, 990000, 1000000, 3000000};
   const uint32_t no[] = {101, 150, 10100, 10001, 1000001, 1010000, 4294967295u};
   for (uint32_t c : yes) {
      EXPECT_TRUE(Util_ThrottleCount(c)) << c;
   }
   for (uint32_t c : no) {
      EXPECT_FALSE(Util_ThrottleCount(c)) << c;
   }
}

TEST(Util, HexEncode)
{
   const unsigned char bytes[] = {0x0A, 0xFF};
   struct Case {
      size_t size;
      char separator;
      bool all;
      const char *text;
   } cases[] = {
      {6, ':', true, "0A:FF"}, {5, ':', false, "0A"}, {5, '\0', true, "0AFF"},
      {4, '\0', false, "0A"},  {1, '\0', false, ""},  {2, ':', false, ""},
   };
   for (const Case &c : cases) {
      char buf[16];
      memset(buf, 'z', sizeof buf);
      EXPECT_EQ(Util_HexEncode(buf, c.size, bytes, sizeof bytes, c.separator), c.all);
      EXPECT_STREQ(buf, c.text) << c.size << " " << (int)c.separator;
   }
   char untouched[4] = "abc";
   EXPECT_FALSE(Util_HexEncode(untouched, 0, bytes, sizeof bytes, 0));
   EXPECT_STREQ(untouched, "abc");

   char spaced[16];
   const unsigned char three[] = {0x00, 0x12, 0xab};
   EXPECT_TRUE(Util_HexEncodeSpaced(spaced, sizeof spaced, three, sizeof three));
   EXPECT_STREQ(spaced, "00 12 AB");
}

TEST(Util, CompareVersionStrings)
{
   struct Case {
      const char *a;
      const char *b;
      int result;
   } cases[] = {
      {"1.2", "1.2.0.0.0", 0}, {"1.10", "1.9", 1}, {"1.9", "1.10", -1},
      {"abc", "1", 0},         {"", "1", 0},       {"2", "abc", 1},
      {"1.2.3.4.5", "1.2.3.4.6", -1}, {"1.2.3.4.5.9", "1.2.3.4.5.1", 0},
      {"-1", "0", -1},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Util_CompareVersionStrings(c.a, c.b), c.result) << c.a << " vs " << c.b;
   }
}

TEST(Util, GetOptShortString)
{
   int flag = 0;
   const UtilOption opts[] = {
      {"verbose", UTIL_NO_ARGUMENT, nullptr, 'v'},
      {"file", UTIL_REQUIRED_ARGUMENT, nullptr, 'f'},
      {"level", UTIL_OPTIONAL_ARGUMENT, nullptr, 'l'},
      {"long-only", UTIL_NO_ARGUMENT, &flag, 1000},
      {nullptr, UTIL_REQUIRED_ARGUMENT, nullptr, 'x'},   /* short only */
      {nullptr, 0, nullptr, 0},
   };
   struct Case {
      int mode;
      bool silent;
      const char *text;
   } cases[] = {
      {UTIL_GETOPT_STOP, true, "+:vf:l::x:"},
      {UTIL_GETOPT_IN_ORDER, false, "-vf:l::x:"},
      {UTIL_GETOPT_PERMUTE, false, "vf:l::x:"},
   };
   for (const Case &c : cases) {
      char *s = UtilGetOptShortString(opts, c.mode, c.silent);
      EXPECT_STREQ(s, c.text);
      free(s);
   }
   const UtilOption two[] = {
      {"verbose", UTIL_NO_ARGUMENT, nullptr, 'v'},
      {"file", UTIL_REQUIRED_ARGUMENT, nullptr, 'f'},
      {nullptr, 0, nullptr, 0},
   };
   char *s = UtilGetOptShortString(two, UTIL_GETOPT_STOP, true);
   EXPECT_STREQ(s, "+:vf:");
   free(s);
}

TEST(Util, GetOptParses)
{
   int longOnly = 0;
   const UtilOption opts[] = {
      {"verbose", UTIL_NO_ARGUMENT, nullptr, 'v'},
      {"file", UTIL_REQUIRED_ARGUMENT, nullptr, 'f'},
      {"long-only", UTIL_NO_ARGUMENT, &longOnly, 7},
      {nullptr, 0, nullptr, 0},
   };
   std::vector<std::string> args = {"prog", "-v", "--file", "a.tqx", "--long-only", "-f",
                                    "b", "rest", "-v"};
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   int argc = (int)args.size();

   optind = 0;   /* full reset of getopt's state */
   std::vector<std::string> seen;
   int c;
   while ((c = Util_GetOpt(argc, argv.data(), opts, UTIL_GETOPT_STOP, true)) != -1) {
      seen.push_back(std::string(1, (char)c) + (c == 'f' ? std::string("=") + optarg : ""));
   }
   EXPECT_EQ(seen, (std::vector<std::string>{"v", "f=a.tqx", std::string(1, '\0'), "f=b"}));
   EXPECT_EQ(longOnly, 7);
   EXPECT_STREQ(argv[optind], "rest");   /* mode "stop" ends at the first operand */

   /* Silent mode reports a missing argument as ':' and prints nothing. */
   std::vector<std::string> bad = {"prog", "-f"};
   std::vector<char *> badv = {bad[0].data(), bad[1].data(), nullptr};
   optind = 0;
   EXPECT_EQ(Util_GetOpt(2, badv.data(), opts, UTIL_GETOPT_PERMUTE, true), ':');
   optind = 0;
}

TEST(Util, SiblingPath)
{
   struct Case {
      const char *path;
      const char *name;
      const char *extension;
      const char *result;
   } cases[] = {
      {"/a/b/disk.img", nullptr, "lck", "/a/b/disk.lck"},
      {"/a/b/disk.img", "x", "log", "/a/b/x.log"},
      {"/a/b/disk.img", "/c/x", nullptr, "/c/x"},
      {"disk.img", nullptr, "lck", "disk.lck"},
      {"./disk.img", "x", nullptr, "x"},
      {"/a/b/noext", nullptr, "lck", "/a/b/noext.lck"},
      {"/a/b.d/noext", nullptr, "lck", "/a/b.d/noext.lck"},
      {"/a/b/x.tar.gz", nullptr, "lck", "/a/b/x.tar.lck"},
      /* Under the root the sibling stays under the root. */
      {"/disk.img", nullptr, "lck", "/disk.lck"},
      {"/disk.img", "x", "log", "/x.log"},
   };
   for (const Case &c : cases) {
      char *s = Util_SiblingPath(c.path, c.name, c.extension);
      ASSERT_NE(s, nullptr) << c.path;
      EXPECT_STREQ(s, c.result) << c.path;
      free(s);
   }
   EXPECT_EQ(Util_SiblingPath(nullptr, "x", "y"), nullptr);
   EXPECT_EQ(Util_SiblingPath("/a/b", nullptr, nullptr), nullptr);
}

TEST(Util, HashStringDecimal)
{
   struct Case {
      const char *text;
      const char *hash;
   } cases[] = {
      {"", "5381"},
      {"a", "177670"},
      /* Bytes count as signed: 0xC3 is -61. */
      {"\xc3", "177512"},
   };
   for (const Case &c : cases) {
      char *h = Util_HashStringDecimal(c.text);
      EXPECT_STREQ(h, c.hash);
      free(h);
   }
   uint32_t expect = 5381;
   const char *path = "/vmfs/volumes/datastore1/vm/vm.tqx.lck";
   for (const char *p = path; *p != '\0'; p++) {
      expect = expect * 33 + (uint32_t)(int32_t)(signed char)*p;
   }
   char *h = Util_HashStringDecimal(path);
   EXPECT_EQ(std::string(h), std::to_string(expect));
   free(h);
}

TEST(Util, CompareUint64SortsAscending)
{
   std::vector<uint64_t> v = {5, UINT64_MAX, 0, 1ULL << 63, 5, 42};
   qsort(v.data(), v.size(), sizeof v[0], Util_CompareUint64);
   EXPECT_EQ(v, (std::vector<uint64_t>{0, 5, 5, 42, 1ULL << 63, UINT64_MAX}));
}

TEST(Util, LamportNumberCallback)
{
   FileLockValues mine = {};
   FileLockValues member = {};
   mine.lamportNumber = 10;
   member.lamportNumber = 7;
   EXPECT_EQ(FileLockMaxNumberCallback("/x.lck", "M00001.lck", &member, &mine), 0);
   EXPECT_EQ(mine.lamportNumber, 10u);
   member.lamportNumber = 4000000000u;
   EXPECT_EQ(FileLockMaxNumberCallback("/x.lck", "M00001.lck", &member, &mine), 0);
   EXPECT_EQ(mine.lamportNumber, 4000000000u);
}

TEST(Util, ExitAndRoot)
{
   EXPECT_EQ(Util_IsRootUser(), geteuid() == 0);
   EXPECT_EXIT(Util_Exit(3), ::testing::ExitedWithCode(3), "");
   EXPECT_EXIT(Util_ExitImmediately(4), ::testing::ExitedWithCode(4), "");
}

TEST(Util, Dlopen)
{
   void *h = Posix_Dlopen("libm.so.6", RTLD_NOW);
   ASSERT_NE(h, nullptr) << dlerror();
   dlclose(h);
   EXPECT_EQ(Posix_Dlopen("/nonexistent/libnothing.so", RTLD_NOW), nullptr);
}

} // namespace

#include "system/idLinux.h"

TEST(IdSetUGid, LeavesNoMarkerForChildren)
{
   EXPECT_FALSE(Id_IsSetUGid());
   EXPECT_EQ(getenv("NRV_SETUGID_TEST"), nullptr);
}
