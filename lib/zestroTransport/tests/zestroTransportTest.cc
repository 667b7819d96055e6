/*
 * The transport against the stand-in VM process and against raw peers:
 * the independent Python client's byte-for-byte checks, one header table
 * for both receivers, the client's start, connect, status and reconnect
 * rules, and what the serving side drops.
 */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connect/connect.h"
#include "log/tests/logCapture.h"
#include "text/msgfmt.h"
#include "ssl/ssl.h"
#include "zestro/zestroSchema.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroTransport/tests/zestroTransportTestUtil.h"
#include "zestroTransport/zestroTransportInt.h"

namespace {

using tqxtest::Frame;
using tqxtest::ReadFrame;
using tqxtest::Recorder;
using tqxtest::Tqx;
using tqxtest::TransportTest;

// Turns pairs of hex digits into bytes, so "0800" becomes the two bytes 08 and 00. The loop needs
// a full pair, which drops an odd last digit.
std::string Hex(const std::string &h)
{
   std::string out;
   for (size_t i = 0; i + 1 < h.size(); i += 2) {
      out += (char)strtoul(h.substr(i, 2).c_str(), nullptr, 16);
   }
   return out;
}

// Goes through unsigned char so that bytes from 0x80 up shift as positive numbers and index the
// table within its 16 digits.
std::string ToHex(const std::string &bytes)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
   }
   return out;
}

// Makes a text whose wire length is the given one with its NUL counted: 33 gives 32 letters, and 0
// gives an empty string that callers send as an absent field.
std::string Name(size_t length)
{
   return length > 0 ? std::string(length - 1, 'd') : std::string();
}

// Matches a part of a captured text, so callers can leave out the prefix and any values that vary.
bool HasLine(const logtest::Capture &cap, const std::string &text)
{
   for (const std::string &t : cap.Texts()) {
      if (t.find(text) != std::string::npos) {
         return true;
      }
   }
   return false;
}

TEST_F(TransportTest, IndependentClientChecksTheWireByteForByte)
{
   std::string cmd = "python3 " + std::string(NORVANE_TEST_DATA) + "/zestroPeer.py " +
                     tqxtest::TqxBinary() + " " + dir_ + " > " + dir_ + "/peer.out 2>&1";
   int rc = system(cmd.c_str());
   EXPECT_EQ(rc, 0) << filetest::ReadAll(dir_ + "/peer.out");
}

// The lengths are those written into the header, with the NUL of each text counted. FrameOf builds
// a real frame from a row, HeaderOf just the header.
struct HeaderCase {
   const char *name;
   uint64_t opcode, device, command, opId, data;
   bool accepted;
};

// Device, command and opID each appear at their greatest accepted length and one above it. In the
// 32-bit row 13 + 4 + 0xfffffff0 would wrap to 1, and in the last row the 64-bit sum wraps to 8,
// so a check of the sum alone would let them pass. The cap row puts the whole limit into data, and
// the 17 bytes of text take it over.
const HeaderCase kHeaders[] = {
   {"opcode 9", 9, 0, 0, 0, 0, false},
   {"opcode 8", 8, 13, 0, 0, 2, true},
   {"device 33", 1, 33, 4, 0, 2, false},
   {"device 32", 1, 32, 4, 0, 2, true},
   {"command 65", 1, 13, 65, 0, 2, false},
   {"command 64", 1, 13, 64, 0, 2, true},
   {"opID 130", 1, 13, 4, 130, 2, false},
   {"opID 129", 1, 13, 4, 129, 2, true},
   {"lengths whose 32-bit sum overflows", 1, 13, 4, 0, 0xfffffff0ull, false},
   {"payload above the cap", 1, 13, 4, 0, ZESTRO_TRANSPORT_MAX_PAYLOAD, false},
   {"64-bit sum overflows", 1, 13, 4, 0, UINT64_MAX - 8, false},
};

// The opcode is passed apart from the row because the client's side gets the RPC rows as STATUS.
// The sequence is 3 for each.
ZestroTransportHeader HeaderOf(const HeaderCase &c, uint64_t op)
{
   ZestroTransportHeader h = {op, 3, c.device, c.command, c.opId, c.data};
   return h;
}

/* A frame with every field of the case's length; data is a packed CMD_DONE. */
std::string FrameOf(const HeaderCase &c, uint64_t op)
{
   // Named variables, since Frame is given pointers into them. The body is two bytes long whatever
   // c.data says, so this fits the accepted rows, which state 2.
   std::string dev = Name(c.device), cmd = Name(c.command), opId = Name(c.opId);
   return Frame(op, 3, c.device ? dev.c_str() : nullptr, c.command ? cmd.c_str() : nullptr,
                Hex("0800"), c.opId ? opId.c_str() : nullptr);
}

TEST_F(TransportTest, OneHeaderTableForBothSides)
{
   for (const HeaderCase &c : kHeaders) {
      ZestroTransportHeader h = HeaderOf(c, c.opcode);
      EXPECT_EQ(ZestroTransportValidateHeader(&h, ZestroTransportPayloadLength(&h)), c.accepted)
         << c.name;
   }

   // The serving side (the stand-in, on its start-up socket).
   std::string config = MakeVm("server", "");
   Tqx &tqx = Start(config);
   ASSERT_EQ(tqxtest::ReadExact(tqx.sock, 48), std::string(48, '\0'));
   ASSERT_TRUE(WaitListening(tqx));
   for (const HeaderCase &c : kHeaders) {
      // Only RPC rows can be checked by an answer here, so the accepted row with opcode 8 is left
      // to the shared check and to the client's side.
      if (c.accepted && c.opcode == ZESTRO_TRANSPORT_OP_RPC) {
         ASSERT_TRUE(tqxtest::WriteAll(tqx.sock, FrameOf(c, c.opcode))) << c.name;
         ZestroTransportHeader got;
         std::string payload;
         ASSERT_TRUE(ReadFrame(tqx.sock, &got, &payload)) << c.name;
         EXPECT_EQ(got.opcode, (uint64_t)ZESTRO_TRANSPORT_OP_STATUS) << c.name;
         // The answer repeats the device with its NUL, followed by the two-byte status body, and
         // carries neither command nor opID.
         EXPECT_EQ(payload, Name(c.device) + std::string(1, '\0') + Hex("0800")) << c.name;
      }
   }
   for (const HeaderCase &c : kHeaders) {
      if (c.accepted) {
         continue;
      }
      // A fresh connection for each rejection: the header alone, no payload.
      ZestroTransport_ServerFlush(0);
      SSLSock *sock = nullptr;
      MsgList *msgs = nullptr;
      ASSERT_EQ(CnxUtil_ConnectLocal(config.c_str(), "tqx-zestro", &sock, &msgs), CNX_SUCCESS);
      int fd = SSL_GetFd(sock);
      ZestroTransportHeader h = HeaderOf(c, c.opcode);
      // With no payload behind it, the close can only come from the check of the header.
      ASSERT_TRUE(tqxtest::WriteAll(fd, std::string((const char *)&h, sizeof h)));
      EXPECT_TRUE(tqxtest::ClosedWithin(fd)) << c.name;
      SSL_Shutdown(sock);
   }
   // A text field without its NUL closes the connection too.
   std::string bad = Frame(1, 4, "ZestroSample", "IncCounter");
   // The header takes 48 bytes and "ZestroSample" twelve, so byte 60 is the NUL that ends the
   // device name. The lengths in the header remain right.
   bad[48 + 12] = 'x';
   ASSERT_TRUE(tqxtest::WriteAll(tqx.sock, bad));
   EXPECT_TRUE(tqxtest::ClosedWithin(tqx.sock));
   EXPECT_EQ(Stop(tqx), 0);

   // The client side, against a raw peer that has sent START.
   for (const HeaderCase &c : kHeaders) {
      int pair[2];
      ASSERT_TRUE(CnxSocketPair(pair));
      Recorder r;
      ZestroTransport *client = NewClient(&r);
      AsyncSocketPollParams params = {};
      params.lock = lock_;
      int err = 0;
      AsyncSocket *s = AsyncSocket_AttachToFd(pair[0], &params, &err);
      ASSERT_TRUE(ZestroTransport_ClientProcessConnect(client, nullptr, s, nullptr, nullptr,
                                                       tqxtest::OnCompletion, &r, "peer", false));
      ASSERT_TRUE(tqxtest::WriteAll(pair[1], std::string(48, '\0')));
      ASSERT_TRUE(RunUntil([&] { return r.completions == 1; }));
      uint64_t op = c.opcode;
      // A client receives answers, not calls, so the row's lengths are tried on the opcode it does
      // expect.
      if (op == ZESTRO_TRANSPORT_OP_RPC) {
         op = ZESTRO_TRANSPORT_OP_STATUS;
      }
      ZestroTransportHeader h = HeaderOf(c, op);
      std::string bytes = c.accepted ? FrameOf(c, op) : std::string((const char *)&h, sizeof h);
      // The second frame, sequence 9, tells whether the stream goes on. After an accepted row it
      // must be read in step; after a refused one nothing behind the header may reach the status
      // callback.
      ASSERT_TRUE(tqxtest::WriteAll(pair[1], bytes + Frame(2, 9, nullptr, nullptr, Hex("0800"))));
      if (c.accepted) {
         // Waits for the second frame rather than for a number of statuses, because the opcode 8
         // row is not a STATUS frame.
         ASSERT_TRUE(RunUntil([&] {
            return !r.statuses.empty() && r.statuses.back().sequence == 9;
         })) << c.name;
         EXPECT_TRUE(r.disconnects.empty()) << c.name;
      } else {
         ASSERT_TRUE(RunUntil([&] { return !r.disconnects.empty(); })) << c.name;
         // first is true for an end that is final, as opposed to a connection the client has
         // replaced with a new one.
         EXPECT_TRUE(r.disconnects[0].first) << c.name;
         EXPECT_EQ(r.disconnects[0].second, "Invalid parameters\n") << c.name;
         EXPECT_TRUE(r.statuses.empty()) << c.name;
      }
      Finish(client, &r);
      close(pair[1]);
   }
}

