/*
 * Product state: defaults, the once-only fields, derived texts and the
 * "key=value;" text form.  The identity is process-wide and set once, so each
 * scenario runs in a child of its own.
 */
#include "productState/productState.h"
#include "productState/productVersion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/* Runs body in a child; the test fails when an expectation there failed. */
void InChild(const std::function<void()> &body)
{
   // A failed expectation is recorded in the child's own memory, which the parent never sees, so
   // it travels out as exit code 1 and misses the expected 0. _exit ends the child without running
   // exit handlers copied from the parent.
   EXPECT_EXIT(
      {
         body();
         _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string Serialized(ProductStateSerializationFlags flags)
{
   char *s = ProductState_Serialize(flags);
   // The std::string copy lets the module's text be freed here, so a failing comparison in a test
   // leaks nothing.
   std::string out = s;
   free(s);
   return out;
}

TEST(ProductState, Defaults)
{
   InChild([] {
      EXPECT_EQ(ProductState_GetProduct(), 1u);
      EXPECT_TRUE(ProductState_IsProduct(1));
      // The mask is tested by its bits: the default 1 shares none with 4.
      EXPECT_FALSE(ProductState_IsProduct(4));
      EXPECT_STREQ(ProductState_GetName(), "Norvane Halbren");
      EXPECT_STREQ(ProductState_GetVersion(), PRODUCTSTATE_BUILD_VERSION);
      EXPECT_EQ(ProductState_GetBuildNumber(), (unsigned int)PRODUCTSTATE_BUILD_NUMBER);
      EXPECT_EQ(ProductState_GetCapabilities(), 0u);
      EXPECT_STREQ(ProductState_GetBundleIdentifier(), "");
      EXPECT_STREQ(ProductState_GetCompilationOption(), "Release");
      EXPECT_STREQ(ProductState_GetAltName(), "Norvane Halbren");
      EXPECT_STREQ(ProductState_GetRegistryPath(), "SOFTWARE\\Norvane, Inc.\\Norvane Halbren");
      // The starting 99 and null pointer differ from the expected answers, so a getter that left
      // its outputs alone would fail.
      Product secondary = 99;
      const char *version = nullptr;
      ProductState_GetSecondary(&secondary, &version);
      EXPECT_EQ(secondary, 0u);
      EXPECT_STREQ(version, PRODUCTSTATE_BUILD_VERSION);
      // A selected number is written even when it is 0, while selecting no field yields an empty
      // text and not NULL.
      EXPECT_EQ(Serialized(PRODUCTSTATE_FLAG_CAPABILITIES), "capabilities=0;");
      EXPECT_EQ(Serialized(PRODUCTSTATE_FLAG_NONE), "");
   });
}

TEST(ProductState, BuildNumberStrings)
{
   // Build 0 becomes five zeros, yet 123 is not padded to five digits, so the format is not a
   // plain "%05u". The seven digits of 1234567 show that nothing is cut.
   struct Case {
      unsigned int build;
      const char *text;
   } cases[] = {{0, "build-00000"}, {123, "build-123"}, {1234567, "build-1234567"}};
   for (const Case &c : cases) {
      InChild([&c] {
         ProductState_Set(1, "tolvik", "0.1", c.build, 0, nullptr);
         EXPECT_STREQ(ProductState_GetBuildNumberString(), c.text);
         EXPECT_EQ(std::string(ProductState_GetFullVersion()), std::string("0.1 ") + c.text);
         /* Computed once: the same text every time. */
         EXPECT_EQ(ProductState_GetFullVersion(), ProductState_GetFullVersion());
      });
   }
}

TEST(ProductState, VersionNumbers)
{
   // A missing third number reads as 0, a text without numbers gives 0 for all three, and the
   // development text takes the numbers of the build-time version.
   struct Case {
      const char *version;
      unsigned int major, minor, patch;
   } cases[] = {
      {"10.2", 10, 2, 0},
      {"1.2.3", 1, 2, 3},
      {"beta", 0, 0, 0},
      {"e.x.p", PRODUCTSTATE_BUILD_VERSION_MAJOR, PRODUCTSTATE_BUILD_VERSION_MINOR,
       PRODUCTSTATE_BUILD_VERSION_PATCH},
   };
   for (const Case &c : cases) {
      InChild([&c] {
         ProductState_Set(1, "x", c.version, 1, 0, nullptr);
         unsigned int major = 99, minor = 99, patch = 99;
         ProductState_GetVersionNumbers(&major, &minor, &patch);
         EXPECT_EQ(major, c.major) << c.version;
         EXPECT_EQ(minor, c.minor) << c.version;
         EXPECT_EQ(patch, c.patch) << c.version;
         // A caller may pass NULL for numbers it does not want; the check here is that the call
         // returns.
         ProductState_GetVersionNumbers(nullptr, nullptr, nullptr);
      });
   }
}

TEST(ProductState, SetRunsOnceAndFieldsAreWrittenOnce)
{
   InChild([] {
      // The name is taken before ProductState_Set runs, so Set has to skip that one field and
      // still fill in the others.
      ProductState_SetName("first");
      ProductState_Set(0x10, "second", "2.0", 77, 0x300, "org.example");
      EXPECT_STREQ(ProductState_GetName(), "first");   /* written before: kept */
      EXPECT_EQ(ProductState_GetProduct(), 0x10u);
      EXPECT_STREQ(ProductState_GetVersion(), "2.0");
      EXPECT_EQ(ProductState_GetBuildNumber(), 77u);
      EXPECT_EQ(ProductState_GetCapabilities(), 0x300u);
      EXPECT_STREQ(ProductState_GetBundleIdentifier(), "org.example");

      ProductState_Set(0x20, "third", "3.0", 88, 1, "other");
      // The product was already written by the first Set, so the single-field setter loses as
      // well.
      ProductState_SetProduct(0x40);
      EXPECT_EQ(ProductState_GetProduct(), 0x10u);
      EXPECT_STREQ(ProductState_GetVersion(), "2.0");
      EXPECT_EQ(ProductState_GetBuildNumber(), 77u);

      /* Parsing after the identity was set reports its fields, changes nothing. */
      EXPECT_EQ(ProductState_Deserialize("product=4;name=z;"),
                PRODUCTSTATE_FLAG_PRODUCT | PRODUCTSTATE_FLAG_NAME);
      EXPECT_EQ(ProductState_GetProduct(), 0x10u);
      EXPECT_STREQ(ProductState_GetName(), "first");

      ProductState_SetAltName("alt");
      ProductState_SetAltName("alt2");
      EXPECT_STREQ(ProductState_GetAltName(), "alt");
      ProductState_SetSecondary(4, "9.9");
      Product secondary = 0;
      const char *version = nullptr;
      ProductState_GetSecondary(&secondary, &version);
      EXPECT_EQ(secondary, 4u);
      EXPECT_STREQ(version, "9.9");
   });
}

TEST(ProductState, ProductMaskZeroMeansDefault)
{
   InChild([] {
      // A stored 0 counts as not written: it reads as the default 1 and leaves the field open,
      // which is why the 2 below still gets in.
      ProductState_SetProduct(0);
      EXPECT_EQ(ProductState_GetProduct(), 1u);
      ProductState_SetProduct(2);
      EXPECT_EQ(ProductState_GetProduct(), 2u);
      // 0x46 is binary 0100 0110 and contains bit 2; 0x45 is 0100 0101 and does not. One shared
      // bit is enough.
      EXPECT_TRUE(ProductState_IsProduct(0x46));
      EXPECT_FALSE(ProductState_IsProduct(0x45));
   });
}

TEST(ProductState, Serialize)
{
   InChild([] {
      // The semicolon ends a field and '#' starts an escape, so both must be escaped inside a
      // value: ';' becomes #3B and '#' becomes #23, which turns "id#1" into "id#231".
      ProductState_Set(1, "a;b", "1.0", 5, 12345678901234ULL, "id#1");
      EXPECT_EQ(Serialized((ProductStateSerializationFlags)0x07),
                "product=1;name=a#3Bb;version=1.0;");
      EXPECT_EQ(Serialized((ProductStateSerializationFlags)0xFF),
                "product=1;name=a#3Bb;version=1.0;buildnumber=5;capabilities=12345678901234;"
                "bundleidentifier=id#231;");
      // Bits 0x20 and 0x40 belong to no field. They add nothing here, nor in the 0xFF call above.
      EXPECT_EQ(Serialized((ProductStateSerializationFlags)0x60), "");
   });
}

TEST(ProductState, Deserialize)
{
   InChild([] {
      // Numbers may be hexadecimal with 0x, so 0x10 reads as 16, and the fields may come in any
      // order.
      EXPECT_EQ(ProductState_Deserialize("name=x#3By;product=0x10;"),
                PRODUCTSTATE_FLAG_NAME | PRODUCTSTATE_FLAG_PRODUCT);
      EXPECT_STREQ(ProductState_GetName(), "x;y");
      EXPECT_EQ(ProductState_GetProduct(), 16u);
      EXPECT_STREQ(ProductState_GetVersion(), PRODUCTSTATE_BUILD_VERSION);
   });
   // A key without '=' carries no value, so no flag is reported for it.
   InChild([] { EXPECT_EQ(ProductState_Deserialize("name;"), 0); });
   InChild([] {
      /* Bad numbers and empty values are skipped; unknown keys ignored; the
       * last of a repeated key wins; the key is case-sensitive. */
      EXPECT_EQ(ProductState_Deserialize(";;product=12x;buildnumber=;Name=q;version=1.0;"
                                         "version=2.0#2e1;capabilities=-1;bogus=1;"
                                         "bundleidentifier=b#3b#4;"),
                PRODUCTSTATE_FLAG_VERSION | PRODUCTSTATE_FLAG_CAPABILITIES |
                   PRODUCTSTATE_FLAG_BUNDLEIDENTIFIER);
      // "12x" has a trailing letter and is rejected as a whole, not read as 12.
      EXPECT_EQ(ProductState_GetProduct(), 1u);
      EXPECT_STREQ(ProductState_GetName(), "Norvane Halbren");
      // Escapes accept lower-case hex digits: #2e is '.', so "2.0#2e1" reads as 2.0.1.
      EXPECT_STREQ(ProductState_GetVersion(), "2.0.1");
      // A minus sign is accepted and wraps around in 64 bits, so -1 sets all the bits.
      EXPECT_EQ(ProductState_GetCapabilities(), UINT64_MAX);
      // "#3b" decodes to ';', but "#4" lacks its second digit and stays as it stands.
      EXPECT_STREQ(ProductState_GetBundleIdentifier(), "b;#4");
   });
}

TEST(ProductState, RoundTripToAChild)
{
   InChild([] {
      ProductState_Set(0x8, "tolvik", "0.1", 4242, 0, "");
      // 0x0F selects product, name, version and build number, the four values compared in the
      // grandchild.
      char *s = ProductState_Serialize((ProductStateSerializationFlags)0x0F);
      std::string state = s;
      free(s);
      /* The grandchild stands for the VM process reading its command line. */
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         unsigned int flags = ProductState_Deserialize(state.c_str());
         bool good = flags == 0x0F && ProductState_GetProduct() == 0x8 &&
                     strcmp(ProductState_GetName(), "tolvik") == 0 &&
                     strcmp(ProductState_GetVersion(), "0.1") == 0 &&
                     ProductState_GetBuildNumber() == 4242;
         // The grandchild reports through its exit status, since an expectation failing there
         // would be lost with its memory.
         _exit(good ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // The exit code means something only after a normal exit, so WIFEXITED is tested first;
      // death by a signal also fails the test.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   });
}

} // namespace
