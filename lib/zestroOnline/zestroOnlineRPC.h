/*
 * The remote calls and one-shot field queries of a running VM, as the device
 * modules of the front end call them: one ZestroOnlineRPC_<Object><Method>
 * per method and one ZestroOnlineQueryShared_<Object> per object view, each
 * taking the online handle, the completion callback, its data and the
 * method's arguments (texts may be NULL).
 *
 * The callback is called exactly once: before the function returns for a
 * NULL handle ("msg.zestro.method.client.null") and whenever nothing can be
 * sent, else later from the poll loop.  A query stores a new field record
 * (freed with ZestroFields_Free) through out only on success.  The functions
 * return FALSE when the call has already failed.
 *
 * This build reaches no VM process: with a handle, every call fails with
 * "Command not implemented.".
 */
#ifndef ZESTROONLINE_ZESTROONLINERPC_H
#define ZESTROONLINE_ZESTROONLINERPC_H

#include <stdbool.h>
#include <stdint.h>

#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOnline/zestroOnline.h"

#ifdef __cplusplus
extern "C" {
#endif

bool ZestroOnlineQueryShared_Chipset(ZestroOnline *handle, ZestroCallback callback,
                                     void *clientData, ChipsetFieldsShared **out);
bool ZestroOnlineRPC_ChipsetSetMemSize(ZestroOnline *handle, ZestroCallback callback,
                                       void *clientData, int32_t memorySize);
bool ZestroOnlineRPC_ChipsetSetVCpuCount(ZestroOnline *handle, ZestroCallback callback,
                                         void *clientData, int32_t vcpuCount);

bool ZestroOnlineQueryShared_ConfigParams(ZestroOnline *handle, ZestroCallback callback,
                                          void *clientData, ConfigParamsFieldsShared **out);
bool ZestroOnlineRPC_ConfigParamsSetEntry(ZestroOnline *handle, ZestroCallback callback,
                                          void *clientData, const char *name,
                                          const char *value);

#ifdef __cplusplus
}
#endif

#endif
