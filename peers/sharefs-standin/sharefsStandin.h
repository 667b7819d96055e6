/*
 * Stand-in of the guest tools' SHAREFS file server: answers the requests of
 * the host-guest file copy over a directory that plays the guest's file
 * system, confined to it (paths are walked component by component without
 * following links).  Switches let a test take away features or make the
 * server hostile.
 *
 * One packet in, one reply out: the caller hands each request packet to
 * SharefsStandin_Handle and delivers the reply to the copy after the copy's
 * send function has returned.
 */
#ifndef SHAREFS_STANDIN_H
#define SHAREFS_STANDIN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Hostile behaviours. */
#define STANDIN_HOSTILE_PLANT_LINK 0x1u     /* lists "d" as a link, then "d" again */
#define STANDIN_HOSTILE_SETUID 0x2u         /* files report setuid and setgid */
#define STANDIN_HOSTILE_HUGE_PACKET 0x4u    /* session packet size 0xFFFFFFFF */
#define STANDIN_HOSTILE_TINY_PACKET 0x8u    /* session packet size 2048 */
#define STANDIN_HOSTILE_NAME_LENGTH 0x10u   /* entry name lengths beyond the reply */
#define STANDIN_HOSTILE_READ_COUNT 0x20u    /* read counts beyond the reply */
#define STANDIN_HOSTILE_TARGET_LENGTH 0x40u /* link target lengths beyond the reply */

typedef struct SharefsStandinOptions {
   bool noSessions;          /* create session answered 1, 7 */
   uint64_t status7Ops;      /* bit n: op n answered with status 7 */
   uint32_t shortReads;      /* nonzero: reads return at most this many bytes */
   bool streamMode;          /* files flagged as streams; reads give 1000 bytes */
   bool refuseLinks;         /* create symbolic link answered 13 */
   uint32_t hostile;         /* STANDIN_HOSTILE_* */
   uint8_t version;          /* session header version of replies; 0: 1 */
} SharefsStandinOptions;

typedef struct SharefsStandin SharefsStandin;

SharefsStandin *SharefsStandin_Create(const char *root, const SharefsStandinOptions *options);
void SharefsStandin_Destroy(SharefsStandin *server);
/* The reply to one request; it stays valid until the next call. */
void SharefsStandin_Handle(SharefsStandin *server, const uint8_t *packet, size_t length,
                           const uint8_t **reply, size_t *replyLength);
/* As SharefsStandin_Handle, but a plain write may be answered before it is
 * made: it is made by SharefsStandin_Flush (at the latest by the next call),
 * so the packet must stay valid until then.  A deferred write that fails
 * fails the next read, write or close of its handle with its status. */
void SharefsStandin_HandleDeferred(SharefsStandin *server, const uint8_t *packet, size_t length,
                                   const uint8_t **reply, size_t *replyLength);
void SharefsStandin_Flush(SharefsStandin *server);

/* A read answered ahead of its request: the file as it was before it. */
typedef struct SharefsStandinStamp {
   uint64_t device;
   uint64_t inode;
   int64_t size;
   int64_t mtimeSec;
   int64_t mtimeNsec;
   int64_t ctimeSec;
   int64_t ctimeNsec;
} SharefsStandinStamp;

/* Answers a version-3 read of a session ahead of its request: nothing is
 * counted or changed but the reply buffer.  FALSE (nothing done) for any
 * other packet.  The answer may stand for the request when it arrives only
 * if SharefsStandin_TakeAhead says the file is as it was. */
bool SharefsStandin_ReadAhead(SharefsStandin *server, const uint8_t *packet, size_t length,
                              const uint8_t **reply, size_t *replyLength,
                              SharefsStandinStamp *stamp);
/* TRUE, and the request counted, when the read's handle is open and its file
 * still has the stamp. */
bool SharefsStandin_TakeAhead(SharefsStandin *server, const uint8_t *packet, size_t length,
                              const SharefsStandinStamp *stamp);
/* The version-3 read of a session that follows packet when its reply gave
 * the whole chunk asked for: written into next, which holds length bytes.
 * FALSE when no such read follows. */
bool SharefsStandin_NextRead(const uint8_t *packet, size_t length, const uint8_t *reply,
                             size_t replyLength, uint8_t *next);
/* A version-3 data write of a session. */
bool SharefsStandin_IsDataWrite(const uint8_t *packet, size_t length);

/* How many requests of op arrived, and the open mode of the last open. */
uint32_t SharefsStandin_OpCount(const SharefsStandin *server, uint32_t op);
uint32_t SharefsStandin_LastOpenMode(const SharefsStandin *server);
/* Open handles (files and searches) not closed yet. */
uint32_t SharefsStandin_OpenHandles(const SharefsStandin *server);
bool SharefsStandin_SessionOpen(const SharefsStandin *server);

#ifdef __cplusplus
}
#endif

#endif
