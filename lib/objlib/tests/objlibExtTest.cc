/*
 * Object library beyond open and I/O: copy, extended parameters cloned and
 * applied, policies and capabilities, hints and snapshots dispatched to the
 * back end that owns them, batch results and storage queries, over plain
 * files and the test back end of testBackend.h.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aiomgr/aiomgr.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/tests/logCapture.h"
#include "text/msgList.h"
#include "objlib/fileBackend.h"
#include "objlib/objlib.h"
#include "objlib/objlibSeam.h"
#include "objlib/tests/testBackend.h"
#include "testsupport/testFiles.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// An error carries its class in the low 16 bits and a detail above them, so class 4 with EIO (5)
// is 0x50004. A bare class constant is therefore a complete error with detail 0, and these typed
// copies compare with a returned ObjLibError without a cast.
const ObjLibError kInvalid = OBJLIB_CLASS_INVALID;
const ObjLibError kUnsupported = OBJLIB_CLASS_UNSUPPORTED;

// Every test gets a fresh directory, a log capture, a started library and the registered test back
// ends. The tests check a call from three sides: its return value, what testbe::S().calls says
// reached a back end, and what the capture says was logged.
class ObjLibExtTest : public filetest::TempDirTest {
protected:
   // The order matters: the base class comes first because testbe::Reset takes dir_, the capture
   // is added before ObjLib_Init so that lines logged during the start are seen, and the test back
   // ends need a running registry. A failed ASSERT here makes gtest skip the test body but still
   // run TearDown.
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      ASSERT_TRUE(Log_AddOutput(&cap_.base));
      ASSERT_TRUE(ObjLib_Init());
      testbe::Reset(dir_);
      ASSERT_TRUE(testbe::RegisterAll());
   }

   // Both seams are process-wide, so they are cleared here even if an ASSERT ended the test early;
   // otherwise the next test would start with a substituted type lookup or platform table. They go
   // before ObjLib_Exit so that the stop runs on the real functions.
   void TearDown() override
   {
      ObjLib_SetBackingObjTypeSeam(nullptr);
      FileBE_SetPlatform(nullptr);
      ObjLib_Exit();
      filetest::TempDirTest::TearDown();
   }

   // Matches a part of a line, so a caller can leave out variable text such as an error string at
   // the end. The capture is not emptied between calls, so the text may come from any earlier
   // point of the same test.
   bool Logged(const std::string &text) const
   {
      for (const std::string &t : cap_.Texts()) {
         if (t.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   // Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failed
   // open the test goes on with whatever h holds, which starts as 0. The caller has to close the
   // handle.
   ObjLibHandle OpenRead(const std::string &path)
   {
      ObjLibObjParams p = {};
      p.path = path.c_str();
      p.openFlags = FILEIO_ACCESS_READ;
      p.objClass = OBJLIB_OBJCLASS_GENERIC;
      ObjLibHandle h = 0;
      EXPECT_EQ(ObjLib_Open(&p, &h), 0u) << path;
      return h;
   }

   // A create record for a plain destination of the given type.
   struct Dest {
      ObjLibCreateParams cp = {};
      ObjLibExtParams *ext = nullptr;
      // The extended parameters are created as a plain file's record, and only then is the type
      // overwritten. That lets a test present a destination of another back end's type while the
      // record itself was built by the file back end.
      Dest(const std::string &path, uint32_t type)
      {
         EXPECT_EQ(ObjLib_CreateExtParams(path.c_str(), OBJLIB_TYPE_FILE,
                                          OBJLIB_OBJCLASS_GENERIC, 0, nullptr, nullptr, &ext),
                   0u);
         ext->objType = type;
         // The path is a heap copy owned by this object and released with free in the destructor.
         // The record in cp.extParams is the same pointer as ext, so it must be released once,
         // through ext.
         cp.path = strdup(path.c_str());
         // Create-new makes an existing destination an error, which the "taken" case of the copy
         // test depends on.
         cp.openAction = FILEIO_ACTION_CREATE_NEW;
         cp.access = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
         cp.permissions = 0600;
         cp.extParams = ext;
      }
      ~Dest()
      {
         if (ext != nullptr) {
            // Puts back the type the record was created with, so that it is released as the file
            // record it is and not handed to the back end whose type the test had put in.
            ext->objType = OBJLIB_TYPE_FILE;
         }
         ObjLib_FreeExtParams(&ext);
         free(cp.path);
      }
   };

   // Registered with the log by address. As a member it is destroyed after TearDown has returned,
   // so lines logged by ObjLib_Exit still find a live object.
   logtest::Capture cap_{"objlibExt"};
};

/* ---- copy ---- */

struct ReadFault {
   // A global, because FailingReads sits in a table of plain function pointers and gets no test
   // state of its own. Whoever sets the flag has to reset it.
   bool failReads = false;
} gReadFault;

// Refuses a read at once and never calls its completion, as a request that could not be queued
// would behave. Writes pass through to the real queue, so the destination side of a copy keeps
// working and the failure is clearly the source's.
AIOMgrError FailingReads(AIOHandle *h, const struct iovec *v, uint32_t n, bool w, uint64_t off,
                         uint64_t len, uint32_t tag, AIOMgrCompletion done, void *data)
{
   if (!w && gReadFault.failReads) {
      return AIOMGR_MAKE_ERROR(AIOMGR_CLASS_ERRNO, EIO);
   }
   return AIOMgr_Queue(h, v, n, w, off, len, tag, done, data);
}

