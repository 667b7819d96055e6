/*
 * Object library: the error layer, the registry and path claims, handles
 * with ids and open counts, the file back end (create, open without a data
 * handle, reads past the end, 64 queued requests checked by an independent
 * reader, maximum sizes), the last stop, and faults put into the AIO calls.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aiomgr/aiomgr.h"
#include "file/fileIO.h"
#include "testsupport/testFiles.h"
#include "log/tests/logCapture.h"
#include "core/err.h"
#include "objlib/fileBackend.h"
#include "objlib/objlib.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

const uint64_t kTiB = 1ull << 40;

// The count includes the "." and ".." entries and the descriptor that opendir itself holds, so it
// is too high by a constant. Only the difference between two calls means anything.
int OpenDescriptors()
{
   int n = 0;
   DIR *d = opendir("/proc/self/fd");
   while (d != nullptr && readdir(d) != nullptr) {
      n++;
   }
   closedir(d);
   return n;
}

// Compares the whole text, including the prefix and the newline at the end, so a changed line
// fails here even if its wording is still contained in it.
bool HasLine(const logtest::Capture &cap, const std::string &text)
{
   for (const std::string &t : cap.Texts()) {
      if (t == text) {
         return true;
      }
   }
   return false;
}

// Used by the tests that need a started library and a temporary directory. Tests that count starts
// and stops themselves, or compare the state before the first start, are plain TESTs and call
// ObjLib_Init on their own.
class ObjLibTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      ASSERT_TRUE(ObjLib_Init());
   }

   // Tests install a platform table that is a local of the test body, which has returned by now.
   // The table is therefore dropped first, before ObjLib_Exit can reach for it while closing what
   // is still open.
   void TearDown() override
   {
      FileBE_SetPlatform(nullptr);
      ObjLib_Exit();
      filetest::TempDirTest::TearDown();
   }

   ObjLibError Open(const std::string &path, uint32_t flags, uint32_t action, ObjLibHandle *h)
   {
      ObjLibObjParams p = {};
      p.path = path.c_str();
      p.openFlags = flags;
      p.openAction = action;
      p.objClass = OBJLIB_OBJCLASS_VDISK;
      return ObjLib_Open(&p, h);
   }

   // Despite the name it opens an existing file as well, because the action is open-or-create; the
   // id test calls it for "a" more than once. It reports failures with EXPECT since it has to
   // return a value.
   ObjLibHandle OpenNew(const std::string &name)
   {
      ObjLibHandle h = 0;
      EXPECT_EQ(Open(Path(name), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                     FILEIO_ACTION_OPEN_OR_CREATE, &h),
                0u);
      return h;
   }
};

/* ---- errors ---- */

TEST(ObjLibErrors, TextsOfEveryClass)
{
   ASSERT_TRUE(ObjLib_Init());
   const std::string unknown = "@&!*@*@(msg.objlib.unknown)Invalid object library error";
   // Each row gives the text with its message id. An error is detail << 16 | class, so 0x10001 is
   // class 1 with detail 1. Classes 1 to 4 take their text from the layer that the detail belongs
   // to, and classes without a text of their own fall back to the "Invalid object library error"
   // line.
   const struct {
      ObjLibError error;
      std::string msg;
   } cases[] = {
      {0, "@&!*@*@(msg.objlib.success)Success"},
      {0x10001, AIOMgr_MsgError(1)},
      {OBJLIB_MAKE_ERROR(2, FILEIO_NOTFOUND), FileIO_MsgError(FILEIO_NOTFOUND)},
      {OBJLIB_MAKE_ERROR(2, FILEIO_NOTREGULAR), FileIO_MsgError(FILEIO_NOTREGULAR)},
      // A result the file layer does not have (the first past its table)
      // reads as the file layer says.
      {OBJLIB_MAKE_ERROR(2, FILEIO_NOTREGULAR + 1), "@&!*@*@(msg.fileio.unknown)Unknown error"},
      {OBJLIB_MAKE_ERROR(2, 0x80000000ull), "@&!*@*@(msg.fileio.unknown)Unknown error"},
      {OBJLIB_MAKE_ERROR(3, 14),
       "@&!*@*@(msg.encfile.badmac)The file is damaged or the key is wrong."},
      {OBJLIB_MAKE_ERROR(4, ENOENT), Err_Errno2String(ENOENT)},
      {5, "@&!*@*@(msg.objlib.readeof)Read beyond end of object"},
      {6, "@&!*@*@(msg.objlib.writeeof)Write beyond end of object"},
      {7, "@&!*@*@(msg.objlib.readonly)Read only object"},
      {8, "@&!*@*@(msg.objlib.invalObjID)Invalid object ID"},
      {9, "@&!*@*@(msg.objlib.invalid)One of the parameters supplied is invalid"},
      {10, "@&!*@*@(msg.objlib.invalidBE)Invalid object backend"},
      {11, "@&!*@*@(msg.objlib.unsupp)Operation not supported"},
      {12, "@&!*@*@(msg.objlib.unsupportedversion)The version of the object is different "
           "than the version supported by this program"},
      {13, "@&!*@*@(msg.objlib.uninit)Object library has not been initialized"},
      {14, "@&!*@*@(msg.objlib.cancelled)Cancelled"},
      {15, unknown},
      {16, unknown},
      {17, unknown},
      {18, unknown},
      {19, unknown},
      {20, unknown},
      {21, "@&!*@*@(msg.objlib.toomanySnapshots)The number of snapshots for this object has "
           "exceeded supported limits"},
      {22, "@&!*@*@(msg.objlib.incompatibleObject)The operation is not supported on this "
           "type of object"},
      {23, "@&!*@*@(msg.objlib.invalidPolicy)Invalid policy specified for the given object"},
      {24, "@&!*@*@(msg.objlib.managed)Trying to delete an unmanaged object when the object "
           "is managed"},
      {25, "@&!*@*@(msg.objlib.unknownerr)Unknown object error"},
      {26, unknown},
      {27, "@&!*@*@(msg.objlib.invalidDevice)Invalid disk device"},
      {28, "@&!*@*@(msg.objlib.noPermission)Insufficient permission"},
      {30, unknown},
      {200, unknown},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.error);
      EXPECT_EQ(ObjLib_ErrToMsg(c.error), c.msg);
      // The plain text is derived from the row: if it begins with the marker, everything up to the
      // first closing bracket is cut, which turns the success row into "Success". Texts without
      // the marker, such as those for an errno, are expected unchanged.
      std::string english = c.msg.rfind("@&!*@*@(", 0) == 0 ? c.msg.substr(c.msg.find(')') + 1)
                                                           : c.msg;
      EXPECT_EQ(ObjLib_Err2String(c.error), english);
   }
   EXPECT_STREQ(ObjLib_Err2String(0), "Success");
   // The file back end holds class 30, so its errors are reported as the common class 26, with or
   // without a detail. Class 31 has no holder and is returned as it is, and after the last stop
   // the same goes for 30.
   EXPECT_EQ(ObjLib_GetErrorClass(30), 26u);
   EXPECT_EQ(ObjLib_GetErrorClass(OBJLIB_MAKE_ERROR(30, 7)), 26u);
   EXPECT_EQ(ObjLib_GetErrorClass(29), 29u);
   EXPECT_EQ(ObjLib_GetErrorClass(31), 31u);   /* no back end holds it */
   EXPECT_EQ(ObjLib_Exit(), 0u);
   EXPECT_EQ(ObjLib_GetErrorClass(30), 30u);
}

