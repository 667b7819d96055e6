// Operations on a running VM against an independent automation peer
// (automationPeer.py): the bytes each request carries (pause, variables,
// keystrokes, shared folders) and how replies become job results (a
// variable's value, a folder, the screen image); what is refused is refused
// before anything is sent.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMOps.h"
#include "tarn/tarnProperties.h"
#include "tarn/tests/automationPeer.h"
#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tarnTables.h"
#include "system/hostPath.h"
#include "tarnHostSetup.h"
#include "testsupport/testFiles.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbSchema.h"

namespace {

using automationtest::Child;
using automationtest::FieldOf;
using automationtest::Lines;
using automationtest::ReadFile;
using automationtest::WaitUntil;

void FreeTestVM(void *object)
{
   TarnVM_FinalRelease(object);
}

std::string Hex32(uint32_t v)
{
   char out[9];
   snprintf(out, sizeof out, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff,
            v >> 24);
   return out;
}

std::string HexText(const std::string &text)
{
   std::string out;
   char two[3];
   for (unsigned char ch : text) {
      snprintf(two, sizeof two, "%02x", ch);
      out += two;
   }
   return out + "00";
}

class VMOps : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      for (const char *sub : {"home", "tmp", "root", "root/var", "root/var/run",
                              "root/var/run/norvane", "vm"}) {
         mkdir(Path(sub).c_str(), 0755);
      }
      chmod(Path("root/var/run/norvane").c_str(), 01777);
      tarntest::UsePrivateHome(dir_);
      config_ = Path("vm/vm.tqx");
      testsupport::WriteAll(config_, "config.version = \"8\"\nvirtualHW.version = \"19\"\n");
      TarnHandle job = tarntest::StartHostConnect();
      ASSERT_NE(job, 0u);
      ASSERT_EQ(tarntest::WaitForHost(job, &host_), TARN_OK);
   }

   void TearDown() override
   {
      if (vmHandle_ != 0) {
         Tarn_ReleaseHandle(vmHandle_);
         CastwellRunPendingFinalReleases();
      }
      peer_.Stop();
      if (host_ != 0) {
         TarnHost_Disconnect(host_);
      }
      HostPath_SetRoot(nullptr);
      TempDirTest::TearDown();
   }

   /* A VM handle of the host for the configuration, powered off. */
   CastwellVM *NewVM()
   {
      CastwellHandleState *s = CastwellAllocateHandle(TARN_HANDLETYPE_VM, nullptr, nullptr,
                                                      &vmHandle_);
      EXPECT_NE(s, nullptr);
      CastwellVM *vm = static_cast<CastwellVM *>(calloc(1, sizeof(CastwellVM)));
      vm->engine.handleState = s;
      vm->liveState = &vm->ownLiveState;
      vm->engine.connection = &vm->liveState->connection;
      vm->path = strdup(config_.c_str());
      vm->supportedFeatures = CASTWELL_VM_FEATURES_HALBREN;
      vm->hostBackend = CastwellGetHostRecord(host_);
      CastwellVMSetPowerState(vm, TARN_POWERSTATE_POWERED_OFF);
      CastwellHandleOps generic = *s->ops;
      generic.FreeObject = FreeTestVM;
      /* Kept past the test: the poll thread may still be ending the handle
       * when the fixture goes. */
      /* Never destroyed: at exit the poll thread stops only after the
       * statics constructed after its start are gone. */
      static auto *records = new std::deque<std::array<void *, CASTWELL_VM_CLASS_SLOT_COUNT>>;
      classOps_ = records->emplace_back().data();
      memset(classOps_, 0, sizeof(void *) * CASTWELL_VM_CLASS_SLOT_COUNT);
      memcpy(classOps_, &generic, sizeof generic);
      s->ops = reinterpret_cast<const CastwellHandleOps *>(classOps_);
      s->typeObject = vm;
      s->hostHandle = host_;
      Tarn_AddRefHandle(host_);
      return vm;
   }

   /* Connects the VM to the peer (started with options). */
   CastwellVM *Connected(const std::vector<std::string> &options)
   {
      std::vector<std::string> args = {PYTHON3_PATH, AUTOMATION_PEER, config_, Path("record")};
      args.insert(args.end(), options.begin(), options.end());
      testsupport::WriteAll(Path("record"), "");
      EXPECT_TRUE(peer_.Spawn(args, Path("root")));
      EXPECT_TRUE(peer_.ReadReady());
      CastwellVM *vm = NewVM();
      TarnHandle job = TarnJob_CreateJobWithCallback(nullptr, nullptr);
      Tarn_AddRefHandle(job);
      Tarn_AddRefHandle(vmHandle_);
      vm->openOptions |= CASTWELL_VMOPEN_REFERENCE_HELD;
      vm->openJob = job;
      EXPECT_EQ(TarnVM_AsyncOpenMessagePipeToVM(vm, true, false), TARN_OK);
      EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
      /* Ended by the poll thread under the VM's lock. */
      EXPECT_TRUE(WaitUntil([&] {
         CastwellHeldLock l(vm->engine.handleState);
         return vm->liveState->pendingConnect == nullptr;
      }));
      return vm;
   }

   /* The body of the request of op, once the peer has recorded it ("" when
    * none came). */
   std::string BodyOf(int op)
   {
      std::string body;
      WaitUntil(
         [&] {
            for (const std::string &l : Lines(ReadFile(Path("record")))) {
               if (FieldOf(l, "op") == std::to_string(op)) {
                  body = FieldOf(l, "body");
                  return true;
               }
            }
            return false;
         },
         2000);
      return body;
   }

   size_t RequestCount()
   {
      return Lines(ReadFile(Path("record"))).size();
   }

   static TarnError Wait(TarnHandle job)
   {
      TarnError err = TarnJob_Wait(job, 0);
      Tarn_ReleaseHandle(job);
      return err;
   }

   std::string config_;
   TarnHandle host_ = 0;
   TarnHandle vmHandle_ = 0;
   void **classOps_ = nullptr;   /* this test's VM class record */
   Child peer_;
   tarntest::SavedHome savedHome_;
};

