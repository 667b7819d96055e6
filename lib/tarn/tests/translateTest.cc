/*
 * The translation tables, row by row, with the inputs around their edges.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/handles/tarnTranslate.h"
#include "tarn/tests/tarnTestUtil.h"
#include "thread/vthreadBase.h"

namespace {

struct Row {
   int64_t input;
   TarnError expected;
};

void Check(const char *name, const std::function<TarnError(int64_t)> &fn,
           std::initializer_list<Row> rows)
{
   for (const Row &r : rows) {
      EXPECT_EQ(fn(r.input), r.expected) << name << "(" << r.input << ")";
   }
}

TEST(TarnTranslate, EveryTableRow)
{
   Check("vmdb", [](int64_t v) { return Tarn_TranslateVmdbError((int)v); },
         {{0, 0}, {1, 0}, {2, 0}, {3, 16}, {-63, 16}, {-1, 1}, {-2, 16}, {-6, 3}, {-7, 2},
          {-14, 3006}, {-19, 16}, {-21, 31}, {-31, 3006}, {-32, 3006}, {-33, 3006}, {-37, 13},
          {-38, 13}, {-39, 13}, {-41, 3006}, {-44, 1}, {-45, 3006}, {-46, 3041}, {-48, 10},
          {-51, 3006}, {-54, 30}, {-55, 4}, {-57, 1}, {-58, 4002}, {-62, 3042}});
   Check("fileIO", [](int64_t v) { return Tarn_TranslateFileIOError((int)v); },
         {{0, 0}, {1, 10}, {2, 7}, {3, 12}, {4, 15}, {5, 14005}, {6, 4}, {7, 13}, {8, 20004},
          {9, 21}, {10, 8}, {11, 8}, {12, 1}, {-1, 1}});
   Check("errno", [](int64_t v) { return Tarn_TranslateErrno((int)v); },
         {{1, 13}, {13, 13}, {2, 4}, {19, 4}, {3, 20003}, {5, 7}, {23, 7}, {24, 7}, {30, 7},
          {31, 7}, {105, 7}, {110, 7}, {11, 5}, {16, 5}, {12, 2}, {40, 2}, {17, 12}, {20, 20002},
          {21, 20001}, {22, 3}, {90, 3}, {27, 21}, {28, 8}, {36, 20004}, {39, 20006}, {0, 1},
          {4, 1}});
   Check("aiomgr", [](int64_t v) { return Tarn_TranslateAIOMgrError((uint64_t)v); },
         {{0, 0}, {1, 0}, {2 | (28 << 16), 8}, {3 | (6 << 16), 4}, {6, 14004}, {9, 14005},
          {4, 1}, {5, 1}, {7, 1}, {8, 1}, {10, 1}});
   Check("disklib", [](int64_t v) { return Tarn_TranslateDiskLibError((uint64_t)v); },
         {{0, 0}, {3, 0}, {1, 16000}, {2, 16001}, {4, 16002}, {5, 16003}, {6, 11},
          {7 | ((6 | (0 << 16)) << 8), 14004}, {0x4008, 15}, {9 | (2 << 16), 4},
          {10 | (7 << 8), 17005}, {11 | (3 << 8), 17004}, {12, 21}, {13, 8}, {14, 16006},
          {15, 16063}, {16, 13}, {38, 13}, {17, 16007}, {18, 16008}, {19, 16009}, {20, 14003},
          {21, 16010}, {22, 16011}, {23, 16012}, {24, 16013}, {25, 4}, {26, 16014}, {27, 16015},
          {28, 16016}, {29, 16017}, {30, 16018}, {31, 16019}, {32, 16020}, {33, 10},
          {34 | (12 << 8), 14011}, {35, 16022}, {37, 16024}, {39, 12}, {40, 16027}, {41, 16028},
          {42, 16029}, {43, 16030}, {44 | (1 << 8), 16044}, {61, 16061}, {62 | (3006 << 8), 3006},
          {63, 16065}, {64, 16066}, {67, 16067}, {68, 16068}, {69, 16069}, {71, 5},
          {72, 13021}, {72 | (1 << 8), 13019}, {72 | (2 << 8), 13000}, {36, 1}, {45, 1},
          {46, 1}, {50, 1}, {58, 1}, {60, 1}, {65, 1}, {66, 1}, {70, 1}, {73, 1}, {255, 1}});
   Check("disklibExt", [](int64_t v) { return Tarn_TranslateDiskLibExtError((uint64_t)v); },
         {{0, 0}, {1, 16044}, {2, 16046}, {3, 16045}, {4, 2}, {5, 16048}, {6, 3}, {7, 16049},
          {8, 16050}, {9, 16051}, {10, 13}, {11, 1}});
   Check("nbd", [](int64_t v) { return Tarn_TranslateNbdError((int)v); },
         {{0, 0}, {2, 3}, {5, 3}, {3, 2}, {6, 14006}, {7, 14007}, {8, 14008}, {9, 14009},
          {10, 14010}, {11, 14010}, {12, 14011}, {13, 14012}, {15, 14013}, {14, 7}, {16, 7},
          {17, 7}, {21, 14014}, {1, 1}, {4, 1}, {18, 1}, {19, 1}, {20, 1}, {22, 1}});
   Check("keySafe", [](int64_t v) { return Tarn_TranslateKeySafeError((int)v); },
         {{0, 0}, {1, 2}, {2, 17008}, {5, 17008}, {3, 17004}, {4, 17009}, {6, 17010},
          {7, 17011}, {8, 7}, {9, 17012}, {10, 3}, {11, 1}});
   Check("crypto", [](int64_t v) { return Tarn_TranslateCryptoError((int)v); },
         {{0, 0}, {1, 3015}, {2, 17000}, {3, 17001}, {4, 17002}, {5, 2}, {6, 17004}, {7, 17005},
          {8, 7}, {9, 1}, {10, 17006}, {11, 17007}, {12, 1}, {13, 1}});
   Check("snapshot", [](int64_t v) { return Tarn_TranslateSnapshotError((int)v, 0); },
         {{0, 0}, {1, 13000}, {2, 2}, {4, 13001}, {6, 4002}, {7, 4}, {17, 4}, {8, 13004},
          {9, 13005}, {10, 13006}, {11, 13007}, {12, 13008}, {13, 13009}, {14, 13010},
          {15, 13011}, {16, 13012}, {18, 13013}, {19, 4003}, {20, 13014}, {21, 13015},
          {24, 13018}, {25, 8}, {26, 13019}, {27, 13020}, {28, 13003}, {29, 13023},
          {32, 13025}, {22, 1}, {23, 1}, {30, 1}, {31, 1}, {33, 1}});
   EXPECT_EQ(Tarn_TranslateSnapshotError(3, 4), 15u);
   EXPECT_EQ(Tarn_TranslateSnapshotError(3, 40), 7u);
   EXPECT_EQ(Tarn_TranslateSnapshotError(5, 25), 4u);
   EXPECT_EQ(Tarn_TranslateSnapshotError(5, 45), 13002u);
   Check("sharefs", [](int64_t v) { return Tarn_TranslateSharefsError((int)v); },
         {{0, 0}, {1, 4}, {4, 12}, {5, 7}, {6, 7}, {8, 13}, {11, 13}, {9, 22}, {12, 8}, {13, 6},
          {14, 20004}, {2, 1}, {15, 1}});
   Check("cnx", [](int64_t v) { return Tarn_TranslateCnxError((int)v); },
         {{0, 0}, {1, 3008}, {2, 14010}, {3, 3008}, {4, 3014}, {5, 3008}, {-1, 3008}});
}

/* The lines this thread logged: a worker an earlier test of the process
 * started may log at the same time. */
