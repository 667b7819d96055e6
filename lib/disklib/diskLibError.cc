/*
 * Disk library errors: the code table, the sub-error tables of SNAPSHOT,
 * THIRDPARTY and FILTLIB, the converters from the layers below and the
 * message functions, all made from diskLibErrors.def.  Everything here is
 * pure: no state, no lock, no allocation; the texts are constants.
 */
#include <errno.h>
#include <string.h>

#include "aiomgr/aiomgr.h"
#include "crypto/cryptoError.h"
#include "keySafe/keySafe.h"
#include "disklib/changeTracker.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibInt.h"
#include "disklib/nbdClient.h"
#include "file/fileIO.h"
#include "core/err.h"
#include "text/msgList.h"
#include "core/panic.h"
#include "objlib/objlib.h"

namespace {

#define DL_TEXT(id, text) "@&!*@*@(" id ")" text

struct CodeRow {
   const char *name;
   const char *msg;
};

const CodeRow kCodes[DISKLIBERR_COUNT] = {
#define DISKLIB_ERROR(name, value, id, text) {#name, DL_TEXT(id, text)},
#include "disklib/diskLibErrors.def"
};

const char *const kSnapshotMsgs[] = {
#define DISKLIB_SNAPSHOT_ERROR(name, value, id, text) DL_TEXT(id, text),
#include "disklib/diskLibErrors.def"
};
static_assert(sizeof kSnapshotMsgs / sizeof kSnapshotMsgs[0] == DISKLIB_SNAPSHOT_LAST + 1,
              "one text per SNAPSHOT sub-error and the invalid one");

const char *const kThirdPartyMsgs[] = {
#define DISKLIB_THIRDPARTY_ERROR(name, value, id, text) DL_TEXT(id, text),
#include "disklib/diskLibErrors.def"
};

const char *const kFiltLibMsgs[DISKLIB_FILTLIB_CODE_COUNT] = {
#define DISKLIB_FILTLIB_ERROR(value, id, text, code) DL_TEXT(id, text),
#include "disklib/diskLibErrors.def"
};

const char kInvalidMsg[] = "@&!*@*@(msg.disklib.invalid)Invalid Disklib error";

DiskLibPluginErrorTextFunc gPluginErrorText = nullptr;

inline DiskLibError Plain(uint32_t code, uint64_t sub)
{
   return (DiskLibError)(code | (uint32_t)(sub << 8));
}

}  // namespace

