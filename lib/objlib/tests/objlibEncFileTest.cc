/*
 * Object library, the encrypted-file back end: creation from plain paths
 * with a key ring, reads across the end, sizes, the requests it refuses,
 * opening without a data handle, and failed key lookups.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keySafe/keySafe.h"
#include "encFile/encFile.h"
#include "file/fileIO.h"
#include "objlib/objlib.h"
#include "objlib/tests/encTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

const ObjLibError kKeyFailed = 0x110003;

using objtest::NewRing;

// The helpers return the library's error instead of asserting, because some tests expect a failure
// with an exact value.
class EncFileBETest : public objtest::RingTest {
protected:

   /* Creates path (plain or encfile://) with the given back-end keys; the
    * created path comes back in *created. */
   ObjLibError Create(const std::string &path, KeySafeUserRing *ring, DDB *keys,
                      std::string *created = nullptr)
   {
      ObjLibExtParams *ext = nullptr;
      ObjLibError err = ObjLib_CreateExtParams(nullptr, OBJLIB_TYPE_ENCFILE,
                                               OBJLIB_OBJCLASS_GENERIC, OBJLIB_ALLOC_NONE,
                                               nullptr, keys, &ext);
      if (err != 0) {
         return err;
      }
      // The ring is only lent: the tests go on opening with ring_ after ObjLib_FreeExtParams has
      // run, and TearDown destroys it. A null ring is passed through as well, for the test of
      // creation without a key.
      ext->keyRing = ring;
      ObjLibCreateParams p = {};
      p.path = strdup(path.c_str());
      p.openAction = FILEIO_ACTION_CREATE_NEW;
      p.access = FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
      p.permissions = 0600;
      p.extParams = ext;
      err = ObjLib_Create(&p);
      if (created != nullptr) {
         *created = p.path;
      }
      free(p.path);
      ObjLib_FreeExtParams(&ext);
      return err;
   }

   ObjLibError Open(const std::string &path, KeySafeUserRing *ring, uint32_t flags,
                    ObjLibHandle *h)
   {
      ObjLibObjParams p = {};
      // A plain path is enough for an existing file: the handle still reports the encrypted-file
      // type.
      p.path = path.c_str();
      p.openFlags = flags;
      p.openAction = FILEIO_ACTION_OPEN_EXISTING;
      p.keyRing = ring;
      p.objClass = OBJLIB_OBJCLASS_GENERIC;
      return ObjLib_Open(&p, h);
   }
};

TEST_F(EncFileBETest, CompressedCreateReadAcrossTheEndAndSizes)
{
   std::string path = Path("small.tqsd");
   DDB *keys = DDB_Create();
   DDB_Set(keys, "encfile.compressed", "%s", "TRUE");
   std::string created;
   ASSERT_EQ(Create(path, ring_, keys, &created), 0u);
   DDB_Destroy(keys);
   EXPECT_EQ(created, "encfile://" + path);
   std::string raw = filetest::ReadAll(path);
   // Nothing has been written yet, so the header is the whole file.
   ASSERT_EQ(raw.size(), (size_t)ENCFILE_HEADER_SIZE);
   EXPECT_EQ(raw.substr(0, 8), ENCFILE_MAGIC);
   EXPECT_EQ(raw[12] & ENCFILE_FLAG_COMPRESSED, ENCFILE_FLAG_COMPRESSED);

   ObjLibHandle h = 0;
   ASSERT_EQ(Open(path, ring_, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, &h), 0u);
   uint32_t type = 0;
   EXPECT_EQ(ObjLib_GetObjTypeFromHandle(h, &type), 0u);
   EXPECT_EQ(type, (uint32_t)OBJLIB_TYPE_ENCFILE);
   std::string data(300, 'z');
   ASSERT_EQ(ObjLib_WriteSync(h, data.data(), data.size(), 0), 0u);
   EXPECT_EQ(ObjLib_Sync(h), 0u);
   char buf[400];
   memset(buf, 0, sizeof buf);
   // Asks for 400 bytes at offset 200 of a 300-byte object. Bytes 200 to 299 are delivered and the
   // call still returns an end-of-data class, so a nonzero result here does not mean an empty
   // buffer.
   EXPECT_EQ(ObjLib_GetErrorClass(ObjLib_ReadSync(h, buf, sizeof buf, 200)), 5u);
   EXPECT_EQ(std::string(buf, 100), std::string(100, 'z'));
   uint64_t size = 0;
   ASSERT_EQ(ObjLib_GetSize(h, &size), 0u);
   EXPECT_EQ(size, 300u);
   ASSERT_EQ(ObjLib_Close(&h), 0u);
   EXPECT_EQ(filetest::ReadAll(path).find(data), std::string::npos);

   ObjLibSizeInfo info;
   // Filled with ones so that a field the back end leaves unset cannot pass for the zeros expected
   // in field4 and field7.
   memset(&info, 0xff, sizeof info);
   ASSERT_EQ(ObjLib_GetBackendOps(OBJLIB_TYPE_ENCFILE)->getAllocSizeByPath(created.c_str(), 0, &info),
             0u);
   struct stat st;
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   // st_blocks counts units of 512 bytes, so 8 blocks would be 4096 allocated bytes.
   EXPECT_EQ(info.allocatedBytes, (uint64_t)st.st_blocks * 512);
   EXPECT_EQ(info.logicalBytes, info.allocatedBytes);
   EXPECT_EQ(info.field4, 0u);
   EXPECT_EQ(info.field7, 0u);

   EXPECT_TRUE(ObjLib_Exists(created.c_str()));
   EXPECT_EQ(ObjLib_Unlink(created.c_str(), 0, nullptr), 0u);
   EXPECT_FALSE(ObjLib_Exists(created.c_str()));
}

