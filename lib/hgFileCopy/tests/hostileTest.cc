/*
 * A hostile guest: planted links, repeated names, setuid bits, absurd packet
 * sizes and lengths beyond the reply.  Nothing may change outside the
 * destination, and a copy killed while replacing a file leaves the old file
 * or the new one.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "copyTestUtil.h"

namespace hgfctest {
namespace {

class HostileTest : public CopyTest {
protected:
   void SetUp() override
   {
      CopyTest::SetUp();
      victim_ = Path("victim");
      mkdir(victim_.c_str(), 0755);
      Write(victim_ + "/f", "precious");
      mkdir((guest_ + "/top").c_str(), 0755);
      mkdir((guest_ + "/top/d").c_str(), 0755);
      // Shares the name "f" with the victim's file: if "d" on the host were followed as a link to
      // the victim, this content would replace "precious".
      Write(guest_ + "/top/d/f", "overwritten");
      Write(guest_ + "/top/file", std::string(100000, 'g'), 0755);
   }

   SharefsStandinOptions Hostile(uint32_t bits)
   {
      SharefsStandinOptions o{};
      o.hostile = bits;
      return o;
   }

   std::string victim_;
};

TEST_F(HostileTest, PlantedLinkAndRepeatedNameAreRefused)
{
   // The tree holds times and modes as well as contents, so even a file created and removed again
   // would show in its directory's time.
   Tree before = Outside(host_);
   Pump &pump = Serve(Hostile(STANDIN_HOSTILE_PLANT_LINK));
   Get(host_ + "/top", "/top", 0x1);
   EXPECT_EQ(pump.doneCalls, 1);
   EXPECT_EQ(pump.status, 7u);
   EXPECT_EQ(Outside(host_), before);
   EXPECT_EQ(filetest::ReadAll(victim_ + "/f"), "precious");
}

TEST_F(HostileTest, LinksOnTheHostAreNeverFollowed)
{
   /* A link where a directory is to go is not a directory. */
   mkdir((host_ + "/top").c_str(), 0755);
   symlink(victim_.c_str(), (host_ + "/top/d").c_str());
   Tree before = Outside(host_);
   Pump &pump = Serve();
   // 0x8 allows replacing existing items, yet a link in the place of a directory still ends the
   // copy with status 4.
   Get(host_ + "/top", "/top", 0x9);
   EXPECT_EQ(pump.status, 4u);
   EXPECT_EQ(Outside(host_), before);

   /* A guest link replacing a host directory takes the directory, not what
    * links inside it point to. */
   unlink((host_ + "/top/d").c_str());
   mkdir((host_ + "/top/d").c_str(), 0755);
   symlink(victim_.c_str(), (host_ + "/top/d/inner").c_str());
   std::filesystem::remove_all(guest_ + "/top/d");
   // The target need not exist, as the link is copied and compared by its text.
   symlink("elsewhere", (guest_ + "/top/d").c_str());
   Tree victim = Snapshot(victim_);
   Pump &again = Serve();
   Get(host_ + "/top", "/top", 0x9);
   EXPECT_EQ(again.status, 0u);
   EXPECT_EQ(Snapshot(host_ + "/top").at("d").data, "elsewhere");
   // Clearing the host's "d" has to remove "inner" as a link; descending through it would have
   // emptied the victim.
   EXPECT_EQ(Snapshot(victim_), victim);
}

TEST_F(HostileTest, SetuidBitsAreDropped)
{
   Pump &pump = Serve(Hostile(STANDIN_HOSTILE_SETUID));
   Get(host_ + "/file", "/top/file", 0x1);
   ASSERT_EQ(pump.status, 0u);
   // The file was written with 0755, so that is what remains once the special bits are dropped.
   EXPECT_EQ(filetest::ModeOf(host_ + "/file"), 0755u);

   /* Unless the caller forces the special permissions. */
   HGFileCopyAttrOverride o{};
   o.mask = 0x200 | HGFC_OVERRIDE_DEFAULT_MASK;
   // The value becomes the leading octal digit of the mode: 2 gives 02755, the set-group-ID bit.
   o.specialPerms = 2;
   Pump &forced = Serve(Hostile(STANDIN_HOSTILE_SETUID));
   // Called directly because Get has no parameter for the override.
   HGFileCopy_GetFileEx((host_ + "/forced").c_str(), "/top/file", Pump::Send, &forced,
                        Pump::Done, &forced, 0x1, &o);
   forced.Run();
   ASSERT_EQ(forced.status, 0u);
   EXPECT_EQ(filetest::ModeOf(host_ + "/forced"), 02755u);
}

