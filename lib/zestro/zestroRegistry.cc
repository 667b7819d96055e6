/*
 * Look-ups in the registry's sorted tables and in sorted name tables: binary
 * searches by strcmp that allocate nothing and take no lock.
 */
#include <string.h>

#include "zestro/zestroRegistry.h"

extern "C" {
/* Zero until ZestroRegistry_FillTables has run, constant after. */
extern ZestroInterfaceDesc zestroInterfaces[];
extern const uint32_t zestroInterfaceCount;
extern const char *const *zestroMethodNames[];  /* per interface, as its methods */
extern ZestroTypeDesc zestroTypes[];
extern const uint32_t zestroTypeCount;
void ZestroRegistry_FillTables(void);
}

namespace {

/* The tables are filled by the first look-up of the run, once, whichever
 * thread makes it; programs that never look anything up never touch them. */
inline void
Filled()
{
   static const bool filled = (ZestroRegistry_FillTables(), true);
   (void)filled;
}

/* strcmp's order; most names differ in their first byte, which saves the call. */
inline int
CompareNames(const char *a, const char *b)
{
   if (*a != *b) {
      return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b) ? -1 : 1;
   }
   return *a == '\0' ? 0 : strcmp(a + 1, b + 1);
}

/* Binary search of rows [0, count) of a table sorted by the name member. */
template <typename Row, typename Name>
const Row *
FindSorted(const Row *rows, uint32_t count, const char *name, Name nameOf)
{
   if (rows == nullptr || name == nullptr || count == 0) {
      return nullptr;
   }
   uint32_t lo = 0;
   uint32_t hi = count - 1;
   for (;;) {
      uint32_t mid = lo + (hi - lo) / 2;
      int order = CompareNames(name, nameOf(rows[mid]));
      if (order == 0) {
         return &rows[mid];
      }
      if (order > 0) {
         if (mid == hi) {
            return nullptr;
         }
         lo = mid + 1;
      } else {
         if (mid == lo) {
            return nullptr;
         }
         hi = mid - 1;
      }
   }
}

}  // namespace

extern "C" {

ZestroFunction
Zestro_LookupNameTable(const ZestroNameTableEntry *table, uint32_t count, const char *name)
{
   const ZestroNameTableEntry *row =
      FindSorted(table, count, name, [](const ZestroNameTableEntry &e) { return e.name; });
   return row != nullptr ? row->function : nullptr;
}

const ZestroInterfaceDesc *
Zestro_GetInterfaceTable(uint32_t *count)
{
   Filled();
   if (count != nullptr) {
      *count = zestroInterfaceCount;
   }
   return zestroInterfaces;
}

const ZestroTypeDesc *
Zestro_GetTypeTable(uint32_t *count)
{
   Filled();
   if (count != nullptr) {
      *count = zestroTypeCount;
   }
   return zestroTypes;
}

const ZestroInterfaceDesc *
Zestro_LookupInterface(const char *name)
{
   Filled();
   return FindSorted(zestroInterfaces, zestroInterfaceCount, name,
                     [](const ZestroInterfaceDesc &i) { return i.name; });
}

const ZestroMethodDesc *
Zestro_LookupMethod(const char *interfaceName, const char *methodName)
{
   const ZestroInterfaceDesc *iface = Zestro_LookupInterface(interfaceName);
   if (iface == nullptr) {
      return nullptr;
   }
   const char *const *names = zestroMethodNames[iface - zestroInterfaces];
   const char *const *found =
      FindSorted(names, iface->methodCount, methodName, [](const char *n) { return n; });
   return found != nullptr ? iface->methods[found - names] : nullptr;
}

const ZestroEnumDesc *
Zestro_ParamEnum(const ZestroParamDesc *param)
{
   if (param == nullptr || param->type.kind != ZESTRO_KIND_ENUM) {
      return nullptr;
   }
   return static_cast<const ZestroEnumDesc *>(param->type.details);
}

}  // extern "C"
