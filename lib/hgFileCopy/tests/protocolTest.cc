/*
 * The protocol through the stand-in: sessions or none, the fallbacks to
 * older ops, replies that are malformed or for another session, transport
 * failure, and the packet-size preference.
 */
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "copyTestUtil.h"
#include "system/hostPath.h"
#include "preferences/preference.h"

namespace hgfctest {
namespace {

class ProtocolTest : public CopyTest {
protected:
   void SetUp() override
   {
      CopyTest::SetUp();
      data_.resize(10000);
      // The letters repeat every 26 bytes, which divides none of the chunk sizes used here, so a
      // chunk written at a wrong offset shows up in the comparison.
      for (size_t i = 0; i < data_.size(); i++) {
         data_[i] = (char)('a' + i % 26);
      }
      Write(host_ + "/f", data_);
      Write(guest_ + "/g", data_);
      mkdir((guest_ + "/dir").c_str(), 0755);
      Write(guest_ + "/dir/x", "x");
   }

   /* The size field of every write of op (legacy offsets 21 or body 13). */
   std::vector<uint32_t> WriteSizes(const Pump &pump, uint32_t op) const
   {
      std::vector<uint32_t> sizes;
      for (const auto &p : pump.packets) {
         if (OpOf(p) != op) {
            continue;
         }
         // A session packet has a 52-byte header with 0xFF at byte 4, and the request body follows
         // it. For op 26 the size is then read at 52 + 13 = 65, for op 2 at 52 + 21 = 73. A packet
         // without the header has it at 21 from its start.
         bool session = p.size() >= 52 && p[4] == 0xFF;
         size_t at = session ? (op >= 24 ? 52 + 13 : 52 + 21) : 21;
         sizes.push_back(Sharefs_Get32(p.data() + at));
      }
      return sizes;
   }