TEST(ObjLibErrors, Conversions)
{
   // errno is an input here: a generic file error takes its detail from it. With errno 0 there is
   // nothing to take and EIO is used, 5 << 16 | 4 = 0x50004. With ENOSPC set, that value is passed
   // on instead.
   errno = 0;
   EXPECT_EQ(ObjLib_MakeFileIOError(FILEIO_GENERIC), 0x50004u);
   errno = ENOSPC;
   EXPECT_EQ(ObjLib_MakeFileIOError(FILEIO_GENERIC), OBJLIB_MAKE_ERROR(4, ENOSPC));
   EXPECT_EQ(ObjLib_GetErrorClass(ObjLib_MakeFileIOError(FILEIO_EOF)), 5u);
   EXPECT_EQ(ObjLib_MakeFileIOError(FILEIO_SUCCESS), 0u);
   EXPECT_EQ(ObjLib_MakeFileIOError(FILEIO_NOTFOUND), 0x60002u);
   EXPECT_EQ(ObjLib_MakeErrnoError(0), 0u);
   EXPECT_EQ(ObjLib_MakeErrnoError(12), OBJLIB_NOMEM);
   // The AIO layer numbers its classes differently, so they are translated: 14 becomes 11, 9
   // becomes 5, 2 becomes the errno class 4 and 3 becomes the file class 2. A class without a
   // counterpart, such as 5, is kept as the detail of class 1. An errno of 0 counts as success.
   EXPECT_EQ(ObjLib_MakeAIOMgrError(AIOMGR_MAKE_ERROR(14, 0)), 11u);
   EXPECT_EQ(ObjLib_MakeAIOMgrError(AIOMGR_MAKE_ERROR(9, 0)), 5u);
   EXPECT_EQ(ObjLib_MakeAIOMgrError(AIOMGR_MAKE_ERROR(2, EIO)), 0x50004u);
   EXPECT_EQ(ObjLib_MakeAIOMgrError(AIOMGR_MAKE_ERROR(2, 0)), 0u);
   EXPECT_EQ(ObjLib_MakeAIOMgrError(AIOMGR_MAKE_ERROR(3, FILEIO_NOPERM)), 0x70002u);
   EXPECT_EQ(ObjLib_MakeAIOMgrError(AIOMGR_MAKE_ERROR(5, 0)), (5ull << 16) | 1);
   EXPECT_EQ(ObjLib_MakeAIOMgrError(0), 0u);
}

/* ---- registry ---- */

ObjLibBackendOps gTestOps = {};
// Has a name and an empty operation table, with neither a capability list nor a class list; that
// is enough to register it and to claim paths.
const ObjLibBackend kKovas = {"Kovas", &gTestOps, nullptr, nullptr};

// Walks through one whole life of the registry: two starts and one stop, the built-in names, a
// registration, the path claims, and the last stop that forgets all of it.
TEST(ObjLibRegistry, CountedStartsBuiltInsAndClaims)
{
   // Starts are counted. After two starts the first stop has to leave everything in place, and
   // only the second, at the end of the test, takes it down.
   ASSERT_TRUE(ObjLib_Init());
   ASSERT_TRUE(ObjLib_Init());
   EXPECT_EQ(ObjLib_Exit(), 0u);
   ASSERT_STREQ(ObjLib_GetBackendName(1), "file");   /* still up */
   EXPECT_STREQ(ObjLib_GetBackendName(4), "encfile");
   EXPECT_STREQ(ObjLib_GetBackendName(7), "encobj");
   EXPECT_EQ(ObjLib_GetBEErrorType("file"), 30u);
   EXPECT_EQ(ObjLib_GetBEErrorType("encfile"), 3u);
   EXPECT_EQ(ObjLib_GetBEErrorType("encobj"), 20u);
   // Indexes 2 and 6 have names although no back end is registered there. That is why a lookup by
   // name gives -1 for xvol while a lookup by index knows it.
   EXPECT_STREQ(ObjLib_GetBackendName(2), "xvol");
   EXPECT_STREQ(ObjLib_GetBackendName(6), "pmem");
   EXPECT_EQ(ObjLib_GetBackendName(0), nullptr);
   EXPECT_EQ(ObjLib_GetBackendName(8), nullptr);
   EXPECT_EQ(ObjLib_GetBackendIndex("xvol"), -1);
   EXPECT_EQ(ObjLib_GetBackendIndex("ENCOBJ"), 7);
   EXPECT_TRUE(ObjLib_IsCapabilitySupported(7, "snapshotprepare"));
   EXPECT_FALSE(ObjLib_IsCapabilitySupported(1, "snapshotPrepare"));

   // The name matches a reserved one, so the back end gets index 3 and not a new one at the end. A
   // second registration is refused because the place is taken.
   ASSERT_TRUE(ObjLib_RegisterDynamicBE(&kKovas, nullptr));
   EXPECT_EQ(ObjLib_GetBackendIndex("kovas"), 3);
   EXPECT_EQ(ObjLib_GetBEErrorType("Kovas"), 18u);
   EXPECT_FALSE(ObjLib_RegisterDynamicBE(&kKovas, nullptr));   /* taken */

   const struct {
      const char *path;
      uint32_t type;
   } claims[] = {
      {"encobj://x", 7}, {"ENCOBJ://x", 1}, {"encfile:///a/b", 4}, {"xvol://v", 2},
      {"Kovas://k", 3},  {"/plain/file", 1}, {"encobj:/x", 1},     {"file://x", 1},
   };
   for (const auto &c : claims) {
      uint32_t type = 0;
      EXPECT_EQ(ObjLib_GetObjType(c.path, &type), 0u);
      EXPECT_EQ(type, c.type) << c.path;
   }
   EXPECT_TRUE(ObjLib_IsFilePath("ENCOBJ://x"));
   EXPECT_TRUE(ObjLib_IsXVolPath("xvol://v"));
   ObjLibBackendList *list = nullptr;
   ASSERT_EQ(ObjLib_ListBackends(&list), 0u);
   ASSERT_EQ(list->count, 7u);
   // The list starts with index 1, so names[2] is index 3. All seven names are listed, whether or
   // not a back end is registered behind them.
   EXPECT_STREQ(list->names[2], "Kovas");
   ObjLib_FreeBackendList(&list);
   EXPECT_EQ(list, nullptr);

   EXPECT_STREQ(ObjLib_GetObjClassName(7), "digest");
   EXPECT_STREQ(ObjLib_GetObjClassName(99), "Invalid");
   EXPECT_EQ(ObjLib_GetObjClassIndex("dedup"), 15u);
   EXPECT_TRUE(ObjLib_IsValidObjClass(15));
   // 16 is the first number past the built-in classes. It is invalid here, but a loaded back end
   // that brings a new class is given it in the next test.
   EXPECT_FALSE(ObjLib_IsValidObjClass(16));
   EXPECT_EQ(ObjLib_Exit(), 0u);
   EXPECT_EQ(ObjLib_GetBackendName(1), nullptr);
   // With the library stopped there are no claims left, so a path with a known scheme is taken for
   // a file path too.
   EXPECT_TRUE(ObjLib_IsFilePath("encobj://x"));
}

