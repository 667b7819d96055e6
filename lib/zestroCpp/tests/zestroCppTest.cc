/*
 * The front end's object layer over the Zestro libraries: operations and
 * their completion callback, query operations, the connection over a
 * powered-off VM's handles, and the device wrappers in every connection
 * state (driven through the online core's state hook).
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "system/hostPath.h"
#include "pollDefault/poll.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbSchema.h"
#include "zestroCpp/ZestroBinding.h"
#include "zestroCpp/ZestroCnx.h"
#include "zestroCpp/ZestroDevices.h"
#include "zestroCpp/ZestroOp.h"
#include "zestroOnline/zestroOnlineInt.h"
#include "zestroOnline/zestroOnlineRPC.h"

using ZestroCpp::FieldOp;
using ZestroCpp::Ptr;
using ZestroCpp::ZestroOpCallback;

namespace {

/* An operation that records what reaches it. */
class RecordingOp : public ZestroCpp::ZestroOp {
public:
   void Prepare(const std::string &function) override { prepared.push_back(function); }
   void Reset() override
   {
      // Clearing done here lets one operation serve several calls in a row; resets counts the
      // NewCallbackData calls that reached it.
      resets++;
      done = false;
   }
   void ReportDone(const ZestroCpp::ZestroResult &result) override
   {
      reports++;
      lastStatus = result.status;
      // The text is copied into the operation because the result belongs to the callback and is
      // gone once the callback returns.
      lastText = ZestroCpp::ZestroResultErrorText(result);
      // The throw comes before done is set, so a failed call leaves the operation not done, and a
      // wait on it must find the recorded failure to end.
      if (throwOnFailure && !ZestroCpp::ZestroResultSucceeded(result)) {
         throw std::runtime_error(lastText);
      }
      done = true;
   }
   void Progress(uint64_t current, uint64_t maximum) override
   {
      progress.emplace_back(current, maximum);
   }
   void InvalidState(int state) override
   {
      // The wrappers call this on the caller's stack, not inside a completion, so the exception
      // reaches the test directly and nothing is recorded.
      throw std::runtime_error(std::string("invalid ") + ZestroCpp::ConnectionStateName(state));
   }

   std::vector<std::string> prepared;
   std::vector<std::pair<uint64_t, uint64_t>> progress;
   int resets = 0;
   int reports = 0;
   // 99 is neither success (0) nor failure (2), so a test that expects either cannot pass without
   // a report.
   uint32_t lastStatus = 99;
   std::string lastText;
   bool throwOnFailure = false;
};

// Ties the library record to a scope, so its messages are released even when an ASSERT leaves the
// test early.
struct Result {
   Result() { Zestro_InitResult(&record); }
   ~Result() { Zestro_ClearResult(&record); }
   ZestroResult record;
};

std::string ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream s;
   s << in.rdbuf();
   return s.str();
}

/* A record of the shape of every field record. */
struct FakeRecord {
   ZestroFieldsDestroyFn destroy;
   int value;
};
int gDestroyed = 0;
void DestroyFake(void *record)
{
   // The counter shows when and how often a record is freed. It is shared by the whole process, so
   // a test that reads it sets it to 0 first.
   gDestroyed++;
   free(record);
}
// FieldOp needs nothing but the record type from its tag; the function pointers and names of a
// real view are used by QueryFields.
struct FakeTag {
   using Record = FakeRecord;
};

TEST(ZestroOpTest, SuccessCompletesAndReleasesTheCallbackData)
{
   auto op = std::make_shared<RecordingOp>();
   void *data = op->NewCallbackData();
   EXPECT_EQ(op->pendingCallbacks.load(), 1);
   EXPECT_EQ(op->resets, 1);
   // One reference is the local variable, the other is the Ptr inside the heap record that
   // NewCallbackData returned.
   EXPECT_EQ(op.use_count(), 2);
   Result result;
   ZestroOpCallback(data, &result.record);
   EXPECT_EQ(op->reports, 1);
   EXPECT_EQ(op->lastStatus, 0u);
   EXPECT_EQ(op->pendingCallbacks.load(), 0);
   // The count falls back to 1 because the callback deleted its heap record and its own local
   // reference ended with it.
   EXPECT_EQ(op.use_count(), 1);
   EXPECT_TRUE(op->done);
   Ptr asBase = op;
   ZestroCpp::WaitForOp(asBase);   /* done: returns without polling */
}

TEST(ZestroOpTest, AnUnknownStatusFromTheVmIsAnError)
{
   auto op = std::make_shared<RecordingOp>();
   void *data = op->NewCallbackData();
   Result result;
   // 7 matches no case of the callback's switch, so it takes the default branch, which builds its
   // own error message and ends the call.
   result.record.m_status = 7;
   ZestroOpCallback(data, &result.record);
   // The status is set back before the Result destructor clears the record.
   result.record.m_status = 0;
   EXPECT_EQ(op->lastStatus, ZESTRO_STATUS_ERROR);
   // The text has a newline at the end because rendering puts one after each message.
   EXPECT_EQ(op->lastText, "The virtual machine answered with an unknown status 7.\n");
   EXPECT_EQ(op->pendingCallbacks.load(), 0);
}