   std::string data_;
};

TEST_F(ProtocolTest, ServerWithoutSessionsGetsLegacyPackets)
{
   SharefsStandinOptions o{};
   o.noSessions = true;
   Pump &pump = Serve(o);
   Send(host_ + "/f", "/f", 0x1);
   ASSERT_EQ(pump.status, 0u);
   EXPECT_EQ(filetest::ReadAll(guest_ + "/f"), data_);
   // Packet 0 is left out because it is the create-session request itself, the one packet that may
   // still carry the session header. The rest must be without it and stay within 63488 bytes.
   for (size_t i = 1; i < pump.packets.size(); i++) {
      const auto &p = pump.packets[i];
      EXPECT_FALSE(p.size() >= 52 && p[4] == 0xFF) << "packet " << i;
      EXPECT_LE(p.size(), 63488u);
   }
   // No session was ever opened, so there is none to destroy.
   EXPECT_EQ(pump.Count(SHAREFS_OP_DESTROY_SESSION_V4), 0u);
}

TEST_F(ProtocolTest, ShortCreateSessionReplies)
{
   // Each reply is cut to two 32-bit words, first and status. A status other than 0 becomes the
   // result of the copy, as with {1, 5}. With {1, 0} the status claims success, but 8 bytes hold
   // no session to go on with, so the copy ends with 7.
   const struct {
      uint32_t first;
      uint32_t status;
      uint32_t result;
   } cases[] = {{2, 7, 7}, {1, 5, 5}, {1, 0, 7}};
   for (const auto &c : cases) {
      Pump &pump = Serve();
      pump.tamper = [&](uint32_t op, std::vector<uint8_t> *r) {
         if (op == SHAREFS_OP_CREATE_SESSION_V4) {
            r->assign(8, 0);
            Sharefs_Put32(r->data(), c.first);
            Sharefs_Put32(r->data() + 4, c.status);
         }
      };
      Send(host_ + "/f", "/f", 0x1);
      EXPECT_EQ(pump.doneCalls, 1);
      EXPECT_EQ(pump.status, c.result) << c.first << " " << c.status;
      // The create-session request stays the only one: the copy does not try to go on without a
      // session after these replies.
      EXPECT_EQ(pump.ops.size(), 1u);
   }
}

TEST_F(ProtocolTest, StatusSevenFallsBackForTheRestOfTheCopy)
{
   // Each row names an op that the server answers with status 7 and the older op that must take
   // its place. The op number is also the bit to set in status7Ops, so op 26 is refused by 1ull <<
   // 26.
   struct Case {
      uint32_t newOp;
      uint32_t oldOp;
      bool toGuest;
      const char *guest;
   } cases[] = {
      {26, 2, true, "/f"},
      {25, 1, false, "/g"},
      {15, 7, false, "/g"},
      {16, 8, true, "/f"},
      {17, 5, false, "/dir"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.newOp);
      SharefsStandinOptions o{};
      o.status7Ops = 1ull << c.newOp;
      Pump &pump = Serve(o);
      // The op number goes into the target names, so that no row finds a file made by the row
      // before it.
      std::string target = host_ + "/back" + std::to_string(c.newOp);
      if (c.toGuest) {
         Send(host_ + "/f", "/f" + std::to_string(c.newOp), 0x1);
         EXPECT_EQ(filetest::ReadAll(guest_ + "/f" + std::to_string(c.newOp)), data_);
      } else {
         Get(target, c.guest, 0x1);
         if (c.oldOp == 5) {
            /* Version-1 entries carry the owner's permissions only. */
            EXPECT_EQ(filetest::ReadAll(target + "/x"), "x");
         } else {
            EXPECT_EQ(Snapshot(target), Snapshot(guest_ + c.guest));
         }
      }
      EXPECT_EQ(pump.doneCalls, 1);
      EXPECT_EQ(pump.status, 0u);
      EXPECT_EQ(pump.Count(c.newOp), 1u);
      EXPECT_GE(pump.Count(c.oldOp), 1u);
      auto first = std::find(pump.ops.begin(), pump.ops.end(), c.newOp);
      // One refusal settles the matter for the whole copy: after its first use the newer op must
      // not be tried again.
      EXPECT_EQ(std::find(first + 1, pump.ops.end(), c.newOp), pump.ops.end());
   }
   SharefsStandinOptions o{};
   o.status7Ops = 1ull << 26;
   Pump &pump = Serve(o);
   Send(host_ + "/f", "/f2", 0x1);
   std::vector<uint32_t> sizes = WriteSizes(pump, 2);
   // The older write carries at most 4096 bytes, so the 10000 bytes go as 4096 + 4096 + 1808. The
   // refused op 26 is not in the list, since WriteSizes picks out op 2 alone.
   EXPECT_EQ(sizes, (std::vector<uint32_t>{4096, 4096, 1808}));
}

TEST_F(ProtocolTest, MalformedRepliesEndTheCopy)
{
   // Each row spoils one property of an otherwise good reply to the given op and names the status
   // the copy must end with. Op 15 is answered before any data is read, op 25 once the guest file
   // is open, so the rows also cover what has to be undone at either point.
   struct Case {
      const char *what;
      uint32_t op;
      std::function<void(std::vector<uint8_t> *)> change;
      uint32_t status;
   } cases[] = {
      {"other session", 15, [](std::vector<uint8_t> *r) { (*r)[36] ^= 1; }, 17},
      {"byte 5", 15, [](std::vector<uint8_t> *r) { (*r)[5] = 1; }, 7},
      {"under minimum", 15,
       [](std::vector<uint8_t> *r) {
          // The reply is shortened to 52 + 100 = 152 bytes and the word at offset 8 is set to the
          // same 152. The stated and real lengths agree, which leaves the shortness itself as the
          // reason to refuse it.
          r->resize(52 + 100);
          Sharefs_Put32(r->data() + 8, 152);
       },
       7},
      {"other request id", 25, [](std::vector<uint8_t> *r) { (*r)[16] = 1; }, 7},
      {"request flag", 25, [](std::vector<uint8_t> *r) { (*r)[28] = 1; }, 7},
      {"no reply", 25, [](std::vector<uint8_t> *r) { r->clear(); }, 10},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Pump &pump = Serve();
      pump.tamper = [&](uint32_t op, std::vector<uint8_t> *r) {
         if (op == c.op) {
            c.change(r);
         }
      };
      Get(host_ + "/out", "/g", 0x1);
      EXPECT_EQ(pump.doneCalls, 1);
      EXPECT_FALSE(pump.success);
      EXPECT_EQ(pump.status, c.status);
      // Whatever the point of failure, no partial host file may remain, and the session and the
      // guest handle must have been given back.
      EXPECT_FALSE(filetest::Exists(host_ + "/out"));
      EXPECT_FALSE(SharefsStandin_SessionOpen(server_));
      EXPECT_EQ(SharefsStandin_OpenHandles(server_), 0u);
   }
}

TEST_F(ProtocolTest, TransportFailures)
{
   /* 19 on a read: nothing more is sent, not even close or destroy. */
   Pump &pump = Serve();
   // With failStatus left alone the pump reports 19, after which the read has to be the last
   // request seen.
   pump.failOp = SHAREFS_OP_READ_V3;
   Get(host_ + "/out", "/g", 0x1);
   EXPECT_EQ(pump.doneCalls, 1);
   EXPECT_EQ(pump.status, 19u);
   EXPECT_EQ(pump.ops.back(), (uint32_t)SHAREFS_OP_READ_V3);

   /* Another status closes and destroys first. */
   Pump &other = Serve();
   other.failOp = SHAREFS_OP_READ_V3;
   other.failStatus = 5;
   Get(host_ + "/out", "/g", 0x1);
   EXPECT_EQ(other.status, 5u);
   EXPECT_EQ(other.ops.back(), (uint32_t)SHAREFS_OP_DESTROY_SESSION_V4);
   EXPECT_EQ(other.Count(SHAREFS_OP_CLOSE), 1u);

   /* On the create-session request the copy ends with 7. */
   Pump &first = Serve();
   // The pump's own failure status does not come through here: a session that cannot be asked for
   // gives 7, and no further request follows.
   first.failOp = SHAREFS_OP_CREATE_SESSION_V4;
   Send(host_ + "/f", "/f", 0x1);
   EXPECT_EQ(first.doneCalls, 1);
   EXPECT_EQ(first.status, 7u);
   EXPECT_EQ(first.ops.size(), 1u);
}

/* The sizes are read once per process: this runs in a fresh one. */
TEST_F(ProtocolTest, SmallPacketPreferenceLimitsProposalAndChunks)
{
   // The variable tells the two runs apart. The parent finds it unset, starts this same test
   // program again with only this test selected, and expects exit code 0. The child finds it set
   // and goes on to the checks below. Without it the child would start children of its own without
   // end.
   const char *child = getenv("HGFC_SMALL_PACKET_CHILD");
   if (child == nullptr) {
      std::string self = filetest::Take(realpath("/proc/self/exe", nullptr));
      int rc = filetest::RunChild([&] {
         setenv("HGFC_SMALL_PACKET_CHILD", "1", 1);
         execl(self.c_str(), self.c_str(),
               "--gtest_filter=ProtocolTest.SmallPacketPreferenceLimitsProposalAndChunks",
               (char *)nullptr);
         // Reached only if execl fails, since a successful one does not return. The 127 then makes
         // the parent's check fail.
         return 127;
      });
      EXPECT_EQ(rc, 0);
      return;
   }
   std::string big(200000, 'b');
   Write(host_ + "/big", big);
   // The root and HOME point into the test's own directory before the preferences are loaded, and
   // the preference is set before the copy starts, because the sizes are fixed at their first use.
   HostPath_SetRoot(dir_.c_str());
   setenv("HOME", dir_.c_str(), 1);
   Preference_Init();
   Preference_SetNonPersistent("sharefs.packetSize.large=FALSE", true);
   Pump &pump = Serve();
   Send(host_ + "/big", "/big", 0x1);
   Preference_Exit();
   HostPath_SetRoot(nullptr);
   ASSERT_EQ(pump.status, 0u);
   EXPECT_EQ(filetest::ReadAll(guest_ + "/big"), big);
   // The proposed packet size is the word 4 bytes into the body, at 52 + 4 = 56. A packet of 63488
   // leaves 61440 bytes of data for a write, and 200000 bytes are more than three such chunks, so
   // the first one must be full.
   EXPECT_EQ(Sharefs_Get32(pump.packets[0].data() + 56), 63488u);
   std::vector<uint32_t> sizes = WriteSizes(pump, 26);
   EXPECT_EQ(sizes.front(), 61440u);
   EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 61440u);
}

TEST_F(ProtocolTest, FlagLegacyPacketsWhateverThePreference)
{
   std::string big(200000, 'b');
   Write(host_ + "/big", big);
   Pump &pump = Serve();
   // Bit 0x100 is what asks for the small packets. No preference is set here, yet the proposal and
   // first chunk must equal those of the test above.
   Send(host_ + "/big", "/big", 0x101);
   ASSERT_EQ(pump.status, 0u);
   EXPECT_EQ(Sharefs_Get32(pump.packets[0].data() + 56), 63488u);
   EXPECT_EQ(WriteSizes(pump, 26).front(), 61440u);
}

/* The descriptor this process holds open on path (the real path), or -1. */
int DescriptorOn(const std::string &path)
{
   // The links under /proc/self/fd hold resolved names, so path must be resolved as well. readlink
   // adds no terminating null, hence the length n. A descriptor closed since the listing, such as
   // the one that read the directory, gives a negative n and is passed over.
   for (const std::string &name : filetest::List("/proc/self/fd")) {
      char target[PATH_MAX];
      ssize_t n = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target);
      if (n > 0 && std::string(target, (size_t)n) == path) {
         return atoi(name.c_str());
      }
   }
   return -1;
}

