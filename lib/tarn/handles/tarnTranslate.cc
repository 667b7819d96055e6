/*
 * The translation tables (tarnTranslate.h).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarn/handles/tarnTranslate.h"
#include "disklib/diskLib.h"
#include "log/log.h"
#include "core/err.h"

namespace {

// Turns the result codes of the libraries beneath the API into TarnErrors, mostly by a linear
// search of a small constant table in each translator. Composite codes are peeled in layers: the
// snapshot translator hands its extra value to the file or disk translator, and the disk
// translator hands shifted bits on to the translators for I/O manager, errno, crypto, key safe and
// network errors. Other routines work on text: they match messages posted by a VM process and
// build a cause line for a failed snapshot. That line draws on the disk library's record of its
// last failure, so it belongs right after the failing call.
struct Pair {
   int64_t from;
   TarnError to;
};

// Scans in table order and returns the first match, so a value listed twice would take its earlier
// row. Values are compared at 64 bits, which lets int results and masked disk codes share one
// search without truncation.
template <size_t N>
TarnError Lookup(const Pair (&table)[N], int64_t value)
{
   for (const Pair &p : table) {
      if (p.from == value) {
         return p.to;
      }
   }
   // A miss looks the same as a row that maps to TARN_E_FAIL, so a caller cannot tell the two
   // apart from the result.
   return TARN_E_FAIL;
}

constexpr int64_t DISKLIB_KIND_MASK = 0xff;

}  // namespace

extern "C" {

// Searches its own table instead of calling Lookup because a miss must give TARN_E_VMDB here. For
// example, -2 lies in the accepted range but has no row and ends as TARN_E_VMDB, while -1 has a
// row and gives TARN_E_FAIL.
TarnError Tarn_TranslateVmdbError(int vmdbResult)
{
   static const Pair table[] = {
      {0, TARN_OK}, {1, TARN_OK}, {2, TARN_OK},
      {-1, TARN_E_FAIL},
      {-6, TARN_E_INVALID_ARG},
      {-7, TARN_E_OUT_OF_MEMORY},
      {-14, TARN_E_VM_NOT_RUNNING},
      {-21, TARN_E_OPERATION_ALREADY_IN_PROGRESS},
      {-31, TARN_E_VM_NOT_RUNNING}, {-32, TARN_E_VM_NOT_RUNNING}, {-33, TARN_E_VM_NOT_RUNNING},
      {-37, TARN_E_FILE_ACCESS_ERROR}, {-38, TARN_E_FILE_ACCESS_ERROR},
      {-39, TARN_E_FILE_ACCESS_ERROR},
      {-41, TARN_E_VM_NOT_RUNNING},
      {-44, TARN_E_FAIL},
      {-45, TARN_E_VM_NOT_RUNNING},
      {-46, TARN_E_CANNOT_POWER_ON_VM},
      {-48, TARN_E_CANCELLED},
      {-51, TARN_E_VM_NOT_RUNNING},
      {-54, TARN_E_NEED_KEY},
      {-55, TARN_E_FILE_NOT_FOUND},
      {-57, TARN_E_FAIL},
      {-58, TARN_E_CANNOT_READ_VM_CONFIG},
      {-62, TARN_E_VM_EXCEEDS_HOST_RESOURCE_LIMIT},
   };
   // The bounds match the lowest and highest rows. A new row outside -62 to 2 is never reached
   // unless these limits are widened with it.
   if (vmdbResult < -62 || vmdbResult > 2) {
      return TARN_E_VMDB;
   }
   for (const Pair &p : table) {
      if (p.from == vmdbResult) {
         return p.to;
      }
   }
   return TARN_E_VMDB;
}

// Codes 0 to 11 all have a row and none of the rows gives TARN_E_FAIL, so that result can only
// mean an unlisted code. Tarn_TranslateSnapshotError depends on this when it replaces TARN_E_FAIL.
TarnError Tarn_TranslateFileIOError(int fileIOResult)
{
   static const Pair table[] = {
      {0, TARN_OK},
      {1, TARN_E_CANCELLED},
      {2, TARN_E_FILE_ERROR},
      {3, TARN_E_FILE_ALREADY_EXISTS},
      {4, TARN_E_FILE_ALREADY_LOCKED},
      {5, TARN_E_HOST_FILE_ERROR_EOF},
      {6, TARN_E_FILE_NOT_FOUND},
      {7, TARN_E_FILE_ACCESS_ERROR},
      {8, TARN_E_FILE_NAME_TOO_LONG},
      {9, TARN_E_FILE_TOO_BIG},
      {10, TARN_E_DISK_FULL},
      {11, TARN_E_DISK_FULL},
   };
   return Lookup(table, fileIOResult);
}

// Looks the number up first, then lets the fileErrors list override the outcome. No number is in
// both lists, so the override only replaces the TARN_E_FAIL of a miss: 5 has no row, is found in
// the list and becomes TARN_E_FILE_ERROR. Zero has no row either and gives TARN_E_FAIL, so call
// this only after a real failure.
TarnError Tarn_TranslateErrno(int error)
{
   static const Pair table[] = {
      {1, TARN_E_FILE_ACCESS_ERROR},    {13, TARN_E_FILE_ACCESS_ERROR},
      {2, TARN_E_FILE_NOT_FOUND},       {19, TARN_E_FILE_NOT_FOUND},
      {3, TARN_E_NO_SUCH_PROCESS},
      {11, TARN_E_OBJECT_IS_BUSY},      {16, TARN_E_OBJECT_IS_BUSY},
      {12, TARN_E_OUT_OF_MEMORY},       {40, TARN_E_OUT_OF_MEMORY},
      {17, TARN_E_FILE_ALREADY_EXISTS},
      {20, TARN_E_NOT_A_DIRECTORY},
      {21, TARN_E_NOT_A_FILE},
      {22, TARN_E_INVALID_ARG},         {90, TARN_E_INVALID_ARG},
      {27, TARN_E_FILE_TOO_BIG},
      {28, TARN_E_DISK_FULL},
      {36, TARN_E_FILE_NAME_TOO_LONG},
      {39, TARN_E_DIRECTORY_NOT_EMPTY},
   };
   // These numbers share one result, so the extra log line with the raw value is what tells them
   // apart.
   static const int fileErrors[] = {5, 23, 24, 30, 31, 105, 110};
   TarnError result = Lookup(table, error);
   for (int e : fileErrors) {
      if (e == error) {
         Log("%s: errno = %d\n", "Tarn_TranslateErrno", error);
         result = TARN_E_FILE_ERROR;
      }
   }
   Log("Castwell operation failed with system error: %s (%d), translated to %ld\n",
       Err_Errno2String(error), error, (long)result);
   return result;
}

// Bits 8 to 15 are skipped and never affect the result, and the detail counts only for types 2 and
// 3. Example: 0x1C0002 has type 2 and detail 0x1C, which is 28, and the errno table turns that
// into TARN_E_DISK_FULL.
TarnError Tarn_TranslateAIOMgrError(uint64_t ioManagerError)
{
   uint64_t detail = ioManagerError >> 16;
   switch (ioManagerError & 0xff) {
   case 0:
   case 1:
      return TARN_OK;
   case 2:
      return Tarn_TranslateErrno((int)detail);
   case 3:
      return Tarn_TranslateFileIOError((int)detail);
   case 6:
      return TARN_E_HOST_DISK_SECTORSIZE;
   case 9:
      return TARN_E_HOST_FILE_ERROR_EOF;
   default:
      return TARN_E_FAIL;
   }
}

// Kinds with a case of their own read the upper bits, not all with the same shift. The rest are
// looked up by kind alone, so their upper bits are ignored. Example: 0x1C000207 is kind 7; shifted
// right by 8 it is 0x1C0002, an I/O manager error with errno 28, and the result is
// TARN_E_DISK_FULL.
TarnError Tarn_TranslateDiskLibError(uint64_t diskLibError)
{
   static const Pair table[] = {
      {0, TARN_OK},
      {3, TARN_OK},
      {1, TARN_E_DISK_INVAL},
      {2, TARN_E_DISK_NOINIT},
      {4, TARN_E_DISK_NOIO},
      {5, TARN_E_DISK_PARTIALCHAIN},
      {6, TARN_E_FILE_READ_ONLY},
      {12, TARN_E_FILE_TOO_BIG},
      {13, TARN_E_DISK_FULL},
      {14, TARN_E_DISK_NEEDSREPAIR},
      {15, TARN_E_DISK_INVALIDDISK},
      {16, TARN_E_FILE_ACCESS_ERROR},
      {38, TARN_E_FILE_ACCESS_ERROR},
      {17, TARN_E_DISK_OUTOFRANGE},
      {18, TARN_E_DISK_CID_MISMATCH},
      {19, TARN_E_DISK_CANTSHRINK},
      {20, TARN_E_HOST_DISK_INVALID_VALUE},
      {21, TARN_E_DISK_PARTMISMATCH},
      {22, TARN_E_DISK_UNSUPPORTEDDISKVERSION},
      {23, TARN_E_DISK_OPENPARENT},
      {24, TARN_E_DISK_NOTSUPPORTED},
      {25, TARN_E_FILE_NOT_FOUND},
      {26, TARN_E_DISK_NEEDKEY},
      {27, TARN_E_DISK_NOKEYOVERRIDE},
      {28, TARN_E_DISK_NOTENCRYPTED},
      {29, TARN_E_DISK_NOKEY},
      {30, TARN_E_DISK_INVALIDPARTITIONTABLE},
      {31, TARN_E_DISK_NOTNORMAL},
      {32, TARN_E_DISK_NOTENCDESC},
      {33, TARN_E_CANCELLED},
      {35, TARN_E_DISK_NEEDDUNFS},
      {37, TARN_E_DISK_RAWTOOBIG},
      {39, TARN_E_FILE_ALREADY_EXISTS},
      {40, TARN_E_DISK_TOOMANYOPENFILES},
      {41, TARN_E_DISK_TOOMANYREDO},
      {42, TARN_E_DISK_RAWTOOSMALL},
      {43, TARN_E_DISK_INVALIDCHAIN},
      {61, TARN_E_DISK_ENCODING},
      {63, TARN_E_DISK_NODEVICE},
      {64, TARN_E_DISK_UNSUPPORTEDDEVICE},
      {67, TARN_E_DISK_CAPACITY_MISMATCH},
      {68, TARN_E_DISK_PARENT_NOTALLOWED},
      {69, TARN_E_DISK_ATTACH_ROOTLINK},
      {71, TARN_E_OBJECT_IS_BUSY},
   };
   uint64_t sub = diskLibError >> 8;
   switch ((int64_t)(diskLibError & DISKLIB_KIND_MASK)) {
   case 7:
      return Tarn_TranslateAIOMgrError(sub);
   case 8:
      // The file code sits in the four bits from bit 12, not directly above the kind, so sub
      // cannot be used here. Example: 0x6008 gives (0x6008 >> 12) & 0xf = 6,
      // TARN_E_FILE_NOT_FOUND.
      return Tarn_TranslateFileIOError((int)((diskLibError >> 12) & 0xf));
   case 9:
      // The errno starts at bit 16: 0x000D0009 gives 13, TARN_E_FILE_ACCESS_ERROR.
      return Tarn_TranslateErrno((int)(diskLibError >> 16));
   case 10:
      return Tarn_TranslateCryptoError((int)sub);
   case 11:
      return Tarn_TranslateKeySafeError((int)sub);
   case 34:
      return Tarn_TranslateNbdError((int)sub);
   case 44:
      return Tarn_TranslateDiskLibExtError(sub);
   case 62:
      // The sub-code is itself returned as the TarnError, without a table.
      return (TarnError)sub;
   case 72:
      // Example: 0x148 is kind 72 (0x48) with sub-code 1, TARN_E_SNAPSHOT_MAXSNAPSHOTS. Sub-codes
      // from 2 up all end as TARN_E_SNAPSHOT_INVAL.
      return sub == 0   ? (TarnError)TARN_E_SNAPSHOT_HIERARCHY_TOODEEP
             : sub == 1 ? (TarnError)TARN_E_SNAPSHOT_MAXSNAPSHOTS
                        : (TarnError)TARN_E_SNAPSHOT_INVAL;
   default:
      return Lookup(table, (int64_t)(diskLibError & DISKLIB_KIND_MASK));
   }
}

TarnError Tarn_TranslateDiskLibExtError(uint64_t subCode)
{
   /* 16044-16051 have no row of their own in the error table. */
   static const Pair table[] = {
      {0, TARN_OK},
      {1, 16044},
      {2, 16046},
      {3, 16045},
      {4, TARN_E_OUT_OF_MEMORY},
      {5, 16048},
      {6, TARN_E_INVALID_ARG},
      {7, 16049},
      {8, 16050},
      {9, 16051},
      {10, TARN_E_FILE_ACCESS_ERROR},
   };
   // The bound is tested on the unsigned value, so a huge sub-code cannot reach the search as a
   // negative number. A row added for 11 or above needs the bound raised with it.
   return subCode > 10 ? (TarnError)TARN_E_FAIL : Lookup(table, (int64_t)subCode);
}