TEST_F(VMOps, PauseOfAPoweredOffVMSendsNothing)
{
   NewVM();
   EXPECT_EQ(Wait(TarnVM_Pause(vmHandle_, 0, 0, nullptr, nullptr)), TARN_E_VM_NOT_RUNNING);
   EXPECT_EQ(Wait(TarnVM_Unpause(vmHandle_, 0, 0, nullptr, nullptr)), TARN_E_VM_NOT_RUNNING);
   EXPECT_EQ(Wait(TarnVM_TypeKeystrokesInGuest(vmHandle_, "a", 0, nullptr, nullptr)),
             TARN_E_VM_NOT_RUNNING);
   EXPECT_EQ(Wait(TarnVM_CaptureScreenImage(vmHandle_, 1, 0, nullptr, nullptr)),
             TARN_E_VM_NOT_RUNNING);
   EXPECT_EQ(Wait(TarnVM_WaitForToolsInGuest(vmHandle_, 0, nullptr, nullptr)),
             TARN_E_VM_NOT_RUNNING);
   EXPECT_EQ(Wait(TarnVM_Pause(0, 0, 0, nullptr, nullptr)), TARN_E_INVALID_ARG);
}

TEST_F(VMOps, RequestsCarryTheirBodies)
{
   Connected({"--answer", "122=0:0:", "--answer", "7=0:0:", "--answer", "38=0:0:", "--answer",
              "89=0:0:", "--answer", "92=0:0:", "--answer", "25=0:0:", "--answer", "26=0:0:"});
   EXPECT_EQ(Wait(TarnVM_Pause(vmHandle_, 0x12345678, 0, nullptr, nullptr)), TARN_OK);
   EXPECT_EQ(BodyOf(122), Hex32(0x12345678));

   EXPECT_EQ(Wait(TarnVM_WaitForToolsInGuest(vmHandle_, 0, nullptr, nullptr)), TARN_OK);
   EXPECT_EQ(BodyOf(38), Hex32(0) + Hex32(0xffffffff));

   /* The installer's options travel in the body and the request flags. */
   EXPECT_EQ(Wait(TarnVM_InstallTools(vmHandle_, 1, nullptr, nullptr, nullptr)), TARN_OK);
   EXPECT_EQ(BodyOf(25), Hex32(1) + Hex32(0) + "00");
   EXPECT_EQ(Wait(TarnVM_CancelInstallToolsInGuest(vmHandle_, 0, nullptr, nullptr)), TARN_OK);
   EXPECT_EQ(BodyOf(26), "");

   EXPECT_EQ(Wait(TarnVM_WriteVariable(vmHandle_, 1, "color", "blue", 7, nullptr, nullptr)),
             TARN_OK);
   EXPECT_EQ(BodyOf(89), Hex32(1) + Hex32(7) + Hex32(5) + Hex32(4) + HexText("color") +
                            HexText("blue"));

   /* "A" is shift and a; then a named key, and control around a letter. */
   EXPECT_EQ(Wait(TarnVM_TypeKeystrokesInGuest(vmHandle_, "A<F10><CONTROL>c</control>", 0,
                                               nullptr, nullptr)),
             TARN_OK);
   auto record = [](uint32_t flags, uint32_t code) {
      return Hex32(flags) + Hex32(code) + Hex32(0) + Hex32(0) + Hex32(1);
   };
   EXPECT_EQ(BodyOf(7), Hex32(1) + Hex32(0) + Hex32(0xffffffff) + Hex32(0xffffffff) + Hex32(3) +
                           Hex32(1) + "00" + record(0xb, 0x1e) + record(0x3, 0x44) +
                           record(0x7, 0x2e));

   EXPECT_EQ(Wait(TarnVM_ConnectNamedDevice(vmHandle_, "ide1:0", false, nullptr, nullptr)),
             TARN_OK);
   EXPECT_EQ(BodyOf(92), Hex32(0) + "00" + Hex32(6) + HexText("ide1:0"));

   /* Refused before anything is sent. */
   size_t sent = RequestCount();
   EXPECT_EQ(Wait(TarnVM_WriteVariable(vmHandle_, 1, "a=b", "c", 0, nullptr, nullptr)),
             TARN_E_INVALID_ARG);
   EXPECT_EQ(Wait(TarnVM_WriteVariable(vmHandle_, 6, "a", "c", 0, nullptr, nullptr)),
             TARN_E_INVALID_ARG);
   EXPECT_EQ(Wait(TarnVM_ReadVariable(vmHandle_, 1, "", 0, nullptr, nullptr)),
             TARN_E_INVALID_ARG);
   EXPECT_EQ(Wait(TarnVM_TypeKeystrokesInGuest(vmHandle_, "a\xc3\xa9", 0, nullptr, nullptr)),
             TARN_E_INVALID_ARG);
   EXPECT_EQ(Wait(TarnVM_TypeKeystrokesInGuest(vmHandle_, "\xff", 0, nullptr, nullptr)),
             TARN_E_INVALID_UTF8_STRING);
   EXPECT_EQ(Wait(TarnVM_AddSharedFolder(vmHandle_, "data", Path("no-such").c_str(), 4, nullptr,
                                         nullptr)),
             TARN_E_FILE_NOT_FOUND);
   EXPECT_EQ(Wait(TarnVM_GetSharedFolderState(vmHandle_, -1, nullptr, nullptr)),
             TARN_E_INVALID_ARG);
   EXPECT_EQ(RequestCount(), sent);
}

