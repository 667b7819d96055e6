/*
 * What the castwell targets set up once per process before the first
 * input: the handle types, the connect options and the worker thread that
 * runs the asynchronous operations.
 */
#ifndef FUZZ_CASTWELLFUZZ_H
#define FUZZ_CASTWELLFUZZ_H

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnHandle.h"

inline void CastwellFuzzStartOnce()
{
   static bool started = false;
   if (!started) {
      CastwellInitHandleTypes();
      CastwellSetConnectOptions(1);
      CastwellAsyncOp_StartWorkerThread(1, 0);
      started = true;
   }
}

#endif  // FUZZ_CASTWELLFUZZ_H
