// Changing a VM through the API: a working copy of a mounted VM saved
// through one "setCfgState" command of the host services, the operations
// outside a working copy (hardware version, shared folders, delete,
// resource group), and the questions a VM asks in its tree, answered by
// default, by a subscriber or by the client.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMMessages.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMOps.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "disklib/diskLib.h"
#include "file/fileLock.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "log/tests/logCapture.h"
#include "system/hostPath.h"
#include "text/msgList.h"
#include "tarnTestUtil.h"
#include "tarnHostSetup.h"
#include "testsupport/testFiles.h"
#include "dictionary/dictionary.h"
#include "vmdb/vmdb.h"

namespace {

const char kConfig[] = "config.version = \"8\"\nvirtualHW.version = \"19\"\n"
                       "memsize = \"2048\"\n"
                       "numvcpus = \"2\"\n"
                       "displayName = \"A\"\n"
                       "guestOS = \"other\"\n";

std::vector<std::string> Lines(const std::string &text)
{
   std::vector<std::string> out;
   std::string line;
   for (char c : text) {
      if (c == '\n') {
         out.push_back(line);
         line.clear();
      } else {
         line += c;
      }
   }
   return out;
}

class VMConfig : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Log_AddOutput(&log_.base));
      TempDirTest::SetUp();
      tarntest::UsePrivateDirs(dir_, {"home", "tmp", "root", "vms", "bin"});
      ASSERT_EQ(tarntest::ConnectLocalHost(&host_), TARN_OK);
      config_ = Path("vms/a.tqx");
      testsupport::WriteAll(config_, kConfig);
   }
   void TearDown() override
   {
      if (client_ != nullptr) {
         Vmdb_FreeCtx(client_);
      }
      for (TarnHandle h : handles_) {
         Tarn_ReleaseHandle(h);
      }
      TarnHost_Disconnect(host_);
      unsetenv("NORVANE_BINDIR");
      TempDirTest::TearDown();
   }

   TarnHandle Open(uint32_t options)
   {
      TarnHandle job = TarnVM_OpenEx(host_, config_.c_str(), options, nullptr, 0, nullptr, 0,
                                     nullptr, nullptr);
      TarnHandle vm = 0;
      EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &vm, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
      if (vm != 0) {
         handles_.push_back(vm);
      }
      return vm;
   }

   TarnHandle Copy(TarnHandle vm, uint32_t options = 0)
   {
      TarnHandle job = Tarn_CreateWorkingCopy(vm, options, nullptr, nullptr);
      TarnHandle copy = 0;
      EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &copy, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
      if (copy != 0) {
         handles_.push_back(copy);
      }
      return copy;
   }

   static TarnError Wait(TarnHandle job)
   {
      TarnError err = TarnJob_Wait(job, 0);
      Tarn_ReleaseHandle(job);
      return err;
   }

   static CastwellVM *VmOf(TarnHandle vm) { return CastwellVMOfHandle(vm); }

   static std::string VmPath(TarnHandle vm)
   {
      CastwellHandleState *s = CastwellSDKGetHandleState(vm, TARN_HANDLETYPE_VM, nullptr);
      return s != nullptr && s->vmdbPath != nullptr ? s->vmdbPath : "";
   }

   // A context of our own on the API's tree, standing in for the VM process.
   VmdbCtx *Client()
   {
      if (client_ == nullptr) {
         EXPECT_EQ(Vmdb_AllocCtx(CastwellGetVmdb(), &client_), 0);
      }
      return client_;
   }

   struct Message {
      std::string id;
      std::string text;
      std::string choiceType = "yesNo";
      int defaultChoice = 1;
      int cancelChoice = -1;
      std::vector<std::pair<int, std::string>> buttons;
   };

   // Posts a message as the VM process does (one commit); returns its node.
   std::string Post(TarnHandle vm, const Message &m)
   {
      VmdbCtx *c = Client();
      std::string base = VmPath(vm);
      EXPECT_EQ(Vmdb_SetCurrentPath(c, base.c_str()), 0);
      EXPECT_EQ(Vmdb_BeginTransaction(c), 0);
      char rel[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_NewArrayIndex(c, "msg/event/#", rel), 0);
      std::string node = base + rel;
      if (node.back() != '/') {
         node += '/';
      }
      EXPECT_EQ(Vmdb_Set(c, (node + "id").c_str(), m.id.c_str()), 0);
      EXPECT_EQ(Vmdb_Set(c, (node + "text").c_str(), m.text.c_str()), 0);
      EXPECT_EQ(Vmdb_Set(c, (node + "choiceType").c_str(), m.choiceType.c_str()), 0);
      EXPECT_EQ(Vmdb_SetInt(c, (node + "defaultChoice").c_str(), m.defaultChoice), 0);
      EXPECT_EQ(Vmdb_SetInt(c, (node + "cancelChoice").c_str(), m.cancelChoice), 0);
      for (size_t i = 0; i < m.buttons.size(); i++) {
         std::string b = node + "choiceType/custom/choice/#" + std::to_string(i + 1) + "/";
         EXPECT_EQ(Vmdb_SetInt(c, (b + "id").c_str(), m.buttons[i].first), 0);
         EXPECT_EQ(Vmdb_Set(c, (b + "text").c_str(), m.buttons[i].second.c_str()), 0);
      }
      EXPECT_EQ(Vmdb_Set(c, (node + "type").c_str(), "question"), 0);
      EXPECT_EQ(Vmdb_EndTransaction(c, true), 0);
      return node;
   }

   int32_t Choice(const std::string &node)
   {
      int32_t choice = -2;
      Vmdb_GetInt(Client(), (node + "input/choice").c_str(), &choice);
      return choice;
   }

   int32_t OpenMessages(TarnHandle vm)
   {
      int32_t count = -1;
      EXPECT_EQ(TarnVM_GetMessages(vm, nullptr, &count), TARN_OK);
      return count;
   }

   TarnHandle host_ = 0;
   std::string config_;
   VmdbCtx *client_ = nullptr;
   /* The lines logged during this test alone. */
   logtest::Capture &Capture() { return log_; }
   bool Logged(const std::string &text)
   {
      for (const logtest::Line &l : log_.Lines()) {
         if (l.text.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   std::vector<TarnHandle> handles_;
   tarntest::SavedHome savedHome_;
   logtest::Capture log_{"vmConfig"};
};

// ---- Working copies ----

TEST_F(VMConfig, AWorkingCopyOfAMountedVMIsSavedThroughOneSetCfgState)
{
   TarnHandle vm = Open(TARN_VMOPEN_MOUNT_VM_IN_VMDB);
   ASSERT_NE(vm, 0u);
   ASSERT_FALSE(VmPath(vm).empty());
   std::string before = testsupport::ReadAll(config_);
   TarnHandle copy = Copy(vm);
   ASSERT_NE(copy, 0u);
   CastwellHandleState *c = CastwellSDKGetHandleState(copy, TARN_HANDLETYPE_VM, nullptr);
   ASSERT_NE(c, nullptr);
   ASSERT_NE(c->setCfgStatePath, nullptr);
   std::string request = c->setCfgStatePath;
   EXPECT_NE(request.find("/cmd/##"), std::string::npos) << request;
   ASSERT_EQ(Tarn_SetProperties(copy, TARN_PROPERTY_VM_MEMORY_SIZE, 4096, 0), TARN_OK);

   // The save waits for the host services: a power-off seen meanwhile does
   // not end it (the status watch needs the copy's lock, held here).
   CastwellSDKLockHandleState(c);
   TarnHandle job = Tarn_SaveWorkingCopy(copy, nullptr, nullptr);
   ASSERT_NE(job, 0u);
   TQXI_ContinueHandleAsyncSave(c, TARN_E_VM_NOT_RUNNING);
   bool complete = true;
   ASSERT_EQ(TarnJob_CheckCompletion(job, &complete), TARN_OK);
   EXPECT_FALSE(complete);
   CastwellSDKUnlockHandleState(c);
   EXPECT_EQ(Wait(job), TARN_OK);

   std::string after = testsupport::ReadAll(config_);
   EXPECT_NE(after.find("memsize = \"4096\""), std::string::npos) << after;
   // Nothing else changed: every other line is still there, and the only
   // line added is the product compatibility the configuration mapping
   // writes with every whole configuration (its published default).
   for (const std::string &line : Lines(before)) {
      if (line.rfind("memsize", 0) != 0) {
         EXPECT_NE(after.find(line + "\n"), std::string::npos) << line << "\n" << after;
      }
   }
   for (const std::string &line : Lines(after)) {
      if (line.rfind("memsize", 0) != 0 && before.find(line + "\n") == std::string::npos) {
         EXPECT_EQ(line, "virtualHW.productCompatibility = \"hosted\"") << after;
      }
   }
   // One command, and nothing of it is left in the tree.
   int setCfgStates = 0;
   for (const logtest::Line &l : Capture().Lines()) {
      if (l.text.find("TarnVM_Save. Call Vmdb_EndTransaction") != std::string::npos) {
         setCfgStates++;
      }
   }
   EXPECT_EQ(setCfgStates, 1);
   EXPECT_EQ(Vmdb_Exists(Client(), request.c_str()), 1);
   int32_t memory = 0;
   ASSERT_EQ(Tarn_GetProperties(vm, TARN_PROPERTY_VM_MEMORY_SIZE, &memory, 0), TARN_OK);
   EXPECT_EQ(memory, 4096);
   // A read-only copy cannot be saved.
   TarnHandle readOnly = Copy(vm, 1);
   ASSERT_NE(readOnly, 0u);
   EXPECT_EQ(Wait(Tarn_SaveWorkingCopy(readOnly, nullptr, nullptr)), TARN_E_FAIL);
   EXPECT_EQ(Tarn_DiscardWorkingCopy(readOnly), TARN_OK);
}

TEST_F(VMConfig, ADiscardedCopyLeavesTheConfigurationAlone)
{
   TarnHandle vm = Open(TARN_VMOPEN_MOUNT_VM_IN_VMDB);
   ASSERT_NE(vm, 0u);
   std::string before = testsupport::ReadAll(config_);
   TarnHandle copy = Copy(vm);
   ASSERT_NE(copy, 0u);
   ASSERT_EQ(Tarn_SetProperties(copy, TARN_PROPERTY_VM_MEMORY_SIZE, 1024, 0), TARN_OK);
   std::string request =
      CastwellSDKGetHandleState(copy, TARN_HANDLETYPE_VM, nullptr)->setCfgStatePath;
   EXPECT_EQ(Tarn_DiscardWorkingCopy(copy), TARN_OK);
   EXPECT_EQ(Vmdb_Exists(Client(), request.c_str()), 1);
   EXPECT_EQ(testsupport::ReadAll(config_), before);
   // The next shared copy can be made at once.
   EXPECT_NE(Copy(vm), 0u);
}

TEST_F(VMConfig, ACopyWithoutTreeContextSavesAtOnce)
{
   // Not mounted: nothing is collected in the tree, and the save does not
   // wait for a completion that would never come.
   TarnHandle vm = Open(0);
   ASSERT_NE(vm, 0u);
   TarnHandle copy = Copy(vm);
   ASSERT_NE(copy, 0u);
   EXPECT_EQ(Wait(Tarn_SaveWorkingCopy(copy, nullptr, nullptr)), TARN_OK);
   EXPECT_FALSE(CastwellIsWorkingCopy(copy) &&
                CastwellSDKGetHandleState(copy, 0, nullptr)->original != nullptr);
}

// ---- Operations ----

TEST_F(VMConfig, HardwareVersions)
{
   TarnHandle vm = Open(TARN_VMOPEN_MOUNT_VM_IN_VMDB);
   ASSERT_NE(vm, 0u);
   EXPECT_EQ(Wait(TarnVM_ChangeVirtualHardware(vm, 2, 0, nullptr, nullptr)), TARN_E_INVALID_ARG);
   EXPECT_EQ(Wait(TarnVM_ChangeVirtualHardware(vm, 22, 0, nullptr, nullptr)),
             TARN_E_INVALID_ARG);
   EXPECT_EQ(Wait(TarnVM_ChangeVirtualHardware(vm, 19, 0x3, nullptr, nullptr)),
             TARN_E_INVALID_ARG);
   // 0x2 alone is the upgrade through an upgrade job in the VM's tree, which
   // the VM process carries out (brennet's upgradevm test runs it whole); the
   // upgrade takes no options.
   EXPECT_EQ(Wait(TarnVMUpgradeVirtualHardware(vm, 19, 1, nullptr, nullptr)), TARN_E_INVALID_ARG);
   // Version 3 goes with configuration version 7; the command's status ends
   // the job, and the command is gone afterwards.
   Wait(TarnVM_ChangeVirtualHardware(vm, 3, 0, nullptr, nullptr));
   EXPECT_TRUE(Logged("newHW:3 newCFG:7 platform:HOSTED"));
   Wait(TarnVM_ChangeVirtualHardware(vm, 20, 0x1, nullptr, nullptr));
   EXPECT_TRUE(Logged("newHW:20 newCFG:8 platform:ZOLK"));
   // The operation removes its command once it is done with it.
   EXPECT_TRUE(tarntest::WaitFor([&] {
      uint32_t commands = 99;
      return Vmdb_GetNumChildren(Client(), (VmPath(vm) + "cmd/##").c_str(), &commands) == 0 &&
             commands == 0;
   }));
}

TEST_F(VMConfig, SharedFoldersOnAStoppedVMEditTheFileAndAskTheProgramToReload)
{
   std::string program = Path("bin/norvane");
   std::string argvFile = Path("bin/argv");
   testsupport::WriteAll(program, "#!/bin/sh\necho \"$@\" > " + argvFile + ".tmp && mv " +
                                     argvFile + ".tmp " + argvFile + "\n");
   chmod(program.c_str(), 0755);
   setenv("NORVANE_BINDIR", Path("bin").c_str(), 1);
   const char *display = getenv("DISPLAY");
   std::string saved = display != nullptr ? display : "";
   unsetenv("DISPLAY");
   TarnHandle vm = Open(0);
   ASSERT_NE(vm, 0u);
   ASSERT_EQ(Wait(TarnVM_EnableSharedFolders(vm, true, 0, nullptr, nullptr)), TARN_OK);
   std::string after = testsupport::ReadAll(config_);
   EXPECT_NE(after.find("isolation.tools.sharefs.disable = \"FALSE\""), std::string::npos)
      << after;
   EXPECT_NE(after.find("memsize = \"2048\""), std::string::npos);
   ASSERT_TRUE(tarntest::WaitFor([&] { return access(argvFile.c_str(), F_OK) == 0; }));
   // Without a display the program is pointed at the first one.
   EXPECT_EQ(testsupport::ReadAll(argvFile), "--reload " + config_ + " --display=:0.0\n");
   if (display != nullptr) {
      setenv("DISPLAY", saved.c_str(), 1);
   }
   ASSERT_EQ(unlink(argvFile.c_str()), 0);
   ASSERT_EQ(Wait(TarnVM_EnableSharedFolders(vm, false, 0, nullptr, nullptr)), TARN_OK);
   EXPECT_NE(testsupport::ReadAll(config_).find("isolation.tools.sharefs.disable = \"TRUE\""),
             std::string::npos);
   // The program is asked again; its run ends before the directory goes.
   ASSERT_TRUE(tarntest::WaitFor([&] { return access(argvFile.c_str(), F_OK) == 0; }));
   EXPECT_EQ(Wait(TarnVM_EnableSharedFolders(0, true, 0, nullptr, nullptr)), TARN_E_INVALID_ARG);
}

TEST_F(VMConfig, DeleteRefusesARunningVMAndDeletesAStoppedOne)
{
   TarnHandle vm = Open(0);
   ASSERT_NE(vm, 0u);
   std::string before = testsupport::ReadAll(config_);
   std::string xml = Path("vms/a.tqxf");
   ASSERT_EQ(access(xml.c_str(), F_OK), 0);
   CastwellVM *object = VmOf(vm);
   int32_t state = CastwellVMGetPowerState(object);
   CastwellVMSetPowerState(object, TARN_POWERSTATE_POWERED_ON);
   EXPECT_EQ(Wait(TarnVM_Delete(vm, 0, nullptr, nullptr)), TARN_E_VM_IS_RUNNING);
   EXPECT_EQ(testsupport::ReadAll(config_), before);
   CastwellVMSetPowerState(object, state);
   // Stopped, the VM goes with its back-link file; the handle is a zombie.
   EXPECT_EQ(Wait(TarnVM_Delete(vm, TARN_VMDELETE_DISK_FILES, nullptr, nullptr)), TARN_OK);
   EXPECT_NE(access(config_.c_str(), F_OK), 0);
   EXPECT_NE(access(xml.c_str(), F_OK), 0);
   EXPECT_TRUE(CastwellIsHandleDeleted(vm));
   EXPECT_EQ(Wait(TarnVM_Delete(vm, 0, nullptr, nullptr)), TARN_E_INVALID_ARG);
   EXPECT_EQ(Wait(TarnVM_Delete(0, 0, nullptr, nullptr)), TARN_E_INVALID_ARG);
}

TEST_F(VMConfig, DeletingAMountedVMWaitsForTheHostServicesToRemoveItsTree)
{
   TarnHandle vm = Open(TARN_VMOPEN_MOUNT_VM_IN_VMDB);
   ASSERT_NE(vm, 0u);
   std::string node = VmPath(vm);
   ASSERT_FALSE(node.empty());
   // The file step runs from the VM-removed watch, once the tree is gone.
   EXPECT_EQ(Wait(TarnVM_Delete(vm, 0, nullptr, nullptr)), TARN_OK);
   EXPECT_TRUE(CastwellIsHandleDeleted(vm));
   EXPECT_NE(access(config_.c_str(), F_OK), 0);
   EXPECT_NE(access(Path("vms/a.tqxf").c_str(), F_OK), 0);
}

/* The list names the files to keep: the disks it names stay (by any path
 * that reaches them), every other disk goes with the VM. */
TEST_F(VMConfig, DeleteWithAFileListKeepsTheListedDisks)
{
   ASSERT_TRUE(DiskLib_Init());
   struct Case {
      std::vector<std::string> keep;
      std::vector<std::string> left;
   } cases[] = {
      {{Path("vms/d0.tqdk")}, {"d0.tqdk"}},
      {{Path("vms/../vms/d1.tqdk"), Path("vms/d0.tqdk")}, {"d0.tqdk", "d1.tqdk"}},
      {{}, {}},
   };
   for (const Case &c : cases) {
      for (const char *disk : {"d0.tqdk", "d1.tqdk"}) {
         DiskLibCreateParam p;
         memset(&p, 0, sizeof p);
         p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
         p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
         p.fileName = strdup(Path(std::string("vms/") + disk).c_str());
         p.u.sparse.capacity = 2048;
         p.u.sparse.grainSize = 128;
         DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
         DiskLib_FreeCreateParam(&p);
         ASSERT_EQ(DISKLIB_ERROR_CODE(err), 0u) << disk;
      }
      testsupport::WriteAll(config_, std::string(kConfig) +
                                        "scsi0.present = \"TRUE\"\n"
                                        "scsi0:0.present = \"TRUE\"\n"
                                        "scsi0:0.fileName = \"d0.tqdk\"\n"
                                        "scsi0:1.present = \"TRUE\"\n"
                                        "scsi0:1.fileName = \"d1.tqdk\"\n");
      TarnHandle vm = Open(0);
      ASSERT_NE(vm, 0u);
      std::vector<char *> files;
      for (const std::string &k : c.keep) {
         files.push_back(const_cast<char *>(k.c_str()));
      }
      TarnFileList list{files.data(), (int32_t)files.size()};
      EXPECT_EQ(Wait(TarnVM_DeleteWithFileList(vm, &list, nullptr, nullptr)), TARN_OK);
      EXPECT_NE(access(config_.c_str(), F_OK), 0);
      for (const char *disk : {"d0.tqdk", "d1.tqdk"}) {
         bool kept = std::find(c.left.begin(), c.left.end(), disk) != c.left.end();
         EXPECT_EQ(access(Path(std::string("vms/") + disk).c_str(), F_OK) == 0, kept)
            << disk << " of " << c.keep.size();
         unlink(Path(std::string("vms/") + disk).c_str());
      }
      mkdir(Path("vms").c_str(), 0755);
   }
}

TEST_F(VMConfig, ResourceGroupLastMessageAndTheConfigurationFromTheTree)
{
   TarnHandle vm = Open(TARN_VMOPEN_MOUNT_VM_IN_VMDB);
   ASSERT_NE(vm, 0u);
   EXPECT_EQ(TarnVM_SetResourceGroup(vm, "\xff"), TARN_E_INVALID_UTF8_STRING);
   EXPECT_EQ(TarnVM_SetResourceGroup(0, "g"), TARN_E_INVALID_ARG);
   ASSERT_EQ(TarnVM_SetResourceGroup(vm, "/batch"), TARN_OK);
   CastwellHandleState *s = CastwellSDKGetHandleState(vm, TARN_HANDLETYPE_VM, nullptr);
   ASSERT_EQ(TarnVM_SetLastUIMessage(s, "msg.upgrade", "Upgrade failed"), TARN_OK);
   char *group = nullptr, *id = nullptr, *text = nullptr;
   ASSERT_EQ(Tarn_GetProperties(vm, TARN_PROPERTY_VM__RESOURCE_GROUP_PROPERTY, &group,
                                TARN_PROPERTY_VM_UPGRADEVM_LAST_MSGID, &id,
                                TARN_PROPERTY_VM_UPGRADEVM_LAST_MSGTEXT, &text, 0),
             TARN_OK);
   EXPECT_STREQ(group, "/batch");
   EXPECT_STREQ(id, "msg.upgrade");
   EXPECT_STREQ(text, "Upgrade failed");
   free(group);
   free(id);
   free(text);

   Dictionary *dict = nullptr;
   ASSERT_EQ(TarnVMCreateConfigDictionaryFromVmdb(VmOf(vm), &dict), TARN_OK);
   ASSERT_NE(dict, nullptr);
   EXPECT_EQ(Dictionary_GetInt(dict, 0, "memsize"), 2048);
   EXPECT_EQ(Dictionary_GetInt(dict, 0, "numvcpus"), 2);
   Dictionary_Free(dict);
}

// ---- VM questions ----

TEST_F(VMConfig, AQuestionNobodyTakesIsAnsweredWithItsDefault)
{
   TarnHandle vm = Open(TARN_VMOPEN_MOUNT_VM_IN_VMDB);
   ASSERT_NE(vm, 0u);
   std::string node = Post(vm, {"msg.a", "Continue?", "yesNo", 1, -1, {}});
   ASSERT_TRUE(tarntest::WaitFor([&] { return Choice(node) == 1; }));
   EXPECT_EQ(OpenMessages(vm), 0);
   // The upgrade warning is answered with 0 whatever its default says.
   std::string warning =
      "WARNING: This operation will cause the virtual hardware your guest operating system "
      "runs on to change. It is an irreversible operation that will make your virtual machine "
      "incompatible with earlier versions of the Norvane software products. It is strongly "
      "recommended that you make a backup copy of your disk(s) before proceeding.\nAre you "
      "sure you want to upgrade your configuration?\n";
   std::string upgrade = Post(vm, {"msg.upgrade", warning, "yesNo", 1, -1, {}});
   ASSERT_TRUE(tarntest::WaitFor([&] { return Choice(upgrade) != -1; }));
   EXPECT_EQ(Choice(upgrade), 0);
   EXPECT_TRUE(Logged("Try to auto-answer. resultChoice = 0"));
}

struct Seen {
   std::mutex lock;
   std::atomic<int> events{0};
   std::string choiceList, handle, id;
   int32_t defaultChoice = -1;
   bool sendResponse = false;
   int32_t response = 0;
};

void OnMessage(TarnHandle, int eventType, TarnHandle list, void *clientData)
{
   Seen *seen = static_cast<Seen *>(clientData);
   if (eventType != TARN_EVENTTYPE_VM_MESSAGE) {
      return;
   }
   char *choices = nullptr, *handle = nullptr, *id = nullptr;
   int32_t dflt = -1;
   Tarn_GetProperties(list, TARN_PROPERTY_EVENT_USER_MSG_CHOICELIST, &choices,
                      TARN_PROPERTY_EVENT_USER_MSG_LOCATION, &handle,
                      TARN_PROPERTY_EVENT_USER_MSG_ID, &id,
                      TARN_PROPERTY_EVENT_USER_MSG_DEFAULT_CHOICE, &dflt, 0);
   {
      std::lock_guard<std::mutex> g(seen->lock);
      seen->choiceList = choices != nullptr ? choices : "";
      seen->handle = handle != nullptr ? handle : "";
      seen->id = id != nullptr ? id : "";
      seen->defaultChoice = dflt;
      if (seen->sendResponse) {
         Tarn_SetProperties(list, TARN_PROPERTY_EVENT_USER_MSG_RESPONSE, seen->response,
                            TARN_PROPERTY_EVENT_USER_MSG_SEND_RESPONSE, 1, 0);
      }
   }
   free(choices);
   free(handle);
   free(id);
   seen->events++;
}

TEST_F(VMConfig, ASubscriberSeesTheButtonsAndTheClientAnswers)
{
   TarnHandle vm = Open(TARN_VMOPEN_MOUNT_VM_IN_VMDB);
   ASSERT_NE(vm, 0u);
   Seen seen;
   ASSERT_EQ(Tarn_SubscribeToEvents(vm, TARN_EVENTTYPE_VM_MESSAGE, OnMessage, &seen), TARN_OK);

   struct Case {
      int cancel;
      const char *choices;
   } cases[] = {
      {7, "5\nKeep\n6\nDrop\n7\nCancel\n"},  // a cancel id no button has
      {6, "5\nKeep\n6\nDrop\n"},             // the cancel is one of the buttons
      {-1, "5\nKeep\n6\nDrop\n"},            // no cancel
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.choices);
      std::string node =
         Post(vm, {"msg.custom." + std::to_string(n), "Which?", "custom", 5, c.cancel,
                   {{5, "Keep"}, {6, "Drop"}}});
      n++;
      ASSERT_TRUE(tarntest::WaitFor([&] { return seen.events.load() == n; }));
      std::string handle;
      {
         std::lock_guard<std::mutex> g(seen.lock);
         EXPECT_EQ(seen.choiceList, c.choices);
         handle = seen.handle;
      }
      // Taken by the subscriber: open until the client answers.
      EXPECT_EQ(OpenMessages(vm), 1);
      EXPECT_EQ(Choice(node), -1);
      EXPECT_NE(CastwellVMGetPowerState(VmOf(vm)) & TARN_POWERSTATE_QUESTION_PENDING, 0);
      MsgList *list = TarnVM_GetMsgListForMessage(vm, handle.c_str());
      MsgList_Free(list);
      EXPECT_EQ(Wait(TarnVM_AnswerMessage(vm, handle.c_str(), 6, nullptr, nullptr)), TARN_OK);
      EXPECT_EQ(Choice(node), 6);
      EXPECT_EQ(Wait(TarnVM_AnswerMessage(vm, handle.c_str(), 6, nullptr, nullptr)),
                TARN_E_INVALID_ARG);
      ASSERT_TRUE(tarntest::WaitFor([&] {
         return (CastwellVMGetPowerState(VmOf(vm)) & TARN_POWERSTATE_QUESTION_PENDING) == 0;
      }));
   }
   EXPECT_EQ(Wait(TarnVM_AnswerMessage(vm, "\xff", 0, nullptr, nullptr)),
             TARN_E_INVALID_UTF8_STRING);
   EXPECT_EQ(TarnVM_GetMsgListForMessage(vm, "999"), nullptr);

   // A second notice of the message at the head adds nothing.
   std::string node = Post(vm, {"msg.same", "Again?", "okCancel", 0, -1, {}});
   ASSERT_TRUE(tarntest::WaitFor([&] { return seen.events.load() == n + 1; }));
   ASSERT_EQ(Vmdb_Set(Client(), (node + "type").c_str(), "question"), 0);
   ASSERT_TRUE(tarntest::WaitFor([&] { return Logged("Message(id:msg.same) discarded(identical)"); }));
   EXPECT_EQ(OpenMessages(vm), 1);
   // Another client answers: the list drops it, a late answer gives 4005.
   std::string handle;
   {
      std::lock_guard<std::mutex> g(seen.lock);
      handle = seen.handle;
   }
   ASSERT_EQ(Vmdb_SetInt(Client(), (node + "input/choice").c_str(), 1), 0);
   EXPECT_EQ(Wait(TarnVM_AnswerMessage(vm, handle.c_str(), 0, nullptr, nullptr)),
             TARN_E_MESSAGE_GONE_OR_ANSWERED);
   EXPECT_EQ(Choice(node), 1);
   Tarn_CancelEventSubscription(vm, TARN_EVENTTYPE_VM_MESSAGE, OnMessage, &seen);
}

TEST_F(VMConfig, WithoutAutoAnswerAMessageStaysOpenEvenWhenASubscriberAsks)
{
   TarnHandle vm = Open(TARN_VMOPEN_MOUNT_VM_IN_VMDB | TARN_VMOPEN_DISABLE_MSG_AUTOANSWER);
   ASSERT_NE(vm, 0u);
   Seen seen;
   seen.sendResponse = true;
   seen.response = 0;
   ASSERT_EQ(Tarn_SubscribeToEvents(vm, TARN_EVENTTYPE_VM_MESSAGE, OnMessage, &seen), TARN_OK);
   std::string node = Post(vm, {"msg.b", "Retry?", "retryCancel", 1, -1, {}});
   ASSERT_TRUE(tarntest::WaitFor([&] { return seen.events.load() == 1; }));
   // The processing ends under the VM's lock, which the listing takes.
   EXPECT_EQ(OpenMessages(vm), 1);
   EXPECT_EQ(Choice(node), -1);
   {
      std::lock_guard<std::mutex> g(seen.lock);
      EXPECT_EQ(seen.choiceList, "0\nRetry\n1\nCancel\n");
      EXPECT_EQ(seen.defaultChoice, 1);
   }
   TarnHandle *lists = nullptr;
   int32_t count = 0;
   ASSERT_EQ(TarnVM_GetMessages(vm, &lists, &count), TARN_OK);
   ASSERT_EQ(count, 1);
   char *text = nullptr;
   ASSERT_EQ(Tarn_GetProperties(lists[0], TARN_PROPERTY_EVENT_USER_MSG_MESSAGE, &text, 0),
             TARN_OK);
   EXPECT_STREQ(text, "Retry?");
   free(text);
   Tarn_ReleaseHandle(lists[0]);
   free(lists);
   Tarn_CancelEventSubscription(vm, TARN_EVENTTYPE_VM_MESSAGE, OnMessage, &seen);
}

void NeverStarts(CastwellAsyncOp *) {}

TEST_F(VMConfig, BusyProgressCountsEachNewDialog)
{
   TarnHandle vm = Open(TARN_VMOPEN_MOUNT_VM_IN_VMDB);
   ASSERT_NE(vm, 0u);
   TarnHandle job = 0;
   ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
      TARN_COMMAND_INSTALL_TOOLS, NeverStarts, CastwellAsyncOp_GenericCompletion, nullptr,
      VmOf(vm), job);
   ASSERT_NE(op, nullptr);
   CastwellAsyncOp_StartAsyncOp(op);
   ASSERT_TRUE(tarntest::WaitFor(
      [&] { return CastwellAsyncOp_FindAsyncOpForVM(VmOf(vm), TARN_COMMAND_INSTALL_TOOLS) != nullptr; }));
   std::string base = VmPath(vm);
   ASSERT_EQ(Vmdb_Set(Client(), (base + "status").c_str(), "busy"), 0);
   for (auto step : {std::make_pair(90, "progress 90 of 100"), std::make_pair(10, "progress 110 of 100"),
                     std::make_pair(50, "progress 150 of 100")}) {
      ASSERT_EQ(Vmdb_SetInt(Client(), (base + "status/busy/progress").c_str(), step.first), 0);
      ASSERT_TRUE(tarntest::WaitFor([&] { return Logged(step.second); })) << step.second;
   }
   EXPECT_TRUE(Logged("Suspected roll-over"));
   CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
   EXPECT_EQ(Wait(job), TARN_OK);
}

}  // namespace

