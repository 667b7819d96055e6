/*
 * The remote methods and field queries on their three roads: against a fake
 * VM on the transport (the test reads and answers the frames byte for
 * byte), as commands in a tree database of the VM tree's schema, and on a
 * mockup handle over a VM configuration; then the name table.
 */
#include <dlfcn.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../zestroTransport/tests/zestroTransportTestUtil.h"
#include "asyncsocket/asyncsocket.h"
#include "preferences/preference.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbSchema.h"
#include "zestro/zestroSchema.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineInt.h"
#include "zestroOnline/zestroOnlineMethod.h"
#include "zestroOnline/zestroOnlineMockup.h"
#include "zestroOnline/zestroOnlineRPC.h"
#include "zestroTransport/zestroTransport.h"

namespace {

struct Calls {
   std::vector<uint32_t> statuses;
   std::string lastText;
   int32_t lastCode = 0;
};

void OnCall(void *data, const ZestroResult *result)
{
   auto *c = static_cast<Calls *>(data);
   c->statuses.push_back(result->m_status);
   c->lastText = tqxtest::Rendered(result);
   c->lastCode = result->code;
}

std::string Hex(const std::string &bytes)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
   }
   return out;
}

/* A ZestroTransportStatus payload: status, messages (id and text), data. */
std::string StatusPayload(int32_t status, const std::vector<std::string> &msgs = {},
                          const std::string *data = nullptr)
{
   ZestroTransportStatus st = ZESTRO_TRANSPORT_STATUS__INIT;
   st.cmdstatus = (ZestroTransportStatus__CmdStatus)status;
   MsgList *list = nullptr;
   for (const std::string &m : msgs) {
      MsgList_AppendStr(&list, m.c_str());
   }
   if (list != nullptr) {
      VTServerProtobufSetMsgList(list, &st);
   }
   if (data != nullptr) {
      st.has_data = 1;
      st.data.len = data->size();
      st.data.data = (uint8_t *)data->data();
   }
   std::string out(zestro_transport_status__get_packed_size(&st), '\0');
   zestro_transport_status__pack(&st, (uint8_t *)out.data());
   if (list != nullptr) {
      VTServerProtobufFreeMsgList(&st);
      MsgList_Free(list);
   }
   return out;
}

struct Sent {
   ZestroTransportHeader header;
   std::string device, command, data;
};

class FakeVmTest : public tqxtest::TransportTest {
protected:
   void SetUp() override
   {
      tqxtest::TransportTest::SetUp();
      online_ = ZestroOnline_New(nullptr, nullptr);
      ZestroOnline_AddStateListener(online_, true, OnState, this);
   }

   /* The VM goes away; whatever still waits hears of it now. */
   void EndVm()
   {
      if (vm_ >= 0) {
         close(vm_);
         vm_ = -1;
      }
      /* The transport hands its last step back before the handle may go. */
      EXPECT_TRUE(RunUntil([&] { return !connected_ || lastState_ == 0; }));
   }

   void TearDown() override
   {
      EndVm();
      ZestroOnline_Release(online_);
      tqxtest::TransportTest::TearDown();
   }

   /* Connects the handle to our end of a socket pair, as after a start. */
   void Connect()
   {
      int pair[2];
      ASSERT_TRUE(CnxSocketPair(pair));
      AsyncSocketPollParams params = {};
      params.lock = ZestroOnlineGetLock(online_);
      int err = 0;
      AsyncSocket *s = AsyncSocket_AttachToFd(pair[0], &params, &err);
      ASSERT_NE(s, nullptr);
      vm_ = pair[1];
      Calls started;
      ASSERT_TRUE(ZestroTransport_ClientProcessConnect(ZestroOnlineGetTransport(online_),
                                                       online_, s, nullptr, nullptr, OnCall,
                                                       &started, "/nowhere/vm.tqx", false));
      ASSERT_TRUE(tqxtest::WriteAll(vm_, tqxtest::Frame(ZESTRO_TRANSPORT_OP_START, 0, nullptr,
                                                        nullptr)));
      ASSERT_TRUE(RunUntil([&] { return !started.statuses.empty(); }));
      ASSERT_EQ(started.statuses.back(), ZESTRO_STATUS_DONE) << started.lastText;
      ASSERT_TRUE(ZestroOnline_IsConnected(online_));
      connected_ = true;
   }

