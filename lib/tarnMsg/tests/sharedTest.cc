// Op codes, errors, option and host-type names, the error log line, the
// allocators.
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarnMsg/tarnSharedInt.h"
#include "tarnMsg/tests/tarnMsgTestUtil.h"
#include "log/tests/logCapture.h"

TEST(TarnCommands, Lookups)
{
   EXPECT_TRUE(TarnMsg_ValidateCommandInfoTable());
   struct Case {
      int opCode;
      const char *name;
      uint32_t category;
   };
   const Case cases[] = {
      {-1, "TARN_COMMAND_UNKNOWN", 0},
      {0, "TARN_COMMAND_VM_POWERON", 2},
      {4, "TARN_COMMAND_RUN_PROGRAM", 1},
      {5, "Unrecognized op", 0},
      {83, "TARN_CREATE_SESSION_KEY_COMMAND", 1},
      {84, "TQXI_SHAREFS_SEND_PACKET_COMMAND", 1},
      {89, "TARN_COMMAND_WRITE_VARIABLE", 3},
      {196, "TARN_COMMAND_HOT_CHANGE_MONITOR_TYPE", 2},
      {207, "TARN_COMMAND_REMOVE_AUTH_ALIAS_BY_CERT", 1},
      {208, "Unrecognized op", 0},
      {-2, "Unrecognized op", 0},
      {998, "Unrecognized op", 0},
      {INT32_MIN, "Unrecognized op", 0},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(Tarn_GetCommandName(c.opCode), c.name) << c.opCode;
      EXPECT_EQ(Tarn_GetCommandCategory(c.opCode), c.category) << c.opCode;
   }
   int used = 0;
   for (const TarnCommandInfo &row : tarnCommandInfoTable) {
      used += row.used;
   }
   EXPECT_EQ(used, 135);
   EXPECT_EQ(TARN_COMMAND_GENERATE_NONCE, 174);
}

TEST(TarnCommands, TableCheckNamesTheFirstBadRow)
{
   logtest::Capture log("castwell", LOG_OUTPUT_KIND_3, LOG_WARNING);
   castwelltest::Attach(log);
   std::vector<TarnCommandInfo> table(tarnCommandInfoTable,
                                      tarnCommandInfoTable + TARN_COMMAND_TABLE_ROWS);
   table[9].opCode = 9;   // row 9 is op code 8
   table[12] = {0, nullptr, 0, 1};
   EXPECT_FALSE(TarnMsgValidateCommandTable(table.data(), table.size()));
   table[9].opCode = 8;
   table[6] = {7, "unused rows are not checked", 0, 0};
   EXPECT_FALSE(TarnMsgValidateCommandTable(table.data(), table.size()));
   table[0].name = nullptr;   // row 0 always is
   table[0].used = 0;
   table[12].used = 0;
   EXPECT_FALSE(TarnMsgValidateCommandTable(table.data(), table.size()));
   const std::vector<std::string> expected = {
      "TarnMsg_ValidateCommandInfoTable: Mismatch or NULL in command with op code 9 at index 9.\n",
      "TarnMsg_ValidateCommandInfoTable: Mismatch or NULL in command with op code 0 at index 12.\n",
      "TarnMsg_ValidateCommandInfoTable: Mismatch or NULL in command with op code -1 at index 0.\n",
   };
   EXPECT_EQ(log.Texts(), expected);
}

