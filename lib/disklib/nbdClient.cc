/*
 * The NBD error messages and this host's client, which has no transport:
 * every entry answers NBD_ERR_NOT_IMPLEMENTED, so an NBD export never opens
 * and its callers report that code.
 */
#include "disklib/nbdClient.h"

#include <atomic>

#include "text/msgList.h"

namespace {

// Maps NBD codes to message texts and hands out the client table through one atomic pointer. The
// texts are expanded from the same nbdErrors.def that yields the NbdError enum and are looked up
// by code. gClient points to the stub table from the start, and returns to it when
// NBD_ClientSetOpsForTest is given null, so NBD_Client has a table to return from the beginning.
const char *const kMessages[] = {
#define NBD_ERROR(name, value, id, text) "@&!*@*@(" id ")" text,
#include "disklib/nbdErrors.def"
};
// Catches a missing or surplus entry but not two swapped ones: the array is indexed by position,
// so the .def has to list the codes in ascending order from 0.
static_assert(sizeof kMessages / sizeof kMessages[0] == NBD_ERR_SERVER_SHUTDOWN + 1,
              "one message per NBD error code");

const char kInvalid[] = "@&!*@*@(msg.nbd.invalid)invalid NBD error code";

uint32_t StubOpen(const char *, uint32_t, uint64_t, NbdClientConnection *, DiskLibError *)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

// Serves Sync as well, which has the same signature.
uint32_t StubClose(void *, DiskLibError *)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

uint32_t StubRW(void *, IOVector *, DiskLibError *)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

uint32_t StubRWAsync(void *, IOVector *, NbdClientDone, void *, DiskLibError *)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

uint32_t StubWait(void *)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

uint32_t StubAllocated(void *, uint64_t, uint64_t, uint64_t, BitVector *, DiskLibError *)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

uint32_t StubSetCallback(void *, void *, void *)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

uint32_t StubDDBList(void *, char ***)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

uint32_t StubDDBGet(void *, const char *, char **)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

uint32_t StubDDBSet(void *, const char *, const char *)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

const NbdClientOps NBDClientStub = {
   .Open = StubOpen,
   .Close = StubClose,
   .Read = StubRW,
   .Write = StubRW,
   .ReadAsync = StubRWAsync,
   .WriteAsync = StubRWAsync,
   .Sync = StubClose,
   .Wait = StubWait,
   .GetAllocatedBlocks = StubAllocated,
   .SetCallback = StubSetCallback,
   .DDBList = StubDDBList,
   .DDBGet = StubDDBGet,
   .DDBSet = StubDDBSet,
};

// Only the pointer is kept, so a table put here must outlive its use. The release store pairs with
// the acquire load in NBD_Client, so a thread that sees a new table also sees its contents.
std::atomic<const NbdClientOps *> gClient{&NBDClientStub};

}  // namespace

extern "C" {

const char *NBD_Err2MsgString(uint32_t code)
{
   return code < sizeof kMessages / sizeof kMessages[0] ? kMessages[code] : kInvalid;
}

const char *NBD_Err2String(uint32_t code)
{
   return MsgList_StripId(NBD_Err2MsgString(code));
}

const NbdClientOps *NBD_Client(void)
{
   return gClient.load(std::memory_order_acquire);
}

void NBD_ClientSetOpsForTest(const NbdClientOps *ops)
{
   gClient.store(ops != nullptr ? ops : &NBDClientStub, std::memory_order_release);
}

}  // extern "C"