// Each block has its own destination, so one case cannot hide the leftovers of another. In the
// refused cases two things count: the error, and that the path is absent or unchanged afterwards.
TEST_F(ObjLibExtTest, CopyMakesAByteIdenticalObjectOrNothing)
{
   // Three MiB and one byte: the copy has to handle several large pieces and then a tail of a
   // single byte, which a loop working in whole blocks would lose.
   std::string data(3 * 1048576 + 1, '\0');
   for (size_t i = 0; i < data.size(); i++) {
      // The first term alone repeats every 256 bytes, so all 4 KiB pages would look alike. Adding
      // i / 4096 shifts each page by one: byte 0 is 0 and byte 4096 is 1. Pages less than 1 MiB
      // apart therefore differ, and a piece written at the wrong offset shows up.
      data[i] = static_cast<char>(i * 131 + i / 4096);
   }
   filetest::WriteAll(Path("src"), data);
   filetest::WriteAll(Path("empty"), "");
   ObjLibHandle src = OpenRead(Path("src"));
   ObjLibHandle empty = OpenRead(Path("empty"));

   {
      Dest d(Path("copy"), OBJLIB_TYPE_FILE);
      ASSERT_EQ(ObjLib_Copy(src, &d.cp), 0u);
      EXPECT_EQ(filetest::ReadAll(Path("copy")), data);
   }
   {
      Dest d(Path("copyEmpty"), OBJLIB_TYPE_FILE);
      ASSERT_EQ(ObjLib_Copy(empty, &d.cp), 0u);
      // Existence is checked apart from the content, because an empty source must still produce a
      // destination file and not just a success code.
      EXPECT_TRUE(filetest::Exists(Path("copyEmpty")));
      EXPECT_EQ(filetest::ReadAll(Path("copyEmpty")), "");
   }
   {
      Dest d(Path("xvolCopy"), OBJLIB_TYPE_XVOL);
      // The path is an ordinary one and only the record's type says xvol. The empty call list
      // after it shows that the copy was refused without asking that back end for anything.
      EXPECT_EQ(ObjLib_Copy(src, &d.cp), kUnsupported);
      EXPECT_FALSE(filetest::Exists(Path("xvolCopy")));
      EXPECT_TRUE(testbe::S().calls.empty());
   }
   {
      /* Create-new over an existing file: refused, the file as it was. */
      filetest::WriteAll(Path("taken"), "keep me");
      Dest d(Path("taken"), OBJLIB_TYPE_FILE);
      // Just the refusal is checked, not which error it is. What matters is the content
      // afterwards: the clean-up of a failed copy must not touch a file that the copy did not
      // create.
      EXPECT_NE(ObjLib_Copy(src, &d.cp), 0u);
      EXPECT_EQ(filetest::ReadAll(Path("taken")), "keep me");
   }
   {
      Dest d(Path("unknownSource"), OBJLIB_TYPE_FILE);
      EXPECT_EQ(ObjLib_Copy(987654, &d.cp), kInvalid);
      EXPECT_FALSE(filetest::Exists(Path("unknownSource")));
   }
   {
      // Takes the current table and replaces one slot, so everything but queueing behaves as
      // usual. The table is local to this block and must be taken out again before the block ends.
      // As src was opened before the swap, the case also relies on the table being consulted for
      // each request, not just at open.
      FileBEPlatform faulty = *FileBE_GetPlatform();
      faulty.queue = FailingReads;
      FileBE_SetPlatform(&faulty);
      gReadFault.failReads = true;
      Dest d(Path("readFailed"), OBJLIB_TYPE_FILE);
      // The errno travels from the AIO layer's error to the library's own errno class with its
      // detail intact, and no partly written destination remains.
      EXPECT_EQ(ObjLib_Copy(src, &d.cp), OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ERRNO, EIO));
      EXPECT_FALSE(filetest::Exists(Path("readFailed")));
      EXPECT_TRUE(Logged("ObjLib_Copy: failed to read from srcHandle"));
      gReadFault.failReads = false;
      FileBE_SetPlatform(nullptr);
   }
   /* The source is still open and readable. */
   char first = 0;
   EXPECT_EQ(ObjLib_ReadSync(src, &first, 1, 0), 0u);
   EXPECT_EQ(first, data[0]);
   EXPECT_EQ(ObjLib_Close(&src), 0u);
   EXPECT_EQ(ObjLib_Close(&empty), 0u);
   // Close has set src to 0, so this is a copy from no handle at all with no create record; it
   // must be refused, not crash.
   EXPECT_NE(ObjLib_Copy(src, nullptr), 0u);
}

TEST_F(ObjLibExtTest, CreateAndOpenRemovesWhatItCreatedWhenTheOpenFails)
{
   /* The lock flag refuses the open of a plain file after the create. */
   ObjLibHandle h = 0;
   EXPECT_EQ(ObjLib_CreateSimple(Path("new").c_str(), FILEIO_ACTION_CREATE_NEW,
                                 FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | OBJ_OPEN_NO_LOCK,
                                 0600, OBJLIB_OBJCLASS_GENERIC, 0, nullptr, &h),
             kUnsupported);
   EXPECT_FALSE(filetest::Exists(Path("new")));
   /* An object that was there before is never this call's to remove. */
   filetest::WriteAll(Path("old"), "old");
   // The same flags and the same refusal as above, but with open-or-create over an existing file.
   // The call has to know whether it made the file itself: cleaning up after every failed open
   // would delete "old" here.
   EXPECT_EQ(ObjLib_CreateSimple(Path("old").c_str(), FILEIO_ACTION_OPEN_OR_CREATE,
                                 FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | OBJ_OPEN_NO_LOCK,
                                 0600, OBJLIB_OBJCLASS_GENERIC, 0, nullptr, &h),
             kUnsupported);
   EXPECT_EQ(filetest::ReadAll(Path("old")), "old");
}

