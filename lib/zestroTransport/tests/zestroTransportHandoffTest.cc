/*
 * Connection hand-off between serving processes, and how a stand-in ends.
 */
#include <string>

#include <gtest/gtest.h>

#include "zestro/zestroSchema.h"
#include "zestroTransport/tests/zestroTransportTestUtil.h"

namespace {

using tqxtest::Frame;
using tqxtest::ReadFrame;
using tqxtest::Recorder;
using tqxtest::Tqx;
using tqxtest::TransportTest;

// The defaults are what a failed read leaves behind: sequence 0 and status -1 match none of the
// values the tests expect, so a missing or undecodable answer fails the comparison.
struct Answer {
   uint64_t sequence = 0;
   std::string device;
   int cmdStatus = -1;
   std::string msgs;
};

/* The next STATUS frame on a raw connection, decoded. */
Answer NextAnswer(int fd)
{
   Answer a;
   ZestroTransportHeader h;
   std::string payload;
   if (!ReadFrame(fd, &h, &payload) || h.opcode != ZESTRO_TRANSPORT_OP_STATUS) {
      return a;
   }
   a.sequence = h.sequence;
   // deviceLength counts the terminating NUL, so device keeps it and a test compares with
   // std::string("X\0", 2).
   a.device = payload.substr(0, h.deviceLength);
   // The body is taken to begin right behind the device name, which holds for a STATUS frame
   // without command or opID text.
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

TEST_F(TransportTest, AHandedOffClientIsAnsweredByTheTaker)
{
   std::string b = MakeVm("b", "reply.X.Who = msg who B; done\n");
   std::string a = MakeVm("a", "handoffTo = " + b +
                                  "\nreply.X.Give = handoff\nreply.X.Who = msg who A; done\n");
   Tqx &tqxB = Start(b, "no");
   ASSERT_TRUE(WaitListening(tqxB));
   Tqx &tqxA = Start(a);
   // The start frame is 48 zero bytes and comes first; left unread, NextAnswer would take it for
   // the answer.
   ASSERT_EQ(tqxtest::ReadExact(tqxA.sock, 48), std::string(48, '\0'));

   std::string next = Frame(ZESTRO_TRANSPORT_OP_RPC, 6, "X", "Who");
   // Request 6 is cut at byte 30, inside its 48-byte header. A may already have read that piece,
   // so it has to travel to B with the connection or the rest sent later would make no sense
   // there.
   ASSERT_TRUE(tqxtest::WriteAll(tqxA.sock, Frame(ZESTRO_TRANSPORT_OP_RPC, 5, "X", "Give") +
                                               next.substr(0, 30)));
   Answer done = NextAnswer(tqxA.sock);
   EXPECT_EQ(done.sequence, 5u);
   EXPECT_EQ(done.device, std::string("X\0", 2));
   EXPECT_EQ(done.cmdStatus, ZESTRO_TRANSPORT_CMD_DONE);
   ASSERT_TRUE(tqxtest::WriteAll(tqxA.sock, next.substr(30)));
   Answer who = NextAnswer(tqxA.sock);
   EXPECT_EQ(who.sequence, 6u);
   EXPECT_EQ(who.msgs, "B\n");
   ASSERT_TRUE(tqxtest::WriteAll(tqxA.sock, Frame(ZESTRO_TRANSPORT_OP_RPC, 7, "X", "Who")));
   EXPECT_EQ(NextAnswer(tqxA.sock).msgs, "B\n");
   EXPECT_EQ(Stop(tqxA), 0);
   EXPECT_EQ(Stop(tqxB), 0);
}

ZestroTransport *gServed = nullptr;

// Keeps the transport and sends no answer, so request 1 is still open when its connection is
// handed over.
void Remember(ZestroTransport *t, uint32_t, uint64_t, const char *, const char *, const char *,
              size_t, const uint8_t *)
{
   gServed = t;
}

TEST_F(TransportTest, AConnectionCancelledMidPayloadResumesThereInTheTaker)
{
   std::string b = MakeVm("b", "reply.ZestroSample.Who = msg who B; done\n");
   Tqx &tqxB = Start(b, "no");
   std::string here = MakeVm("here", "");
   ASSERT_TRUE(Cnx_CreateSocketDirectory(here.c_str()));
   int pair[2];
   ASSERT_TRUE(CnxSocketPair(pair));
   gServed = nullptr;
   ZestroTransport_ServerInit(pair[1], true, Remember, nullptr);
   ZestroTransport_ServerResumeListen();
   ASSERT_EQ(tqxtest::ReadExact(pair[0], 48), std::string(48, '\0'));
   ASSERT_TRUE(tqxtest::WriteAll(pair[0], Frame(ZESTRO_TRANSPORT_OP_RPC, 1, "ZestroSample",
                                                "IncCounter")));
   ASSERT_TRUE(RunUntil([] { return gServed != nullptr; }));

   // Header and 10 of the 17 payload bytes of the next frame are in.
   std::string next = Frame(ZESTRO_TRANSPORT_OP_RPC, 2, "ZestroSample", "Who");
   ASSERT_TRUE(tqxtest::WriteAll(pair[0], next.substr(0, 58)));
   // Nothing visible marks the arrival of part of a frame, so there is no condition to wait for; a
   // few turns let the server read the 58 bytes.
   for (int turn = 0; turn < 5; turn++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
   }
   auto *info = (ZestroTransportHandoffInfo *)calloc(1, sizeof(ZestroTransportHandoffInfo));
   ASSERT_TRUE(ZestroTransport_ServerPrepareHandoff(gServed, info));
   // The header is complete, so it is the payload that is partial, yet partial holds both: 48
   // header bytes and 10 of payload.
   EXPECT_FALSE(info->partialHeader);
   ASSERT_EQ(info->partialLength, 58u);
   EXPECT_EQ(std::string((const char *)info->partial, 58), next.substr(0, 58));
   EXPECT_EQ(ZestroTransport_ServerGetNumTransports(), 0u);

   ASSERT_TRUE(WaitListening(tqxB));
   Recorder r;
   ZestroTransport *client = NewClient(&r);
   ZestroTransport_ClientConnectLocal(client, nullptr, tqxtest::OnCompletion, &r, b.c_str());
   ASSERT_FALSE(r.completionFailed) << r.completion;
   ASSERT_TRUE(ZestroTransport_ClientSendConnection(client, 1, "op-1", "ZestroSample", info));
   // The taker's word that it has the connection comes as a status with the hand-off sequence.
   // ServerFinishHandoff(true) follows only after it.
   ASSERT_TRUE(RunUntil([&] { return !r.statuses.empty(); }));
   EXPECT_EQ(r.statuses[0].sequence, ZESTRO_TRANSPORT_SEQ_HANDOFF);
   EXPECT_EQ(r.statuses[0].cmdStatus, (int32_t)ZESTRO_STATUS_DONE);
   ZestroTransport_ServerFinishHandoff(true);

   // The remaining 7 of 65 bytes. The taker first answers the open request 1, then completes frame
   // 2 from the saved 58 bytes and these.
   ASSERT_TRUE(tqxtest::WriteAll(pair[0], next.substr(58)));
   Answer taken = NextAnswer(pair[0]);
   EXPECT_EQ(taken.sequence, 1u);
   EXPECT_EQ(taken.cmdStatus, ZESTRO_TRANSPORT_CMD_DONE);
   Answer who = NextAnswer(pair[0]);
   EXPECT_EQ(who.sequence, 2u);
   EXPECT_EQ(who.msgs, "B\n");
   close(pair[0]);
   Finish(client, &r);
   EXPECT_EQ(Stop(tqxB), 0);
}

struct EndCase {
   const char *name;
   const char *settings;
   bool closeClient;
};

TEST_F(TransportTest, TheStandInEndsOnItsTimersAndCleansUp)
{
   // The idle case closes its client, since a connected one keeps the process from being idle. The
   // lifetime case leaves its client connected to show that this timer ends the process
   // regardless.
   const EndCase cases[] = {
      {"idle", "idleExitMs = 200\n", true},
      {"life", "lifetimeMs = 200\n", false},
   };
   for (const EndCase &c : cases) {
      // Taken before the process starts, so its timer begins later and the time measured at the
      // end cannot fall below the 200 ms set.
      auto began = std::chrono::steady_clock::now();
      Tqx &tqx = Start(MakeVm(c.name, c.settings));
      ASSERT_EQ(tqxtest::ReadExact(tqx.sock, 48), std::string(48, '\0'));
      ASSERT_TRUE(WaitListening(tqx));
      std::string link = dir_ + "/var/run/norvane/" +
                         filetest::Take(CnxUnix_RunLinkName(tqx.config.c_str()));
      std::string socketDir = filetest::Take(CnxUnix_SocketDirectory(tqx.config.c_str()));
      if (c.closeClient) {
         close(tqx.sock);
         tqx.sock = -1;
      }
      EXPECT_EQ(WaitExit(tqx), 0) << c.name;
      EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200))
         << c.name;
      EXPECT_FALSE(filetest::Exists(socketDir)) << c.name;
      struct stat st;
      // lstat looks at the link itself. stat would follow it and fail as soon as the target is
      // gone, even with the link left behind.
      EXPECT_NE(lstat(link.c_str(), &st), 0) << c.name;
   }
}

TEST_F(TransportTest, UnknownOptionsAreOneLineAndStatusOne)
{
   std::string cmd = tqxtest::TqxBinary() + " -Z " + MakeVm("opts", "") + " 2>" + dir_ +
                     "/err.txt";
   int status = system(cmd.c_str());
   EXPECT_EQ(WEXITSTATUS(status), 1);
   EXPECT_EQ(filetest::ReadAll(dir_ + "/err.txt"), "norvane-tqx: unknown option -Z\n");
}

}  // namespace
