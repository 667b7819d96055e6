/*
 * Waiting for another thread to block, instead of sleeping and hoping it
 * has: a thread reports its id, and the test waits (with a deadline) until
 * the kernel shows it asleep in a blocking call.
 */
#ifndef TESTSUPPORT_THREADSTATE_H
#define TESTSUPPORT_THREADSTATE_H

#include <sys/types.h>

#include <chrono>

#include "testsupport/eventWait.h"

namespace threadtest {

/* The calling thread's kernel id. */
pid_t CurrentTid();

/* TRUE once thread tid of this process sleeps in the kernel (state S or D);
 * FALSE when the deadline passes first or the thread has ended. */
bool WaitUntilBlocked(pid_t tid, std::chrono::milliseconds deadline = testsupport::kEventDeadline);

}  // namespace threadtest

#endif
