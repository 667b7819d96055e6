/*
 * The log: every library's diagnostics go through Log (info), Warning
 * (warning) and Log_Level / LogV (any level, any module, by routing word).
 *
 * A line is filtered by its level against the default filter pair or its
 * module's row, optionally echoed (without prefix) to standard error, stamped
 * with a LogLineRecord (time, level, thread, operation id) and handed to up to
 * five attached outputs, which format and store it.  Until the first output
 * is attached, lines wait in a 64 KiB in-memory ring and reach that output
 * with the next line logged.
 *
 * Invariants: no logging call changes errno or reports a failure; no heap
 * allocation is made on the path of a line; outputs are written with the log
 * lock released, by one thread at a time (the others queue into the ring).
 */
#ifndef LOG_LOG_H
#define LOG_LOG_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LOG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define LOG_PRINTF(fmt, args)
#endif

/* Levels: a lower number is more severe. */
typedef enum LogLevel {
   LOG_AUDIT    = 0,
   LOG_PANIC    = 1,
   LOG_ERROR    = 2,
   LOG_WARNING  = 3,
   LOG_NOTICE   = 4,
   LOG_INFO     = 5,
   LOG_VERBOSE  = 6,
   LOG_TRIVIA   = 7,
   LOG_DEBUG    = 8,
   LOG_DEBUG_01 = 9,
   LOG_DEBUG_02, LOG_DEBUG_03, LOG_DEBUG_04, LOG_DEBUG_05, LOG_DEBUG_06,
   LOG_DEBUG_07, LOG_DEBUG_08, LOG_DEBUG_09, LOG_DEBUG_10, LOG_DEBUG_11,
   LOG_DEBUG_12, LOG_DEBUG_13, LOG_DEBUG_14,
   LOG_DEBUG_15 = 23,
} LogLevel;

#define LOG_LEVEL_COUNT 24
/* The level value of the name "none" where a setting takes a level name. */
#define LOG_LEVEL_NONE  (-1)

/* One row of the level table. */
typedef struct LogLevelInfo {
   int32_t level;
   const char *name;        /* "audit", "panic", ... "debug15" */
   const char *designator;  /* two letters: "No", "Cr", "Er", "Wa", "In", "Db" */
} LogLevelInfo;

/*
 * Routing word: level in bits 0-4, module row in bits 5-31.  Module 0 is the
 * default module; 1 to LOG_MODULE_COUNT are rows of the module table; a larger
 * index is treated as the default when logging.
 */
typedef uint32_t LogRoutingWord;

#define LOG_MODULE_COUNT 317
#define LOG_ROUTE(module, level) \
   ((LogRoutingWord)(((uint32_t)(module) << 5) | ((uint32_t)(level) & 31u)))
#define LOG_ROUTE_LEVEL(word)  ((uint32_t)(word) & 31u)
#define LOG_ROUTE_MODULE(word) ((uint32_t)(word) >> 5)

/* The module rows this system's code logs through. */
#define LOG_MODULE_DIGESTLIB     48
#define LOG_MODULE_DISKLIB       51
#define LOG_MODULE_SNAPSHOT      223
#define LOG_MODULE_SPARSECHECKER 225

/* A filter pair: a line of level L passes a minimum M when L <= M; -1 lets
 * nothing pass (audit lines still reach the outputs). */
typedef struct LogFilter {
   int32_t minLogLevel;
   int32_t minStderrLevel;
} LogFilter;

/* Time stamp texts of a line. */
typedef struct LogTimeStamp {
   char date[40];   /* "%04d-%02d-%02dT%02d:%02d:%02d" (UTC) */
   char msecs[8];   /* ".%03d" */
   char zone[2];    /* "Z" */
} LogTimeStamp;

#define LOG_THREAD_NAME_SIZE 32
#define LOG_OPID_SIZE        33

/* The header built for every line and handed to the outputs with its text. */
typedef struct LogLineRecord {
   const LogFilter *filter;        /* the default pair or a module row's pair */
   const LogLevelInfo *levelRow;
   uint32_t module;                /* 0: default module */
   bool continuation;              /* second and later lines of a message */
   char threadName[LOG_THREAD_NAME_SIZE];
   char opId[LOG_OPID_SIZE];       /* empty when there is none */
   LogTimeStamp stamp;
} LogLineRecord;

/* Output kinds (the kind word of a LogOutput). */
#define LOG_OUTPUT_KIND_FILE 0x12345u
#define LOG_OUTPUT_KIND_2    0x23456u
#define LOG_OUTPUT_KIND_3    0x34567u
#define LOG_OUTPUT_KIND_4    0x45678u
#define LOG_OUTPUT_KIND_5    0x56789u

#define LOG_OUTPUT_MAX 5

typedef struct LogState LogState;
typedef struct LogOutputStats LogOutputStats;   /* defined by the output kind */
typedef struct LogOutput LogOutput;

/*
 * The common head of every output; a concrete output embeds it first.  The
 * output owns name (heap text) and frees it in its free operation.
 * write receives one line at a time (with its newline) unless wholeMessage is
 * set, in which case it receives the whole message.
 */
struct LogOutput {
   uint8_t version[4];                 /* 1, 1, 1, 1 */
   uint32_t kind;
   bool wholeMessage;
   char *name;
   LogState *owner;                    /* set when the output is started */
   int32_t minLogLevel;                /* -1 turns the output off */
   int32_t minStderrLevel;             /* identical on all attached outputs */
   void (*write)(LogOutput *out, const LogLineRecord *record, size_t length,
                 const char *text);
   bool (*start)(LogOutput *out);      /* TRUE when ready */
   void (*free)(LogOutput *out);
   void (*panic)(LogOutput *out);      /* the process panics: stop throttling */
   bool (*stats)(LogOutput *out, LogOutputStats *stats);
};

