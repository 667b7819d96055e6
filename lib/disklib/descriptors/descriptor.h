/*
 * The disk descriptor: the text that describes one link of a disk chain,
 * as a file of its own, as an area inside a hosted sparse extent, or as the
 * body of an encrypted package.  This header holds the line readers, the
 * parser and the two layouts in which it is composed; the in-memory record
 * is in descriptorRecord.h.
 *
 * The text, line by line (lines end in "\n", "\r" or "\r\n"; a NUL ends the
 * text; a line longer than 8,192 characters comes out as lines of at most
 * 8,192):
 *
 *   "#..."                    a comment (only when "#" is the first byte)
 *   blank or empty            skipped
 *   ACCESS SIZE KIND [TEXT]   an extent: ACCESS is RDONLY, RW or NOACCESS,
 *                             SIZE decimal sectors, KIND a keyword below,
 *                             TEXT the rest with leading blanks and tabs
 *                             skipped (any case for ACCESS and KIND)
 *   KEY = VALUE               a header key or a "ddb." disk-database entry;
 *                             blanks and tabs round KEY and VALUE go, a
 *                             VALUE in '...' or "..." runs to the last such
 *                             quote of the line, no escapes
 *
 * Composed, an existing descriptor (DescriptorComposeNormal) is, byte for
 * byte:
 *
 *   "# Disk DescriptorFile\n"
 *   "version=%d\n"
 *   ["encoding=\"%s\"\n"]            only when the encoding came in the header
 *   "CID=%08x\n" "parentCID=%08x\n"
 *   "createType=\"%s\"\n"
 *   ["keyID=%08x\n"]                 when not 0
 *   ["encryptionKeys=\"%s\"\n"]      with a data key safe
 *   "parentFileNameHint=\"%s\"\n" or "\n" alone without a hint
 *   "# Extent description\n"
 *   "%s %lu %s %s\n" per extent      access, size, kind, text ("" for a ZERO
 *                                    extent without text)
 *   ["\n# Change Tracking File\nchangeTrackPath=\"%s\"\n"]
 *   "\n# The Disk Data Base \n#DDB\n\n"
 *   "ddb.%s = \"%s\"\n" per entry    in the database's (byte) order; the
 *                                    key "encoding" names the encoding
 *                                    unless the header line does
 *
 * A new link's first text (DescriptorComposeNewLink) is:
 *
 *   "# Disk Descriptor file\n" "version=%d\n" ["encoding=\"%s\"\n"]
 *   "createType=\"%s\"\n" [encryption lines] "# Extent description\n"
 *   "%s %lu %s" per extent           access, size, the extent's own line
 *                                    text (which ends in "\n")
 *   ["\n# Change Tracking File\nchangeTrackPath=\"%s\"\n"]
 *   "\n# The Disk Data Base \n#DDB\n\n" ["ddb.encoding = \"%s\"\n"]
 *
 * Strings in memory are UTF-8; the text is in the descriptor's encoding.
 */
#ifndef DISKLIB_DESCRIPTOR_H
#define DISKLIB_DESCRIPTOR_H

#include <stdbool.h>
#include <stdint.h>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "disklib/diskLib.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "file/fileIO.h"
#include "datastruct/kvdb.h"
#include "objlib/objlib.h"
#include "core/dynbuf.h"
#include "unicode/unicodeTypes.h"
#include "disklib/nas/descriptorRecord.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Line reader states. */
#define DESC_LINE_ERROR 0
#define DESC_LINE_END 1
#define DESC_LINE_MORE 2

#define DESC_MAX_LINE 8192u
#define DESC_READ_BUFFER 16384u

typedef struct DescriptorLineReader DescriptorLineReader;

/* A reader over the descriptor's object handle from the byte offset; with a
 * non-zero offset at most size bytes are read. */
DescriptorLineReader *DescriptorAllocGetLine(Descriptor *desc, uint64_t offset, uint64_t size);
/* The same reader over the whole file, its first read short: for a look at
 * the first lines only (the lines read are the same). */
DescriptorLineReader *DescriptorAllocPeekLine(Descriptor *desc);
void DescriptorFreeGetLine(DescriptorLineReader *reader);
/* 2 and a line (caller frees), or the end state (1 end, 0 error) and NULL;
 * reader is a DescriptorLineReader. */
int DescriptorGetLine(void *reader, char **line);
/* The same over NUL-terminated text in memory; the cursor advances. */
int DescriptorBufferGetLine(const char **cursor, char **line);
/* DescriptorBufferGetLine in the parser's form; reader is a const char **. */
int DescriptorBufferGetLineFunc(void *reader, char **line);

/* A line source for the parser. */
typedef int (*DescriptorGetLineFunc)(void *reader, char **line);

/*
 * Parses every line into desc (allocated zeroed by the caller, who frees it
 * with DescriptorFree whatever the result) and runs the end-of-text steps.
 */
