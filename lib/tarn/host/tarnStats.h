/*
 * Optional timing statistics of poll callbacks ("PollDefault") and tree
 * database callbacks ("VmdbFunc" by procedure, "VmdbPath" by schema path),
 * logged every "tarn.stats.period.seconds" when that is above 0.
 */
#ifndef CASTWELL_CASTWELLSTATS_H
#define CASTWELL_CASTWELLSTATS_H

#include "pollDefault/poll.h"

#ifdef __cplusplus
extern "C" {
#endif

struct VmdbDb;

/* Before Poll_InitDefaultEx: every poll callback runs through the wrapper. */
void CastwellStatsInitPoll(PollOptions *pollInitOptions);
/* After poll initialisation. */
void CastwellStatsInit(void);
/* Wraps the database's callbacks when "tarn.stats.vmdb" is on; a database
 * error (a hook installed already). */
int CastwellStatsInitVmdb(struct VmdbDb *database);
void CastwellStatsExit(void);

#ifdef __cplusplus
}
#endif

#endif