/* ---- extended parameters ---- */

struct Delivered {
   // Counting the calls lets the test see a completion that is missing as well as one that is
   // delivered twice.
   int calls = 0;
   ObjLibError result = 0;
};

void OnSet(void *clientData, uint32_t, uint64_t, MsgList *, ObjLibError result)
{
   Delivered *d = static_cast<Delivered *>(clientData);
   d->calls++;
   d->result = result;
}

// One source record serves all steps, and its objType is switched where another back end's path is
// wanted. It has to be the file type again before the later steps and the final free.
TEST_F(ObjLibExtTest, ExtendedParametersCopiedClonedAndApplied)
{
   const std::string plain = Path("disk");
   filetest::WriteAll(plain, "x");
   ObjLibExtParams *src = nullptr;
   ASSERT_EQ(ObjLib_CreateExtParams(plain.c_str(), OBJLIB_TYPE_FILE, OBJLIB_OBJCLASS_VDISK,
                                    OBJLIB_ALLOC_THIN, "gold", nullptr, &src),
             0u);
   // Put straight into the dictionary so that the key count of a copy shows whether the keys were
   // carried over: 0 while the record is of the file type, 1 once it is of the xvol type.
   DDB_Set(src->backendKeys, "xvol.key", "%s", "v");

   /* Copy: keys and id only when the back end's copy slot takes them. */
   ObjLibExtParams *copy = nullptr;
   ASSERT_EQ(ObjLib_CopyExtParams(src, &copy), 0u);
   EXPECT_STREQ(copy->policy, "gold");
   EXPECT_EQ(copy->objectId, nullptr);
   EXPECT_EQ(copy->backendKeys->count, 0u);
   ObjLib_FreeExtParams(&copy);
   src->objType = OBJLIB_TYPE_XVOL;
   ASSERT_EQ(ObjLib_CopyExtParams(src, &copy), 0u);
   EXPECT_EQ(copy->backendKeys->count, 1u);
   EXPECT_EQ(copy->objectId, nullptr);
   ObjLib_FreeExtParams(&copy);
   src->objType = OBJLIB_TYPE_FILE;

   /* Clone. */
   ObjLibExtParams *clone = nullptr;
   // A child name together with the object-only flag contradicts itself, so the call is refused
   // and clone stays null. Without names the same flag is accepted and the policy is carried over.
   EXPECT_EQ(ObjLib_CloneExtParams(src, nullptr, "9", OBJLIB_TYPE_FILE, OBJLIB_OBJCLASS_VDISK,
                                   nullptr, nullptr, OBJLIB_CLONE_OBJECT_ONLY, &clone),
             kInvalid);
   EXPECT_EQ(clone, nullptr);
   EXPECT_TRUE(Logged("File names and object only clone cannot be combined."));
   ASSERT_EQ(ObjLib_CloneExtParams(src, nullptr, nullptr, OBJLIB_TYPE_FILE,
                                   OBJLIB_OBJCLASS_VDISK, nullptr, nullptr,
                                   OBJLIB_CLONE_OBJECT_ONLY, &clone),
             0u);
   EXPECT_STREQ(clone->policy, "gold");
   ObjLib_FreeExtParams(&clone);
   // With both paths given, the policy follows the clone only if they lie on one file system. The
   // child does not exist yet, so the answer has to come from where it would be placed.
   ASSERT_EQ(ObjLib_CloneExtParams(src, plain.c_str(), Path("child").c_str(), OBJLIB_TYPE_FILE,
                                   OBJLIB_OBJCLASS_VDISK, nullptr, nullptr, 0, &clone),
             0u);
   EXPECT_STREQ(clone->policy, "gold");   /* one file system */
   ObjLib_FreeExtParams(&clone);
   char *here = File_GetUniqueFileSystemID(plain.c_str());
   char *there = File_GetUniqueFileSystemID("/proc/self");
   // The second half needs two file systems that can really be told apart. If either id cannot be
   // had, or both are equal, the case is skipped and does not fail on such a host.
   if (here != nullptr && there != nullptr && strcmp(here, there) != 0) {
      ASSERT_EQ(ObjLib_CloneExtParams(src, plain.c_str(), "/proc/self/child", OBJLIB_TYPE_FILE,
                                      OBJLIB_OBJCLASS_VDISK, nullptr, nullptr, 0, &clone),
                0u);
      EXPECT_EQ(clone->policy, nullptr);   /* two file systems */
      ObjLib_FreeExtParams(&clone);
   }
   free(here);
   free(there);

   /* Set. */
   EXPECT_EQ(ObjLib_SetExtParams(plain.c_str(), 0, src, nullptr, nullptr, nullptr), kInvalid);
   EXPECT_EQ(ObjLib_SetExtParams(plain.c_str(), OBJLIB_SET_POLICY, src, nullptr, nullptr,
                                 nullptr),
             0u);
   EXPECT_EQ(filetest::ReadAll(plain), "x");
   EXPECT_EQ(ObjLib_SetExtParams(plain.c_str(), 2, src, nullptr, nullptr, nullptr),
             kUnsupported);
   EXPECT_EQ(ObjLib_SetExtParams(nullptr, 1, src, nullptr, nullptr, nullptr),
             static_cast<ObjLibError>(OBJLIB_CLASS_INVALID_ID));
   Delivered got;
   ObjLibSetExtParamsCompletion done = {OnSet, &got};
   MsgList *messages = nullptr;
   // With a completion the call itself returns the asynchronous code and the real result goes to
   // the callback. The count is checked with no wait in between, so the callback has to run before
   // the call returns.
   EXPECT_EQ(ObjLib_SetExtParams(plain.c_str(), 2, src, nullptr, &done, &messages),
             static_cast<ObjLibError>(OBJLIB_CLASS_ASYNC));
   EXPECT_EQ(got.calls, 1);
   EXPECT_EQ(got.result, kUnsupported);
   // Even a parameter error takes the callback route once a completion is given; the count of 2
   // shows one more delivery and not a repeat of the first.
   EXPECT_EQ(ObjLib_SetExtParams(plain.c_str(), 0, src, nullptr, &done, &messages),
             static_cast<ObjLibError>(OBJLIB_CLASS_ASYNC));
   EXPECT_EQ(got.calls, 2);
   EXPECT_EQ(got.result, kInvalid);
   MsgList_Free(messages);

   /* A list over two back ends goes entry by entry, and only in mode 0. */
   std::string xvolPath = "xvol://obj9";
   // The last member is the result, preset to 77 as a marker. After the refused call in mode 1 it
   // is still 77, so no entry was processed; in mode 0 both entries are overwritten with 0.
   ObjLibListEntry entries[] = {
      {plain.c_str(), 1, src, 77},
      {xvolPath.c_str(), 1, src, 77},
   };
   EXPECT_EQ(ObjLibListSetExtParams(entries, 2, 1), kInvalid);
   EXPECT_EQ(entries[0].result, 77u);
   EXPECT_EQ(ObjLibListSetExtParams(entries, 2, 0), 0u);
   EXPECT_EQ(entries[0].result, 0u);
   EXPECT_EQ(entries[1].result, 0u);
   EXPECT_TRUE(testbe::Called("setExtParams xvol://obj9 1"));
   EXPECT_EQ(ObjLibListSetExtParams(entries, 0, 0), kInvalid);

   /* The VM id moves to another object with flags 8192. */
   EXPECT_EQ(ObjLib_UpdateVmId("xvol://withVmId", "xvol://sidecar"), 0u);
   EXPECT_TRUE(testbe::Called("setExtParams xvol://sidecar 8192"));
   // The other way round there is no VM id to read: the test back end recorded the set on the
   // sidecar above but does not give the id back. The source is read first, and without an id the
   // move is refused.
   EXPECT_EQ(ObjLib_UpdateVmId("xvol://sidecar", "xvol://withVmId"), kInvalid);
   EXPECT_TRUE(Logged("Failed to get VmId from src extparams: xvol://sidecar"));

   /* Policies. */
   char *policy = reinterpret_cast<char *>(1);
   EXPECT_EQ(ObjLib_GetDefaultPolicy(plain.c_str(), OBJLIB_TYPE_FILE, OBJLIB_OBJCLASS_VDISK,
                                     &policy),
             0u);
   EXPECT_EQ(policy, nullptr);
   EXPECT_EQ(ObjLib_GetDefaultPolicy(plain.c_str(), 99, OBJLIB_OBJCLASS_VDISK, &policy),
             kInvalid);
   EXPECT_EQ(ObjLib_GetPolicy(plain.c_str(), &policy), kUnsupported);
   EXPECT_EQ(ObjLib_SetPolicy(plain.c_str(), "silver", nullptr, nullptr, nullptr), 0u);
   ObjLib_FreeExtParams(&src);
}