TEST(ZestroOpTest, ProgressKeepsTheCallWaiting)
{
   auto op = std::make_shared<RecordingOp>();
   void *data = op->NewCallbackData();
   Result progress;
   progress.record.m_status = ZESTRO_STATUS_IN_PROGRESS;
   progress.record.current = 50;
   progress.record.maximum = 200;
   ZestroOpCallback(data, &progress.record);
   ASSERT_EQ(op->progress.size(), 1u);
   EXPECT_EQ(op->progress[0], std::make_pair(uint64_t(50), uint64_t(200)));
   // The call is still counted and its client data still allocated, which is what allows the
   // second callback below to use the same pointer.
   EXPECT_EQ(op->pendingCallbacks.load(), 1);
   EXPECT_FALSE(op->done);
   progress.record.m_status = ZESTRO_STATUS_DONE;
   // The final status on the same client data releases it, so the reference count is back at 1
   // afterwards.
   ZestroOpCallback(data, &progress.record);
   EXPECT_TRUE(op->done);
   EXPECT_EQ(op.use_count(), 1);
}

TEST(ZestroOpTest, AFailureInsideTheCompletionIsRaisedByTheWait)
{
   auto op = std::make_shared<RecordingOp>();
   op->throwOnFailure = true;
   void *data = op->NewCallbackData();
   Result failed;
   Zestro_ErrorNotImplemented(&failed.record);
   // ReportDone throws here, but the callback catches the exception and records it, since it must
   // not pass through library code.
   EXPECT_NO_THROW(ZestroOpCallback(data, &failed.record));
   EXPECT_EQ(op->reports, 1);
   EXPECT_FALSE(op->done);
   // The reference is gone although ReportDone threw, because the callback deletes the client data
   // before it reports.
   EXPECT_EQ(op.use_count(), 1);
   Ptr asBase = op;
   try {
      // done is still false, so the wait ends through the recorded failure, which it looks for
      // before its first poll step.
      ZestroCpp::WaitForOp(asBase);
      FAIL() << "no exception";
   } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "Command not implemented.\n");
   }
   EXPECT_NO_THROW(op->RaiseRecordedFailure());   /* raised once */
}

TEST(ZestroOpTest, AnOperationNotOwnedBySharedPointerHasNoCallbackData)
{
   RecordingOp op;
   // An operation on the stack has no owning shared pointer, so shared_from_this throws and no
   // client data is made.
   EXPECT_THROW(op.NewCallbackData(), std::bad_weak_ptr);
}

TEST(ZestroOpTest, ResultsFromLibraryRecords)
{
   Result ok;
   ZestroCpp::ZestroResult success(ok.record);
   EXPECT_TRUE(ZestroCpp::ZestroResultSucceeded(success));
   EXPECT_EQ(ZestroCpp::ZestroResultMsgList(success), nullptr);
   EXPECT_EQ(ZestroCpp::ZestroResultErrorText(success), "");

   Result failed;
   // Messages are added in the order one, two; the list puts the latest first, which is why its
   // message ID below is that of the second call.
   Zestro_SetErrorMsg(&failed.record, MSGID(test.one) "first %d", 1);
   Zestro_SetErrorMsg(&failed.record, MSGID(test.two) "second");
   ZestroCpp::ZestroResult failure(failed.record);
   Zestro_ClearResult(&failed.record);   /* the result keeps its own copy */
   EXPECT_FALSE(ZestroCpp::ZestroResultSucceeded(failure));
   EXPECT_EQ(failure.status, ZESTRO_STATUS_ERROR);
   EXPECT_STREQ(MsgList_GetMsgID(failure.messages.get()), "msg.test.one");
   /* Every message, each on its line, the latest first. */
   EXPECT_EQ(ZestroCpp::ZestroResultErrorText(failure), "second\nfirst 1\n");
}

TEST(FieldOpTest, KeepsTheRecordAndForwardsToTheOperationWaitedFor)
{
   gDestroyed = 0;
   auto parent = std::make_shared<RecordingOp>();
   {
      // The inner scope ends the query operation before the last check, so that the release of its
      // record can be counted.
      auto fieldOp = std::make_shared<FieldOp<FakeTag>>(parent);
      void *data = fieldOp->NewCallbackData();
      // A query counts on its parent as well as on itself, and resets the parent, so whoever looks
      // at the parent sees the call as pending.
      EXPECT_EQ(parent->pendingCallbacks.load(), 1);
      EXPECT_EQ(parent->resets, 1);
      FakeRecord *record = static_cast<FakeRecord *>(calloc(1, sizeof(FakeRecord)));
      record->destroy = DestroyFake;
      record->value = 42;
      // A real query gets the address of rawFields and stores its record there before it
      // completes; the test fills the slot itself.
      fieldOp->rawFields = record;
      Result ok;
      ZestroOpCallback(data, &ok.record);
      // Completion moves the record from the raw slot into the shared pointer, so that the
      // destructor, which frees rawFields, does not free it a second time.
      EXPECT_EQ(fieldOp->rawFields, nullptr);
      ASSERT_NE(fieldOp->fields, nullptr);
      EXPECT_EQ(fieldOp->fields->value, 42);
      EXPECT_EQ(parent->pendingCallbacks.load(), 0);
      EXPECT_EQ(parent->reports, 1);
      EXPECT_TRUE(parent->done);
      // The record outlives the completion: fields still holds it.
      EXPECT_EQ(gDestroyed, 0);
   }
   // Exactly one release, through the deleter of fields, when the query operation went away.
   EXPECT_EQ(gDestroyed, 1);
}

