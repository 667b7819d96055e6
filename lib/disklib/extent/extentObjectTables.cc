/*
 * The tables object stores bring for the flat extents on their objects.  A
 * store's own storage primitives (snapshot, clone, revert) are only reached
 * through its table, so the link finds the table by the extent's name.
 */
#include "disklib/extent/extentInterface.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <string>

namespace {

constexpr uint32_t kTypes = 64;

std::atomic<const ExtentInterface *> &Slot(uint32_t objType)
{
   static std::atomic<const ExtentInterface *> tables[kTypes];
   return tables[objType];
}

/* The quoted name of an extent line's text, or the text itself. */
std::string NameOf(const char *text)
{
   const char *open = text != nullptr ? strchr(text, '"') : nullptr;
   if (open == nullptr) {
      return text != nullptr ? text : "";
   }
   const char *close = strchr(open + 1, '"');
   return close != nullptr ? std::string(open + 1, (size_t)(close - open - 1))
                           : std::string(open + 1);
}

const ExtentInterface *ForType(const ExtentInterface *builtIn, uint32_t kind, uint32_t objType)
{
   /* A DUNFS line on an object opens as a flat extent. */
   if ((kind != EXTENT_TYPE_FLAT && kind != EXTENT_TYPE_DUNFS) || objType == OBJLIB_TYPE_FILE ||
       objType >= kTypes) {
      return builtIn;
   }
   const ExtentInterface *own = Slot(objType).load(std::memory_order_acquire);
   return own != nullptr ? own : builtIn;
}

}  // namespace

extern "C" {

bool Extent_RegisterObjectTable(uint32_t objType, const ExtentInterface *table)
{
   if (objType >= kTypes || objType == OBJLIB_TYPE_FILE || !ObjLib_IsValidBackend(objType)) {
      return false;
   }
   Slot(objType).store(table, std::memory_order_release);
   return true;
}

const ExtentInterface *Extent_TableForName(const ExtentInterface *builtIn, uint32_t kind,
                                           const char *name)
{
   if (kind != EXTENT_TYPE_FLAT && kind != EXTENT_TYPE_DUNFS) {
      return builtIn;
   }
   std::string n = NameOf(name);
   uint32_t type = OBJLIB_TYPE_FILE;
   if (n.find("://") == std::string::npos ||
       ObjLib_GetObjType(n.c_str(), &type) != OBJLIB_SUCCESS) {
      return builtIn;
   }
   return ForType(builtIn, kind, type);
}

const ExtentInterface *Extent_TableForCreate(const ExtentInterface *builtIn,
                                             const ExtentCreateParam *param)
{
   if (param == nullptr) {
      return builtIn;
   }
   if (param->objParams != nullptr && param->objParams->objType != 0) {
      return ForType(builtIn, (uint32_t)param->extentType, param->objParams->objType);
   }
   return Extent_TableForName(builtIn, (uint32_t)param->extentType, param->fileName);
}

}  // extern "C"