TEST_F(ObjLibExtTest, ClassAndObjectCapabilities)
{
   /* Class 7 is asked of the back end only when its class list lacks it. */
   bool capable = true;
   // capable starts as true, so false shows that the answer was written. The back end's reply
   // decides here, and it changes with capableAnswer in the next step.
   ASSERT_EQ(ObjLib_IsClassCapable(nullptr, nullptr, OBJLIB_OBJCLASS_DIGEST, OBJLIB_TYPE_XVOL,
                                   &capable),
             0u);
   EXPECT_FALSE(capable);
   EXPECT_TRUE(testbe::Called("isCapabilitySupportedByObjID objectClassDigestCapable"));
   testbe::S().calls.clear();
   testbe::S().capableAnswer = true;
   ASSERT_EQ(ObjLib_IsClassCapable(nullptr, nullptr, OBJLIB_OBJCLASS_DIGEST, OBJLIB_TYPE_XVOL,
                                   &capable),
             0u);
   EXPECT_TRUE(capable);
   testbe::S().calls.clear();
   // The back end's class list already holds this class, so it is not asked. The proof is the
   // empty call list, which is why the list was cleared just before.
   ASSERT_EQ(ObjLib_IsClassCapable(nullptr, nullptr, OBJLIB_OBJCLASS_VDISK, OBJLIB_TYPE_XVOL,
                                   &capable),
             0u);
   EXPECT_TRUE(capable);
   EXPECT_TRUE(testbe::S().calls.empty());

   /* By object: exactly one of id and record. */
   ObjLibExtParams rec = {};
   rec.objType = OBJLIB_TYPE_XVOL;
   EXPECT_EQ(ObjLib_IsCapabilitySupportedByObjID("xvol://a", &rec, "x", &capable), kInvalid);
   EXPECT_EQ(ObjLib_IsCapabilitySupportedByObjID(nullptr, nullptr, "x", &capable), kInvalid);
   EXPECT_EQ(ObjLib_IsCapabilitySupportedByObjID("xvol://a", nullptr, nullptr, &capable),
             kInvalid);
   ASSERT_EQ(ObjLib_IsCapabilitySupportedByObjID(nullptr, &rec, "SNAPSHOTPREPARE", &capable),
             0u);
   EXPECT_TRUE(capable);
   // With the reply turned to false, the result for "other" can be traced to the back end and not
   // to a value left from the call before.
   testbe::S().capableAnswer = false;
   ASSERT_EQ(ObjLib_IsCapabilitySupportedByObjID("xvol://a", nullptr, "other", &capable), 0u);
   EXPECT_FALSE(capable);
   EXPECT_TRUE(testbe::Called("isCapabilitySupportedByObjID other"));
   // No file named "f" is written in this test, so the path alone has to lead to the file back end
   // for the answer.
   ASSERT_EQ(ObjLib_IsCapabilitySupportedByObjID(Path("f").c_str(), nullptr, "SMPFTCapable",
                                                 &capable),
             0u);
   EXPECT_TRUE(capable);
}

