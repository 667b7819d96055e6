/*
 * Inside the disk library: the log wrappers.  Every line goes to the log
 * module "disklib" at a fixed level and starts with its file group's prefix.
 */
#ifndef DISKLIB_DISKLIBINT_H
#define DISKLIB_DISKLIBINT_H

#include <stdbool.h>
#include <stddef.h>

#include "log/log.h"

#define DISKLIB_LOG_ERROR 2
#define DISKLIB_LOG_WARNING 3
#define DISKLIB_LOG_INFO 5
#define DISKLIB_LOG_VERBOSE 6
#define DISKLIB_LOG_TRIVIA 7
#define DISKLIB_LOG_DEBUG1 9
#define DISKLIB_LOG_DEBUG2 10

#define DISKLIB_ROUTE(level) LOG_ROUTE(LOG_MODULE_DISKLIB, level)

#define DISKLIB_ERRLOG(fmt, ...) \
   Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR), "DISKLIB-LIB_ERROR   : " fmt, ##__VA_ARGS__)
/* Some of these lines sit on the I/O path: a level that shows nowhere is
 * turned away by the lock-free test before the call and its arguments. */
#define DISKLIB_LIBLOG(level, fmt, ...)                                             \
   (Log_LevelMayShow(DISKLIB_ROUTE(level))                                          \
       ? Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB   : " fmt, ##__VA_ARGS__) \
       : (void)0)
#define DISKLIB_CREATELOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_CREATE   : " fmt, ##__VA_ARGS__)
#define DISKLIB_DSCPTRLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-DSCPTR: " fmt, ##__VA_ARGS__)
#define DISKLIB_MISCLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_MISC   : " fmt, ##__VA_ARGS__)
/* A few descriptor lines carry no blank after the colon. */
#define DISKLIB_DSCPTRLOG_TIGHT(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-DSCPTR:" fmt, ##__VA_ARGS__)

#ifdef __cplusplus
extern "C" {
#endif

/* Seams for tests of the start path: the object-library start and the zero
 * mapping (NULL restores the real ones). */
void DiskLibTestSetObjLibInit(bool (*func)(void));
void DiskLibTestSetZeroMapper(void *(*func)(size_t));

#ifdef __cplusplus
}
#endif

#endif
