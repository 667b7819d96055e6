/*
 * VM teams: a named group of VMs started and stopped together, sharing
 * private LAN segments.  A team lives in a ".tqtm" file, an XML document of
 * handle type 4 (tarnFile.h):
 *
 *   VMTeam                         exactly one
 *     VMTeamId (string)            a random UUID text, made with the team
 *     name (string)
 *     ClientMetaData               the team's metadata container
 *     NetworkList
 *       Network                    one LAN segment, in network-handle order:
 *         PVN, name, Bandwidth, PercentPacketLossSimulated, ClientMetaData
 *     VMList
 *       VM                         one member, in member order:
 *         VMId, URL (the member's ".tqxf"), StartGroup (absent: 1),
 *         StartCompletion (absent: 1), StartDelay (seconds, at most 2147;
 *         absent: 0)
 *
 * The team handle (type 4) holds a CastwellTeam; its members hold a
 * reference on their VM handle and the team is subscribed to each VM's
 * event 5, which it forwards as its own event 5.  Events on a team: 5 its
 * power state may have changed, 6 members were added or newly opened, 7 a
 * member was removed.
 *
 * Locks: the team handle's, then a member VM's.  Completions of member
 * operations take the team lock before they touch the team.
 *
 * Power operations (tarnTeamPower.cc) go over the start groups: power
 * on and reset from the lowest group up, power off and suspend from the
 * highest down; a group starts once every started member of the one before
 * has finished its VM operation, (power on and reset) received the team's
 * LAN settings and, with start completion 1, waited its start delay.  One
 * job collects one result per member that took part.
 *
 * LAN settings body sent to running members (TARN_COMMAND_RELOAD_VM): one
 * record of CASTWELL_TEAM_LAN_RECORD_SIZE bytes per LAN segment in network
 * order, no count, little-endian, packed: version 1 (u32), length 117
 * (u32), -256 (u32), 0xFF (u8), NETWORK_ID NUL-terminated in 64 bytes,
 * NETWORK_BANDWIDTH three times (u32 each), 1 (u32),
 * NETWORK_PERCENT_PACKET_LOSS_SIMULATED (u32), 1, 1 (u32 each), 0 (u64),
 * 0 (u32).
 */
#ifndef CASTWELL_CASTWELLTEAM_H
#define CASTWELL_CASTWELLTEAM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tarn/handles/tarnHandle.h"
#include "tarn/handles/tarnJob.h"

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#endif

#define TARN_EVENTTYPE_TEAM_MEMBERS_ADDED   6
#define TARN_EVENTTYPE_TEAM_MEMBER_REMOVED  7

#define CASTWELL_TEAM_MAX_START_DELAY 2147
#define CASTWELL_TEAM_LAN_RECORD_SIZE 117

/* Power operations of a team. */
#define CASTWELL_TEAM_OP_POWER_ON  0
#define CASTWELL_TEAM_OP_POWER_OFF 1
#define CASTWELL_TEAM_OP_RESET     2
#define CASTWELL_TEAM_OP_SUSPEND   3

/* Remove option bit 0: the removed VM is deleted when the team is saved. */
#define TARN_VMTEAM_REMOVE_DELETE_VM 0x1

void CastwellTeamFillTypeOps(CastwellHandleOps *ops);

TarnError TarnTeam_Create(TarnHandle hostHandle, const char *path, TarnHandle *teamHandle);
TarnHandle TarnTeam_Open(TarnHandle hostHandle, const char *path, uint32_t options,
                         TarnEventProc callbackProc, void *clientData);
TarnHandle TarnTeam_OpenDefault(TarnHandle hostHandle, const char *path,
                                TarnEventProc callbackProc, void *clientData);
void TarnTeam_OpenImpl(TarnHandle hostHandle, const char *path, uint32_t options,
                       TarnHandle jobHandle);
TarnHandle TarnTeam_Delete(TarnHandle teamHandle, uint32_t deleteOptions,
                           TarnEventProc callbackProc, void *clientData);

TarnError TarnTeam_GetNumVMs(TarnHandle team, int32_t *count);
TarnError TarnTeam_GetVM(TarnHandle team, int32_t index, TarnHandle *vmHandle);
TarnError TarnTeam_GetTQXPathname(TarnHandle team, int32_t index, char **path);
TarnError TarnTeam_GetVMForTQXPathname(TarnHandle team, const char *path,
                                       TarnHandle *vmHandle);
TarnError TarnTeam_GetVMStartupOrder(TarnHandle team, TarnHandle vmHandle,
                                     int32_t *startGroup, int32_t *startCompletion,
                                     int32_t *startDelay);
TarnError TarnTeam_SetVMStartupOrder(TarnHandle team, TarnHandle vmHandle, int32_t startGroup,
                                     int32_t startCompletion, int32_t startDelay);
