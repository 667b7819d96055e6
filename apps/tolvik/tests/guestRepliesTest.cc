/*
 * The Guest module's texts: the query's uptime and size texts, the copy's
 * failure texts, the listing's times, the tools' property values; and a
 * guest command on a powered-off VM.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tarnMsg/tarnShared.h"
#include "core/base64.h"
#include "tolvik/guestReplies.h"
#include "tolvikTestUtil.h"

namespace {

TEST(GuestTextsTest, UptimeAndSizes)
{
   EXPECT_EQ(Guest::UptimeText(100), "0 days, 0 hours, 0 minutes, 1 seconds");
   EXPECT_EQ(Guest::UptimeText(99), "unknown");
   EXPECT_EQ(Guest::UptimeText((86400 + 2 * 3600 + 3 * 60 + 4) * 100LL),
             "1 days, 2 hours, 3 minutes, 4 seconds");
   EXPECT_EQ(Guest::SizeText(0), "0.00B");
   EXPECT_EQ(Guest::SizeText(1023), "1023.00B");
   EXPECT_EQ(Guest::SizeText(1536), "1.50KB");
   EXPECT_EQ(Guest::SizeText(1024ull * 1024 * 1024), "1.00GB");
   EXPECT_EQ(Guest::SizeText(UINT64_MAX), "16.00EB");
}

TEST(GuestTextsTest, CopyEndings)
{
   EXPECT_EQ(Guest::CopyFailureText(true, 0), "");
   EXPECT_EQ(Guest::CopyFailureText(false, 0), "Transport error during file copy.");
   EXPECT_EQ(Guest::CopyFailureText(false, 4), "File already exists.");
   EXPECT_EQ(Guest::CopyFailureText(false, 19), "Transport error.");
   EXPECT_EQ(Guest::CopyFailureText(false, 20), "File copy failed with status 20.");
}

TEST(GuestTextsTest, FileTimes)
{
   setenv("TZ", "UTC", 1);
   tzset();
   EXPECT_EQ(Guest::FileTimeToString(0), "Jan 01 00:00");
   EXPECT_EQ(Guest::FileTimeToString(86400 + 3600 + 60), "Jan 02 01:01");
   EXPECT_THROW(Guest::FileTimeToString(UINT64_MAX), std::runtime_error);
   EXPECT_THROW(Guest::FileTimeToString((uint64_t)INT64_MAX), std::runtime_error);
}

std::string Base64Of(TarnPropertyList *list)
{
   size_t size = 0;
   char *bytes = nullptr;
   EXPECT_EQ(TarnPropertyList_Serialize(list, false, &size, &bytes), TARN_OK);
   char *text = nullptr;
   EXPECT_TRUE(Base64_EasyEncode((const uint8_t *)bytes, size, &text));
   std::string out = text;
   free(text);
   free(bytes);
   TarnPropertyList_FreeAllProperties(list);
   return out;
}

TEST(GuestTextsTest, ToolsPropertyValues)
{
   TarnPropertyList list;
   TarnPropertyList_Initialize(&list);
   TarnPropertyList_SetInteger(&list, 152, 4);
   TarnPropertyList_SetString(&list, 4505, "guest");
   TarnPropertyList_SetBool(&list, 4501, true);
   TarnPropertyList_SetInt64(&list, 4519, 1ll << 40);
   TarnPropertyList_SetInteger(&list, 77, 1);
   std::ostringstream out;
   Guest::PrintToolsProperties(Base64Of(&list).c_str(), out);
   EXPECT_EQ(out.str(), "VM_TOOLS_STATE: 'Not Installed'\nGUEST_NAME: 'guest'\n"
                        "GUEST_TOOLS_API_OPTIONS: '1'\nGUEST_TOOLS_WORD_SIZE: '1099511627776'\n");
   /* A short tail is no property; a record of an unknown type is refused. */
   std::ostringstream none;
   Guest::PrintToolsProperties("AAAA", none);
   EXPECT_EQ(none.str(), "");
   try {
      Guest::PrintToolsProperties("AQAAAGMAAAAEAAAAAAAAAA==", none);
      ADD_FAILURE() << "an unknown property type was read";
   } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "Error parsing tools properties");
   }
}

TEST(GuestTextsTest, ListingsWithoutEntries)
{
   std::string empty = "<rem>0</rem>";
   std::ostringstream out;
   Guest::PrintListing(empty.data(), out);
   std::string printed = out.str();
   EXPECT_EQ(printed.find("Remaining"), std::string::npos);
   EXPECT_EQ(printed.find("Perms"), 0u);
   EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
   std::string procs = "nothing here";
   toml::table document;
   Guest::AddProcessTable(procs.data(), document);
   ASSERT_NE(document["processes"].as_array(), nullptr);
   EXPECT_TRUE(document["processes"].as_array()->empty());
}

class GuestOfflineTest : public tolvikTest::BuiltProgramTest {};

TEST_F(GuestOfflineTest, GuestCommandsNeedARunningVmAndSendNothing)
{
   std::string vm = dir_.Write("vm.tqx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                         "virtualHW.version = \"19\"\n");
   std::string before = tolvikTest::ReadFile(vm);
   tolvikTest::RunResult ls = Tolvik({vm, "Guest", "ls", "-u", "abc", "-p", "xyz", "/"});
   EXPECT_EQ(ls.status, 255) << ls.err;
   EXPECT_NE(ls.err.find("VM is in an invalid state (offline) for this command."),
             std::string::npos)
      << ls.err;
   tolvikTest::RunResult noLogin = Tolvik({vm, "Guest", "rm", "/a"});
   EXPECT_EQ(noLogin.status, 255) << noLogin.err;
   tolvikTest::RunResult query = Tolvik({vm, "Guest", "query"});
   EXPECT_EQ(query.status, 255) << query.err;
   EXPECT_NE(query.err.find("VM is in an invalid state (offline) for this command."),
             std::string::npos)
      << query.err;
   EXPECT_EQ(tolvikTest::ReadFile(vm), before);
}

} // namespace
