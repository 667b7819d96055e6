/*
 * The stand-in's side of the host services: the VM's configuration mapped
 * into its tree, the answers to the host services' configuration bridge
 * (VmhsBridge.SetCfgState and SetRawCfgState, the request path relative to
 * the VM's path in the process's tree) and the host-services knobs.
 *
 * Tree: "tqx/cfgState/val" and "tqx/rawCfgState/val" (with "tqx/cfgVersion"
 * and "tqx/hwVersion") hold the configuration as the process has it, with
 * "tqx/cfgState/val/generationNo" 0 at the start and one more after every
 * configuration request applied; the mapping is made again after each.
 *
 *  SetCfgState     "tqx/zestro/setCfgStateReq/#<m>/": its "in/val" is
 *                  written into the configuration, which is then written,
 *                  unless "in/val/generationNo" is neither -1 nor the
 *                  published generation (the concurrent-edit message, the
 *                  file as it was).
 *  SetRawCfgState  every "val/all/#/" element of the request ("key",
 *                  "value") is set in the configuration, which is then
 *                  written; a key without a value is removed.
 *
 * Knobs of "norvane-tqx.settings":
 *    vmhsBridge.reconfigInProgress = <n>   the next n bridge requests are
 *        answered with the error "msg.vmhsbridge.reconfig.inprogress"
 *    vmhs.holdBootstrapPowerOn = 1   the tree holds, for the process's
 *        life, an entry "tqx/zestro/cmd/##" whose "op" is
 *        "Bootstrap_PowerOn" and whose "status" is "inProgress"
 *    vmhs.dropExecState = <state>    an exec-state request for that state
 *        is carried out but never answered: its element is removed, as by
 *        a VM process that lost it (tqxExecState.h)
 */
#ifndef NORVANE_TQX_TQXBRIDGE_H
#define NORVANE_TQX_TQXBRIDGE_H

#include <map>
#include <string>

#include "vmdb/vmdb.h"
#include "zestro/zestro.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnlineMethod.h"

void TqxBridge_Init(const std::map<std::string, std::string> &knobs);
/* The configuration mapped and the knobs' entries made on ctx (at the VM
 * path), before any tree command is served; FALSE with the result. */
int TqxBridge_Serve(VmdbCtx *ctx, ZestroOffline *offline);
/* FALSE when the method is not the bridge's; *changed: the file changed. */
bool TqxBridge_Method(ZestroOffline *offline, const ZestroOnlineMethod *method,
                      const ZestroOnlineArg *args, ZestroResult *result, bool *changed);

#endif
