/*
 * Look-up of the offline object model's entry points by name, through their
 * sorted name table (the registry's binary search).
 */
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineRegistry.h"

extern "C" {

ZestroFunction
ZestroOffline_LookupApi(const char *name)
{
   return Zestro_LookupNameTable(ZestroOfflineApiTable, ZestroOfflineApiTableCount, name);
}

}  // extern "C"