// Receives the detail without the class, so OBJLIB_MAKE_ERROR(31, 3) arrives here as 3.
const char *TarnMsg(uint64_t sub)
{
   return sub == 3 ? "@&!*@*@(msg.tarn.three)Three" : "@&!*@*@(msg.tarn.other)Other";
}

// Fills a single slot and leaves the others null, so the test also sees how the library behaves
// when a back end offers almost nothing.
ObjLibBackendOps MakeTarnOps()
{
   ObjLibBackendOps ops = {};
   ops.errToMsg = TarnMsg;
   return ops;
}

const ObjLibBackendOps kTarnOps = MakeTarnOps();
// "vdisk" is already a known class and "tarnclass" is new, so one must be matched and the other
// added. Both this list and the next end with a null pointer, which must stay last.
const char *const kTarnClasses[] = {"vdisk", "tarnclass", nullptr};
// Neither sorted nor uniform in case, so the lookups below must find an entry wherever it stands
// and however it is written.
const char *const kTarnCaps[] = {"Zeta", "alpha", "Mid", nullptr};
const ObjLibBackend kTarn = {"tarn", &kTarnOps, kTarnCaps, kTarnClasses};

TEST(ObjLibRegistry, ALoadedBackEndGetsItsIndexClassAndTexts)
{
   ASSERT_TRUE(ObjLib_Init());
   ASSERT_TRUE(ObjLib_RegisterDynamicBE(&kTarn, nullptr));
   // The name is not a reserved one, so the back end goes behind the seven built-in places.
   ASSERT_EQ(ObjLib_GetBackendIndex("TARN"), 8);
   uint32_t cls = ObjLib_GetBEErrorType("tarn");
   EXPECT_EQ(cls, 31u);   /* "file" holds 30 */
   // The class is looked up by name and the detail put above it: 3 << 16 | 31. Callers see the
   // common class 26, yet the error still carries 31, which lets ObjLib_IsBEError tell its owner
   // and ObjLib_ErrToMsg find TarnMsg.
   ObjLibError err = ObjLib_MakeBEError("tarn", 3);
   EXPECT_EQ(err, OBJLIB_MAKE_ERROR(31, 3));
   EXPECT_EQ(ObjLib_GetErrorClass(err), 26u);
   EXPECT_TRUE(ObjLib_IsBEError(err, "tarn"));
   EXPECT_FALSE(ObjLib_IsBEError(err, "file"));
   EXPECT_STREQ(ObjLib_ErrToMsg(err), "@&!*@*@(msg.tarn.three)Three");
   EXPECT_STREQ(ObjLib_Err2String(OBJLIB_MAKE_ERROR(31, 9)), "Other");
   EXPECT_EQ(ObjLib_MakeBEError("file", 7), OBJLIB_MAKE_ERROR(30, 7));
   EXPECT_EQ(ObjLib_GetBEErrorType("nosuch"), 25u);

   EXPECT_EQ(ObjLib_GetObjClassIndex("tarnclass"), 16u);   /* appended once */
   EXPECT_TRUE(ObjLib_IsClassSupportedByBackend(16, 8));
   EXPECT_TRUE(ObjLib_IsClassSupportedByBackend(1, 8));
   EXPECT_FALSE(ObjLib_IsClassSupportedByBackend(7, 8));
   EXPECT_TRUE(ObjLib_IsClassSupportedByBackend(7, 1));   /* no list: every class */
   // Preset to true so that the false below is known to be written. Class 7 is not on this back
   // end's list and there is no slot to ask, so the call succeeds and the answer is no.
   bool capable = true;
   EXPECT_EQ(ObjLib_IsClassCapable(nullptr, nullptr, 7, 8, &capable), 0u);
   EXPECT_FALSE(capable);
   for (const char *cap : {"alpha", "MID", "zeta"}) {
      EXPECT_TRUE(ObjLib_IsCapabilitySupported(8, cap)) << cap;
   }
   EXPECT_FALSE(ObjLib_IsCapabilitySupported(8, "beta"));
   // Index 9 has nothing registered; the lookup has to answer false and not run past the last
   // entry.
   EXPECT_FALSE(ObjLib_IsCapabilitySupported(9, "alpha"));

   uint32_t type = 0;
   EXPECT_EQ(ObjLib_GetObjType("tarn://thing", &type), 0u);
   EXPECT_EQ(type, 8u);
   EXPECT_FALSE(ObjLib_RegisterBE(&kTarn, 8));   /* already registered */
   ObjLibHandle h = 0;
   ObjLibObjParams p = {};
   p.path = "tarn://thing";
   EXPECT_EQ(ObjLib_Open(&p, &h), 11u);   /* no open slot */
   // With no slot to report a size limit, 2 TiB is accepted and 3 TiB refused as unsupported, so a
   // default limit applies to such a back end.
   EXPECT_EQ(ObjLib_SupportsSize("tarn://thing", 2 * kTiB), 0u);
   EXPECT_EQ(ObjLib_SupportsSize("tarn://thing", 3 * kTiB), 11u);
   EXPECT_EQ(ObjLib_Exit(), 0u);
}

// These schemes are claimed even with no back end behind them. The paths must not fall through to
// the file back end, which would create or delete files with such names.
TEST_F(ObjLibTest, SchemesWithoutABackEndAnswerInvalidBackend)
{
   for (const char *path : {"xvol://a", "kovas://b", "tesmar://c", "pmem://d"}) {
      ObjLibHandle h = 0;
      EXPECT_EQ(Open(path, FILEIO_ACCESS_READ, 0, &h), uint64_t(OBJLIB_CLASS_INVALID_BE))
         << path;
      EXPECT_EQ(h, 0u);
      EXPECT_EQ(ObjLib_Unlink(path, 0, path), uint64_t(OBJLIB_CLASS_INVALID_BE));
      EXPECT_FALSE(ObjLib_Exists(path));
   }
   /* The encrypted-object scheme has its back end: what fails is the
    * wrapped object that is not there. */
   ObjLibHandle h = 0;
   // Just the difference from the invalid-backend error is checked, because the actual one depends
   // on how the wrapped object fails to open.
   EXPECT_NE(Open("encobj://x", FILEIO_ACCESS_READ, 0, &h), uint64_t(OBJLIB_CLASS_INVALID_BE));
   EXPECT_EQ(h, 0u);
}