// Covers both conversions with one list: into a status message, through packed bytes, and back.
// The wire carries C, B, A while both lists run A, B, C, so turning the order round on one side
// only would show.
TEST_F(TransportTest, MessageListsTravelInReverseAndComeBackInOrder)
{
   MsgList *list = nullptr;
   // Each append puts its message at the head, so the one added last, A, comes first and
   // list->next is B.
   MsgList_AppendStr(&list, MSG_MAGIC "(C)third");
   MsgList_Append(&list, MSG_MAGIC "(B)errno %d: %s", 2, "No such file");
   MsgList_AppendStr(&list, MSG_MAGIC "(A)first");
   // An errno argument and one of a type that is not carried.
   list->next->args[1].type = MSGFMT_ARG_ERRNO;
   list->next->args[1].e.number = 2;
   list->next->args[1].e.platform = MSGFMT_PLATFORM_POSIX;
   // The value stays the number 2 and only its type is changed. A type that is not carried must
   // arrive with the type kept and a raw value of 0, not with the number taken for a pointer.
   list->next->args[0].type = MSGFMT_ARG_STRING16;
   ZestroTransportStatus status = ZESTRO_TRANSPORT_STATUS__INIT;
   ASSERT_TRUE(VTServerProtobufSetMsgList(list, &status));
   ASSERT_EQ(status.n_msg, 3u);
   EXPECT_STREQ(status.msg[0]->id, "C");
   EXPECT_STREQ(status.msg[2]->id, "A");
   ASSERT_EQ(status.msg[1]->n_args, 2u);
   EXPECT_TRUE(status.msg[1]->args[1]->has_number);
   EXPECT_EQ(status.msg[1]->args[1]->platform, 1u);
   EXPECT_STREQ(status.msg[1]->args[1]->string8, "No such file");
   size_t packed = zestro_transport_status__get_packed_size(&status);
   std::vector<uint8_t> buf(packed);
   zestro_transport_status__pack(&status, buf.data());
   // The packed bytes stand on their own, so what was attached to status can go before they are
   // unpacked.
   VTServerProtobufFreeMsgList(&status);
   ZestroTransportStatus *back = zestro_transport_status__unpack(nullptr, packed, buf.data());
   ASSERT_NE(back, nullptr);
   MsgList *got = VTClientProtobufGetMsgList(back->n_msg, back->msg);
   // Freed before got is looked at, so the list has to hold copies of its texts instead of
   // pointers into the unpacked message.
   zestro_transport_status__free_unpacked(back, nullptr);
   ASSERT_NE(got, nullptr);
   EXPECT_STREQ(got->id, "A");
   EXPECT_STREQ(got->next->id, "B");
   EXPECT_STREQ(got->next->next->id, "C");
   const MsgFmtArg &e = got->next->args[1];
   EXPECT_EQ(e.type, MSGFMT_ARG_ERRNO);
   EXPECT_EQ(e.e.number, 2);
   EXPECT_STREQ(e.v.string8, "No such file");
   EXPECT_EQ(got->next->args[0].type, MSGFMT_ARG_STRING16);
   EXPECT_EQ(got->next->args[0].v.raw, 0u);
   MsgList_Free(got);
   // Puts back the type that matches the stored number, so the list is not freed with a string
   // type over a number.
   list->next->args[0].type = MSGFMT_ARG_INT32;
   MsgList_Free(list);
}

// Builds each frame twice, once with the body copied in and once with the body written into the
// slot afterwards, and compares the bytes. The cases leave out one or more texts, because the
// slot's place depends on which are there.
TEST(TransportFrame, ABodyWrittenInItsSlotMakesTheSameFrame)
{
   const std::string big(600000, 'q');
   struct Case {
      const char *device;
      const char *command;
      const char *opId;
      std::string data;
   } cases[] = {
      {"ZestroSample", "IncCounter", nullptr, std::string("\x08\x01", 2)},
      {"GuestOps", nullptr, "op-7", big},
      {nullptr, nullptr, nullptr, ""},
      {"Dev", "Cmd", "id", ""},
   };
   for (const Case &c : cases) {
      size_t copiedLength = 0;
      uint8_t *copied = ZestroTransportBuildFrame(
         ZESTRO_TRANSPORT_OP_STATUS, 42, c.device, c.command, c.opId,
         c.data.empty() ? nullptr : c.data.data(), c.data.size(), &copiedLength);
      uint8_t *slot = nullptr;
      size_t slotLength = 0;
      uint8_t *inPlace = ZestroTransportBuildFrameSlot(ZESTRO_TRANSPORT_OP_STATUS, 42, c.device,
                                                       c.command, c.opId, c.data.size(), &slot,
                                                       &slotLength);
      ASSERT_NE(copied, nullptr);
      ASSERT_NE(inPlace, nullptr);
      ASSERT_EQ(copiedLength, slotLength);
      // The slot has to end exactly where the frame ends: its offset plus the body makes the full
      // length, with no padding behind it.
      ASSERT_EQ((size_t)(slot - inPlace) + c.data.size(), slotLength);
      memcpy(slot, c.data.data(), c.data.size());
      EXPECT_EQ(0, memcmp(copied, inPlace, copiedLength)) << (c.device ? c.device : "-");
      free(copied);
      free(inPlace);
   }
   /* A body past the payload limit makes no frame either way. */
   uint8_t *slot = nullptr;
   size_t length = 0;
   EXPECT_EQ(nullptr, ZestroTransportBuildFrameSlot(ZESTRO_TRANSPORT_OP_STATUS, 1, "D", nullptr,
                                                    nullptr, (size_t)ZESTRO_TRANSPORT_MAX_PAYLOAD + 1,
                                                    &slot, &length));
}