/* ---- dispatch of hints, snapshots and identities ---- */

struct SnapshotSeen {
   int calls = 0;
   ObjLibError result = 0;
   void *clientData = nullptr;
};

// Finds its record through the request's own clientData, so it works only if the library has put
// that pointer back before calling. The pointer is stored as well, so the test can compare it.
void OnSnapshot(ObjLibSnapshotRequest *request)
{
   SnapshotSeen *s = static_cast<SnapshotSeen *>(request->clientData);
   s->calls++;
   s->result = request->result;
   s->clientData = request->clientData;
}

TEST_F(ObjLibExtTest, SnapshotsHintsAndIdentitiesReachTheirSlot)
{
   filetest::WriteAll(Path("plain"), "p");
   ObjLibHandle h = OpenRead(Path("plain"));

   // A lone type word is passed as the whole parameter block. These calls must therefore be
   // settled from the type, without reading anything behind it.
   uint32_t fileParams = OBJLIB_TYPE_FILE;
   SnapshotSeen seen;
   ObjLibSnapshotRequest req = {&fileParams, OnSnapshot, &seen, 0};
   EXPECT_EQ(ObjLib_PrepareSnapshot(h, &req), static_cast<ObjLibError>(OBJLIB_CLASS_ASYNC));
   EXPECT_EQ(seen.calls, 1);
   EXPECT_EQ(seen.result, kUnsupported);
   EXPECT_EQ(seen.clientData, &seen);   /* the caller's own data back in place */
   EXPECT_EQ(req.callback, OnSnapshot);
   uint32_t otherParams = OBJLIB_TYPE_XVOL;
   ObjLibSnapshotRequest wrong = {&otherParams, nullptr, nullptr, 0};
   // The type in the parameters has to match the back end of the handle. A mismatch is invalid,
   // while a match whose slot is empty is unsupported; the ObjLib_Snapshot pair below shows the
   // same order of checks.
   EXPECT_EQ(ObjLib_PrepareSnapshot(h, &wrong), kInvalid);
   ObjLibSnapshotRequest sync = {&fileParams, nullptr, nullptr, 0};
   // Without a callback the error is returned directly and also stored in the request's result.
   EXPECT_EQ(ObjLib_TemporarySnapshot(h, &sync), kUnsupported);
   EXPECT_EQ(sync.result, kUnsupported);

   /* An unfilled clone type is refused before the handle is looked at. */
   EXPECT_EQ(ObjLib_Clone(0, &fileParams), kUnsupported);
   EXPECT_EQ(ObjLib_Snapshot(h, &otherParams), kInvalid);
   EXPECT_EQ(ObjLib_Snapshot(h, &fileParams), kUnsupported);

   ObjLibHandle wrapped = 0;
   // A plain file wraps nothing, so the handle returned is the one that was passed in.
   EXPECT_EQ(ObjLib_GetWrappedHandle(h, &wrapped), 0u);
   EXPECT_EQ(wrapped, h);
   EXPECT_GE(ObjLib_GetPosixFD(h), 0);
   EXPECT_EQ(ObjLib_GetBlockSizes(h, &wrapped), kUnsupported);
   EXPECT_EQ(ObjLib_SetOpenFlags(h, 0, true), kUnsupported);

   /* Path lists belong to one back end. */
   std::string plainPath = Path("plain");
   const char *mixed[] = {"xvol://obj1", plainPath.c_str()};
   ObjLibAllocBatchResults *results = nullptr;
   EXPECT_EQ(ObjLib_TramoveHintBegin(mixed, 2, "host-7", 0, &results), kInvalid);
   EXPECT_TRUE(Logged("OBJLIB-LIB: ObjLib_TramoveHintBegin : failed as objects belong to "
                      "different ObjLib backends (xvol : file)\n"));
   // The list is refused as a whole: the xvol back end must not be sent the entry that would have
   // been its own.
   EXPECT_FALSE(testbe::Called("tramoveHintBegin 2 host-7"));
   const char *both[] = {"xvol://obj1", "xvol://obj2"};
   EXPECT_EQ(ObjLib_TramoveHintBegin(both, 2, "host-7", 0, &results), 0u);
   EXPECT_TRUE(testbe::Called("tramoveHintBegin 2 host-7"));
   EXPECT_EQ(ObjLib_TramoveHintCancel(both, 2, &results), kUnsupported);
   EXPECT_TRUE(Logged("ObjLib_TramoveHintCancel : failed for 2 objects with"));
   EXPECT_EQ(ObjLib_PlatformHintBegin(both, 0, 1), kInvalid);
   EXPECT_EQ(ObjLib_PlatformHintBegin(both, 2, 1), 0u);
   EXPECT_EQ(ObjLib_SnapshotHint(OBJLIB_TYPE_FILE, 5, true, 0), 0u);
   EXPECT_EQ(ObjLib_SnapshotHint(77, 5, true, 0), kInvalid);
   EXPECT_EQ(ObjLib_DemoteWritableSnapshot(plainPath.c_str()), 0u);

   /* The first back end that answers non-zero wins. */
   EXPECT_EQ(ObjLib_NotifySnapshot(1), 0u);
   testbe::S().notifyAnswer = OBJLIB_MAKE_ERROR(17, 4);
   testbe::S().calls.clear();
   EXPECT_EQ(ObjLib_NotifySnapshot(1), OBJLIB_MAKE_ERROR(17, 4));
   EXPECT_EQ(testbe::S().calls.size(), 1u);   /* index 2 answered; 3 and 8 not asked */

   /* Identities. */
   ObjSetIdentityParams ident = {"xvol://obj1", "kovas://obj1", dir_.c_str()};
   EXPECT_EQ(ObjLib_SetObjectId(&ident), kInvalid);
   EXPECT_TRUE(Logged("Source object type (xvol) does not match target object type (kovas)"));
   ident.targetId = "xvol://obj2";
   EXPECT_EQ(ObjLib_SetObjectId(&ident), 0u);
   ident.basePath = nullptr;
   EXPECT_EQ(ObjLib_SetObjectId(&ident), kInvalid);
   char *id = nullptr;
   // For a plain file the path itself serves as the object id. The string belongs to the caller,
   // who releases it with free, as with ObjLib_CreateIODevice below.
   ASSERT_EQ(ObjLib_GetObjectIdByPath(plainPath.c_str(), &id), 0u);
   EXPECT_EQ(std::string(id), plainPath);
   free(id);
   ObjLibSizeInfo info = {};
   EXPECT_EQ(ObjLib_GetAllocSizeByPath(plainPath.c_str(), 0, &info), 0u);
   EXPECT_EQ(info.logicalBytes, 1u);
   EXPECT_EQ(ObjLib_CreateIODevice(plainPath.c_str(), OBJLIB_OBJCLASS_GENERIC, &id), 0u);
   EXPECT_EQ(std::string(id), plainPath);
   free(id);
   EXPECT_EQ(ObjLib_TruncateByObjID(plainPath.c_str(), 0, 0, nullptr), kUnsupported);
   EXPECT_EQ(ObjLib_Resize(plainPath.c_str(), 4096), kUnsupported);
   // The answer is a status and not an index: xvol, registered at index 2, gives 0, while pmem,
   // which has no back end here, and a plain path, which no scheme claims, both give 1.
   EXPECT_EQ(ObjLib_FindBackendForPath("xvol://obj1"), 0u);
   EXPECT_EQ(ObjLib_FindBackendForPath("pmem://obj1"), 1u);
   EXPECT_EQ(ObjLib_FindBackendForPath(plainPath.c_str()), 1u);
   EXPECT_TRUE(ObjLib_IsPathClaimed("kovas://x"));
   EXPECT_FALSE(ObjLib_IsPathClaimed(plainPath.c_str()));
   EXPECT_EQ(ObjLib_Close(&h), 0u);
}

