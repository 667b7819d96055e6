/*
 * The serving side under clients that misbehave: one that connects and never
 * passes its connection, and many that announce the largest payloads at once.
 * The server runs in this process, so what it holds can be asked.
 */
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zestro/zestroSchema.h"
#include "zestroTransport/tests/zestroTransportTestUtil.h"

namespace {

using tqxtest::Frame;
using tqxtest::ReadFrame;
using tqxtest::TransportTest;

// came tells a frame that arrived from none at all; it stays true when the body of a STATUS frame
// does not decode.
struct Answer {
   bool came = false;
   uint64_t sequence = 0;
   int cmdStatus = -1;
   std::string msgs;
};

Answer NextAnswer(int fd)
{
   Answer a;
   ZestroTransportHeader h;
   std::string payload;
   if (!ReadFrame(fd, &h, &payload) || h.opcode != ZESTRO_TRANSPORT_OP_STATUS) {
      return a;
   }
   a.came = true;
   a.sequence = h.sequence;
   ZestroTransportStatus *st = zestro_transport_status__unpack(
      nullptr, h.dataLength, (const uint8_t *)payload.data() + h.deviceLength);
   if (st == nullptr) {
      return a;
   }
   a.cmdStatus = st->cmdstatus;
   MsgList *msgs = VTClientProtobufGetMsgList(st->n_msg, st->msg);
   char *text = MsgList_ToString(msgs);
   a.msgs = text != nullptr ? text : "";
   free(text);
   MsgList_Free(msgs);
   zestro_transport_status__free_unpacked(st, nullptr);
   return a;
}

void AnswerAtOnce(ZestroTransport *t, uint32_t, uint64_t sequence, const char *device,
                  const char *command, const char *opId, size_t, const uint8_t *)
{
   ZestroTransport_ServerSendResponse(t, sequence, device, command, opId,
                                      ZESTRO_TRANSPORT_CMD_DONE, 0, 0, nullptr, -1, 0, nullptr);
}

// Asks without waiting. A connection the peer has closed counts as readable too, and the tests use
// this to notice a dropped client.
bool Readable(int fd)
{
   struct pollfd p = {fd, POLLIN, 0};
   return poll(&p, 1, 0) == 1;
}

class ServerLimitsTest : public TransportTest {
protected:
   void SetUp() override
   {
      TransportTest::SetUp();
      config_ = MakeVm("here", "");
      ASSERT_TRUE(Cnx_CreateSocketDirectory(config_.c_str()));
      // The -1 stands where other tests pass a start-up socket, so each client here has to come in
      // through the listening socket.
      ZestroTransport_ServerInit(-1, false, Serve(), nullptr);
      ZestroTransport_ServerResumeListen();
   }

   // Called from SetUp, not from a constructor, so a derived fixture's override takes effect.
   virtual ZestroTransportRequestCb Serve() const { return AnswerAtOnce; }

   void TearDown() override
   {
      for (int fd : fds_) {
         close(fd);
      }
      TransportTest::TearDown();
   }

   // Hands the descriptor to TearDown, which closes it. A test that closes one itself must take it
   // out of fds_ first, or the number would be closed twice.
   int Keep(int fd)
   {
      fds_.push_back(fd);
      return fd;
   }

   /* A connection to "tqx-zestro" whose process-id answer was read. */
   int Connect()
   {
      int fd = CnxUnix_Connect(config_.c_str(),
                               (std::string(ZESTRO_TRANSPORT_SOCKET_NAME) + CNX_SOCKET_SUFFIX)
                                  .c_str());
      EXPECT_GE(fd, 0);
      if (fd < 0) {
         return -1;
      }
      Keep(fd);
      // The server accepts on this thread's poll loop, so the loop has to turn before the read;
      // reading at once would wait for an answer nobody is there to send.
      EXPECT_TRUE(RunUntil([&] { return Readable(fd); }));
      EXPECT_EQ(tqxtest::ReadExact(fd, CNX_PID_ANSWER_SIZE).size(), (size_t)CNX_PID_ANSWER_SIZE);
      return fd;
   }