// A fill callback: clientData must point to at least length bytes, and exactly that many are
// written into the frame.
void CopyIn(uint8_t *data, size_t length, void *clientData)
{
   memcpy(data, clientData, length);
}

// The span to spare runs from the first offset up to, but not including, the second. One that is
// reversed (60 to 40) or passes the end (50 to 101 of 100 bytes) is not trimmed to fit: the whole
// frame is wiped, as it is for an empty span.
TEST(TransportFrame, AFrameIsWipedButForTheSpanItsSenderSpares)
{
   struct Case {
      size_t from, to;
      size_t keptFrom, keptTo;   /* what stays of a 100-byte frame */
   } cases[] = {
      {10, 90, 10, 90}, {0, 100, 0, 100}, {0, 0, 0, 0}, {60, 40, 0, 0}, {50, 101, 0, 0},
   };
   for (const Case &c : cases) {
      std::vector<uint8_t> frame(100, 0xA5);
      ZestroTransportSpare spare{c.from, c.to};
      ZestroTransportWipeFrame(frame.data(), frame.size(), &spare);
      for (size_t i = 0; i < frame.size(); i++) {
         bool kept = i >= c.keptFrom && i < c.keptTo;
         ASSERT_EQ(frame[i], kept ? 0xA5 : 0) << "byte " << i << " of " << c.from << "-" << c.to;
      }
   }
   std::vector<uint8_t> frame(100, 0xA5);
   // No span at all means that nothing is spared.
   ZestroTransportWipeFrame(frame.data(), frame.size(), nullptr);
   EXPECT_EQ(frame, std::vector<uint8_t>(100, 0));
}

// Sends the same request twice, first with its data copied and then with a callback writing the
// data into the frame, and compares what the peer received. The sequence is 11 both times, so even
// the headers must be equal.
TEST_F(TransportTest, ARequestFilledInItsFrameGoesOutAsTheCopiedOne)
{
   int pair[2];
   ASSERT_TRUE(CnxSocketPair(pair));
   Recorder r;
   ZestroTransport *client = NewClient(&r);
   AsyncSocketPollParams params = {};
   params.lock = lock_;
   int err = 0;
   AsyncSocket *s = AsyncSocket_AttachToFd(pair[0], &params, &err);
   ASSERT_TRUE(ZestroTransport_ClientProcessConnect(client, nullptr, s, nullptr, nullptr,
                                                    tqxtest::OnCompletion, &r, "peer", false));
   ASSERT_TRUE(tqxtest::WriteAll(pair[1], std::string(48, '\0')));
   ASSERT_TRUE(RunUntil([&] { return r.completions == 1; }));
   std::string big(700000, '\0');
   for (size_t i = 0; i < big.size(); i++) {
      // Bytes that depend on their place, so a chunk that is missing, repeated or out of order
      // shows in the comparison.
      big[i] = (char)(i * 2654435761u >> 13);
   }
   const std::string datas[] = {"", std::string("\x08\x01", 2), big};
   for (const std::string &data : datas) {
      /* Read beside the loop: a large frame goes out as the peer takes it. */
      std::vector<std::string> got;
      // Atomic because the peer thread raises it while this thread waits on it. got has no such
      // protection and is read only after the join.
      std::atomic<int> frames{0};
      std::thread peer([&] {
         for (int i = 0; i < 2; i++) {
            ZestroTransportHeader h;
            std::string payload;
            if (!ReadFrame(pair[1], &h, &payload)) {
               return;
            }
            got.push_back(std::string((const char *)&h, sizeof h) + payload);
            frames++;
         }
      });
      ASSERT_TRUE(ZestroTransport_ClientSendRequest(client, ZESTRO_TRANSPORT_OP_RPC, 11,
                                                    "GuestOps", "SendPacket", data.size(),
                                                    data.empty() ? nullptr : data.data()));
      // The last two arguments spare the whole data from the wipe of the frame. The const_cast
      // just fits the parameter's type, since CopyIn reads from the pointer and does not write to
      // it.
      ASSERT_TRUE(ZestroTransport_ClientSendFilledRequest(
         client, ZESTRO_TRANSPORT_OP_RPC, 11, "GuestOps", "SendPacket", data.size(), CopyIn,
         const_cast<char *>(data.data()), 0, data.size()));
      // An EXPECT, so that a timeout still goes on to the join: a std::thread destroyed while
      // joinable ends the whole process.
      EXPECT_TRUE(RunUntil([&] { return frames == 2; })) << data.size();
      peer.join();
      ASSERT_EQ(got.size(), 2u) << data.size();
      EXPECT_TRUE(got[0] == got[1]) << data.size();
      // sizeof counts the NUL of each literal, as the wire does: 48 + 9 + 11 gives 68 bytes for
      // the request without data.
      EXPECT_EQ(got[0].size(), 48 + sizeof "GuestOps" + sizeof "SendPacket" + data.size());
   }
   /* No fill, no frame. */
   EXPECT_FALSE(ZestroTransport_ClientSendFilledRequest(client, ZESTRO_TRANSPORT_OP_RPC, 12,
                                                        "GuestOps", "SendPacket", 4, nullptr,
                                                        nullptr, 0, 0));
   Finish(client, &r);
   close(pair[1]);
}

// The same comparison for a request given as a list of pieces. The pieces are overwritten as soon
// as the send returns, so a transport that kept pointers to them, not their bytes, would deliver
// the wrong data.
TEST_F(TransportTest, ARequestSentFromItsPiecesGoesOutAsTheCopiedOne)
{
   int pair[2];
   ASSERT_TRUE(CnxSocketPair(pair));
   Recorder r;
   ZestroTransport *client = NewClient(&r);
   AsyncSocketPollParams params = {};
   params.lock = lock_;
   int err = 0;
   AsyncSocket *s = AsyncSocket_AttachToFd(pair[0], &params, &err);
   ASSERT_TRUE(ZestroTransport_ClientProcessConnect(client, nullptr, s, nullptr, nullptr,
                                                    tqxtest::OnCompletion, &r, "peer", false));
   ASSERT_TRUE(tqxtest::WriteAll(pair[1], std::string(48, '\0')));
   ASSERT_TRUE(RunUntil([&] { return r.completions == 1; }));
   /* Room for a whole guest packet's request, where the host allows it. */
   long allowed = 0;
   FILE *f = fopen("/proc/sys/net/core/wmem_max", "r");
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(fscanf(f, "%ld", &allowed), 1);
   fclose(f);
   int room = 0;
   socklen_t roomLength = sizeof room;
   ASSERT_EQ(getsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, &roomLength), 0);
   // Linux cuts a requested send buffer to wmem_max and reports twice the value it keeps. With
   // wmem_max at 212992 the test asks for 425984, and where the host allows more it asks for 2
   // MiB.
   EXPECT_GE(room, (int)std::min(2L << 20, 2 * allowed));
   std::string big(700000, '\0');
   for (size_t i = 0; i < big.size(); i++) {
      big[i] = (char)(i * 2654435761u >> 13);
   }
   /* The data, and where it is cut into pieces. */
   struct Case {
      std::string data;
      std::vector<size_t> cuts;
   };
   // The cuts are end offsets. For the large data they make pieces of 40, 0, 699950 and, from the
   // remainder, 10 bytes, so an empty piece in the middle is covered too. The first case sends no
   // piece at all.
   const Case cases[] = {
      {"", {}},
      {std::string("\x08\x01", 2), {1}},
      {big, {40, 40, 699990}},
   };
   for (const Case &c : cases) {
      std::vector<std::string> got;
      std::atomic<int> frames{0};
      std::thread peer([&] {
         for (int i = 0; i < 2; i++) {
            ZestroTransportHeader h;
            std::string payload;
            if (!ReadFrame(pair[1], &h, &payload)) {
               return;
            }
            got.push_back(std::string((const char *)&h, sizeof h) + payload);
            frames++;
         }
      });
      ASSERT_TRUE(ZestroTransport_ClientSendRequest(client, ZESTRO_TRANSPORT_OP_RPC, 11,
                                                    "GuestOps", "SendPacket", c.data.size(),
                                                    c.data.empty() ? nullptr : c.data.data()));
      // A copy of its own, since it is overwritten after the send while c.data is still needed as
      // it was.
      std::string mine = c.data;
      std::vector<struct iovec> pieces;
      size_t at = 0;
      for (size_t cut : c.cuts) {
         pieces.push_back({mine.data() + at, cut - at});
         at = cut;
      }
      // What lies behind the last cut. Data of length 0 adds nothing here, which leaves a count of
      // 0.
      if (at < mine.size()) {
         pieces.push_back({mine.data() + at, mine.size() - at});
      }
      ASSERT_TRUE(ZestroTransport_ClientSendGatheredRequest(
         client, ZESTRO_TRANSPORT_OP_RPC, 11, "GuestOps", "SendPacket", pieces.data(),
         (int)pieces.size()));
      std::fill(mine.begin(), mine.end(), 'X');   // the pieces are the caller's again
      EXPECT_TRUE(RunUntil([&] { return frames == 2; })) << c.data.size();
      peer.join();
      ASSERT_EQ(got.size(), 2u) << c.data.size();
      EXPECT_TRUE(got[0] == got[1]) << c.data.size();
   }
   Finish(client, &r);
   close(pair[1]);
}

