/*
 * The stand-in's answers to the host services' configuration bridge
 * (VmhsBridge.SetCfgState and SetRawCfgState, the request path relative to
 * the VM's path in the process's tree).
 *
 *  SetRawCfgState  every "val/all/#/" element of the request ("key",
 *                  "value") is set in the configuration, which is then
 *                  written; a key without a value is removed.
 *  SetCfgState     refused: this process maps no configuration tree.
 *
 * Knob of "norvane-tqx.settings":
 *    vmhsBridge.reconfigInProgress = <n>   the next n bridge requests are
 *        answered with the error "msg.vmhsbridge.reconfig.inprogress"
 */
#ifndef NORVANE_TQX_TQXBRIDGE_H
#define NORVANE_TQX_TQXBRIDGE_H

#include <map>
#include <string>

#include "zestro/zestro.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnlineMethod.h"

void TqxBridge_Init(const std::map<std::string, std::string> &knobs);
/* FALSE when the method is not the bridge's; *changed: the file changed. */
bool TqxBridge_Method(ZestroOffline *offline, const ZestroOnlineMethod *method,
                      const ZestroOnlineArg *args, ZestroResult *result, bool *changed);

#endif