   /* A client as the product makes one: connect, pass one end of a pair. */
   int Client()
   {
      int fd = Connect();
      int pair[2];
      EXPECT_TRUE(CnxSocketPair(pair));
      EXPECT_EQ(CnxUnix_PassFD(fd, pair[1], "local"), 0);
      // The passed end now belongs to the server. A copy kept open here would hide the server's
      // close from the client's end.
      close(pair[1]);
      return Keep(pair[0]);
   }

   std::string config_;
   std::vector<int> fds_;
};

TEST_F(ServerLimitsTest, ASilentClientDoesNotDelayAnothersAnswer)
{
   // Connected first and then left alone, so a server that dealt with its clients strictly in turn
   // would be stuck on it when the second one asks.
   int silent = Connect();
   int client = Client();
   ASSERT_TRUE(tqxtest::WriteAll(client, Frame(ZESTRO_TRANSPORT_OP_RPC, 9, "X", "Who")));
   auto began = std::chrono::steady_clock::now();
   ASSERT_TRUE(RunUntil([&] { return Readable(client); }));
   auto waited = std::chrono::steady_clock::now() - began;
   Answer a = NextAnswer(client);
   ASSERT_TRUE(a.came);
   EXPECT_EQ(a.sequence, 9u);
   EXPECT_EQ(a.cmdStatus, ZESTRO_TRANSPORT_CMD_DONE);
   // The answer came while the silent one was still awaited, not after it.
   EXPECT_FALSE(Readable(silent));
   RecordProperty("answerMicroseconds",
                  (int)std::chrono::duration_cast<std::chrono::microseconds>(waited).count());

   // Its deadline ends the silent connection; the other keeps its service.
   ASSERT_TRUE(RunUntil([&] { return Readable(silent); }));
   EXPECT_TRUE(tqxtest::ClosedWithin(silent, 0));
   ASSERT_TRUE(tqxtest::WriteAll(client, Frame(ZESTRO_TRANSPORT_OP_RPC, 10, "X", "Who")));
   ASSERT_TRUE(RunUntil([&] { return Readable(client); }));
   EXPECT_EQ(NextAnswer(client).sequence, 10u);
}

TEST_F(ServerLimitsTest, SixteenLargestAnnouncementsAreHeldUnderTheTotalCap)
{
   const int kClients = 16;
   const uint64_t kEach = ZESTRO_TRANSPORT_MAX_PAYLOAD;
   // The number of full-size payloads that fit under the total, rounded down. The assertion below
   // makes sure that some of the sixteen have to be refused.
   const int kHeld = (int)(ZESTRO_TRANSPORT_SERVER_PAYLOAD_TOTAL / kEach);
   ASSERT_LT(kHeld, kClients);
   std::vector<int> clients;
   for (int i = 0; i < kClients; i++) {
      clients.push_back(Client());
   }
   for (int i = 0; i < kClients; i++) {
      ZestroTransportHeader h = {};
      h.opcode = ZESTRO_TRANSPORT_OP_RPC;
      h.sequence = 100 + (uint64_t)i;
      h.deviceLength = 2;
      h.commandLength = 4;
      // Device 2, command 4 and the rest make exactly kEach, so each header is acceptable by
      // itself and a refusal can come only from the total.
      h.dataLength = kEach - 6;
      // Just the header is sent. The server must count an announced payload as held before any of
      // it arrives.
      ASSERT_TRUE(tqxtest::WriteAll(clients[i], std::string((const char *)&h, sizeof h)));
   }
   auto refused = [&] {
      int n = 0;
      for (int fd : clients) {
         n += Readable(fd) ? 1 : 0;
      }
      return n;
   };
   // Waits for both sides of the outcome: the refused clients have something to read and the
   // refused transports are gone. The held ones stay silent, as their payloads never come.
   ASSERT_TRUE(RunUntil([&] {
      return refused() == kClients - kHeld && ZestroTransport_ServerGetNumTransports() ==
                                                 (uint32_t)kHeld;
   }));
   EXPECT_EQ(ZestroTransport_ServerGetHeldPayload(), kHeld * kEach);
   EXPECT_LE(ZestroTransport_ServerGetHeldPayload(), ZESTRO_TRANSPORT_SERVER_PAYLOAD_TOTAL);

   std::vector<int> held;
   for (int i = 0; i < kClients; i++) {
      if (!Readable(clients[i])) {
         held.push_back(clients[i]);
         continue;
      }
      Answer a = NextAnswer(clients[i]);
      ASSERT_TRUE(a.came) << i;
      EXPECT_EQ(a.sequence, 100u + (uint64_t)i);
      EXPECT_EQ(a.cmdStatus, ZESTRO_TRANSPORT_CMD_ERROR);
      EXPECT_NE(a.msgs.find("would pass its limit of " +
                            std::to_string(ZESTRO_TRANSPORT_SERVER_PAYLOAD_TOTAL) +
                            " bytes and is refused"),
                std::string::npos)
         << a.msgs;
      EXPECT_TRUE(tqxtest::ClosedWithin(clients[i], 0)) << i;
   }
   ASSERT_EQ(held.size(), (size_t)kHeld);

   // The held buffers go with their connections, and service goes on.
   for (int fd : held) {
      // shutdown ends the connection for the server but keeps the descriptor open, so TearDown can
      // still close it once.
      shutdown(fd, SHUT_RDWR);
   }
   ASSERT_TRUE(RunUntil([] { return ZestroTransport_ServerGetNumTransports() == 0; }));
   EXPECT_EQ(ZestroTransport_ServerGetHeldPayload(), 0u);
   int late = Client();
   ASSERT_TRUE(tqxtest::WriteAll(late, Frame(ZESTRO_TRANSPORT_OP_RPC, 7, "X", "Who")));
   ASSERT_TRUE(RunUntil([&] { return Readable(late); }));
   EXPECT_EQ(NextAnswer(late).cmdStatus, ZESTRO_TRANSPORT_CMD_DONE);
}

}  // namespace