/* ---- handles ---- */

TEST(ObjLibHandles, FirstIdOfTheProcessIsOne)
{
   // The variable marks the child. Without it, the child started below would start a child of its
   // own, and so on.
   if (getenv("OBJLIB_FRESH_PROCESS") == nullptr) {
      /* Only a fresh process can tell: run this test alone in a child. */
      int status = filetest::RunChild([] {
         setenv("OBJLIB_FRESH_PROCESS", "1", 1);
         execl("/proc/self/exe", "objlib_tests",
               "--gtest_filter=ObjLibHandles.FirstIdOfTheProcessIsOne", (char *)nullptr);
         // Reached only if execl failed, since a successful call does not return. The non-zero
         // status then fails the check in the parent.
         return 127;
      });
      EXPECT_EQ(status, 0);
      return;
   }
   ASSERT_TRUE(ObjLib_Init());
   ObjLibObjParams p = {};
   p.path = "/proc/self/status";
   // Without a data handle the path is not opened, so any name would do; what is tested is the id.
   p.openFlags = OBJ_OPEN_NO_DATA_HANDLE;
   ObjLibHandle h = 0;
   ASSERT_EQ(ObjLib_Open(&p, &h), 0u);
   EXPECT_EQ(h, 1u);
   ObjLib_Close(&h);
   ObjLib_Exit();
}

// Ids are not reused, neither after a close nor after a full stop and start. A caller that kept an
// old id therefore gets an error and not somebody else's object.
TEST_F(ObjLibTest, IdsKeepRisingAcrossClosesAndRestarts)
{
   ObjLibHandle a = OpenNew("a");
   ObjLibHandle b = OpenNew("b");
   EXPECT_EQ(b, a + 1);
   ASSERT_EQ(ObjLib_Close(&a), 0u);
   ObjLibHandle c = OpenNew("a");
   EXPECT_EQ(c, b + 1);
   // Kept apart because closing sets c to 0, and the comparison after the restart needs the old
   // number.
   ObjLibHandle last = c;
   ObjLib_Close(&b);
   ObjLib_Close(&c);
   ASSERT_EQ(ObjLib_Exit(), 0u);
   ASSERT_TRUE(ObjLib_Init());
   ObjLibHandle d = OpenNew("a");
   EXPECT_EQ(d, last + 1);
   uint32_t type = 0;
   EXPECT_EQ(ObjLib_GetObjTypeFromHandle(d, &type), 0u);
   EXPECT_EQ(type, 1u);
   ObjLib_Close(&d);
}

// Opening counts as one and the increment makes two. The first close takes it to one: h keeps its
// value and can still be written to. The second close really closes the object and sets h to 0.
TEST_F(ObjLibTest, OpenCountsKeepTheHandleUntilTheLastClose)
{
   ObjLibHandle h = OpenNew("f");
   ObjLibHandle id = h;
   ASSERT_EQ(ObjLib_IncOpenCount(h), 0u);
   EXPECT_EQ(ObjLib_Close(&h), 0u);
   EXPECT_EQ(h, id);
   EXPECT_EQ(ObjLib_WriteSync(h, "x", 1, 0), 0u);
   EXPECT_EQ(ObjLib_Close(&h), 0u);
   EXPECT_EQ(h, 0u);
   // Puts the old number back, since close has cleared h, to show that a closed id is refused and
   // not looked up as a live one.
   h = id;
   EXPECT_EQ(ObjLib_Close(&h), uint64_t(OBJLIB_CLASS_INVALID));
   EXPECT_EQ(ObjLib_IncOpenCount(0), uint64_t(OBJLIB_CLASS_INVALID));
   EXPECT_EQ(ObjLib_IncOpenCount(id), uint64_t(OBJLIB_CLASS_INVALID));
}

struct Calls {
   int count = 0;
   void *data = nullptr;
   uint32_t tag = 0;
   // Both start with all bits set, so a record whose callback never ran cannot be mistaken for a
   // success, where the error would be 0.
   uint64_t bytes = ~0ull;
   ObjLibError error = ~0ull;
};

void Record(void *clientData, uint32_t tag, uint64_t bytes, ObjLibError error)
{
   Calls *c = static_cast<Calls *>(clientData);
   c->count++;
   c->data = clientData;
   c->tag = tag;
   c->bytes = bytes;
   c->error = error;
}

// With a callback in the request the error for an unknown id goes to the callback, before the call
// returns, with the caller's tag and 0 bytes; the return value 0x10001 just says so. Without a
// callback the same error 9 comes back as the return value.
TEST_F(ObjLibTest, QueueOnAnUnknownIdCallsBackBeforeReturning)
{
   Calls calls;
   char buf[8];
   struct iovec v = {buf, sizeof buf};
   ObjLibIORequest r = {&v, 1, 0, 0, sizeof buf, 77, 0, Record, &calls};
   EXPECT_EQ(ObjLib_Queue(4242424, &r), 0x10001u);
   EXPECT_EQ(calls.count, 1);
   EXPECT_EQ(calls.data, &calls);
   EXPECT_EQ(calls.tag, 77u);
   EXPECT_EQ(calls.bytes, 0u);
   EXPECT_EQ(calls.error, 9u);
   r.callback = nullptr;
   EXPECT_EQ(ObjLib_Queue(4242424, &r), 9u);
   EXPECT_EQ(ObjLib_Queue(1, nullptr), 9u);
}

// The action would create the file, so its absence afterwards shows that the flags are judged
// before anything is touched, or that nothing of the attempt is left.
TEST_F(ObjLibTest, LockFlagsOnAPlainPathAreRefused)
{
   for (uint32_t flag : {OBJ_OPEN_NO_LOCK, OBJ_OPEN_SESSION_LOCK}) {
      ObjLibHandle h = 0;
      EXPECT_EQ(Open(Path("new"), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | flag,
                     FILEIO_ACTION_OPEN_OR_CREATE, &h),
                11u);
      EXPECT_EQ(h, 0u);
      EXPECT_FALSE(filetest::Exists(Path("new")));
   }
}

/* ---- file back end ---- */

