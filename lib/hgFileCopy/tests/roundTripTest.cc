/*
 * Round trips through the SHAREFS stand-in: host to guest and back, trees
 * compared for content, mode and modification time.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "copyTestUtil.h"
#include "core/dynarray.h"

namespace hgfctest {
namespace {

// Copies files and trees between two temporary directories, one standing for the host and one for
// the guest, and compares what arrives. Snapshot turns a directory into a map from relative path
// to entry, so two trees are compared in one step, with links taken out where the flags keep them
// from being sent. Other tests put an attribute override between source and target, either in a
// real copy or by calling HGFileCopyApplyAttrOverride directly. The last one fetches a list of
// guest names into one host directory.
class RoundTripTest : public CopyTest {
protected:
   /* host/top: depth 3, an empty file, links, odd modes and times. */
   void MakeTree()
   {
      std::string top = host_ + "/top";
      mkdir(top.c_str(), 0750);
      Write(top + "/empty", "", 0600);
      Write(top + "/a.txt", "hello", 0640);
      symlink("a.txt", (top + "/link").c_str());
      mkdir((top + "/sub").c_str(), 0755);
      std::string big(200000, '\0');
      for (size_t i = 0; i < big.size(); i++) {
         // The pattern repeats every 251 bytes, a prime that divides no chunk size, so swapped or
         // misplaced chunks cannot compare equal.
         big[i] = (char)(i * 7919 % 251);
      }
      Write(top + "/sub/b.bin", big, 0644);
      mkdir((top + "/sub/sub2").c_str(), 0700);
      Write(top + "/sub/sub2/c.txt", "deep", 0755);
      symlink("/nowhere/at/all", (top + "/sub/sub2/abs").c_str());
      // The first entry is the access time, the second the modification time. Their nanoseconds
      // are multiples of 100, the unit of NT time, so they come through the conversion without
      // loss. They are set only after the tree is complete, because adding an entry to a directory
      // changes its modification time.
      struct timespec times[2] = {{1000000000, 123456700}, {1200000000, 987654300}};
      for (const char *p : {"/top/a.txt", "/top/sub/b.bin", "/top/sub/sub2", "/top/sub",
                            "/top"}) {
         utimensat(AT_FDCWD, (host_ + p).c_str(), times, AT_SYMLINK_NOFOLLOW);
      }
   }

   static Tree WithoutLinks(Tree t)
   {
      for (auto it = t.begin(); it != t.end();) {
         // erase returns the iterator after the removed entry, so the loop must not advance again
         // in that case.
         it = it->second.type == 'l' ? t.erase(it) : std::next(it);
      }
      return t;
   }
};

TEST_F(RoundTripTest, TreeToGuestAndBack)
{
   MakeTree();
   mkdir((guest_ + "/top").c_str(), 0777);   /* an existing guest directory */
   Pump &pump = Serve();
   Send(host_ + "/top", "/top", 0x85);
   EXPECT_EQ(pump.doneCalls, 1);
   EXPECT_TRUE(pump.success);
   EXPECT_EQ(pump.status, 0u);
   // With flags 0x85 links on the host side are left out, so they are taken from the expected tree
   // as well. The zero count of link requests below shows they were not even tried.
   Tree sent = WithoutLinks(Snapshot(host_ + "/top"));
   EXPECT_EQ(Snapshot(guest_ + "/top"), sent);
   EXPECT_EQ(pump.Count(SHAREFS_OP_SYMLINK_CREATE), 0u);
   EXPECT_EQ(pump.Count(SHAREFS_OP_CREATE_SESSION_V4), 1u);
   EXPECT_EQ(pump.Count(SHAREFS_OP_DESTROY_SESSION_V4), 1u);
   EXPECT_EQ(SharefsStandin_OpenHandles(server_), 0u);

   /* Back, with a link planted on the guest side. */
   symlink("a.txt", (guest_ + "/top/glink").c_str());
   // Links in this direction are kept under the same flags, so the guest's tree is compared whole.
   Tree guestTree = Snapshot(guest_ + "/top");
   Pump &back = Serve();
   Get(host_ + "/back", "/top", 0x85);
   EXPECT_EQ(back.doneCalls, 1);
   EXPECT_EQ(back.status, 0u);
   // The link must keep its relative target: resolved in the new place it leads to the a.txt
   // beside it, not to the one it was copied from.
   EXPECT_EQ(Snapshot(host_ + "/back"), guestTree);
   EXPECT_EQ(filetest::Take(realpath((host_ + "/back/glink").c_str(), nullptr)),
             host_ + "/back/a.txt");
}