namespace {

TEST_F(VMConfig, VassertIsWrittenThroughAWorkingCopy)
{
   TarnHandle vm = Open(TARN_VMOPEN_MOUNT_VM_IN_VMDB);
   ASSERT_NE(vm, 0u);
   bool on = true;
   ASSERT_EQ(Tarn_GetProperties(vm, TARN_PROPERTY_VM_ENABLE_VASSERT, &on, 0), TARN_OK);
   EXPECT_FALSE(on);
   TarnHandle copy = Copy(vm);
   ASSERT_NE(copy, 0u);
   ASSERT_EQ(Tarn_SetProperties(copy, TARN_PROPERTY_VM_ENABLE_VASSERT, 1, 0), TARN_OK);
   ASSERT_EQ(Wait(Tarn_SaveWorkingCopy(copy, nullptr, nullptr)), TARN_OK);
   ASSERT_EQ(Tarn_GetProperties(vm, TARN_PROPERTY_VM_ENABLE_VASSERT, &on, 0), TARN_OK);
   EXPECT_TRUE(on);
   EXPECT_NE(testsupport::ReadAll(config_).find("vassert.enabled = \"TRUE\""), std::string::npos);
}

TEST_F(VMConfig, SharedFoldersOfAnUnmountedVMAreChangedInItsConfiguration)
{
   TarnHandle vm = Open(TARN_VMOPEN_DONT_MOUNT_IN_VMDB);
   ASSERT_NE(vm, 0u);
   std::string films = Path("films");
   mkdir(films.c_str(), 0700);
   /* Each change mounts the VM for itself; the host services let the
    * configuration go once they have dropped the last such mount. */
   auto change = [&](TarnHandle job) {
      TarnError err = Wait(job);
      EXPECT_TRUE(tarntest::WaitFor([&] {
         int lockErr = 0;
         FileLockToken *token = FileLock_Lock(config_.c_str(), false, 0, &lockErr, nullptr);
         if (token != nullptr) {
            FileLock_Unlock(token, nullptr, nullptr);
         }
         return token != nullptr;
      }));
      return err;
   };
   ASSERT_EQ(change(TarnVM_AddSharedFolder(vm, "films", films.c_str(), 4, nullptr, nullptr)),
             TARN_OK);
   std::string text = testsupport::ReadAll(config_);
   EXPECT_NE(text.find("sharedFolder0.guestName = \"films\""), std::string::npos) << text;
   EXPECT_NE(text.find("sharedFolder0.hostPath = \"" + films + "\""), std::string::npos) << text;
   EXPECT_NE(text.find("sharedFolder0.writeAccess = \"TRUE\""), std::string::npos) << text;
   /* The mount made for the change went with it. */
   CastwellHandleState *s = CastwellSDKGetHandleState(vm, TARN_HANDLETYPE_VM, nullptr);
   ASSERT_NE(s, nullptr);
   CastwellSDKLockHandleState(s);
   EXPECT_EQ(s->vmdbPath, nullptr);
   CastwellSDKUnlockHandleState(s);
   EXPECT_EQ(change(TarnVM_AddSharedFolder(vm, "Films", films.c_str(), 4, nullptr, nullptr)),
             TARN_E_ALREADY_EXISTS);
   ASSERT_EQ(change(TarnVM_SetSharedFolderState(vm, "films", films.c_str(), 0, nullptr, nullptr)),
             TARN_OK);
   text = testsupport::ReadAll(config_);
   EXPECT_NE(text.find("sharedFolder0.writeAccess = \"FALSE\""), std::string::npos) << text;
   ASSERT_EQ(change(TarnVM_RemoveSharedFolder(vm, "films", 0, nullptr, nullptr)), TARN_OK);
   /* The configuration's writer keeps the old keys; the bound drops them. */
   text = testsupport::ReadAll(config_);
   EXPECT_NE(text.find("sharedFolder.maxNum = \"0\""), std::string::npos) << text;
   EXPECT_EQ(change(TarnVM_RemoveSharedFolder(vm, "films", 0, nullptr, nullptr)),
             TARN_E_FILE_NOT_FOUND);
}

TEST_F(VMConfig, SharedFoldersPathFromTheToolsOrTheirPlatformDefault)
{
   TarnHandle vm = Open(0);
   ASSERT_NE(vm, 0u);
   CastwellVM *object = VmOf(vm);
   struct Case {
      const char *tools, *path, *os, *expected;
   } cases[] = {
      {"", "", "Linux", ""},
      {"12390", "/media/sharefs", "Linux", "/media/sharefs"},
      {"12390", "", "Microsoft Windows 11", "\\\\.host\\Shared Folders"},
      {"12390", "", "Ubuntu Linux", "/mnt/sharefs"},
      {"12390", "", "Solaris", ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.expected);
      TarnPropertyList *rp = &object->runtimeProperties;
      ASSERT_EQ(TarnPropertyList_SetString(rp, TARN_PROPERTY_GUEST_TOOLS_VERSION, c.tools), TARN_OK);
      ASSERT_EQ(TarnPropertyList_SetString(rp, TARN_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH, c.path),
                TARN_OK);
      ASSERT_EQ(TarnPropertyList_SetString(rp, TARN_PROPERTY_GUEST_OS_VERSION, c.os), TARN_OK);
      char *path = nullptr;
      ASSERT_EQ(Tarn_GetProperties(vm, TARN_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH, &path, 0),
                TARN_OK);
      EXPECT_STREQ(path, c.expected);
      free(path);
   }
}

}  // namespace