TEST(FieldOpTest, AFailedQueryIsRaisedOnTheOperationWaitedFor)
{
   auto parent = std::make_shared<RecordingOp>();
   parent->throwOnFailure = true;
   auto fieldOp = std::make_shared<FieldOp<FakeTag>>(parent);
   void *data = fieldOp->NewCallbackData();
   Result failed;
   Zestro_ErrorNullClient(&failed.record);
   EXPECT_NO_THROW(ZestroOpCallback(data, &failed.record));
   // No record was stored before this completion, so fields wraps a null pointer.
   EXPECT_EQ(fieldOp->fields.get(), nullptr);
   // The parent's ReportDone threw inside the query's completion. failureTarget sends the failure
   // to the parent, so the query operation holds none and the parent raises it.
   EXPECT_NO_THROW(fieldOp->RaiseRecordedFailure());
   EXPECT_THROW(parent->RaiseRecordedFailure(), std::runtime_error);
}

/* A powered-off VM with its offline and online handles. */
class ConnectionTest : public ::testing::Test {
protected:
   static constexpr char kConfig[] = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                     "virtualHW.version = \"19\"\nmemsize = \"1024\"\n";

   void SetUp() override
   {
      Poll_InitDefault();
      // The process ID in the name keeps test processes that run at the same time out of each
      // other's directory.
      dir_ = std::filesystem::temp_directory_path() / ("zestroCpp" + std::to_string(getpid()));
      std::filesystem::create_directories(dir_);
      path_ = (dir_ / "vm.tqx").string();
      // The temporary stream is closed at the end of this statement, so the configuration is
      // complete on disk before Init reads it.
      std::ofstream(path_) << kConfig;
      auto init = std::make_shared<RecordingOp>();
      ZestroCpp::Init(offline_, init, path_, false, false, nullptr, nullptr, nullptr);
      // Init has completed by the time it returns, so done can be checked without a wait.
      ASSERT_TRUE(init->done) << init->lastText;
      EXPECT_EQ(init->prepared, std::vector<std::string>{"ZestroOffline_Init"});
      // The online handle is built on the offline one and gets no transport, so a test can put it
      // in the online state but cannot send through it.
      online_ = ZestroCpp::HoldOnline(ZestroOnlineNewWithTransport(nullptr, offline_.get(), 0));
   }
   void TearDown() override
   {
      // The online handle refers to the offline one and is dropped first; the poll loop is shut
      // down after both.
      online_.reset();
      offline_.reset();
      std::filesystem::remove_all(dir_);
      Poll_Exit();
   }
   void SetState(int state)
   {
      // Sets the state directly on the handle without a connection, which lets a test reach states
      // that would otherwise need a VM process.
      Result result;
      ZestroOnlineSetConnectionState(online_.get(), state, &result.record);
   }

   std::filesystem::path dir_;
   std::string path_;
   ZestroCpp::OfflineHolder offline_;
   ZestroCpp::OnlineHolder online_;
};

TEST_F(ConnectionTest, APoweredOffVm)
{
   ZestroCpp::ZestroCnxImpl cnx(online_);
   EXPECT_EQ(ZestroCpp::GetConnectionState(cnx.Online()), 0);
   // An empty holder counts as offline, state 0, and does not fail.
   EXPECT_EQ(ZestroCpp::GetConnectionState(ZestroCpp::OnlineHolder()), 0);
   EXPECT_FALSE(cnx.IsConnected());
   EXPECT_FALSE(cnx.IsTqxAlive());
   EXPECT_EQ(cnx.IsLocked(), ZestroOffline_IsLocked(offline_.get()));
   EXPECT_EQ(cnx.Offline().get(), offline_.get());
   // The handle reports the canonical path, which can differ from path_ where the temporary
   // directory is reached through a symbolic link.
   EXPECT_EQ(ZestroCpp::GetTqxPath(cnx.Offline()), std::filesystem::canonical(path_).string());
   EXPECT_EQ(ZestroCpp::GetTqxPath(ZestroCpp::OfflineHolder()), "");
   // The busy mark has one holder at a time: a second attempt fails until EndBusy gives it back.
   EXPECT_TRUE(cnx.TryBeginBusy());
   EXPECT_FALSE(cnx.TryBeginBusy());
   cnx.EndBusy();
   EXPECT_TRUE(cnx.TryBeginBusy());
   EXPECT_FALSE(cnx.IsFlagSet());
   cnx.SetFlag();
   EXPECT_TRUE(cnx.IsFlagSet());
   EXPECT_FALSE(cnx.Unregister());
}

TEST_F(ConnectionTest, StateChangesReachTheHandlerOnlyWhileRegistered)
{
   ZestroCpp::ZestroCnxImpl cnx(online_);
   int calls = 0;
   cnx.SetOnlineStateHandler([&](const ZestroCpp::ZestroResult &result) {
      calls++;
      EXPECT_TRUE(ZestroCpp::ZestroResultSucceeded(result));
      /* A handler may replace handlers while it runs. */
      cnx.SetOfflineChangeHandler([](const ZestroCpp::ZestroResult &) {});
   });
   SetState(ZESTRO_ONLINE_STATE_LAUNCHING);
   EXPECT_EQ(calls, 1);
   EXPECT_EQ(ZestroCpp::GetConnectionState(cnx.Online()), 1);
   // With the handler cleared, the next state change is not counted, so calls stays at 1.
   cnx.ClearOnlineStateHandler();
   SetState(ZESTRO_ONLINE_STATE_CONNECTING);
   EXPECT_EQ(calls, 1);
   cnx.SetOnlineStateHandler([&](const ZestroCpp::ZestroResult &) { calls++; });
   // Unregister has the same effect on a handler that is still set: the change to offline leaves
   // calls at 1.
   cnx.Unregister();
   SetState(ZESTRO_ONLINE_STATE_OFFLINE);
   EXPECT_EQ(calls, 1);
}