   static void OnState(void *data, const ZestroResult *)
   {
      auto *self = static_cast<FakeVmTest *>(data);
      self->lastState_ = ZestroOnline_GetConnectionState(self->online_);
   }

   /* The next frame the handle sent, split into its parts. */
   Sent Next()
   {
      Sent s = {};
      std::string payload;
      bool got = false;
      RunUntil([&] {
         struct pollfd p = {vm_, POLLIN, 0};
         if (poll(&p, 1, 0) == 1) {
            got = tqxtest::ReadFrame(vm_, &s.header, &payload);
            return true;
         }
         return false;
      });
      EXPECT_TRUE(got);
      size_t at = 0;
      auto take = [&](uint64_t n, bool text) {
         std::string part = payload.substr(at, (size_t)n);
         at += (size_t)n;
         if (text && !part.empty()) {
            part.pop_back();   // its NUL
         }
         return part;
      };
      s.device = take(s.header.deviceLength, true);
      s.command = take(s.header.commandLength, true);
      take(s.header.opIdLength, true);
      s.data = take(s.header.dataLength, false);
      return s;
   }

   void Answer(uint64_t op, uint64_t seq, const std::string &payload)
   {
      ASSERT_TRUE(tqxtest::WriteAll(vm_, tqxtest::Frame(op, seq, nullptr, nullptr, payload)));
   }

   ZestroOnline *online_ = nullptr;
   int vm_ = -1;
   bool connected_ = false;
   int32_t lastState_ = -1;
};

TEST_F(FakeVmTest, MethodsGoOutAsRequestsWithConsecutiveSequences)
{
   Connect();
   Calls set, reply, kill, mem;
   ZestroOnlineRPC_ConfigParamsSetEntry(online_, OnCall, &set, "a", "b");
   ZestroOnlineRPC_BootstrapMessageReply(online_, OnCall, &reply, -1, 2);
   ZestroOnlineRPC_BootstrapKill(online_, OnCall, &kill);
   ZestroOnlineRPC_ChipsetSetMemSize(online_, OnCall, &mem, 1024);
   struct Expect {
      uint64_t seq;
      const char *device, *command, *data;
   };
   const Expect expected[] = {{0, "ConfigParams", "SetEntry", "0a0161120162"},
                              {1, "Bootstrap", "MessageReply", "08ffffffffffffffffff011002"},
                              {2, "Bootstrap", "Kill", ""},
                              {3, "Chipset", "SetMemSize", "088008"}};
   for (const Expect &e : expected) {
      Sent s = Next();
      EXPECT_EQ(s.header.opcode, (uint64_t)ZESTRO_TRANSPORT_OP_RPC);
      EXPECT_EQ(s.header.sequence, e.seq);
      EXPECT_EQ(s.device, e.device);
      EXPECT_EQ(s.command, e.command);
      EXPECT_EQ(Hex(s.data), e.data);
      EXPECT_EQ(s.header.dataLength, strlen(e.data) / 2);
   }
   EXPECT_TRUE(set.statuses.empty());

   ZestroTransportStatus__ProgressInfo progress = ZESTRO_TRANSPORT_STATUS__PROGRESS_INFO__INIT;
   progress.current = 1;
   progress.maximum = 4;
   ZestroTransportStatus st = ZESTRO_TRANSPORT_STATUS__INIT;
   st.cmdstatus = ZESTRO_TRANSPORT_STATUS__CMD_STATUS__CMD_INPROGRESS;
   st.progress = &progress;
   std::string inProgress(zestro_transport_status__get_packed_size(&st), '\0');
   zestro_transport_status__pack(&st, (uint8_t *)inProgress.data());
   Answer(ZESTRO_TRANSPORT_OP_STATUS, 0, inProgress);
   Answer(ZESTRO_TRANSPORT_OP_STATUS, 0, StatusPayload(ZESTRO_TRANSPORT_CMD_DONE));
   Answer(ZESTRO_TRANSPORT_OP_STATUS, 1,
          StatusPayload(ZESTRO_TRANSPORT_CMD_ERROR, {MSGID(X.refused) "Refused by the VM."}));
   ASSERT_TRUE(RunUntil([&] { return set.statuses.size() == 2 && !reply.statuses.empty(); }));
   EXPECT_EQ(set.statuses, (std::vector<uint32_t>{ZESTRO_STATUS_IN_PROGRESS, ZESTRO_STATUS_DONE}));
   EXPECT_EQ(reply.statuses, std::vector<uint32_t>{ZESTRO_STATUS_ERROR});
   EXPECT_EQ(reply.lastText, "Refused by the VM.\n");
   EXPECT_EQ(reply.lastCode, ZESTRO_RESULT_CODE_MESSAGE);
   EndVm();
   EXPECT_NE(mem.lastText.find("Disconnected from virtual machine."), std::string::npos);
}