TarnError TarnTeam_AddVM(TarnHandle team, TarnHandle vmHandle);
TarnError TarnTeam_RemoveVM(TarnHandle team, TarnHandle vmHandle, uint32_t removeOptions);

TarnError TarnTeam_GetNumNetworks(TarnHandle team, int32_t *count);
TarnError TarnTeam_GetNetwork(TarnHandle team, int32_t index, TarnHandle *lanSegment);
TarnError TarnTeam_GetNetworkForID(TarnHandle team, const char *id, TarnHandle *lanSegment);
TarnError TarnTeam_AddNetwork(TarnHandle team, TarnHandle *lanSegment);
TarnError TarnTeam_RemoveNetwork(TarnHandle team, TarnHandle lanSegment);

/* The working-copy slots. */
TarnError TarnTeam_InitWorkingCopy(CastwellHandleState *original, CastwellHandleState *copy,
                                   void *argument);
TarnError TarnTeam_DiscardWorkingCopy(CastwellHandleState *copy);
TarnError TarnTeam_Save(CastwellHandleState *copy, int commit, bool *pending);
TarnError TarnTeam_ReloadState(CastwellHandleState *original, bool *pending);
TarnError TarnTeam_MakeHandlePersistent(CastwellHandleState *state);
TarnError TarnTeam_FinishSave(CastwellHandleState *copy);

/* Power operations, LAN settings and snapshots (tarnTeamPower.cc). */
TarnHandle TarnTeam_PowerOn(TarnHandle team, int32_t powerOnOptions, TarnHandle propertyList,
                            TarnEventProc callbackProc, void *clientData);
TarnHandle TarnTeam_PowerOff(TarnHandle team, int32_t powerOffOptions,
                             TarnEventProc callbackProc, void *clientData);
TarnHandle TarnTeam_Reset(TarnHandle team, int32_t resetOptions, TarnEventProc callbackProc,
                          void *clientData);
TarnHandle TarnTeam_Suspend(TarnHandle team, int32_t suspendOptions,
                            TarnEventProc callbackProc, void *clientData);
TarnHandle TarnTeam_SetVMTeamLanState(TarnHandle team, TarnHandle vmHandle,
                                      TarnEventProc callbackProc, void *clientData);
TarnError TarnTeam_ReloadRunningVMs(CastwellHandleState *teamState, TarnHandle jobHandle);
TarnHandle TarnTeam_CreateSnapshot(TarnHandle team, const char *name, const char *description,
                                   int32_t options, TarnEventProc callbackProc,
                                   void *clientData);
TarnHandle TarnTeam_RevertToSnapshot(TarnHandle team, TarnHandle snapshot, int32_t options,
                                     TarnEventProc callbackProc, void *clientData);
TarnHandle TarnTeam_RemoveSnapshot(TarnHandle team, TarnHandle snapshot, int32_t options,
                                   TarnEventProc callbackProc, void *clientData);
TarnHandle TarnTeam_ConsolidateDisks(TarnHandle team, int32_t options,
                                     TarnEventProc callbackProc, void *clientData);
TarnError TarnTeam_GetNumRootSnapshots(TarnHandle team, int32_t *count);
TarnError TarnTeam_GetRootSnapshot(TarnHandle team, int32_t index, TarnHandle *snapshot);

/* The LAN settings body of the team's segments (new bytes, free()); the
 * number of records in *records.  A segment whose values cannot be read is
 * left out; when it is the last one, its error is returned with the body. */
TarnError CastwellTeamBuildLanSettings(CastwellHandleState *teamState, uint8_t **body,
                                       size_t *length, int32_t *records);

/* The VM side of team membership (tarnTeamLinks.cc). */
#define TARN_VMACCESS_EDIT        0x1
#define TARN_VMACCESS_LEAVE_TEAM  0x2
#define TARN_VMACCESS_WRITE_FILES 0x4
TarnError TarnVM_SetInVMTeamFlag(TarnHandle vmHandle, bool inTeam, const char *parentTeamPath,
                                 const char *teamId);
TarnError TarnVM_CheckVMAccess(TarnHandle vmHandle, uint32_t accessFlags);
TarnError TarnVM_CheckAndFixTeamBackLink(TarnHandle vmHandle, const char *teamFilePath,
                                         const char *teamId, const char *vmId, bool *linkOk);
TarnError CastwellVMCheckTeamMembership(CastwellHandleState *vmState, const char *teamFilePath,
                                        bool *teamIdMatches, bool *vmListed);

/* Repair.  Issues of a VM: 0 none, 5 the team link cannot be read, 6 it is
 * broken, 7 the configuration file is missing, 9 the team does not list the
 * VM.  Issues of a team: 1 no team object or a member VM gone, 3 a member
 * without VM, 4 a member whose back link names another team, or a member
 * VM's own issue.  The search goes on from the repair position (the member
 * index); TarnTeam_ResetRepairSearch starts it over. */
