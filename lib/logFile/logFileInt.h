/*
 * Private to the log library and its tests: the clock the file output's
 * throttle measures time with, so that tests can step it instead of
 * waiting, and the file output's side of replacing an output.
 */
#ifndef LOG_LOGFILEINT_H
#define LOG_LOGFILEINT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Monotonic microseconds. */
typedef uint64_t (*LogFileClockFn)(void);
/* NULL restores the system's monotonic clock. */
void LogFile_SetClock(LogFileClockFn clock);

typedef struct LogCfgInterface LogCfgInterface;
/* FALSE when cfg is Log_CfgInterface() and its source holds no key that
 * starts with prefix; TRUE when it may. */
bool LogCfgMayHold(LogCfgInterface *cfg, const char *prefix);
/* LogCfgMayHold for the integer and bool getters too: TRUE unless the prefix
 * test answers for every getter and no key starts with prefix. */
bool LogCfgMayHoldSetting(LogCfgInterface *cfg, const char *prefix);

typedef struct LogOutput LogOutput;
/* The file output's half of Log_ReplaceOutput with copy (see LogFileHooks). */
bool LogFileAdoptPrevious(LogOutput *newOutput, LogOutput *oldOutput);

#ifdef __cplusplus
}
#endif

#endif
