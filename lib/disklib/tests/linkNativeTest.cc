// Native children and clones of a link on plain files: every request answers
// its refusal with its own message and code, and the directory is byte for
// byte what it was.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>

#include "datastruct/kvdb.h"
#include "disklib/create/diskLibRevert.h"
#include "disklib/diskLibInt.h"
#include "disklib/chains/chain.h"
#include "disklib/links/link.h"
#include "disklib/links/linkNative.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/tests/diskFilesTestUtil.h"

namespace {

// Tables in this file hold bare DISKLIBERR_ constants as uint32_t, so a returned status goes
// through DISKLIB_ERROR_CODE before it is compared with them.
uint32_t Code(DiskLibError err)
{
   return DISKLIB_ERROR_CODE(err);
}

// Fixture that gives each test three disks. p.tqdk is the usual source, q.tqdk has the same type
// and capacity and serves as an existing target, and s.tqdk is the split disk used where another
// type or more than one extent is needed. Helpers open links, build child records and edit the
// disk database of p.
class LinkNativeTest : public disklibtest::DiskFilesTest {
public:
   void SetUp() override
   {
      disklibtest::DiskFilesTest::SetUp();
      // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a missing
      // disk.
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "p.tqdk", 4096), 0u);
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "q.tqdk", 4096), 0u);
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_2GB_SPARSE, "s.tqdk", 4096, 2048), 0u);
   }

   // Public access to the path helper for lambdas that hold just a LinkNativeTest pointer.
   std::string At(const std::string &name) const { return Path(name); }

   // A failed open is recorded with EXPECT and does not end the test, so the result can be null
   // and callers check it before use. The caller closes the link with DiskLinkClose.
   DiskLink *OpenLink(const std::string &name, uint32_t flags)
   {
      DiskLibOpenParams p = {};
      // The named string keeps p.path valid during the open; c_str() of a temporary would dangle
      // once its statement ended.
      std::string path = Path(name);
      p.path = path.c_str();
      p.openFlags = flags;
      DiskLink *l = nullptr;
      EXPECT_EQ(DiskLinkOpen(&p, 104, nullptr, &l), 0u) << name;
      return l;
   }

   // A one-extent create record for a child named name.
   void ChildParam(const std::string &name, uint32_t flags, DiskLibCreateParam *p)
   {
      memset(p, 0, sizeof *p);
      p->createType = DISKLIB_CREATETYPE_CUSTOM;
      p->u.custom.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p->createFlags = flags;
      // The record and its single extent each get their own heap copy of the same path, because
      // FreeParam frees the two separately.
      p->fileName = strdup(Path(name).c_str());
      p->u.custom.numExtents = 1;
      p->u.custom.extentParams =
         static_cast<ExtentCreateParam *>(calloc(1, sizeof(ExtentCreateParam)));
      p->u.custom.extentParams[0].fileName = strdup(Path(name).c_str());
      p->u.custom.extentParams[0].extentType = DESC_EXTENT_SPARSE;
   }

   // Fits just the records that ChildParam builds. The extent's name must go before the array that
   // holds it. On a record without extent records, such as the one withPlain makes, this would
   // read union bytes as a pointer.
   static void FreeParam(DiskLibCreateParam *p)
   {
      free(p->u.custom.extentParams[0].fileName);
      free(p->u.custom.extentParams);
      free(p->fileName);
   }

   // Puts key = value into the database of a disk, or takes the key away.
   void SetKey(const std::string &name, const char *key, const char *value)
   {
      // Opened without the read-only flag, since a read-only link refuses database changes. A null
      // value selects removal, and removing a key that is not there has to succeed too, because
      // the table test clears its keys before the first case has set one. The ASSERTs here end
      // this helper, not the calling test.
      DiskLink *l = OpenLink(name, DISKLIB_OPEN_LOCK);
      ASSERT_NE(l, nullptr);
      ASSERT_EQ(value != nullptr ? DiskLinkDDBSet(l, key, value, false)
                                 : DiskLinkDDBRemove(l, key, false),
                0u);
      ASSERT_EQ(DiskLinkClose(l), 0u);
   }
};

