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
 * Each is answered 0 unless said otherwise.
 */
#ifndef NORVANE_TQX_TQXAUTOMATIONHOTPLUG_H
#define NORVANE_TQX_TQXAUTOMATIONHOTPLUG_H

#include <stdint.h>

#include <vector>

/* TRUE when op is a request served here: the answer's error and body. */
bool TqxAutomationHotPlug_Serve(uint32_t op, const uint8_t *message, uint32_t total,
                                uint32_t *error, std::vector<uint8_t> *body);

#endif