// A huge packet size is tolerated and the copy must still be exact; a tiny one is refused before
// anything appears at the destination. Both hold with and without 0x100.
TEST_F(HostileTest, PacketSizesFromTheSession)
{
   struct Case {
      uint32_t bits;
      uint32_t flags;
      uint32_t status;
   } cases[] = {
      {STANDIN_HOSTILE_HUGE_PACKET, 0x1, 0},
      {STANDIN_HOSTILE_HUGE_PACKET, 0x101, 0},
      {STANDIN_HOSTILE_TINY_PACKET, 0x1, 7},
      {STANDIN_HOSTILE_TINY_PACKET, 0x101, 7},
   };
   for (const Case &c : cases) {
      // Puts the bits and the flags into one number, the flags from bit 8 up.
      SCOPED_TRACE(c.bits | c.flags << 8);
      Pump &pump = Serve(Hostile(c.bits));
      Get(host_ + "/out", "/top", c.flags);
      EXPECT_EQ(pump.doneCalls, 1);
      EXPECT_EQ(pump.status, c.status);
      if (c.status == 0) {
         EXPECT_EQ(Snapshot(host_ + "/out"), Snapshot(guest_ + "/top"));
      } else {
         EXPECT_FALSE(filetest::Exists(host_ + "/out"));
      }
      // Clears the destination so that the next row meets no existing items.
      std::filesystem::remove_all(host_ + "/out");
      Pump &up = Serve(Hostile(c.bits));
      // The source is a file from the guest tree used as a plain local path; any readable file
      // would do for the upload.
      Send(guest_ + "/top/file", "/up", c.flags);
      EXPECT_EQ(up.status, c.status);
   }
}

TEST_F(HostileTest, LengthsBeyondTheReply)
{
   symlink("target", (guest_ + "/top/link").c_str());
   // Each bit goes with the kind of item whose reply carries that length: a directory listing, a
   // file read and a link target.
   const std::pair<uint32_t, const char *> cases[] = {
      {STANDIN_HOSTILE_NAME_LENGTH, "/top"},
      {STANDIN_HOSTILE_READ_COUNT, "/top/file"},
      {STANDIN_HOSTILE_TARGET_LENGTH, "/top/link"},
   };
   for (const auto &[bits, path] : cases) {
      SCOPED_TRACE(path);
      Tree before = Outside(host_);
      Pump &pump = Serve(Hostile(bits));
      Get(host_ + "/out", path, 0x5);
      EXPECT_EQ(pump.doneCalls, 1);
      EXPECT_EQ(pump.status, 7u);
      EXPECT_FALSE(filetest::Exists(host_ + "/out"));
      EXPECT_EQ(Outside(host_), before);
   }
}

TEST_F(HostileTest, KilledWhileReplacingLeavesOldOrNew)
{
   std::string fresh(100000, 'g');
   // The two moments lie on either side of the replacement: amid the reads the old file must still
   // stand, and by the time the session is being destroyed the new one must be in place.
   for (uint32_t killOp : {(uint32_t)SHAREFS_OP_READ_V3, (uint32_t)SHAREFS_OP_DESTROY_SESSION_V4}) {
      SCOPED_TRACE(killOp);
      // Written again each round, so that the old content is known before the copy starts.
      Write(host_ + "/f", "old content");
      int rc = filetest::RunChild([&] {
         SharefsStandinOptions o{};
         o.shortReads = 1000;
         o.streamMode = true;
         Pump &pump = Serve(o);
         size_t seen = 0;
         pump.tamper = [&](uint32_t op, std::vector<uint8_t> *) {
            // The hook runs before the copy gets the reply. 100000 bytes in reads of 1000 take 100
            // replies, so the 50th falls about halfway.
            if (op == killOp && ++seen == (killOp == SHAREFS_OP_READ_V3 ? 50u : 1u)) {
               raise(SIGKILL);
            }
         };
         Get(host_ + "/f", "/top/file", 0x89);
         return 0;
      });
      // A child ended by a signal is reported as 128 plus its number, which is 137 here; another
      // value means the kill was not reached.
      EXPECT_EQ(rc, 128 + SIGKILL);
      std::string now = filetest::ReadAll(host_ + "/f");
      EXPECT_EQ(now, killOp == SHAREFS_OP_READ_V3 ? std::string("old content") : fresh);
   }
}

} // namespace
} // namespace hgfctest
