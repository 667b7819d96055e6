/*
 * The mockup client: an online handle that simulates a running VM over an
 * offline handle loaded before (usually by ZestroOffline_InitMockup).  Its
 * remote methods run the offline implementation of the same name and, in
 * some slots, the simulations below; its queries read the configuration.
 * The simulated state is kept in the configuration ("zestro.mockup.*").
 */
#ifndef ZESTROONLINE_ZESTROONLINEMOCKUP_H
#define ZESTROONLINE_ZESTROONLINEMOCKUP_H

#include "config/configOps.h"
#include "text/msgList.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnline.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new mockup handle (reference count 1) over offline; the first call of
 * the process fills the mockup tables. */
ZestroOnline *ZestroMockupInit(ZestroOffline *offline);

/* "zestro.mockup.powerState", where 2 stands only on the host that powered
 * the VM on ("zestro.mockup.hostName"). */
int32_t ZestroMockupConfigPowerState(ConfigOps *ops);

/* Where a simulated VM keeps its side file of extension ext (".tqss"):
 * beside the configuration, or in its working directory.  A new text. */
char *ZestroMockupSideFilePath(ZestroOffline *offline, const char *ext);

/* Marks the VM's last snapshot in its snapshot database as one taken
 * powered on (with memory), as a running VM's take leaves it. */
void ZestroMockupMarkTakenPoweredOn(ZestroOffline *offline, MsgList **messages);

/* The simulations (offline handle's lock held); failures are messages. */
void ZestroOnlineMockupPowerOn(ZestroOffline *offline, MsgList **messages);
void ZestroOnlineMockupSuspend(ZestroOffline *offline, MsgList **messages);
void ZestroOnlineMockupPowerOff(ZestroOffline *offline, MsgList **messages, bool clean);

#ifdef __cplusplus
}
#endif

#endif