/* ---- The client against the scripted stand-in ---- */

TEST_F(TransportTest, StartWithANonZeroWordFails)
{
   int pair[2];
   ASSERT_TRUE(CnxSocketPair(pair));
   Recorder r;
   ZestroTransport *client = NewClient(&r);
   AsyncSocketPollParams params = {};
   params.lock = lock_;
   int err = 0;
   AsyncSocket *s = AsyncSocket_AttachToFd(pair[0], &params, &err);
   ASSERT_TRUE(ZestroTransport_ClientProcessConnect(client, nullptr, s, nullptr, nullptr,
                                                    tqxtest::OnCompletion, &r, "peer", true));
   ZestroTransportHeader h = {};
   // One word other than zero in a frame that is otherwise a correct start. The client must check
   // the whole frame, not just its length.
   h.sequence = 1;
   ASSERT_TRUE(tqxtest::WriteAll(pair[1], std::string((const char *)&h, sizeof h)));
   ASSERT_TRUE(RunUntil([&] { return r.completions == 1; }));
   // The failure is told twice, to the completion callback and as a final disconnect, and the
   // peer's end is closed without any call from the test.
   EXPECT_TRUE(r.completionFailed);
   EXPECT_EQ(r.completion, "Received an invalid response from remote side.\n");
   ASSERT_EQ(r.disconnects.size(), 1u);
   EXPECT_TRUE(r.disconnects[0].first);
   EXPECT_FALSE(ZestroTransport_IsConnected(client));
   EXPECT_TRUE(tqxtest::ClosedWithin(pair[1]));
   close(pair[1]);
   ZestroTransport_ClientDestroy(client);
}

// Reads the pipe once, up to 4095 bytes, and makes the text part of the error result. A read that
// fails or finds nothing gives an empty text, so the message is still set.
void ReadStderr(FileIODescriptor *pipe, const char *vmPath, ZestroResult *result)
{
   char buf[4096] = {};
   ssize_t n = read(pipe->fd, buf, sizeof buf - 1);
   std::string text = n > 0 ? std::string(buf, (size_t)n) : "";
   Zestro_SetErrorMsg(result, MSGID(test.stderr) "%s reported: %s", vmPath, text.c_str());
}

TEST_F(TransportTest, AStandInDyingBeforeStartRunsTheErrorPipeReader)
{
   // The directory does not exist, so the process ends before it can send the start frame, and its
   // reason is to be found on its error output alone.
   Tqx &tqx = Start(dir_ + "/missing/missing.tqx");
   Recorder r;
   FileIODescriptor errPipe = FileIO_CreateFDPosix(tqx.err, O_RDONLY);
   // The descriptor now belongs to errPipe; clearing the old place keeps it from having two
   // owners.
   tqx.err = -1;
   ZestroTransport *client = AdoptStartSocket(tqx, &r, &errPipe, ReadStderr);
   ASSERT_TRUE(RunUntil([&] { return r.completions == 1; }));
   EXPECT_TRUE(r.completionFailed);
   // The text was put together by ReadStderr, which shows that the reader ran and that its result
   // replaced the transport's own message.
   EXPECT_NE(r.completion.find("missing.tqx reported: -11 Cannot open the configuration"),
             std::string::npos)
      << r.completion;
   EXPECT_EQ(WaitExit(tqx), 1);
   ZestroTransport_ClientDestroy(client);
}

// handle has to be set before OnState is registered, because the callback asks it for the state.
struct StateLog {
   ZestroOnline *handle;
   std::vector<int32_t> states;
};

// The listener is not told the new state, so it asks the handle and records the answer. The list
// thus holds the states in the order in which they were announced.
void OnState(void *data, const ZestroResult *)
{
   auto *log = (StateLog *)data;
   log->states.push_back(ZestroOnline_GetConnectionState(log->handle));
}

TEST_F(TransportTest, ConnectLocalWhileConnectedIsAlreadyExists)
{
   Tqx &tqx = Start(MakeVm("twice", ""));
   ASSERT_TRUE(WaitListening(tqx));
   StateLog log{ZestroOnlineNewWithTransport(nullptr, nullptr, 0), {}};
   ZestroOnline_AddStateListener(log.handle, true, OnState, &log);
   Recorder r;
   ZestroTransport *client = NewClient(&r);
   ZestroTransport_ClientConnectLocal(client, log.handle, tqxtest::OnCompletion, &r,
                                      tqx.config.c_str());
   // Checked without turning the loop: a local connect calls its completion before it returns.
   ASSERT_EQ(r.completions, 1);
   EXPECT_FALSE(r.completionFailed) << r.completion;
   ZestroTransport_ClientConnectLocal(client, log.handle, tqxtest::OnCompletion, &r,
                                      tqx.config.c_str());
   ASSERT_EQ(r.completions, 2);
   EXPECT_TRUE(r.completionFailed);
   EXPECT_EQ(r.completion, "Transport is already connected to virtual machine at '" +
                              tqx.config + "'.\n");
   EXPECT_TRUE(ZestroTransport_IsConnected(client));
   // The refused connect leaves the live connection's state as it was.
   EXPECT_EQ(log.states, (std::vector<int32_t>{2, 3}));
   EXPECT_EQ(ZestroOnline_GetConnectionState(log.handle), ZESTRO_ONLINE_STATE_ONLINE);
   Finish(client, &r);
   EXPECT_EQ(Stop(tqx), 0);
   // The listener points at log, which is local to the test, so it is taken off before the handle
   // is let go.
   ZestroOnline_AddStateListener(log.handle, false, OnState, &log);
   ZestroOnline_Release(log.handle);
}

TEST_F(TransportTest, AnOnlineHandleHearsTheConnectionStates)
{
   Tqx &tqx = Start(MakeVm("states", ""));
   ASSERT_TRUE(WaitListening(tqx));
   StateLog log{ZestroOnlineNewWithTransport(nullptr, nullptr, 0), {}};
   ZestroOnline_AddStateListener(log.handle, true, OnState, &log);
   Recorder r;
   ZestroTransport *client = NewClient(&r);
   ZestroTransport_ClientConnectLocal(client, log.handle, tqxtest::OnCompletion, &r,
                                      tqx.config.c_str());
   ASSERT_FALSE(r.completionFailed) << r.completion;
   EXPECT_EQ(log.states, (std::vector<int32_t>{2, 3}));
   EXPECT_EQ(Stop(tqx), 0);
   ASSERT_TRUE(RunUntil([&] { return !r.disconnects.empty(); }));
   EXPECT_TRUE(r.disconnects[0].first);
   EXPECT_EQ(log.states, (std::vector<int32_t>{2, 3, 0}));
   ZestroTransport_ClientDestroy(client);
   ZestroOnline_Release(log.handle);
}

