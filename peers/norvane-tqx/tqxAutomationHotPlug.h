/*
 * The stand-in's requests that change a running VM's hardware, and the
 * team's LAN settings, on its automation socket (tqxAutomation.h).
 *
 * Requests (header, then the body; integers u32 little-endian):
 *    31 reload       the team's LAN settings: records of 117 bytes, no
 *                    count; logged "automation: reload flags=0x<request
 *                    flags> lan=<n> [<segment id> bandwidth=<b> loss=<l>]..."
 *                    ("lan=0" for an empty body); a body that is no whole
 *                    number of records is answered 10001
 *    158 begin batch, 159 commit batch, 136 CPUs, 137 memory, 196 monitor
 *                    type: one u32, logged "automation: hot plug op=<n>
 *                    value=<v>"
 *    102 extend disk options, path length, adapter, target, u64 size, the
 *                    path; logged "automation: hot extend disk <path>
 *                    adapter=<a> target=<t> size=<s>"
 *    138 add device  device type, list lengths A and B around a value, the
 *                    lists; answered with the new device's adapter
 *                    ("hotPlug.adapter", default 0) and target (1 for the
 *                    first add, then 2, ...); logged "automation: hot add
 *                    device type=<t> value=<v> lists=<A>+<B> adapter=<a>
 *                    target=<t>"
 *    139 remove device  device type, list length, the list; logged
 *                    "automation: hot remove device type=<t> list=<A>"
 * The device shows up in (or leaves) the VM's tree "hotPlug.treeDelayMs"
 * (default 200) after the answer: an add writes "tqx/cfgState/val/dev/#"
 * with present, class scsiDev (controller type 0 in the device's list),
 * sataDev (12) or ideDev (else), ctlrIx = adapter and ix = target; a remove
 * unsets the present device of that bus with the list's bus number (1005)
 * and slot number (1004).  Each is answered 0 unless said otherwise; a body
 * shorter than its lengths say is answered 10001.
 */
#ifndef NORVANE_TQX_TQXAUTOMATIONHOTPLUG_H
#define NORVANE_TQX_TQXAUTOMATIONHOTPLUG_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

void TqxAutomationHotPlug_Init(const std::map<std::string, std::string> &knobs);
/* TRUE when op is a request served here: the answer's error and body. */
bool TqxAutomationHotPlug_Serve(uint32_t op, const uint8_t *message, uint32_t total,
                                uint32_t *error, std::vector<uint8_t> *body);
/* The tree change of a hot add (the device at adapter, target) or a hot
 * remove (the device the list's bus and slot numbers name), made
 * "hotPlug.treeDelayMs" later; list is the device's serialised list. */
void TqxAutomationHotPlug_ChangeTree(bool add, const uint8_t *list, uint32_t length,
                                     int32_t adapter, int32_t target);

#endif
