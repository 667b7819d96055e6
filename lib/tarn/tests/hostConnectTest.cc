// Connecting to the local host in process: the host types, the options
// that fail, the one-time set-up, the host properties, host objects and
// the search for VM files.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnTables.h"
#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "guestOS/guestOS.h"
#include "system/hostPath.h"
#include "tarnHostSetup.h"
#include "testsupport/testFiles.h"

namespace {

class HostConnect : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      tarntest::UsePrivateDirs(dir_, {"home", "tmp", "root", "vms"});
   }

   /* Connects and waits: the error, the host in *host. */
   TarnError Connect(int type, const char *name, uint32_t options, TarnHandle *host,
                     const char *password = nullptr)
   {
      TarnHandle job = TarnHost_Connect(-1, type, name, 0, nullptr, password, options, 0,
                                        nullptr, nullptr);
      EXPECT_NE(job, 0u);
      *host = 0;
      TarnError err = TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, host, 0);
      Tarn_ReleaseHandle(job);
      return err;
   }

   TarnError WaitJob(TarnHandle job, TarnHandle *handle = nullptr)
   {
      TarnHandle h = 0;
      TarnError err = TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &h, 0);
      if (handle != nullptr) {
         *handle = h;
      } else if (h != 0) {
         Tarn_ReleaseHandle(h);
      }
      Tarn_ReleaseHandle(job);
      return err;
   }

   tarntest::SavedHome savedHome_;
};

TEST_F(HostConnect, HostTypesAndOptions)
{
   struct Row {
      int type;
      const char *name;
      uint32_t options;
      const char *password;
      TarnError err;
   } rows[] = {
      {1, nullptr, 512, nullptr, TARN_OK},
      {3, "", 512, nullptr, TARN_OK},
      {1, "somehost", 512, nullptr, TARN_E_NOT_SUPPORTED},
      {3, nullptr, 8, nullptr, TARN_E_NOT_SUPPORTED},
      {2, nullptr, 512, nullptr, TARN_E_NOT_SUPPORTED},
      {5, "h", 512, nullptr, TARN_E_NOT_SUPPORTED},
      {99, nullptr, 512, nullptr, TARN_E_INVALID_ARG},
      {3, "host", 512, "bad\xff", TARN_E_INVALID_UTF8_STRING},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.type);
      TarnHandle host = 0;
      EXPECT_EQ(Connect(row.type, row.name, row.options, &host, row.password), row.err);
      EXPECT_EQ(host != 0, row.err == TARN_OK);
      if (host != 0) {
         int32_t type = 0;
         EXPECT_EQ(Tarn_GetProperties(host, TARN_PROPERTY_HOST_HOSTTYPE, &type, 0), TARN_OK);
         EXPECT_EQ(type, 3);
         TarnHost_Disconnect(host);
      }
   }
   /* The first connect's options stay in force. */
   EXPECT_EQ(CastwellGetConnectOptions(), 512u);
}

TEST_F(HostConnect, HostProperties)
{
   TarnHandle host = 0;
   ASSERT_EQ(Connect(3, nullptr, 512, &host), TARN_OK);
   int32_t type = 0, api = 0;
   char *version = nullptr, *fullName = nullptr;
   bool connected = false;
   ASSERT_EQ(Tarn_GetProperties(host, TARN_PROPERTY_HOST_HOSTTYPE, &type,
                                TARN_PROPERTY_HOST_API_VERSION, &api,
                                TARN_PROPERTY_HOST_SOFTWARE_VERSION, &version,
                                TARN_PROPERTY_HOST_FULL_NAME, &fullName,
                                TARN_PROPERTY_HOST_IS_CONNECTED, &connected, 0),
             TARN_OK);
   EXPECT_EQ(type, 3);
   EXPECT_EQ(api, -1);
   EXPECT_NE(strstr(version, " build-"), nullptr);
   EXPECT_NE(strstr(fullName, version), nullptr);
   EXPECT_TRUE(connected);
   free(version);
   free(fullName);

   /* Creating a VM writes its configuration file with the default devices
    * of its hardware version, once: a second creation is refused. */
   EXPECT_EQ(CastwellCreateNewVm(host, nullptr, 8, 21, nullptr), TARN_E_INVALID_ARG);
   mkdir(Path("vms").c_str(), 0755);
   EXPECT_EQ(CastwellCreateNewVm(host, Path("vms/new.tqx").c_str(), 8, 21, nullptr), TARN_OK);
   std::string cfg = testsupport::ReadAll(Path("vms/new.tqx"));
   EXPECT_NE(cfg.find("virtualHW.version = \"21\""), std::string::npos) << cfg;
   EXPECT_NE(cfg.find("nvram = \"new.nvram\""), std::string::npos) << cfg;
   EXPECT_NE(cfg.find("pciBridge0.present = \"TRUE\""), std::string::npos) << cfg;
   EXPECT_EQ(CastwellCreateNewVm(host, Path("vms/new.tqx").c_str(), 8, 21, nullptr),
             Tarn_TranslateVmdbError(-5));
   EXPECT_EQ(testsupport::ReadAll(Path("vms/new.tqx")), cfg);
   TarnHost_Disconnect(host);
   EXPECT_EQ(CastwellCreateNewVm(host, Path("vms/new.tqx").c_str(), 8, 21, nullptr),
             TARN_E_INVALID_ARG);
}