int32_t TarnVM_FindNextRepairIssue(CastwellHandleState *vmState, void *reserved, char **path,
                                   int32_t *extra);
/* options 0x1: nothing is reported into the job. */
TarnError TarnVM_RepairHandleState(CastwellHandleState *vmState, int32_t issue,
                                   uint32_t options, const char *path, TarnHandle job);
void TarnTeam_ResetRepairSearch(TarnHandle team);
int32_t TarnTeam_FindNextRepairIssue(TarnHandle team, void *reserved, char **path,
                                     int32_t *index);
/* Actions: 1 the member's VM is at path, 3 repair the member VM's
 * configuration path, 4 drop the member.  The outcome goes into the job. */
void TarnTeam_RepairHandleState(TarnHandle team, int32_t action, uint32_t options,
                                const char *path, TarnHandle job);

/* The repair dialogue on any handle: the next issue (0 none; a team also
 * gives the member index as issueCode, -1 when nothing is known), then its
 * repair, whose outcome the returned job carries.  A search without
 * continueSearch starts over; a repair without a pending issue gives
 * TARN_E_NOTHING_TO_REPAIR. */
int32_t Tarn_FindNextRepairIssue(TarnHandle handle, bool continueSearch, uint32_t options,
                                 char **issueText, int32_t *issueCode);
TarnHandle Tarn_RepairHandleState(TarnHandle handle, int32_t issue, uint32_t flags,
                                  const char *text, TarnEventProc callbackProc,
                                  void *clientData);
/* Ends a repair: on success the handle's document is saved (its error is
 * the result); the pending issue is cleared and the job gets the result. */
void TarnFinishRepair(CastwellHandleState *handleState, TarnError error, TarnHandle job);
/* The finish-save step of a LAN segment: the team's running members get
 * the new network settings; the save goes on when they have. */
TarnError CastwellVNet_UpdateTQX(CastwellHandleState *lanState);
/* A job whose result is the VM's team, opened from its team path. */
TarnHandle TarnVM_GetVMTeam(TarnHandle vmHandle, TarnEventProc callbackProc, void *clientData);

#ifdef __cplusplus
}

struct CastwellTeam;
struct CastwellTeamPowerOp;

struct CastwellTeamMember {
   std::string url;                 /* empty: none */
   bool hasUrl = false;
   std::string vmId;
   bool hasVmId = false;
   TarnHandle vm = 0;               /* a reference; subscribed to its event 5 */
   CastwellTeam *team = nullptr;
   int32_t startGroup = 0;
   int32_t startCompletion = 1;
   int32_t startDelay = 10;
   /* The running power operation's state. */
   TarnHandle reloadJob = 0;
   bool delayElapsed = false;
   bool lanReloadDone = false;
   bool started = false;
   bool opCompleted = false;
   TarnError error = 0;
   bool resultReported = false;
   bool matched = false;
};

struct CastwellTeamRemoved {
   TarnHandle vm;                   /* a working copy, with a reference */
   uint32_t options;
};

struct CastwellTeam {
   CastwellHandleState *handleState = nullptr;
   TarnHandle hostHandle = 0;       /* a reference */
   std::vector<TarnHandle> networks;   /* LAN segment handles, a reference each */
   CastwellFileGroup networkList = nullptr;
   CastwellFileGroup vmList = nullptr;
   std::vector<CastwellTeamMember> members;
   std::vector<CastwellTeamRemoved> removed;
   bool opening = false;
   /* Opens of this file waiting for the open under way. */
   std::vector<struct CastwellAsyncOp *> delayedOps;
   CastwellTeamPowerOp *powerOp = nullptr;
   /* The repair position: the member the search examines next. */
   size_t repairStep = 0;
};

/* Shared by the team's files. */
CastwellTeam *CastwellTeamOfState(CastwellHandleState *state);
CastwellHandleState *CastwellTeamLookUp(TarnHandle team, CastwellTeam **out);
/* Subscribes the team to the member VM's event 5, or ends that. */
TarnError CastwellTeamWatchMember(CastwellTeam *team, TarnHandle vm);
void CastwellTeamUnwatchMember(CastwellTeam *team, TarnHandle vm);
/* The team's power state (TEAM_POWER_STATE). */
int32_t CastwellTeamPowerState(CastwellTeam *team);
/* Frees a power operation record (the job reference dropped). */
void CastwellTeamFreePowerOp(CastwellTeamPowerOp *op);
/* The team's power operation's transitional state (0: none). */
int32_t CastwellTeamPowerOpState(const CastwellTeam *team);
/* The original's power operation is under way. */
bool CastwellTeamOriginalInPowerOp(CastwellHandleState *teamState);
#endif

#endif