// The codes in the switch stay out of the table because they also log the raw number, which is
// what separates 14, 16 and 17 once they share TARN_E_FILE_ERROR.
TarnError Tarn_TranslateNbdError(int nbdError)
{
   static const Pair table[] = {
      {0, TARN_OK},
      {2, TARN_E_INVALID_ARG},
      {5, TARN_E_INVALID_ARG},
      {3, TARN_E_OUT_OF_MEMORY},
      {6, TARN_E_HOST_NETBLKDEV_HANDSHAKE},
      {7, TARN_E_HOST_SOCKET_CREATION_ERROR},
      {8, TARN_E_HOST_SERVER_NOT_FOUND},
      {9, TARN_E_HOST_NETWORK_CONN_REFUSED},
      {10, TARN_E_HOST_TCP_SOCKET_ERROR},
      {11, TARN_E_HOST_TCP_SOCKET_ERROR},
      {12, TARN_E_HOST_TCP_CONN_LOST},
      {13, TARN_E_HOST_NBD_HASHFILE_VOLUME},
      {15, TARN_E_HOST_NBD_HASHFILE_INIT},
   };
   switch (nbdError) {
   case 14:
   case 16:
   case 17:
      Log("%s: received Nbd Error %d\n", "Tarn_TranslateNbdError", nbdError);
      return TARN_E_FILE_ERROR;
   case 21:
      Log("%s: received Nbd Error %d\n", "Tarn_TranslateNbdError", nbdError);
      return TARN_E_HOST_SERVER_SHUTDOWN;
   default:
      return Lookup(table, nbdError);
   }
}