/* The VM ends the connection; the loop is left with the end's step queued
 * (the turn that saw the end has passed, the next has not run).  Stopping
 * the loop then runs it: the handle and the client hear the end, and the
 * handle's reference goes.  Destroying the client instead drops it unrun. */
TEST_F(TransportTest, AnEndStillQueuedIsHeardAtTheLoopsExitAndDroppedByDestroy)
{
   for (bool exitLoop : {true, false}) {
      SCOPED_TRACE(exitLoop ? "Poll_Exit" : "destroy");
      Tqx &tqx = Start(MakeVm(exitLoop ? "endexit" : "enddestroy", ""));
      ASSERT_TRUE(WaitListening(tqx));
      StateLog log{ZestroOnlineNewWithTransport(nullptr, nullptr, 0), {}};
      ZestroOnline_AddStateListener(log.handle, true, OnState, &log);
      Recorder r;
      ZestroTransport *client = NewClient(&r);
      ZestroTransport_ClientConnectLocal(client, log.handle, tqxtest::OnCompletion, &r,
                                         tqx.config.c_str());
      ASSERT_FALSE(r.completionFailed) << r.completion;
      Log_DiscardPending();
      // The log is the one sign that the loop has seen the end while the step that reports it is
      // still queued, so the test watches for that line.
      logtest::Capture cap("cap");
      ASSERT_TRUE(Log_AddOutput(&cap.base));
      EXPECT_EQ(Stop(tqx), 0);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // Turns the loop one step at a time and stops right at the turn that logs the close. A
      // further turn would run the queued step and leave nothing to test. The deadline keeps a
      // missing line from hanging the test.
      while (!HasLine(cap, "connection closed") && std::chrono::steady_clock::now() < deadline) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
      }
      // cap is local, so it is taken off the log before it goes out of scope.
      Log_ReplaceOutput(&cap.base, nullptr, false);
      // Makes sure of the situation wanted: the end has been seen and nobody has been told.
      ASSERT_TRUE(r.disconnects.empty());
      EXPECT_EQ(log.states, (std::vector<int32_t>{2, 3}));
      if (exitLoop) {
         Poll_Exit();
         EXPECT_EQ(log.states, (std::vector<int32_t>{2, 3, 0}));
         ASSERT_EQ(r.disconnects.size(), 1u);
         EXPECT_TRUE(r.disconnects[0].first);
         // The loop was torn down above; the next round and the fixture need one again.
         Poll_InitDefault();
         ZestroTransport_ClientDestroy(client);
      } else {
         ZestroTransport_ClientDestroy(client);
         // Gives a step that was wrongly left in the queue the chance to run and be noticed.
         for (int turn = 0; turn < 5; turn++) {
            Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
         }
         EXPECT_TRUE(r.disconnects.empty());
      }
      ZestroOnline_Release(log.handle);
   }
}

TEST_F(TransportTest, StatusDataAndPublishReachTheirCallbacks)
{
   // An in-progress status without progress, a DATA reply, a PUBLISH without
   // device, and a message whose format the typed formatter refuses.
   std::string bare = Frame(ZESTRO_TRANSPORT_OP_STATUS, 5, nullptr, nullptr, Hex("0801"));
   std::string publish = Frame(ZESTRO_TRANSPORT_OP_PUBLISH, 0, nullptr, nullptr);
   Tqx &tqx = Start(MakeVm("answers", "reply.ZestroSample.Bare = raw " + ToHex(bare) +
                                         "; msg X.bad %n %s; error\n"
                                         "reply.ZestroSample.queryFields = data 0a03616263\n"
                                         "reply.ZestroSample.Publish = raw " +
                                         ToHex(publish) + "; done\n"));
   Recorder r;
   ZestroTransport *client = AdoptStartSocket(tqx, &r);
   ASSERT_TRUE(RunUntil([&] { return r.completions == 1; }));
   EXPECT_FALSE(r.completionFailed) << r.completion;
   ASSERT_TRUE(ZestroTransport_ClientSendRequest(client, ZESTRO_TRANSPORT_OP_RPC, 5,
                                                 "ZestroSample", "Bare", 0, nullptr));
   ASSERT_TRUE(RunUntil([&] { return r.statuses.size() == 2; }));
   EXPECT_EQ(r.statuses[0].cmdStatus, (int32_t)ZESTRO_STATUS_IN_PROGRESS);
   // A status without progress numbers reads as 0 of 0.
   EXPECT_EQ(r.statuses[0].current, 0u);
   EXPECT_EQ(r.statuses[0].maximum, 0u);
   EXPECT_EQ(r.statuses[1].cmdStatus, (int32_t)ZESTRO_STATUS_ERROR);
   // The refused format comes out as its own text, with %n and %s standing there and no argument
   // put in.
   EXPECT_EQ(r.statuses[1].msgs, "%n %s\n");

   ASSERT_TRUE(ZestroTransport_ClientSendRequest(client, ZESTRO_TRANSPORT_OP_QUERY, 6,
                                                 "ZestroSample", nullptr, 0, nullptr));
   // The script has no reply for this device, so its answer must be an error and the connection
   // must go on.
   ASSERT_TRUE(ZestroTransport_ClientSendRequest(client, ZESTRO_TRANSPORT_OP_QUERY, 7, "Other",
                                                 nullptr, 0, nullptr));
   ASSERT_TRUE(RunUntil([&] { return r.statuses.size() == 4; }));
   EXPECT_TRUE(r.statuses[2].data);
   EXPECT_EQ(r.statuses[2].sequence, 6u);
   EXPECT_EQ(r.statuses[2].bytes, Hex("0a03616263"));
   EXPECT_EQ(r.statuses[3].sequence, 7u);
   EXPECT_EQ(r.statuses[3].cmdStatus, (int32_t)ZESTRO_STATUS_ERROR);
   EXPECT_EQ(r.statuses[3].msgs, "Command not implemented.\n");

   ASSERT_TRUE(ZestroTransport_ClientSendRequest(client, ZESTRO_TRANSPORT_OP_RPC, 8,
                                                 "ZestroSample", "Publish", 0, nullptr));
   // The script sends the publish before its done status on the same connection, so once the fifth
   // status is in, the publish has been handled.
   ASSERT_TRUE(RunUntil([&] { return r.statuses.size() == 5; }));
   // A publish without a device still reaches the callback, with a null name that the recorder
   // writes down as "(null)".
   EXPECT_EQ(r.publishes, std::vector<std::string>{"(null)"});
   EXPECT_TRUE(r.disconnects.empty());
   Finish(client, &r);
   EXPECT_EQ(Stop(tqx), 0);
}

/* What a status callback kept of the lists it was handed. */
struct Keeper {
   std::vector<MsgList *> kept;
   int secondTakes = 0;   /* a second take, or one of another list, that gave something */
};

// Takes the handed list and then tries two takes that must give nothing: the same list again, and
// a list made here that the transport never handed out. A null result of the first take is kept as
// well, so kept has one entry for each status.
void KeepHanded(void *data, uint64_t, int32_t, uint64_t, uint64_t, const MsgList *msgs)
{
   auto *k = (Keeper *)data;
   MsgList *taken = ZestroTransport_TakeHandedMessages(msgs);
   MsgList *other = nullptr;
   MsgList_AppendStr(&other, "Not handed.");
   k->secondTakes += ZestroTransport_TakeHandedMessages(msgs) != nullptr;
   k->secondTakes += ZestroTransport_TakeHandedMessages(other) != nullptr;
   MsgList_Free(other);
   k->kept.push_back(taken);
}