#include "tarn/vm/tarnZestro.h"

namespace {

TEST_F(VMConfig, OverZestroAStoppedVMsCopyIsAppliedByItsOfflineHandle)
{
   TarnZestro_SetEnabled(true);
   TarnHandle vm = Open(TARN_VMOPEN_MOUNT_VM_IN_VMDB);
   ASSERT_NE(vm, 0u);
   TarnHandle copy = Copy(vm);
   ASSERT_NE(copy, 0u);
   std::string request =
      CastwellSDKGetHandleState(copy, TARN_HANDLETYPE_VM, nullptr)->setCfgStatePath;
   EXPECT_NE(request.find("/tmp/setCfgStateReq/#"), std::string::npos) << request;
   ASSERT_EQ(Tarn_SetProperties(copy, TARN_PROPERTY_VM_MEMORY_SIZE, 3072, 0), TARN_OK);
   EXPECT_EQ(Wait(Tarn_SaveWorkingCopy(copy, nullptr, nullptr)), TARN_OK);
   TarnZestro_SetEnabled(false);
   EXPECT_NE(testsupport::ReadAll(config_).find("memsize = \"3072\""), std::string::npos)
      << testsupport::ReadAll(config_);
   EXPECT_EQ(Vmdb_Exists(Client(), request.c_str()), 1);
}

}  // namespace