TEST_F(ConnectionTest, WriteBacksReachTheOfflineChangeHandler)
{
   ZestroCpp::ZestroCnxImpl cnx(online_);
   int changes = 0;
   cnx.SetOfflineChangeHandler([&](const ZestroCpp::ZestroResult &) { changes++; });
   auto op = std::make_shared<RecordingOp>();
   // In state 0 the wrapper takes the offline method, which writes the configuration back; that
   // write triggers the change handler.
   ZestroCpp::Devices::Chipset::SetMemSize(&cnx, op, 2048);
   ASSERT_EQ(op->lastStatus, 0u) << op->lastText;
   EXPECT_EQ(changes, 1);
   cnx.Unregister();
   // After Unregister the write still reaches the file, as the check for 4096 shows, but the
   // handler is no longer called and changes stays at 1.
   ZestroCpp::Devices::Chipset::SetMemSize(&cnx, op, 4096);
   EXPECT_EQ(changes, 1);
   EXPECT_NE(ReadFile(path_).find("memsize = \"4096\""), std::string::npos);
}

TEST_F(ConnectionTest, AttachingFailsWithoutAVmProcess)
{
   ZestroCpp::ZestroCnxImpl cnx(online_);
   auto op = std::make_shared<RecordingOp>();
   // The failure to attach arrives as a report on the operation, not as an exception, because
   // throwOnFailure is off.
   cnx.ConnectOnlineLocal(op);
   EXPECT_EQ(op->prepared, std::vector<std::string>{"ZestroOnline_ConnectOnlineLocal"});
   EXPECT_NE(op->lastText.find("Cannot connect to the socket \"tqx-zestro-fd\""),
             std::string::npos)
      << op->lastText;
   // No binary under the host root's library directory: nothing is started.
   // The root is the test's own, so an installed VM process is never found.
   HostPath_SetRoot(dir_.c_str());
   ZestroCpp::StartOptions options;
   cnx.StartAndConnect(options, op);
   // The root is a process-wide setting, so it is restored before the checks and does not reach
   // later tests.
   HostPath_SetRoot(nullptr);
   EXPECT_EQ(op->prepared.back(), "ZestroOnline_StartAndConnect");
   // The same operation served both attempts, so its reports add up to two.
   EXPECT_EQ(op->reports, 2);
   EXPECT_NE(op->lastText.find("Unable to find the TQX binary"), std::string::npos)
      << op->lastText;
   EXPECT_EQ(ZestroOnline_GetConnectionState(online_.get()), ZESTRO_ONLINE_STATE_OFFLINE);
}

TEST_F(ConnectionTest, DeviceOperationsByConnectionState)
{
   namespace Chipset = ZestroCpp::Devices::Chipset;
   ZestroCpp::ZestroCnxImpl cnx(online_);
   std::string before = ReadFile(path_);
   // These states are neither 0 nor 3, so CallMethod passes both branches and ends at
   // InvalidState.
   for (int state : {1, 2, 4}) {
      SetState(state);
      auto op = std::make_shared<RecordingOp>();
      try {
         Chipset::SetMemSize(&cnx, op, 2048);
         FAIL() << "no exception in state " << state;
      } catch (const std::runtime_error &e) {
         EXPECT_EQ(std::string(e.what()),
                   std::string("invalid ") + ZestroCpp::ConnectionStateName(state));
      }
      EXPECT_TRUE(op->prepared.empty());
      // The state is refused before NewCallbackData, so no call is counted and no client data is
      // left waiting for a completion.
      EXPECT_EQ(op->pendingCallbacks.load(), 0);
   }
   SetState(ZESTRO_ONLINE_STATE_ONLINE);
   auto online = std::make_shared<RecordingOp>();
   Chipset::SetMemSize(&cnx, online, 2048);
   // The recorded name proves that state 3 chose the remote method, even though the send itself
   // fails without a transport.
   EXPECT_EQ(online->prepared, std::vector<std::string>{"ZestroOnlineRPC_ChipsetSetMemSize"});
   EXPECT_EQ(online->lastText, "An RPC send operation failed.\n");
   auto offlineOnly = std::make_shared<RecordingOp>();
   // This wrapper passes nullptr as its online function, so in state 3 it has nothing to call and
   // raises the invalid state.
   EXPECT_THROW(Chipset::SetSimultaneousThreads(&cnx, offlineOnly, 2), std::runtime_error);
   EXPECT_TRUE(offlineOnly->prepared.empty());
   SetState(ZESTRO_ONLINE_STATE_OFFLINE);
   // Neither the refused calls nor the failed remote one touched the configuration: memsize is
   // still 1024, not 2048.
   EXPECT_EQ(ReadFile(path_), before);
}