TEST_F(VMOps, RepliesBecomeResults)
{
   /* A variable, a folder, and a screen image of 1000 bytes at offset 59. */
   std::string image(1000, '\x5a');
   std::string imageHex;
   for (size_t i = 0; i < image.size(); i++) {
      imageHex += "5a";
   }
   Connected({"--answer", "88=0:0:" + Hex32(2) + Hex32(0) + Hex32(9) + HexText("10.0.0.1"),
              "--answer",
              "42=0:0:" + Hex32(4) + Hex32(4) + Hex32(4) + HexText("data") + HexText("/srv"),
              "--answer", "58=0:0:" + Hex32(0) + Hex32(59) + imageHex});
   TarnHandle job = TarnVM_ReadVariable(vmHandle_, 1, "ip", 0, nullptr, nullptr);
   char *value = nullptr;
   EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_VM_VARIABLE_STRING, &value, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_STREQ(value, "10.0.0.1");
   free(value);
   EXPECT_EQ(BodyOf(88), Hex32(1) + Hex32(0) + Hex32(2) + HexText("ip"));

   job = TarnVM_GetSharedFolderState(vmHandle_, 0, nullptr, nullptr);
   int32_t flags = 0;
   char *name = nullptr, *host = nullptr;
   EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_SHARED_FOLDER_FLAGS, &flags,
                          TARN_PROPERTY_JOB_RESULT_ITEM_NAME, &name,
                          TARN_PROPERTY_JOB_RESULT_SHARED_FOLDER_HOST, &host, 0),
             TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(flags, 4);
   EXPECT_STREQ(name, "data");
   EXPECT_STREQ(host, "/srv");
   free(name);
   free(host);
   EXPECT_EQ(BodyOf(42), Hex32(0) + Hex32(0) + Hex32(0) + Hex32(0));

   job = TarnVM_CaptureScreenImage(vmHandle_, 1, 0, nullptr, nullptr);
   int32_t size = 0;
   uint8_t *bytes = nullptr;
   EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_SCREEN_IMAGE_DATA, &size, &bytes, 0),
             TARN_OK);
   Tarn_ReleaseHandle(job);
   ASSERT_EQ(size, 1000);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), (size_t)size), image);
   free(bytes);
   EXPECT_EQ(BodyOf(58), Hex32(1) + Hex32(0xffffffff));
}