// Also reached through disk library kind 11: 0x30B carries sub-code 3 and ends as
// TARN_E_CRYPTO_NEED_PASSWORD. Code 8 returns before the search because it is logged, so it has no
// row.
TarnError Tarn_TranslateKeySafeError(int keySafeError)
{
   static const Pair table[] = {
      {0, TARN_OK},
      {1, TARN_E_OUT_OF_MEMORY},
      {2, TARN_E_CRYPTO_ERROR},
      {5, TARN_E_CRYPTO_ERROR},
      {3, TARN_E_CRYPTO_NEED_PASSWORD},
      {4, TARN_E_CRYPTO_BAD_FORMAT},
      {6, TARN_E_CRYPTO_LOCKED},
      {7, TARN_E_CRYPTO_EMPTY},
      {9, TARN_E_CRYPTO_KEYSAFE_LOCATOR},
      {10, TARN_E_INVALID_ARG},
   };
   if (keySafeError == 8) {
      Log("%s: key safe error = %d\n", "Tarn_TranslateKeySafeError", keySafeError);
      return TARN_E_FILE_ERROR;
   }
   return Lookup(table, keySafeError);
}

// Code 9 has a row that gives TARN_E_FAIL, the same result as an unlisted code. When it arrives
// inside a snapshot's disk error, as 0x90A, that result is replaced by TARN_E_SNAPSHOT_DISKLIB.
TarnError Tarn_TranslateCryptoError(int cryptoError)
{
   static const Pair table[] = {
      {0, TARN_OK},
      {1, TARN_E_GUEST_USER_PERMISSIONS},
      {2, TARN_E_CRYPTO_UNKNOWN_ALGORITHM},
      {3, TARN_E_CRYPTO_BAD_BUFFER_SIZE},
      {4, TARN_E_CRYPTO_INVALID_OPERATION},
      {5, TARN_E_OUT_OF_MEMORY},
      {6, TARN_E_CRYPTO_NEED_PASSWORD},
      {7, TARN_E_CRYPTO_BAD_PASSWORD},
      {9, TARN_E_FAIL},
      {10, TARN_E_CRYPTO_NOT_IN_DICTIONARY},
      {11, TARN_E_CRYPTO_NO_CRYPTO},
   };
   if (cryptoError == 8) {
      Log("%s: crypto error = %d\n", "Tarn_TranslateCryptoError", cryptoError);
      return TARN_E_FILE_ERROR;
   }
   return Lookup(table, cryptoError);
}