/* What a completion callback saw of an answer whose messages it kept. */
struct Kept {
   std::string before;          /* the result's messages, rendered, before the take */
   std::string kept;            /* the kept messages, rendered */
   std::string errMsgBefore, errMsgAfter;
   bool listGone = false;       /* the result no longer holds them */
   bool secondTakeEmpty = false;
};

void OnKeep(void *data, const ZestroResult *result)
{
   auto *k = static_cast<Kept *>(data);
   k->before = tqxtest::Rendered(result);
   k->errMsgBefore = result->errMsg != nullptr ? result->errMsg : "";
   MsgList *kept = ZestroOnline_TakeReplyMessages(result);
   char *text = MsgList_ToString(kept);
   k->kept = text != nullptr ? text : "";
   free(text);
   k->listGone = result->msgList == nullptr;
   k->secondTakeEmpty = ZestroOnline_TakeReplyMessages(result) == nullptr;
   k->errMsgAfter = result->errMsg != nullptr ? result->errMsg : "";
   MsgList_Free(kept);
}

/* A data answer can be a megabyte of text: its callback keeps the handle's
 * messages instead of copying them, once; nothing else gives them up. */
TEST_F(FakeVmTest, ACallbackKeepsTheMessagesOfItsAnswerOnce)
{
   Connect();
   Kept keep;
   ZestroOnlineRPC_BootstrapKill(online_, OnKeep, &keep);
   Next();
   Answer(ZESTRO_TRANSPORT_OP_STATUS, 0,
          StatusPayload(ZESTRO_TRANSPORT_CMD_ERROR,
                        {MSGID(X.data) "A long answer.", MSGID(X.more) "And more."}));
   ASSERT_TRUE(RunUntil([&] { return !keep.before.empty(); }));
   EXPECT_EQ(keep.kept, keep.before);
   EXPECT_NE(keep.kept.find("A long answer.\n"), std::string::npos) << keep.kept;
   EXPECT_NE(keep.kept.find("And more.\n"), std::string::npos) << keep.kept;
   EXPECT_TRUE(keep.listGone);
   EXPECT_TRUE(keep.secondTakeEmpty);
   EXPECT_EQ(keep.errMsgAfter, keep.errMsgBefore);
   EXPECT_FALSE(keep.errMsgAfter.empty());

   ZestroResult own;
   Zestro_InitResult(&own);
   Zestro_AppendErrorText(&own, MSGID(X.own) "Made here.");
   EXPECT_EQ(ZestroOnline_TakeReplyMessages(&own), nullptr);
   EXPECT_NE(own.msgList, nullptr);
   Zestro_ClearResult(&own);
}

/* What the named list reader saw of an error answer. */
struct ListRead {
   int calls = 0;
   bool errMsgNull = false;
   uint32_t status = 0;
   int32_t code = 0;
   std::string list;   /* the result's messages, rendered */
};

void OnListRead(void *data, const ZestroResult *result)
{
   auto *r = static_cast<ListRead *>(data);
   r->calls++;
   r->errMsgNull = result->errMsg == nullptr;
   r->status = result->m_status;
   r->code = result->code;
   char *text = MsgList_ToString(result->msgList);
   r->list = text != nullptr ? text : "";
   free(text);
}

/* The callback named as reading lists alone gets an error answer's messages
 * as every callback does (escaped), with the same status and code, but no
 * text rendered; any other callback still gets the text. */