TEST_F(ObjLibExtTest, AsynchronousServiceUnwindsAndStopAnswersEveryEntry)
{
   ASSERT_TRUE(ObjLib_InitAsync());
   testbe::S().calls.clear();
   // The back end at index 8 fails last, after 2 and 3 have started. Those two are stopped in
   // reverse order, and 8 is not stopped because it never started.
   testbe::S().failInitAsyncOf = 8;
   EXPECT_FALSE(ObjLib_InitAsync());
   const std::vector<std::string> expected = {"initAsync 2", "initAsync 3", "initAsync 8",
                                              "exitAsync 3", "exitAsync 2"};
   EXPECT_EQ(testbe::S().calls, expected);
   EXPECT_EQ(ObjLib_ExitAsync(), 0u);
   ObjLibBackendState *state = nullptr;
   ASSERT_EQ(ObjLib_CreateBackendState(&state), 0u);
   ObjLib_DestroyBackendState(state);

   ASSERT_EQ(ObjLib_Exit(), 0u);
   // The arguments below are mostly null or stale on purpose. Each call has to notice the stopped
   // library before it looks at them, so ObjLib_Copy with a null record gives 13, the "not
   // initialized" class, and not invalid. Calls that return no error code have their own refusals:
   // -1, UINT64_MAX or false.
   ObjLibHandle h = 1;
   uint32_t t = 0;
   char *s = nullptr;
   bool b = true;
   EXPECT_FALSE(ObjLib_InitAsync());
   EXPECT_EQ(ObjLib_ExitAsync(), 13u);
   EXPECT_EQ(ObjLib_GetPosixFD(h), -1);
   EXPECT_EQ(ObjLib_GetFreeSpace("/"), UINT64_MAX);
   EXPECT_FALSE(ObjLib_IsSameFileSystem("/", "/"));
   EXPECT_EQ(ObjLib_Copy(h, nullptr), 13u);
   EXPECT_EQ(ObjLib_GetWrappedHandle(h, &h), 13u);
   EXPECT_EQ(ObjLib_SupportsNativeSparse("/x", nullptr, &t), 13u);
   EXPECT_EQ(ObjLib_GetNameSpaceObjectUniqueIdFromPath("/a", &s), 13u);
   EXPECT_EQ(ObjLib_IsCapabilitySupportedByObjID("/a", nullptr, "x", &b), 13u);
   EXPECT_EQ(ObjLib_NotifySnapshot(0), 13u);
   EXPECT_EQ(ObjLib_SetExtParams("/a", 1, nullptr, nullptr, nullptr, nullptr), 13u);
   ASSERT_TRUE(ObjLib_Init());   /* for TearDown */
}