TEST_F(ObjLibTest, CreateWithChmodEndsWithTheExactMode)
{
   ObjLibExtParams *ext = nullptr;
   ASSERT_EQ(ObjLib_CreateExtParams(dir_.c_str(), 1, 1, OBJLIB_ALLOC_THIN, nullptr, nullptr,
                                    &ext),
             0u);
   // Under this mask a create with 0644 ends as 0600, because the group and other bits are
   // cleared. Only the explicit chmod brings back 0644, which is what separates the two files. The
   // mask belongs to the whole process and is put back right after the creates.
   mode_t old = umask(077);
   std::string withChmod = Path("chmod"), without = Path("plain");
   ObjLibCreateParams cp = {};
   // The create record takes a path that is not const and holds just the pointer, so the string
   // has to stay alive and unchanged while cp is in use.
   cp.path = withChmod.data();
   cp.openAction = FILEIO_ACTION_CREATE_NEW;
   cp.access = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
   cp.permissions = 0644;
   cp.chmod = true;
   cp.extParams = ext;
   EXPECT_EQ(ObjLib_Create(&cp), 0u);
   cp.path = without.data();
   cp.chmod = false;
   EXPECT_EQ(ObjLib_Create(&cp), 0u);
   umask(old);
   EXPECT_EQ(filetest::ModeOf(withChmod), 0644u);
   EXPECT_EQ(filetest::ModeOf(without), 0600u);
   /* Creating it again refuses and leaves it as it was. */
   cp.path = withChmod.data();
   EXPECT_EQ(ObjLib_Create(&cp), OBJLIB_MAKE_ERROR(2, FILEIO_EXISTS));
   ext->string8 = strdup("set");
   // The path exists as before, but the answer is now 11 and not the "exists" error, so the extra
   // field is judged before the file is tried.
   EXPECT_EQ(ObjLib_Create(&cp), 11u);
   ObjLib_FreeExtParams(&ext);
   EXPECT_EQ(ext, nullptr);
}

TEST_F(ObjLibTest, OpenWithoutADataHandleOpensNoDescriptor)
{
   filetest::WriteAll(Path("meta"), "data");
   // Taken after the file was written and before the open, so a descriptor kept by the library
   // would raise the count by one.
   int before = OpenDescriptors();
   ObjLibHandle h = 0;
   ASSERT_EQ(Open(Path("meta"), FILEIO_ACCESS_READ | OBJ_OPEN_NO_DATA_HANDLE, 0, &h), 0u);
   EXPECT_EQ(OpenDescriptors(), before);
   char buf[4];
   EXPECT_EQ(ObjLib_ReadSync(h, buf, 4, 0), 11u);
   EXPECT_EQ(ObjLib_Close(&h), 0u);
   EXPECT_EQ(OpenDescriptors(), before);
   /* A path that does not exist opens too: nothing is touched. */
   ASSERT_EQ(Open(Path("absent"), OBJ_OPEN_NO_DATA_HANDLE, 0, &h), 0u);
   EXPECT_EQ(ObjLib_Close(&h), 0u);
   EXPECT_FALSE(filetest::Exists(Path("absent")));
}

// Follows one small file through writing, reading past its end, truncating and an unknown ioctl.
// The sizes build on one another, so the order of the steps matters.
TEST_F(ObjLibTest, SynchronousIoSizesAndTruncate)
{
   ObjLibHandle h = OpenNew("f");
   std::string data(1000, 'q');
   ASSERT_EQ(ObjLib_WriteSync(h, data.data(), data.size(), 24), 0u);
   uint64_t size = 0;
   ASSERT_EQ(ObjLib_GetSize(h, &size), 0u);
   // 24 bytes skipped plus 1000 written. The size follows from the end of the last write, and the
   // unwritten start counts too.
   EXPECT_EQ(size, 1024u);
   char buf[2048];
   EXPECT_EQ(ObjLib_ReadSync(h, buf, 1000, 24), 0u);
   EXPECT_EQ(std::string(buf, 1000), data);
   // The first 1024 bytes exist, yet a read that reaches past the end is an error of class 5 and
   // not a short success. The same goes for a read that starts beyond the end.
   EXPECT_EQ(ObjLib_GetErrorClass(ObjLib_ReadSync(h, buf, 2048, 0)), 5u);
   EXPECT_EQ(ObjLib_GetErrorClass(ObjLib_ReadSync(h, buf, 1, 5000)), 5u);
   EXPECT_EQ(ObjLib_Truncate(h, 100, nullptr), 0u);
   ObjLibSizeInfo info;
   // Filled with ones so that the fields expected to be 0 must have been written by the call and
   // are not zero by chance.
   memset(&info, 0xff, sizeof info);
   ASSERT_EQ(ObjLib_GetAllocSize(h, 0, &info), 0u);
   EXPECT_EQ(info.logicalBytes, 100u);
   EXPECT_EQ(info.field4, 0u);
   EXPECT_EQ(info.field5, 0u);
   EXPECT_EQ(info.field7, 0u);
   EXPECT_EQ(ObjLib_Sync(h), 0u);
   bool async = false;
   EXPECT_EQ(ObjLib_IsHandleAsync(h, &async), 0u);
   EXPECT_EQ(ObjLib_ForceSyncMode(h, true), 0u);
   EXPECT_EQ(ObjLib_IsHandleAsync(h, &async), 0u);
   // The value before forcing synchronous mode is not checked, since just the state afterwards is
   // fixed.
   EXPECT_FALSE(async);
   ObjLibIoctlRequest io = {};
   io.opCode = 0x1234;   /* no such request on a regular file */
   EXPECT_EQ(ObjLib_GetErrorClass(ObjLib_Ioctl(h, &io)), 4u);
   ObjLib_Close(&h);
   EXPECT_EQ(filetest::ReadAll(Path("f")).size(), 100u);
}

// Without a callback the reservation is finished when the call returns. With one, the call returns
// 0x10001 and the result is certain only after the wait.
TEST_F(ObjLibTest, SpaceReservationWithAndWithoutCallback)
{
   ObjLibHandle h = OpenNew("r");
   EXPECT_EQ(ObjLib_SetAllocSize(h, 4096, nullptr, nullptr), 0u);
   Calls calls;
   ASSERT_EQ(ObjLib_SetAllocSize(h, 65536, Record, &calls), 0x10001u);
   ObjLib_Wait(h, AIOMGR_WAIT_ALL, nullptr);
   EXPECT_EQ(calls.count, 1);
   EXPECT_EQ(calls.error, 0u);
   ObjLibSizeInfo info = {};
   ASSERT_EQ(ObjLib_GetAllocSize(h, 0, &info), 0u);
   // Reserving space does not change the length: the file still has 0 bytes although at least
   // 65536 are allocated.
   EXPECT_EQ(info.logicalBytes, 0u);
   EXPECT_GE(info.allocatedBytes, 65536u);
   ObjLib_Close(&h);
   // Reset so that the error seen next can only come from the second call. h is 0 after the close,
   // and the invalid handle is reported through the callback without any wait.
   calls = Calls();
   EXPECT_EQ(ObjLib_SetAllocSize(h, 1, Record, &calls), 0x10001u);
   EXPECT_EQ(calls.error, 9u);
}

