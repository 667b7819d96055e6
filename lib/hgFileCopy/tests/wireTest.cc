/*
 * Packets judged by an independent encoder/decoder (sharefs_wire.py,
 * written from the packet tables): every request the copy sends in both
 * framings, and replies it encodes read back here.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "copyTestUtil.h"

namespace hgfctest {
namespace {

class WireTest : public CopyTest {
protected:
   int Python(const char *mode, const std::string &dir)
   {
      std::string script = std::string(NORVANE_TEST_DATA) + "/sharefs_wire.py";
      std::string log = dir + "/python.log";
      return filetest::RunChild([&] {
         int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         dup2(fd, 1);
         dup2(fd, 2);
         execl("/usr/bin/python3", "python3", script.c_str(), mode, dir.c_str(),
               (char *)nullptr);
         return 127;
      });
   }

   void Dump(const Pump &pump)
   {
      for (const auto &p : pump.packets) {
         char name[64];
         snprintf(name, sizeof name, "/%04d-op%u.bin", count_++, OpOf(p));
         filetest::WriteAll(dump_ + name, std::string(p.begin(), p.end()));
         ops_.insert(OpOf(p));
      }
   }

   std::string dump_;
   std::set<uint32_t> ops_;
   int count_ = 0;
};

uint32_t Fill(uint8_t *buffer, uint32_t size, uint64_t offset, uint32_t *count, void *)
{
   *count = offset == 0 && size >= 5 ? 5 : 0;
   memcpy(buffer, "bytes", *count);
   return 0;
}

TEST_F(WireTest, RequestsDecodeAsTheTablesSay)
{
   dump_ = Path("dump");
   mkdir(dump_.c_str(), 0755);
   mkdir((host_ + "/t").c_str(), 0755);
   Write(host_ + "/t/f", "file data");
   symlink("a/b", (host_ + "/t/l").c_str());
   mkdir((guest_ + "/g").c_str(), 0755);
   Write(guest_ + "/g/x", "x");

   Dump((Serve(), Send(host_ + "/t", "/t", 0x1), *pump_));
   Dump((Serve(), Get(host_ + "/back", "/g", 0x1), *pump_));
   SharefsStandinOptions old{};
   old.status7Ops = 1ull << 26 | 1ull << 16 | 1ull << 15 | 1ull << 17 | 1ull << 25;
   Dump((Serve(old), Send(host_ + "/t", "/t1", 0x1), *pump_));
   Dump((Serve(old), Get(host_ + "/back1", "/g", 0x1), *pump_));
   SharefsStandinOptions legacy{};
   legacy.noSessions = true;
   Dump((Serve(legacy), Get(host_ + "/back2", "/g", 0x1), *pump_));
   for (uint8_t stream : {0, 1}) {
      Serve();
      HGFileCopyReader reader{Fill, nullptr, stream, 1};
      HGFileCopy_TransferFileUsingReader(&reader, "/r", Pump::Send, pump_.get(), Pump::Done,
                                         pump_.get(), 0x1, nullptr, true);
      pump_->Run();
      EXPECT_EQ(pump_->status, 0u);
      Dump(*pump_);
   }
   for (uint32_t op : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 18, 24, 25, 26, 40, 41, 42}) {
      EXPECT_TRUE(ops_.count(op)) << "op " << op << " not exercised";
   }
   EXPECT_EQ(Python("check", dump_), 0) << filetest::ReadAll(dump_ + "/python.log");
   /* The decoder lists what it saw: op and framing (s session, l legacy). */
   EXPECT_NE(filetest::ReadAll(dump_ + "/python.log")
                 .find("0l 0s 1s 2s 3l 3s 4l 4s 5s 6l 6s 7s 8s 9s 15l 15s 16s 17l 17s 18s 24s 25l "
                       "25s 26s 40s 41s 42s"),
             std::string::npos)
       << filetest::ReadAll(dump_ + "/python.log");
}