#include <fcntl.h>

#include "automationPeer.h"

namespace {

// A VM whose process runs gets its shared folders switched by request 100.
class VMRunning : public VMConfig {
protected:
   // Sticky and open to every user, like the host's own run directory.
   void MakeRunDir()
   {
      for (const char *sub : {"root/var", "root/var/run", "root/var/run/norvane"}) {
         mkdir(Path(sub).c_str(), 0700);
      }
      chmod(Path("root/var/run/norvane").c_str(), 01777);
   }

   void TearDown() override
   {
      for (TarnHandle h : handles_) {
         Tarn_ReleaseHandle(h);
      }
      handles_.clear();
      CastwellRunPendingFinalReleases();
      tqx_.Stop(true);
      if (startup_ >= 0) {
         close(startup_);
      }
      VMConfig::TearDown();
   }

   automationtest::Child tqx_;
   int startup_ = -1;
};

TEST_F(VMRunning, SharedFoldersOfARunningVMGoAsARequest)
{
   MakeRunDir();
   ASSERT_TRUE(automationtest::StartStandIn(&tqx_, Path("root"), Path("vms"), config_, "", "",
                                            &startup_));
   TarnHandle vm = Open(0);
   ASSERT_NE(vm, 0u);
   ASSERT_NE(CastwellVMGetPowerState(VmOf(vm)) & TARN_POWERSTATE_POWERED_ON, 0);
   ASSERT_EQ(Wait(TarnVM_EnableSharedFolders(vm, true, 8, nullptr, nullptr)), TARN_OK);
   std::string log = testsupport::ReadAll(Path("vms/norvane-tqx.log"));
   EXPECT_NE(log.find("automation: op=100 flags=0x1 signed=0 enabled=1 options=0x8"),
             std::string::npos)
      << log;
   // The configuration is the VM process's business now.
   EXPECT_EQ(testsupport::ReadAll(config_).find("sharefs"), std::string::npos);
}

}  // namespace

