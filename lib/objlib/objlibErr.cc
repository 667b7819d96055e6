/*
 * ObjLibError: conversions from the layers below and the message texts.
 * Texts of back-end classes come from the owning back end's errToMsg slot.
 */
#include <errno.h>
#include <string.h>

#include "aiomgr/aiomgr.h"
#include "file/fileIO.h"
#include "core/err.h"
#include "text/msgList.h"
#include "objlib/objlibInt.h"

namespace {

const char kUnknownMsg[] = "@&!*@*@(msg.objlib.unknown)Invalid object library error";

/* Fixed texts by class; NULL where the class has none of its own. */
const char *const kClassMsg[] = {
   "@&!*@*@(msg.objlib.success)Success",
   nullptr, nullptr, nullptr, nullptr,
   "@&!*@*@(msg.objlib.readeof)Read beyond end of object",
   "@&!*@*@(msg.objlib.writeeof)Write beyond end of object",
   "@&!*@*@(msg.objlib.readonly)Read only object",
   "@&!*@*@(msg.objlib.invalObjID)Invalid object ID",
   "@&!*@*@(msg.objlib.invalid)One of the parameters supplied is invalid",
   "@&!*@*@(msg.objlib.invalidBE)Invalid object backend",
   "@&!*@*@(msg.objlib.unsupp)Operation not supported",
   "@&!*@*@(msg.objlib.unsupportedversion)The version of the object is different than the "
   "version supported by this program",
   "@&!*@*@(msg.objlib.uninit)Object library has not been initialized",
   "@&!*@*@(msg.objlib.cancelled)Cancelled",
   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
   "@&!*@*@(msg.objlib.toomanySnapshots)The number of snapshots for this object has "
   "exceeded supported limits",
   "@&!*@*@(msg.objlib.incompatibleObject)The operation is not supported on this type of "
   "object",
   "@&!*@*@(msg.objlib.invalidPolicy)Invalid policy specified for the given object",
   "@&!*@*@(msg.objlib.managed)Trying to delete an unmanaged object when the object is "
   "managed",
   "@&!*@*@(msg.objlib.unknownerr)Unknown object error",
   nullptr,
   "@&!*@*@(msg.objlib.invalidDevice)Invalid disk device",
   "@&!*@*@(msg.objlib.noPermission)Insufficient permission",
};

}  // namespace

extern "C" {

ObjLibError ObjLib_MakeErrnoError(int err)
{
   return err == 0 ? OBJLIB_SUCCESS
                   : OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ERRNO, static_cast<uint32_t>(err));
}

ObjLibError ObjLib_MakeFileIOError(uint32_t fileIOResult)
{
   switch (fileIOResult) {
   case FILEIO_SUCCESS:
      return OBJLIB_SUCCESS;
   case FILEIO_GENERIC:
      return ObjLib_MakeErrnoError(errno != 0 ? errno : EIO);
   case FILEIO_EOF:
      return OBJLIB_CLASS_READ_EOF;
   default:
      return OBJLIB_MAKE_ERROR(OBJLIB_CLASS_FILEIO, fileIOResult);
   }
}

ObjLibError ObjLib_MakeAIOMgrError(uint64_t aioError)
{
   uint64_t sub = AIOMGR_ERROR_SUB(aioError);
   switch (AIOMGR_ERROR_CLASS(aioError)) {
   case AIOMGR_CLASS_SUCCESS:
      return OBJLIB_SUCCESS;
   case AIOMGR_CLASS_ERRNO:
      return sub == 0 ? OBJLIB_SUCCESS : OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ERRNO, sub);
   case AIOMGR_CLASS_FILEIO:
      return ObjLib_MakeFileIOError(static_cast<uint32_t>(sub));
   case AIOMGR_CLASS_EOF:
      return OBJLIB_CLASS_READ_EOF;
   case AIOMGR_CLASS_UNSUPPORTED:
      return OBJLIB_CLASS_UNSUPPORTED;
   default:
      return OBJLIB_MAKE_ERROR(OBJLIB_CLASS_AIOMGR, aioError);
   }
}

uint32_t ObjLib_GetErrorClass(ObjLibError error)
{
   uint32_t cls = OBJLIB_ERROR_CLASS(error);
   if (cls >= OBJLIB_CLASS_FIRST_DYNAMIC && ObjLibIsRunning() && cls < ObjLibClassesInUse()) {
      return OBJLIB_CLASS_BACKEND;
   }
   return cls;
}

const char *ObjLib_ErrToMsg(ObjLibError error)
{
   uint32_t cls = OBJLIB_ERROR_CLASS(error);
   uint64_t sub = OBJLIB_ERROR_SUB(error);
   if (cls < sizeof kClassMsg / sizeof kClassMsg[0] && kClassMsg[cls] != nullptr) {
      return kClassMsg[cls];
   }
   switch (cls) {
   case OBJLIB_CLASS_AIOMGR:
      return AIOMgr_MsgError(sub);
   case OBJLIB_CLASS_FILEIO:
      /* The word may come from outside (a client's reply): only a result
       * the file layer has is one. */
      return sub <= FILEIO_DQUOT ? FileIO_MsgError(static_cast<FileIOResult>(sub)) : kUnknownMsg;
   case OBJLIB_CLASS_ERRNO:
      return Err_Errno2String(static_cast<int>(sub));
   default:
      break;
   }
   /* A back end's class: its own text, when it has one. */
   for (uint32_t i = 1; ObjLibIsRunning() && ObjLib_IsValidBackend(i); i++) {
      const ObjLibBackend *be = ObjLibBackendAt(i);
      if (be != nullptr && ObjLibErrorClassAt(i) == cls) {
         return be->ops->errToMsg != nullptr ? be->ops->errToMsg(sub) : kUnknownMsg;
      }
   }
   return kUnknownMsg;
}

const char *ObjLib_Err2String(ObjLibError error)
{
   return MsgList_StripId(ObjLib_ErrToMsg(error));
}

}  // extern "C"
