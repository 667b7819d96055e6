/*
 * Client metadata containers: named strings and a bounded history of
 * events that API clients keep inside the XML document of a VM, a team or
 * a LAN segment, and the LAN segment handles of a team document.
 *
 * Layout inside the owner's group:
 *   ClientMetaData                    the container's group
 *     MaxEvents (integer)             absent: 10
 *     clientMetaDataAttributes        the client's strings (any names)
 *     HistoryEventList
 *       HistoryEvent                  oldest first: EventType, Description,
 *                                     StartTime, StopTime, Result
 * A container handle (type 11) is made under its owner and shares its lock;
 * changes are allowed only on a working copy's container and reach the disk
 * when the owner's working copy is saved.
 */
#ifndef CASTWELL_CASTWELLMETADATA_H
#define CASTWELL_CASTWELLMETADATA_H

#include <stdint.h>

#include "tarn/handles/tarnFile.h"
#include "tarn/handles/tarnHandle.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_METADATA_DEFAULT_MAX_EVENTS 10

void CastwellMetaDataFillTypeOps(CastwellHandleOps *metadataOps, CastwellHandleOps *lanOps);

TarnError CastwellCreateMetaDataContainer(CastwellFile *file, CastwellFileGroup ownerGroup,
                                          CastwellHandleState *owner, TarnHandle *out);
TarnError CastwellOpenMetaDataContainer(CastwellFile *file, CastwellFileGroup ownerGroup,
                                        CastwellHandleState *owner, TarnHandle *out);
TarnError TarnMetaData_Reload(TarnHandle container, CastwellFile *file,
                              CastwellFileGroup ownerGroup);
TarnError TarnMetaData_SetString(TarnHandle container, const char *name, int32_t index,
                                 const char *value);
TarnError TarnMetaData_RemoveString(TarnHandle container, const char *name, int32_t index);
TarnError TarnMetaData_GetNumStrings(TarnHandle container, const char *name, int32_t *count);
TarnError TarnMetaData_GetString(TarnHandle container, const char *name, int32_t index,
                                 char **value);
TarnError TarnMetaData_GetNumEvents(TarnHandle container, int32_t *count);
TarnError TarnMetaData_GetLogEvent(TarnHandle container, int32_t index, int32_t *eventType,
                                   char **description, int32_t *startTime, int32_t *stopTime,
                                   int32_t *result);
TarnError TarnMetaData_AddLogEvent(TarnHandle container, int32_t eventType,
                                   const char *description, int32_t startTime,
                                   int32_t stopTime, int32_t result);
TarnError TarnMetaData_RemoveAllEvents(TarnHandle container);

TarnError CastwellCreateLanSegment(CastwellHandleState *team, CastwellFileGroup group,
                                   TarnHandle *out);
TarnError CastwellOpenLanSegment(CastwellHandleState *team, CastwellFileGroup group,
                                 TarnHandle *out);

#ifdef __cplusplus
}
#endif

#endif
