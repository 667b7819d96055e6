/*
 * Host-guest file copy: copies host files, symbolic links and directory
 * trees into a running guest and back, and streams one guest file to or from
 * a caller's data function, as one conversation of SHAREFS packets
 * (sharefs.h) with the guest tools' file server.
 *
 * The copy owns no transport.  The caller's send function carries each
 * packet and, after it has returned, calls the reply function once with the
 * outcome; exactly one request is outstanding at a time.  The completion
 * function is called exactly once per copy, after the guest handle is closed
 * and the session destroyed (unless the transport failed with 19).
 *
 * Guest-to-host copies create everything below the destination's directory
 * through directory descriptors without following links, write each file to
 * a temporary beside it that replaces the old file only once complete, and
 * refuse a listing that names one entry twice.
 *
 * Callers: tolvik's Guest module and brennet's guest copy, each over its own
 * transport.
 */
#ifndef HGFILECOPY_HGFILECOPY_H
#define HGFILECOPY_HGFILECOPY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "hgFileCopy/cpName.h"
#include "hgFileCopy/sharefs.h"
#include "core/dynarray.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copy flags. */
#define HGFC_FLAG_NO_UI 0x1u
#define HGFC_FLAG_CLEANUP_ALL 0x2u
#define HGFC_FLAG_CLEANUP_CURRENT 0x4u
#define HGFC_FLAG_REPLACE 0x8u
#define HGFC_FLAG_SKIP 0x10u
#define HGFC_FLAG_WINDOWS_GUEST 0x20u
#define HGFC_FLAG_STREAM 0x40u
#define HGFC_FLAG_SKIP_SYMLINKS 0x80u   /* guest to host: 0x800 files as streams */
#define HGFC_FLAG_LEGACY_PACKETS 0x100u

/* Answers of the replace question. */
#define HGFC_ANSWER_YES 0u
#define HGFC_ANSWER_YES_ALL 1u
#define HGFC_ANSWER_NO 2u
#define HGFC_ANSWER_STOP 3u

#define HGFC_OVERRIDE_DEFAULT_MASK 0x7EF0000u

/* The attributes a caller forces (bit in the comment) or keeps (its keep bit,
 * 0x10000 to 0x80000 for the times, 0x200000 to 0x4000000 for the rest). */
typedef struct HGFileCopyAttrOverride {
   uint32_t mask;
   uint64_t creationTime;      /* 0x1 */
   uint64_t writeTime;         /* 0x2 */
   uint64_t accessTime;        /* 0x4 */
   uint64_t attrChangeTime;    /* 0x8 */
   uint32_t switches;          /* 0x10: 0x1 read-only, 0x2, 0x4, 0x20 flags */
   uint8_t ownerPerms;         /* 0x40 */
   uint8_t groupPerms;         /* 0x80 */
   uint8_t otherPerms;         /* 0x100 */
   uint8_t specialPerms;       /* 0x200 */
   uint32_t userId;            /* 0x400 */
   uint32_t groupId;           /* 0x800 */
} HGFileCopyAttrOverride;

typedef struct HGFileCopySession HGFileCopySession;

/* transportStatus 0: a reply arrived; otherwise none will and the value
 * becomes the copy's status. */
typedef void (*HGFileCopyReplyFunc)(uint32_t transportStatus, HGFileCopySession *session,
                                    const uint8_t *reply, size_t replyLength);
/* Carries one packet (freed once this returns) and later calls replyFunc
 * once; timeout is always SHAREFS_TIMEOUT. */
typedef void (*HGFileCopySendFunc)(const uint8_t *packet, size_t length, void *sendClientData,
                                   HGFileCopyReplyFunc replyFunc, HGFileCopySession *session,
                                   uint32_t timeout);
/* Once per copy: TRUE and 0, or FALSE and the SharefsStatus.  FALSE back
 * from a success undoes it (with flag 0x2). */
typedef bool (*HGFileCopyDoneFunc)(bool success, uint32_t status, void *sendClientData,
                                   void *completionClientData);
/* Room of size bytes (NULL for 0) a send function may fill with the reply
 * it passes to replyFunc: a reply there is taken over, not copied again.
 * Valid until replyFunc is called. */
uint8_t *HGFileCopy_GetReplyBuffer(HGFileCopySession *session, size_t size);
/* Puts the rest of a reply in its room.  The copy runs it exactly once,
 * on the thread that calls replyFunc (in replyFunc or in
 * HGFileCopy_FinishReplyFill), while the thread writing the host file
 * sleeps until it is done. */
