/*
 * Connections between tree databases over a pipe (a socket pair, a VM
 * process's "tqx-vmdb" socket), and the subtrees they mount.
 *
 * Each side of a connection adds its end to its own database
 * (Vmdb_AddConnection_Secure or Vmdb_AddConnectionAsync_Secure), which
 * makes "/db/cnx/#<n>/" there: "lastError" (0 while the connection lives,
 * else the code that ended it), "peer" (the peer identity given, or ""),
 * and "type": "sub" until the peer mounts something of ours, "pub" after.
 *
 * Mounting (the subscriber's side).  A client makes an element of
 * "type/sub/mountState/req/#", lists below its "val/path/#<k>/" the
 * subtrees it wants ("local": where here, "remote": where in the peer's
 * tree, "present" 1 to mount, 0 to unmount, "doUnset" 0 to keep the local
 * copy at an unmount), and submits it by writing the element's path to
 * "type/sub/mountState/new".  The request's "status" goes "inProgress",
 * then "done", or "error" with the code in "status/error".  The mounts in
 * force are listed in "type/sub/mountState/val/path/#<k>/".
 *
 * What a mount does.  Values of the owner's subtree whose nodes carry flag
 * 1 are copied into the local subtree and every later commit of such
 * values follows; nothing else of the owner's tree enters the pipe.  A
 * local write under the mount needs flag 2 on the node (an unset flag 4),
 * else its commit fails with -37; an allowed one is applied here and sent
 * up, and the owner judges it again by bits 2 and 4 alone (so a node with
 * flags 6 is writable by peers and never sent back): an update it refuses
 * refuses the peer's commit whole, and the owner answers with its own
 * values of the nodes touched, so that both sides agree again.  Values
 * under the local mount point before the mount travel up where flag 2
 * allows them.  Vmdb_NewArrayIndex under a mounted array names elements
 * "<#|##><hex>_<tag>" with the tag the owner gave this database.
 *
 * A peer touches only paths below the mounts it was granted.  A lost peer,
 * a closed end or VmdbDbRemoveCnx sets "lastError" to -14, a malformed
 * frame to -33 (and closes), a peer that stops reading to -31 once the
 * send queue is full.
 *
 * Threads.  Each connection reads and writes its descriptor on a thread of
 * its own, which also applies what arrives; callbacks of the commits it
 * makes run as any commit's do (outside every lock).
 *
 * ---- The wire format ----
 *
 * Integers are big-endian.  A frame is
 *
 *    u32 length      bytes that follow (type and body), 1 .. 1048576
 *    u8  type
 *    ... body
 *
 * with these pieces:
 *
 *    path   = u16 n, n bytes      absolute, ends in "/", n <= 253, no NUL
 *    text   = u32 n, n bytes      n <= 262144, no NUL
 *    value  = u8 has (0 or 1), then text when has is 1
 *                                 (0: present without a value)
 *
 * Types and bodies:
 *
 *    1 HELLO     u16 version (1), u32 largest frame the sender accepts,
 *                u8 n, n bytes: the tag the sender gives the receiver
 *                (1..32 of [0-9A-Za-z])
 *    2 COMMIT    u32 count (<= 65536), count times:
 *                   u8 action (1 set, 2 unset), path, and for a set a value
 *                a subscriber sends its local writes under a mount (paths
 *                in the owner's tree); an owner sends its commits of flag
 *                1 values and the values it puts back after a refusal
 *    3 MOUNT     u32 request id, u16 count (<= 64), count times:
 *                   path remote (the owner's), path local (the
 *                   subscriber's, for the owner's record), u8 present
 *                then u32 n (<= 65536), n times: path, value
 *                   values of the subscriber's before the mount, at the
 *                   owner's paths
 *    4 SNAPSHOT  u32 request id, path remote, u32 count (<= 65536),
 *                count times: path, value
 *                   the flag 1 values of a mounted subtree; a large one
 *                   comes as several frames
 *    5 RESULT    u32 request id, i32 code (0, or a negative result code)
 *    6 CLOSE     i32 reason
 *
 * Each side sends HELLO first.  The subscriber sends MOUNT; the owner
 * answers with the SNAPSHOT frames of every mount it granted, then RESULT.
 * Anything else, a bound exceeded, a path outside the granted mounts on
 * the owner's side, or bytes left over in a frame end the connection with
 * -33.  The serving side is what a peer must do for a mount: answer HELLO,
 * apply the MOUNT's values, send SNAPSHOT and RESULT, then COMMIT its
 * changes and judge the subscriber's.
 */
