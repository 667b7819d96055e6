/*
 * Long methods on a worker thread: Disk Extend, Branch, Shrink and
 * ConvertAllocType, Snapshot Take and Consolidate run their offline
 * implementation (TqxDispatch_RunSlot) on a thread of their own, one at a
 * time, so that the poll loop keeps answering, a cancel method among them
 * (which stops the work at its next progress report).  Progress and the
 * final result come back on the poll loop's thread, in order, through the
 * caller's functions; the VM's field subtree of the object is written again
 * before the final result is handed over.
 */
#ifndef NORVANE_TQX_TQXLONGOPS_H
#define NORVANE_TQX_TQXLONGOPS_H

#include <map>
#include <string>

#include "zestroOnline/zestroOnlineMethod.h"

typedef void (*TqxLongProgressFn)(void *data, const ZestroResult *result);
/* result: the final one; changed: the VM's state changed.  data's last use. */
typedef void (*TqxLongDoneFn)(void *data, const ZestroResult *result, bool changed);

/* The knob "longOps.holdFirstReportMs = <ms>": a long method holds at its
 * first progress report (already sent) until its cancel method has run or
 * ms pass, then goes on, so that a cancel lands while it runs. */
void TqxLong_Init(const std::map<std::string, std::string> &knobs);
/* Whether method is one of the long methods run on the worker. */
bool TqxLong_IsLong(const ZestroOnlineMethod *method);
/* Starts method (its arguments copied), or queues it behind the one that
 * runs; FALSE when the worker cannot start: the caller runs it as any other
 * method. */
bool TqxLong_Start(const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                   TqxLongProgressFn progress, TqxLongDoneFn done, void *data);
/* On the poll loop, after method ran: a running method's cancel lets it go
 * on from its hold. */
void TqxLong_Ran(const ZestroOnlineMethod *method);
/* On the poll loop: whether a long method runs (its worker may be changing
 * the configuration). */
bool TqxLong_Busy(void);
/* Waits for a running method (its result is dropped). */
void TqxLong_Exit(void);

#endif