TEST_F(ConnectionTest, ARunningOnlyOperationRefusesAPoweredOffVm)
{
   /* The wrapper shape of a method without an offline entry point. */
   ZestroCpp::ZestroCnxImpl cnx(online_);
   auto op = std::make_shared<RecordingOp>();
   auto call = [&] {
      // With nullptr as OfflineFn the offline branch is not compiled in, so state 0 falls through
      // to InvalidState and the null offline name is not used.
      ZestroCpp::Devices::CallMethod<nullptr, &ZestroOnlineRPC_ChipsetSetMemSize>(
         &cnx, op, nullptr, "ZestroOnlineRPC_ChipsetSetMemSize", 2048);
   };
   EXPECT_THROW(call(), std::runtime_error);
   EXPECT_TRUE(op->prepared.empty());
   SetState(ZESTRO_ONLINE_STATE_ONLINE);
   call();
   EXPECT_EQ(op->prepared, std::vector<std::string>{"ZestroOnlineRPC_ChipsetSetMemSize"});
   /* The handle is in state 3 without a connection: nothing can be sent. */
   EXPECT_EQ(op->lastText, "An RPC send operation failed.\n");
   SetState(ZESTRO_ONLINE_STATE_OFFLINE);
}

TEST_F(ConnectionTest, EmptyTextsReachTheLibraryAsNull)
{
   namespace ConfigParams = ZestroCpp::Devices::ConfigParams;
   ZestroCpp::ZestroCnxImpl cnx(online_);
   auto op = std::make_shared<RecordingOp>();
   // ToLibrary turns the empty value into NULL, and the library then removes the entry: the
   // memsize line that SetUp wrote is gone from the file.
   ConfigParams::SetEntry(&cnx, op, "memsize", "");
   EXPECT_EQ(op->prepared, std::vector<std::string>{"ZestroOffline_ConfigParamsSetEntry"});
   EXPECT_EQ(op->lastStatus, 0u) << op->lastText;
   EXPECT_EQ(ReadFile(path_).find("memsize"), std::string::npos);
}

/* A blob reaches both calls as its bytes, NUL bytes included; an empty one
 * as none.  Offline the take refuses any quiesce data, so a blob of one NUL
 * byte is refused there and an empty one takes a snapshot; online the tree
 * road writes the bytes into the command, where they read back whole. */
TEST_F(ConnectionTest, BlobsReachBothCallsByteForByte)
{
   namespace Snapshot = ZestroCpp::Devices::Snapshot;
   VmdbDb *db = nullptr;
   ASSERT_EQ(VmdbDb_Alloc(&db), 0);
   VmdbDeclCtx decl = {};
   decl.db = db;
   strcpy(decl.path, "/");
   decl.flags[0] = 1;
   // The schema is declared in the database before a context is allocated on it, and the commands
   // read back below live in that tree.
   ASSERT_GE(VmdbSchema_DeclVM(&decl), 0);
   VmdbCtx *tree = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &tree), 0);
   // This replaces the fixture's handle with one that takes a tree context, so that remote
   // commands are written into the tree, where the test can read them.
   online_ = ZestroCpp::HoldOnline(ZestroOnlineNewBare(offline_.get(), false));
   ZestroOnlineSetTreeContext(online_.get(), tree, "/vm/#_t/");
   {
      ZestroCpp::ZestroCnxImpl cnx(online_);
      // The three blobs cover no bytes, a single NUL, and NUL bytes around other data. Handling
      // the last as a C string would yield length 0 instead of 4.
      const std::vector<std::vector<uint8_t>> blobs = {{}, {0}, {0, 'a', 0, 0xff}};
      for (const std::vector<uint8_t> &blob : blobs) {
         auto offline = std::make_shared<RecordingOp>();
         Snapshot::Take(&cnx, offline, "", "", 0, 0, false, false, blob);
         // A refused take still ends this wait normally, because without throwOnFailure an error
         // report sets done too.
         ZestroCpp::WaitForOp(offline);
         EXPECT_EQ(offline->prepared, std::vector<std::string>{"ZestroOffline_SnapshotTake"});
         EXPECT_EQ(offline->lastStatus, blob.empty() ? 0u : 2u) << offline->lastText;
         // A refused take must have this message at the very start of its text, position 0; a
         // successful one must not have it at all.
         EXPECT_EQ(offline->lastText.find("An error occurred while taking a snapshot"),
                   blob.empty() ? std::string::npos : 0)
            << offline->lastText;

         SetState(ZESTRO_ONLINE_STATE_ONLINE);
         auto online = std::make_shared<RecordingOp>();
         Snapshot::Take(&cnx, online, "", "", 0, 0, false, false, blob);
         EXPECT_EQ(online->prepared, std::vector<std::string>{"ZestroOnlineRPC_SnapshotTake"});
         char command[256] = "/vm/#_t/tqx/zestro/cmd/##";
         std::string newest;
         // The path serves as both input and output, so the loop steps through the commands and
         // leaves the last one in newest. Earlier rounds have left their own commands in the tree.
         while (Vmdb_GetNextSibling(tree, command, command) == 0) {
            newest = command;
         }
         uint8_t read[16];
         // On input this is the size of the buffer, on output the number of bytes read; the
         // longest blob has 4, so 16 is enough.
         uint32_t length = sizeof read;
         ASSERT_EQ(Vmdb_GetBinary(tree, (newest + "op/Snapshot_Take/in/quiesceData").c_str(),
                                  read, &length),
                   0);
         EXPECT_EQ(std::vector<uint8_t>(read, read + length), blob);
         // The next round begins with an offline take, which needs state 0 again.
         SetState(ZESTRO_ONLINE_STATE_OFFLINE);
      }
   }
   /* The tree going away ends the commands still waiting. */
   ZestroOnlineSetTreeContext(online_.get(), nullptr, nullptr);
   // The context is freed after the handle has let go of it and before the database it was
   // allocated from is released.
   Vmdb_FreeCtx(tree);
   VmdbDb_Release(db);
}

