/*
 * The guest registry of the stand-in's guest, served on the automation
 * socket after tqxAutomationGuest.cc has checked the request's credential
 * (op codes 201 to 206; request bodies as the API's tarnGuestRegistry.cc
 * documents them).  The registry lives in the process: keys by their full
 * path ("HKEY_LOCAL_MACHINE\Software\..."), compared without regard to
 * case, below the roots HKEY_CLASSES_ROOT, HKEY_CURRENT_USER,
 * HKEY_LOCAL_MACHINE and HKEY_USERS; each key has a class, a last write
 * time and named values of a type (0 to 5) with their bytes.
 *
 *    201 create key        20011 when it exists, 20008 without its parent
 *    203 delete key        20008 missing, 20009 with subkeys unless recursive
 *    204 set value         20008 without the key
 *    206 delete value      20008 without the key, 20010 without the value
 *    202 list keys         "<key><path/><bit/><class/><time/></key>" per
 *                          subkey (all below with recursive) whose leaf
 *                          name matches the pattern (a shell pattern); a
 *                          key named by the knob "guest.registry.denied" is
 *                          followed by "<access><path/><err>5</err></access>"
 *    205 list values       "<value><path/><name/><bit/><type/><data/></value>"
 *
 * Texts and data are percent-escaped (for every type).  A listing longer
 * than "automation.registryChunk" bytes (default 60000) is sent as the
 * extended process listing is: the first reply carries "index" and
 * "totalSize", every reply "leftToSend", and follow-ups name the index and
 * the offset reached.
 */
#ifndef NORVANE_TQX_TQXAUTOMATIONREGISTRY_H
#define NORVANE_TQX_TQXAUTOMATIONREGISTRY_H

#include <stdint.h>

#include <map>
#include <string>

#include "norvane-tqx/tqxAutomationGuest.h"

void TqxAutomationRegistry_Init(const std::map<std::string, std::string> &knobs);
/* FALSE for an op that is not a registry request. */
bool TqxAutomationRegistry_Serve(uint32_t op, const uint8_t *body, uint32_t length,
                                 const TqxAutomationAnswer &answer);

#endif
