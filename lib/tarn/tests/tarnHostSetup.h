// The set-up the VM and host tests share: a private home, temporary
// directory and host root under the test's directory, and a connection to
// the local host.
#ifndef CASTWELL_TESTS_TARNHOSTSETUP_H
#define CASTWELL_TESTS_TARNHOSTSETUP_H

#include <stdlib.h>
#include <sys/stat.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/handles/tarnProperty.h"
#include "system/hostPath.h"
#include "testsupport/testFiles.h"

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

// A host root under dir whose configuration names the build's library
// directory, with the extra subdirectories of dir; HOME, TMPDIR and the host
// root (also that of the VM processes the host services start) point into
// dir.
inline void UseHostRoot(const std::string &dir, std::initializer_list<const char *> extra)
{
   for (const char *sub : {"home", "tmp", "root", "root/etc", "root/etc/norvane", "root/var",
                           "root/var/run", "root/var/run/norvane"}) {
      mkdir((dir + "/" + sub).c_str(), 0700);
   }
   for (const char *sub : extra) {
      mkdir((dir + "/" + sub).c_str(), 0700);
   }
   testsupport::WriteAll(dir + "/root/etc/norvane/config",
                         std::string("libdir = \"") + NORVANE_BINARY_ROOT + "\"\n");
   UsePrivateHome(dir);
   setenv(HOSTPATH_ENV, (dir + "/root").c_str(), 1);
}

// HOME, TMPDIR and the host root (this process's and the one handed to VM
// processes) as they were when made; Restore sets them back, unsetting the
// variables that were unset, and so does the end of its life.  A fixture
// that points them into its own directory holds one, so that the next test
// in the process does not make its directories inside a removed one.
class SavedHome {
public:
   SavedHome() : hostRoot_(HostPath_GetRoot())
   {
      for (const char *name : {"HOME", "TMPDIR", HOSTPATH_ENV}) {
         const char *value = getenv(name);
         saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
      }
   }
   ~SavedHome() { Restore(); }
   SavedHome(const SavedHome &) = delete;
   SavedHome &operator=(const SavedHome &) = delete;

   void Restore() const
   {
      for (const auto &e : saved_) {
         if (e.second.has_value()) {
            setenv(e.first.c_str(), e.second->c_str(), 1);
         } else {
            unsetenv(e.first.c_str());
         }
      }
      HostPath_SetRoot(hostRoot_.c_str());
   }

private:
   std::map<std::string, std::optional<std::string>> saved_;
   std::string hostRoot_;
};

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

// Writes the configuration of a small powered-off VM named "A" at path.
inline void WriteSmallVM(const std::string &path)
{
   testsupport::WriteAll(path, "config.version = \"8\"\nvirtualHW.version = \"19\"\n"
                               "memsize = \"256\"\ndisplayName = \"A\"\n");
}

// Opens the VM at path on host and waits: the wait's error, the VM in *vm.
inline TarnError OpenVM(TarnHandle host, const std::string &path, TarnHandle *vm)
{
   TarnHandle job = TarnVM_OpenEx(host, path.c_str(), 0, nullptr, 0, nullptr, 0, nullptr,
                                  nullptr);
   TarnError err = TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, vm, 0);
   Tarn_ReleaseHandle(job);
   return err;
}

}  // namespace tarntest

#endif
