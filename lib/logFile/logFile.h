/*
 * The log file: the one output kind (LOG_OUTPUT_KIND_FILE, name "file") the
 * programs attach to the log.  It is configured from a settings dictionary
 * and a configuration interface, names its file after the program and the
 * process id in a private per-user directory (or takes a configured path),
 * labels every new file with header lines, prefixes each line, rotates by
 * size keeping "log.keepOld" old files, deletes older files of dead
 * processes, throttles a process that logs too much and reports the bytes
 * a full disk lost.
 *
 * Settings (dictionary key; the configuration interface is asked for the key
 * and for "<application>.<key>", and a value equal to the built-in default
 * never overrides the dictionary's):
 *   log.config (dictionary only)   a configuration key naming the path
 *   log.fileName (dictionary only) the path when log.config gave none
 *   log.suffix (dictionary only)   "norvane-<suffix>-$PID.log"
 *   log.systemAreaTemp (dict only) FALSE: per-user safe temporary directory,
 *                                  TRUE: "/var/log/norvane"
 *   log.useTimeStamps TRUE, log.useMilliseconds TRUE, log.useThreadName TRUE,
 *   log.useLevelDesignator TRUE, log.useOpID FALSE   the line prefix
 *   log.append FALSE, log.syncAfterWrite FALSE, log.fastRotation FALSE
 *   log.keepOld 3, log.rotateSize 0 (else at least 100000),
 *   log.permissions 0640, log.throttleThreshold 1000000,
 *   log.throttleBytesPerSec 1000 (0: never), log.noLogAfterThreshold FALSE
 *   log.fileLevel "info", log.stderrLevel (configuration only) none
 *
 * The file is opened without following a symbolic link, a new one created
 * exclusively, and it must be the regular file the path names; a created
 * file is never writable by others whatever "log.permissions" says.
 *
 * Invariant: the write operation runs on one thread at a time (the log's
 * busy flag); settings do not change once the output is attached.
 */
#ifndef LOG_LOGFILE_H
#define LOG_LOGFILE_H

#include <stdbool.h>
#include <stdint.h>

#include "log/log.h"
#include "dictionary/dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_FILE_OUTPUT_NAME "file"

typedef struct LogCfgInterface LogCfgInterface;

/*
 * The configuration interface: two null words, then 26 operations each
 * taking the record first.  Only the string, integer and bool getters and
 * the not-set query are consulted by the log; the others keep their places.
 */
typedef char *(*LogCfgCopyFn)(LogCfgInterface *cfg, const char *text);
typedef void (*LogCfgNoOpFn)(LogCfgInterface *cfg);
typedef intptr_t (*LogCfgIdentityFn)(LogCfgInterface *cfg, intptr_t value);
typedef int (*LogCfgZeroFn)(LogCfgInterface *cfg);

struct LogCfgInterface {
   void *reserved1;
   void *reserved2;
   /* A new copy of the value, or of defaultValue (NULL stays NULL). */
   char *(*getString)(LogCfgInterface *cfg, const char *defaultValue, const char *key);
   LogCfgCopyFn copy4;
   LogCfgCopyFn copy5;
   LogCfgNoOpFn noOp6;
   LogCfgNoOpFn noOp7;
   LogCfgNoOpFn noOp8;
   LogCfgCopyFn copy9;
   int32_t (*getLong)(LogCfgInterface *cfg, int32_t defaultValue, const char *key);
   LogCfgNoOpFn noOp11;
   LogCfgIdentityFn identity12;
   LogCfgNoOpFn noOp13;
   bool (*getBool)(LogCfgInterface *cfg, bool defaultValue, const char *key);
   LogCfgIdentityFn identity15;
   LogCfgIdentityFn identity16;
   LogCfgNoOpFn noOp17;
   LogCfgNoOpFn noOp18;
   LogCfgNoOpFn noOp19;
   LogCfgNoOpFn noOp20;
   LogCfgNoOpFn noOp21;
   LogCfgNoOpFn noOp22;
   bool (*notSet)(LogCfgInterface *cfg, const char *key);
   LogCfgZeroFn zero24;
   LogCfgZeroFn zero25;
   LogCfgZeroFn zero26;
   LogCfgZeroFn zero27;
   LogCfgZeroFn zero28;
};