TEST_F(HostConnect, RemoteHostURLs)
{
   struct Row {
      const char *name;
      const char *url;
   } rows[] = {
      {"abcd", "https://abcd"},
      {"server.example", "https://server.example/sdk"},
      {"server/sdk", "https://server/sdk"},
      {"https://server/", "https://server/sdk"},
      {"HTTPS://server", "HTTPS://server/sdk"},
      {"http://server/sdk", "http://server/sdk"},
   };
   for (const Row &row : rows) {
      char *url = CastwellHostURL(row.name);
      EXPECT_STREQ(url, row.url) << row.name;
      free(url);
   }
}

TEST_F(HostConnect, SearchesAndHostObjects)
{
   TarnHandle host = 0;
   ASSERT_EQ(Connect(3, nullptr, 512, &host), TARN_OK);
   /* A directory search needs its directory in the criteria. */
   TarnHandle criteria = 0;
   ASSERT_EQ(TarnPropertyList_AllocPropertyList(host, &criteria,
                                                TARN_PROPERTY_FIND_VM_GUEST_OS_TYPE, 20480, 0),
             TARN_OK);
   EXPECT_EQ(WaitJob(TarnHost_FindItems(host, 2, criteria, -1, nullptr, nullptr)),
             TARN_E_INVALID_ARG);
   Tarn_ReleaseHandle(criteria);
   EXPECT_EQ(WaitJob(TarnHost_FindItems(host, 9, 0, -1, nullptr, nullptr)), TARN_E_INVALID_ARG);
   EXPECT_EQ(WaitJob(TarnHost_FindItems(host, 4, 0, -1, nullptr, nullptr)),
             TARN_E_NOT_SUPPORTED);
   TarnHandle query = 0;
   ASSERT_EQ(TarnPropertyList_AllocPropertyList(host, &query, TARN_PROPERTY_MANAGED_OBJECT_ID,
                                                "x", TARN_PROPERTY_MANAGED_OBJECT_TYPE, 1, 0),
             TARN_OK);
   EXPECT_EQ(WaitJob(TarnHost_QueryChildren(host, query, nullptr, nullptr)),
             TARN_E_NOT_SUPPORTED);
   Tarn_ReleaseHandle(query);

   /* Floppies: a missing file gives 4, an existing one a handle of type 14. */
   EXPECT_EQ(WaitJob(TarnHost_OpenObject(host, 2, Path("none.flp").c_str(), 0, 0, nullptr,
                                         nullptr)),
             TARN_E_FILE_NOT_FOUND);
   testsupport::WriteAll(Path("a.flp"), std::string(1474560, '\0'));
   TarnHandle floppy = 0;
   ASSERT_EQ(WaitJob(TarnHost_OpenObject(host, 2, Path("a.flp").c_str(), 0, 0, nullptr, nullptr),
                     &floppy),
             TARN_OK);
   EXPECT_EQ(Tarn_GetHandleType(floppy), 14u);
   char *file = nullptr;
   EXPECT_EQ(Tarn_GetProperties(floppy, TARN_PROPERTY_DEVICE_HOST_FILE, &file, 0), TARN_OK);
   EXPECT_STREQ(file, Path("a.flp").c_str());
   free(file);
   int32_t dtype = 0;
   EXPECT_EQ(Tarn_GetProperties(floppy, TARN_PROPERTY_HOST_DISK_TYPE, &dtype, 0),
             TARN_E_UNRECOGNIZED_PROPERTY);
   Tarn_ReleaseHandle(floppy);
   EXPECT_EQ(WaitJob(TarnHost_OpenObject(host, 7, Path("a.flp").c_str(), 0, 0, nullptr,
                                         nullptr)),
             TARN_E_INVALID_ARG);
   TarnHost_Disconnect(host);
}