TEST_F(EncFileBETest, RefusedRequestsChangeNothing)
{
   std::string path = Path("f.tqsd");
   ASSERT_EQ(Create(path, ring_, nullptr), 0u);
   ObjLibHandle h = 0;
   ASSERT_EQ(Open(path, ring_, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, &h), 0u);
   ASSERT_EQ(ObjLib_WriteSync(h, "abcd", 4, 0), 0u);
   char a[2] = {'x', 'x'}, b[2] = {'y', 'y'};
   struct iovec two[2] = {{a, 2}, {b, 2}};
   // Static because a lambda converts to a plain function pointer only when it captures nothing;
   // it is reset by hand since its value outlives one run of the test.
   static int calls;
   calls = 0;
   ObjLibCompletion callback = [](void *, uint32_t, uint64_t, ObjLibError) { calls++; };
   // One property is off per case. The callback case has a matching length of 2, and the
   // two-buffer case a matching 4 (2 + 2), so neither can be refused for its length; the last asks
   // for 3 bytes from a 2-byte buffer.
   struct Case {
      const char *name;
      uint32_t iovCount;
      uint64_t length;
      ObjLibCompletion callback;
   } cases[] = {
      {"with a callback", 1, 2, callback},
      {"two buffers", 2, 4, nullptr},
      {"length not the buffer's", 1, 3, nullptr},
   };
   for (const Case &c : cases) {
      ObjLibIORequest r = {};
      r.iov = two;
      r.iovCount = c.iovCount;
      r.write = 1;
      r.length = c.length;
      r.callback = c.callback;
      EXPECT_EQ(ObjLib_Queue(h, &r), (ObjLibError)OBJLIB_CLASS_INVALID) << c.name;
   }
   // A refused request gets its answer from the return value alone; a completion on top would
   // report it twice.
   EXPECT_EQ(calls, 0);
   ObjLibIoctlRequest io = {};
   io.callback = callback;
   EXPECT_EQ(ObjLib_Ioctl(h, &io), (ObjLibError)OBJLIB_CLASS_INVALID);
   EXPECT_EQ(calls, 0);
   // Synchronous mode can be asked for but not switched off.
   EXPECT_EQ(ObjLib_ForceSyncMode(h, false), (ObjLibError)OBJLIB_CLASS_INVALID);
   EXPECT_EQ(ObjLib_ForceSyncMode(h, true), 0u);
   EXPECT_EQ(ObjLib_SetAllocSize(h, 1 << 20, nullptr, nullptr),
             (ObjLibError)OBJLIB_CLASS_UNSUPPORTED);
   // The refused writes aimed at offset 0, so any bytes they had stored would show up in place of
   // "abcd".
   char back[4];
   EXPECT_EQ(ObjLib_ReadSync(h, back, 4, 0), 0u);
   EXPECT_EQ(std::string(back, 4), "abcd");
   ASSERT_EQ(ObjLib_Close(&h), 0u);
}

TEST_F(EncFileBETest, KeyLookupsAndOpeningWithoutADataHandle)
{
   std::string path = Path("k.tqsd");
   std::string uri = "encfile://" + path;
   /* Without a ring nothing is created. */
   for (const std::string &p : {path, uri}) {
      EXPECT_EQ(Create(p, nullptr, nullptr), kKeyFailed) << p;
      EXPECT_FALSE(ObjLib_Exists(uri.c_str())) << p;
   }

   ASSERT_EQ(Create(uri, ring_, nullptr), 0u);
   // Snapshot for the loop below: a failed open, even with write access, must leave the file
   // identical byte for byte.
   std::string before = filetest::ReadAll(path);
   KeySafeUserRing *other = NewRing();
   struct Case {
      const char *name;
      KeySafeUserRing *ring;
      ObjLibError result;
   } cases[] = {
      {"no ring", nullptr, kKeyFailed},
      {"another key", other, OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ENCFILE, ENCFILE_BADMAC)},
   };
   for (const Case &c : cases) {
      ObjLibHandle h = 0;
      EXPECT_EQ(Open(uri, c.ring, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, &h), c.result)
         << c.name;
      EXPECT_EQ(filetest::ReadAll(path), before) << c.name;
   }
   KeySafeUserRing_Destroy(other);
   EXPECT_NE(std::string(ObjLib_ErrToMsg(kKeyFailed)).find("msg.encfile.crypto"),
             std::string::npos);
   EXPECT_STREQ(ObjLib_Err2String(OBJLIB_MAKE_ERROR(3, ENCFILE_BADMAC)),
                "The file is damaged or the key is wrong.");

   /* No key needed, nothing opened, nothing committed. */
   std::string absent = "encfile://" + Path("absent.tqsd");
   ObjLibHandle h = 0;
   // The flag is passed without read or write access, and the open succeeds although there is
   // neither a ring nor a file.
   ASSERT_EQ(Open(absent, nullptr, OBJ_OPEN_NO_DATA_HANDLE, &h), 0u);
   EXPECT_EQ(ObjLib_Close(&h), 0u);
   EXPECT_FALSE(ObjLib_Exists(absent.c_str()));
}

}  // namespace