TEST_F(FakeVmTest, AListReadersErrorAnswerComesEscapedWithoutItsText)
{
   Connect();
   ZestroCallback before = ZestroOnline_SetListReader(OnListRead);
   const struct {
      std::vector<std::string> messages;
      std::string text;   /* what the other callback's errMsg holds */
   } cases[] = {
      {{MSGID(X.data) "A long answer.", MSGID(X.more) "And more."},
       "And more.\nA long answer.\n"},   /* as this fake VM sends them */
      {{MSGID(X.bad) "Bad \xff byte."}, "Bad \xff byte.\n"},
      {{std::string(MSGID(X.big)) + std::string(100000, 'A')}, std::string(100000, 'A') + "\n"},
   };
   uint64_t seq = 0;
   for (const auto &c : cases) {
      ListRead read;
      Kept other;
      ZestroOnlineRPC_BootstrapKill(online_, OnListRead, &read);
      ZestroOnlineRPC_BootstrapKill(online_, OnKeep, &other);
      Next();
      Next();
      Answer(ZESTRO_TRANSPORT_OP_STATUS, seq++, StatusPayload(ZESTRO_TRANSPORT_CMD_ERROR, c.messages));
      ASSERT_TRUE(RunUntil([&] { return read.calls == 1; }));
      Answer(ZESTRO_TRANSPORT_OP_STATUS, seq++, StatusPayload(ZESTRO_TRANSPORT_CMD_ERROR, c.messages));
      ASSERT_TRUE(RunUntil([&] { return !other.before.empty(); }));
      EXPECT_TRUE(read.errMsgNull);
      EXPECT_EQ(read.status, ZESTRO_STATUS_ERROR);
      EXPECT_EQ(read.code, ZESTRO_RESULT_CODE_MESSAGE);
      EXPECT_EQ(read.list, other.kept);
      EXPECT_EQ(other.errMsgBefore, c.text);
      if (c.text.find('\xff') != std::string::npos) {
         EXPECT_EQ(read.list.find('\xff'), std::string::npos) << read.list;
      } else {
         EXPECT_EQ(read.list, c.text);
      }
   }
   EXPECT_EQ(ZestroOnline_SetListReader(before), OnListRead);
}

TEST_F(FakeVmTest, QueriesStoreTheirRecordOnlyOnSuccess)
{
   Connect();
   ZestroClientFieldsBios *first = nullptr, *bad = nullptr, *statusDone = nullptr;
   ZestroClientFieldsBios *failed = (ZestroClientFieldsBios *)0x1;
   Calls q1, reg, q2, q3, q4;
   ZestroOnlineQuery_Bios(online_, OnCall, &q1, &first);
   ZestroOnlineQuery_Bios(online_, OnCall, &reg, nullptr);
   ZestroOnlineQueryShared_Bios(online_, OnCall, &q2, (BiosFieldsShared **)&bad);
   ZestroOnlineQuery_Bios(online_, OnCall, &q3, &statusDone);
   ZestroOnlineQuery_Bios(online_, OnCall, &q4, &failed);
   const uint64_t seqs[] = {0, ZESTRO_TRANSPORT_SEQ_NONE, 1, 2, 3};
   const uint64_t ops[] = {ZESTRO_TRANSPORT_OP_QUERY, ZESTRO_TRANSPORT_OP_NOTIFY,
                           ZESTRO_TRANSPORT_OP_QUERY, ZESTRO_TRANSPORT_OP_QUERY,
                           ZESTRO_TRANSPORT_OP_QUERY};
   for (int i = 0; i < 5; i++) {
      Sent s = Next();
      EXPECT_EQ(s.header.opcode, ops[i]);
      EXPECT_EQ(s.header.sequence, seqs[i]);
      EXPECT_EQ(s.device, "Bios");
      EXPECT_EQ(s.header.commandLength, 0u);
      EXPECT_EQ(s.header.dataLength, 0u);
   }

   Bios bios = BIOS__INIT;
   bios.biosbootdelay = 7;
   bios.biosbootorder = (char *)"cdrom,hdd";
   bios.efisecurebootenabled = 1;
   std::string packed(bios__get_packed_size(&bios), '\0');
   bios__pack(&bios, (uint8_t *)packed.data());
   const std::string garbage = "\xff\xff\xff";
   Answer(ZESTRO_TRANSPORT_OP_DATA, 0, StatusPayload(ZESTRO_TRANSPORT_CMD_DONE, {}, &packed));
   Answer(ZESTRO_TRANSPORT_OP_DATA, 1, StatusPayload(ZESTRO_TRANSPORT_CMD_DONE, {}, &garbage));
   Answer(ZESTRO_TRANSPORT_OP_STATUS, 2, StatusPayload(ZESTRO_TRANSPORT_CMD_DONE));
   Answer(ZESTRO_TRANSPORT_OP_DATA, 3,
          StatusPayload(ZESTRO_TRANSPORT_CMD_ERROR, {MSGID(X.no) "No fields."}, &packed));
   ASSERT_TRUE(tqxtest::WriteAll(vm_, tqxtest::Frame(ZESTRO_TRANSPORT_OP_PUBLISH,
                                                     ZESTRO_TRANSPORT_SEQ_NONE, "Bios", nullptr)));
   ASSERT_TRUE(RunUntil([&] { return !q4.statuses.empty() && !reg.statuses.empty(); }));

   ASSERT_NE(first, nullptr);
   EXPECT_EQ(first->biosBootDelay, 7);
   ASSERT_NE(first->biosBootOrder, nullptr);
   EXPECT_STREQ(first->biosBootOrder, "cdrom,hdd");
   EXPECT_NE((const void *)first->biosBootOrder, (const void *)bios.biosbootorder);
   EXPECT_TRUE(first->efiSecureBootEnabled);
   /* Fields that do not decode are a failure and store nothing; a done
    * status without fields is an empty record. */
   EXPECT_EQ(bad, nullptr);
   EXPECT_EQ(q2.statuses, std::vector<uint32_t>{ZESTRO_STATUS_ERROR});
   EXPECT_EQ(q2.lastText, "The virtual machine sent an answer that could not be decoded.\n");
   ASSERT_NE(statusDone, nullptr);
   EXPECT_EQ(statusDone->biosBootDelay, 0);
   EXPECT_EQ(statusDone->biosBootOrder, nullptr);
   EXPECT_EQ(failed, (ZestroClientFieldsBios *)0x1);
   EXPECT_EQ(q4.lastText, "No fields.\n");
   EXPECT_EQ(reg.statuses, std::vector<uint32_t>{ZESTRO_STATUS_DONE});
   ZestroFields_Free(first);
   ZestroFields_Free(bad);
   ZestroFields_Free(statusDone);
   EndVm();
}

