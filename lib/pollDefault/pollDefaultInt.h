/*
 * Between the Poll_ interface layer and the default implementation: the
 * options of Poll_InitDefaultEx reach the default implementation before its
 * init runs.
 */
#ifndef POLLDEFAULT_POLLDEFAULTINT_H
#define POLLDEFAULT_POLLDEFAULTINT_H

#include "pollDefault/poll.h"

/* Keeps a copy of the options (NULL clears them). */
void PollDefaultSetOptions(const PollOptions *options);

/* The hook of Poll_SetTurnHook, or NULL. */
PollTurnHook PollDefaultTurnHook(void);

/* Poll_QueueIdle of the default implementation. */
bool PollDefaultQueueIdle(PollClassSet classSet);

#endif