#include "keySafe/keySafe.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "dictionaryCrypto/tests/encryptedVm.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

KeySafeUserRing *RingFor(const char *password)
{
   KeySafeUserRing *ring = nullptr;
   KeySafeUserRing_Create(&ring);
   KeySafeUserRing_AddPassphrase(ring, password, "AES-256", nullptr);
   return ring;
}

// Writes an encrypted VM at config with password and opens it on host with the
// password: the VM in *vm, also in *handles for the fixture to release.
void OpenEncryptedVM(TarnHandle host, const std::string &config, const char *password,
                     std::vector<TarnHandle> *handles, TarnHandle *vm)
{
   dicttest::WriteEncryptedVm(config, password);
   TarnHandle list = 0;
   ASSERT_EQ(TarnPropertyList_Create(&list), TARN_OK);
   ASSERT_EQ(TarnPropertyList_AppendProperties(list, TARN_PROPERTY_VM_ENCRYPTION_PASSWORD,
                                               password, 0),
             TARN_OK);
   TarnHandle job = TarnVM_OpenEx(host, config.c_str(), 0, nullptr, 0, nullptr, list, nullptr,
                                  nullptr);
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, vm, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   Tarn_ReleaseHandle(list);
   handles->push_back(*vm);
}

TEST_F(VMConfig, SharedFoldersOfAnEncryptedVMAreWrittenThroughItsKeyRing)
{
   TarnHandle vm = 0;
   ASSERT_NO_FATAL_FAILURE(OpenEncryptedVM(host_, config_, "folder-secret", &handles_, &vm));
   ASSERT_EQ(Wait(TarnVM_EnableSharedFolders(vm, true, 0, nullptr, nullptr)), TARN_OK);

   Dictionary *dict = Dictionary_Create();
   KeySafeUserRing *ring = RingFor("folder-secret");
   ASSERT_TRUE(Dictionary_LoadNoMsgs(dict, config_.c_str()));
   ASSERT_TRUE(Dictionary_Unlock(dict, nullptr, ring, nullptr));
   EXPECT_FALSE(Dictionary_GetBool(dict, true, "isolation.tools.sharefs.disable"));
   EXPECT_EQ(Dictionary_GetInt(dict, 0, "memsize"), 1024);
   KeySafeUserRing_Destroy(ring);
   Dictionary_Free(dict);
   std::string file = testsupport::ReadAll(config_);
   EXPECT_EQ(file.find("sharefs"), std::string::npos);
   EXPECT_EQ(file.find("folder-secret"), std::string::npos);
   for (const logtest::Line &l : Capture().Lines()) {
      EXPECT_EQ(l.text.find("folder-secret"), std::string::npos) << l.text;
   }
}


