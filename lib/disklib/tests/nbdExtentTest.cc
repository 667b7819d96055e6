// Network block device names: this host's client refuses every export, and
// the extent turns a working client's answers into disk-library errors (a
// scripted client stands in for one).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/descriptors/descriptor.h"
#include "disklib/diskLibAsync.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/nbdClient.h"
#include "disklib/nbd/nbdExtent.h"
#include "disklib/tests/diskLibTestUtil.h"

namespace {

TEST(NbdErrors, MessagesNameTheirCodes)
{
   struct Case {
      uint32_t code;
      const char *msg;
   } cases[] = {
      {0, "@&!*@*@(msg.nbd.NBD_ERR_SUCCESS)NBD_ERR_SUCCESS"},
      {6, "@&!*@*@(msg.nbd.NBD_ERR_HANDSHAKE)NBD_ERR_HANDSHAKE"},
      {18, "@&!*@*@(msg.nbd.NBD_ERR_NOT_IMPLEMENTED)NBD_ERR_NOT_IMPLEMENTED"},
      {21, "@&!*@*@(msg.nbd.NBD_ERR_SERVER_SHUTDOWN)NBD_ERR_SERVER_SHUTDOWN"},
      {22, "@&!*@*@(msg.nbd.invalid)invalid NBD error code"},
      {0xffffffu, "@&!*@*@(msg.nbd.invalid)invalid NBD error code"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(NBD_Err2MsgString(c.code), c.msg) << c.code;
   }
   EXPECT_STREQ(NBD_Err2String(18), "NBD_ERR_NOT_IMPLEMENTED");
   EXPECT_STREQ(NBD_Err2String(22), "invalid NBD error code");
   EXPECT_STREQ(DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_NBD, 19)), "NBD_ERR_DISKLIB");
}