namespace {

// The pointer alone cannot name an asker, since a later connection may be given the same address;
// the serial tells the two apart.
struct Asked {
   ZestroTransport *transport;
   uint64_t serial;
};
std::vector<Asked> gAsked;

// Records who asked and sends nothing, as a server that means to answer later would.
void AnswerLater(ZestroTransport *t, uint32_t, uint64_t, const char *, const char *,
                 const char *, size_t, const uint8_t *)
{
   gAsked.push_back({t, ZestroTransport_ServerGetSerial(t)});
}

class LaterAnswerTest : public ServerLimitsTest {
protected:
   void SetUp() override
   {
      // The list is global and outlives a test, so it is emptied before the server can receive
      // anything.
      gAsked.clear();
      ServerLimitsTest::SetUp();
   }

   ZestroTransportRequestCb Serve() const override { return AnswerLater; }
};

}  // namespace

/* An answer kept for a client that went away is never taken for the
 * answer to the next client, though that one may get the same address. */
TEST_F(LaterAnswerTest, AClosedAskersSerialNamesNoLaterConnection)
{
   EXPECT_EQ(ZestroTransport_ServerGetSerial(nullptr), 0u);
   int first = Client();
   ASSERT_TRUE(tqxtest::WriteAll(first, Frame(ZESTRO_TRANSPORT_OP_RPC, 1, "X", "Who")));
   ASSERT_TRUE(RunUntil([] { return gAsked.size() == 1; }));
   // A copy, because the second request may make gAsked reallocate.
   Asked gone = gAsked[0];
   ASSERT_NE(gone.serial, 0u);
   close(first);
   fds_.erase(std::find(fds_.begin(), fds_.end(), first));
   ASSERT_TRUE(RunUntil([] { return ZestroTransport_ServerGetNumTransports() == 0; }));
   // The transport is closed, so the pointer serves only as a key to look up; 0 means that no live
   // connection has it.
   EXPECT_EQ(ZestroTransport_ServerGetSerial(gone.transport), 0u);

   int second = Client();
   ASSERT_TRUE(tqxtest::WriteAll(second, Frame(ZESTRO_TRANSPORT_OP_RPC, 1, "X", "Who")));
   ASSERT_TRUE(RunUntil([] { return gAsked.size() == 2; }));
   EXPECT_NE(gAsked[1].serial, 0u);
   EXPECT_NE(gAsked[1].serial, gone.serial);
   // Holds either way: if the second connection reuses the address, the lookup gives its new
   // serial, otherwise 0.
   EXPECT_NE(ZestroTransport_ServerGetSerial(gone.transport), gone.serial);
   EXPECT_EQ(ZestroTransport_ServerGetSerial(gAsked[1].transport), gAsked[1].serial);
}