TEST_F(FakeVmTest, NothingGoesOutWithoutAConnection)
{
   Calls rpc, query, reg;
   ZestroClientFieldsAudio *audio = nullptr;
   ZestroOnlineRPC_BootstrapKill(online_, OnCall, &rpc);
   ZestroOnlineQuery_Audio(online_, OnCall, &query, &audio);
   ZestroOnlineQuery_Audio(online_, OnCall, &reg, nullptr);
   EXPECT_EQ(rpc.lastText, "An RPC send operation failed.\n");
   EXPECT_EQ(query.lastText, "A query send operation failed.\n");
   EXPECT_EQ(reg.lastText, "A notification registration operation failed.\n");
   EXPECT_EQ(audio, nullptr);
   // The rings are as before: a connection later hears of none of them.
   Connect();
   ZestroOnlineRPC_BootstrapKill(online_, OnCall, &rpc);
   Sent s = Next();
   EXPECT_EQ(s.command, "Kill");
   EndVm();
   ASSERT_EQ(rpc.statuses.size(), 2u);
   EXPECT_NE(rpc.lastText.find("Disconnected from virtual machine.\n"), std::string::npos);
   EXPECT_EQ(query.statuses.size(), 1u);
   EXPECT_EQ(reg.statuses.size(), 1u);
}

TEST_F(FakeVmTest, ARequestWithoutAnAnswerTimesOut)
{
   Preference_SetNonPersistent(ZESTRO_REPLY_TIMEOUT_KEY "=300", true);
   Connect();
   Calls kill, later;
   ZestroOnlineRPC_BootstrapKill(online_, OnCall, &kill);
   EXPECT_EQ(Next().command, "Kill");
   ASSERT_TRUE(RunUntil([&] { return !kill.statuses.empty(); }));
   EXPECT_EQ(kill.lastText, "The virtual machine did not answer within 300 ms.\n");
   // The late answer finds no request; the next request goes on as usual.
   Answer(ZESTRO_TRANSPORT_OP_STATUS, 0, StatusPayload(ZESTRO_TRANSPORT_CMD_DONE));
   ZestroOnlineRPC_BootstrapKill(online_, OnCall, &later);
   EXPECT_EQ(Next().header.sequence, 1u);
   Answer(ZESTRO_TRANSPORT_OP_STATUS, 1, StatusPayload(ZESTRO_TRANSPORT_CMD_DONE));
   ASSERT_TRUE(RunUntil([&] { return !later.statuses.empty(); }));
   EXPECT_EQ(later.statuses, std::vector<uint32_t>{ZESTRO_STATUS_DONE});
   EXPECT_EQ(kill.statuses.size(), 1u);
   EndVm();
   Preference_SetNonPersistent(ZESTRO_REPLY_TIMEOUT_KEY "=300000", true);
}

