/*
 * Failures of the libraries under the Tarn API as TarnErrors: fixed tables
 * from each library's own code space onto TARN_E_* codes.  Every input a
 * table does not list gives TARN_E_FAIL.  The translators are pure but for
 * the log lines some inputs write.
 */
#ifndef CASTWELL_TARNTRANSLATE_H
#define CASTWELL_TARNTRANSLATE_H

#include <stdbool.h>
#include <stdint.h>

#include "tarnMsg/tarnShared.h"

#ifdef __cplusplus
extern "C" {
#endif

TarnError Tarn_TranslateVmdbError(int vmdbResult);
TarnError Tarn_TranslateFileIOError(int fileIOResult);
TarnError Tarn_TranslateErrno(int error);
/* Type in the low byte, detail from bit 16. */
TarnError Tarn_TranslateAIOMgrError(uint64_t ioManagerError);
/* Kind in the low byte, sub-code from bit 8. */
TarnError Tarn_TranslateDiskLibError(uint64_t diskLibError);
TarnError Tarn_TranslateDiskLibExtError(uint64_t subCode);
TarnError Tarn_TranslateNbdError(int nbdError);
TarnError Tarn_TranslateKeySafeError(int keySafeError);
TarnError Tarn_TranslateCryptoError(int cryptoError);
TarnError Tarn_TranslateSnapshotError(int snapshotError, int extra);
/* The line a caller shows under a snapshot library failure to say which
 * file and why (a new string), or NULL: the disk library's cause for a disk
 * or file error, else, for a disk error that translates to no error of its
 * own ("Disk error"), the disk library's text and the file it concerns. */
char *Tarn_SnapshotErrorCauseLine(int snapshotError, int extra);
TarnError Tarn_TranslateSharefsError(int sharefsStatus);
TarnError Tarn_TranslateCnxError(int cnxResult);
/* A message the VM process posted: true and *error set when a known text is
 * in it; the file name it names (a new string) when asked for and found. */
bool Tarn_TranslateMsgPostError(const char *messageText, TarnError *error, char **fileName);
/* The text between the first two single quotes, a new string, or NULL. */
TarnError Tarn_GetFileNameFromMsgPostError(const char *messageText, char **fileName);

#ifdef __cplusplus
}
#endif

#endif