TEST_F(VMOps, WithoutAConnectionFoldersComeFromTheMountedTree)
{
   NewVM();
   /* A class without shared-folder handlers supports none of them. */
   int32_t count = -1;
   TarnHandle job = TarnVM_GetNumSharedFolders(vmHandle_, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_SHARED_FOLDER_COUNT, &count, 0),
             TARN_E_NOT_SUPPORTED);
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(Wait(TarnVM_RemoveSharedFolder(vmHandle_, "data", 0, nullptr, nullptr)),
             TARN_E_NOT_SUPPORTED);
   /* The host back end's handlers; unmounted, nothing to answer from. */
   const CastwellAsyncOpStartFn handlers[] = {
      TarnHALBR_StartGetNumSharedFoldersWithVMDB, TarnHALBR_StartGetSharedFolderStateWithVMDB,
      TarnHALBR_StartSetSharedFolderStateWithVMDB, TarnHALBR_StartRemoveSharedFolderWithVMDB};
   for (int i = 0; i < 4; i++) {
      memcpy(&classOps_[44 + i], &handlers[i], sizeof handlers[i]);
   }
   job = TarnVM_GetNumSharedFolders(vmHandle_, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_SHARED_FOLDER_COUNT, &count, 0),
             TARN_E_VMDB);
   Tarn_ReleaseHandle(job);

   VmdbDb *db = nullptr;
   ASSERT_EQ(VmdbDb_Alloc(&db), 0);
   VmdbDeclCtx decl;
   memset(&decl, 0, sizeof decl);
   strcpy(decl.path, "/");
   decl.db = db;
   decl.flags[0] = 1;
   ASSERT_EQ(VmdbSchema_DeclVM(&decl), 0);
   VmdbCtx *writer = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
   const std::string folder = "/vm/#1/tqx/cfgState/val/sharedFolder/#0/";
   ASSERT_EQ(Vmdb_SetBool(writer, (folder + "present").c_str(), true), 0);
   ASSERT_EQ(Vmdb_Set(writer, (folder + "guestName").c_str(), "data"), 0);
   ASSERT_EQ(Vmdb_Set(writer, (folder + "hostPath").c_str(), "/srv/data"), 0);
   ASSERT_EQ(Vmdb_SetBool(writer, (folder + "writeAccess").c_str(), true), 0);
   CastwellHandleState *s = CastwellSDKGetHandleState(vmHandle_, TARN_HANDLETYPE_VM, nullptr);
   ASSERT_NE(s, nullptr);
   ASSERT_EQ(Vmdb_AllocCtx(db, &s->vmdbCtx), 0);
   s->vmdbPath = strdup("/vm/#1/");

   job = TarnVM_GetNumSharedFolders(vmHandle_, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_SHARED_FOLDER_COUNT, &count, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(count, 1);
   job = TarnVM_GetSharedFolderState(vmHandle_, 0, nullptr, nullptr);
   int32_t flags = 0;
   char *name = nullptr, *host = nullptr;
   EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_SHARED_FOLDER_FLAGS, &flags,
                          TARN_PROPERTY_JOB_RESULT_ITEM_NAME, &name,
                          TARN_PROPERTY_JOB_RESULT_SHARED_FOLDER_HOST, &host, 0),
             TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(flags, 4);
   EXPECT_STREQ(name, "data");
   EXPECT_STREQ(host, "/srv/data");
   free(name);
   free(host);
   EXPECT_EQ(Wait(TarnVM_GetSharedFolderState(vmHandle_, 1, nullptr, nullptr)), TARN_E_NOT_FOUND);
   /* Changes that cannot be made fail before any request is written. */
   EXPECT_EQ(Wait(TarnVM_AddSharedFolder(vmHandle_, "DATA", dir_.c_str(), 4, nullptr, nullptr)),
             TARN_E_ALREADY_EXISTS);
   EXPECT_EQ(Wait(TarnVM_SetSharedFolderState(vmHandle_, "films", dir_.c_str(), 4, nullptr,
                                              nullptr)),
             TARN_E_NOT_FOUND);
   EXPECT_EQ(Wait(TarnVM_RemoveSharedFolder(vmHandle_, "films", 0, nullptr, nullptr)),
             TARN_E_FILE_NOT_FOUND);
   char first[VMDB_PATH_SIZE] = "";
   EXPECT_NE(Vmdb_GetNextSibling(writer, "/vm/#1/tqx/cfgState/req/#", first), 0) << first;
   Vmdb_FreeCtx(writer);
   /* The handle's end frees its context and path; the database goes after. */
   Tarn_ReleaseHandle(vmHandle_);
   vmHandle_ = 0;
   CastwellRunPendingFinalReleases();
   VmdbDb_Release(db);
}

