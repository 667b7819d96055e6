/*
 * The disk-file work of the Disk back end's promote: the links from an
 * offset of a disk's chain are copied into one new disk, which takes their
 * place.  The caller checks the label and owns the running-promote slot.
 */
#ifndef ZESTROOFFLINE_ZESTROOFFLINEDISKPROMOTE_H
#define ZESTROOFFLINE_ZESTROOFFLINEDISKPROMOTE_H

#include <stdint.h>

#include "disklib/diskLib.h"
#include "text/msgList.h"
#include "zestroOffline/zestroOffline.h"

/* Runs with the handle's lock held and gives it up for the copy; returns
 * false when a step failed (the messages say which, where one is due). */
bool ZestroOfflineDiskPromote(ZestroOffline *handle, MsgList **messages, const char *label,
                              const char *diskPath, int32_t offsetFromBottom, int32_t numLinks,
                              DiskLibProgressFunc progress, void *progressData);

#endif