/* The process's one interface over the configuration getters. */
LogCfgInterface *Log_CfgInterface(void);

/*
 * The process configuration sits above the log: the configuration library
 * fills these in when it is loaded.  An unset slot answers the default
 * (texts as a new copy; notSet TRUE).  Keys are plain, not formats.
 */
typedef struct LogConfigHooks {
   char *(*getString)(const char *defaultValue, const char *key);
   int32_t (*getLong)(int32_t defaultValue, const char *key);
   bool (*getBool)(bool defaultValue, const char *key);
   bool (*notSet)(const char *key);
   /* FALSE when no key starts with prefix (without regard to case): the
    * log then skips the lookups of a family of keys, such as the 1,268 of
    * its module filters. */
   bool (*hasPrefix)(const char *prefix);
} LogConfigHooks;

/* Sets the non-NULL slots of hooks. */
void Log_SetConfigHooks(const LogConfigHooks *hooks);

/* The path of a file output; NULL for another kind or NULL. */
const char *LogFile_GetPath(LogOutput *output);

/*
 * Builds the file output from the settings, with cleanUp deletes old files
 * of dead processes beyond "log.keepOld", and attaches it; with cfg also
 * applies "log.filter.minLogLevel.<module>" and
 * "log.filter.minStderrLevel.<module>" (and their application forms).
 * NULL when the output cannot be built or attached.
 */
LogOutput *Log_InitWithFile(const char *appPrefix, Dictionary *settings, LogCfgInterface *cfg,
                            bool cleanUp);
/* Log_InitWithFile over "log.fileName" = path, without clean up. */
LogOutput *Log_InitWithPath(const char *appPrefix, LogCfgInterface *cfg, const char *path);
/* The output record with every setting read, not started; NULL when appPrefix
 * is given but empty, outputName is missing or empty, the directory cannot
 * be established or no path results. */
LogOutput *LogFileVariables(const char *appPrefix, const char *outputName,
                            Dictionary *settings, LogCfgInterface *cfg);

/*
 * Tells whether a directory entry is an old log file: TRUE with the
 * process id it was written by.  NULL selects the generated names
 * "norvane[-<suffix>]-<pid>...".
 */
typedef bool (*LogFileMatcher)(const char *entryName, const char *prefix, int *pid);
/* Deletes the oldest files of dead processes beyond "log.keepOld" in the
 * log's directory (generated names only); TRUE when one was deleted. */
bool Log_RemoveOldLogFiles(LogOutput *output, LogFileMatcher matcher, const char *prefix);

/* Texts of the first header line; each is kept the first time it is given
 * (NULL leaves it unset). */
void Log_SetProductInfo(const char *name, const char *version, const char *build,
                        const char *option);
/* The host's full OS name, or "unknown"; computed once. */
const char *Log_GetHostOSName(void);

/* TRUE and the descriptor number for a file output with an open file. */
bool LogFile_GetDescriptor(LogOutput *output, int *fd);

typedef struct LogFileSettings {
   int32_t keepOld;
   int32_t rotateSize;
   int32_t throttleThreshold;
   int32_t throttleBytesPerSec;
   bool useTimeStamps;
   bool useMilliseconds;
   bool useThreadName;
   bool useLevelDesignator;
   bool useOpID;
   bool append;
   bool syncAfterWrite;
   bool fastRotation;
} LogFileSettings;

/* FALSE for an output of another kind. */
bool LogFile_GetSettings(LogOutput *output, LogFileSettings *settings);

/* The write-time record an output's statistics operation attaches: the
 * caller's counters (times in microseconds). */
struct LogOutputStats {
   uint64_t *shortWrites;
   uint64_t *bytesNotWritten;
   uint64_t *bytesWritten;
   uint64_t *writeTimeMinMax;   /* [0] minimum, [1] maximum */
   uint64_t *writeTimeMean;
};

#ifdef __cplusplus
}
#endif

#endif