TEST(OnlineMethodTest, ANullHandleGetsTheNullClientError)
{
   Calls c;
   ZestroOnlineRPC_BootstrapKill(nullptr, OnCall, &c);
   ZestroOnlineRPC_BootstrapKill(nullptr, nullptr, nullptr);
   EXPECT_EQ(c.lastText, "The operation requires but did not provide a Zestro handle.\n");
}

/* ---- The VM's tree ---- */

struct Change {
   std::string path, value;
};

struct Watch {
   int deliveries = 0;
   std::vector<Change> changes;
};

void OnTreeChange(void *ctxData, void *, const VmdbChange *list)
{
   auto *w = static_cast<Watch *>(ctxData);
   w->deliveries++;
   for (const VmdbChange *c = list; c != nullptr; c = c->next) {
      w->changes.push_back({c->path, c->value != nullptr ? c->value : "<none>"});
   }
}

class TreeRoadTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      VmdbDeclCtx decl = {};
      decl.db = db_;
      strcpy(decl.path, "/");
      decl.flags[0] = 1;
      ASSERT_GE(VmdbSchema_DeclVM(&decl), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &cmd_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &vm_), 0);
      ASSERT_GE(Vmdb_Set(vm_, "/vm/#_t/tqx/cfgVersion", "8"), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &watcher_), 0);
      Vmdb_SetCtxParam(watcher_, VMDB_CTXPARAM_CALLBACK, (void *)&OnTreeChange);
      Vmdb_SetCtxParam(watcher_, VMDB_CTXPARAM_CBDATA, &watch_);
      ASSERT_GE(Vmdb_AddCallback(watcher_, "/vm/#_t/tqx/zestro/cmd/", VMDB_CB_BELOW, nullptr),
                0);
      online_ = ZestroOnlineNewBare(nullptr, false);
      ZestroOnlineSetTreeContext(online_, cmd_, "/vm/#_t/");
      ZestroResult r;
      Zestro_InitResult(&r);
      ZestroOnlineSetConnectionState(online_, ZESTRO_ONLINE_STATE_ONLINE, &r);
      Zestro_ClearResult(&r);
   }

   void TearDown() override
   {
      ZestroOnlineSetTreeContext(online_, nullptr, nullptr);
      ZestroOnline_Release(online_);
      Vmdb_FreeCtx(watcher_);
      Vmdb_FreeCtx(vm_);
      Vmdb_FreeCtx(cmd_);
      VmdbDb_Release(db_);
   }

   /* The changes of the one commit of a command, relative to its "in/". */
   std::vector<Change> Inputs(const std::string &request)
   {
      std::vector<Change> out;
      for (const Change &c : watch_.changes) {
         size_t at = c.path.find("/op/" + request + "/in/");
         if (at != std::string::npos) {
            out.push_back({c.path.substr(at + request.size() + 8), c.value});
         }
      }
      return out;
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *cmd_ = nullptr, *vm_ = nullptr, *watcher_ = nullptr;
   Watch watch_;
   ZestroOnline *online_ = nullptr;
};