#ifndef VMDBCNX_VMDBCNX_H
#define VMDBCNX_VMDBCNX_H

#include <stdint.h>

#include "vmdb/vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VMDBCNX_VERSION          1
#define VMDBCNX_MAX_FRAME        1048576u
#define VMDBCNX_MAX_TEXT         262144u
#define VMDBCNX_MAX_UPDATES      65536u
#define VMDBCNX_MAX_MOUNTS       64u
#define VMDBCNX_MAX_TAG          32u
/* The most bytes waiting to be sent before the connection is dropped. */
#define VMDBCNX_MAX_SEND_QUEUE   (16u * 1048576u)

enum {
   VMDBCNX_HELLO = 1,
   VMDBCNX_COMMIT = 2,
   VMDBCNX_MOUNT = 3,
   VMDBCNX_SNAPSHOT = 4,
   VMDBCNX_RESULT = 5,
   VMDBCNX_CLOSE = 6,
};

#define VMDB_E_PIPEWRITE (-31)
#define VMDB_E_PIPEREAD  (-32)
#define VMDB_E_PIPEERROR (-33)

typedef struct VmdbPipe VmdbPipe;

/* isSocket 1: socketOrFd is an AsyncSocket (nothing armed on it), 0: a
 * connected stream descriptor.  The pipe owns it (closed at the last
 * release) and has one reference; NULL on failure. */
VmdbPipe *VmdbPipeStreams_Create(intptr_t socketOrFd, int isSocket);
VmdbPipe *VmdbPipe_Retain(VmdbPipe *pipe);
void VmdbPipe_Release(VmdbPipe *pipe);

typedef void (*VmdbCnxDoneFn)(void *data, int code);

/* Adds the pipe (a reference is taken) as a connection of db and writes
 * its path ("/db/cnx/#<n>/") into cnxPath (VMDB_PATH_SIZE bytes).
 * peerIdentity: the identity the peer's updates and reads are judged as
 * (NULL: none).  The asynchronous form calls done(data, code) once the
 * peer's HELLO arrived or the connection failed, through ops (Queue, else
 * a 0 us timer) or, without ops, on the connection's thread.  The other
 * form calls no completion. */
int Vmdb_AddConnectionAsync_Secure(VmdbDb *db, VmdbPipe *pipe, VmdbPollOps *ops,
                                   const char *peerIdentity, VmdbCnxDoneFn done, void *data,
                                   char *cnxPath);
int Vmdb_AddConnection_Secure(VmdbDb *db, VmdbPipe *pipe, VmdbPollOps *ops,
                              const char *peerIdentity, VmdbCnxDoneFn done, void *data,
                              char *cnxPath);
/* Ends the connection at cnxPath ("lastError" -14, its watchers called)
 * and forgets it; the node stays for the caller to unset.  -2 when no
 * connection has that path.  A connection holds a reference on its
 * database until it is removed. */
int VmdbDbRemoveCnx(VmdbDb *db, const char *cnxPath);

/* A poll table over the process poll loop (lib/pollDefault, initialised by
 * the caller), with one reference; Queue is NULL.  NULL when the loop is
 * not initialised. */
VmdbPollOps *VmdbPollOps_CreateDefault(void);

#ifdef __cplusplus
}
#endif

#endif
