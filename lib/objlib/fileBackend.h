/*
 * The file back end ("file", index 1): plain host files, data through the
 * AIO manager.  Its calls into the AIO manager and the file-size limit go
 * through one table so that tests can put faults in them; the default table
 * is the real one.
 */
#ifndef OBJLIB_FILEBACKEND_H
#define OBJLIB_FILEBACKEND_H

#include "aiomgr/aiomgr.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FileBEPlatform {
   AIOMgrError (*openWithRetry)(AIOHandle **handle, const char *path, uint32_t access,
                                FileIOOpenAction action, const char *managerName,
                                uint32_t retries);
   AIOMgrError (*close)(AIOHandle *handle);
   AIOMgrError (*getOpenFlags)(AIOHandle *handle, uint32_t *flags);
   AIOMgrError (*queue)(AIOHandle *handle, const struct iovec *vectors, uint32_t count,
                        bool isWrite, uint64_t offset, uint64_t length, uint32_t tag,
                        AIOMgrCompletion completion, void *clientData);
   AIOMgrError (*ioctl)(AIOHandle *handle, unsigned long request, void *argument,
                        uint32_t tag, AIOMgrCompletion completion, void *clientData);
   bool (*getMaxFileSize)(const char *path, uint64_t *maxFileSize);
} FileBEPlatform;

/* The table in use (never NULL). */
const FileBEPlatform *FileBE_GetPlatform(void);
/* Replaces it; NULL restores the real one. */
void FileBE_SetPlatform(const FileBEPlatform *platform);
/* TRUE while the real table is in use: only then may a caller move a file
 * handle's bytes around the table and answer as it would. */
bool FileBE_UsesRealPlatform(void);

#ifdef __cplusplus
}
#endif

#endif