// The extra value is read only for errors 3 (a file I/O code) and 5 (a disk library error). For
// these two a TARN_E_FAIL from the inner translator is replaced, so the caller still learns which
// layer failed. Both return before the search and so have no row.
TarnError Tarn_TranslateSnapshotError(int snapshotError, int extra)
{
   static const Pair table[] = {
      {0, TARN_OK},
      {1, TARN_E_SNAPSHOT_INVAL},
      {2, TARN_E_OUT_OF_MEMORY},
      {4, TARN_E_SNAPSHOT_DUMPER},
      {6, TARN_E_CANNOT_READ_VM_CONFIG},
      {7, TARN_E_FILE_NOT_FOUND},
      {17, TARN_E_FILE_NOT_FOUND},
      {8, TARN_E_SNAPSHOT_EXISTS},
      {9, TARN_E_SNAPSHOT_VERSION},
      {10, TARN_E_SNAPSHOT_NOPERM},
      {11, TARN_E_SNAPSHOT_CONFIG},
      {12, TARN_E_SNAPSHOT_NOCHANGE},
      {13, TARN_E_SNAPSHOT_CHECKPOINT},
      {14, TARN_E_SNAPSHOT_LOCKED},
      {15, TARN_E_SNAPSHOT_INCONSISTENT},
      {16, TARN_E_SNAPSHOT_NAMETOOLONG},
      {18, TARN_E_SNAPSHOT_TARNFILE},
      {19, TARN_E_TEMPLATE_VM},
      {20, TARN_E_SNAPSHOT_DISKLOCKED},
      {21, TARN_E_SNAPSHOT_DUPLICATEDDISK},
      {24, TARN_E_SNAPSHOT_MEMORY_ON_INDEPENDENT_DISK},
      {25, TARN_E_DISK_FULL},
      {26, TARN_E_SNAPSHOT_MAXSNAPSHOTS},
      {27, TARN_E_SNAPSHOT_MIN_FREE_SPACE},
      {28, TARN_E_SNAPSHOT_NOTFOUND},
      {29, TARN_E_SNAPSHOT_QUIESCING_ERROR},
      {32, TARN_E_SNAPSHOT_QUIESCING_UNAVAILABLE},
   };
   if (snapshotError == 3) {
      TarnError err = Tarn_TranslateFileIOError(extra);
      if (err == TARN_E_FAIL) {
         Log("%s: file IO error = %d\n", "Tarn_TranslateSnapshotError", extra);
         err = TARN_E_FILE_ERROR;
      }
      return err;
   }
   if (snapshotError == 5) {
      // The step through uint32_t stops sign extension. An extra value with its top bit set would
      // otherwise fill the upper 32 bits with ones and change the sub-code.
      TarnError err = Tarn_TranslateDiskLibError((uint64_t)(uint32_t)extra);
      return err == TARN_E_FAIL ? (TarnError)TARN_E_SNAPSHOT_DISKLIB : err;
   }
   return Lookup(table, snapshotError);
}

