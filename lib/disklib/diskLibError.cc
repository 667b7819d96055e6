/*
 * Disk library errors: the code table, the sub-error tables of SNAPSHOT,
 * THIRDPARTY and FILTLIB, the converters from the layers below and the
 * message functions.  Everything here is pure: no state, no lock, no
 * allocation; the texts are constants.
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

#define DL_MSG(name, text) {name, "@&!*@*@(msg.disklib." name ")" text}

struct CodeRow {
   const char *name;
   const char *msg;
};

const CodeRow kCodes[DISKLIBERR_COUNT] = {
   DL_MSG("SUCCESS", "The operation completed successfully"),
   DL_MSG("INVAL", "One of the parameters supplied is invalid"),
   DL_MSG("NOINIT", "The disk library has not been initialized"),
   DL_MSG("ASYNC", "Operation completes asynchronously"),
   DL_MSG("NOIO", "The called function requires the virtual disk to be opened for I/O"),
   DL_MSG("PARTIALCHAIN", "The called function cannot be performed on partial chains. "
                          "Open the parent virtual disk"),
   DL_MSG("RDONLY", "This function requires virtual disk write access but was called on a "
                    "virtual disk that is opened as read-only"),
   DL_MSG("IOMGR", "XXX I/O Manager error should follow"),
   DL_MSG("FILEIO", "XXX File Library error should follow"),
   DL_MSG("SYSTEM", "XXX System error should follow"),
   DL_MSG("CRYPTO", "XXX Crypto error should follow"),
   DL_MSG("KEYSAFE", "XXX Key safe error should follow"),
   DL_MSG("TOOBIGFORFS", "The destination file system does not support large files"),
   DL_MSG("NOSPACE", "There is not enough space on the file system for the selected operation"),
   DL_MSG("NEEDSREPAIR", "The specified virtual disk needs repair"),
   DL_MSG("INVALIDDISK", "The file specified is not a virtual disk"),
   DL_MSG("PERMISSIONS", "You have requested access to an area of the virtual disk that is "
                         "prohibited"),
   DL_MSG("OUTOFRANGE", "You have requested access to an area of the virtual disk that is out "
                        "of bounds"),
   DL_MSG("CID_MISMATCH", "The parent virtual disk has been modified since the child was "
                          "created. The content ID of the parent virtual disk does not match "
                          "the corresponding parent content ID in the child"),
   DL_MSG("CANTSHRINK", "The specified virtual disk cannot be shrunk because it is not the "
                        "parent disk"),
   DL_MSG("INVALIDDEVICE", "The specified device is not a valid physical disk device"),
   DL_MSG("PARTMISMATCH", "The partition table on the physical disk has changed since the disk "
                          "was created. Remove the physical disk from the virtual machine, "
                          "then add it again"),
   DL_MSG("UNSUPPORTEDDISKVERSION", "The version of the virtual disk is newer than the version "
                                    "supported by this program"),
   DL_MSG("OPENPARENT", "The parent of this virtual disk could not be opened"),
   DL_MSG("NOTSUPPORTED", "The specified feature is not supported by this version"),
   DL_MSG("FILENOTFOUND", "The system cannot find the file specified"),
   DL_MSG("NEEDKEY", "Cannot decrypt disk because key or password is incorrect"),
   DL_MSG("NOKEYOVERRIDE", "Will not create an unencrypted child of an encrypted disk without "
                           "explicit request"),
   DL_MSG("NOTENCRYPTED", "Not an encrypted disk"),
   DL_MSG("NOKEY", "No keys supplied for encrypting the disk"),
   DL_MSG("INVALIDPARTITIONTABLE", "The partition table is invalid"),
   DL_MSG("NOTNORMAL", "Only sparse extents with embedded descriptors may be encrypted"),
   DL_MSG("NOTENCDESC", "Not an encrypted descriptor file"),
   DL_MSG("CANCELLED", "Operation was cancelled"),
   DL_MSG("NBD", "XXX Network block device error should follow"),
   DL_MSG("NOTDUNFS", "File system is not DUNFS"),
   DL_MSG("BLKLSTDEPRECATED", "Block list server error should follow"),
   DL_MSG("RAWTOOBIG", "The physical disk is too big"),
   DL_MSG("FILENOPERMISSION", "Insufficient permission to access file"),
   DL_MSG("FILEEXISTS", "The file already exists"),
   DL_MSG("TOOMANYOPENFILES", "Reached the host's limit for open files"),
   DL_MSG("TOOMANYREDO", "Too many levels of redo logs"),
   DL_MSG("RAWTOOSMALL", "The physical disk is too small"),
   DL_MSG("INVALIDCHAIN", "Invalid disk chain: cannot mix Brakk & hosted style disks in the "
                          "same chain"),
   DL_MSG("THIRDPARTY", "Third Party Image error description should follow"),
   DL_MSG("NAMETOOLONG", "The filename is too long"),
   DL_MSG("CMPRDONLY", "Cannot open the compressed disk for writing"),
   DL_MSG("CANTCMP", "Cannot compress this type of disk"),
   DL_MSG("CMPUNSUP", "Unsupported compression algorithm"),
   DL_MSG("INVALIDMULTIWRITER", "Thin/TBZ/Sparse disks cannot be opened in multiwriter mode"),
   DL_MSG("GENFILE", "Genfile error"),
   DL_MSG("INVCHILDGEN", "Parent generation disk has been modified"),
   DL_MSG("INVGENATTACH", "Trying to open or attach invalid genlink chain"),
   DL_MSG("INVGENCREATE", "Unsupported number of genlinks in the chain"),
   DL_MSG("INVGENCREATEOPENCHAIN", "Genlinks can be created only by opening the complete chain"),
   DL_MSG("UPDATEGEN", "Generation update error"),
   DL_MSG("ZLIB", "Compression error"),
   DL_MSG("UNSUPPORTEDFEATURE", "The virtual disk requires a feature not supported by this "
                                "program"),
   DL_MSG("NOPERMISSION", "Insufficient permission to perform this operation"),
   DL_MSG("MARKEDASNODELETE", "The disk cannot be deleted"),
   DL_MSG("CHANGETRACK", "Change tracking error"),
   DL_MSG("ENCODING", "Disk encoding error"),
   DL_MSG("PLUGIN", "Plug-in error should follow"),
   DL_MSG("NODEVICE", "The device does not exist"),
   DL_MSG("UNSUPPORTEDDEVICE", "The operation is not supported on this type of device"),
   DL_MSG("FALLBACK", "The operation needs to fall back to an alternate path,"),
   DL_MSG("DIGEST", "A digest operation has failed"),
   DL_MSG("CAPACITY_MISMATCH", "The capacity of the parent virtual disk and the capacity of "
                               "the child disk are different"),
   DL_MSG("PARENT_NOTALLOWED", "Disk type cannot be allowed as parent"),
   DL_MSG("ATTACH_ROOTLINK", "Both parent and child virtual disks are root links"),
   DL_MSG("OPENRDONLY", "Cannot open the disk for writing"),
   DL_MSG("BUSY", "Insufficient resources to execute the operation at this time"),
   DL_MSG("SNAPSHOT", "Snapshot error to follow"),
   DL_MSG("RAWDISKINUSE", "The physical disk is already in use"),
   DL_MSG("WRONLY", "The function was called on a virtual disk that is opened as write-only, "
                    "but it requires read access to the virtual disk"),
   DL_MSG("OBJLIB", "Object library error"),
   DL_MSG("OBJ_HOSTEDIO_REQUIRED", "Object type requires hosted I/O"),
   DL_MSG("INVALID_POLICY", "Invalid policy specified for virtual disk"),
   DL_MSG("FILTLIB", "Filter Library error"),
   DL_MSG("DIRTY", "The disk state is inconsistent"),
   DL_MSG("X_FS", "Operation across different filesystems or volumes is invalid."),
};

#define SNAP_MSG(name, text) "@&!*@*@(msg.disklibSnapshot." name ")" text
const char *const kSnapshotMsgs[] = {
   SNAP_MSG("TOOMANY_LEVELS", "The number of snapshot levels has exceeded supported limits"),
   SNAP_MSG("TOOMANY_SNAPSHOTS", "The number of snapshots for this file has exceeded "
                                 "supported limits"),
   SNAP_MSG("LAST", "Invalid snapshot error"),
};

#define V2I_MSG(name, text) "@&!*@*@(msg.v2iutil." name ")" text
const char *const kThirdPartyMsgs[] = {
   V2I_MSG("SUCCESS", "The operation completed successfully"),
   V2I_MSG("NOT_IMPLEMENTED", "This functionality is not implemented"),
   V2I_MSG("NOT_INITIALIZED", "The library is not initialized"),
   V2I_MSG("DLL_LOAD_FAILED", "A required DLL could not be loaded"),
   V2I_MSG("OUT_OF_MEMORY", "Could not allocate memory"),
   V2I_MSG("API_NOT_FOUND", "A required API was not found"),
   V2I_MSG("INVALID_INPUT", "Invalid input"),
   V2I_MSG("MULTIPLE_DISKS", "The source computer has more than one disk"),
   V2I_MSG("LAYOUT_CREATION", "Unable to create disk partition layout"),
   V2I_MSG("CHARSET", "A character set specific error occurred"),
   V2I_MSG("NO_WRITE", "Cannot write to the third-party image"),
   V2I_MSG("SYSTEM", "A system call failed:"),
   V2I_MSG("V2ILIB", "A library function call on the third-party extent failed:"),
   V2I_MSG("DLL_VERSION_ERROR", "Could not determine DLL version"),
};

#define FILT_MSG(id, text) "@&!*@*@(msg.iofilter." id ")" text
const char *const kFiltLibMsgs[DISKLIB_FILTLIB_CODE_COUNT] = {
   FILT_MSG("success", "Operation successful"),
   FILT_MSG("failure", "Operation failed"),
   FILT_MSG("noMemory", "Memory allocation failed"),
   FILT_MSG("badParam", "Bad parameter"),
   FILT_MSG("async", "IO deferred"),
   FILT_MSG("noIO", "Disk opened NO_IO"),
   FILT_MSG("readOnly", "Disk read-only"),
   FILT_MSG("noSpace", "Not enough space"),
   FILT_MSG("outOfRange", "Access out of range"),
   FILT_MSG("invalidDisk", "Invalid disk handle"),
   FILT_MSG("notSupported", "Operation not supported"),
   FILT_MSG("notFound", "Object not found"),
   FILT_MSG("noResources", "Not enough resources"),
   FILT_MSG("sidecarLimit", "Sidecar limit reached"),
   FILT_MSG("cancelled", "Operation cancelled"),
   FILT_MSG("ioAborted", "IO was aborted"),
   FILT_MSG("alreadyExists", "File already exists"),
   FILT_MSG("misaligned", "Parameters misaligned"),
   FILT_MSG("busy", "Busy"),
   FILT_MSG("noConnection", "No connection"),
   FILT_MSG("permDevLoss", "Device is permanently unavailable"),
   FILT_MSG("limitExceeded", "Limit exceeded"),
   FILT_MSG("ioError", "IO error"),
   FILT_MSG("retry", "Retry operation"),
   FILT_MSG("invalidAddress", "Invalid address"),
   FILT_MSG("noAccess", "Permission denied"),
   FILT_MSG("scsiReservationConflict", "SCSI reservation conflict"),
   FILT_MSG("timeout", "Timeout"),
   FILT_MSG("systemError", "System error"),
   FILT_MSG("filterFailure", "Filter failure"),
   FILT_MSG("invalidFilterName", "Invalid filter name"),
   FILT_MSG("unsupportedPolicy", "Unsupported policy"),
   FILT_MSG("pluginError", "Plugin loading error"),
   FILT_MSG("stunError", "Stun required"),
   FILT_MSG("unsupportedVersion", "Unsupported filter version"),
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
   case ENOENT:
      return DISKLIBERR_FILENOTFOUND;
   case EACCES:
      return DISKLIBERR_FILENOPERMISSION;
   case EEXIST:
      return DISKLIBERR_FILEEXISTS;
   case EMFILE:
      return DISKLIBERR_TOOMANYOPENFILES;
   case ENOSPC:
      return DISKLIBERR_NOSPACE;
   case ENAMETOOLONG:
      return DISKLIBERR_NAMETOOLONG;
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
   case FILEIO_EXISTS:
      return DISKLIBERR_FILEEXISTS;
   case FILEIO_NOTFOUND:
      return DISKLIBERR_FILENOTFOUND;
   case FILEIO_NOPERM:
      return DISKLIBERR_FILENOPERMISSION;
   case FILEIO_NAMELONG:
      return DISKLIBERR_NAMETOOLONG;
   case FILEIO_NOSPC:
   case FILEIO_DQUOT:
      return DISKLIBERR_NOSPACE;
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
   case 11:
      return DISKLIBERR_RDONLY;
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
   case OBJLIB_CLASS_READONLY:
      return DISKLIBERR_RDONLY;
   case OBJLIB_CLASS_INVALID:
      return DISKLIBERR_INVAL;
   case OBJLIB_CLASS_UNSUPPORTED:
      return DISKLIBERR_UNSUPPORTEDFEATURE;
   case OBJLIB_CLASS_CANCELLED:
      return DISKLIBERR_CANCELLED;
   case OBJLIB_CLASS_ASYNC:
      return DISKLIBERR_ASYNC;
   case OBJLIB_CLASS_TOO_MANY_SNAPSHOTS:
      return Plain(DISKLIBERR_SNAPSHOT, DISKLIB_SNAPSHOT_TOOMANY_SNAPSHOTS);
   case OBJLIB_CLASS_INCOMPATIBLE:
      return DISKLIBERR_UNSUPPORTEDDEVICE;
   case OBJLIB_CLASS_BAD_POLICY:
      return DISKLIBERR_INVALID_POLICY;
   case OBJLIB_CLASS_BAD_DEVICE:
      return DISKLIBERR_INVALIDDEVICE;
   case OBJLIB_CLASS_NO_PERMISSION:
      return DISKLIBERR_FILENOPERMISSION;
   default:
      return Plain(DISKLIBERR_OBJLIB, objLibError);
   }
}

DiskLibError DiskLib_MakeErrorFromFiltLib(uint32_t code)
{
   switch (code) {
   case 0:
      return DISKLIBERR_SUCCESS;
   case 3:
      return DISKLIBERR_INVAL;
   case 4:
      return DISKLIBERR_ASYNC;
   case 5:
      return DISKLIBERR_NOIO;
   case 6:
      return DISKLIBERR_RDONLY;
   case 7:
      return DISKLIBERR_NOSPACE;
   case 8:
      return DISKLIBERR_OUTOFRANGE;
   case 9:
      return DISKLIBERR_INVALIDDISK;
   case 10:
      return DISKLIBERR_UNSUPPORTEDFEATURE;
   case 14:
      return DISKLIBERR_CANCELLED;
   case 16:
      return DISKLIBERR_FILEEXISTS;
   case 18:
      return DISKLIBERR_BUSY;
   case 25:
      return DISKLIBERR_NOPERMISSION;
   default:
      break;
   }
   if (code >= DISKLIB_FILTLIB_CODE_COUNT) {
      Panic_NotReached("lib/disklib/diskLibError", 409);
   }
   return Plain(DISKLIBERR_FILTLIB, code);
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
