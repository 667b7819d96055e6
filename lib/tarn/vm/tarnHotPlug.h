/*
 * Hot plug and hot device operations of a running VM: batches of hot-plug
 * changes, more CPUs or memory, another monitor type, a larger disk, a
 * device added or removed.  Every call needs the VM's automation socket
 * and sends its request without waiting for the guest tools.
 *
 * Request bodies (u32 little-endian unless said otherwise):
 *   158 begin batch      options
 *   159 commit batch     1 when the caller's flag is set, else 0
 *   136 CPUs, 137 memory, 196 monitor type   the caller's value
 *   102 extend disk      options, disk path length (with its NUL), adapter,
 *                        target, u64 new size, the path and its NUL
 *   138 add device       device type, length A, the caller's value, length
 *                        B, A bytes, B bytes
 *   139 remove device    device type, length A, A bytes
 * A and B are serialised property lists (0 bytes for handle 0).  The add
 * reply carries the new device's adapter and target numbers at body
 * offsets 0 and 4.
 *
 * Adding and removing a device wait for the VM's tree as well as for the
 * reply: a pending record per operation (on the VM, newest first) holds
 * the job until "tqx/cfgState/val/dev" below the VM's node shows the
 * device present (add) or gone (remove); a watch on that node is in place
 * while any record is.  A removal whose device is still listed when the
 * reply comes completes its job at the reply, and its record reports
 * event 28 on the VM handle once the device has gone.  A VM without a tree
 * context completes at the reply.
 *
 * A committed batch whose reply has response flag 8 is followed by a
 * remount of the VM: its job completes once both the reply and the
 * remount-completion event are in, in either order.
 */
#ifndef CASTWELL_CASTWELLHOTPLUG_H
#define CASTWELL_CASTWELLHOTPLUG_H

#include <stdbool.h>
#include <stdint.h>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/vm/tarnDevice.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/vm/tarnVM.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_EVENTTYPE_HOT_DEVICE_OP_DONE 28
/* The device type of a hot disk extension. */
#define CASTWELL_HOT_EXTEND_DISK_DEVICE_TYPE 50
/* Response flag of a commit whose VM remounts. */
#define CASTWELL_RESPONSE_REMOUNT_FOLLOWS 0x8u

TarnHandle TarnVM_HotPlugBeginBatch(TarnHandle vmHandle, uint32_t options,
                                    TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_HotPlugCommitBatch(TarnHandle vmHandle, uint8_t flag,
                                     TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_HotPlugCPU(TarnHandle vmHandle, uint32_t value, TarnEventProc callbackProc,
                             void *clientData);
TarnHandle TarnVM_HotPlugMemory(TarnHandle vmHandle, uint32_t value,
                                TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_HotChangeMonitorType(TarnHandle vmHandle, uint32_t value,
                                       TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_HotExtendDisk(TarnHandle vmHandle, uint32_t options, const char *diskPath,
                                int32_t adapterNumber, int32_t targetNumber, uint64_t newSize,
                                TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_HotAddDevice(TarnHandle vmHandle, int32_t deviceType,
                               TarnHandle devicePropertyList, uint32_t value,
                               TarnHandle secondPropertyList, TarnEventProc callbackProc,
                               void *clientData);
TarnHandle TarnVM_HotRemoveDevice(TarnHandle vmHandle, int32_t deviceType,
                                  TarnHandle devicePropertyList, TarnEventProc callbackProc,
                                  void *clientData);

/* Execute and finish steps. */
void CastwellAsyncOp_SendViaVMClass(CastwellAsyncOp *op);
/* The added device's address, when the VM class record learnt it without
 * a reply (the caller holds the VM handle's lock). */
void CastwellHotDeviceSetAddress(CastwellAsyncOp *op, int32_t adapter, int32_t target);
void CastwellStartHotDeviceOp(CastwellAsyncOp *op);
void TarnVM_HotDeviceCompletion(TarnError err, CastwellAsyncOp *op, TarnHandle job);
void CastwellFinishFsrPossibleAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job);
struct CastwellHotDeviceRecord;
/* VM locked.  record NULL: every record whose reply is in is judged. */
void CastwellVMFinishHotDeviceOpInVMDB(CastwellVM *vm, struct CastwellHotDeviceRecord *record,
                                       TarnError err);
/* The watch on the VM's device configuration (the VM, its changes). */
void CastwellVMHotDeviceVMDBCallback(void *vm, void *changes);
/* The VM's final release: its records and their jobs go. */
void CastwellVMFreeHotDeviceOps(CastwellVM *vm);

#ifdef __cplusplus
}
#endif

#endif