TEST_F(ConnectionTest, QueriesReadOfflineUnlessTheVmIsOnline)
{
   namespace Chipset = ZestroCpp::Devices::Chipset;
   ZestroCpp::ZestroCnxImpl cnx(online_);
   // Unlike the device operations, a query does not refuse states 1, 2 and 4 but reads the
   // configuration there as it does in state 0.
   for (int state : {0, 1, 2, 4}) {
      SetState(state);
      auto op = std::make_shared<RecordingOp>();
      auto fieldOp = std::make_shared<FieldOp<Chipset::Shared>>(op);
      ZestroCpp::Devices::QueryFields<Chipset::Shared>(&cnx, fieldOp);
      EXPECT_EQ(op->prepared, std::vector<std::string>{"ZestroOffline_QueryChipset"});
      ASSERT_TRUE(op->done) << op->lastText;
      ASSERT_NE(fieldOp->fields, nullptr);
      // This is the memsize value of the configuration that SetUp wrote.
      EXPECT_EQ(fieldOp->fields->memorySize, 1024);
   }
   SetState(ZESTRO_ONLINE_STATE_ONLINE);
   auto op = std::make_shared<RecordingOp>();
   auto fieldOp = std::make_shared<FieldOp<Chipset::Shared>>(op);
   ZestroCpp::Devices::QueryFields<Chipset::Shared>(&cnx, fieldOp);
   EXPECT_EQ(op->prepared, std::vector<std::string>{"ZestroOnlineQueryShared_Chipset"});
   EXPECT_EQ(op->lastText, "A query send operation failed.\n");
   // The send failed before a record came back, so the completed query holds a null record.
   EXPECT_EQ(fieldOp->fields.get(), nullptr);
}

TEST_F(ConnectionTest, BindingFunctions)
{
   auto op = std::make_shared<RecordingOp>();
   EXPECT_TRUE(ZestroCpp::WriteTqx(offline_, op));
   EXPECT_EQ(op->prepared, std::vector<std::string>{"ZestroOffline_WriteTqx"});
   // WriteTqx and ReloadTqx each announce a name, which makes the two entries that the count below
   // expects after the batch calls.
   EXPECT_TRUE(ZestroCpp::ReloadTqx(offline_, op));
   EXPECT_TRUE(ZestroCpp::BeginBatch(offline_, op));
   EXPECT_TRUE(ZestroCpp::EndBatch(offline_, op, ZESTRO_OFFLINE_BATCH_COMMIT));
   EXPECT_EQ(op->prepared.size(), 2u);   /* no Prepare for the batch calls */
   EXPECT_FALSE(ZestroCpp::IsLocked(offline_));
   EXPECT_FALSE(ZestroCpp::IsTqxAlive(path_));
   ZestroCpp::OfflineHolder again = ZestroCpp::OfflineOfOnline(online_);
   EXPECT_EQ(again.get(), offline_.get());
   // An empty online holder gives an empty offline holder.
   EXPECT_EQ(ZestroCpp::OfflineOfOnline(ZestroCpp::OnlineHolder()).get(), nullptr);
}

/* A VM of two 1 MB sparse disks, opened by Init. */
class DeleteVMTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Poll_InitDefault();
      ASSERT_TRUE(DiskLib_Init());
      top_ = std::filesystem::temp_directory_path() / ("zestroCppDel" + std::to_string(getpid()));
      dir_ = top_ / "vm";
      path_ = (dir_ / "vm.tqx").string();
      Build();
   }
   void TearDown() override
   {
      offline_.reset();
      std::filesystem::remove_all(top_);
      Poll_Exit();
   }
   void Build()
   {
      // The handle is dropped before its files are removed, since a test may call Build again
      // while a VM from an earlier round is still open.
      offline_.reset();
      std::filesystem::remove_all(top_);
      std::filesystem::create_directories(dir_);
      for (const char *disk : {"d0.tqdk", "d1.tqdk"}) {
         DiskLibCreateParam p;
         memset(&p, 0, sizeof p);
         p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
         p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
         // The parameter block gets a heap copy of the name, because DiskLib_FreeCreateParam
         // releases it along with the block's other contents.
         p.fileName = strdup((dir_ / disk).c_str());
         // The capacity is in sectors: 2048 of 512 bytes make 1 MB.
         p.u.sparse.capacity = 2048;
         p.u.sparse.grainSize = 128;
         DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
         // The parameters are freed before the check, since a failing ASSERT returns from this
         // function at once.
         DiskLib_FreeCreateParam(&p);
         ASSERT_EQ(DISKLIB_ERROR_CODE(err), 0u) << disk;
      }
   }
   // extra is appended to the configuration as it stands, so a caller passes complete lines with
   // their newline.
   void Open(const std::string &extra = "")
   {
      std::ofstream(path_) << ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                              "virtualHW.version = \"19\"\nscsi0.present = \"TRUE\"\n"
                              "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
                              "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n"
                           << extra;
      auto init = std::make_shared<RecordingOp>();
      ZestroCpp::Init(offline_, init, path_, false, false, nullptr, nullptr, nullptr);
      ASSERT_TRUE(init->done) << init->lastText;
   }
   std::string Names()
   {
      std::vector<std::string> names;
      for (const auto &e : std::filesystem::recursive_directory_iterator(top_)) {
         names.push_back(std::filesystem::relative(e.path(), top_).string());
      }
      // Directory iteration has no fixed order, so the names are sorted to compare as one string.
      std::sort(names.begin(), names.end());
      std::string out;
      for (const std::string &n : names) {
         // A space follows every name, the last one too, which is why the expected strings end in
         // a space.
         out += n + " ";
      }
      return out;
   }

   std::filesystem::path top_;
   std::filesystem::path dir_;
   std::string path_;
   ZestroCpp::OfflineHolder offline_;
};

