/*
 * Inside the log library: what its modules share is public now (the ring in
 * log/logRing.h, the file output's hooks in log/log.h); this header stays for
 * the ring's tests.
 */
#ifndef LOG_LOGINT_H
#define LOG_LOGINT_H

#include "log/logRing.h"

#endif