TEST_F(TreeRoadTest, ACommandIsOneTransactionOfOpInputsAndStatus)
{
   Calls c;
   ZestroOnlineRPC_HbrSetHBRVmConfig(online_, OnCall, &c, 5, "rep", "dest", 31031, -2, true,
                                     false, true, false, true, "encdest", 7, "thumb", true);
   EXPECT_EQ(watch_.deliveries, 1);
   std::vector<Change> in = Inputs("Hbr_SetHBRVmConfig");
   std::vector<std::string> order;
   for (const Change &ch : in) {
      order.push_back(ch.path + "=" + ch.value);
   }
   EXPECT_EQ(order, (std::vector<std::string>{
                       "generation/=5", "vmReplicationId/=rep", "destination/=dest",
                       "port/=31031", "rpo/=-2", "quiesceGuestEnabled/=1", "paused/=0",
                       "oppUpdatesEnabled/=1", "netCompressionEnabled/=0",
                       "netEncryptionEnabled/=1", "encryptionDestination/=encdest",
                       "encryptionPort/=7", "remoteCertificateThumbprint/=thumb",
                       "dataSetsReplicationEnabled/=1"}));
   bool op = false, status = false;
   std::string element;
   for (const Change &ch : watch_.changes) {
      if (ch.path.size() > 4 && ch.path.compare(ch.path.size() - 4, 4, "/op/") == 0) {
         op = ch.value == "Hbr_SetHBRVmConfig";
         element = ch.path.substr(0, ch.path.size() - 3);
      }
      if (ch.path.size() > 8 && ch.path.compare(ch.path.size() - 8, 8, "/status/") == 0) {
         status = ch.value == "inProgress";
      }
   }
   EXPECT_TRUE(op);
   EXPECT_TRUE(status);
   EXPECT_TRUE(c.statuses.empty()) << c.lastText;

   // The VM process finishes it: the completion, and the element goes.
   ASSERT_GE(Vmdb_Set(vm_, (element + "status").c_str(), "done"), 0);
   Vmdb_DispatchCallbacks(cmd_);
   EXPECT_EQ(c.statuses.back(), ZESTRO_STATUS_DONE);
   EXPECT_EQ(Vmdb_Exists(vm_, (element + "op").c_str()), 1);
}

TEST_F(TreeRoadTest, EveryKindIsWrittenAsItsText)
{
   Calls c;
   const uint8_t spec[3] = {1, 2, 3};
   ZestroOnlineRPC_BootstrapMigrate(online_, OnCall, &c, nullptr, ZestroBlob{spec, 3});
   std::vector<Change> in = Inputs("Bootstrap_Migrate");
   ASSERT_EQ(in.size(), 1u);
   EXPECT_EQ(in[0].path, "spec/");
   EXPECT_EQ(in[0].value, "AQID");
   watch_.changes.clear();
   ZestroOnlineRPC_BootstrapMessageReply(online_, OnCall, &c, -1, 2);
   in = Inputs("Bootstrap_MessageReply");
   ASSERT_EQ(in.size(), 2u);
   EXPECT_EQ(in[0].value, "-1");
   EXPECT_EQ(in[1].value, "2");
   for (double d : {1.0, -0.0}) {
      watch_.changes.clear();
      ZestroOnlineRPC_SensorSetAmbientLight(online_, OnCall, &c, d);
      in = Inputs("Sensor_SetAmbientLight");
      ASSERT_EQ(in.size(), 1u);
      EXPECT_EQ(in[0].value, d == 1.0 && !signbit(d) ? "4607182418800017408"
                                                     : "-9223372036854775808");
   }
   EXPECT_TRUE(c.statuses.empty()) << c.lastText;
   // The tree going away ends the commands still waiting.
   ZestroOnlineSetTreeContext(online_, nullptr, nullptr);
   EXPECT_EQ(c.statuses.size(), 4u);
   EXPECT_EQ(c.lastText, "Disconnected from virtual machine.\n");
}

TEST_F(TreeRoadTest, NothingIsWrittenWithoutAConnectionOrForAnOverlongBlob)
{
   Calls big;
   const uint8_t byte = 0;
   /* Refused before a byte is read: the length alone says it cannot go. */
   ZestroOnlineRPC_BootstrapMigrate(online_, OnCall, &big, "u", ZestroBlob{&byte, 1ull << 32});
   EXPECT_EQ(big.statuses, std::vector<uint32_t>{ZESTRO_STATUS_ERROR});
   ZestroResult r;
   Zestro_InitResult(&r);
   ZestroOnlineSetConnectionState(online_, ZESTRO_ONLINE_STATE_OFFLINE, &r);
   Zestro_ClearResult(&r);
   Calls down;
   ZestroOnlineRPC_BootstrapKill(online_, OnCall, &down);
   EXPECT_EQ(down.lastText, "Transport (VMDB) error -14: Pipe connection has been broken.\n");
   EXPECT_EQ(watch_.deliveries, 0);
   Calls query;
   ZestroClientFieldsAudio *audio = nullptr;
   ZestroOnlineQuery_Audio(online_, OnCall, &query, &audio);
   /* A field query reads the local tree, where nothing published Audio. */
   EXPECT_EQ(query.lastText, "Device 'Audio' is not available.\n");
   EXPECT_EQ(audio, nullptr);
}