// Runs one table of requests through one loop. Each case may first write a key into p, then makes
// its request on a freshly opened p and is judged by code, by log text and by the directory
// contents. A new refusal needs just a new row.
TEST_F(LinkNativeTest, EveryNativeRequestOnPlainFilesIsRefusedAndCreatesNothing)
{
   // One refused request. run receives the fixture and the already opened source link and returns
   // the raw status; want is the reduced code, and logged is a piece of text that must appear in
   // the log.
   struct Case {
      const char *what;
      uint32_t sourceFlags;
      std::function<void(LinkNativeTest *)> prepare;   // before the directory is taken
      std::function<DiskLibError(LinkNativeTest *, DiskLink *)> run;
      uint32_t want;
      const char *logged;
   };
   auto none = [](LinkNativeTest *) {};
   // Turns an operation on a source and a create record into a run function. It builds the record
   // right before the call and frees it right after, so cases share none. The returned lambda
   // captures by value because it outlives this factory call.
   auto withParam = [](const char *child, uint32_t flags,
                       std::function<DiskLibError(DiskLink *, DiskLibCreateParam *)> op) {
      return [=](LinkNativeTest *t, DiskLink *src) {
         DiskLibCreateParam p;
         t->ChildParam(child, flags, &p);
         DiskLibError e = op(src, &p);
         FreeParam(&p);
         return e;
      };
   };
   auto clone = [](DiskLink *s, DiskLibCreateParam *p) {
      return DiskLinkNativeClone(s, p, nullptr, nullptr);
   };
   auto snap = [](DiskLink *s, DiskLibCreateParam *p) {
      return DiskLinkNativeSnap(s, p, nullptr, nullptr);
   };
   auto prep = [](DiskLink *s, DiskLibCreateParam *p) {
      return DiskLinkPrepareNativeSnap(s, p, nullptr, nullptr, nullptr, nullptr);
   };
   // Like withParam, but for operations that take a second link, opened with its own flags and
   // closed before the status is returned. If that open fails the result is DISKLIBERR_INVAL,
   // which some rows expect, but the EXPECT in OpenLink has already failed the test by then.
   auto withOther = [](const char *other, uint32_t flags,
                       std::function<DiskLibError(DiskLink *, DiskLink *)> op) {
      return [=](LinkNativeTest *t, DiskLink *src) {
         DiskLink *o = t->OpenLink(other, flags);
         DiskLibError e = o != nullptr ? op(src, o) : (DiskLibError)DISKLIBERR_INVAL;
         if (o != nullptr) {
            EXPECT_EQ(DiskLinkClose(o), 0u);
         }
         return e;
      };
   };
   // Three rows follow this request step by step through the nativeParentHint key of p. Without
   // the key p is not a native snapshot, with an empty value the parent cannot be determined, and
   // with "q.tqdk" the request gets as far as the disk type and ends in DISKLIBERR_NOTSUPPORTED.
   auto diffs = [](DiskLink *s, DiskLink *d) { return DiskLinkCopyDiffs(s, d, nullptr, nullptr); };
   // The link flags decide how far this gets. A source opened without I/O gives DISKLIBERR_NOIO, a
   // read-only destination gives DISKLIBERR_RDONLY, and with both links opened for writing the
   // extent itself declines with DISKLIBERR_NOTSUPPORTED.
   auto fileCopy = [](DiskLink *s, DiskLink *d) { return DiskLinkCloneFileCopy(s, d, 0, 0, 0, 0); };
   // Names the destination by an open link and leaves the path null. The two rows that clone to a
   // path do the reverse, with a null link and a file name.
   auto dunfs = [](DiskLink *s, DiskLink *d) {
      return DiskLinkNativeDunfsClone(s, d, nullptr, 0, nullptr, nullptr, nullptr);
   };
   // The record of a plain sparse create: no extent records in it, whatever
   // its union's bytes read as.
   auto withPlain = [](std::function<DiskLibError(DiskLink *, DiskLibCreateParam *)> op) {
      return [=](LinkNativeTest *t, DiskLink *src) {
         DiskLibCreateParam p;
         memset(&p, 0, sizeof p);
         p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
         std::string name = t->At("n.tqdk");
         // fileName points into the local string, so the record owns nothing and must not reach
         // FreeParam. The string lives until op has returned.
         p.fileName = &name[0];
         p.u.sparse.capacity = 1;   // as a count of extent records
         p.u.sparse.grainSize = 128;
         p.u.sparse.compressionAlgorithm = 0x41;
         return op(src, &p);
      };
   };
   const uint32_t lock = DISKLIB_OPEN_LOCK;
   const uint32_t ro = DISKLIB_OPEN_RDONLY;
   // Rows with the same key can differ in flags alone. With objectParentUri set to "p-orig.tqdk",
   // a plain snapshot stops because p already is a snapshot, while DISKLINK_NATIVE_NESTED goes on
   // to open that parent. The fixture never makes p-orig.tqdk, so the nested row ends in
   // DISKLIBERR_FILENOTFOUND. The rows from a plain record expect the same code and text as their
   // counterparts with an extent record.
   Case cases[] = {
      {"clone from a plain record", ro, none, withPlain(clone), DISKLIBERR_INVAL,
       "DiskLinkNativeClone: Object Cloning not supported for '"},
      {"prepare from a plain record", ro, none, withPlain(prep), DISKLIBERR_INVAL,
       "DiskLinkPrepareNativeSnap: No native snap extent for '"},
      {"snapshot from a plain record", ro, none, withPlain(snap), DISKLIBERR_INVAL,
       "DiskLinkNativeSnap: No Native SnapExtent for '"},
      {"clone", ro, none, withParam("n.tqdk", 0, clone), DISKLIBERR_INVAL,
       "DiskLinkNativeClone: Object Cloning not supported for '"},
      {"clone onto a file", ro, none, withParam("q.tqdk", 0, clone), DISKLIBERR_FILEEXISTS,
       "DiskLinkNativeClone: File '"},
      {"prepare", ro, none, withParam("n.tqdk", 0, prep), DISKLIBERR_INVAL,
       "DiskLinkPrepareNativeSnap: No native snap extent for '"},
      {"prepare onto a file", ro, none, withParam("q.tqdk", 0, prep), DISKLIBERR_FILEEXISTS,
       "DiskLinkPrepareNativeSnap: File '"},
      {"prepare of a split disk", ro, none,
       [&](LinkNativeTest *t, DiskLink *) {
          // The link that the loop opened is p, which has the wrong shape for this row, so the row
          // opens the split disk itself and ignores its second argument.
          DiskLink *s = t->OpenLink("s.tqdk", ro);
          DiskLibCreateParam p;
          t->ChildParam("n.tqdk", 0, &p);
          DiskLibError e = DiskLinkPrepareNativeSnap(s, &p, nullptr, nullptr, nullptr, nullptr);
          FreeParam(&p);
          DiskLinkClose(s);
          return e;
       },
       DISKLIBERR_INVAL, "Multiple extents ("},
      {"snapshot", ro, none, withParam("n.tqdk", 0, snap), DISKLIBERR_INVAL,
       "DiskLinkNativeSnap: No Native SnapExtent for '"},
      {"linked clone", ro, none, withParam("n.tqdk", DISKLINK_NATIVE_LINKED_CLONE, snap),
       DISKLIBERR_INVAL, "DiskLinkNativeSnap: No Native SnapExtent for '"},
      {"snapshot of a native child", ro,
       [](LinkNativeTest *t) { t->SetKey("p.tqdk", "objectParentUri", "p-orig.tqdk"); },
       withParam("n.tqdk", 0, snap), DISKLIBERR_INVAL,
       "which is already a snapshot of 'p-orig.tqdk'"},
      {"nested snapshot of a plain file's parent", ro,
       [](LinkNativeTest *t) { t->SetKey("p.tqdk", "objectParentUri", "p-orig.tqdk"); },
       withParam("n.tqdk", DISKLINK_NATIVE_NESTED, snap), DISKLIBERR_FILENOTFOUND,
       "DiskLinkNestedNativeSnap: Failed to open object 'p-orig.tqdk'"},
      {"copy of differences without a native parent", ro, none,
       withOther("q.tqdk", lock, diffs), DISKLIBERR_INVAL, "is not a native snapshot!"},
      {"copy of differences with an empty native parent", ro,
       [](LinkNativeTest *t) { t->SetKey("p.tqdk", "nativeParentHint", ""); },
       withOther("q.tqdk", lock, diffs), DISKLIBERR_INVAL, "Unable to determine native parent!"},
      {"copy of differences", ro,
       [](LinkNativeTest *t) { t->SetKey("p.tqdk", "nativeParentHint", "q.tqdk"); },
       withOther("q.tqdk", lock, diffs), DISKLIBERR_NOTSUPPORTED,
       "DiskLinkCopyDiffs: Copy diffs not supported on type"},
      {"file-copy clone", lock, none, withOther("q.tqdk", lock, fileCopy),
       DISKLIBERR_NOTSUPPORTED, "Failed to clone extent by file copy"},
      {"file-copy clone without I/O", DISKLIB_OPEN_NOIO | ro, none,
       withOther("q.tqdk", lock, fileCopy), DISKLIBERR_NOIO, "Link is not opened for I/O."},
      {"file-copy clone onto a read-only disk", lock, none, withOther("q.tqdk", ro, fileCopy),
       DISKLIBERR_RDONLY, "Destination link is opened read-only."},
      {"file clone onto another type", ro, none, withOther("s.tqdk", ro, dunfs),
       DISKLIBERR_INVAL, "DiskLinkNativeDunfsClone: Incompatible disk types."},
      {"file clone onto an existing disk", ro, none, withOther("q.tqdk", lock, dunfs),
       DISKLIBERR_NOTSUPPORTED, "Failed to accomplish native clone"},
      {"file clone to a new disk", ro, none,
       [](LinkNativeTest *t, DiskLink *src) {
          // The temporary path lives to the end of the full expression, which covers the whole
          // call. n.tqdk does not exist, so the request gets past the check for an existing file
          // that stops the row naming q.tqdk.
          return DiskLinkNativeDunfsClone(src, nullptr, t->At("n.tqdk").c_str(), 0, nullptr,
                                          nullptr, nullptr);
       },
       DISKLIBERR_NOTSUPPORTED, "DiskLinkNativeDunfsClone: Failed to create native clone"},
      {"file clone onto an existing file", ro, none,
       [](LinkNativeTest *t, DiskLink *src) {
          return DiskLinkNativeDunfsClone(src, nullptr, t->At("q.tqdk").c_str(), 0, nullptr,
                                          nullptr, nullptr);
       },
       DISKLIBERR_FILEEXISTS, "The destination file already exists."},
      {"finish of a prepared child without its parent object", lock,
       [](LinkNativeTest *t) { t->SetKey("p.tqdk", "nativeCopyPrepareID", "xvol://obj9"); },
       [](LinkNativeTest *, DiskLink *src) {
          // The loop has removed objectParentUri and the row's prepare step has set
          // nativeCopyPrepareID. The link therefore looks prepared but has no parent to finish
          // from. Without the prepare key the same call succeeds, as a later test shows.
          return DiskLinkFinalizeCreateNativeChild(src, 0, nullptr, nullptr);
       },
       DISKLIBERR_INVAL, "Failed to get DDB object parent URI in '"},
      {"revert", lock, none,
       withOther("q.tqdk", ro,
                 [](DiskLink *s, DiskLink *o) { return DiskLinkRevert(s, o, nullptr, nullptr, 0); }),
       DISKLIBERR_UNSUPPORTEDDEVICE, "DiskLinkRevert: Revert not supported for type"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // All rows share one p.tqdk, so the three keys that rows may set are cleared first. A key
      // left by an earlier row would change which check answers.
      SetKey("p.tqdk", "objectParentUri", nullptr);
      SetKey("p.tqdk", "nativeParentHint", nullptr);
      SetKey("p.tqdk", "nativeCopyPrepareID", nullptr);
      c.prepare(this);
      // Cleared after the key edits, which open and close p themselves, so that a match comes from
      // the request under test.
      cap_.lines.clear();
      // Taken after prepare, so the key that a row writes belongs to the expected state.
      std::map<std::string, std::string> before = Files();
      DiskLink *src = OpenLink("p.tqdk", c.sourceFlags);
      ASSERT_NE(src, nullptr);
      DiskLibError err = c.run(this, src);
      // Closing comes before the directory is compared, because a link can hold back a database
      // change until it is closed.
      EXPECT_EQ(DiskLinkClose(src), 0u);
      EXPECT_EQ(Code(err), c.want) << DiskLib_Err2String(err);
      EXPECT_TRUE(Logged(c.logged)) << c.logged;
      EXPECT_EQ(Files(), before);
   }
   PrintLogIfFailed();
}

// Builds the child's descriptor in memory from an open parent and checks which database entries
// are rewritten, dropped or added. Nothing is written for the child.
TEST_F(LinkNativeTest, TheNativeDescriptorNamesItsParentAndRefusesItself)
{
   // These keys are seeded in the parent so that their fate in the child can be seen: the digest
   // name is adapted, while the other two must not be inherited.
   SetKey("p.tqdk", "digestFilename", "p-digest.tqdk");
   SetKey("p.tqdk", "nativeDeltaBytes", "4096");
   SetKey("p.tqdk", "deletable", "false");
   DiskLink *src = OpenLink("p.tqdk", DISKLIB_OPEN_RDONLY);
   ASSERT_NE(src, nullptr);
   LinkInfo *info = nullptr;
   ASSERT_EQ(DiskLinkGetInfo(src, &info), 0u);
   Descriptor *d = nullptr;
   // The child path equals the source's own path. The refusal must leave the output pointer null,
   // so there is no descriptor to free.
   EXPECT_EQ(Code(DiskLinkCreateNativeDesc(src, info, Path("p.tqdk").c_str(), nullptr, false, &d)),
             (uint32_t)DISKLIBERR_INVAL);
   EXPECT_TRUE(Logged("DiskLinkCreateNativeDesc: Parent is set to self '"));
   EXPECT_EQ(d, nullptr);
   for (bool linked : {false, true}) {
      SCOPED_TRACE(linked);
      ASSERT_EQ(DiskLinkCreateNativeDesc(src, info, Path("n.tqdk").c_str(), nullptr, linked, &d),
                0u);
      // A separate step after creation: it makes the digest name follow the child's, from
      // p-digest.tqdk to n-digest.tqdk.
      DiskLinkNativeUpdateDigest(d);
      // DDB_Get hands back a string that is freed here. A null result becomes a marker text, so an
      // absent key can be compared like a value.
      auto key = [&](const char *k) {
         char *v = DDB_Get(d->ddb, k);
         std::string s = v != nullptr ? v : "<none>";
         free(v);
         return s;
      };
      char cid[16];
      // The content ID is stored as eight lower-case hex digits with leading zeros, so 0x1a would
      // read 0000001a.
      snprintf(cid, sizeof cid, "%08x", info->contentId);
      // Parent and child share a directory, and the parent is recorded by its bare file name
      // although it was opened by full path.
      EXPECT_EQ(key("nativeParentHint"), "p.tqdk");
      EXPECT_EQ(key("nativeParentCID"), cid);
      EXPECT_EQ(key("objectParentUri"), "p.tqdk");
      EXPECT_EQ(key("nativeDeltaBytes"), "<none>");
      EXPECT_EQ(key("deletable"), "<none>");
      EXPECT_EQ(key("isNativeLinkedClone"), linked ? "true" : "<none>");
      EXPECT_EQ(key("digestFilename"), "n-digest.tqdk");
      EXPECT_TRUE(d->changed);
      DescriptorFree(d);
      // Reset so that the second pass cannot mistake the freed descriptor for a new one.
      d = nullptr;
   }
   DiskLinkFreeInfo(info);
   EXPECT_EQ(DiskLinkClose(src), 0u);
   EXPECT_FALSE(filetest::Exists(Path("n.tqdk")));
}

// The link is opened writable, so unchanged files show that the finish step had nothing to do and
// not that it was kept from writing.
TEST_F(LinkNativeTest, FinishingAChildThatWasNotCopiedChangesNothing)
{
   std::map<std::string, std::string> before = Files();
   DiskLink *l = OpenLink("p.tqdk", DISKLIB_OPEN_LOCK);
   ASSERT_NE(l, nullptr);
   EXPECT_EQ(DiskLinkFinalizeCreateNativeChild(l, 0, nullptr, nullptr), 0u);
   // A plain file is never a native parent candidate.
   EXPECT_EQ(DiskLinkFinalizeCreateNativeChild(l, DISKLINK_NATIVE_PARENT_CANDIDATE, nullptr,
                                               nullptr),
             0u);
   EXPECT_EQ(DiskLinkClose(l), 0u);
   EXPECT_EQ(Files(), before);
}

// Builds a real two-link chain, c on top of p, and calls the chain's operations directly. Clone,
// snapshot and prepare are refused for more than one link; the other three reach the links.
TEST_F(LinkNativeTest, TheChainHandsEachNativeRequestToItsLink)
{
   DiskHandle p = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("p.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, nullptr,
                          &p),
             0u);
   DiskLibCreateParam cp;
   memset(&cp, 0, sizeof cp);
   cp.adapterType = 3;
   cp.createType = DISKLIB_CREATETYPE_2GB_SPARSE;
   cp.fileName = strdup(Path("c.tqdk").c_str());
   ASSERT_EQ(DiskLib_CreateChild(p, &cp, nullptr, nullptr), 0u);
   // This record has no extent records, so it goes to the library's own release function and not
   // to FreeParam, which would follow the null extentParams pointer.
   DiskLib_FreeCreateParam(&cp);
   ASSERT_EQ(DiskLib_Close(p), 0u);
   std::map<std::string, std::string> before = Files();
   DiskHandle c = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("c.tqdk").c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_PARENT, nullptr, &c),
             0u);
   DiskChain *chain = c->chain;
   // Without a second link the refusals below would not be testing the multi-link rule.
   ASSERT_NE(chain->links->next, nullptr);
   DiskLibCreateParam np;
   ChildParam("n.tqdk", 0, &np);
   // The requests run while this array is being initialised, in the order written, and the loop
   // below just examines the stored results. The chain must stay open and np must stay intact
   // until the array is complete.
   struct Case {
      const char *what;
      DiskLibError err;
      uint32_t want;
      const char *logged;   // nullptr: the chain refuses before any link is asked
   } cases[] = {
      {"clone of two links", chain->ops->NativeClone(chain, &np, nullptr, nullptr),
       DISKLIBERR_INVAL, nullptr},
      {"snapshot of two links", chain->ops->NativeSnap(chain, &np, nullptr, nullptr),
       DISKLIBERR_INVAL, nullptr},
      {"prepare of two links",
       chain->ops->PrepareNativeSnap(chain, &np, nullptr, nullptr, nullptr, nullptr),
       DISKLIBERR_INVAL, nullptr},
      {"copy of differences", chain->ops->CopyDiffs(chain, chain, nullptr, nullptr),
       DISKLIBERR_INVAL, "DiskLinkCopyDiffs: Source object '"},
      {"finish of each link", chain->ops->FinalizeCreateNativeChild(chain, 0, nullptr, nullptr),
       DISKLIBERR_SUCCESS, nullptr},
      {"file clone", chain->ops->NativeDunfsClone(chain, chain, nullptr, 0, nullptr, nullptr,
                                                  nullptr),
       DISKLIBERR_NOTSUPPORTED, "DiskLinkNativeDunfsClone: Failed to accomplish native clone"},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      EXPECT_EQ(Code(k.err), k.want) << DiskLib_Err2String(k.err);
      if (k.logged != nullptr) {
         EXPECT_TRUE(Logged(k.logged)) << k.logged;
      }
   }
   // The log is not cleared between the requests, so the absence of these prefixes shows that the
   // chain answered by itself in its three refusals.
   EXPECT_FALSE(Logged("DiskLinkNativeClone:"));
   EXPECT_FALSE(Logged("DiskLinkNativeSnap:"));
   EXPECT_FALSE(Logged("DiskLinkPrepareNativeSnap:"));
   FreeParam(&np);
   EXPECT_EQ(DiskLib_Close(c), 0u);
   EXPECT_EQ(Files(), before);
   PrintLogIfFailed();
}

}  // namespace