TEST_F(WireTest, RepliesEncodedByTheTablesDecodeHere)
{
   std::string dir = Path("replies");
   mkdir(dir.c_str(), 0755);
   ASSERT_EQ(Python("replies", dir), 0) << filetest::ReadAll(dir + "/python.log");
   uint32_t status;
   const uint8_t *p;
   size_t n;

   std::string v2 = filetest::ReadAll(dir + "/getattr-v2.bin");
   ASSERT_EQ(SharefsValidateReply(true, (const uint8_t *)v2.data(), v2.size(), 15,
                                  SHAREFS_REQUEST_ID, 0x1122334455667788ull, &status, &p, &n),
             0u);
   SharefsAttr a;
   SharefsAttr_Unpack(p + 8, &a);
   EXPECT_EQ(a.mask, 0x3FBFull);
   EXPECT_EQ(a.size, 3u);
   EXPECT_EQ(a.accessTime, 116444736000000000ull + 10000000);
   EXPECT_EQ(a.writeTime, 116444736000000000ull + 20000000);
   EXPECT_EQ(a.ownerPerms, 6);
   EXPECT_EQ(a.groupPerms, 4);
   EXPECT_EQ(a.userId, 1000u);

   std::string v1 = filetest::ReadAll(dir + "/getattr-v1.bin");
   ASSERT_EQ(SharefsValidateReply(false, (const uint8_t *)v1.data(), v1.size(), 7,
                                  SHAREFS_REQUEST_ID, 0, &status, &p, &n), 0u);
   SharefsAttr_UnpackV1(p + 8, &a);
   EXPECT_EQ(a.mask, 0xBFull);
   EXPECT_EQ(a.type, 1u);
   EXPECT_EQ(a.size, 4096u);
   EXPECT_EQ(a.creationTime, 1u);
   EXPECT_EQ(a.attrChangeTime, 4u);
   EXPECT_EQ(a.ownerPerms, 5);

   std::string session = filetest::ReadAll(dir + "/session.bin");
   ASSERT_EQ(SharefsValidateReply(true, (const uint8_t *)session.data(), session.size(), 41,
                                  SHAREFS_REQUEST_ID, 0, &status, &p, &n), 0u);
   EXPECT_EQ(Sharefs_Get64(p), 0x1122334455667788ull);
   EXPECT_EQ(Sharefs_Get32(p + 12), 63488u);
}

} // namespace
} // namespace hgfctest

namespace hgfctest {
namespace {

/* Writes the seeds of the guest-copy fuzz target from real conversations
 * with the stand-in: HGFC_WRITE_SEEDS=<dir> hgFileCopy_tests
 * --gtest_filter=WireTest.FuzzSeeds.  Skipped otherwise. */
TEST_F(WireTest, FuzzSeeds)
{
   const char *out = getenv("HGFC_WRITE_SEEDS");
   if (out == nullptr) {
      GTEST_SKIP();
   }
   mkdir((guest_ + "/g").c_str(), 0755);
   Write(guest_ + "/g/a", "abc");
   mkdir((guest_ + "/g/d").c_str(), 0755);
   mkdir((guest_ + "/g/d/e").c_str(), 0755);
   Write(guest_ + "/g/d/e/f", std::string(5000, 'f'));
   mkdir((guest_ + "/g/d/e/g").c_str(), 0755);
   symlink("../a", (guest_ + "/g/d/link").c_str());
   struct Seed {
      const char *name;
      uint8_t flagsIndex;   /* as the fuzz target chooses its flags */
      const char *guest;
      SharefsStandinOptions options;
   };
   SharefsStandinOptions legacy{};
   legacy.noSessions = true;
   SharefsStandinOptions old{};
   old.status7Ops = 1ull << 15 | 1ull << 17 | 1ull << 25;
   SharefsStandinOptions stream{};
   stream.streamMode = true;
   SharefsStandinOptions planted{};
   planted.hostile = STANDIN_HOSTILE_PLANT_LINK;
   const Seed seeds[] = {
      {"file", 0, "/g/a", {}},
      {"tree", 1, "/g", {}},
      {"legacy", 0, "/g", legacy},
      {"old-ops", 2, "/g", old},
      {"stream", 7, "/g/d/e/f", stream},
      {"planted", 0, "/g", planted},
   };
   const uint32_t flagSets[] = {0x1, 0x3, 0x5, 0x9, 0x11, 0x81, 0x141, 0x189};
   int n = 0;
   for (const Seed &s : seeds) {
      std::string record(1, (char)s.flagsIndex);
      Pump &pump = Serve(s.options);
      pump.tamper = [&](uint32_t, std::vector<uint8_t> *r) {
         record.push_back((char)(r->size() & 0xFF));
         record.push_back((char)(r->size() >> 8));
         record.append(r->begin(), r->end());
      };
      Get(host_ + "/out" + std::to_string(n++), s.guest, flagSets[s.flagsIndex]);
      filetest::WriteAll(std::string(out) + "/" + s.name, record);
   }
}

} // namespace
} // namespace hgfctest
