/*
 * Connects an emulated floppy controller to an image file or a host device through the
 * asynchronous I/O manager. Open picks a manager, and each transfer then starts at the drive's
 * position; synchronous, queued and refused transfers all end in FinishTransfer, which fills the
 * caller's buffer, moves the position and reports. The drive itself holds the buffers, callback
 * and request of the transfer in progress, so one must finish before the next starts. The command
 * and result functions work on the shared area alone and need no open drive.
 */
#include "floppylib/floppyLib.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "core/err.h"
#include "system/idLinux.h"
#include "core/panic.h"

// fmt has to be a string literal, since the prefix is joined to it at compile time; the ## drops
// the comma when a call passes no further arguments.
#define FLOPPYLOG(fmt, ...) Log("FLOPPYLIB-LIB  : " fmt, ##__VA_ARGS__)

namespace {

const char *const kDefaultDevices[] = {"/dev/fd0", "/dev/fd1", "/dev/fd2", "/dev/fd3"};

std::once_flag gInitOnce;
// Guards both manager names: Init writes them and Open copies one out while holding it.
std::mutex gNamesLock;
std::string gDeviceManager = "Generic";
std::string gImageManager = "TqxSimple";

// The size of kCommands has to match its rows: a spare row would be zero-filled and would match
// command byte 0x00 with lengths of 0.
struct CommandRow {
   uint8_t byte;
   uint8_t commandLength;
   uint8_t resultLength;
   uint8_t flag;
};

/* Row 0 is what a byte no other row names takes. */
const CommandRow kCommands[30] = {
   {0xff, 1, 1, 1}, {0x03, 3, 0, 1}, {0x04, 2, 1, 1}, {0x07, 2, 0, 1}, {0x08, 1, 2, 1},
   {0x0e, 1, 10, 1}, {0x0f, 3, 0, 1}, {0x10, 1, 1, 1}, {0x12, 2, 0, 1}, {0x13, 4, 0, 1},
   {0x14, 1, 1, 1}, {0x18, 1, 1, 1}, {0x42, 9, 7, 0}, {0x4a, 2, 7, 0}, {0x4d, 6, 7, 0},
   {0x8f, 3, 0, 1}, {0x94, 1, 1, 1}, {0x45, 9, 7, 0}, {0xc5, 9, 7, 0}, {0x46, 9, 7, 0},
   {0xc6, 9, 7, 0}, {0xc9, 9, 7, 0}, {0xcc, 9, 7, 0}, {0xcf, 3, 0, 1}, {0xd1, 9, 7, 0},
   {0xd6, 9, 7, 0}, {0x66, 9, 7, 0}, {0xe6, 9, 7, 0}, {0xf1, 9, 7, 0}, {0xf6, 9, 7, 0},
};

// A null backingType counts as a host device. The answer decides whether reads stop at imageSize,
// writes grow it and errors become FLOPPYLIB_STATUS_IMAGE_ERROR.
bool IsImage(const FloppyLibDrive *drive)
{
   return drive->backingType != nullptr && strcmp(drive->backingType, "file") == 0;
}

const char *Name(const FloppyLibDrive *drive)
{
   return drive->name != nullptr ? drive->name : "";
}

/* An AIO manager result as a drive status; a failure's system error number
 * goes to the drive. */
int32_t FloppyLibMapAioError(FloppyLibDrive *drive, AIOMgrError result, const char *op)
{
   uint32_t cls = AIOMGR_ERROR_CLASS(result);
   uint64_t sub = AIOMGR_ERROR_SUB(result);
   int32_t status = FLOPPYLIB_STATUS_ERROR;
   switch (cls) {
   case AIOMGR_CLASS_SUCCESS:
      // A success hands its sub value on as the status, so callers test for a negative status
      // rather than for 0.
      return (int32_t)sub;
   case AIOMGR_CLASS_ASYNC:
      return FLOPPYLIB_STATUS_PENDING;
   case AIOMGR_CLASS_ERRNO:
      FLOPPYLOG("%s: syserror %s.\n", op, Err_Errno2String((int)sub));
      break;
   case AIOMGR_CLASS_FILEIO:
      // Cancellation and end of file return early and leave sysError as it was; they have statuses
      // of their own.
      if (sub == FILEIO_CANCEL) {
         FLOPPYLOG("%s: FileIO cancelled error.\n", op);
         return FLOPPYLIB_STATUS_CANCELLED;
      }
      if (sub == FILEIO_EOF) {
         FLOPPYLOG("%s: FileIO EOF error.\n", op);
         return FLOPPYLIB_STATUS_EOF;
      }
      FLOPPYLOG("%s: FileIO error %d.\n", op, (int)sub);
      break;
   case AIOMGR_CLASS_UNKNOWN_MANAGER:
      FLOPPYLOG("%s: unknown AIO Mgr. (%lx)\n", op, (unsigned long)result);
      break;
   case AIOMGR_CLASS_SECTOR_SIZE:
      FLOPPYLOG("%s: Failed to retrieve the sector size. (%lx)\n", op, (unsigned long)result);
      break;
   case AIOMGR_CLASS_EOF:
      FLOPPYLOG("%s: EOF Error\n", op);
      return FLOPPYLIB_STATUS_EOF;
   default:
      FLOPPYLOG("%s: unknown aioMgrError %lx, type %d.\n", op, (unsigned long)result, (int)cls);
      break;
   }
   // Classes that carry no number store -1, so that a number from an earlier failure is not taken
   // for this one.
   drive->sysError = cls == AIOMGR_CLASS_ERRNO || cls == AIOMGR_CLASS_FILEIO ? (int32_t)sub : -1;
   return status;
}

void InvalidateCache(FloppyLibDrive *drive)
{
   if (drive->cache.enabled) {
      // A negative start makes FloppyLib_UpdateWindowCache refuse to copy until a new window is
      // set. The buffer stays allocated and attached.
      drive->cache.start = -1;
      drive->cache.end = -1;
   }
}

/* The end of a transfer, queued or not. */
void FinishTransfer(FloppyLibDrive *drive, AIOMgrError result, uint64_t bytes)
{
   bool write = drive->request.write;
   int32_t status = FloppyLibMapAioError(drive, result, write ? "write" : "read");
   if (status == FLOPPYLIB_STATUS_ERROR && IsImage(drive)) {
      status = FLOPPYLIB_STATUS_IMAGE_ERROR;
   }
   if (!write) {
      /* Whatever the device did not hand over reads as zeros. */
      uint64_t got = std::min<uint64_t>(bytes, drive->callerLength);
      // A failed read drops any count that came with it and the whole buffer becomes zeros, while
      // end of file keeps the bytes that did arrive.
      if (status < 0 && status != FLOPPYLIB_STATUS_EOF) {
         got = 0;
      }
      if (drive->bounce != nullptr) {
         memcpy(drive->callerBuffer, drive->bounce, got);
      }
      // Example: 1024 bytes read at 1536 from a 2048-byte image bring in 512, the last 512 are
      // zeroed here, and the status is still 1024.
      memset(static_cast<uint8_t *>(drive->callerBuffer) + got, 0, drive->callerLength - got);
   }
   if (status >= 0) {
      status = (int32_t)drive->callerLength;
      // The position moves by the whole sectors in the caller's length: 1000 bytes move it by 1000
      // / 512 * 512 = 512, and fewer than 512 bytes do not move it.
      drive->position += drive->callerLength / FLOPPYLIB_SECTOR_SIZE * FLOPPYLIB_SECTOR_SIZE;
   } else if (status == FLOPPYLIB_STATUS_EOF) {
      // End of file is no error to the caller: the buffer has been zeroed past the data, the
      // status is 0 and the position stays.
      status = 0;
   }
   free(drive->bounce);
   drive->bounce = nullptr;
   drive->status = status;
   // The bounce buffer, status and callback field are settled before the call, and the drive is
   // not touched after it, so the callback may start the next transfer on the same drive.
   FloppyLibCallback callback = drive->callback;
   drive->callback = nullptr;
   if (callback != nullptr) {
      callback(drive->callbackData, status);
   }
}

void TransferDone(void *clientData, uint32_t, uint64_t bytes, AIOMgrError result)
{
   FinishTransfer(static_cast<FloppyLibDrive *>(clientData), result, bytes);
}

// Carries the caller's callback through a queued control. FloppyLib_Ioctl allocates it and
// IoctlDone deletes it, so IoctlDone must run exactly once for each.
struct IoctlRequest {
   FloppyLibDrive *drive;
   FloppyLibCallback callback;
   void *clientData;
};

void IoctlDone(void *clientData, uint32_t, uint64_t, AIOMgrError result)
{
   IoctlRequest *r = static_cast<IoctlRequest *>(clientData);
   int32_t status = FloppyLibMapAioError(r->drive, result, "ioctlCB");
   r->drive->status = status;
   r->callback(r->clientData, status);
   delete r;
}

// Writes nine bytes whatever resultLength says (7 for several commands in the table); the 16-byte
// result area has room for them.
void Result(FloppyLibShared *shared, uint8_t st0, uint8_t st1, uint8_t st2, uint8_t cylinder,
            uint8_t head, uint8_t sector)
{
   const uint8_t bytes[9] = {st0, st1, st2, cylinder, head, sector, 2, 0x1b, 0xff};
   memcpy(shared->result, bytes, sizeof bytes);
}

void Failure(FloppyLibShared *shared, uint8_t st1, uint8_t st2)
{
   const uint8_t *c = shared->command;
   // A failure repeats the command's own cylinder, head and sector. The first byte keeps the low
   // three bits of c[1] and adds 0x40: 0x0d gives 5, then 0x45.
   Result(shared, (uint8_t)((c[1] & 7) | 0x40), st1, st2, c[2], c[3], c[4]);
}

}  // namespace