TEST_F(VMOps, GuestInformationReplies)
{
   /* Networking: an address and an id that is no networking property; file
    * systems: two, the second with a size that is no number; the sample's
    * string. */
   std::string address = HexText("10.0.0.9");
   std::string net = Hex32(4514) + Hex32(2) + Hex32(9) + address + Hex32(4600) + Hex32(1) +
                     Hex32(4) + Hex32(7);
   std::string fs = HexText("<filesystem><name>/</name><size>1000</size><freeSpace>400"
                            "</freeSpace><type>ext4</type></filesystem><filesystem><name>/boot"
                            "</name><size>12x</size><freeSpace>5</freeSpace><type>vfat</type>"
                            "</filesystem>");
   Connected({"--answer", "116=0:0:" + net, "--answer", "169=0:0:" + fs, "--answer",
              "115=0:0:" + Hex32(0) + Hex32(3) + HexText("ok")});
   TarnHandle job = TarnVM_GetGuestNetworkingConfig(vmHandle_, 0, 0, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   EXPECT_EQ(TarnJob_GetNumProperties(job, TARN_PROPERTY_VM_IP_ADDRESS), 1);
   EXPECT_EQ(TarnJob_GetNumProperties(job, 4600), 0);
   char *ip = nullptr;
   EXPECT_EQ(TarnJob_GetNthProperties(job, 0, TARN_PROPERTY_VM_IP_ADDRESS, &ip, 0), TARN_OK);
   EXPECT_STREQ(ip, "10.0.0.9");
   free(ip);
   Tarn_ReleaseHandle(job);

   job = TarnVM_ListFileSystemsInGuest(vmHandle_, 0, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   ASSERT_EQ(TarnJob_GetNumProperties(job, TARN_PROPERTY_JOB_RESULT_FILESYSTEM_NAME), 2);
   char *name = nullptr, *type = nullptr;
   int64_t size = -1, freeSpace = -1;
   EXPECT_EQ(TarnJob_GetNthProperties(job, 1, TARN_PROPERTY_JOB_RESULT_FILESYSTEM_NAME, &name,
                                      TARN_PROPERTY_JOB_RESULT_FILESYSTEM_SIZE, &size,
                                      TARN_PROPERTY_JOB_RESULT_FILESYSTEM_FREESPACE, &freeSpace,
                                      TARN_PROPERTY_JOB_RESULT_FILESYSTEM_TYPE, &type, 0),
             TARN_OK);
   EXPECT_STREQ(name, "/boot");
   EXPECT_EQ(size, 0);
   EXPECT_EQ(freeSpace, 5);
   EXPECT_STREQ(type, "vfat");
   free(name);
   free(type);
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(BodyOf(169), Hex32(0) + Hex32(0));

   job = TarnVM_SampleFunction(vmHandle_, 5, "hi", nullptr, nullptr);
   char *value = nullptr;
   EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_VM_VARIABLE_STRING, &value, 0), TARN_OK);
   EXPECT_STREQ(value, "ok");
   free(value);
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(BodyOf(115), Hex32(5) + Hex32(2) + HexText("hi"));

   /* A failed query: its error and no results. */
   job = TarnVM_GetPerformanceData(vmHandle_, 0, 0, nullptr, nullptr);
   EXPECT_EQ(TARN_ERROR_CODE(TarnJob_Wait(job, 0)), TARN_E_UNRECOGNIZED_COMMAND);
   Tarn_ReleaseHandle(job);

   /* DHCP with an address is refused before anything is sent; neither is
    * missing a property. */
   size_t sent = RequestCount();
   TarnHandle list = 0;
   ASSERT_EQ(Tarn_CreateTemporaryObject(TARN_HANDLETYPE_PROPERTY_LIST, &list), TARN_OK);
   ASSERT_EQ(TarnPropertyList_AppendProperties(list, TARN_PROPERTY_VM_DHCP_ENABLED, true,
                                               TARN_PROPERTY_VM_IP_ADDRESS, "10.0.0.1", 0),
             TARN_OK);
   EXPECT_EQ(Wait(TarnVM_SetGuestNetworkingConfig(vmHandle_, 0, 0, list, nullptr, nullptr)),
             TARN_E_INVALID_ARG);
   TarnHandle empty = 0;
   ASSERT_EQ(Tarn_CreateTemporaryObject(TARN_HANDLETYPE_PROPERTY_LIST, &empty), TARN_OK);
   EXPECT_EQ(Wait(TarnVM_SetGuestNetworkingConfig(vmHandle_, 0, 0, empty, nullptr, nullptr)),
             TARN_E_MISSING_REQUIRED_PROPERTY);
   Tarn_ReleaseHandle(list);
   Tarn_ReleaseHandle(empty);
   EXPECT_EQ(RequestCount(), sent);
}