// A slot that a back end leaves empty does not mean the same for every entry point: some report
// success because there is nothing to do, others report unsupported. The table pins the answer for
// each.
TEST_F(ObjLibExtTest, EmptySlotsAnswerAsTheirEntriesSay)
{
   std::string plain = Path("plain");
   filetest::WriteAll(plain, "p");
   const char *p = plain.c_str();
   char *out = nullptr;
   bool legacy = true;
   uint32_t sub = 0;
   uint64_t bytes = 0;
   ObjLibHandle h = OpenRead(plain);
   // The initialisers are evaluated in order, so all calls have been made before the loop compares
   // anything. Output variables are shared between rows and keep what the last writer left in
   // them.
   const struct {
      const char *what;
      ObjLibError got;
      ObjLibError expected;
   } cases[] = {
      {"GenerateURI", ObjLib_GenerateURI(p, 0, "id", &out), kUnsupported},
      {"GetAllocSizeByObjID", ObjLib_GetAllocSizeByObjID(p, "id", &bytes), kUnsupported},
      {"IsLegacyURI", ObjLib_IsLegacyURI(p, &legacy), 0},
      {"IsLegacyURI NULL path", ObjLib_IsLegacyURI(nullptr, &legacy), 0},
      {"UpdateLegacyURI", ObjLib_UpdateLegacyURI(&out, p, nullptr), kUnsupported},
      {"FinalizeCreate", ObjLib_FinalizeCreate(p, nullptr), kUnsupported},
      {"CleanupLocalIdentity", ObjLib_CleanupLocalIdentity(p), 0},
      {"GetUniqueIdByType", ObjLib_GetUniqueIdByType(OBJLIB_TYPE_FILE, p, &out), 0},
      {"GetUniqueIdByType bad type", ObjLib_GetUniqueIdByType(99, p, &out), 0},
      {"SetReadMirror", ObjLib_SetReadMirror(p, 1), kUnsupported},
      {"SetReadMirror NULL", ObjLib_SetReadMirror(nullptr, 1),
       static_cast<ObjLibError>(OBJLIB_CLASS_INVALID_ID)},
      {"GetObjSubType", ObjLib_GetObjSubType(p, nullptr, &sub), kUnsupported},
      {"PreOpenVec empty", ObjLib_PreOpenVec(nullptr, 0, 0), kInvalid},
      {"SetWrappedHandle", ObjLib_SetWrappedHandle(h, &h), 0},
      {"StartBlockAllocTracking", ObjLib_StartBlockAllocTracking(h, 1), kUnsupported},
      {"EndBlockAllocTracking", ObjLib_EndBlockAllocTracking(h), kUnsupported},
      {"GetAllocatedBitmap", ObjLib_GetAllocatedBitmap(h, 0, 0, 0, 0, 0), kUnsupported},
      {"RevertSnapshot", ObjLib_RevertSnapshot(h, h, nullptr), kUnsupported},
      {"RevertSnapshot unknown", ObjLib_RevertSnapshot(h, 0, nullptr), kInvalid},
      {"DemoteWritableSnapshot kovas", ObjLib_DemoteWritableSnapshot("kovas://o"),
       kUnsupported},
      {"Resize NULL", ObjLib_Resize(nullptr, 1), kInvalid},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.got, c.expected) << c.what;
   }
   EXPECT_FALSE(legacy);
   EXPECT_EQ(ObjLib_Close(&h), 0u);
}

/* ---- batch results ---- */