// Takes the disk library's ready-made line when there is one, and builds a line only for error 5
// with the general TARN_E_SNAPSHOT_DISKLIB. A disk error that has a code of its own and no ready
// line gives NULL, and so does a failed allocation.
char *Tarn_SnapshotErrorCauseLine(int snapshotError, int extra)
{
   /* 6: a dictionary's write, which fails on a refused name too. */
   if (snapshotError != 3 && snapshotError != 5 && snapshotError != 6) {
      return nullptr;
   }
   char *line = DiskLib_GetLastFailedCauseLine();
   // The translation is tested last, so it runs only for error 5 without a line. Only then is
   // extra a disk library error, and translating can write to the log.
   if (line != nullptr || snapshotError != 5 ||
       Tarn_TranslateSnapshotError(snapshotError, extra) != TARN_E_SNAPSHOT_DISKLIB) {
      return line;
   }
   /* "Disk error" alone drops what the disk library said. */
   const char *text = DiskLib_Err2String((DiskLibError)(uint32_t)extra);
   char *path = DiskLib_GetLastFailedPath();
   // Counts the path, two bytes for the separator, the text and the terminator: a 6-character path
   // and a 10-character text need 6 + 2 + 10 + 1 = 19 bytes.
   size_t size = (path != nullptr ? strlen(path) + 2 : 0) + strlen(text) + 1;
   line = static_cast<char *>(malloc(size));
   if (line != nullptr) {
      snprintf(line, size, "%s%s%s", path != nullptr ? path : "", path != nullptr ? ": " : "",
               text);
   }
   // The path belongs to this function and is freed even when malloc failed; free accepts NULL.
   free(path);
   return line;
}