TEST_F(VMOps, ADisplayTopologyIsOneConsoleCommand)
{
   Connected({});
   VmdbDb *db = nullptr;
   ASSERT_EQ(VmdbDb_Alloc(&db), 0);
   VmdbDeclCtx decl;
   memset(&decl, 0, sizeof decl);
   strcpy(decl.path, "/");
   decl.db = db;
   decl.flags[0] = 1;
   ASSERT_EQ(VmdbSchema_DeclVM(&decl), 0);
   VmdbCtx *peer = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &peer), 0);
   ASSERT_EQ(Vmdb_SetBool(peer, "/vm/#1/guest/caps/displayTopologySet", true), 0);
   CastwellHandleState *s = CastwellSDKGetHandleState(vmHandle_, TARN_HANDLETYPE_VM, nullptr);
   ASSERT_NE(s, nullptr);
   ASSERT_EQ(Vmdb_AllocCtx(db, &s->vmdbCtx), 0);
   s->vmdbPath = strdup("/vm/#1/");

   TarnHandle monitors[2] = {0, 0};
   for (int i = 0; i < 2; i++) {
      ASSERT_EQ(Tarn_CreateTemporaryObject(TARN_HANDLETYPE_PROPERTY_LIST, &monitors[i]), TARN_OK);
      ASSERT_EQ(TarnPropertyList_AppendProperties(
                   monitors[i], TARN_PROPERTY_GUEST_MONITOR_X_COORDINATE, 1024 * i,
                   TARN_PROPERTY_GUEST_MONITOR_Y_COORDINATE, 0, TARN_PROPERTY_GUEST_MONITOR_WIDTH,
                   1024, TARN_PROPERTY_GUEST_MONITOR_HEIGHT, 768, 0),
                TARN_OK);
   }
   TarnHandle job = TarnVM_SetDisplayTopologyInGuest(vmHandle_, monitors, 2, nullptr, nullptr);
   /* The command is written whole; the VM process's "done" ends the job. */
   std::string command;
   ASSERT_TRUE(WaitUntil([&] {
      char next[VMDB_PATH_SIZE] = "";
      Vmdb_SetCurrentPath(peer, "/vm/#1/");
      if (Vmdb_GetNextSibling(peer, "mks/cmd/##", next) != 0) {
         return false;
      }
      command = std::string("/vm/#1/") + next;
      char x[16] = "";
      return Vmdb_Get(peer, (command + "op/setDisplayTopology/in/extents/#00000001/x").c_str(),
                      x, sizeof x) >= 0 &&
             std::string(x) == "1024";
   }));
   char op[64] = "", height[16] = "";
   Vmdb_SetCurrentPath(peer, "/");
   EXPECT_EQ(Vmdb_Get(peer, (command + "op").c_str(), op, sizeof op), 0);
   EXPECT_STREQ(op, "setDisplayTopology");
   EXPECT_EQ(Vmdb_Get(peer, (command + "op/setDisplayTopology/in/extents/#00000000/height").c_str(),
                      height, sizeof height),
             0);
   EXPECT_STREQ(height, "768");
   ASSERT_EQ(Vmdb_Set(peer, (command + "status").c_str(), "done"), 0);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);

   /* A guest without the capability, and no monitors at all. */
   EXPECT_EQ(Wait(TarnVM_SetScreenResolutionInGuest(vmHandle_, 800, 600, nullptr, nullptr)),
             TARN_E_OP_NOT_SUPPORTED_ON_GUEST);
   EXPECT_EQ(Wait(TarnVM_SetDisplayTopologyInGuest(vmHandle_, monitors, 0, nullptr, nullptr)),
             TARN_E_INVALID_ARG);
   for (TarnHandle m : monitors) {
      Tarn_ReleaseHandle(m);
   }
   Vmdb_FreeCtx(peer);
   Tarn_ReleaseHandle(vmHandle_);
   vmHandle_ = 0;
   CastwellRunPendingFinalReleases();
   VmdbDb_Release(db);
}

TEST_F(VMOps, MalformedRepliesFailTheJob)
{
   /* A value of type 3, and an image offset past the message's end. */
   Connected({"--answer", "88=0:0:" + Hex32(3) + Hex32(0) + Hex32(2) + HexText("x"),
              "--answer", "58=0:0:" + Hex32(0) + Hex32(4096)});
   EXPECT_EQ(Wait(TarnVM_ReadVariable(vmHandle_, 2, "memsize", 0, nullptr, nullptr)),
             TARN_E_INVALID_MESSAGE_BODY);
   EXPECT_EQ(Wait(TarnVM_CaptureScreenImage(vmHandle_, 1, 0, nullptr, nullptr)),
             TARN_E_INVALID_MESSAGE_BODY);
}

}  // namespace
