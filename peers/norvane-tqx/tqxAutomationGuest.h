/*
 * Guest-tools requests on the automation socket, carried out by the
 * simulated guest of tqxGuest.h (its file system G and process table):
 *
 *    78 check user account   header only; the credential is checked
 *    4  run program          reply: exit code, elapsed ms, 0, pid (i64),
 *    46 run script             8 zero bytes, response flag 2; with run
 *                              option 1 at once (exit code 0)
 *    19 file exists, 70 directory exists    reply: one byte
 *    18 delete file, 72 delete directory (with its contents),
 *    77 create directory (with its parents), 76 rename (overwrites)
 *    74 temporary file       reply: its guest path
 *    79 list directory       "1 " or "0 " and "<escaped/>" and at most
 *                            "automation.listChunk" (default 50) FileInfo
 *                            elements from the request's offset
 *    75 list processes       "<escaped/>" and one proc element a process
 *                            (cmd the program's name, name its command line)
 *    85 kill process
 *    84 shared-folders packet   reply: the file server's reply packet
 *    201-206 the guest registry (tqxAutomationRegistry.h)
 *    169 list file systems   one "filesystem" element for G
 *    187 read environment    u32 count, u32 bytes, the names with their
 *                            NULs; reply: an "ev" element "NAME=value" per
 *                            guest.env.* variable asked for (all for none)
 *    38 wait for tools       u32 time-out (seconds), 0xffffffff; no
 *                            credential: 0 while the tools run, 3000 at
 *                            once when they never will (guest.tools =
 *                            none), else 0 when they come up or 3000 when
 *                            the time-out (0: none) has passed first
 *
 * Every request but 84 and 38 must carry credential type 1, 6 or 7 whose text
 * (base64, encrypted under the connection's session key when one was
 * handed out) names an account of the guest: else 3015.  While the tools
 * do not run: 3016.  Credentials are wiped after the check and never
 * logged.
 */
#ifndef NORVANE_TQX_TQXAUTOMATIONGUEST_H
#define NORVANE_TQX_TQXAUTOMATIONGUEST_H

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

struct CryptoKey;

/* Answers the request (now or later, on the poll loop): error, response
 * flags, body. */
typedef std::function<void(uint32_t error, uint32_t responseFlags,
                           const std::vector<uint8_t> &body)>
   TqxAutomationAnswer;

void TqxAutomationGuest_Init(const std::map<std::string, std::string> &knobs);
/* FALSE for an op that is not a guest-tools request. */
bool TqxAutomationGuest_Serve(uint32_t op, const uint8_t *message, uint32_t total,
                              const struct CryptoKey *sessionKey, TqxAutomationAnswer answer);

#endif