/* A status callback may keep the list it was handed, once: the transport
 * does not free it, and nothing else is given away, inside or outside a
 * callback.  A progress status without messages hands none. */
TEST_F(TransportTest, AStatusCallbackMayKeepTheListItWasHandedOnce)
{
   Tqx &tqx = Start(MakeVm("keep", "reply.ZestroSample.Two = progress 1/2; msg X.a first; "
                                   "msg X.b second; error\n"));
   Recorder r;
   ZestroTransport *client = AdoptStartSocket(tqx, &r);
   ASSERT_TRUE(RunUntil([&] { return r.completions == 1; }));
   Keeper k;
   // From here on the callbacks get k and not r, and the missing ones are null.
   ZestroTransport_ClientSetCallbacks(client, nullptr, KeepHanded, nullptr, nullptr, &k);
   ASSERT_TRUE(ZestroTransport_ClientSendRequest(client, ZESTRO_TRANSPORT_OP_RPC, 5,
                                                 "ZestroSample", "Two", 0, nullptr));
   ASSERT_TRUE(RunUntil([&] { return k.kept.size() == 2; }));
   // The progress status carried no messages. The two message lines of the script arrive together
   // with the final error status, in the order written.
   EXPECT_EQ(k.kept[0], nullptr);
   ASSERT_NE(k.kept[1], nullptr);
   char *text = MsgList_ToString(k.kept[1]);
   EXPECT_STREQ(text, "first\nsecond\n");
   free(text);
   EXPECT_EQ(k.secondTakes, 0);
   // Outside a callback there is no handed list, so even the one taken before is refused.
   EXPECT_EQ(ZestroTransport_TakeHandedMessages(k.kept[1]), nullptr);
   MsgList_Free(k.kept[1]);
   // The recorder's callbacks go back in, because Finish works with r and k is about to go out of
   // scope.
   ZestroTransport_ClientSetCallbacks(client, tqxtest::OnDisconnect, tqxtest::OnStatus,
                                     tqxtest::OnData, tqxtest::OnPublish, &r);
   Finish(client, &r);
   EXPECT_EQ(Stop(tqx), 0);
}

TEST_F(TransportTest, AStatusCallbackThatDisconnectsStopsProcessing)
{
   Tqx &tqx = Start(MakeVm("stop", "reply.ZestroSample.Two = progress 1/2; done\n"));
   Recorder r;
   r.onStatus = [](Recorder *rec, const tqxtest::StatusEvent &) {
      ZestroTransport_ClientDisconnect(rec->transport, 0);
   };
   ZestroTransport *client = AdoptStartSocket(tqx, &r);
   ASSERT_TRUE(RunUntil([&] { return r.completions == 1; }));
   Log_DiscardPending();
   logtest::Capture cap("cap");
   ASSERT_TRUE(Log_AddOutput(&cap.base));
   ASSERT_TRUE(ZestroTransport_ClientSendRequest(client, ZESTRO_TRANSPORT_OP_RPC, 5,
                                                 "ZestroSample", "Two", 0, nullptr));
   ASSERT_TRUE(RunUntil([&] { return !r.disconnects.empty(); }));
   EXPECT_EQ(r.statuses.size(), 1u);
   EXPECT_TRUE(r.disconnects[0].first);
   EXPECT_TRUE(HasLine(cap, "disconnected during a status callback."));
   // After the disconnect a send is refused at once and is not kept for a later connection.
   EXPECT_FALSE(ZestroTransport_ClientSendRequest(client, ZESTRO_TRANSPORT_OP_RPC, 6,
                                                  "ZestroSample", "Two", 0, nullptr));
   Log_ReplaceOutput(&cap.base, nullptr, false);
   ZestroTransport_ClientDestroy(client);
   EXPECT_EQ(Stop(tqx), 0);
}

TEST_F(TransportTest, FastSuspendResumeReconnectsOnlyToALiveVm)
{
   Tqx &tqx = Start(MakeVm("fsr", "reply.ZestroSample.Ui = uiclients\n"), "no");
   ASSERT_TRUE(WaitListening(tqx));
   Recorder r;
   ZestroTransport *client = NewClient(&r);
   ZestroTransport_ClientConnectLocal(client, nullptr, tqxtest::OnCompletion, &r,
                                      tqx.config.c_str());
   ASSERT_FALSE(r.completionFailed) << r.completion;
   ASSERT_TRUE(ZestroTransport_ClientSendRequest(client, ZESTRO_TRANSPORT_OP_SETISUI,
                                                 ZESTRO_TRANSPORT_SEQ_NONE, nullptr, nullptr, 0,
                                                 nullptr));
   uint64_t seq = 1;
   auto uiClients = [&]() {
      size_t before = r.statuses.size();
      EXPECT_TRUE(ZestroTransport_ClientSendRequest(client, ZESTRO_TRANSPORT_OP_RPC, seq++,
                                                    "ZestroSample", "Ui", 0, nullptr));
      EXPECT_TRUE(RunUntil([&] { return r.statuses.size() > before; }));
      return r.statuses.size() > before ? r.statuses.back().msgs : std::string("none");
   };
   // The start-up connection is not a UI one; the SETISUI one is.
   EXPECT_TRUE(RunUntil([&] { return uiClients() == "1\n"; }));

   ZestroTransport_ClientDisconnectForFSR(client, 0);
   ASSERT_TRUE(RunUntil([&] { return !r.disconnects.empty(); }));
   // Not final: the old connection ended, but the client already has a new one, as the next line
   // checks.
   EXPECT_FALSE(r.disconnects[0].first);
   EXPECT_TRUE(ZestroTransport_IsConnected(client));
   // SETISUI went again on the new connection, once the old one is gone.
   EXPECT_TRUE(RunUntil([&] { return uiClients() == "1\n"; }));

   EXPECT_EQ(Stop(tqx), 0);
   ASSERT_TRUE(RunUntil([&] { return r.disconnects.size() == 2; }));
   EXPECT_TRUE(r.disconnects[1].first);   // the VM went away: final

   Log_DiscardPending();
   logtest::Capture cap("cap");
   ASSERT_TRUE(Log_AddOutput(&cap.base));
   // A VM that died without a word: the reconnect finds no "tqx-live-fd".
   Tqx &third = Start(tqx.config, "no");
   ASSERT_TRUE(WaitListening(third));
   ZestroTransport_ClientConnectLocal(client, nullptr, tqxtest::OnCompletion, &r,
                                      third.config.c_str());
   ASSERT_FALSE(r.completionFailed) << r.completion;
   // SIGKILL leaves the process no chance to tidy up, unlike Stop, so what it had created is still
   // there when the client tries to reconnect.
   kill(third.pid, SIGKILL);
   WaitExit(third);
   ZestroTransport_ClientDisconnectForFSR(client, 0);
   ASSERT_TRUE(RunUntil([&] { return r.disconnects.size() == 3; }));
   // The reconnect failed, so this end is final although it was asked for as a suspend and resume.
   EXPECT_TRUE(r.disconnects[2].first);
   EXPECT_TRUE(HasLine(cap, "does not appear to be running"));
   Log_ReplaceOutput(&cap.base, nullptr, false);
   ZestroTransport_ClientDestroy(client);
}

TEST_F(TransportTest, AClientThatPassesNothingIsDroppedWithoutBlockingOthers)
{
   Tqx &tqx = Start(MakeVm("silent", ""));
   ASSERT_EQ(tqxtest::ReadExact(tqx.sock, 48), std::string(48, '\0'));
   ASSERT_TRUE(WaitListening(tqx));
   // Connects to the socket where a client is expected to pass a descriptor, and then passes
   // nothing.
   int silent = CnxUnixConnectToSocket(tqx.config.c_str(), "tqx-zestro-fd", 5000);
   ASSERT_GE(silent, 0);
   ASSERT_TRUE(tqxtest::WriteAll(tqx.sock, Frame(ZESTRO_TRANSPORT_OP_RPC, 1, "ZestroSample",
                                                 "IncCounter")));
   ZestroTransportHeader h;
   std::string payload;
   // The limit of 1000 is shorter than the 5000 allowed for the silent client's end, so the answer
   // may not wait for that one to be dropped.
   EXPECT_TRUE(ReadFrame(tqx.sock, &h, &payload, 1000));
   EXPECT_EQ(h.sequence, 1u);
   EXPECT_TRUE(tqxtest::ClosedWithin(silent, 5000));
   close(silent);
   EXPECT_EQ(Stop(tqx), 0);
}