// The host services change a VM's password and hand the new ring to the
// VM's open handle, which then writes the configuration through it.
TEST_F(VMConfig, TheOpenHandleOfAnEncryptedVMTakesTheRingOfItsNewPassword)
{
   TarnHandle vm = 0;
   ASSERT_NO_FATAL_FAILURE(OpenEncryptedVM(host_, config_, "old-secret", &handles_, &vm));

   KeySafeUserRing *oldRing = RingFor("old-secret");
   KeySafeUserRing *newRing = RingFor("new-secret");
   Dictionary *dict = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadNoMsgs(dict, config_.c_str()));
   ASSERT_TRUE(Dictionary_Unlock(dict, nullptr, oldRing, nullptr));
   ASSERT_TRUE(Dictionary_Rekey(dict, newRing));
   ASSERT_TRUE(Dictionary_Write(dict, config_.c_str()));
   Dictionary_Free(dict);

   EXPECT_EQ(VMHSVMUpdateCastwellVMKey(Path("vms/none.tqx").c_str(), newRing), -1);
   EXPECT_TRUE(Logged("VMHSVMUpdateCastwellVMKey: Failed to get VM handle, Castwell error: "));
   EXPECT_EQ(VMHSVMUpdateCastwellVMKey(config_.c_str(), oldRing), -1);
   EXPECT_TRUE(
      Logged("VMHSVMUpdateCastwellVMKey: Failed to set key ring for VM handle, Castwell error: "));
   ASSERT_EQ(VMHSVMUpdateCastwellVMKey(config_.c_str(), newRing), 0);
   ASSERT_EQ(Wait(TarnVM_EnableSharedFolders(vm, true, 0, nullptr, nullptr)), TARN_OK);

   dict = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadNoMsgs(dict, config_.c_str()));
   ASSERT_TRUE(Dictionary_Unlock(dict, nullptr, newRing, nullptr));
   EXPECT_FALSE(Dictionary_GetBool(dict, true, "isolation.tools.sharefs.disable"));
   Dictionary_Free(dict);
   KeySafeUserRing_Destroy(oldRing);
   KeySafeUserRing_Destroy(newRing);
}

}  // namespace