extern "C" {

void DiskLib_SetPluginErrorTextHook(DiskLibPluginErrorTextFunc func)
{
   gPluginErrorText = func;
}

DiskLibError DiskLib_MakeErrorFromErrno(int err)
{
   switch (err) {
   case 0:
      return DISKLIBERR_SUCCESS;
#define DISKLIB_FROM_ERRNO(errnoValue, code) \
   case errnoValue:                          \
      return DISKLIBERR_##code;
#include "disklib/diskLibErrors.def"
   default:
      return DISKLIBERR_SYSTEM | ((uint32_t)err << 16);
   }
}

DiskLibError DiskLib_MakeErrorFromFileIO(uint32_t fileIOResult)
{
   switch (fileIOResult) {
   case FILEIO_SUCCESS:
      return DISKLIBERR_SUCCESS;
   case FILEIO_GENERIC: {
      int err = errno;
      return DiskLib_MakeErrorFromErrno(err == 0 ? EIO : err);
   }
#define DISKLIB_FROM_FILEIO(result, code) \
   case result:                           \
      return DISKLIBERR_##code;
#include "disklib/diskLibErrors.def"
   default:
      return DISKLIBERR_FILEIO | ((fileIOResult & 0xfu) << 12);
   }
}

DiskLibError DiskLib_MakeErrorFromIOMgr(uint64_t aioMgrError)
{
   switch (aioMgrError & 0xff) {
   case 0:
      return DISKLIBERR_SUCCESS;
   case 2:
      return DiskLib_MakeErrorFromErrno((int)(aioMgrError >> 16));
   case 3:
      return DiskLib_MakeErrorFromFileIO((uint32_t)(aioMgrError >> 16));
#define DISKLIB_FROM_IOMGR(aioCode, code) \
   case aioCode:                          \
      return DISKLIBERR_##code;
#include "disklib/diskLibErrors.def"
   default:
      return Plain(DISKLIBERR_IOMGR, aioMgrError);
   }
}

DiskLibError DiskLib_MakeErrorFromObjLib(uint64_t objLibError)
{
   switch (ObjLib_GetErrorClass(objLibError)) {
   case OBJLIB_SUCCESS:
      return DISKLIBERR_SUCCESS;
   case OBJLIB_CLASS_AIOMGR:
      return DiskLib_MakeErrorFromIOMgr(objLibError >> 16);
   case OBJLIB_CLASS_FILEIO:
      return DiskLib_MakeErrorFromFileIO((uint32_t)(objLibError >> 16));
   case OBJLIB_CLASS_ERRNO:
      return DiskLib_MakeErrorFromErrno((int)(objLibError >> 16));
#define DISKLIB_FROM_OBJLIB(cls, code) \
   case cls:                           \
      return DISKLIBERR_##code;
#include "disklib/diskLibErrors.def"
   case OBJLIB_CLASS_TOO_MANY_SNAPSHOTS:
      return Plain(DISKLIBERR_SNAPSHOT, DISKLIB_SNAPSHOT_TOOMANY_SNAPSHOTS);
   default:
      return Plain(DISKLIBERR_OBJLIB, objLibError);
   }
}

DiskLibError DiskLib_MakeErrorFromFiltLib(uint32_t code)
{
   static const uint8_t becomes[DISKLIB_FILTLIB_CODE_COUNT] = {
#define DISKLIB_FILTLIB_ERROR(value, id, text, code) DISKLIBERR_##code,
#include "disklib/diskLibErrors.def"
   };
   if (code >= DISKLIB_FILTLIB_CODE_COUNT) {
      Panic_NotReached("lib/disklib/diskLibError", 409);
   }
   return becomes[code] == DISKLIBERR_FILTLIB ? Plain(DISKLIBERR_FILTLIB, code)
                                              : (DiskLibError)becomes[code];
}

DiskLibError DiskLib_MakeErrorFromChangeTracker(uint32_t changeTrackerCode)
{
   return changeTrackerCode == 0 ? (DiskLibError)DISKLIBERR_SUCCESS
                                 : Plain(DISKLIBERR_CHANGETRACK, changeTrackerCode);
}

DiskLibError DiskLib_MakeErrorFromPlugin(uint64_t tarnError)
{
   return tarnError == 0 ? (DiskLibError)DISKLIBERR_SUCCESS : Plain(DISKLIBERR_PLUGIN, tarnError & 0xffff);
}

DiskLibError DiskLib_MakeErrorFromNBD(uint32_t nbdError)
{
   return Plain(DISKLIBERR_NBD, nbdError);
}

DiskLibError DiskLib_MakeError(uint32_t code, uint64_t sub)
{
   switch (code) {
   case DISKLIBERR_IOMGR:
      return DiskLib_MakeErrorFromIOMgr(sub);
   case DISKLIBERR_FILEIO:
      return DiskLib_MakeErrorFromFileIO((uint32_t)sub);
   case DISKLIBERR_SYSTEM:
      return DiskLib_MakeErrorFromErrno((int)sub);
   case DISKLIBERR_NBD:
      return DiskLib_MakeErrorFromNBD((uint32_t)sub);
   case DISKLIBERR_OBJLIB:
      return DiskLib_MakeErrorFromObjLib(sub);
   case DISKLIBERR_FILTLIB:
      return DiskLib_MakeErrorFromFiltLib((uint32_t)sub);
   default:
      return Plain(code, sub);
   }
}

const char *DiskLibErrToMsg(DiskLibError err)
{
   uint32_t code = DISKLIB_ERROR_CODE(err);
   uint32_t sub = err >> 8;
   if (code >= DISKLIBERR_COUNT) {
      DISKLIB_ERRLOG("Err2MsgString: invalid DiskLibError: 0x%x\n", err);
      return kInvalidMsg;
   }
   switch (code) {
   case DISKLIBERR_OBJLIB:
      return ObjLib_ErrToMsg(sub);
   case DISKLIBERR_FILTLIB:
      /* A text is asked for errors from outside too (a client's reply): an
       * unknown sub-error is an invalid error, not the end of the process. */
      if (sub >= DISKLIB_FILTLIB_CODE_COUNT) {
         DISKLIB_ERRLOG("Err2MsgString: invalid DiskLibError: 0x%x\n", err);
         return kInvalidMsg;
      }
      return kFiltLibMsgs[sub];
   case DISKLIBERR_IOMGR:
      return AIOMgr_MsgError(sub);
   case DISKLIBERR_FILEIO:
      return FileIO_MsgError((FileIOResult)((err >> 12) & 0xf));
   case DISKLIBERR_SYSTEM:
      return Err_Errno2String((int)(err >> 16));
   case DISKLIBERR_CRYPTO:
      /* The sub-code may come from outside (a client's reply): only a code
       * of the enumeration is one, the rest is its unknown error. */
      return Crypto_MsgError((CryptoError)(sub < CRYPTO_ERROR_COUNT ? sub : CRYPTO_ERROR_COUNT));
   case DISKLIBERR_KEYSAFE:
      return KeySafe_MsgError((KeySafeError)sub);
   case DISKLIBERR_THIRDPARTY:
      return sub < sizeof kThirdPartyMsgs / sizeof kThirdPartyMsgs[0] ? kThirdPartyMsgs[sub]
                                                                     : "invalid V2IErr";
   case DISKLIBERR_PLUGIN:
      if (gPluginErrorText != nullptr) {
         const char *text = gPluginErrorText(sub & 0xffff);
         if (text != nullptr) {
            return text;
         }
      }
      return kCodes[code].msg;
   case DISKLIBERR_CHANGETRACK:
      return sub != 0 ? ChangeTracker_ErrToMsg(sub) : kCodes[code].msg;
   case DISKLIBERR_SNAPSHOT:
      return kSnapshotMsgs[sub < DISKLIB_SNAPSHOT_LAST ? sub : DISKLIB_SNAPSHOT_LAST];
   case DISKLIBERR_NBD:
      return NBD_Err2MsgString(sub);
   default:
      return kCodes[code].msg;
   }
}

const char *DiskLib_Err2String(DiskLibError err)
{
   return MsgList_StripId(DiskLibErrToMsg(err));
}

const char *DiskLib_Err2Name(DiskLibError err)
{
   uint32_t code = DISKLIB_ERROR_CODE(err);
   return code < DISKLIBERR_COUNT ? kCodes[code].name : "UNKNOWN";
}

}  // extern "C"
