/*
 * The chain's disk database: which link answers a key, which keys a
 * partial chain refuses.
 */
#ifndef DISKLIB_CHAINDB_H
#define DISKLIB_CHAINDB_H

#include "disklib/diskLib.h"
#include "disklib/chains/chain.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The chain's database rules: which link answers, which keys a partial
 * chain refuses. */
DiskLibError DiskChainDBGet(DiskChain *chain, const char *key, bool wholeChain, char **value);
DiskLibError DiskChainDBSet(DiskChain *chain, const char *key, const char *value,
                            bool wholeChain, bool delayWrite);
/* Every link's keys, top first, link-local keys of lower links left out;
 * NULL when there are none. */
char **DiskChainDBKeyList(DiskChain *chain);
DiskLibError DiskChainDBEntriesSet(DiskChain *chain, const DiskLibDBEntry *entries,
                                   uint32_t count, bool wholeChain);
/* Answered by the top link alone. */
bool DiskChainIsLinkLocalKey(const char *key);

#ifdef __cplusplus
}
#endif

#endif