TEST_F(ObjLibExtTest, BatchResultsJudgedAndFreedExactlyWhenInspected)
{
   const ObjLibError tolerated[] = {OBJLIB_MAKE_ERROR(17, 2)};
   const char *names[] = {"a", "b"};
   // A non-zero overall result decides alone: (17, 2) is tolerated and gives true, kInvalid gives
   // false, and the results stay with the caller. With an overall 0 the entries are inspected and
   // then freed: (17, 3) is not on the tolerated list and gives false, (17, 2) is and gives true.
   const struct {
      ObjLibError overall;
      ObjLibError second;
      bool answer;
      bool freed;
   } cases[] = {
      {OBJLIB_MAKE_ERROR(17, 2), 0, true, false},
      {kInvalid, 0, false, false},
      {0, OBJLIB_MAKE_ERROR(17, 3), false, true},
      {0, OBJLIB_MAKE_ERROR(17, 2), true, true},
   };
   for (const auto &c : cases) {
      ObjLibAllocBatchResults *r = nullptr;
      ASSERT_EQ(ObjLib_AllocBatchResults(&r, 2, 0), 0u);
      r->results[1] = c.second;
      EXPECT_EQ(ObjLib_IsBatchResultSuccess(c.overall, tolerated, 1, names, 2, &r, "caller"),
                c.answer);
      EXPECT_EQ(r == nullptr, c.freed);
      // Runs for every row, also where r has already been freed and set to null, so the free has
      // to accept a null record.
      ObjLib_FreeBatchResults(&r);
   }
   EXPECT_TRUE(Logged("ObjLib_IsBatchResultSuccess: caller returned error for object 'b': "));
#if defined(__SANITIZE_ADDRESS__)
   // Looks for leaks at this very point and returns non-zero if there are some, without ending the
   // process. That catches a row whose results were neither freed by the call nor by the loop.
   EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

/* ---- storage queries ---- */

uint32_t gSeamType = OBJLIB_TYPE_FILE;

// Ignores the path and reports whatever gSeamType holds, so a path in the temporary directory can
// pass for one on an object store.
ObjLibError SeamType(const char *, uint32_t *type)
{
   *type = gSeamType;
   return OBJLIB_SUCCESS;
}

TEST_F(ObjLibExtTest, StorageQueries)
{
   struct statvfs st;
   ASSERT_EQ(statvfs(dir_.c_str(), &st), 0);
   // Uses the blocks open to unprivileged users, counted in units of f_frsize. The comparison
   // below subtracts the smaller value from the larger because the numbers are unsigned and would
   // wrap around.
   uint64_t avail = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
   uint64_t free1 = ObjLib_GetFreeSpace(dir_.c_str());
   /* Other writers share the file system: allow a little drift. */
   EXPECT_LE(free1 > avail ? free1 - avail : avail - free1, 64ull << 20);

   filetest::WriteAll(Path("a"), "a");
   // "b" does not exist, so the check has to work for a file that is still to be created.
   EXPECT_TRUE(ObjLib_IsSameFileSystem(Path("a").c_str(), Path("b").c_str()));
   char *here = File_GetUniqueFileSystemID(dir_.c_str());
   char *proc = File_GetUniqueFileSystemID("/proc/self");
   if (here != nullptr && proc != nullptr && strcmp(here, proc) != 0) {
      EXPECT_FALSE(ObjLib_IsSameFileSystem(Path("a").c_str(), "/proc/self"));
   }
   free(here);
   free(proc);

   char *ns = nullptr;
   EXPECT_EQ(ObjLib_GetNameSpaceObjectUniqueIdFromPath("", &ns), kInvalid);
   EXPECT_EQ(ObjLib_GetNameSpaceObjectUniqueIdFromPath(Path("a").c_str(), &ns), kUnsupported);
   /* Through the seam the path is an object store's namespace path. */
   std::string deep = dir_ + "/a1/b1/c1/d1/e1";
   // The directories are really made, as the lookup works on the canonical path.
   ASSERT_EQ(system(("mkdir -p " + deep).c_str()), 0);
   gSeamType = OBJLIB_TYPE_XVOL;
   ObjLib_SetBackingObjTypeSeam(SeamType);
   /* The namespace is the fourth component of the canonical path: for
    * /a/b/c/d/e it is d. */
   std::vector<std::string> parts;
   // Drops the leading slash so that the first part is not empty. For /a/b/c/d/e the loop gives a,
   // b, c, d, the rest e is added after it, and parts[3] is d.
   std::string rest = deep.substr(1);
   for (size_t at; (at = rest.find('/')) != std::string::npos; rest = rest.substr(at + 1)) {
      parts.push_back(rest.substr(0, at));
   }
   parts.push_back(rest);
   ASSERT_GE(parts.size(), 5u);
   ASSERT_EQ(ObjLib_GetNameSpaceObjectUniqueIdFromPath(deep.c_str(), &ns), 0u);
   EXPECT_EQ(std::string(ns), parts[3]);
   free(ns);
   // One component is too few to hold a namespace, so this is invalid and the reason is logged.
   EXPECT_EQ(ObjLib_GetNameSpaceObjectUniqueIdFromPath("/proc", &ns), kInvalid);
   EXPECT_TRUE(Logged("does not have all elements"));

   uint32_t t = 0;
   EXPECT_EQ(ObjLib_SupportsNativeSparse(Path("child").c_str(), nullptr, &t), kUnsupported);
   ObjLibExtParams parent = {};
   parent.objType = OBJLIB_TYPE_FILE;
   EXPECT_EQ(ObjLib_SupportsNativeSparse(Path("child").c_str(), &parent, &t), kUnsupported);
   EXPECT_EQ(ObjLib_GetNsObjUsageByPath(Path("a").c_str(), nullptr), kUnsupported);
}

}  // namespace