DiskLibError DescriptorOpenGetLine(DescriptorGetLineFunc getLine, void *reader,
                                   Descriptor *desc, uint32_t openFlags,
                                   KeySafeUserRing *userRing, DiskLibKeyRing *dataKeyList);

/* Whether the text (up to length bytes or a NUL) would open as a descriptor
 * (DescriptorOpenGetLine over it, NOIO, without keys): every line parsed
 * and checked, the disk database not kept. */
bool DescriptorTextParses(const char *text, size_t length);

/* The text between the first and the last double quote of an extent text. */
DiskLibError DescriptorExtractExtentName(const char *text, char **name);

/* The host setting that lets a disk open a regular-file extent lying
 * outside its descriptor's folder (off by default). */
#define DESCRIPTOR_OUTSIDE_EXTENTS_SETTING "diskLib.allowExtentsOutsideFolder"

/* Whether full (a file a disk names) lies outside the folder of the
 * descriptor at descriptorPath once every link is resolved (a folder below
 * it counts as inside); true when either cannot be resolved. */
bool DescriptorIsOutsideFolder(const char *descriptorPath, const char *full);

/* Whether the host setting above is on. */
bool DescriptorOutsideExtentsAllowed(void);

/* Refuses (INVALIDDISK, with the last failed cause) a FIFO, a socket or,
 * unless allowDevice, a character device at path, judged on a descriptor
 * opened without blocking; a missing file passes.  what names the file in
 * the refusal ("descriptor", "extent"). */
DiskLibError DescriptorCheckOpenable(const char *path, bool allowDevice, const char *what);

/* Refuses (PERMISSIONS, with the last failed cause naming the setting) a
 * regular-file extent outside its descriptor's folder unless the host
 * setting allows it. */
DiskLibError DescriptorCheckExtentPlace(const char *descriptorPath, const char *full);

/* The full name of the first extent of d that lies outside its folder
 * (heap, the caller frees), or NULL when there is none. */
char *DescriptorFindOutsideExtent(const Descriptor *d);

/* Appends the full text of desc to buf. */
DiskLibError DescriptorComposeNormal(Descriptor *desc, DynBuf *buf);

/* The inputs of a new link's first text. */
typedef struct DescriptorNewLinkExtent {
   uint32_t access;
   uint64_t size;
   const char *lineText;        /* the extent's own line, ending in "\n" */
} DescriptorNewLinkExtent;

typedef struct DescriptorNewLink {
   const char *name;            /* for log lines */
   DiskLibCreateType createType;
   StringEncoding encoding;     /* an unsupported one means the process's */
   bool encodingInHeader;
   bool hasDataKey;
   bool objectStore;
   uint32_t descriptorObjType;  /* 2 gives version 7 */
   const char *changeTrackPath;
   const char *encryptionLines; /* "keyID=...\nencryptionKeys=...\n" or NULL */
   uint32_t numExtents;
   const DescriptorNewLinkExtent *extents;
} DescriptorNewLink;

/* Appends a new link's first text to buf; *encoding gets the one used. */
DiskLibError DescriptorComposeNewLink(const DescriptorNewLink *link, DynBuf *buf,
                                      StringEncoding *encoding);

/* ---- write-back (descriptorWrite.cc) ---- */

typedef struct DiskExtent DiskExtent;

#define DESC_PACKAGE_HEADER_SIZE 24u

/* Writes a changed descriptor back (nothing when unchanged) through the
 * first extent for the legacy images; clears the changed flag. */
DiskLibError DescriptorWriteInt(Descriptor *desc, DiskExtent *firstExtent, bool create,
                                bool checkUpToDate);
/* DescriptorWriteInt with the up-to-date check and no create. */
DiskLibError DescriptorWrite(Descriptor *desc, DiskExtent *firstExtent);
/* DescriptorWrite, but an embedded area is made durable over its own range
 * alone instead of by a sync of its whole file: for a change that must be
 * stable before the writes that follow it, not after the ones before. */
DiskLibError DescriptorWriteAreaAlone(Descriptor *desc, DiskExtent *firstExtent);
/* The version the text is written with, into desc->version. */
DiskLibError DescriptorUpdateVersion(Descriptor *desc);
/* Puts text in place: into the embedded area (size not 0), in place under
 * directWrite, else through a temporary and a rename.  Unless the caller
 * holds the file's lock (holdsLock), the writer takes it for the write,
 * retrying every 300 ms while another process has it.  A file the caller
 * has made itself (ownName, or made here by create) is written only while
 * a regular file stands at path: a link or special file is refused. */
DiskLibError DescriptorWriteFromBuffer(const char *path, uint64_t embeddedOffset,
                                       uint64_t embeddedSize, bool checkUpToDate,
                                       const char *text, size_t length, bool create,
                                       bool directWrite, bool holdsLock, bool ownName);