class NbdOpenTest : public disklibtest::LoggedDiskLibTest {
protected:
   bool Logged(const std::string &text) const
   {
      for (const std::string &t : cap_.Texts()) {
         if (t.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
};

TEST_F(NbdOpenTest, AnExportNameFailsWithNotImplementedAndTouchesNoFile)
{
   DiskHandle h = nullptr;
   // No file of this name exists; the name must not be taken for one.
   DiskLibError err = DiskLib_Open("guest@server:export", DISKLIB_OPEN_LOCK, nullptr, &h);
   EXPECT_EQ(err, DiskLib_MakeError(DISKLIBERR_NBD, NBD_ERR_NOT_IMPLEMENTED));
   EXPECT_EQ(h, nullptr);
   EXPECT_STREQ(DiskLib_Err2String(err), "NBD_ERR_NOT_IMPLEMENTED");
   EXPECT_TRUE(Logged("DescriptorOpenNbd: Failed to open NBD extent 'guest@server:export': "
                      "NBD_ERR_NOT_IMPLEMENTED"));
}

// A client whose answers each test scripts.
struct Script {
   uint32_t openCode = NBD_ERR_SUCCESS;
   DiskLibError openError = DISKLIBERR_SUCCESS;
   uint32_t rwCode = NBD_ERR_SUCCESS;
   DiskLibError rwError = DISKLIBERR_SUCCESS;
   uint32_t asyncStatus = NBD_ERR_SUCCESS;
   bool asyncAccepts = true;
   int setCallbackCalls = 0;
   std::string openedName;
   uint64_t passThrough = 0;
};
Script gScript;
int gHandle;

uint32_t FakeOpen(const char *name, uint32_t, uint64_t passThrough, NbdClientConnection *c,
                  DiskLibError *error)
{
   gScript.openedName = name;
   gScript.passThrough = passThrough;
   c->handle = &gHandle;
   c->spaceUsed = 4096;
   *error = gScript.openError;
   return gScript.openCode;
}

uint32_t FakeClose(void *handle, DiskLibError *)
{
   EXPECT_EQ(handle, &gHandle);
   return NBD_ERR_SUCCESS;
}

uint32_t FakeRW(void *handle, IOVector *v, DiskLibError *error)
{
   EXPECT_EQ(handle, &gHandle);
   if (v->read) {
      memset(v->entries[0].iov_base, 0x5a, v->entries[0].iov_len);
   }
   *error = gScript.rwError;
   return gScript.rwCode;
}

uint32_t FakeRWAsync(void *, IOVector *, NbdClientDone done, void *clientData, DiskLibError *)
{
   if (!gScript.asyncAccepts) {
      return NBD_ERR_LOST_CONNECTION;
   }
   done(clientData, gScript.asyncStatus);
   return NBD_ERR_ASYNC;
}

uint32_t FakeSync(void *, DiskLibError *error)
{
   *error = DISKLIBERR_SUCCESS;
   return NBD_ERR_SUCCESS;
}

uint32_t FakeWait(void *)
{
   return NBD_ERR_SUCCESS;
}

uint32_t FakeAllocated(void *, uint64_t, uint64_t, uint64_t, BitVector *, DiskLibError *)
{
   return NBD_ERR_SUCCESS;
}

uint32_t FakeSetCallback(void *, void *, void *)
{
   gScript.setCallbackCalls++;
   return NBD_ERR_SUCCESS;
}

uint32_t FakeDDBList(void *, char ***keys)
{
   *keys = nullptr;
   return NBD_ERR_NOT_IMPLEMENTED;
}

uint32_t FakeDDBGet(void *, const char *, char **value)
{
   *value = nullptr;
   return NBD_ERR_NOT_IMPLEMENTED;
}

uint32_t FakeDDBSet(void *, const char *, const char *)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

const NbdClientOps kFake = {
   .Open = FakeOpen,
   .Close = FakeClose,
   .Read = FakeRW,
   .Write = FakeRW,
   .ReadAsync = FakeRWAsync,
   .WriteAsync = FakeRWAsync,
   .Sync = FakeSync,
   .Wait = FakeWait,
   .GetAllocatedBlocks = FakeAllocated,
   .SetCallback = FakeSetCallback,
   .DDBList = FakeDDBList,
   .DDBGet = FakeDDBGet,
   .DDBSet = FakeDDBSet,
};

class NbdClientTest : public NbdOpenTest {
protected:
   void SetUp() override
   {
      NbdOpenTest::SetUp();
      gScript = Script();
      NBD_ClientSetOpsForTest(&kFake);
   }
   void TearDown() override
   {
      NBD_ClientSetOpsForTest(nullptr);
      NbdOpenTest::TearDown();
   }

   DiskExtent *OpenExtent()
   {
      ExtentOpenParams p = {};
      p.extentType = EXTENT_TYPE_NBD;
      DiskExtent *e = nullptr;
      EXPECT_EQ(NbdExtentInterface.Open(&p, "a@b:c", "", 0, nullptr, &e), DISKLIBERR_SUCCESS);
      return e;
   }

   // One 512-byte transfer through the extent; the token's outcome.
   DiskLibError Transfer(DiskExtent *e, bool read, bool withCompletion, uint8_t *data)
   {
      IOVector *v = IOV_Allocate(1);
      v->numEntries = 1;
      v->read = read;
      v->numSectors = 1;
      v->numBytes = 512;
      v->entries[0].iov_base = data;
      v->entries[0].iov_len = 512;
      struct Outcome {
         bool done = false;
         DiskLibError error = DISKLIBERR_SUCCESS;
      } outcome;
      DiskLibAsyncToken token = {};
      token.bytesRemaining = 512;
      if (withCompletion) {
         token.completion = [](void *data, DiskLibError error) {
            static_cast<Outcome *>(data)->done = true;
            static_cast<Outcome *>(data)->error = error;
         };
         token.clientData = &outcome;
      }
      EXPECT_EQ(NbdExtentInterface.DoRWv(e, nullptr, v, &token), DISKLIBERR_ASYNC);
      EXPECT_EQ(token.bytesRemaining, 0u);
      if (withCompletion) {
         EXPECT_TRUE(outcome.done);
         EXPECT_EQ(outcome.error, token.error);
      }
      return token.error;
   }
};

TEST_F(NbdClientTest, AnOpenedExportIsOneNbdExtentOfACustomDisk)
{
   DiskLibOpenParams p = {};
   p.path = "a@b:c";
   p.reserved = 77;
   Descriptor *d = nullptr;
   DiskExtent *first = nullptr;
   ASSERT_EQ(DescriptorOpen(&p, &d, nullptr, &first), DISKLIBERR_SUCCESS);
   EXPECT_EQ(gScript.openedName, "a@b:c");
   EXPECT_EQ(gScript.passThrough, 77u);
   EXPECT_EQ(d->kind, (uint32_t)DESC_KIND_NBD);
   EXPECT_EQ(d->createType, DISKLIB_CREATETYPE_CUSTOM);
   ASSERT_EQ(d->numExtents, 1);
   EXPECT_EQ(d->extents[0].kind, (uint32_t)DESC_EXTENT_NBD);
   EXPECT_EQ(d->extents[0].text, nullptr);
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(first->iface, &NbdExtentInterface);
   EXPECT_EQ(NbdExtentConnection(first), &gHandle);

   ExtentSpaceUsed *used = nullptr;
   ASSERT_EQ(first->iface->GetSpaceUsed(first, &used), DISKLIBERR_SUCCESS);
   EXPECT_STREQ(used->fileName, "a@b:c");
   EXPECT_EQ(used->bytesUsed, 4096u);
   Extent_FreeSpaceUsed(used);
   ExtentNativeInfo *native = nullptr;
   ASSERT_EQ(first->iface->GetNativeInfo(first, &native), DISKLIBERR_SUCCESS);
   EXPECT_EQ(native->virtualHWVersion, 14u);
   EXPECT_EQ(native->adapterType, 2u);
   Extent_FreeNativeInfo(native);

   EXPECT_EQ(DescriptorCloseExtents(first), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(Logged("DISKLIB-NBD  : NBD disk closed."));
   DescriptorFree(d);
}

TEST_F(NbdClientTest, OpenAnswersBecomeDiskLibErrors)
{
   struct Case {
      uint32_t code;
      DiskLibError clientError;
      DiskLibError want;
   } cases[] = {
      {NBD_ERR_ASYNC, DISKLIBERR_SUCCESS, DISKLIBERR_SUCCESS},
      {NBD_ERR_DISKLIB, DISKLIBERR_NOSPACE, DISKLIBERR_NOSPACE},
      {NBD_ERR_DISKLIB, DISKLIBERR_SUCCESS, DiskLib_MakeError(DISKLIBERR_NBD, 19)},
      {NBD_ERR_HANDSHAKE, DISKLIBERR_SUCCESS, DiskLib_MakeError(DISKLIBERR_NBD, 6)},
   };
   for (const Case &c : cases) {
      gScript.openCode = c.code;
      gScript.openError = c.clientError;
      ExtentOpenParams p = {};
      DiskExtent *e = nullptr;
      EXPECT_EQ(NbdExtentInterface.Open(&p, "a@b:c", "", 0, nullptr, &e), c.want) << c.code;
      EXPECT_EQ(e != nullptr, DISKLIB_SUCCEEDED(c.want));
      if (e != nullptr) {
         NbdExtentInterface.Close(e);
      }
   }
}

TEST_F(NbdClientTest, TransfersCompleteTheTokenWithTheTranslatedAnswer)
{
   DiskExtent *e = OpenExtent();
   ASSERT_NE(e, nullptr);
   uint8_t data[512] = {};
   EXPECT_EQ(Transfer(e, true, false, data), DISKLIBERR_SUCCESS);
   EXPECT_EQ(data[0], 0x5a);

   struct Case {
      const char *what;
      uint32_t code;
      DiskLibError clientError;
      DiskLibError want;
   } sync[] = {
      {"code 19 without an error of its own", NBD_ERR_DISKLIB, DISKLIBERR_SUCCESS,
       DiskLib_MakeError(DISKLIBERR_NBD, 19)},
      {"code 19 with the client's error", NBD_ERR_DISKLIB, DISKLIBERR_RDONLY, DISKLIBERR_RDONLY},
      {"another code", NBD_ERR_SOCKET_IO, DISKLIBERR_SUCCESS,
       DiskLib_MakeError(DISKLIBERR_NBD, 10)},
      {"another code with the client's error", NBD_ERR_SOCKET_IO, DISKLIBERR_NOSPACE,
       DISKLIBERR_NOSPACE},
   };
   for (const Case &c : sync) {
      gScript.rwCode = c.code;
      gScript.rwError = c.clientError;
      EXPECT_EQ(Transfer(e, false, false, data), c.want) << c.what;
   }

   struct AsyncCase {
      const char *what;
      uint32_t status;
      bool accepts;
      DiskLibError want;
   } async[] = {
      {"a success", NBD_ERR_SUCCESS, true, DISKLIBERR_SUCCESS},
      {"a client code", NBD_ERR_LOST_CONNECTION, true, DiskLib_MakeError(DISKLIBERR_NBD, 12)},
      {"a disk-library error in the status", (uint32_t)DISKLIBERR_NOSPACE << 8, true,
       DISKLIBERR_NOSPACE},
      {"a refusal at once", 0, false, DiskLib_MakeError(DISKLIBERR_NBD, 12)},
   };
   gScript.rwError = DISKLIBERR_SUCCESS;
   for (const AsyncCase &c : async) {
      gScript.asyncStatus = c.status;
      gScript.asyncAccepts = c.accepts;
      EXPECT_EQ(Transfer(e, true, true, data), c.want) << c.what;
   }
   NbdExtentInterface.Close(e);
}

TEST_F(NbdClientTest, OnlyTurningTheCallbackOffReachesTheClient)
{
   DiskExtent *e = OpenExtent();
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(NbdExtentSetCallback(e, true), DISKLIBERR_INVAL);
   EXPECT_EQ(gScript.setCallbackCalls, 0);
   EXPECT_TRUE(Logged("NbdExtentSetCallback: Failed to set callback, disklib error:"));
   EXPECT_EQ(NbdExtentSetCallback(e, false), DISKLIBERR_SUCCESS);
   EXPECT_EQ(gScript.setCallbackCalls, 1);
   NbdExtentInterface.Close(e);
}

}  // namespace