TarnError Tarn_TranslateSharefsError(int sharefsStatus)
{
   static const Pair table[] = {
      {0, TARN_OK},
      {1, TARN_E_FILE_NOT_FOUND},
      {4, TARN_E_FILE_ALREADY_EXISTS},
      {8, TARN_E_FILE_ACCESS_ERROR},
      {11, TARN_E_FILE_ACCESS_ERROR},
      {9, TARN_E_FILE_NAME_INVALID},
      {12, TARN_E_DISK_FULL},
      {13, TARN_E_NOT_SUPPORTED},
      {14, TARN_E_FILE_NAME_TOO_LONG},
   };
   if (sharefsStatus == 5 || sharefsStatus == 6) {
      Log("%s: sharefs error = %d\n", "Tarn_TranslateSharefsError", sharefsStatus);
      return TARN_E_FILE_ERROR;
   }
   return Lookup(table, sharefsStatus);
}

// There is no TARN_E_FAIL here: every result other than 0, 2 and 4 counts as a failure to connect.
TarnError Tarn_TranslateCnxError(int cnxResult)
{
   switch (cnxResult) {
   case 0:
      return TARN_OK;
   case 2:
      return TARN_E_HOST_TCP_SOCKET_ERROR;
   case 4:
      return TARN_E_HOST_USER_PERMISSIONS;
   default:
      return TARN_E_CANNOT_CONNECT_TO_VM;
   }
}