TEST_F(ProtocolTest, HostFileThatCannotBeSoughtFailsTheCopy)
{
   /* After the first chunk the host file's descriptor turns into a pipe, so
    * the seek for the next chunk fails: the copy must say so, not close the
    * guest file as if it were complete. */
   std::string big(200000, 'b');
   Write(host_ + "/big", big);
   std::string real = filetest::Take(realpath((host_ + "/big").c_str(), nullptr));
   int pipeFds[2];
   ASSERT_EQ(pipe(pipeFds), 0);
   bool swapped = false;
   Pump &pump = Serve();
   pump.tamper = [&](uint32_t op, std::vector<uint8_t> *) {
      if (op == SHAREFS_OP_WRITE_V3 && !swapped) {
         // dup2 puts the pipe under the number the copy already holds, so the copy notices nothing
         // until it seeks and gets ESPIPE. The ASSERTs leave only this lambda, which is why
         // swapped is checked again after the copy.
         int fd = DescriptorOn(real);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(dup2(pipeFds[0], fd), fd);
         swapped = true;
      }
   };
   // Bit 0x100 is needed for the test to work: with chunks of 61440 bytes the file takes several
   // writes, while a large packet would hold all 200000 bytes and no second seek would follow.
   Send(host_ + "/big", "/big", 0x100);
   close(pipeFds[0]);
   close(pipeFds[1]);
   ASSERT_TRUE(swapped);
   EXPECT_EQ(pump.doneCalls, 1);
   EXPECT_FALSE(pump.success);
   EXPECT_EQ(pump.status, SharefsErrnoToStatus(ESPIPE));
   EXPECT_EQ(pump.Count(SHAREFS_OP_WRITE_V3), 1u);
   // Attributes are set on a finished file, so none may be sent for this one.
   EXPECT_EQ(pump.Count(SHAREFS_OP_SETATTR_V2), 0u);
   EXPECT_EQ(SharefsStandin_OpenHandles(server_), 0u);
   EXPECT_EQ(pump.ops.back(), (uint32_t)SHAREFS_OP_DESTROY_SESSION_V4);
   ASSERT_EQ(ui_.posts.size(), 1u);
   EXPECT_EQ(ui_.posts[0].rfind("Cannot read file on host machine: \"", 0), 0u) << ui_.posts[0];
   EXPECT_EQ(DescriptorOn(real), -1);
}

TEST_F(ProtocolTest, RequestsAreDeterministic)
{
   Pump &a = Serve();
   Send(host_ + "/f", "/same", 0x1);
   // The packets are copied out before Serve sets up the next pump. The guest file is removed too,
   // so that both copies start from the same state and their requests can be compared byte by
   // byte.
   std::vector<std::vector<uint8_t>> first = a.packets;
   unlink((guest_ + "/same").c_str());
   Pump &b = Serve();
   Send(host_ + "/f", "/same", 0x1);
   EXPECT_EQ(first, b.packets);
}

} // namespace
} // namespace hgfctest
