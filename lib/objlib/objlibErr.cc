/*
 * ObjLibError: conversions from the layers below and the message texts,
 * made from objlibErrors.def.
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

/* The class's own text; NULL where the class has none. */
const char *ClassMsg(uint32_t cls)
{
   switch (cls) {
#define OBJLIB_ERROR(code, id, text) \
   case code:                        \
      return "@&!*@*@(" id ")" text;
#include "objlib/objlibErrors.def"
   default:
      return nullptr;
   }
}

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
#define OBJLIB_FROM_FILEIO(result, cls) \
   case result:                         \
      return cls;
#include "objlib/objlibErrors.def"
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
#define OBJLIB_FROM_AIOMGR(aioClass, cls) \
   case aioClass:                         \
      return cls;
#include "objlib/objlibErrors.def"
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
   if (const char *own = ClassMsg(cls)) {
      return own;
   }
   switch (cls) {
   case OBJLIB_CLASS_AIOMGR:
      return AIOMgr_MsgError(sub);
   case OBJLIB_CLASS_FILEIO:
      /* The word may come from outside (a client's reply): only a result
       * the file layer has is one. */
      return sub <= FILEIO_NOTREGULAR ? FileIO_MsgError(static_cast<FileIOResult>(sub)) : kUnknownMsg;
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