// TARN_OK does not promise a name. With fewer than two quotes, or nothing between them, the call
// succeeds and *fileName is NULL. It is cleared before the search, so it is NULL after a failed
// allocation too.
TarnError Tarn_GetFileNameFromMsgPostError(const char *messageText, char **fileName)
{
   if (messageText == nullptr || fileName == nullptr) {
      Log("%s: TARN_E_INVALID_ARG\n", "Tarn_GetFileNameFromMsgPostError");
      return TARN_E_INVALID_ARG;
   }
   *fileName = nullptr;
   const char *open = strchr(messageText, '\'');
   const char *close = open != nullptr ? strchr(open + 1, '\'') : nullptr;
   if (close == nullptr || close == open + 1) {
      return TARN_OK;
   }
   // For 'a.vmdk' the quotes are 7 characters apart, so length is 6 and 7 bytes are allocated to
   // hold the terminator.
   size_t length = (size_t)(close - open - 1);
   char *name = static_cast<char *>(TarnMsgAlloc(length + 1));
   if (name == nullptr) {
      Log("%s: TARN_E_OUT_OF_MEMORY\n", "Tarn_GetFileNameFromMsgPostError");
      return TARN_E_OUT_OF_MEMORY;
   }
   memcpy(name, open + 1, length);
   name[length] = '\0';
   *fileName = name;
   return TARN_OK;
}

// Tries fixed texts in order and stops at the first hit, so the order sets the priority when a
// message contains several. Matching is case-sensitive and needs the exact wording. *fileName is
// written only for the two texts that ask for a name, so the caller should set it to NULL
// beforehand.
bool Tarn_TranslateMsgPostError(const char *messageText, TarnError *error, char **fileName)
{
   if (messageText == nullptr || error == nullptr) {
      return false;
   }
   auto has = [&](const char *text) { return strstr(messageText, text) != nullptr; };
   auto hit = [&](TarnError code, bool withName) {
      *error = code;
      // The result of the name search is dropped: a message without a quoted name still counts as
      // translated.
      if (withName && fileName != nullptr) {
         Tarn_GetFileNameFromMsgPostError(messageText, fileName);
      }
      return true;
   };
   if (has("The configuration file does not specify a guest operating system.")) {
      return hit(TARN_E_NO_GUEST_OS_INSTALLED, false);
   }
   if (has("Not enough physical memory is available to power on this virtual machine.")) {
      return hit(TARN_E_VM_INSUFFICIENT_HOST_MEMORY, false);
   }
   // A provisional code: a later text replaces it, and if none matches, the function returns false
   // with *error left at TARN_E_DISK_FULL.
   if (has("No free data blocks.")) {
      *error = TARN_E_DISK_FULL;   /* and the search goes on */
   }
   if (has("This virtual machine is configured to run with 2 CPUs, but the host only has 1 CPU")) {
      return hit(TARN_E_VM_NOT_ENOUGH_CPUS, false);
   }
   if (has("cannot find the virtual disk")) {
      return hit(TARN_E_FILE_NOT_FOUND, true);
   }
   // Comes before the failed-lock text below, so a message with both gets the same code but no
   // file name.
   if (has("Device or resource busy")) {
      return hit(TARN_E_FILE_ALREADY_LOCKED, false);
   }
   if (has("Reason: Failed to lock the file")) {
      return hit(TARN_E_FILE_ALREADY_LOCKED, true);
   }
   if (has("Cannot power on virtual machine: Too many virtual machines.")) {
      return hit(TARN_E_TOO_MANY_VMS, false);
   }
   if (has("Busy") && has("Failed to initialize swap file")) {
      return hit(TARN_E_FILE_ALREADY_LOCKED, false);
   }
   if (has("No space left on device")) {
      return hit(TARN_E_DISK_FULL, false);
   }
   if (has("Out of memory")) {
      return hit(TARN_E_VM_INSUFFICIENT_HOST_MEMORY, false);
   }
   if (has("Lock was not free")) {
      return hit(TARN_E_FILE_ALREADY_LOCKED, false);
   }
   Log("%s: No translation found for error message \"%s\".\n", "Tarn_TranslateMsgPostError",
       messageText);
   return false;
}

}  // extern "C"