TEST_F(DeleteVMTest, WithoutAListEveryFileAndTheDirectoryGo)
{
   Open();
   auto op = std::make_shared<RecordingOp>();
   EXPECT_TRUE(ZestroCpp::DeleteVM(offline_, op));
   EXPECT_TRUE(op->done) << op->lastText;
   EXPECT_EQ(op->prepared, std::vector<std::string>{"ZestroOffline_DeleteVM"});
   // The listing starts at top_, the parent of the VM's directory, so an empty string means that
   // the directory itself is gone as well.
   EXPECT_EQ(Names(), "");
}

TEST_F(DeleteVMTest, AListOfDevicesChoosesTheDisksThatGo)
{
   struct Case {
      // An empty list is not the same as no list: it keeps both disks, and with them the
      // directory, while the call without a list removes everything.
      std::vector<std::string> disks;
      std::string left;
   } cases[] = {
      {{"scsi0:1"}, "vm vm/d0.tqdk "},
      {{}, "vm vm/d0.tqdk vm/d1.tqdk "},
      {{"scsi0:0", "scsi0:1"}, ""},
   };
   for (const Case &c : cases) {
      // The previous case deleted files, so each case starts from two fresh disks and a newly
      // opened configuration.
      Build();
      Open();
      auto op = std::make_shared<RecordingOp>();
      ZestroCpp::DeleteVM(offline_, op, c.disks);
      EXPECT_TRUE(op->done) << op->lastText;
      EXPECT_EQ(op->prepared, std::vector<std::string>{"ZestroOffline_DeleteVM"});
      EXPECT_EQ(Names(), c.left) << c.disks.size();
   }
}

TEST_F(DeleteVMTest, ARefusedDeleteReachesTheOperationAndKeepsEveryFile)
{
   Open("templateVM = \"TRUE\"\n");
   // The listing is taken after Open, so files that opening the VM may create are already part of
   // it.
   std::string before = Names();
   auto op = std::make_shared<RecordingOp>();
   ZestroCpp::DeleteVM(offline_, op, {"scsi0:0"});
   EXPECT_EQ(op->reports, 1);
   EXPECT_NE(op->lastStatus, 0u);
   EXPECT_NE(op->lastText.find("Failed to delete the virtual machine"), std::string::npos)
      << op->lastText;
   /* The locked read of the snapshot database leaves the empty database it
    * made; nothing else changes. */
   std::string after = Names();
   const std::string database = "vm/vm.tqsd ";
   // The database name is taken out of the new listing only if it was not there before; a database
   // that existed earlier must still be there.
   if (before.find(database) == std::string::npos && after.find(database) != std::string::npos) {
      after.erase(after.find(database), database.size());
   }
   EXPECT_EQ(after, before);
}

/* An empty holder still completes the operation, so that its callback data
 * is released (the leak checker sees it otherwise). */
TEST(DeleteVMWithoutAHandle, CompletesTheOperationWithTheFailure)
{
   ZestroCpp::OfflineHolder none;
   for (bool withList : {false, true}) {
      auto op = std::make_shared<RecordingOp>();
      if (withList) {
         // The overload with a list has no result checked here; its failure is read from the
         // operation, as for the other overload.
         ZestroCpp::DeleteVM(none, op, {"scsi0:0"});
      } else {
         EXPECT_FALSE(ZestroCpp::DeleteVM(none, op));
      }
      EXPECT_EQ(op->reports, 1) << withList;
      // A count of 0 shows that the callback ran to its final status even though there was no
      // handle to call on.
      EXPECT_EQ(op->pendingCallbacks.load(), 0);
      EXPECT_NE(op->lastStatus, 0u);
      EXPECT_NE(op->lastText.find("did not provide a Zestro handle"), std::string::npos)
         << op->lastText;
   }
}