typedef void (*HGFileCopyFillFunc)(void *fillData);
typedef struct HGFileCopyRest HGFileCopyRest;
/* Called just before replyFunc with a reply in the reply buffer whose bytes
 * from offset on are not there yet: a handle when the copy takes it so, for
 * a chunk of a guest file on its way to the host file, and runs fill before
 * it reads those bytes or waits for their write (the write waits, beside
 * the copy's next request, for the fill).  NULL, nothing taken, for any
 * other reply: the caller fills it first. */
HGFileCopyRest *HGFileCopy_DeferReplyFill(HGFileCopySession *session, size_t offset,
                                          HGFileCopyFillFunc fill, void *fillData);
/* By the caller of HGFileCopy_DeferReplyFill, once replyFunc has returned
 * or thrown (the session may be gone by then): runs fill unless the copy
 * has, and frees the handle.  fill and its data are not used after. */
void HGFileCopy_FinishReplyFill(HGFileCopyRest *rest);
/* TRUE cancels the copy. */
typedef bool (*HGFileCopyProgressFunc)(int percent, const char *itemName,
                                       void *completionClientData);
typedef void (*HGFileCopyAnswerFunc)(uint32_t answer, void *answerContext);
typedef void (*HGFileCopyQuestionFunc)(const char *displayName, void *completionClientData,
                                       HGFileCopyAnswerFunc answerFunc, void *answerContext);

/* Towards the guest: fill buffer from offset, count 0 at the end.  From the
 * guest: take size bytes at offset; a NULL buffer is the end mark.  A
 * nonzero result fails the copy. */
typedef uint32_t (*HGFileCopyReaderFunc)(uint8_t *buffer, uint32_t size, uint64_t offset,
                                         uint32_t *count, void *clientData);
typedef struct HGFileCopyReader {
   HGFileCopyReaderFunc func;
   void *clientData;
   uint8_t streamWrite;   /* nonzero: write with op 40 */
   uint8_t streamFlag;
} HGFileCopyReader;

void HGFileCopy_SendFile(const char *hostPath, const char *guestPath, HGFileCopySendFunc send,
                         void *sendClientData, HGFileCopyDoneFunc done, void *doneClientData,
                         uint32_t flags);
void HGFileCopy_SendFileEx(const char *hostPath, const char *guestPath,
                           HGFileCopySendFunc send, void *sendClientData,
                           HGFileCopyDoneFunc done, void *doneClientData, uint32_t flags,
                           const HGFileCopyAttrOverride *override);
void HGFileCopy_GetFile(const char *hostPath, const char *guestPath, HGFileCopySendFunc send,
                        void *sendClientData, HGFileCopyDoneFunc done, void *doneClientData,
                        uint32_t flags);
void HGFileCopy_GetFileEx(const char *hostPath, const char *guestPath,
                          HGFileCopySendFunc send, void *sendClientData,
                          HGFileCopyDoneFunc done, void *doneClientData, uint32_t flags,
                          const HGFileCopyAttrOverride *override);
/* hostList: NUL-terminated host paths; guestList: the matching names
 * relative to guestDirectory (a CPName), "/" between components.  0 when
 * started, else the status the copy already ended with. */
uint32_t HGFileCopy_SendFiles(const char *hostList, size_t hostListSize, const char *guestList,
                              size_t guestListSize, const char *guestDirectory,
                              size_t guestDirectorySize, HGFileCopySendFunc send,
                              void *sendClientData, HGFileCopyDoneFunc done,
                              void *doneClientData, uint32_t flags,
                              HGFileCopyProgressFunc progress);
/* guestNames: DynBuf items, each a guest CPName; the copy takes over their
 * data (the caller keeps the array's storage).  stagingDirectory ends
 * with "/". */
void HGFileCopy_GetFiles(const char *stagingDirectory, DynArray *guestNames,
                         HGFileCopySendFunc send, void *sendClientData,
                         HGFileCopyDoneFunc done, void *doneClientData, uint32_t flags,
                         HGFileCopyProgressFunc progress, HGFileCopyQuestionFunc question);
void HGFileCopy_TransferFileUsingReader(const HGFileCopyReader *reader, const char *guestPath,
                                        HGFileCopySendFunc send, void *sendClientData,
                                        HGFileCopyDoneFunc done, void *doneClientData,
                                        uint32_t flags, const HGFileCopyAttrOverride *override,
                                        bool toGuest);

/* The default question: Msg_Question with Yes, Yes to all, No and Stop. */
void HGFileCopyDefaultOverwriteQuestion(const char *displayName, void *completionClientData,
                                        HGFileCopyAnswerFunc answerFunc, void *answerContext);
void HGFileCopyApplyAttrOverride(const HGFileCopyAttrOverride *override, SharefsAttr *attr);

#ifdef __cplusplus
}
#endif

#endif
