/*
 * The stand-in's automation socket: "testAutomation-fd" in its socket
 * directory.  A client connects (the listener answers its pid and checks
 * the client's user, as every listener of the connection library), passes
 * one end of a socket pair with the word "local" (within 5 s, awaited
 * without holding up any other client: tqxHandoff.h), and then speaks
 * automation messages on it.
 *
 * Requests served (beside those of tqxAutomationPower.h and
 * tqxAutomationVM.h; anything else: error 3001, unrecognised command):
 *    174 nonce         body u64, a fresh random nonce
 *    50  handle state  u32 length, list: 129 = 8 (powered on), 152, 4502,
 *                      258 = true while paused (tqxAutomationVM.h)
 *    83  session key   u64 0, u32 key length, u32 inUse 1, the key's export
 *                      text (a new AES-256 key per connection)
 *    151 device state  u32 length, an empty list
 *    62  tools state   u32 length, list: 152, 4500, 4540-4568 (all true)
 * 152 is 2 (running) unless "guest.tools = none" (4, not installed); 4500 is
 * "automation.toolsVersion" (default "12.1.0"); 4502 (family bits, 2 for
 * files without Unix owners) is 2 with "guest.windows = 1", else 1.
 *
 * Encrypted VM: the data-file key ("dataFileKey" of the configuration,
 * opened with the key cache it was handed) signs every request: each must
 * carry the 44-byte trailer (request flag 0x10) with nonce 0 until this
 * connection's nonce was answered and that nonce afterwards, a count above
 * the last one accepted, and the HMAC-SHA-256 under the raw key of all the
 * bytes before the hash (compared in constant time).  A request that fails
 * any of it is answered with error 35 and nothing else.
 *
 * Each request is logged as "automation: op=<n> flags=0x<common flags>
 * signed=<0|1>" and "automation: request <n> requestFlags=0x<flags>"; no
 * key, nonce or credential byte is ever logged.
 *
 * Tracked commands: a request with request flag 0x20 is answered with
 * response flag 0x10, and its command node of the VM's tree,
 * "tqx/tarn/cmds/##<request id>/done", is set once the work is over:
 * "automation.doneDelayMs" after the answer (default 0; negative: never,
 * as a VM process that stops first).  Logged "automation: cookie <id>
 * tracked, done in <ms> ms", then "automation: cookie <id> done" just
 * before the node is written.
 */
#ifndef NORVANE_TQX_TQXAUTOMATION_H
#define NORVANE_TQX_TQXAUTOMATION_H

#include <map>
#include <string>

#include "zestroOffline/zestroOffline.h"

/* Listens in the socket directory (made before); FALSE with a message when
 * the data-file key of an encrypted configuration cannot be read. */
bool TqxAutomation_Init(ZestroOffline *offline, const std::map<std::string, std::string> &knobs,
                        std::string *message);
void TqxAutomation_Exit(void);

#endif