TEST_F(ConnectionTest, AMockupOnlineHandleSimulatesTheRunningVm)
{
   auto init = std::make_shared<RecordingOp>();
   ZestroCpp::OfflineHolder mock;
   // The fifth argument selects the mockup, as the name recorded by Prepare confirms.
   ZestroCpp::Init(mock, init, path_, false, true, nullptr, nullptr, nullptr);
   ASSERT_TRUE(init->done) << init->lastText;
   EXPECT_EQ(init->prepared, std::vector<std::string>{"ZestroOffline_InitMockup"});
   ZestroCpp::OnlineHolder online = ZestroCpp::MakeMockupOnline(mock);
   ASSERT_NE(online.get(), nullptr);
   EXPECT_EQ(ZestroCpp::OfflineOfOnline(online).get(), mock.get());
   // The new handle starts out unconnected; the simulated power-on below is what connects it.
   EXPECT_FALSE(ZestroOnline_IsConnected(online.get()));
   auto power = std::make_shared<RecordingOp>();
   ZestroOnlineRPC_BootstrapPowerOn(online.get(), ZestroOpCallback, power->NewCallbackData(),
                                    false, false);
   // The simulated power-on completes inside the call, so no wait is needed.
   EXPECT_TRUE(power->done) << power->lastText;
   EXPECT_TRUE(ZestroOnline_IsConnected(online.get()));
}

TEST_F(ConnectionTest, InitOfAMissingFileRaisesItsFailureAndKeepsNoHandle)
{
   auto op = std::make_shared<RecordingOp>();
   // The failure is thrown inside the completion and recorded there; Init has to raise it again
   // for the check below to see it.
   op->throwOnFailure = true;
   ZestroCpp::OfflineHolder out;
   EXPECT_THROW(ZestroCpp::Init(out, op, (dir_ / "none.tqx").string(), false, false, nullptr,
                                nullptr, nullptr),
                std::runtime_error);
   EXPECT_EQ(out.get(), nullptr);
}

TEST_F(ConnectionTest, StorageOperationsFollowTheirVmState)
{
   namespace Disk = ZestroCpp::Devices::Disk;
   namespace NVME = ZestroCpp::Devices::NVME;
   namespace SATA = ZestroCpp::Devices::SATA;
   ZestroCpp::ZestroCnxImpl cnx(online_);
   using Call = std::function<void(const ZestroCpp::Ptr &)>;
   // Each entry wraps one storage operation that needs a powered-off VM. The closures hold cnx by
   // reference and get a fresh operation on each call.
   const std::vector<Call> offlineOnly = {
      [&](const ZestroCpp::Ptr &op) { Disk::MoveDevice(&cnx, op, "scsi0:0", "scsi0:1"); },
      [&](const ZestroCpp::Ptr &op) { Disk::Purge(&cnx, op, "scsi0:0"); },
      [&](const ZestroCpp::Ptr &op) { Disk::SetZideCacheEnabled(&cnx, op, true); },
      [&](const ZestroCpp::Ptr &op) { Disk::SetDiskUUID(&cnx, op, "scsi0:0", "u"); },
      [&](const ZestroCpp::Ptr &op) { Disk::SetDiskUuidEnabled(&cnx, op, true); },
      [&](const ZestroCpp::Ptr &op) { Disk::SetGlobalCtkDisallowed(&cnx, op, true); },
      [&](const ZestroCpp::Ptr &op) { Disk::SetHardDiskHostBuffer(&cnx, op, 1); },
      [&](const ZestroCpp::Ptr &op) { Disk::SetHardDiskPageAlign(&cnx, op, 1); },
      [&](const ZestroCpp::Ptr &op) { Disk::SetHideTypeOfROnlyPart(&cnx, op, true); },
      [&](const ZestroCpp::Ptr &op) { NVME::Purge(&cnx, op, "nvme0"); },
      [&](const ZestroCpp::Ptr &op) { NVME::MoveDevice(&cnx, op, "nvme0", "nvme1"); },
      [&](const ZestroCpp::Ptr &op) { SATA::Purge(&cnx, op, "sata0"); },
      [&](const ZestroCpp::Ptr &op) { SATA::MoveDevice(&cnx, op, "sata0", "sata1"); },
   };
   SetState(ZESTRO_ONLINE_STATE_ONLINE);
   for (size_t i = 0; i < offlineOnly.size(); i++) {
      auto op = std::make_shared<RecordingOp>();
      try {
         offlineOnly[i](op);
         // ADD_FAILURE lets the loop go on to the remaining calls, where FAIL would leave the test
         // at the first one.
         ADD_FAILURE() << "no exception for call " << i;
      } catch (const std::runtime_error &e) {
         EXPECT_EQ(std::string(e.what()), "invalid online") << i;
      }
      EXPECT_TRUE(op->prepared.empty()) << i;
   }
   auto online = std::make_shared<RecordingOp>();
   // This operation is the opposite case, for a running VM: in state 3 it reaches Prepare with its
   // remote name, and in state 0 it is refused.
   Disk::ConnectionControl(&cnx, online, "scsi0:0", 1);
   EXPECT_EQ(online->prepared, std::vector<std::string>{"ZestroOnlineRPC_DiskConnectionControl"});
   SetState(ZESTRO_ONLINE_STATE_OFFLINE);
   auto offline = std::make_shared<RecordingOp>();
   try {
      Disk::ConnectionControl(&cnx, offline, "scsi0:0", 1);
      ADD_FAILURE() << "no exception offline";
   } catch (const std::runtime_error &e) {
      EXPECT_EQ(std::string(e.what()), "invalid offline");
   }
   // The refusal comes before Prepare, so no name was recorded.
   EXPECT_TRUE(offline->prepared.empty());
}

} // namespace
