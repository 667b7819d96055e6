/*
 * What the team's files share among themselves (tarnTeam.h): the
 * pending-operations counter of a fan-out over members and the member
 * helpers.  Every function runs with the team lock held.
 */
#ifndef CASTWELL_CASTWELLTEAMINT_H
#define CASTWELL_CASTWELLTEAMINT_H

#include "tarn/team/tarnTeam.h"

/* Made for each fan-out over members: each completion counts one down; when
 * none is left and no more are being started, finish runs once (the open's
 * end when NULL) and the counter is freed. */
struct CastwellTeamPendingOps {
   CastwellTeam *team = nullptr;
   CastwellHandleState *teamState = nullptr;
   TarnHandle teamHandle = 0;        /* a reference while the counter lives */
   TarnHandle job = 0;               /* a reference; 0: none */
   bool continueSave = false;
   CastwellHandleState *saveCopy = nullptr;   /* whose save goes on */
   int32_t pending = 0;
   bool collecting = true;
   bool openedVMs = false;
   TarnError error = 0;
   void (*finish)(CastwellTeamPendingOps *p) = nullptr;
};

CastwellTeamPendingOps *CastwellTeamNewPendingOps(CastwellTeam *team, TarnHandle job);
void CastwellTeamFreePendingOps(CastwellTeamPendingOps *p);
/* One operation done. */
void CastwellTeamPendingDone(CastwellTeamPendingOps *p);
/* No more operations are started: finishes at once when none is pending. */
void CastwellTeamPendingStarted(CastwellTeamPendingOps *p);
/* A member job's completion for a counter passed as client data: keeps the
 * first error and counts one done. */
void CastwellTeamOnMemberJobDone(TarnHandle job, int eventType, TarnHandle, void *clientData);
/* Opens the member's VM with the counter's member-open completion. */
bool CastwellTeamOpenMember(CastwellTeamPendingOps *p, const CastwellTeamMember &m,
                            uint32_t options);

/* The team of a call that answers through job: when the handle is not a
 * team, the job reports TARN_E_INVALID_ARG and the result is NULL. */
CastwellHandleState *CastwellTeamLookUpForJob(TarnHandle teamHandle, TarnHandle job,
                                              CastwellTeam **team);
TarnError CastwellTeamLoadFile(CastwellHandleState *s, CastwellTeam *team);
bool CastwellTeamReadMember(CastwellHandleState *s, CastwellTeam *team, int32_t index,
                            CastwellTeamMember *m, TarnError *err);
TarnError CastwellTeamAppendMember(CastwellTeam *team, TarnHandle vm);
bool CastwellTeamHasMemberVM(CastwellTeam *team, TarnHandle vm);
void CastwellTeamDropMemberVM(CastwellTeam *team, CastwellTeamMember *m);
void CastwellTeamReleaseNetworks(CastwellTeam *team, bool markDeleted);
TarnError CastwellTeamRemoveVMImpl(CastwellHandleState *s, CastwellTeam *team, TarnHandle copy,
                                   uint32_t options);
/* TRUE when a present network adapter of the VM is on the LAN segment. */
bool CastwellTeamVMUsesSegment(TarnHandle vm, const char *segmentId);
/* TRUE when the VM's configuration marks it a template. */
bool CastwellTeamVMIsTemplate(TarnHandle vm);

#endif