/* Writing.  All of these keep errno as they found it. */
void Log(const char *format, ...) LOG_PRINTF(1, 2);
void Warning(const char *format, ...) LOG_PRINTF(1, 2);
void Log_Level(LogRoutingWord routing, const char *format, ...) LOG_PRINTF(2, 3);
void LogV(LogRoutingWord routing, const char *format, va_list args) LOG_PRINTF(2, 0);
/* Count the call in *counter and log only on counts 1-99, every 100th below
 * 10000, every 10000th below 1000000 and every 1000000th after. */
void Log_Throttled(uint32_t *counter, const char *format, ...) LOG_PRINTF(2, 3);
void Warning_Throttled(uint32_t *counter, const char *format, ...) LOG_PRINTF(2, 3);

/* Queries and settings. */
bool Log_IsLevelOn(LogRoutingWord routing);
/* FALSE when a line of this routing would go nowhere (neither the log nor
 * standard error takes its level): a cheap test, without the lock, for
 * lines on hot paths.  TRUE means only that Log_Level looks further. */
bool Log_LevelMayShow(LogRoutingWord routing);
int Log_ModuleIndex(const char *name);            /* 1..317, or -1 */
const char *Log_ModuleName(int32_t index);        /* "" for 0, NULL when invalid */
int32_t Log_GetModuleLevel(int32_t index);
int32_t Log_SetModuleLevel(int32_t index, int32_t level);           /* previous */
int32_t Log_GetModuleStderrLevel(int32_t index);
int32_t Log_SetModuleStderrLevel(int32_t index, int32_t level);     /* previous */
const LogLevelInfo *Log_LevelInfo(uint32_t level);
const LogLevelInfo *Log_LevelByName(const char *name);
bool Log_HasOutputs(void);
/* Drops the lines waiting in the pre-output ring, so that the next output
 * attached starts clean (tests that capture the log begin with it). */
void Log_DiscardPending(void);
void Log_DisableLocking(bool disable);
bool Log_IsLockHeld(void);

/* Writes an operation id of at most size - 1 bytes into buffer; TRUE when
 * it wrote one.  Called with size LOG_OPID_SIZE. */
typedef bool (*LogOpIdFunction)(size_t size, char *buffer);
void Log_RegisterOpIdFunction(LogOpIdFunction function);

void Log_MakeTimeStamp(LogTimeStamp *stamp);
/* A fresh stamp as date, [milliseconds,] zone. */
void Log_FormatTimeStamp(bool withMilliseconds, char *buffer, size_t size);
/* The host's current offset from UTC in seconds. */
int32_t Log_GetUTCOffset(void);

/*
 * The standard line prefix an output that writes text lines puts in front of
 * each line: each enabled item followed by one blank, in this order:
 * time stamp, "%s(%02d)%s" of designator, level and "+" on continuation
 * lines, thread name, operation id (or "-").  Returns the prefix length; the
 * prefix is NUL-terminated and cut to size - 1 bytes.
 */
typedef struct LogPrefixOptions {
   bool useTimeStamps;
   bool useMilliseconds;
   bool useLevelDesignator;
   bool useThreadName;
   bool useOpID;
} LogPrefixOptions;

#define LOG_LINE_PREFIX_MAX 160

size_t Log_FormatLinePrefix(const LogLineRecord *record, const LogPrefixOptions *options,
                            char *buffer, size_t size);

/* Outputs. */
bool Log_AddOutput(LogOutput *output);
bool Log_ReplaceOutput(LogOutput *oldOutput, LogOutput *newOutput, bool copy);
bool Log_FreeOutput(LogOutput *output);
void Log_Exit(void);
void Log_DisableThrottling(void);
int32_t Log_SetOutputLevel(LogOutput *output, int32_t level);     /* previous */
bool Log_SetOutputStats(LogOutput *output, LogOutputStats *stats);
/* Path of the first attached file output, NULL when there is none. */
const char *Log_GetFileName(void);

/*
 * What the core asks of the file output, which stands above the core (it
 * writes through the file library and reads its settings from a dictionary):
 * the file output installs these when one of its outputs starts, so that an
 * attached file output always finds them.
 *
 * getPath: the path of a file output (Log_GetFileName).
 * adoptPrevious: moves the content of a replaced file output's file into its
 *    successor's file and deletes the old file (Log_ReplaceOutput with copy);
 *    called under the log lock, FALSE when it could not be done.
 */
typedef struct LogFileHooks {
   const char *(*getPath)(LogOutput *output);
   bool (*adoptPrevious)(LogOutput *newOutput, LogOutput *oldOutput);
} LogFileHooks;

void Log_SetFileHooks(const LogFileHooks *hooks);

/* Utilities over Log_Level. */
void Log_HexDump(LogRoutingWord routing, const char *prefix, const void *data,
                 size_t length);
void Log_HexDumpInfo(const char *prefix, const void *data, size_t length);
void Log_ElapsedTime(uint64_t *stamp, int count, const char *label);
void Log_Histogram(uint64_t value, uint32_t *buckets, int bucketCount, const char *label,
                   int *sampleCounter, int samplesPerReport);

/* A line builder: text appended bit by bit, logged at once by Flush,
 * which also frees the builder. */
typedef struct LogAux LogAux;
LogAux *LogAux_Create(void);
void LogAux_Printf(LogAux *builder, const char *format, ...) LOG_PRINTF(2, 3);
void LogAux_Flush(LogAux *builder, LogRoutingWord routing);

#ifdef __cplusplus
}
#endif

#endif
