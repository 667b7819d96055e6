/*
 * Inside the change tracker: what the tracker core and the file operations
 * share (logging, header and table access, flushing, freeing).
 */
#ifndef DISKLIB_CHANGETRACKERINT_H
#define DISKLIB_CHANGETRACKERINT_H

#include <string>

#include "disklib/changeTracker.h"
#include "disklib/diskLibInt.h"

#define CTKLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-CTK   :" fmt, ##__VA_ARGS__)

/* Epochs move between memory and the file in windows of this many blocks. */
constexpr uint32_t kCtkWindow = 16384;

/* Map units a tracking type allows. */
uint32_t ChangeTrackerLimit(uint32_t type);
ChangeTrackerError ChangeTrackerWriteHeader(ChangeTracker *t, uint32_t state);
/* Positioned read or write of a whole range of the open file. */
ChangeTrackerError ChangeTrackerRWWork(ChangeTracker *t, bool write, uint64_t offset,
                                       void *buffer, uint32_t length);
ChangeTrackerError ChangeTrackerReadEpochs(ChangeTracker *t, uint32_t first, uint32_t count,
                                           uint32_t *epochs);
ChangeTrackerError ChangeTrackerWriteEpochs(ChangeTracker *t, uint32_t first, uint32_t count,
                                            const uint32_t *epochs);
/* A flush (final: the file is marked clean); detach: drop the set that the
 * flush wrote out, as a periodic flush does. */
ChangeTrackerError ChangeTrackerFlushChangeInfo(ChangeTracker *t, bool final, bool detach);
/* The newest set, which receives the writes, starts at or above the flushed
 * epoch, so that the next flush writes what it receives. */
ChangeTrackerError ChangeTrackerEnsureFreshSet(ChangeTracker *t);
/* Closes the file (when open) and frees the tracker and its sets. */
void ChangeTrackerFree(ChangeTracker *t);
std::string ChangeTrackerTmpName(const char *trackPath);

#endif