extern "C" {

void FloppyLib_Init(bool simple)
{
   // The first call in the process decides. A later call with a different value of simple changes
   // nothing, and callers arriving meanwhile wait until the names are set.
   std::call_once(gInitOnce, [simple] {
      std::lock_guard<std::mutex> lock(gNamesLock);
      if (simple) {
         gDeviceManager = "Simple";
         gImageManager = "Simple";
         return;
      }
      char *device = Config_GetString(gDeviceManager.c_str(), "floppy.aiomgr");
      char *image = Config_GetString(gImageManager.c_str(), "floppy.image.aiomgr");
      // Assigning a null pointer to a std::string is undefined, so a null answer keeps the
      // default; free accepts null.
      if (device != nullptr) {
         gDeviceManager = device;
      }
      if (image != nullptr) {
         gImageManager = image;
      }
      free(device);
      free(image);
   });
}

const char *FloppyLib_DefaultDevice(uint32_t index)
{
   // The index is unsigned, so this one comparison covers every out-of-range unit, UINT32_MAX
   // included.
   return index < std::size(kDefaultDevices) ? kDefaultDevices[index] : kDefaultDevices[0];
}

int32_t FloppyLib_Open(FloppyLibDrive *drive, uint32_t access, FileIOOpenAction action,
                       uint32_t kind)
{
   if (drive->cancelled) {
      FLOPPYLOG("drive %s: open cancelled.\n", Name(drive));
      drive->status = FLOPPYLIB_STATUS_CANCELLED;
      return drive->status;
   }
   // Leaves sector at 0, although sectors count from 1: the caller must set it before
   // FloppyLib_SeekChs.
   drive->sector = 0;
   drive->position = 0;
   drive->sysError = -1;
   std::string manager;
   {
      std::lock_guard<std::mutex> lock(gNamesLock);
      // Copied under the lock, so the manager is opened without holding it. Here kind selects the
      // manager, but transfers go by backingType, so the caller has to keep the two in agreement.
      manager = kind == FLOPPYLIB_KIND_IMAGE ? gImageManager : gDeviceManager;
   }
   AIOMgrError result = AIOMgr_Open(&drive->handle, drive->path, access, action,
                                    manager.c_str());
   drive->status = FloppyLibMapAioError(drive, result, "Open");
   // A window filled from whatever was open before must not receive writes meant for the new
   // backing.
   InvalidateCache(drive);
   if (drive->status < 0) {
      // A null handle is what marks the drive as not open for FloppyLib_Close and
      // FloppyLib_Request.
      drive->handle = nullptr;
      // When no error number is known, EIO supplies the text for the log; sysError itself stays
      // -1.
      FLOPPYLOG("%s %s%s for %s failed: %s\n", (int)action >= 2 ? "Create" : "Open",
                (access & 1u) ? "r" : "", (access & 2u) ? "w" : "", drive->path,
                Err_Errno2String(drive->sysError >= 0 ? drive->sysError : EIO));
      return drive->status;
   }
   if (kind == FLOPPYLIB_KIND_IMAGE) {
      uint64_t logical = 0;
      uint64_t allocated = 0;
      if (AIOMgr_GetAllocSize(drive->handle, &logical, &allocated) == AIOMGR_SUCCESS) {
         // This size bounds image reads and is the mark past which a write counts as growth.
         drive->imageSize = logical;
      }
   }
   return drive->status;
}

void FloppyLib_Close(FloppyLibDrive *drive)
{
   InvalidateCache(drive);
   if (drive->handle != nullptr) {
      AIOMgr_Close(drive->handle);
      // Clearing the handle keeps a second Close from closing it again.
      drive->handle = nullptr;
   }
}

int32_t FloppyLib_Sync(FloppyLibDrive *drive)
{
   drive->status = FloppyLibMapAioError(drive, AIOMgr_Sync(drive->handle), "Sync");
   return drive->status;
}

void FloppyLib_SeekChs(FloppyLibDrive *drive)
{
   // Widened to 64 bits before multiplying. With 2 heads and 18 sectors per track, cylinder 1,
   // head 0, sector 1 gives track 2 and position (36 + 1 - 1) * 512 = 18432.
   uint64_t track = (uint64_t)drive->cylinder * drive->heads + drive->head;
   drive->position = (track * drive->sectorsPerTrack + drive->sector - 1) *
                     FLOPPYLIB_SECTOR_SIZE;
}

int32_t FloppyLib_ReadWrite(FloppyLibDrive *drive, bool write, void *buffer, uint32_t length,
                            FloppyLibCallback callback, void *clientData)
{
   if (drive->cancelled) {
      FLOPPYLOG("drive %s: %s cancelled.\n", Name(drive), write ? "write" : "read");
      drive->status = FLOPPYLIB_STATUS_CANCELLED;
      if (callback != nullptr) {
         callback(clientData, drive->status);
      }
      return drive->status;
   }
   uint64_t position = drive->position;
   uint64_t bytes = length;
   if (!write && IsImage(drive)) {
      // Testing the position first keeps the unsigned subtraction from wrapping when it lies past
      // the image's end.
      bytes = position < drive->imageSize ? std::min<uint64_t>(length, drive->imageSize - position)
                                          : 0;
   }
   // Rounds up: 1000 bytes take (1000 + 511) / 512 = 2 sectors, so whole is 1024. No bytes give no
   // sectors.
   uint32_t sectors = (uint32_t)((bytes + FLOPPYLIB_SECTOR_SIZE - 1) / FLOPPYLIB_SECTOR_SIZE);
   uint64_t whole = (uint64_t)sectors * FLOPPYLIB_SECTOR_SIZE;
   uint64_t offset = position / FLOPPYLIB_SECTOR_SIZE * FLOPPYLIB_SECTOR_SIZE;
   drive->callerBuffer = buffer;
   drive->callerLength = length;
   drive->bounce = nullptr;
   drive->request = {};
   drive->request.firstSector = offset / FLOPPYLIB_SECTOR_SIZE;
   drive->request.sectorCount = sectors;
   drive->request.byteCount = (uint32_t)bytes;
   drive->request.write = write;
   void *target = buffer;
   // Only a length that is not a multiple of the sector size needs the bounce buffer; others go
   // straight to or from the caller's memory. FinishTransfer frees it.
   if (bytes != whole) {
      if (posix_memalign(&drive->bounce, 4096, whole) != 0) {
         Panic_Fatal("VERIFY %s:%d\n", "lib/floppylib/floppyLib", __LINE__);
      }
      if (write) {
         memcpy(drive->bounce, buffer, bytes);
         // The padding reaches the disk, so it is zeroed rather than left as uninitialised heap
         // memory.
         memset(static_cast<uint8_t *>(drive->bounce) + bytes, 0, whole - bytes);
      }
      target = drive->bounce;
   }
   /* A write goes out in whole sectors; a read asks only for what the
    * image holds. */
   uint64_t queued = write ? whole : bytes;
   // The vector sits in the drive, not on the stack, so it is still valid after this function
   // returns with the transfer queued.
   drive->request.vector.iov_base = target;
   // The target always has room for whole bytes: it is either the bounce buffer of that size or
   // the caller's buffer when bytes equals whole.
   drive->request.vector.iov_len = whole;
   if (write && IsImage(drive) && offset + queued > drive->imageSize) {
      uint64_t grown = offset + queued;
      FLOPPYLOG("Growing floppy '%s' by %u bytes to %u bytes.\n", drive->path,
                (unsigned)(grown - drive->imageSize), (unsigned)grown);
      drive->imageSize = grown;
   }
   if (write && drive->cache.enabled) {
      FloppyLib_UpdateWindowCache(drive, position, buffer, length);
   }
   drive->callback = callback;
   drive->callbackData = clientData;
   // A read that starts at or past the image's end, or a zero length, never reaches the manager.
   // It finishes as end of file, and a callback runs before this function returns.
   if (queued == 0) {
      FinishTransfer(drive, AIOMGR_MAKE_ERROR(AIOMGR_CLASS_EOF, 0), 0);
      return callback != nullptr ? FLOPPYLIB_STATUS_PENDING : drive->status;
   }
   if (callback == nullptr) {
      AIOMgrError result = AIOMgr_Queue(drive->handle, &drive->request.vector, 1, write, offset,
                                        queued, 0, nullptr, nullptr);
      FinishTransfer(drive, result, AIOMGR_ERROR_CLASS(result) == 0 ? queued : 0);
      return drive->status;
   }
   AIOMgrError result = AIOMgr_Queue(drive->handle, &drive->request.vector, 1, write, offset,
                                     queued, 0, TransferDone, drive);
   if (result != AIOMGR_ASYNC) {
      /* Refused at once: no completion follows. */
      FinishTransfer(drive, result, 0);
   }
   return FLOPPYLIB_STATUS_PENDING;
}

int32_t FloppyLib_Ioctl(FloppyLibDrive *drive, unsigned long request, void *argument,
                        bool privileged, FloppyLibCallback callback, void *clientData)
{
   if (drive->cancelled) {
      drive->status = FLOPPYLIB_STATUS_CANCELLED;
      return drive->status;
   }
   if (privileged) {
      // Raised rights span just the synchronous manager call. They are dropped before the callback
      // runs, so the caller's code does not inherit them.
      uid_t saved = Id_BeginSuperUser();
      AIOMgrError result = AIOMgr_Ioctl(drive->handle, request, argument, 0, nullptr, nullptr);
      Id_EndSuperUser(saved);
      if (callback != nullptr) {
         int32_t status = FloppyLibMapAioError(drive, result, "ioctlSync");
         callback(clientData, status);
         drive->status = FLOPPYLIB_STATUS_PENDING;
      } else {
         drive->status = FloppyLibMapAioError(drive, result, "GenIoctl");
      }
      return drive->status;
   }
   if (callback != nullptr) {
      IoctlRequest *r = new IoctlRequest{drive, callback, clientData};
      AIOMgrError result = AIOMgr_Ioctl(drive->handle, request, argument, 0, IoctlDone, r);
      // Any answer but AIOMGR_ASYNC is final, so the completion is run here to report it and free
      // the request.
      if (result != AIOMGR_ASYNC) {
         IoctlDone(r, 0, 0, result);
      }
      drive->status = FLOPPYLIB_STATUS_PENDING;
      return drive->status;
   }
   AIOMgrError result = AIOMgr_Ioctl(drive->handle, request, argument, 0, nullptr, nullptr);
   drive->status = FloppyLibMapAioError(drive, result, "GenIoctl");
   return drive->status;
}

bool FloppyLib_UpdateWindowCache(FloppyLibDrive *drive, uint64_t position, const void *data,
                                 uint32_t length)
{
   const FloppyLibWindowCache &c = drive->cache;
   if (!c.enabled || c.start < 0 || c.buffer == nullptr) {
      return false;
   }
   // Clips the write to the window. With a window of 1024 to 2048, a write of 1024 bytes at 512
   // gives from 1024 and to 1536: 512 bytes go from data + 512 to the start of the buffer.
   uint64_t from = std::max<uint64_t>(position, (uint64_t)c.start);
   uint64_t to = std::min<uint64_t>(position + length, (uint64_t)c.end);
   if (from >= to) {
      return false;
   }
   memcpy(c.buffer + (from - (uint64_t)c.start),
          static_cast<const uint8_t *>(data) + (from - position), to - from);
   return true;
}

bool FloppyLib_Request(FloppyLibDrive *drive, unsigned long request, void *argument,
                       uint32_t tag)
{
   if (drive->handle == nullptr) {
      return false;
   }
   // Unlike FloppyLib_Ioctl, this leaves the drive's status and sysError untouched, so the reason
   // for a failure is not kept.
   AIOMgrError result = AIOMgr_Ioctl(drive->handle, request, argument, tag, nullptr, nullptr);
   return AIOMGR_ERROR_CLASS(result) == AIOMGR_CLASS_SUCCESS;
}

int32_t FloppyLib_CallHandler(FloppyLibShared *shared, FloppyLibHandler handler,
                              void *clientData)
{
   if (handler == nullptr) {
      return shared->status;
   }
   // The initialisers are positional and have to follow the field order of FloppyLibHandlerArgs.
   FloppyLibHandlerArgs args = {shared->data,    shared->status,         &shared->request,
                                shared->command, shared->result,         &shared->commandLength,
                                &shared->resultLength};
   handler(clientData, &args);
   shared->status = args.status;
   return shared->status;
}

void FloppyLib_FindCommand(FloppyLibShared *shared)
{
   const CommandRow *row = &kCommands[0];
   // The whole byte is compared, so variants such as 0x46 and 0xc6 need a row each. The search
   // starts at row 1 because row 0 is the fallback.
   for (size_t i = 1; i < std::size(kCommands); i++) {
      if (kCommands[i].byte == shared->command[0]) {
         row = &kCommands[i];
         break;
      }
   }
   shared->commandLength = row == &kCommands[0] ? 1 : row->commandLength;
   shared->resultLength = row->resultLength;
}

void FloppyLib_ResultNoData(FloppyLibShared *shared)
{
   Failure(shared, 0x04, 0x00);
}

void FloppyLib_ResultNotWritable(FloppyLibShared *shared)
{
   Failure(shared, 0x02, 0x00);
}

void FloppyLib_ResultMissingAddressMark(FloppyLibShared *shared)
{
   Failure(shared, 0x01, 0x01);
}

void FloppyLib_ResultSuccess(FloppyLibShared *shared, uint32_t sectors)
{
   const uint8_t *c = shared->command;
   uint32_t eot = c[6];
   uint32_t s = c[4] + sectors;
   // The sector after the last one transferred, wrapped at the end of the track: start 18, 2
   // sectors and eot 18 give s = 20 and sector 2. An eot of 0 skips the division.
   uint32_t sector = eot != 0 ? s % eot : s;
   // Ending exactly on the last sector leaves remainder 0, but sectors count from 1: start 17 plus
   // 1 with eot 18 reports 18, still on the same track.
   if (sector == 0) {
      sector = eot;
   }
   uint32_t cylinder = c[2];
   uint32_t head = c[3];
   if (s > eot) {
      if (c[0] & 0x80u) {
         // With bit 7 set, passing the end of head 0 continues on head 1; passing the end of head
         // 1, or of both tracks, moves to head 0 of the next cylinder.
         if (c[3] == 1 || s > 2 * eot) {
            cylinder = c[2] + 1u;
            head = 0;
         } else {
            head = 1;
         }
      } else {
         // Without bit 7 the head stays as commanded and the cylinder moves on.
         cylinder = c[2] + 1u;
      }
   }
   Result(shared, (uint8_t)(c[1] & 7), 0, 0, (uint8_t)cylinder, (uint8_t)head, (uint8_t)sector);
}

void FloppyLib_SetResult(FloppyLibShared *shared, uint32_t type)
{
   switch (type) {
   case FLOPPYLIB_RESULT_SUCCESS:
      // Counts complete sectors only, so the caller must have set request.byteCount first: 1024
      // gives 2, 1000 gives 1.
      FloppyLib_ResultSuccess(shared, shared->request.byteCount / FLOPPYLIB_SECTOR_SIZE);
      break;
   case FLOPPYLIB_RESULT_NO_DATA:
      FloppyLib_ResultNoData(shared);
      break;
   case FLOPPYLIB_RESULT_NOT_WRITABLE:
      FloppyLib_ResultNotWritable(shared);
      break;
   case FLOPPYLIB_RESULT_MISSING_ADDRESS_MARK:
      FloppyLib_ResultMissingAddressMark(shared);
      break;
   default:
      break;
   }
}

}  // extern "C"