/* The first text of a descriptor the create has just made and writes again,
 * durably, before it returns: written in place (into the embedded area when
 * its size is not 0) with no sync of its own, a link or special file at
 * path refused. */
DiskLibError DescriptorWriteFirst(const char *path, uint64_t embeddedOffset,
                                  uint64_t embeddedSize, const char *text, size_t length);
DiskLibError DescriptorDirectWrite(const char *path, const char *text, size_t length,
                                   FileIODescriptor *fd);
/* The package's item 1 for desc. */
void DescriptorPackageHeader(const Descriptor *desc, uint8_t header[DESC_PACKAGE_HEADER_SIZE]);
DiskLibError DescriptorGetKeyFromKeySafe(KeySafe *safe, CryptoKey **key);
/* A new package (free) of text sealed by the unlocked safe's key. */
DiskLibError DescriptorAssembleEncrypted(const char *text, size_t length,
                                         const uint8_t header[DESC_PACKAGE_HEADER_SIZE],
                                         KeySafe *safe, uint8_t **package,
                                         size_t *packageLength);
/* Items 2 and 3 of a package: the key safe (locked) and the sealed text,
 * each only when asked for.  NEEDSREPAIR, without a log line, when item 1
 * is not 24 bytes: then it is no package. */
DiskLibError DescriptorReadEncDescFromBuf(const uint8_t *buf, size_t size, KeySafe **safe,
                                          uint8_t **text, size_t *textLength);
DiskLibError DescriptorReadEncDescFromObj(ObjLibHandle handle, uint64_t offset, uint64_t size,
                                          KeySafe **safe, uint8_t **text, size_t *textLength);
/* A copy without key safes or lock; its DDB leaves out "KMFilters",
 * "sidecars", "iofilters" and the "fcd.snap." / "fcd.running.point" keys. */
DiskLibError DescriptorCopyDDB(const Descriptor *desc, Descriptor **copy);
/* Whether the first legacy object-store name among the extents has a newer
 * form. */
bool DescriptorNeedsUriUpdate(const Descriptor *desc);
/* Moving a descriptor is a service of another storage: NOTSUPPORTED. */
DiskLibError DescriptorMove(void);
/* Tests: called between the NUL-ended write and the truncate of an
 * in-place write (NULL: none). */
void DescriptorTestSetDirectWriteHook(void (*hook)(const char *path));
/* Tests: called each time the writer finds the file locked, before its
 * 300 ms wait (NULL: none). */
void DescriptorTestSetLockedHook(void (*hook)(const char *path, uint32_t retriesLeft));

/* ---- opening (descriptorOpen.cc) ---- */

/*
 * Recognises and reads the link at params->path; with firstExtent (always
 * for the image kinds) its extents are opened too.  dataKeys is the chain's
 * shared data-key list (or NULL); the user's ring is params->keyRing.
 * Nothing is returned on failure.
 */
DiskLibError DescriptorOpen(const DiskLibOpenParams *params, Descriptor **desc,
                            DiskLibKeyRing *dataKeys, DiskExtent **firstExtent);
DiskLibError DescriptorOpenExtents(Descriptor *desc, uint32_t openFlags,
                                   DiskExtent **firstExtent);
/* Opens the extent lines from line `from` on (lines added to an open link)
 * behind the open extents of its list, which must hold the lines before
 * it; on failure the list is as it was. */
DiskLibError DescriptorOpenAddedExtents(Descriptor *desc, uint32_t openFlags, int32_t from,
                                        DiskExtent *firstExtent);
/* Opens the descriptor file into desc->lockFile, with the file lock when
 * the flags ask for one (OPEN_LOCK, exclusive unless OPEN_RDONLY); it is
 * held until DescriptorFree.  Nothing when desc already holds it. */
DiskLibError DescriptorLock(Descriptor *desc, uint32_t openFlags);
DiskLibError DescriptorOpenLegacyCow(Descriptor *desc, uint32_t openFlags,
                                     DiskExtent **firstExtent);
/* A VHDX or VHD image (kinds VHDX, VPCSPARSE, VPCFLAT) as one extent of its
 * format. */
DiskLibError DescriptorOpenImage(Descriptor *desc, uint32_t openFlags, DiskExtent **firstExtent);
/* Parallels 2.x images and 3.x bundle storages (kinds 13, 14, 15). */
DiskLibError DescriptorOpenParallels(Descriptor *desc, uint32_t openFlags,
                                     DiskExtent **firstExtent);
/* Closes every extent of the list through its Close; the last failure. */
DiskLibError DescriptorCloseExtents(DiskExtent *firstExtent);
/* The extent operations table of an extent kind; NULL for the foreign
 * formats no reader exists for here. */
const struct ExtentInterface *DescriptorExtentTable(uint32_t kind);

/* Releases everything desc holds, then desc; NULL is allowed. */
void DescriptorFree(Descriptor *desc);

#ifdef __cplusplus
}
#endif

#endif