namespace {

TEST_F(VMRunning, OverZestroARunningVMAppliesTheCopyThroughItsBridge)
{
   MakeRunDir();
   ASSERT_TRUE(automationtest::StartStandIn(&tqx_, Path("root"), Path("vms"), config_, "", "",
                                            &startup_));
   TarnZestro_SetEnabled(true);
   TarnHandle vm = Open(TARN_VMOPEN_MOUNT_VM_IN_VMDB | TARN_VMOPEN_HEADLESS |
                        TARN_VMOPEN_DONT_CHECK_LOCKS);
   ASSERT_NE(vm, 0u);
   TarnHandle copy = Copy(vm);
   ASSERT_NE(copy, 0u);
   std::string request =
      CastwellSDKGetHandleState(copy, TARN_HANDLETYPE_VM, nullptr)->setCfgStatePath;
   ASSERT_EQ(Tarn_SetProperties(copy, TARN_PROPERTY_VM_MEMORY_SIZE, 4096, 0), TARN_OK);
   TarnError err = Wait(Tarn_SaveWorkingCopy(copy, nullptr, nullptr));
   TarnZestro_SetEnabled(false);
   EXPECT_EQ(err, TARN_OK);
   EXPECT_EQ(Vmdb_Exists(Client(), request.c_str()), 1);
   // The VM process got its own copy of the request and applied it.
   std::string log = testsupport::ReadAll(Path("vms/norvane-tqx.log"));
   EXPECT_NE(log.find("tree command VmhsBridge_SetCfgState"), std::string::npos) << log;
   EXPECT_NE(log.find("tqx/zestro/setCfgStateReq/#"), std::string::npos) << log;
   EXPECT_NE(testsupport::ReadAll(config_).find("memsize = \"4096\""), std::string::npos);
   EXPECT_FALSE(Logged("TarnVmZestroSetCfgStateOffline"));
}

}  // namespace
