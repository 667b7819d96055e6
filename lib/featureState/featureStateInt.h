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

/* The pause between two looks of a waiting caller (a short sleep); tests
 * install their own to see a caller wait.  NULL restores the sleep. */
void FeatureStateSetPause(void (*pause)(void));

#endif