// Search type 2 finds ".tqx" files at any depth, without regard to case,
// follows no symbolic link to a directory (one to its parent would loop),
// and with a guest OS type reports only configurations of that guest.
TEST_F(HostConnect, SearchForVMFilesUnderADirectory)
{
   for (const char *sub : {"vms/a", "vms/a/b", "vms/a/b/c"}) {
      mkdir(Path(sub).c_str(), 0700);
   }
   testsupport::WriteAll(Path("vms/top.tqx"), "guestOS = \"windows11-64\"\n");
   testsupport::WriteAll(Path("vms/a/b/c/Deep.TQX"), "guestOS = \"ubuntu-64\"\n");
   testsupport::WriteAll(Path("vms/a/noguest.tqx"), "displayName = \"x\"\n");
   testsupport::WriteAll(Path("vms/a/notes.txt"), "");
   ASSERT_EQ(symlink("..", Path("vms/a/b/up").c_str()), 0);

   TarnHandle host = 0;
   ASSERT_EQ(Connect(3, nullptr, 512, &host), TARN_OK);
   auto search = [&](int32_t guestOSType) {
      TarnHandle criteria = 0;
      EXPECT_EQ(TarnPropertyList_AllocPropertyList(host, &criteria,
                                                   TARN_PROPERTY_FIND_VM_DIRECTORY,
                                                   Path("vms").c_str(),
                                                   TARN_PROPERTY_FIND_VM_GUEST_OS_TYPE,
                                                   guestOSType, 0),
                TARN_OK);
      TarnHandle job = TarnHost_FindItems(host, 2, criteria, -1, nullptr, nullptr);
      Tarn_ReleaseHandle(criteria);
      EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
      std::vector<std::string> found;
      int n = TarnJob_GetNumProperties(job, TARN_PROPERTY_FOUND_ITEM_LOCATION);
      for (int i = 0; i < n; i++) {
         char *location = nullptr;
         EXPECT_EQ(TarnJob_GetNthProperties(job, i, TARN_PROPERTY_FOUND_ITEM_LOCATION,
                                            &location, 0),
                   TARN_OK);
         found.push_back(location != nullptr ? location : "");
         free(location);
      }
      Tarn_ReleaseHandle(job);
      std::sort(found.begin(), found.end());
      return found;
   };
   EXPECT_EQ(search(20480), (std::vector<std::string>{Path("vms/a/b/c/Deep.TQX"),
                                                      Path("vms/a/noguest.tqx"),
                                                      Path("vms/top.tqx")}));
   EXPECT_EQ(search((int32_t)GuestOS_GetId("ubuntu-64")),
             std::vector<std::string>{Path("vms/a/b/c/Deep.TQX")});
   EXPECT_EQ(search((int32_t)GuestOS_GetId("darwin24-64")), std::vector<std::string>{});
   TarnHost_Disconnect(host);
}