TEST(TarnErrors, Lookups)
{
   EXPECT_STREQ(Tarn_GetErrorName(25), "TARN_E_OBJECT_NOT_FOUND");
   EXPECT_STREQ(Tarn_GetErrorName(25000), "TARN_E_REG_INCORRECT_VALUE_TYPE");
   EXPECT_STREQ(Tarn_GetErrorName(99999), "TARN_E_FAIL");   // low 16 bits: 34463
   EXPECT_STREQ(Tarn_GetErrorText(99999), "Unknown error");
   EXPECT_STREQ(Tarn_GetErrorName(7005), "TARN_E_FAIL");
   EXPECT_STREQ(Tarn_GetErrorText(0), "The operation was successful");
   EXPECT_STREQ(Tarn_GetErrorText(0x500000003ull), "One of the parameters was invalid");
   EXPECT_STREQ(Tarn_GetErrorName(0x500000003ull), "TARN_E_INVALID_ARG");
   EXPECT_STREQ(Tarn_GetErrorMessageId(TARN_E_INVALID_ARG),
                "@&!*@*@(msg.castwellErrMsgId.TARN_E_INVALID_ARG)One of the parameters was "
                "invalid");
   EXPECT_STREQ(Tarn_GetErrorName(TARN_E_NET_HTTP_GENERIC), "TARN_E_NET_HTTP_GENERIC");
   std::string cpus = Tarn_GetErrorText(TARN_E_VM_NOT_ENOUGH_CPUS);
   EXPECT_EQ(cpus, "This virtual machine is configured to run with 2 CPUs, but the host has "
                   "only 1 CPU." + std::string(53, ' ') +
                   "The virtual machine cannot be powered on.");
   EXPECT_EQ(Tarn_GetErrorText(TARN_E_FILE_ERROR), Tarn_GetErrorText(TARN_E_FILE_ERROR));

   std::set<std::string> names;
   for (const TarnErrorInfo &row : tarnErrorTable) {
      names.insert(row.name);
   }
   EXPECT_EQ(names.size(), 311u);

   for (TarnError e : {4, 7, 11, 12, 13, 15, 21, 22, 20004}) {
      EXPECT_TRUE(Tarn_IsTransientError(e)) << e;
   }
   for (TarnError e : {0ull, 8ull, 9ull, 14ull, 1ull, 0x10004ull, 0x100000004ull}) {
      EXPECT_FALSE(Tarn_IsTransientError(e)) << e;
   }
}

TEST(TarnErrors, RacingFirstLookupsShareOneText)
{
   TarnErrorForgetTexts();
   for (int round = 0; round < 4; round++) {
      TarnError error = round == 0 ? TARN_E_DISK_FULL : 20000 + round;
      std::vector<const char *> seen(8, nullptr);
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; t++) {
         threads.emplace_back([&seen, t, error] { seen[t] = Tarn_GetErrorText(error); });
      }
      for (std::thread &t : threads) {
         t.join();
      }
      for (const char *s : seen) {
         EXPECT_EQ(s, seen[0]);
      }
      EXPECT_EQ(Tarn_GetErrorText(error), seen[0]);
   }
}