/* ---- The serving side in this process ---- */

struct Request {
   uint32_t opcode;
   uint64_t sequence;
   std::string device, command, opId;
   // Tells a request without a command from one with an empty name, as both are stored as an empty
   // text.
   bool hasCommand;
};

std::vector<Request> gRequests;
ZestroTransport *gLastTransport = nullptr;
// Makes OnRequest publish the very pointer it was handed. It is global, so a test that sets it has
// to clear it again.
bool gPublishOwnDevice = false;   // as a VM whose method changed the device

// Copies the texts into gRequests, because the pointers lead into a buffer that belongs to the
// connection and may go with it.
void OnRequest(ZestroTransport *t, uint32_t opcode, uint64_t seq, const char *device,
               const char *command, const char *opId, size_t, const uint8_t *)
{
   gLastTransport = t;
   gRequests.push_back({opcode, seq, device, command != nullptr ? command : "",
                        opId != nullptr ? opId : "", command != nullptr});
   if (gPublishOwnDevice) {
      /* Last: the fields may be gone once it returns. */
      EXPECT_TRUE(ZestroTransport_ServerSendPublish(device));
   }
}

class ServerTest : public TransportTest {
protected:
   void SetUp() override
   {
      TransportTest::SetUp();
      gRequests.clear();
      config_ = MakeVm("here", "");
      ASSERT_TRUE(Cnx_CreateSocketDirectory(config_.c_str()));
      ASSERT_TRUE(CnxSocketPair(pair_));
      // The server gets one end of the pair as its start-up connection, so each test begins with
      // one transport. Reading the 48 zero bytes first leaves the answers at the front of the
      // stream.
      ZestroTransport_ServerInit(pair_[1], false, OnRequest, nullptr);
      ASSERT_EQ(tqxtest::ReadExact(pair_[0], 48), std::string(48, '\0'));
   }

   void TearDown() override
   {
      // A test that has closed the client's end sets it to -1, for which close does nothing but
      // report an error.
      close(pair_[0]);
      TransportTest::TearDown();
   }

   std::string config_;
   int pair_[2] = {-1, -1};
};

// Seven frames go out in one write and three reach the callback: the NOTIFY, the QUERY and the
// last RPC. The others lack a device or a command, go the wrong way, or are dealt with by the
// transport itself. Those behind a dropped frame show that the stream stays in step.
TEST_F(ServerTest, DropsWhatItDoesNotServeAndKeepsTheConnection)
{
   std::string setIsUi = Frame(ZESTRO_TRANSPORT_OP_SETISUI, ZESTRO_TRANSPORT_SEQ_NONE, nullptr,
                               nullptr);
   ASSERT_TRUE(tqxtest::WriteAll(
      pair_[0], setIsUi + Frame(ZESTRO_TRANSPORT_OP_QUERY, 1, nullptr, nullptr) +
                   Frame(ZESTRO_TRANSPORT_OP_RPC, 2, "ZestroSample", nullptr) +
                   Frame(ZESTRO_TRANSPORT_OP_STATUS, 3, "ZestroSample", nullptr, "x") +
                   Frame(ZESTRO_TRANSPORT_OP_NOTIFY, ZESTRO_TRANSPORT_SEQ_NONE, "ZestroSample",
                         nullptr) +
                   Frame(ZESTRO_TRANSPORT_OP_QUERY, 4, "ZestroSample", nullptr) +
                   Frame(ZESTRO_TRANSPORT_OP_RPC, 5, "ZestroSample", "IncCounter", "ab", "op-1")));
   // The last frame is one that is served, so when it has arrived all the earlier ones have been
   // dealt with.
   ASSERT_TRUE(RunUntil([] { return gRequests.size() == 3; }));
   EXPECT_EQ(gRequests[0].opcode, (uint32_t)ZESTRO_TRANSPORT_OP_NOTIFY);
   EXPECT_FALSE(gRequests[0].hasCommand);
   // The client sent no command with its QUERY; the server puts in this name before it calls back.
   EXPECT_EQ(gRequests[1].command, "queryFields");
   EXPECT_EQ(gRequests[1].sequence, 4u);
   EXPECT_EQ(gRequests[2].command, "IncCounter");
   EXPECT_EQ(gRequests[2].opId, "op-1");
   EXPECT_EQ(ZestroTransport_ServerGetNumTransports(), 1u);
   // SETISUI does not reach the callback and shows only in this count.
   EXPECT_EQ(ZestroTransport_ServerGetNumUIClients(), 1u);

   ZestroTransport *t = gLastTransport;
   EXPECT_FALSE(ZestroTransport_ServerSendResponse(t, 5, "ZestroSample", nullptr, nullptr, 3, 0,
                                                   0, nullptr, -1, 0, nullptr));
   Log_DiscardPending();
   logtest::Capture cap("cap");
   ASSERT_TRUE(Log_AddOutput(&cap.base));
   // One microsecond below a second, the time passed last but two, leaves no log line; the next
   // answer, one above a second, does. Both are sent all the same.
   EXPECT_TRUE(ZestroTransport_ServerSendResponse(t, 5, "ZestroSample", "Fast", nullptr, 0, 0, 0,
                                                  nullptr, 999999, 0, nullptr));
   EXPECT_TRUE(ZestroTransport_ServerSendResponse(t, 6, "ZestroSample", "Slow", nullptr, 2, 0, 0,
                                                  nullptr, 1000001, 0, nullptr));
   EXPECT_FALSE(HasLine(cap, "ZestroSample.Fast"));
   EXPECT_TRUE(HasLine(cap, "seq=6: Completed ZestroSample.Slow request with messages in "
                            "1000001 US."));
   Log_ReplaceOutput(&cap.base, nullptr, false);
   // The first frame out is the answer sent after cmdStatus 3: that one sent nothing.
   ZestroTransportHeader h;
   std::string payload;
   ASSERT_TRUE(ReadFrame(pair_[0], &h, &payload));
   EXPECT_EQ(h.sequence, 5u);
   ASSERT_TRUE(ReadFrame(pair_[0], &h, &payload));
   EXPECT_EQ(h.sequence, 6u);
}

/* A final answer's frame made before its request came goes out byte for
 * byte as ZestroTransport_ServerSendResponse sends the same answer, with the
 * same log line; one it cannot make (a progress status) is not made. */