std::vector<std::string> OwnLines(logtest::Capture &log)
{
   std::string self = VThreadBase_CurName();
   std::vector<std::string> own;
   for (const logtest::Line &l : log.Lines()) {
      if (self == l.record.threadName) {
         own.push_back(l.text);
      }
   }
   return own;
}

TEST(TarnTranslate, ErrnoLogsItsLines)
{
   logtest::Capture log("tarn");
   tarntest::Attach(log);
   EXPECT_EQ(Tarn_TranslateErrno(110), 7u);
   std::vector<std::string> lines = OwnLines(log);
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0], "Tarn_TranslateErrno: errno = 110\n");
   EXPECT_NE(lines[1].find("Castwell operation failed with system error: "), std::string::npos);
   EXPECT_NE(lines[1].find(" (110), translated to 7\n"), std::string::npos);
   {
      std::lock_guard<std::mutex> guard(log.linesLock);
      log.lines.clear();
   }
   EXPECT_EQ(Tarn_TranslateErrno(2), 4u);
   EXPECT_EQ(OwnLines(log).size(), 1u);
}

TEST(TarnTranslate, PostedMessages)
{
   struct Case {
      const char *text;
      bool found;
      TarnError error;
      const char *file;
   };
   const Case cases[] = {
      {"The configuration file does not specify a guest operating system.", true, 3010, nullptr},
      {"Not enough physical memory is available to power on this virtual machine.", true, 3011,
       nullptr},
      {"No free data blocks.", false, 8, nullptr},
      {"No free data blocks. Out of memory", true, 3011, nullptr},
      {"This virtual machine is configured to run with 2 CPUs, but the host only has 1 CPU", true,
       3013, nullptr},
      {"The system cannot find the virtual disk 'disk1.tqdk'.", true, 4, "disk1.tqdk"},
      {"The system cannot find the virtual disk ''.", true, 4, nullptr},
      {"The system cannot find the virtual disk 'unclosed", true, 4, nullptr},
      {"open: Device or resource busy", true, 15, nullptr},
      {"Cannot open 'a b.tqsn'. Reason: Failed to lock the file", true, 15, "a b.tqsn"},
      {"Cannot power on virtual machine: Too many virtual machines.", true, 5006, nullptr},
      {"Busy: Failed to initialize swap file", true, 15, nullptr},
      {"Failed to initialize swap file", false, 99, nullptr},
      {"write: No space left on device", true, 8, nullptr},
      {"Out of memory", true, 3011, nullptr},
      {"Lock was not free", true, 15, nullptr},
      {"cannot find the VIRTUAL disk", false, 99, nullptr},
   };
   for (const Case &c : cases) {
      TarnError error = 99;
      char *file = nullptr;
      EXPECT_EQ(Tarn_TranslateMsgPostError(c.text, &error, &file), c.found) << c.text;
      EXPECT_EQ(error, c.error) << c.text;
      EXPECT_EQ(std::string(file != nullptr ? file : "(none)"),
                std::string(c.file != nullptr ? c.file : "(none)"))
         << c.text;
      free(file);
   }
   TarnError error = 99;
   EXPECT_FALSE(Tarn_TranslateMsgPostError(nullptr, &error, nullptr));
   EXPECT_FALSE(Tarn_TranslateMsgPostError("Out of memory", nullptr, nullptr));
   EXPECT_TRUE(Tarn_TranslateMsgPostError("cannot find the virtual disk 'x'", &error, nullptr));
   EXPECT_EQ(error, 4u);
   char *file = nullptr;
   EXPECT_EQ(Tarn_GetFileNameFromMsgPostError(nullptr, &file), TARN_E_INVALID_ARG);
   EXPECT_EQ(Tarn_GetFileNameFromMsgPostError("x", nullptr), TARN_E_INVALID_ARG);
   EXPECT_EQ(Tarn_GetFileNameFromMsgPostError("no quote", &file), TARN_OK);
   EXPECT_EQ(file, nullptr);
}

}  // namespace