TEST_F(RoundTripTest, LinksGoToTheGuestWithoutSkipping)
{
   MakeTree();
   Pump &pump = Serve();
   Send(host_ + "/top", "/top", 0x1);
   EXPECT_EQ(pump.status, 0u);
   // The target text goes over as it stands, even an absolute one that leads nowhere on either
   // side.
   EXPECT_EQ(Snapshot(guest_ + "/top").at("sub/sub2/abs").data, "/nowhere/at/all");
   EXPECT_EQ(Snapshot(guest_ + "/top").at("link").data, "a.txt");

   SharefsStandinOptions noLinks{};
   noLinks.refuseLinks = true;
   Pump &refused = Serve(noLinks);
   Send(host_ + "/top", "/top2", 0x0);
   EXPECT_EQ(refused.status, 13u);
   // The list of posts is not cleared between the two copies, so a single entry also shows that
   // the first copy posted nothing.
   ASSERT_EQ(ui_.posts.size(), 1u);
   EXPECT_EQ(ui_.posts[0],
             "You have attempted to copy one or more symbolic links to a guest OS that can not "
             "accept it. This might be because the guest file system does not support symbolic "
             "links or because you have not updated Norvane Tools. Canceling the copy "
             "operation.\n");
}

TEST_F(RoundTripTest, GetFileExAppliesTheOverride)
{
   Write(guest_ + "/g.txt", "guest data", 0666);
   HGFileCopyAttrOverride o{};
   // The low bits force a value: 0x2 the write time, 0x40 the owner's permissions, 0x10 the
   // switches. The bits from 0x10000 up keep what the source file has, and two of them are taken
   // out here.
   o.mask = 0x2 | 0x40 | 0x10 | (0x7EF0000 & ~0x20000u & ~0x200000u);
   o.writeTime = Sharefs_TimeToNtTime(1500000000, 0);
   o.ownerPerms = 7;
   o.switches = 0x1;   /* read-only wins over the owner's write bit */
   Pump &pump = Serve();
   HGFileCopy_GetFileEx((host_ + "/g.txt").c_str(), "/g.txt", Pump::Send, &pump, Pump::Done,
                        &pump, 0x1, &o);
   pump.Run();
   ASSERT_EQ(pump.status, 0u);
   EXPECT_EQ(filetest::ReadAll(host_ + "/g.txt"), "guest data");
   struct stat st;
   ASSERT_EQ(stat((host_ + "/g.txt").c_str(), &st), 0);
   // The owner's 7 loses its write bit to the read-only switch and becomes 5, while group and
   // others keep the 6 they have on the guest: 0566.
   EXPECT_EQ(st.st_mode & 07777, 0566u);
   EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
}

TEST_F(RoundTripTest, SendFileExSetsOnlyWhatTheOverrideForces)
{
   Write(host_ + "/h", "host data", 0640);
   HGFileCopyAttrOverride o{};
   // No keep bits are set, so the host's own attributes are not to be carried over. The forced
   // permissions 6, 0 and 0 give 0600, which differs from the 0640 of the host file and so shows
   // where the mode came from.
   o.mask = 0x2 | 0x40 | 0x80 | 0x100;
   o.writeTime = Sharefs_TimeToNtTime(1300000000, 500);
   o.ownerPerms = 6;
   o.groupPerms = 0;
   o.otherPerms = 0;
   Pump &pump = Serve();
   HGFileCopy_SendFileEx((host_ + "/h").c_str(), "/h", Pump::Send, &pump, Pump::Done, &pump,
                         0x1, &o);
   pump.Run();
   ASSERT_EQ(pump.status, 0u);
   EXPECT_EQ(SharefsStandin_LastOpenMode(server_), 0x11u);
   struct stat st;
   ASSERT_EQ(stat((guest_ + "/h").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0600u);
   EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
   EXPECT_EQ(filetest::ReadAll(guest_ + "/h"), "host data");
}

TEST(AttrOverrideTest, ForceKeepAndDrop)
{
   SharefsAttr base{};
   base.mask = 0x37FF;   /* every valid bit */
   base.type = 0;
   base.size = 9;
   base.writeTime = 5;
   base.ownerPerms = 6;
   base.flags = 0x800;
   // In the third row the read-only switch 0x1 takes the owner from 6 to 4, and switches 0x2 and
   // 0x20 add 0x5 to the flags, 0x800 to 0x805. In the fourth nothing is kept, so the mask falls
   // to 0x403, but read-only changes the owner's permissions and marks them valid again with 0x80:
   // 0x483.
   struct Case {
      uint32_t mask;
      uint32_t switches;
      uint64_t validMask;
      uint8_t owner;
      uint64_t flags;
   } cases[] = {
      {0x7EF0000, 0, 0x37FF, 6, 0x800},
      {0, 0, 0x403, 6, 0x800},   /* type, size and attribute flags stay */
      {0x10 | 0x7EF0000, 0x1 | 0x2 | 0x20, 0x37FF, 4, 0x805},
      {0x10, 0x1, 0x483, 4, 0x800},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.mask);
      SharefsAttr a = base;
      HGFileCopyAttrOverride o{};
      o.mask = c.mask;
      o.switches = c.switches;
      HGFileCopyApplyAttrOverride(&o, &a);
      EXPECT_EQ(a.mask, c.validMask);
      // A dropped attribute loses only its bit in the mask. The field itself is not cleared, which
      // is why the second row still finds 6 here.
      EXPECT_EQ(a.ownerPerms, c.owner);
      EXPECT_EQ(a.flags, c.flags);
      EXPECT_EQ(a.size, 9u);
   }
   // With no owner permissions to start from, read-only has to supply them: the field goes from 0
   // to 4, and the mask from 0x1 to 0x81.
   SharefsAttr bare{};
   bare.mask = 0x1;
   HGFileCopyAttrOverride ro{};
   ro.mask = 0x10;
   ro.switches = 0x1;
   HGFileCopyApplyAttrOverride(&ro, &bare);
   EXPECT_EQ(bare.ownerPerms, 4);
   EXPECT_EQ(bare.mask, 0x81ull);
}