TEST_F(ServerTest, AnAnswerMadeAheadGoesOutAsTheAnswerWouldHave)
{
   ASSERT_TRUE(tqxtest::WriteAll(
      pair_[0], Frame(ZESTRO_TRANSPORT_OP_RPC, 5, "ZestroSample", "SendPacket", "ab", "op-7")));
   ASSERT_TRUE(RunUntil([] { return gRequests.size() == 1; }));
   ZestroTransport *t = gLastTransport;
   std::string big(60000, 'Q');
   MsgList *one = nullptr;
   // A single message with a 60000-byte argument, to compare with a list of two and with no
   // messages at all.
   MsgList_Append(&one, MSGID(guestOperations.data) "%s", big.c_str());
   MsgList *two = nullptr;
   MsgList_AppendStr(&two, MSGID(X.first) "First.");
   MsgList_AppendStr(&two, MSGID(X.second) "Second.");
   const struct {
      int32_t status;
      const MsgList *msgs;
   } cases[] = {
      {ZESTRO_TRANSPORT_CMD_ERROR, one},
      {ZESTRO_TRANSPORT_CMD_ERROR, two},
      {ZESTRO_TRANSPORT_CMD_DONE, nullptr},
   };
   uint64_t seq = 10;
   for (const auto &c : cases) {
      size_t length = 0;
      // Neither sequence nor opID is known when the frame is made; both are given at the send,
      // which has to put the sequence into the finished header.
      uint8_t *frame = ZestroTransport_ServerBuildStatusFrame("ZestroSample", c.status, c.msgs,
                                                              &length);
      ASSERT_NE(frame, nullptr);
      Log_DiscardPending();
      logtest::Capture cap("cap");
      ASSERT_TRUE(Log_AddOutput(&cap.base));
      EXPECT_TRUE(ZestroTransport_ServerSendResponse(t, seq, "ZestroSample", nullptr, "op-7",
                                                     c.status, 0, 0, c.msgs, -1, 0, nullptr));
      EXPECT_TRUE(ZestroTransport_ServerSendStatusFrame(t, seq, "ZestroSample", nullptr, "op-7",
                                                        c.status, -1, frame, length));
      // Both sends have written their line by now, so exactly two texts must be there: the first
      // from the usual answer, the second from the frame made ahead.
      std::vector<std::string> lines = cap.Texts();
      Log_ReplaceOutput(&cap.base, nullptr, false);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], lines[1]);
      EXPECT_NE(lines[0].find("ZestroTransport_ServerSendResponse opID=op-7 seq=" +
                              std::to_string(seq) + ": Completed ZestroSample request"),
                std::string::npos)
         << lines[0];
      ZestroTransportHeader sent, ahead;
      std::string sentPayload, aheadPayload;
      ASSERT_TRUE(ReadFrame(pair_[0], &sent, &sentPayload));
      ASSERT_TRUE(ReadFrame(pair_[0], &ahead, &aheadPayload));
      EXPECT_EQ(memcmp(&sent, &ahead, sizeof sent), 0);
      EXPECT_EQ(ahead.sequence, seq);
      EXPECT_TRUE(sentPayload == aheadPayload);
      // Guards against two answers that are equal because both lost the text: the payload must be
      // longer than the 60000 bytes put in, or at least not empty in the other cases.
      EXPECT_GT(sentPayload.size(), c.msgs == one ? big.size() : 0u);
      seq++;
   }
   // Starts at 1 so that the 0 expected after the refusal is seen to be written.
   size_t length = 1;
   EXPECT_EQ(ZestroTransport_ServerBuildStatusFrame("ZestroSample", ZESTRO_TRANSPORT_CMD_INPROGRESS,
                                                    nullptr, &length),
             nullptr);
   EXPECT_EQ(length, 0u);
   MsgList_Free(one);
   MsgList_Free(two);
}

/* A served socket has room for a whole large answer (about 700 KB for a
 * guest file's packet), as far as the host allows, so it leaves in one
 * write; the client's end is left as it was. */
TEST_F(ServerTest, AServedSocketHasRoomForAWholeLargeAnswer)
{
   long allowed = 0;
   FILE *f = fopen("/proc/sys/net/core/wmem_max", "r");
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(fscanf(f, "%ld", &allowed), 1);
   fclose(f);
   int served = 0, client = 0;
   socklen_t length = sizeof served;
   ASSERT_EQ(getsockopt(pair_[1], SOL_SOCKET, SO_SNDBUF, &served, &length), 0);
   ASSERT_EQ(getsockopt(pair_[0], SOL_SOCKET, SO_SNDBUF, &client, &length), 0);
   // The value reported is twice the one kept, which in turn is capped by wmem_max, so the test
   // asks for the smaller of 2 MiB and twice that limit.
   EXPECT_GE(served, (int)std::min(2L << 20, 2 * allowed));
   // The client's end of the same pair shows that the server changed its own socket alone.
   EXPECT_LT(client, 2 << 20);
}

TEST_F(ServerTest, APublishToAClientThatHasGoneClosesOnlyThatClient)
{
   /* The client goes before the server has heard of it: the publish's write
    * is what finds out, and the transport it closes is not touched again. */
   close(pair_[0]);
   pair_[0] = -1;
   // The loop has not turned since the close, so the server still counts the client.
   EXPECT_EQ(ZestroTransport_ServerGetNumTransports(), 1u);
   // Losing a client does not make the publish fail, and the transport is already gone when the
   // call returns. The second publish has nobody to go to and succeeds as well.
   EXPECT_TRUE(ZestroTransport_ServerSendPublish("ZestroSample"));
   EXPECT_EQ(ZestroTransport_ServerGetNumTransports(), 0u);
   EXPECT_TRUE(ZestroTransport_ServerSendPublish("ZestroSample"));
   ZestroTransport_ServerFlush(100);
}

TEST_F(ServerTest, APublishOfTheNameOfAClientThatGoesReachesTheOthers)
{
   /* The requester stops reading: the publish's first write closes it, and
    * with it the buffer its device name was read into. */
   SSLSock *sock = nullptr;
   MsgList *msgs = nullptr;
   // The value -1 stands for not finished. sock and msgs are plain variables written by the
   // thread, so they are read only after the join.
   std::atomic<int> connected{-1};
   /* The server accepts on this thread's poll loop. */
   std::thread client([&] {
      connected = CnxUtil_ConnectLocal(config_.c_str(), "tqx-zestro", &sock, &msgs);
   });
   bool done = RunUntil([&] { return connected != -1; });
   // Joined before the assertion, which could otherwise leave the test with the thread still
   // joinable.
   client.join();
   ASSERT_TRUE(done);
   ASSERT_EQ(connected, CNX_SUCCESS);
   ASSERT_TRUE(RunUntil([] { return ZestroTransport_ServerGetNumTransports() == 2; }));
   int fd = SSL_GetFd(sock);
   // Closes just the reading direction: the request can still be sent, while the server's writes
   // to this client fail from now on.
   ASSERT_EQ(shutdown(fd, SHUT_RD), 0);
   gPublishOwnDevice = true;
   ASSERT_TRUE(tqxtest::WriteAll(fd, Frame(ZESTRO_TRANSPORT_OP_RPC, 1, "ZestroSample",
                                           "IncCounter")));
   ASSERT_TRUE(RunUntil([] { return gRequests.size() == 1; }));
   gPublishOwnDevice = false;
   ZestroTransportHeader h;
   std::string payload;
   ASSERT_TRUE(ReadFrame(pair_[0], &h, &payload));
   EXPECT_EQ(h.opcode, (uint64_t)ZESTRO_TRANSPORT_OP_PUBLISH);
   // 13 bytes are the twelve letters and their NUL. The name must be intact although the buffer it
   // came from went with the requester during the publish.
   EXPECT_EQ(payload, std::string("ZestroSample", 13));
   // Of the two transports only the requester's was closed; the start-up one goes on.
   EXPECT_EQ(ZestroTransport_ServerGetNumTransports(), 1u);
   SSL_Shutdown(sock);
}

// Needs a process in which no server is initialized, which the first assertion checks. The destroy
// call must then change nothing beyond the one log line.
TEST(ServerLifecycle, DestroyBeforeInitOnlyLogs)
{
   ASSERT_FALSE(ZestroTransport_ServerIsInitialized());
   Log_DiscardPending();
   logtest::Capture cap("cap");
   ASSERT_TRUE(Log_AddOutput(&cap.base));
   ZestroTransport_ServerDestroy();
   EXPECT_TRUE(HasLine(cap, "ZestroTransport_ServerDestroy: server has never been initialized "
                            "before."));
   Log_ReplaceOutput(&cap.base, nullptr, false);
   EXPECT_FALSE(ZestroTransport_ServerIsInitialized());
   EXPECT_EQ(ZestroTransport_ServerGetNumTransports(), 0u);
}

}  // namespace
