/*
 * brennet: drives one host through the Tarn API.  The entry (brennet.cc)
 * reads the global options, prompts for missing credentials, connects and
 * hands a BrennetContext to the command dispatcher (brennetCommands.cc),
 * whose output lines, error text and status it prints.
 *
 * Secrets (host password and user, guest credentials, the VM password)
 * are copies owned by the program; the argument strings they came from are
 * overwritten with zero bytes, and every copy is wiped before it is freed.
 */
#ifndef BRENNET_BRENNET_H
#define BRENNET_BRENNET_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "tarn/host/tarnHost.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BrennetContext {
   TarnHandle host;
   int32_t argc;
   char **argv;
   TarnHandle object;
   int32_t objectType;
   int32_t vmFeatures;
   char *guestUser;
   char *guestPassword;
   char *vmPassword;
   char *errorText;
   int32_t outputCount;
   char **outputLines;
   uint8_t guestObjectExists;
   uint8_t exitCodeValid;
   int32_t guestExitCode;
   uint8_t ownStatusSet;
   int32_t ownStatus;
   int32_t hostType;
} BrennetContext;

/* BrennetOpenObject's requirements. */
#define BRENNET_REQ_POWERED_ON   1
#define BRENNET_REQ_TOOLS        2
#define BRENNET_REQ_GUEST_LOGIN  4
#define BRENNET_REQ_INTERACTIVE  8
#define BRENNET_REQ_TRY_LOGIN    16

/* The usage's groups of commands, in the order it prints them. */
typedef enum BrennetUsageGroup {
   BRENNET_USAGE_NONE,
   BRENNET_USAGE_POWER,
   BRENNET_USAGE_SNAPSHOT,
   BRENNET_USAGE_GUEST,
   BRENNET_USAGE_GENERAL,
} BrennetUsageGroup;

/* A command's row in the usage: the parameter beside the word, the
 * description and the further parameter lines (texts as Msg_Format takes
 * them). */
typedef struct BrennetUsage {
   BrennetUsageGroup group;
   const char *firstParameter;     /* NULL: the tqx path text */
   const char *description;
   const char *further[6];         /* ends with NULL */
} BrennetUsage;

/* The word and usage of the command table's index'th row (the rows of a
 * group in the usage's order); NULL past the last row. */
const char *BrennetCommandUsage(size_t index, const BrennetUsage **usage);

/* The program's entry: the exit status. */
int BrennetMain(int argc, char **argv);
void BrennetPrintUsage(void);
void BrennetFprintMessage(FILE *stream, const char *format, ...);
/* One value typed by the user, or NULL (end of input). */
char *BrennetPrompt(const char *prompt, bool echo);
void BrennetWipeString(char *string);
void BrennetWipeAndFree(char *string);

TarnError BrennetRunCommand(BrennetContext *context);
TarnError BrennetOpenObject(BrennetContext *context, uint32_t openFlags, uint32_t requirements);
TarnError BrennetAddLine(BrennetContext *context, const char *line);
/* The state of BrennetReadHostFile: the host file, opened at first use. */
typedef struct BrennetReaderState {
   int fd;                 /* -1 until opened */
   uint64_t total;         /* bytes read so far */
   const char *path;
} BrennetReaderState;
/* The reader that streams a host file into the guest; 13 on a failure. */
TarnError BrennetReadHostFile(uint8_t *buffer, uint32_t length, uint64_t offset,
                              uint32_t *bytesRead, void *readerState);
/* "%d:%d:%d-%d/%d/%d" (hour, minute, second, month, day, year), local time,
 * as 100-nanosecond units since 1601; -1 when it does not parse. */
int64_t BrennetParseFileTime(const char *text);
/* Sets the context's error text from a localised message. */
void BrennetSetErrorText(BrennetContext *context, const char *format, ...);

#ifdef __cplusplus
}
#endif

#endif
