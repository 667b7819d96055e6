/*
 * The stand-in's requests about the running VM itself on its automation
 * socket (tqxAutomation.h): pause, variables, the tools wait, shared folders.
 *
 * Requests (header, then the body; integers u32 little-endian):
 *    7 keystrokes    1, options, 8 bytes, count, 1, u8 0, count records of
 *                    20 bytes (flags, scan code, 0, 0, 1); logged as
 *                    "automation: keystrokes options=0x<o> count=<n>:
 *                    0x<flags>:0x<scan code> ..."
 *    58 capture screen   capture type (1: PNG), 0xffffffff -> 0, the image's
 *                        offset from the message start (59), the image: a
 *                        "screen.width" x "screen.height" (64 x 48) grey PNG
 *    92 connect device   0, u8 connect, name length, name with its NUL;
 *                        logged "automation: device <name> connected" or
 *                        "disconnected"
 *    93 device state     0, name length, name -> u8 connected, 4 bytes 0
 *                        A device the configuration has not present
 *                        ("<name>.present") is answered 3; its first state
 *                        is "<name>.startConnected" (default true).
 *    25 install tools    options (bit 1: upgrade), argument length, the
 *                        arguments with their NUL; logged "automation: tools
 *                        install|upgrade options=0x<o> arguments=<a>"
 *    122 pause       options; the VM must be on (else 3006); answered, then
 *                    a pause-state event (type 24, u8 1) follows
 *    123 unpause     options; the same with u8 0
 *    88 read variable   type, 0, name length, name with its NUL
 *    89 write variable  type, options, name length, value length, name and
 *                       value with their NULs
 *    41 shared folders   (empty) -> count
 *    42 one folder       0, index, 8 bytes 0 -> name length, host path
 *                        length, flags, name and host path with NULs (2000
 *                        past the end)
 *    43 change, 45 add   flags, name length, host path length, name and
 *                        host path with NULs (43: 2000 for an unknown name,
 *                        45: 23 for a known one; names compared without
 *                        regard to case)
 *    44 remove           flags, 0, name length, 0, name with its NUL
 * The folders live in the VM's tree, "tqx/cfgState/val/sharedFolder/#"
 * (present, enabled, hostPath, guestName, readAccess, writeAccess,
 * expiration "never"; flag 4 is write access), rewritten without gaps on
 * each change and logged as "automation: shared folders: <name>=<host
 * path>[ (writable)], ..." (or "none").
 * Variable types: 1 guest variables ("ip" is the address the guest's tools
 * publish, tqxGuest.h, unless written),
 * 2 runtime configuration values (a written value, else the VM's
 * configuration entry), 3 and 4 guest environment variables (the tools must
 * run: else 3016), the guest's one environment (tqxGuest.h), which its
 * environment listings show.  Values live in the process only: no file changes.  A
 * read answers type 2, 0, the value size with its NUL and the value; a name
 * nobody wrote reads as the empty string.  A body that does not hold what
 * its lengths say is answered 10001.  Each is logged as "automation: vm
 * op=<n> ..." with the names and values it carries.
 */
#ifndef NORVANE_TQX_TQXAUTOMATIONVM_H
#define NORVANE_TQX_TQXAUTOMATIONVM_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "zestroOffline/zestroOffline.h"

void TqxAutomationVM_Init(ZestroOffline *offline,
                          const std::map<std::string, std::string> &knobs);
/* TRUE when op is a request served here: the answer's error and body, and
 * an event's body to send after the answer (empty: none). */
bool TqxAutomationVM_Serve(uint32_t op, const uint8_t *message, uint32_t total, uint32_t *error,
                           std::vector<uint8_t> *body, std::vector<uint8_t> *event);
/* The hardware upgrade job of the VM's tree ("tqx/upgradeJob/#" below
 * vmNode, written by the host services): when its "run" becomes 1 the
 * configuration's "virtualHW.version" moves to "targetHwVersion" (absent or
 * 0: "automation.newestHwVersion", default 21), the message
 * "msg.upgrade.success" is posted in "msg/event/#" and the job's "status"
 * becomes "done" ("error" with "status/error/text" for a version that is no
 * upgrade or a configuration that cannot be written; the file stays as it
 * was); logged as "automation: upgrade from <n> to <m>".  A VM process
 * that is not powered on (started for the upgrade) ends half a second
 * later. */
bool TqxAutomationVM_ServeTree(struct VmdbDb *db, const char *vmNode,
                               const std::string &configPath);
void TqxAutomationVM_Exit(void);
/* TRUE while paused: the handle state then reports 258 (paused) true. */
bool TqxAutomationVM_IsPaused(void);

#endif
