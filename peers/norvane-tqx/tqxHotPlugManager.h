/*
 * The stand-in's HotPlugManager object: the hot-plug methods a client
 * sends as remote calls (the automation socket's requests are in
 * tqxAutomationHotPlug.h).  Each logs one line "norvane-tqx: hot plug ...".
 *
 *  BeginBatch(maxDurationSeconds)   opens batch n (1, 2, ...); one at a time
 *  EndBatch(batchID, isCommit)      closes the open batch; another id is
 *                                   refused
 *  UpdateNumVCPUs, ResizeMemory, ExtendDisk, RemoveDevice   logged
 *  AddDevice                        the new device is at adapter 0, target
 *                                   1 for the first add, then 2, ...
 * An add or a remove changes the VM's device tree as the automation
 * requests do (tqxAutomationHotPlug.h).
 *
 * Its query: batchID (the open batch, else 0), fsrPending (never: the
 * stand-in remounts nothing) and the last added device's adapter and
 * target.
 */
#ifndef NORVANE_TQX_TQXHOTPLUGMANAGER_H
#define NORVANE_TQX_TQXHOTPLUGMANAGER_H

#include "zestro/zestro.h"
#include "zestroOnline/zestroOnlineMethod.h"

/* FALSE when the method is not HotPlugManager's. */
bool TqxHotPlug_Method(const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                       ZestroResult *result, bool *changed);
bool TqxHotPlug_Answers(const char *device);
void TqxHotPlug_FillQuery(const char *device, void *record);

#endif