/* Bytes of block i of the concurrent test: the low byte of i * 7 + 1. */
std::string Block(int i, size_t size)
{
   return std::string(size, static_cast<char>(i * 7 + 1));
}

TEST_F(ObjLibTest, SixtyFourQueuedRequestsCompleteOnceEach)
{
   const int kCount = 64;
   const size_t kBlock = 4096;
   ObjLibHandle h = OpenNew("q");
   std::vector<std::string> blocks;
   for (int i = 0; i < kCount; i++) {
      blocks.push_back(Block(i, kBlock));
   }
   // Sized in advance and not grown later, because the queued requests hold pointers into these
   // vectors until they complete.
   std::vector<Calls> calls(kCount);
   std::vector<struct iovec> vecs(kCount);
   std::vector<ObjLibIORequest> reqs(kCount);
   for (int i = 0; i < kCount; i++) {
      vecs[i] = {blocks[i].data(), kBlock};
      // Written in reverse order: request 0 goes to 63 * 4096 = 258048 and request 63 to offset 0.
      // The first request aims at the end of the file and the later ones fill the space below, so
      // an offset taken from the queueing order would show.
      reqs[i] = {&vecs[i], 1, 1, (kCount - 1 - i) * kBlock, kBlock, uint32_t(i), 0, Record,
                 &calls[i]};
      ASSERT_EQ(ObjLib_Queue(h, &reqs[i]), 0x10001u);
      EXPECT_EQ(reqs[i].callback, Record);   /* the caller's record is untouched */
   }
   // The callbacks may still be running until this returns; reading the records before it would
   // race with them.
   EXPECT_EQ(ObjLib_Wait(h, AIOMGR_WAIT_ALL, nullptr), 0u);
   for (int i = 0; i < kCount; i++) {
      EXPECT_EQ(calls[i].count, 1) << i;
      EXPECT_EQ(calls[i].tag, uint32_t(i));
      EXPECT_EQ(calls[i].bytes, kBlock);
      EXPECT_EQ(calls[i].error, 0u);
   }

   /* An independent reader checks every block where it was written. */
   std::string script =
      "import os,sys\n"
      "fd=os.open(sys.argv[1],os.O_RDONLY)\n"
      "bad=[i for i in range(64) if os.pread(fd,4096,(63-i)*4096)!=bytes([(i*7+1)&255])*4096]\n"
      "print('ok' if not bad and os.fstat(fd).st_size==64*4096 else 'bad %s'%bad)\n";
   filetest::WriteAll(Path("check.py"), script);
   // Run as a separate process, so the check does not depend on the library reading back its own
   // mistakes. It uses the same (63 - i) * 4096 positions and also requires a size of exactly 64 *
   // 4096 bytes.
   std::string cmd = "python3 '" + Path("check.py") + "' '" + Path("q") + "'";
   FILE *p = popen(cmd.c_str(), "r");
   ASSERT_NE(p, nullptr);
   char out[256] = {};
   ASSERT_NE(fgets(out, sizeof out, p), nullptr);
   EXPECT_EQ(pclose(p), 0);
   EXPECT_STREQ(out, "ok\n");

   /* And queued reads bring the same bytes back. */
   std::vector<std::string> back(kCount, std::string(kBlock, '\0'));
   for (int i = 0; i < kCount; i++) {
      calls[i] = Calls();
      vecs[i] = {back[i].data(), kBlock};
      // Just the direction and the buffers change. Offsets, tags and callbacks stay, so request i
      // has to bring back the block that request i wrote.
      reqs[i].write = 0;
      ASSERT_EQ(ObjLib_Queue(h, &reqs[i]), 0x10001u);
   }
   ObjLib_Wait(h, AIOMGR_WAIT_ALL, nullptr);
   for (int i = 0; i < kCount; i++) {
      EXPECT_EQ(calls[i].count, 1);
      EXPECT_EQ(back[i], blocks[i]) << i;
   }
   ObjLib_Close(&h);
}

// There is no wait before the close, so the close itself has to let all eight requests finish and
// their callbacks run; the records are read right after it.
TEST_F(ObjLibTest, CloseWithRequestsInFlightCompletesEachOnce)
{
   ObjLibHandle h = OpenNew("c");
   std::vector<Calls> calls(8);
   std::vector<std::string> data(8, std::string(512, 'c'));
   std::vector<struct iovec> vecs(8);
   for (int i = 0; i < 8; i++) {
      vecs[i] = {data[i].data(), 512};
      // This request is gone at the end of each turn while the write may still be in flight, so
      // the library must not need it after ObjLib_Queue returns. The vectors, buffers and records
      // live outside the loop because they are needed until completion.
      ObjLibIORequest r = {&vecs[i], 1, 1, uint64_t(i) * 512, 512, uint32_t(i), 0, Record,
                           &calls[i]};
      ASSERT_EQ(ObjLib_Queue(h, &r), 0x10001u);
   }
   ASSERT_EQ(ObjLib_Close(&h), 0u);
   for (const Calls &c : calls) {
      EXPECT_EQ(c.count, 1);
      EXPECT_EQ(c.error, 0u);
   }
   EXPECT_EQ(filetest::ReadAll(Path("c")), std::string(8 * 512, 'c'));
}

struct Flagged {
   bool done = false;
   ObjLibError error = ~0ull;
};

void SetFlag(void *clientData, uint32_t, uint64_t, ObjLibError error)
{
   Flagged *f = static_cast<Flagged *>(clientData);
   f->error = error;
   // The error is stored first and the flag set last with release order, so a thread that sees the
   // flag with an acquiring load also sees the error.
   __atomic_store_n(&f->done, true, __ATOMIC_RELEASE);
}

