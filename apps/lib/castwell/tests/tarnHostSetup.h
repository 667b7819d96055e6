// The set-up the VM and host tests share: a private home, temporary
// directory and host root under the test's directory, and a connection to
// the local host.
#ifndef CASTWELL_TESTS_TARNHOSTSETUP_H
#define CASTWELL_TESTS_TARNHOSTSETUP_H

#include <stdlib.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string>

#include "castwell/castwellHost.h"
#include "castwell/castwellJob.h"
#include "castwell/castwellProperty.h"
#include "misc/hostPath.h"

namespace tarntest {

// Points HOME, TMPDIR and the host root at the home, tmp and root of the
// test's directory dir.
inline void UsePrivateHome(const std::string &dir)
{
   setenv("HOME", (dir + "/home").c_str(), 1);
   setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
   HostPath_SetRoot((dir + "/root").c_str());
}

// Makes the named subdirectories of dir, then uses its home, tmp and root.
inline void UsePrivateDirs(const std::string &dir, std::initializer_list<const char *> subs)
{
   for (const char *sub : subs) {
      mkdir((dir + "/" + sub).c_str(), 0700);
   }
   UsePrivateHome(dir);
}

// Starts connecting to the local host: the connect job.
inline TarnHandle StartHostConnect()
{
   return TarnHost_Connect(-1, 3, nullptr, 0, nullptr, nullptr, 512, 0, nullptr, nullptr);
}

// Waits for the connect job and releases it: the wait's error, the host in
// *host.
inline TarnError WaitForHost(TarnHandle job, TarnHandle *host)
{
   TarnError err = TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, host, 0);
   Tarn_ReleaseHandle(job);
   return err;
}

// Connects to the local host and waits: the wait's error, the host in *host.
inline TarnError ConnectLocalHost(TarnHandle *host)
{
   return WaitForHost(StartHostConnect(), host);
}

}  // namespace tarntest

#endif
