/*
 * The hand-off of a client accepted on one of the stand-in's sockets
 * ("tqx-vmdb-fd", "testAutomation-fd"): the client passes one end of a
 * socket pair with a type word, and only then is it served.  A client that
 * connects and says nothing must not hold the others up, so the pass is
 * awaited on the poll loop, never by blocking it: the connection is watched
 * for reading and dropped when its time limit passes first, as the
 * transport socket awaits its own hand-offs.
 */
#ifndef NORVANE_TQX_TQXHANDOFF_H
#define NORVANE_TQX_TQXHANDOFF_H

#include <functional>

/* Runs with the passed descriptor (the caller owns it) once the word
 * "local" came with one; a wrong word, a closed connection or no pass
 * within limitMs drop the connection and log "<what>: ..." */
typedef std::function<void(int passed)> TqxHandoffTaken;

/* Takes the accepted connection sock (closed here, whatever happens). */
void TqxHandoff_Await(int sock, int limitMs, const char *what, TqxHandoffTaken taken);
/* Drops every connection still awaited (at shutdown, or when the socket
 * stops listening). */
void TqxHandoff_DropAll(const char *what);

#endif