TEST(TarnUtil, OptionNames)
{
   char buffer[1024];
   struct Case {
      char *(*fn)(char *, size_t, uint32_t);
      uint32_t options;
      const char *text;
   };
   const Case cases[] = {
      {Tarn_HostOptionsToString, 0x5, "DONT_CREATE_POLL_THREAD | START_AS_DAEMON"},
      {Tarn_HostOptionsToString, 0, ""},
      {Tarn_HostOptionsToString, 0x1000 | 0x8, "HOT_DEVICE_OPS_DONT_UPDATE_STATE"},
      {Tarn_PowerOpOptionsToString, 0x600, "LAUNCH_SEPARATE_GUI | LAUNCH_GUI"},
      {Tarn_PowerOpOptionsToString, 0x400, ""},
      {Tarn_PowerOpOptionsToString, 0x1201, "RUN_SCRIPTS | LAUNCH_GUI | START_VM_PAUSED"},
      {Tarn_VMOpenOptionsToString, 0x24, ""},
      {Tarn_VMOpenOptionsToString, 0x2003, "DONT_MOUNT_IN_VMDB | HEADLESS | REQUIRES_VMDB"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(c.fn(buffer, sizeof buffer, c.options), c.text) << c.options;
   }
   // Every name of every set fits the callers' buffers.
   EXPECT_LT(strlen(Tarn_PowerOpOptionsToString(buffer, sizeof buffer, 0xffffffff)), 1023u);
   EXPECT_LT(strlen(Tarn_VMOpenOptionsToString(buffer, sizeof buffer, 0xffffffff)), 1023u);
   // A small buffer is cut and terminated.
   char small[8];
   memset(small, 'x', sizeof small);
   EXPECT_STREQ(Tarn_HostOptionsToString(small, 6, 0x5), "DONT_");
   EXPECT_EQ(small[6], 'x');
   EXPECT_EQ(Tarn_HostOptionsToString(small, 0, 0x5), small);

   EXPECT_STREQ(Tarn_HostTypeName(10), "RENDIK_SERVER");
   EXPECT_STREQ(Tarn_HostTypeName(3), "HALBREN");
   EXPECT_STREQ(Tarn_HostTypeName(4), "UNKNOWN");
   EXPECT_STREQ(Tarn_HostTypeName(-1), "UNKNOWN");
}

TEST(TarnUtil, ErrorLogLine)
{
   logtest::Capture log("castwell");
   castwelltest::Attach(log);
   EXPECT_EQ(TarnLogError(0, "TarnVM_Open", 12, "tarnVM.cc", nullptr), 0u);
   const char *empty = "";
   /* An empty format held in a variable is the case under test. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
   EXPECT_EQ(TarnLogError(TARN_E_INVALID_ARG, "TarnVM_Open", 13, "tarnVM.cc", empty),
             (TarnError)TARN_E_INVALID_ARG);
#pragma GCC diagnostic pop
   EXPECT_EQ(TarnLogError(0x700000002ull, "F", 14, "f.cc", "%s has %d", "list", 3),
             0x700000002ull);
   const std::vector<std::string> expected = {
      "Tarn: [tarnVM.cc:12]: Error  in TarnVM_Open(): \n",
      "Tarn: [tarnVM.cc:13]: Error TARN_E_INVALID_ARG in TarnVM_Open(): One of the parameters "
      "was invalid\n",
      "Tarn: [f.cc:14]: Error TARN_E_OUT_OF_MEMORY in F(): list has 3\n",
   };
   EXPECT_EQ(log.Texts(), expected);
   log.lines.clear();
   TARN_LOG_ERROR(TARN_E_FAIL, nullptr);
   ASSERT_EQ(log.lines.size(), 1u);
   EXPECT_EQ(log.lines[0].text.rfind("Tarn: [sharedTest.cc:", 0), 0u) << log.lines[0].text;
}

TEST(TarnUtil, SmallHelpers)
{
   EXPECT_STREQ(TarnMsgBaseName("/a/b/c.cc"), "c.cc");
   EXPECT_STREQ(TarnMsgBaseName("c.cc"), "c.cc");
   EXPECT_STREQ(TarnMsgBaseName("a/"), "");
   EXPECT_STREQ(TarnMsgBaseName(nullptr), "");
   char *s = TarnMsg_Asprintf("%d-%s", 5, "x");
   EXPECT_STREQ(s, "5-x");
   free(s);
   EXPECT_TRUE(TarnMsg_IsValidString(nullptr));
   EXPECT_TRUE(TarnMsg_IsValidString("é"));
   EXPECT_FALSE(TarnMsg_IsValidString("\xc3"));
   bool failed = true;
   EXPECT_EQ(TarnMsgStrdup(nullptr, &failed), nullptr);
   EXPECT_FALSE(failed);
   s = TarnMsgStrdup("abc", &failed);
   EXPECT_STREQ(s, "abc");
   EXPECT_FALSE(failed);
   s = static_cast<char *>(TarnMsgRealloc(s, 10));
   ASSERT_NE(s, nullptr);
   free(s);
   void *block = TarnMsgAlloc(16);
   EXPECT_NE(block, nullptr);
   free(block);
   Tarn_SetDebugLevels(3, 9, true);
   TarnDebugLevels levels = Tarn_GetDebugLevels();
   EXPECT_EQ(levels.logLevel, 3);
   EXPECT_EQ(levels.apiTraceLevel, 9);
   EXPECT_TRUE(levels.panicOnAssert);
   Tarn_SetDebugLevels(0, 0, false);
}