// The family filter: 2 the Windows guests, 1 every other known guest, 0
// any; a guest the table does not know carries no family.
TEST_F(HostConnect, SearchForVMFilesByGuestFamily)
{
   mkdir(Path("vms").c_str(), 0700);
   testsupport::WriteAll(Path("vms/win.tqx"), "guestOS = \"windows11-64\"\n");
   testsupport::WriteAll(Path("vms/linux.tqx"), "guestOS = \"ubuntu-64\"\n");
   testsupport::WriteAll(Path("vms/bsd.tqx"), "guestOS = \"freeBSD14-64\"\n");
   testsupport::WriteAll(Path("vms/odd.tqx"), "guestOS = \"noSuchGuest\"\n");

   TarnHandle host = 0;
   ASSERT_EQ(Connect(3, nullptr, 512, &host), TARN_OK);
   auto search = [&](int32_t family) {
      TarnHandle criteria = 0;
      EXPECT_EQ(TarnPropertyList_AllocPropertyList(host, &criteria,
                                                   TARN_PROPERTY_FIND_VM_DIRECTORY,
                                                   Path("vms").c_str(),
                                                   TARN_PROPERTY_FIND_VM_GUEST_OS_FAMILY,
                                                   family, 0),
                TARN_OK);
      TarnHandle job = TarnHost_FindItems(host, 2, criteria, -1, nullptr, nullptr);
      Tarn_ReleaseHandle(criteria);
      EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
      std::vector<std::string> found;
      int n = TarnJob_GetNumProperties(job, TARN_PROPERTY_FOUND_ITEM_LOCATION);
      for (int i = 0; i < n; i++) {
         char *location = nullptr;
         EXPECT_EQ(TarnJob_GetNthProperties(job, i, TARN_PROPERTY_FOUND_ITEM_LOCATION,
                                            &location, 0),
                   TARN_OK);
         found.push_back(location != nullptr ? location : "");
         free(location);
      }
      Tarn_ReleaseHandle(job);
      std::sort(found.begin(), found.end());
      return found;
   };
   EXPECT_EQ(search(2), std::vector<std::string>{Path("vms/win.tqx")});
   EXPECT_EQ(search(1), (std::vector<std::string>{Path("vms/bsd.tqx"), Path("vms/linux.tqx")}));
   EXPECT_EQ(search(3), (std::vector<std::string>{Path("vms/bsd.tqx"), Path("vms/linux.tqx"),
                                                  Path("vms/win.tqx")}));
   EXPECT_EQ(search(0), (std::vector<std::string>{Path("vms/bsd.tqx"), Path("vms/linux.tqx"),
                                                  Path("vms/odd.tqx"), Path("vms/win.tqx")}));
   TarnHost_Disconnect(host);
}

// A disk on the host: its capacity in bytes and adapter from the disk
// database; an adapter the table does not know fails with 14000 and leaves
// no handle.
TEST_F(HostConnect, HostDiskObjects)
{
   TarnHandle host = 0;
   ASSERT_EQ(Connect(3, nullptr, 512, &host), TARN_OK);
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_FLAT;
   p.fileName = strdup(Path("vms/flat.tqdk").c_str());
   p.u.monoFlat.capacity = 2048;
   p.u.monoFlat.allocateType = 5;
   DiskLibError derr = DiskLib_Create(&p, nullptr, nullptr);
   DiskLib_FreeCreateParam(&p);
   ASSERT_EQ(derr & 0xffu, 0u);

   /* Option bit 2 opens the disk locked, as the disk library wants. */
   TarnHandle disk = 0;
   ASSERT_EQ(WaitJob(TarnHost_OpenObject(host, 1, Path("vms/flat.tqdk").c_str(), 0, 2, nullptr,
                                         nullptr),
                     &disk),
             TARN_OK);
   int64_t capacity = 0;
   int32_t adapter = 0, hwVersion = 0, tools = -1;
   ASSERT_EQ(Tarn_GetProperties(disk, TARN_PROPERTY_HOST_DISK_CAPACITY, &capacity,
                                TARN_PROPERTY_HOST_DISK_ADAPTER_TYPE, &adapter,
                                TARN_PROPERTY_HOST_DISK_HWVERSION, &hwVersion,
                                TARN_PROPERTY_HOST_DISK_TOOLS_VERSION, &tools, 0),
             TARN_OK);
   EXPECT_EQ(capacity, 2048 * 512);
   EXPECT_EQ(adapter, 2);
   EXPECT_EQ(tools, 0);
   EXPECT_EQ(Tarn_SetProperties(disk, TARN_PROPERTY_HOST_DISK_CAPACITY, (int64_t)1, 0),
             TARN_E_READ_ONLY_PROPERTY);
   Tarn_ReleaseHandle(disk);

   std::string descriptor = testsupport::ReadAll(Path("vms/flat.tqdk"));
   size_t at = descriptor.find("\"lsilogic\"");
   ASSERT_NE(at, std::string::npos) << descriptor;
   descriptor.replace(at, strlen("\"lsilogic\""), "\"weird\"");
   testsupport::WriteAll(Path("vms/flat.tqdk"), descriptor);
   uint32_t before = CastwellGetLiveHandleCount();
   TarnHandle none = 0;
   EXPECT_EQ(WaitJob(TarnHost_OpenObject(host, 1, Path("vms/flat.tqdk").c_str(), 0, 2, nullptr,
                                         nullptr),
                     &none),
             (TarnError)14000);
   EXPECT_EQ(none, 0u);
   CastwellRunPendingFinalReleases();
   EXPECT_LE(CastwellGetLiveHandleCount(), before);
   TarnHost_Disconnect(host);
}

} // namespace
