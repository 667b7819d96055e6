/*
 * Power operations of a VM handle: power on (through the power-on command
 * in the VM's tree, carried out by the host services, or by starting the
 * graphical program), power off, reset, suspend and suspend-and-resume as
 * automation requests, and the bookkeeping when the VM is seen off or
 * suspended (tarnVM.h declares that part).
 *
 * Every entry returns a job (0 when none could be made) that completes
 * exactly once; a failure found before the operation starts completes it
 * at once.
 */
#ifndef CASTWELL_CASTWELLVMPOWER_H
#define CASTWELL_CASTWELLVMPOWER_H

#include <stdbool.h>
#include <stdint.h>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnHandle.h"
#include "tarn/vm/tarnVM.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The option word of every power operation. */
typedef int32_t TarnVMPowerOpOptions;
#define TARN_VMPOWEROP_RUN_SCRIPTS              0x1
#define TARN_VMPOWEROP_DONT_RUN_SCRIPTS         0x2
#define TARN_VMPOWEROP_REQUIRE_SCRIPTS          0x4
#define TARN_VMPOWEROP_DONT_WAIT_FOR_SCRIPTS    0x8
#define TARN_VMPOWEROP_USE_POWERTYPE_CONFIG     0x20
#define TARN_VMPOWEROP_DELETE_SUSPEND_STATE     0x40
#define TARN_VMPOWEROP_SUPPRESS_SNAPSHOT_POWERON 0x80
#define TARN_VMPOWEROP_CONNECT_TO_RUNNING_VM    0x100
#define TARN_VMPOWEROP_LAUNCH_GUI               0x200
#define TARN_VMPOWEROP_LAUNCH_SEPARATE_GUI      0x600
#define TARN_VMPOWEROP_VERBOSE                  0x800
#define TARN_VMPOWEROP_START_VM_PAUSED          0x1000
#define TARN_VMPOWEROP_GUI_Z_ORDER_CHILL        0x2000
#define TARN_VMPOWEROP_GUI_NOT_QUIET            0x4000

/* The options as a power-off, reset or suspend request sends them. */
int32_t CastwellVMNormalizePowerOptions(int32_t options);

TarnHandle TarnVM_PowerOn(TarnHandle vmHandle, int32_t options, TarnHandle propertyList,
                          TarnEventProc callback, void *clientData);
TarnHandle TarnVM_PowerOffEx(TarnHandle vmHandle, int32_t options, TarnHandle propertyList,
                             TarnEventProc callback, void *clientData);
TarnHandle TarnVM_PowerOff(TarnHandle vmHandle, int32_t options, TarnEventProc callback,
                           void *clientData);
TarnHandle TarnVM_Reset(TarnHandle vmHandle, int32_t options, TarnEventProc callback,
                        void *clientData);
TarnHandle TarnVM_Suspend(TarnHandle vmHandle, int32_t options, TarnEventProc callback,
                          void *clientData);
TarnHandle TarnVM_SuspendAndResume(TarnHandle vmHandle, int32_t options,
                                   TarnHandle propertyList, TarnEventProc callback,
                                   void *clientData);
TarnError TarnVM_AttachUIEx(TarnHandle vmHandle, int32_t options, TarnHandle propertyList);
TarnError TarnVM_AttachUI(TarnHandle vmHandle);
TarnError TarnVM_InsistIsPoweredOn(TarnHandle vmHandle);

/* Start and completion procedures. */
void CastwellExecutePowerOnAsyncOp(CastwellAsyncOp *op);
void CastwellExecutePowerOpAsyncOp(CastwellAsyncOp *op);
void CastwellFinishPowerOpAsyncOp(TarnError error, CastwellAsyncOp *op, TarnHandle jobHandle);
/* The options and the property list (0: none) of a power operation. */
uint32_t CastwellPowerOpOptions(const CastwellAsyncOp *op);
TarnHandle CastwellPowerOpPropertyList(const CastwellAsyncOp *op);

/* The two power-on roads. */
TarnError CastwellVMPowerOnWithGUI(CastwellVM *vm);
TarnError CastwellVMPowerOnWithVMDB(CastwellVM *vm);
/* The graphical program's path for the program type (1: any), or NULL;
 * *foundType the row's type.  The caller frees the path. */
char *CastwellVMBuildGUIPathName(int32_t programType, int32_t *foundType);
/* The tree-database watch on a power-on command's "status" (the VM). */
void CastwellVMDBPowerOpCallback(void *vm, void *changes);

/* The power-on operation's vmdbCommandDone. */
bool CastwellPowerOnCommandDone(const CastwellAsyncOp *op);

/* The extra arguments the host services start VM processes with (a
 * NULL-terminated list after the fixed "-s" "tqx.noUIBuildNumberCheck=TRUE"
 * unless connect option 0x2 or 0x10 is in force); TARN_E_VMDB when the host
 * services refuse it. */
TarnError CastwellSetTQXLaunchArgs(const char *const *args);

/* Slot 51 of the Halbren VM class record: suspend and resume. */
void TarnHALBRSuspendAndResume(CastwellAsyncOp *op);

#ifdef __cplusplus
}
#endif

#endif
