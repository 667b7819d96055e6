/*
 * The Zestro road of a VM handle: the process-wide switch
 * ("tarn.enableZestro", written once by the first host connect), the VM's
 * pair of Zestro handles (an offline handle on its configuration and an
 * online handle on its node of the local tree database, which the host
 * services manage the VM through), the runtime properties kept up to date
 * from the VM process's VMAutomation facet, and the public getters.
 *
 * A VM owns the pair inline (CastwellVM.zestro points at it); each member
 * holds one reference, given back by TarnZestro_ReleaseHandles at the
 * final release.
 */
#ifndef CASTWELL_CASTWELLZESTRO_H
#define CASTWELL_CASTWELLZESTRO_H

#include <stdbool.h>

#include "tarn/vm/tarnVM.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ZestroResult;

void TarnZestro_SetEnabled(bool enabled);
bool TarnZestro_IsEnabled(void);

/* The VM's pair (NULL for no VM). */
CastwellZestroPair *CastwellVMZestro(CastwellVM *vm);

/* Opens the VM's Zestro handles (an offline handle supplied to the open
 * is kept); called by the host back end's open with the handle locked. */
TarnError TarnZestro_InitZestro(CastwellVM *vm);
/* Subscribes to the VMAutomation facet; TRUE. */
bool TarnZestro_StartPropertyRefresh(CastwellVM *vm);
/* The subscription's callback (client data: the VM handle id). */
void TarnZestroUpdateVMProperties(void *vmHandleId, const struct ZestroResult *result);
/* One reading of the facet into the VM: the property cache in the
 * facet's order, the pause bit, powered on and the end of the VM
 * process's start when it runs, the configuration and snapshot texts
 * (both or neither) with event 25. */
struct ZestroClientFieldsVMAutomation;
void CastwellVMApplyVMAutomation(void *vmHandleId,
                                 const struct ZestroClientFieldsVMAutomation *fields);
void TarnZestro_ClearRefreshFlag(CastwellVM *vm);
void TarnZestro_ReleaseHandles(CastwellVM *vm);
/* The API error of a failed Zestro result. */
TarnError TarnZestroTranslateError(const struct ZestroResult *result);

/* The end of a headless mount's local connect (client data: the VM
 * handle id, whose reference it gives back). */
void CastwellVMMountCompletedZestroCallback(void *vmHandle, const struct ZestroResult *result);

/* A new reference on the VM's handle: 3 for no VM handle or no out
 * pointer, 6 when the VM has no such handle. */
TarnError TarnVM_GetZestroOnline(TarnHandle vmHandle, struct ZestroOnline **online);
TarnError TarnVM_GetZestroOffline(TarnHandle vmHandle, struct ZestroOffline **offline);

/* Opens the VM whose configuration the offline handle holds; the VM
 * takes a reference on it instead of opening its own. */
TarnHandle TarnVM_OpenZestro(TarnHandle host, struct ZestroOffline *offline, uint32_t options,
                             TarnEventProc callbackProc, void *clientData);

#ifdef __cplusplus
}
#endif

#endif