TEST_F(RoundTripTest, GetFilesIntoAStagingDirectory)
{
   mkdir((guest_ + "/home").c_str(), 0755);
   Write(guest_ + "/home/a.txt", "A", 0644);
   mkdir((guest_ + "/home/d").c_str(), 0755);
   Write(guest_ + "/home/d/x", "X", 0600);
   Write(guest_ + "/single", "S", 0644);
   DynArray names;
   DynArray_Init(&names, 0, sizeof(DynBuf));
   // The names contain nulls as separators, so their lengths are spelled out: "root", "home" and
   // "a.txt" with two nulls make 15 bytes.
   for (std::string n : {std::string("root\0home\0a.txt", 15), std::string("root\0home\0d", 11),
                         std::string("single")}) {
      DynBuf b;
      DynBuf_Init(&b);
      DynBuf_Append(&b, n.data(), n.size());
      // The array grows by one element and b is copied into it as a plain struct. The element then
      // holds the same memory as b, so b must not be destroyed here.
      DynArray_SetCount(&names, DynArray_Count(&names) + 1);
      *(DynBuf *)DynArray_AddressOf(&names, DynArray_Count(&names) - 1) = b;
   }
   Pump &pump = Serve();
   std::string stage = host_ + "/stage/";
   HGFileCopy_GetFiles(stage.c_str(), &names, Pump::Send, &pump, Pump::Done, &pump, 0x1,
                       nullptr, nullptr);
   pump.Run();
   DynArray_Destroy(&names);
   /* "single" has no root: the guest refuses it, after the first two arrived. */
   EXPECT_EQ(pump.doneCalls, 1);
   EXPECT_EQ(pump.status, 8u);
   // A failure on the last name undoes the whole request: what had already arrived is no longer in
   // the staging directory.
   EXPECT_EQ(filetest::List(stage), (std::vector<std::string>{}));

   DynArray_Init(&names, 0, sizeof(DynBuf));
   for (std::string n : {std::string("root\0home\0a.txt", 15), std::string("root\0home\0d", 11)}) {
      DynBuf b;
      DynBuf_Init(&b);
      DynBuf_Append(&b, n.data(), n.size());
      DynArray_SetCount(&names, DynArray_Count(&names) + 1);
      *(DynBuf *)DynArray_AddressOf(&names, DynArray_Count(&names) - 1) = b;
   }
   // The same staging path is used again, so the failed copy must have left it fit for a new one.
   Pump &again = Serve();
   HGFileCopy_GetFiles(stage.c_str(), &names, Pump::Send, &again, Pump::Done, &again, 0x1,
                       nullptr, nullptr);
   again.Run();
   DynArray_Destroy(&names);
   EXPECT_EQ(again.status, 0u);
   // Each name lands in the stage under its last component, so "home" does not appear, while the
   // directory d brings its content along.
   EXPECT_EQ(Keys(Snapshot(stage)), (std::vector<std::string>{"a.txt", "d", "d/x"}));
   EXPECT_EQ(filetest::ReadAll(stage + "d/x"), "X");
}

} // namespace
} // namespace hgfctest
