/*
 * For the brennet tests whose runs start VMs through the host services: a
 * host root whose installation configuration points at the built libraries,
 * and the stand-in VM those runs start, ended before its directory goes.
 */
#ifndef BRENNET_TESTS_BRENNETHOSTROOT_H
#define BRENNET_TESTS_BRENNETHOSTROOT_H

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

#include "tarn/tests/automationPeer.h"
#include "system/hostPath.h"
#include "testsupport/testFiles.h"

namespace brennettest {

/* root as the host root of this process and of the runs; the caller's
 * binary directory and display are not theirs. */
inline void UseHostRoot(const std::string &root)
{
   mkdir((root + "/etc").c_str(), 0700);
   mkdir((root + "/etc/norvane").c_str(), 0700);
   testsupport::WriteAll(root + "/etc/norvane/config",
                         std::string("libdir = \"") + NORVANE_BINARY_ROOT + "\"\n");
   unsetenv("NORVANE_BINDIR");
   unsetenv("DISPLAY");
   HostPath_SetRoot(root.c_str());
}

/* The pid in the stand-in's record; -1 while there is none. */
inline pid_t StandInPid(const std::string &record)
{
   std::string text = automationtest::ReadFile(record);
   size_t at = text.find("\"pid\": ");
   return at == std::string::npos ? -1 : (pid_t)atoi(text.c_str() + at + 7);
}

/* The stand-in of record ended if it still runs, and waited for. */
inline void EndStandIn(const std::string &record)
{
   pid_t pid = StandInPid(record);
   if (pid > 0 && kill(pid, 0) == 0) {
      kill(pid, SIGTERM);
      EXPECT_TRUE(automationtest::WaitUntil([&] { return kill(pid, 0) != 0; }));
   }
}

} // namespace brennettest

#endif
