/*
 * Inside the feature-switch module: the once-only election over an
 * initialisation word (0 not started, 1 in progress, 2 done), kept apart from
 * the process-wide word so that tests can run it on their own word.
 */
#ifndef FEATURESTATE_FEATURESTATEINT_H
#define FEATURESTATE_FEATURESTATEINT_H

#include <atomic>
#include <cstdint>

/* TRUE for the one caller that moved *word from 0 through 1 to 2; every
 * caller returns only after *word is 2. */
bool FeatureStateInitOnce(std::atomic<uint32_t> *word);

#endif