// Each thread writes its own letter into every fourth block and waits for its own request, while
// the others use the same handle. No thread may be woken too early or miss its flag.
TEST_F(ObjLibTest, ThreadsQueueOnOneHandle)
{
   const int kThreads = 4, kEach = 16;
   const size_t kBlock = 1024;
   ObjLibHandle h = OpenNew("t");
   std::vector<int> failures(kThreads, 0);
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         std::string block(kBlock, static_cast<char>('a' + t));
         for (int i = 0; i < kEach; i++) {
            // Lives on the thread's stack for one turn, so the turn must not end before the
            // completion has written to it; the wait below ensures that.
            Flagged f;
            struct iovec v = {block.data(), kBlock};
            // Blocks are dealt out in turn: thread 1 in its third round (i = 2) writes block 2 * 4
            // + 1 = 9. The final check expects 'b' there, as 9 % 4 is 1.
            ObjLibIORequest r = {&v, 1, 1, uint64_t(i * kThreads + t) * kBlock, kBlock, 0, 0,
                                 SetFlag, &f};
            if (ObjLib_Queue(h, &r) != 0x10001u) {
               // Each thread has its own element, so no lock is needed, and the numbers are
               // compared once all threads have been joined.
               failures[t]++;
               continue;
            }
            ObjLib_Wait(h, AIOMGR_WAIT_FLAG, &f.done);
            failures[t] += !__atomic_load_n(&f.done, __ATOMIC_ACQUIRE) || f.error != 0;
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   ObjLib_Close(&h);
   EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
   std::string content = filetest::ReadAll(Path("t"));
   ASSERT_EQ(content.size(), kThreads * kEach * kBlock);
   for (int b = 0; b < kThreads * kEach; b++) {
      EXPECT_EQ(content.substr(b * kBlock, kBlock), std::string(kBlock, char('a' + b % kThreads)))
         << b;
   }
}

uint64_t gMaxFileSize;

// A value of 0 stands for a failed query, which lets a test reach the error path without another
// stub.
bool StubMaxFileSize(const char *, uint64_t *size)
{
   *size = gMaxFileSize;
   return gMaxFileSize != 0;
}

TEST_F(ObjLibTest, MaximumSizesOfTheFileBackEnd)
{
   FileBEPlatform stub = *FileBE_GetPlatform();
   stub.getMaxFileSize = StubMaxFileSize;
   FileBE_SetPlatform(&stub);
   // The slot is called directly because the library's own entry point caps the result, which
   // would hide the calculation.
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(1);
   ASSERT_NE(ops, nullptr);
   const uint64_t eightEiB = 1ull << 63;
   // Up to 1 TiB the full size is addressable. From 2 TiB on it stays at 2 TiB - 512, also for one
   // byte more, and the largest sizes are scaled by 100 / 101. The last two rows are worked out in
   // 128 bits because multiplying by 100 would overflow 64.
   const struct {
      uint64_t max;
      uint64_t addressable;
   } cases[] = {
      {64 * kTiB, 64 * kTiB * 100 / 101},
      {kTiB, kTiB},
      {2 * kTiB, 2 * kTiB - 512},
      {2 * kTiB + 1, 2 * kTiB - 512},
      {eightEiB, uint64_t((unsigned __int128)eightEiB * 100 / 101)},
      {~0ull, uint64_t((unsigned __int128)~0ull * 100 / 101)},
   };
   for (const auto &c : cases) {
      gMaxFileSize = c.max;
      uint64_t max = 0, addressable = 0;
      ASSERT_EQ(ops->getMaxSizeInfo("/x", &max, &addressable), 0u);
      EXPECT_EQ(max, c.max);
      EXPECT_EQ(addressable, c.addressable) << c.max;
   }
   /* Through the library the addressable size is capped at 62 TiB. */
   gMaxFileSize = 64 * kTiB;
   uint64_t addressable = 0;
   EXPECT_EQ(ObjLib_GetMaxSizeInfo("/x", nullptr, &addressable), 0u);
   EXPECT_EQ(addressable, 62 * kTiB);
   // Either output may be left out, but a call that asks for neither is invalid.
   EXPECT_EQ(ObjLib_GetMaxSizeInfo("/x", nullptr, nullptr), 9u);
   gMaxFileSize = 0;
   EXPECT_EQ(ObjLib_GetMaxSizeInfo("/x", &addressable, nullptr), 25u);
}

TEST_F(ObjLibTest, CreateAndOpenUnlinkAndExists)
{
   ObjLibHandle h = 0;
   char *created = nullptr;
   std::string path = Path("made");
   ASSERT_EQ(ObjLib_CreateAndOpen(path.c_str(), FILEIO_ACTION_CREATE_NEW,
                                  FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, 0600, 1,
                                  OBJLIB_ALLOC_THIN, nullptr, nullptr, nullptr, &created, &h),
             0u);
   EXPECT_EQ(filetest::Take(created), path);
   EXPECT_NE(h, 0u);
   EXPECT_EQ(ObjLib_WriteSync(h, "abc", 3, 0), 0u);
   ObjLib_Close(&h);
   EXPECT_TRUE(ObjLib_Exists(path.c_str()));
   EXPECT_EQ(ObjLib_SupportsSize(path.c_str(), 4096), 0u);
   EXPECT_EQ(ObjLib_Unlink(path.c_str(), 0, path.c_str()), 0u);
   EXPECT_FALSE(ObjLib_Exists(path.c_str()));
   // The missing file is reported as an errno here, while the create below reports its missing
   // directory as a file-layer error. Both mean "not found", so callers have to know both forms.
   EXPECT_EQ(ObjLib_Unlink(path.c_str(), 0, path.c_str()), OBJLIB_MAKE_ERROR(4, ENOENT));
   EXPECT_EQ(ObjLib_CreateSimple(Path("nodir/x").c_str(), FILEIO_ACTION_CREATE_NEW,
                                 FILEIO_ACCESS_WRITE, 0600, 1, 0, nullptr, &h),
             OBJLIB_MAKE_ERROR(2, FILEIO_NOTFOUND));
   EXPECT_EQ(h, 0u);

   ObjLibExtParams *ext = nullptr;
   // No file named "any" exists; the record is filled with defaults, type 1 and class 5, and the
   // copy must keep the class.
   EXPECT_EQ(ObjLib_GetExtParams(Path("any").c_str(), nullptr, &ext), 0u);
   ASSERT_NE(ext, nullptr);
   EXPECT_EQ(ext->objType, 1u);
   EXPECT_EQ(ext->objClass, 5u);
   ObjLibExtParams *copy = nullptr;
   EXPECT_EQ(ObjLib_CopyExtParams(ext, &copy), 0u);
   EXPECT_EQ(copy->objClass, 5u);
   EXPECT_EQ(ObjLib_FillExtParams(Path("any").c_str(), nullptr, copy), 0u);
   ObjLib_FreeExtParams(&copy);
   ObjLib_FreeExtParams(&ext);
   bool capable = false;
   // The file back end has no class list, which counts as supporting every class.
   EXPECT_EQ(ObjLib_IsClassCapable(nullptr, nullptr, 7, 1, &capable), 0u);
   EXPECT_TRUE(capable);
}

/* ---- the last stop ---- */

TEST(ObjLibStop, LastStopClosesHandlesAndLaterCallsGet13)
{
   char tmpl[] = "/tmp/objlibstop-XXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   std::string path = std::string(tmpl) + "/f";
   Log_DiscardPending();
   logtest::Capture cap("cap");
   ASSERT_TRUE(Log_AddOutput(&cap.base));
   // Two counts are needed, as the running library may hold descriptors of its own. The open is
   // measured against started, and the stop has to get back to before.
   int before = OpenDescriptors();
   ASSERT_TRUE(ObjLib_Init());
   int started = OpenDescriptors();
   ObjLibObjParams p = {};
   p.path = path.c_str();
   p.openFlags = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
   p.openAction = FILEIO_ACTION_OPEN_OR_CREATE;
   ObjLibHandle h = 0;
   ASSERT_EQ(ObjLib_Open(&p, &h), 0u);
   EXPECT_EQ(OpenDescriptors(), started + 1);
   EXPECT_EQ(ObjLib_Exit(), 0u);
   EXPECT_EQ(OpenDescriptors(), before);
   EXPECT_TRUE(HasLine(cap, "OBJLIB-LIB: ObjLib cleanup done.\n"));
   char c;
   // h still holds its old number, since the stop does not know the caller's variable. What
   // protects the caller is the 13 that comes back.
   EXPECT_EQ(ObjLib_ReadSync(h, &c, 1, 0), 13u);
   EXPECT_EQ(ObjLib_Close(&h), 13u);
   EXPECT_EQ(ObjLib_Open(&p, &h), 13u);
   EXPECT_EQ(ObjLib_Unlink(path.c_str(), 0, nullptr), 13u);
   // Waiting is the exception: with the library stopped nothing can be outstanding, so it reports
   // success and not 13.
   EXPECT_EQ(ObjLib_Wait(h, 0, nullptr), 0u);
   EXPECT_EQ(ObjLib_Exit(), 13u);
   EXPECT_TRUE(HasLine(cap, "OBJLIB-LIB: ObjLib_Exit: Called without first initializing "
                            "objLib.\n"));
   // The log is shut down while the local capture is still in scope, so it does not keep writing
   // to a capture that is gone.
   Log_Exit();
   unlink(path.c_str());
   rmdir(tmpl);
}

/* ---- faults in the AIO calls ---- */

struct Fault {
   // The failure points count from 1, and the wrappers add to their counter before comparing, so 0
   // means that the call never fails. Each wrapper fails exactly one call and passes the others on
   // to the real function.
   int failOpenAt = 0, failFlagsAt = 0, failQueueAt = 0;
   int opens = 0, flags = 0, queues = 0, closes = 0;
} gFault;

AIOMgrError FaultOpen(AIOHandle **h, const char *path, uint32_t access, FileIOOpenAction action,
                      const char *mgr, uint32_t retries)
{
   if (++gFault.opens == gFault.failOpenAt) {
      return AIOMGR_MAKE_ERROR(AIOMGR_CLASS_ERRNO, EACCES);
   }
   return AIOMgr_OpenWithRetry(h, path, access, action, mgr, retries);
}

// Called once a file is already open, so a failure here leaves the back end with a descriptor that
// it has to give back.
AIOMgrError FaultFlags(AIOHandle *h, uint32_t *flags)
{
   if (++gFault.flags == gFault.failFlagsAt) {
      return AIOMGR_MAKE_ERROR(AIOMGR_CLASS_ERRNO, EBADF);
   }
   return AIOMgr_GetOpenFlags(h, flags);
}

// Does not fail; it counts, so that a test can tell a real close from a handle that was merely
// forgotten.
AIOMgrError FaultClose(AIOHandle *h)
{
   gFault.closes++;
   return AIOMgr_Close(h);
}

// Refuses without calling the completion, since the request never entered the queue. The library
// has to report such an error by its return value.
AIOMgrError FaultQueue(AIOHandle *h, const struct iovec *v, uint32_t n, bool w, uint64_t off,
                       uint64_t len, uint32_t tag, AIOMgrCompletion done, void *data)
{
   if (++gFault.queues == gFault.failQueueAt) {
      return AIOMGR_MAKE_ERROR(AIOMGR_CLASS_ERRNO, EAGAIN);
   }
   return AIOMgr_Queue(h, v, n, w, off, len, tag, done, data);
}

TEST_F(ObjLibTest, FaultsInTheAioCallsLeaveNothingBehind)
{
   // The counters are global and would otherwise go on from an earlier run in the same process,
   // which would shift the call that fails.
   gFault = Fault();
   FileBEPlatform stub = *FileBE_GetPlatform();
   stub.openWithRetry = FaultOpen;
   stub.getOpenFlags = FaultFlags;
   stub.close = FaultClose;
   stub.queue = FaultQueue;
   FileBE_SetPlatform(&stub);
   filetest::WriteAll(Path("f"), std::string(8192, 'z'));
   int before = OpenDescriptors();

   gFault.failOpenAt = 1;
   ObjLibHandle h = 0;
   EXPECT_EQ(Open(Path("f"), FILEIO_ACCESS_READ, 0, &h), OBJLIB_MAKE_ERROR(4, EACCES));
   EXPECT_EQ(h, 0u);
   // The first open failed before it reached the flags, so that counter is still 0 and 1 means the
   // coming open. This one gets its descriptor and then fails.
   gFault.failFlagsAt = 1;
   EXPECT_EQ(Open(Path("f"), FILEIO_ACCESS_READ, 0, &h), OBJLIB_MAKE_ERROR(4, EBADF));
   EXPECT_EQ(h, 0u);
   EXPECT_EQ(gFault.closes, 1);   /* the half-open file is closed again */
   EXPECT_EQ(OpenDescriptors(), before);
#if defined(__SANITIZE_ADDRESS__)
   EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif

   // Both failure points have been passed by now, so this open goes through although the stubs are
   // still in place.
   ASSERT_EQ(Open(Path("f"), FILEIO_ACCESS_READ, 0, &h), 0u);
   Calls calls;
   char buf[4096];
   struct iovec v = {buf, sizeof buf};
   ObjLibIORequest r = {&v, 1, 0, 0, sizeof buf, 5, 0, Record, &calls};
   // Counted from the present value, so the next request is the one that fails, however many went
   // before it.
   gFault.failQueueAt = gFault.queues + 1;
   // A caller gets either an error as return value or a callback, not both. The wait after it has
   // nothing to wait for and must return, and the count stays 0.
   EXPECT_EQ(ObjLib_Queue(h, &r), OBJLIB_MAKE_ERROR(4, EAGAIN));
   ObjLib_Wait(h, AIOMGR_WAIT_ALL, nullptr);
   EXPECT_EQ(calls.count, 0);
   /* The next one goes through and is called back once. */
   EXPECT_EQ(ObjLib_Queue(h, &r), 0x10001u);
   ObjLib_Wait(h, AIOMGR_WAIT_ALL, nullptr);
   EXPECT_EQ(calls.count, 1);
   EXPECT_EQ(calls.error, 0u);
   EXPECT_EQ(ObjLib_Close(&h), 0u);
#if defined(__SANITIZE_ADDRESS__)
   EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