/* ---- The object table ---- */

/* The object, layout and method tables are filled by the first look-up of a
 * run; threads making it together each see one whole table. */
TEST(OnlineObjectTableTest, FirstLookUpsFromManyThreadsSeeOneWholeTable)
{
   const struct Case {
      const char *object;
      const char *method;
      const char *inPath;
      uint32_t params;
   } cases[] = {
      {"Chipset", "SetMemSize", "op/Chipset_SetMemSize/in/", 1},
      {"Ethernet", "ConnectionControl", "op/Ethernet_ConnectionControl/in/", 2},
      {"Audio", "ConnectionControl", "op/Audio_ConnectionControl/in/", 1},
   };
   constexpr int kThreads = 8;
   std::vector<const ZestroOnlineMethod *> seen[kThreads];
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         for (const Case &c : cases) {
            const ZestroOnlineObject *object = ZestroOnlineLookupObject(c.object);
            seen[t].push_back(ZestroOnlineLookupMethod(object, c.method));
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   for (size_t i = 0; i < std::size(cases); i++) {
      const Case &c = cases[i];
      SCOPED_TRACE(c.inPath);
      const ZestroOnlineObject *object = ZestroOnlineLookupObject(c.object);
      ASSERT_NE(object, nullptr);
      EXPECT_STREQ(object->name, c.object);
      ASSERT_NE(object->layout, nullptr);
      EXPECT_STREQ(object->layout->message, c.object);
      EXPECT_NE(object->reply, nullptr);
      EXPECT_NE(object->vmdbQuery, nullptr);
      for (int t = 0; t < kThreads; t++) {
         ASSERT_EQ(seen[t].size(), std::size(cases));
         const ZestroOnlineMethod *m = seen[t][i];
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(m, seen[0][i]);
         EXPECT_STREQ(m->object, c.object);
         EXPECT_STREQ(m->method, c.method);
         EXPECT_STREQ(m->inPath, c.inPath);
         EXPECT_EQ(m->numParams, c.params);
         ASSERT_NE(m->params, nullptr);
         EXPECT_NE(m->params[0].name, nullptr);
         EXPECT_NE(m->mockup, nullptr);
      }
   }
}

/* ---- The name table ---- */

TEST(OnlineApiTest, TheNameTableFindsEveryEntryByItsExactName)
{
   ASSERT_EQ(ZestroOnlineAPICount, 481u);
   void *self = dlopen(nullptr, RTLD_NOW);
   for (uint32_t i = 0; i < ZestroOnlineAPICount; i++) {
      const char *name = ZestroOnlineAPI[i].name;
      if (i > 0) {
         EXPECT_LT(strcmp(ZestroOnlineAPI[i - 1].name, name), 0) << name;
      }
      EXPECT_EQ(strncmp(name, i < 70 ? "ZestroOnlineQuery_" : "ZestroOnlineRPC_",
                        i < 70 ? 18 : 16),
                0)
         << name;
      EXPECT_EQ(ZestroOnline_LookupApi(name), ZestroOnlineAPI[i].function) << name;
      EXPECT_EQ((void *)ZestroOnlineAPI[i].function, dlsym(self, name)) << name;
   }
   dlclose(self);
   EXPECT_EQ(ZestroOnline_LookupApi("ZestroOnlineQuery_Audio"),
             (ZestroFunction)&ZestroOnlineQuery_Audio);
   EXPECT_EQ(ZestroOnline_LookupApi("ZestroOnlineRPC_BootstrapMessageReply"),
             (ZestroFunction)&ZestroOnlineRPC_BootstrapMessageReply);
   for (const char *missing : {"ZestroOnlineQueryShared_Audio", "zestroOnlineQuery_Audio",
                               "ZESTROONLINEQUERY_AUDIO", "", "A", "~", "ZestroOnlineQuery_B"}) {
      EXPECT_EQ(ZestroOnline_LookupApi(missing), nullptr) << missing;
   }
   EXPECT_EQ(ZestroOnline_LookupApi(nullptr), nullptr);
}

}  // namespace
