/*
 * Asynchronous sockets against the Python peer: exact receives, queued
 * sends, errors, flushing and draining, options and descriptor passing.
 */
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asyncsocket/asyncsocket.h"
#include "asyncsocket/tests/asyncSocketTestUtil.h"

namespace {

using asocktest::AsyncSocketTest;
using asocktest::OnRecv;
using asocktest::Recorder;

// Counts directory entries, so the result also includes ".", ".." and the descriptor of the
// directory stream itself. That surplus is the same on each call, so only the difference between
// two counts means anything.
int CountOpenFds()
{
   int n = 0;
   DIR *d = opendir("/proc/self/fd");
   while (readdir(d) != nullptr) {
      n++;
   }
   closedir(d);
   return n;
}

// Client data of one send: the index tells which send completed, and the shared recorder keeps the
// order. It must live until the completion has run.
struct SendTag {
   Recorder *rec;
   int index;
};

void OnSentTagged(void *, int, AsyncSocket *, void *data)
{
   SendTag *t = (SendTag *)data;
   t->rec->completed.push_back(t->index);
}

// The peer's writes are cut across the receives on purpose. "hel" and "lo wor" make 9 bytes: the
// first receive takes 5, and the 4 left over (" wor") join "ld!" to fill the second receive of 7.
TEST_F(AsyncSocketTest, ReceivesExactlyTheBytesAskedForAcrossSplitWrites)
{
   Start({"write:hel", "wait", "write:lo wor", "wait", "write:ld!", "wait", "write:abc", "wait"});
   char buf[16];
   ASSERT_EQ(AsyncSocket_Recv(asock_, buf, 5, OnRecv, &rec_), 0);
   // Only one receive can be armed. The refused call must leave the first one in place, which the
   // "hello" below confirms.
   EXPECT_EQ(AsyncSocket_Recv(asock_, buf, 5, OnRecv, &rec_), ASOCKERR_BUSY);
   EXPECT_EQ(PeerLine(), "wrote hel\n");
   // Three of the five bytes have been written. Turning the loop without releasing the peer shows
   // that a partial receive does not reach the callback.
   Turns(5);
   EXPECT_TRUE(rec_.received.empty());
   PeerGo();
   ASSERT_TRUE(Pump([&] { return rec_.received.size() == 1; }));
   EXPECT_EQ(rec_.received[0], "hello");

   char buf2[16];
   ASSERT_EQ(AsyncSocket_Recv(asock_, buf2, 7, OnRecv, &rec_), 0);
   PeerGo();
   ASSERT_TRUE(Pump([&] { return rec_.received.size() == 2; }));
   EXPECT_EQ(rec_.received[1], " world!");

   char buf3[16];
   ASSERT_EQ(AsyncSocket_Recv(asock_, buf3, 10, OnRecv, &rec_), 0);
   PeerGo();
   // Lines of the earlier writes may still be unread in the peer's output, so lines are read until
   // the one for "abc" turns up.
   ASSERT_TRUE(Pump([&] { return PeerLine().find("wrote abc") != std::string::npos; }));
   // Gives the socket turns in which to move the three bytes into buf3, so that the cancel below
   // finds a partial receive of 3 out of 10.
   Turns(5);
   int partial = -1;
   void *gotBuf = nullptr;
   AsyncSocketRecvFn fn = nullptr;
   ASSERT_EQ(AsyncSocket_CancelRecv(asock_, &partial, &gotBuf, &fn), 0);
   EXPECT_EQ(partial, 3);
   EXPECT_EQ(gotBuf, buf3);
   EXPECT_EQ(fn, OnRecv);
   EXPECT_EQ(std::string(buf3, 3), "abc");
   // The first cancel disarmed the receive, so a second one has nothing to cancel.
   EXPECT_EQ(AsyncSocket_CancelRecv(asock_, &partial, &gotBuf, &fn), ASOCKERR_INVAL);
   EXPECT_EQ(rec_.received.size(), 2u);
   EXPECT_TRUE(rec_.errors.empty());
}

// Covers two kinds of refusal: bad lengths, which leave the socket connected, and calls after the
// peer's close, which give ASOCKERR_NOTCONNECTED. In between, the armed receive must vanish with
// one error and no receive callback.
TEST_F(AsyncSocketTest, ErrorsWhenPeerGoesAndParametersAreBad)
{
   Start({"close"});
   char buf[4];
   EXPECT_EQ(AsyncSocket_Recv(asock_, buf, 0, OnRecv, &rec_), ASOCKERR_INVAL);
   EXPECT_EQ(AsyncSocket_Recv(asock_, buf, -1, OnRecv, &rec_), ASOCKERR_INVAL);
   EXPECT_EQ(AsyncSocket_GetState(asock_), ASYNCSOCKET_STATE_CONNECTED);
   ASSERT_EQ(AsyncSocket_Recv(asock_, buf, 4, OnRecv, &rec_), 0);
   ASSERT_TRUE(Pump([&] { return !rec_.errors.empty(); }));
   EXPECT_EQ(rec_.errors, std::vector<int>{ASOCKERR_REMOTE_DISCONNECT});
   EXPECT_TRUE(rec_.received.empty());
   EXPECT_EQ(AsyncSocket_GetState(asock_), ASYNCSOCKET_STATE_CLOSED);
   // The AsyncSocket still exists after the error, since only AsyncSocket_Close frees it. These
   // calls therefore get an error code back rather than touching freed memory.
   EXPECT_EQ(AsyncSocket_Recv(asock_, buf, 4, OnRecv, &rec_), ASOCKERR_NOTCONNECTED);
   EXPECT_EQ(AsyncSocket_Send(asock_, buf, 4, nullptr, nullptr), ASOCKERR_NOTCONNECTED);
   int partial;
   EXPECT_EQ(AsyncSocket_CancelRecv(asock_, &partial, nullptr, nullptr), ASOCKERR_NOTCONNECTED);
   EXPECT_EQ(AsyncSocket_TCPDrainRecv(asock_, 10), ASOCKERR_NOTCONNECTED);
}

// Pins the numeric codes along with the texts: 5 is the invalid-parameter error and 4 the remote
// disconnect. A code outside the table still yields a printable string.
TEST(AsyncSocketText, MessagesCarryTheirIds)
{
   EXPECT_STREQ(AsyncSocket_MsgError(5), "@&!*@*@(msg.asyncsocket.invalid)Invalid parameters");
   EXPECT_STREQ(AsyncSocket_MsgError(4),
                "@&!*@*@(msg.asyncsocket.remotedisconnect)Remote disconnected");
   EXPECT_STREQ(AsyncSocket_Err2String(5), "Invalid parameters");
   EXPECT_STREQ(AsyncSocket_Err2String(999), "Unknown error");
}

TEST_F(AsyncSocketTest, SendsCompleteOnceEachInOrder)
{
   // One MiB per send is meant to exceed what the descriptor takes at once, so that later sends
   // have to queue behind earlier ones.
   const size_t big = 1 << 20;
   Start({"expect:" + std::to_string(3 * big + 5)});
   // The socket writes from these strings without copying them, so they and the tags have to stay
   // in place until the completions have run.
   std::vector<std::string> bufs = {std::string(big, 'a'), std::string(big, 'b'),
                                    std::string(big, 'c'), "tail!"};
   SendTag tags[4];
   for (int i = 0; i < 4; i++) {
      tags[i] = {&rec_, i};
      ASSERT_EQ(AsyncSocket_Send(asock_, bufs[i].data(), (int)bufs[i].size(), OnSentTagged,
                                 &tags[i]),
                0);
   }
   ASSERT_TRUE(Pump([&] { return rec_.completed.size() == 4; }));
   EXPECT_EQ(rec_.completed, (std::vector<int>{0, 1, 2, 3}));
   // 3 * 1048576 + 5 is 3145733, so "got 3145733 aaaa" is exactly 16 characters: the total, then
   // the start of the first buffer.
   EXPECT_EQ(PeerLine().substr(0, 16), "got " + std::to_string(3 * big + 5) + " aaaa");
   // A few more turns would bring out a completion that ran twice.
   Turns(3);
   EXPECT_EQ(rec_.completed.size(), 4u);
}

// The peer never reads, so the first send cannot finish and the other two stay behind it. Close
// must then run the three completions, in queue order, before it returns.
TEST_F(AsyncSocketTest, QueuedSendsCompleteWhenDroppedAtClose)
{
   Start({"wait"});
   const size_t big = 1 << 20;
   std::vector<std::string> bufs = {std::string(big, 'a'), std::string(big, 'b'), "c"};
   SendTag tags[3];
   for (int i = 0; i < 3; i++) {
      tags[i] = {&rec_, i};
      ASSERT_EQ(AsyncSocket_Send(asock_, bufs[i].data(), (int)bufs[i].size(), OnSentTagged,
                                 &tags[i]),
                0);
   }
   EXPECT_TRUE(rec_.completed.empty());
   // Running out of time does not drop the queue: the completions are still outstanding when Close
   // is called.
   EXPECT_EQ(AsyncSocket_Flush(asock_, 50), ASOCKERR_TIMEOUT);
   EXPECT_EQ(AsyncSocket_Close(asock_), 0);
   // Close freed the socket, so the fixture must not be left with the old pointer.
   asock_ = nullptr;
   EXPECT_EQ(rec_.completed, (std::vector<int>{0, 1, 2}));
}

TEST_F(AsyncSocketTest, FlushWritesTheQueue)
{
   const size_t big = 1 << 20;
   Start({"wait", "expect:" + std::to_string(big)});
   std::string data(big, 'f');
   SendTag tag = {&rec_, 7};
   ASSERT_EQ(AsyncSocket_Send(asock_, data.data(), (int)big, OnSentTagged, &tag), 0);
   // The peer is released before the flush, because Flush holds this thread until the queue is
   // written or time runs out. In the other order nobody would be reading.
   PeerGo();
   EXPECT_EQ(AsyncSocket_Flush(asock_, 20000), 0);
   // No loop turn is needed between Flush and this check: the completion has run by the time Flush
   // returns.
   EXPECT_EQ(rec_.completed, std::vector<int>{7});
   EXPECT_NE(ssltest::ReadUntil(peer_.out, "got ").find("got "), std::string::npos);
}

/* The bytes the peer reads: what was queued before, then the pieces as they
 * were when sent, though the caller changes them at once. */
TEST_F(AsyncSocketTest, GatheredPiecesGoOutInOrderAsTheyWereWhenSent)
{
   struct Case {
      const char *what;
      size_t before;    // a send queued ahead of the pieces, held by a peer that waits
      int sendBuffer;   // 0: as the host gives
      std::vector<size_t> pieces;
   };
   // The pieces of the first two cases add up to 520060 bytes. The third sends 500008 bytes
   // through a small send buffer, with an empty piece in the middle that must neither end the send
   // nor shift what follows.
   const Case cases[] = {
      {"one write", 0, 0, {48, 520000, 12}},
      {"after a queued send", 3 << 20, 0, {48, 520000, 12}},
      {"more than the socket takes", 0, 4096, {7, 300000, 0, 1, 200000}},
      {"a single byte", 0, 0, {1}},
   };
   for (const Case &c : cases) {
      // Each case has its own pair, so that one end can be given a small send buffer and the other
      // can be read at a chosen moment.
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      if (c.sendBuffer > 0) {
         ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &c.sendBuffer, sizeof c.sendBuffer),
                   0);
      }
      int error = -1;
      AsyncSocketPollParams p = Params();
      AsyncSocket *asock = AsyncSocket_AttachToFd(pair[0], &p, &error);
      ASSERT_NE(asock, nullptr) << c.what;
      std::string head(c.before, 'q');
      if (c.before > 0) {
         ASSERT_EQ(AsyncSocket_Send(asock, head.data(), (int)head.size(), nullptr, nullptr), 0);
      }
      std::vector<std::string> bufs;
      std::string expected = head;
      // A simple generator fills the pieces with varying bytes, so that a swapped, repeated or
      // missing stretch shows up in the comparison. Its seed is fixed, so each run sends the same
      // data.
      uint32_t seed = 7;
      for (size_t n : c.pieces) {
         std::string b(n, '\0');
         for (char &ch : b) {
            seed = seed * 1103515245u + 12345u;
            ch = (char)(seed >> 16);
         }
         // Appended before the move below, which may leave b empty.
         expected += b;
         bufs.push_back(std::move(b));
      }
      // The addresses are taken only once bufs has stopped growing. Growth moves the strings, and
      // a short one may keep its bytes inside the string object, so an earlier pointer could
      // dangle.
      std::vector<struct iovec> iov;
      for (std::string &b : bufs) {
         iov.push_back({b.data(), b.size()});
      }
      // Written by the reader thread alone, and looked at here only after join, so it needs no
      // lock.
      std::string got;
      std::thread reader;
      auto startReader = [&] {
         reader = std::thread([&] {
            char chunk[65536];
            while (got.size() < expected.size()) {
               ssize_t n = read(pair[1], chunk, sizeof chunk);
               if (n <= 0) {
                  return;
               }
               got.append(chunk, (size_t)n);
            }
         });
      };
      // With nothing queued ahead the reader starts first and takes bytes while the send goes on.
      // With a queued head it starts only after the pieces were overwritten.
      if (c.before == 0) {
         startReader();
      }
      ASSERT_EQ(AsyncSocket_SendGathered(asock, iov.data(), (int)iov.size()), 0) << c.what;
      // Overwrites the caller's buffers as soon as the call returns. If the socket still wrote
      // from them, the peer would read 'X' in place of the generated bytes.
      for (std::string &b : bufs) {
         std::fill(b.begin(), b.end(), 'X');
      }
      if (c.before > 0) {
         startReader();
      }
      // A zero timeout writes what fits now and returns, so Pump repeats it until the queue is
      // empty, with loop turns in between.
      EXPECT_TRUE(Pump([&] { return AsyncSocket_Flush(asock, 0) == 0; })) << c.what;
      reader.join();
      // Compared as a bool, so that a mismatch prints the two lengths instead of up to several
      // megabytes of data.
      EXPECT_TRUE(got == expected) << c.what << ": " << got.size() << " of " << expected.size();
      EXPECT_EQ(AsyncSocket_Close(asock), 0);
      close(pair[1]);
   }
}

TEST_F(AsyncSocketTest, GatheredSendRefusesNothingToSendAndAClosedSocket)
{
   Start({"wait"});
   char byte = 'b';
   struct iovec one = {&byte, 1};
   // Both pieces have length zero, so the array is valid but holds nothing to send. The case below
   // it is the reverse: a length of 4 with no buffer.
   struct iovec empty[2] = {{&byte, 0}, {nullptr, 0}};
   struct iovec lost = {nullptr, 4};
   EXPECT_EQ(AsyncSocket_SendGathered(nullptr, &one, 1), ASOCKERR_INVAL);
   EXPECT_EQ(AsyncSocket_SendGathered(asock_, nullptr, 1), ASOCKERR_INVAL);
   EXPECT_EQ(AsyncSocket_SendGathered(asock_, &one, 0), ASOCKERR_INVAL);
   EXPECT_EQ(AsyncSocket_SendGathered(asock_, empty, 2), ASOCKERR_INVAL);
   EXPECT_EQ(AsyncSocket_SendGathered(asock_, &lost, 1), ASOCKERR_INVAL);
   // The peer is ended here rather than at teardown, and its pid is cleared to show that it is
   // gone.
   ssltest::Finish(peer_, true);
   peer_.pid = 0;
   // Repeated because the socket may need some turns to notice the loss. Once it has, the refusal
   // is ASOCKERR_NOTCONNECTED.
   ASSERT_TRUE(Pump([&] {
      return AsyncSocket_SendGathered(asock_, &one, 1) == ASOCKERR_NOTCONNECTED;
   }));
}

TEST_F(AsyncSocketTest, DrainDiscardsPendingInput)
{
   Start({"write:junkjunk", "wait", "write:next"});
   // Waiting for the peer's line makes sure the eight bytes are already pending. Otherwise the
   // drain could find nothing and the junk would reach the receive below.
   ASSERT_EQ(PeerLine(), "wrote junkjunk\n");
   EXPECT_EQ(AsyncSocket_TCPDrainRecv(asock_, 1000), 0);
   char buf[4];
   ASSERT_EQ(AsyncSocket_Recv(asock_, buf, 4, OnRecv, &rec_), 0);
   // A drain would take bytes that belong to the armed receive, so it is refused while one is
   // armed, and the receive goes on to get "next".
   EXPECT_EQ(AsyncSocket_TCPDrainRecv(asock_, 1000), ASOCKERR_BUSY);
   PeerGo();
   ASSERT_TRUE(Pump([&] { return rec_.received.size() == 1; }));
   EXPECT_EQ(rec_.received[0], "next");
}

// A TCP option cannot be set on a Unix-domain socket. The refusal has to surface as an error with
// the system's errno kept, while the socket stays connected and can still send.
TEST_F(AsyncSocketTest, NoDelayOnUnixSocketFailsHarmlessly)
{
   Start({"expect:2"});
   int one = 1;
   EXPECT_NE(AsyncSocket_SetOption(asock_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
   EXPECT_NE(AsyncSocket_GetGenericErrno(asock_), 0);
   EXPECT_EQ(AsyncSocket_GetState(asock_), ASYNCSOCKET_STATE_CONNECTED);
   char msg[] = "ok";
   ASSERT_EQ(AsyncSocket_Send(asock_, msg, 2, nullptr, nullptr), 0);
   EXPECT_EQ(PeerLine(), "got 2 ok\n");
}

// Two message bytes and the one that carries the descriptor make the three bytes the peer reads.
// The inode number it reports shows that the descriptor refers to the same file.
TEST_F(AsyncSocketTest, SendWithFdPassesTheSameFile)
{
   filetest::WriteAll(Path("passed"), "content");
   int fd = open(Path("passed").c_str(), O_RDONLY | O_CLOEXEC);
   ASSERT_GE(fd, 0);
   struct stat st;
   ASSERT_EQ(fstat(fd, &st), 0);
   Start({"recvfd:3"});
   char msg[] = "xy";
   SendTag tag = {&rec_, 1};
   ASSERT_EQ(AsyncSocket_SendWithFd(asock_, msg, 2, fd, OnSentTagged, &tag), 0);
   close(fd);   // the socket sent its own copy
   ASSERT_TRUE(Pump([&] { return rec_.completed.size() == 1; }));
   std::string line = PeerLine();
   EXPECT_NE(line.find("ino=" + std::to_string(st.st_ino) + " count=1"), std::string::npos)
      << line;
   // Without a descriptor there is nothing to pass, so the call is refused rather than turned into
   // a plain send.
   EXPECT_EQ(AsyncSocket_SendWithFd(asock_, msg, 2, -1, nullptr, nullptr), ASOCKERR_INVAL);
}

struct PassCase {
   const char *name;
   int count;         // descriptors the peer passes
   bool taken;        // one arrives; otherwise the message is refused
};

void PrintTo(const PassCase &k, std::ostream *os)
{
   *os << k.name;
}

class RecvPassedFdTest : public AsyncSocketTest, public ::testing::WithParamInterface<PassCase> {
};

// The descriptor count is taken after the peer has started and before the receive is armed, so a
// later difference comes from the received descriptors alone. A refused message must leave the
// count at base, and an accepted one at base + 1.
TEST_P(RecvPassedFdTest, TakesExactlyOneCloseOnExec)
{
   const PassCase &k = GetParam();
   filetest::WriteAll(Path("offered"), "x");
   struct stat want;
   ASSERT_EQ(stat(Path("offered").c_str(), &want), 0);
   Start({"sendfd:" + std::to_string(k.count) + ":" + Path("offered")});
   int base = CountOpenFds();   // the socket and the peer's pipes
   char buf[1];
   ASSERT_EQ(AsyncSocket_RecvPassedFd(asock_, buf, 1, OnRecv, &rec_), 0);
   ASSERT_TRUE(Pump([&] { return !rec_.received.empty() || !rec_.errors.empty(); }));
   // A refused message goes to the error handler. Descriptors that did arrive with it must have
   // been closed, and none is left to fetch.
   if (!k.taken) {
      EXPECT_EQ(rec_.errors, std::vector<int>{ASOCKERR_INVAL});
      EXPECT_EQ(AsyncSocket_GetReceivedFd(asock_), -1);
      EXPECT_EQ(CountOpenFds(), base);
      return;
   }
   EXPECT_EQ(rec_.received, std::vector<std::string>{"y"});
   int fd = AsyncSocket_GetReceivedFd(asock_);
   ASSERT_GE(fd, 0);
   // The first call handed the descriptor over, so a second one finds none. From here on the test
   // has to close it.
   EXPECT_EQ(AsyncSocket_GetReceivedFd(asock_), -1);
   struct stat got;
   ASSERT_EQ(fstat(fd, &got), 0);
   // Device and inode together identify the file, since an inode number is unique only within its
   // device.
   EXPECT_EQ(got.st_ino, want.st_ino);
   EXPECT_EQ(got.st_dev, want.st_dev);
   EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
   EXPECT_EQ(CountOpenFds(), base + 1);   // extras were closed
   close(fd);
}

// FdPass_Recv has room for 8 descriptors. Three fit, so one is kept and two are closed; twenty do
// not fit, so the control message is truncated and refused.
INSTANTIATE_TEST_SUITE_P(Counts, RecvPassedFdTest,
                         ::testing::Values(PassCase{"One", 1, true}, PassCase{"Three", 3, true},
                                           PassCase{"Truncated", 20, false}),
                         [](const ::testing::TestParamInfo<PassCase> &i) { return i.param.name; });

} // namespace

namespace {

/* Frames of a two-digit length and a body, each part its own receive armed
 * from the callback of the one before, as a transport reads them. */
struct FrameReader {
   // Two digits with no terminating zero. They allow lengths up to 99, which body can hold.
   char head[2];
   char body[100];
   bool inBody = false;
   std::vector<std::string> frames;
};

// Alternates between header and body, with inBody telling which part has just arrived. For
// "05hello" the header gives 0 * 10 + 5 = 5, so a receive of 5 bytes is armed for the body.
void OnFramePart(void *buf, int len, AsyncSocket *asock, void *data)
{
   FrameReader *r = (FrameReader *)data;
   if (r->inBody) {
      r->frames.emplace_back((const char *)buf, (size_t)len);
      r->inBody = false;
      AsyncSocket_Recv(asock, r->head, 2, OnFramePart, r);
      return;
   }
   int n = (r->head[0] - '0') * 10 + (r->head[1] - '0');
   // A receive of zero bytes is refused with ASOCKERR_INVAL, so an empty frame is recorded at once
   // and the next header is armed instead.
   if (n == 0) {
      r->frames.emplace_back();
      AsyncSocket_Recv(asock, r->head, 2, OnFramePart, r);
      return;
   }
   r->inBody = true;
   AsyncSocket_Recv(asock, r->body, n, OnFramePart, r);
}

struct AheadCase {
   const char *name;
   int readAhead;
   std::vector<std::string> steps;   // the peer's, ending with its close
};

void PrintTo(const AheadCase &k, std::ostream *os)
{
   *os << k.name;
}

class ReadAheadTest : public AsyncSocketTest, public ::testing::WithParamInterface<AheadCase> {
};

// Whatever the read-ahead size and the cuts between writes, the same four frames must come out.
// The last callback arms one more header receive, and that is the one the peer's close drops.
TEST_P(ReadAheadTest, FramesArriveWholeInOrderThenTheClose)
{
   const AheadCase &k = GetParam();
   Start(k.steps);
   ASSERT_EQ(AsyncSocket_SetReadAhead(asock_, k.readAhead), 0);
   FrameReader r;
   ASSERT_EQ(AsyncSocket_Recv(asock_, r.head, 2, OnFramePart, &r), 0);
   // Follows the peer's script: at each "wait" the write before it is awaited, taken in by a few
   // turns, and only then is the peer released. This keeps the pieces from merging into one read.
   for (const std::string &step : k.steps) {
      if (step == "wait") {
         ASSERT_TRUE(Pump([&] { return PeerLine().find("wrote") != std::string::npos; }));
         Turns(3);   // what has come so far is taken before the rest is written
         PeerGo();
      }
   }
   ASSERT_TRUE(Pump([&] { return !rec_.errors.empty(); }));
   // The close may already be pending behind unread frames, so the error must not overtake bytes
   // that arrived before it.
   EXPECT_EQ(r.frames, (std::vector<std::string>{"hello", "", "abc", "hello world"}));
   EXPECT_EQ(rec_.errors, std::vector<int>{ASOCKERR_REMOTE_DISCONNECT});
   EXPECT_EQ(AsyncSocket_GetState(asock_), ASYNCSOCKET_STATE_CLOSED);
}

// Reads as 05 "hello", 00, 03 "abc" and 11 "hello world".
const std::vector<std::string> kOneWrite = {"write:05hello0003abc11hello world", "close"};
// The same bytes as kOneWrite, cut inside headers ("0" then "5he") and inside bodies.
const std::vector<std::string> kSplit = {"write:0",    "wait", "write:5he",    "wait",
                                         "write:llo0", "wait", "write:003abc", "wait",
                                         "write:11hello", "wait", "write: world", "close"};

// With a size of 3, a read for a two-byte header can bring at most one byte of what follows, so
// the rest of a longer body has to be fetched separately. Size 0 gives the same frames with
// read-ahead off.
INSTANTIATE_TEST_SUITE_P(
   Sizes, ReadAheadTest,
   ::testing::Values(AheadCase{"SeveralFramesInOneRead", 16384, kOneWrite},
                     AheadCase{"FramesSplitOverManyReads", 16384, kSplit},
                     AheadCase{"BodiesLongerThanTheBuffer", 3, kOneWrite},
                     AheadCase{"Off", 0, kSplit}),
   [](const ::testing::TestParamInfo<AheadCase> &i) { return i.param.name; });

/* Frames as FrameReader reads them, each frame's callback queueing (when
 * asked) a main-loop callback, as a transport queues a completion. */
struct QueueingReader {
   char head[2];
   char body[100];
   bool inBody = false;
   bool queue = false;
   // Frames and the work queued for them go into one list, so their relative order can be checked.
   std::vector<std::string> events;
};

// Allocated once for each queued callback, which owns it and deletes it after noting that it ran.
struct QueuedWork {
   QueueingReader *reader;
   std::string frame;
};

void OnQueuedWork(void *data)
{
   QueuedWork *w = (QueuedWork *)data;
   w->reader->events.push_back("after " + w->frame);
   delete w;
}

void OnQueueingPart(void *buf, int len, AsyncSocket *asock, void *data)
{
   QueueingReader *r = (QueueingReader *)data;
   int n = (r->head[0] - '0') * 10 + (r->head[1] - '0');
   // The header digits are still in place when a body arrives, so n alone cannot tell the parts
   // apart; inBody decides. An empty frame passes this test with n = 0 and is recorded below.
   if (!r->inBody && n > 0) {
      r->inBody = true;
      AsyncSocket_Recv(asock, r->body, n, OnQueueingPart, r);
      return;
   }
   std::string frame = r->inBody ? std::string((const char *)buf, (size_t)len) : "";
   r->inBody = false;
   r->events.push_back(frame);
   // The work is queued before the next receive is armed, so it already waits when the socket
   // decides whether to deliver another frame.
   if (r->queue) {
      Poll_Callback(POLL_CS_MAIN, 0, OnQueuedWork, new QueuedWork{r, frame}, POLL_MAIN_LOOP, 0,
                    nullptr);
   }
   AsyncSocket_Recv(asock, r->head, 2, OnQueueingPart, r);
}

struct QueueCase {
   const char *name;
   bool queue;
   // What must have happened after a single loop turn, and then in the end. The two differ only
   // when callbacks queue work.
   std::vector<std::string> afterOneTurn;
   std::vector<std::string> all;
};

void PrintTo(const QueueCase &k, std::ostream *os)
{
   *os << k.name;
}

class ReadAheadQueueTest : public AsyncSocketTest,
                           public ::testing::WithParamInterface<QueueCase> {
};

/* Frames read together reach their callbacks in the turn that read them,
 * except that work a callback queued runs before the next frame. */
TEST_P(ReadAheadQueueTest, FramesReadTogetherFollowTheWorkTheirCallbacksQueued)
{
   const QueueCase &k = GetParam();
   Start({"write:05hello0003abc", "wait"});
   ASSERT_EQ(AsyncSocket_SetReadAhead(asock_, 16384), 0);
   QueueingReader r;
   r.queue = k.queue;
   ASSERT_EQ(AsyncSocket_Recv(asock_, r.head, 2, OnQueueingPart, &r), 0);
   // The whole write is in the socket before the single turn below, so one read can take the three
   // frames together.
   EXPECT_EQ(PeerLine(), "wrote 05hello0003abc\n");
   Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 5000000);
   // With nothing queued, the one turn delivers the three frames. With work queued it stops after
   // "hello", because "after hello" has to run before the next frame.
   EXPECT_EQ(r.events, k.afterOneTurn);
   ASSERT_TRUE(Pump([&] { return r.events.size() == k.all.size(); }));
   // Extra turns would reveal an event beyond the expected ones.
   Turns(2);
   EXPECT_EQ(r.events, k.all);
   PeerGo();
}

INSTANTIATE_TEST_SUITE_P(
   Work, ReadAheadQueueTest,
   ::testing::Values(QueueCase{"NothingQueued", false, {"hello", "", "abc"}, {"hello", "", "abc"}},
                     QueueCase{"EachFrameQueues",
                               true,
                               {"hello"},
                               {"hello", "after hello", "", "after ", "abc", "after abc"}}),
   [](const ::testing::TestParamInfo<QueueCase> &i) { return i.param.name; });

// Follows the 11 bytes of "hello world" through the read-ahead buffer: 5 go to the first receive,
// 3 to the second, and the last 3 are handed over by a cancel.
TEST_F(AsyncSocketTest, BytesReadAheadWaitForTheNextReceive)
{
   Start({"write:hello world", "wait", "write:!", "wait"});
   ASSERT_EQ(AsyncSocket_SetReadAhead(asock_, 64), 0);
   char buf[16];
   ASSERT_EQ(AsyncSocket_Recv(asock_, buf, 5, OnRecv, &rec_), 0);
   ASSERT_TRUE(Pump([&] { return rec_.received.size() == 1; }));
   EXPECT_EQ(PeerLine(), "wrote hello world\n");
   // Six bytes (" world") are still waiting, and turning read-ahead off now would lose them.
   EXPECT_EQ(AsyncSocket_SetReadAhead(asock_, 0), ASOCKERR_BUSY);

   // Armed, cancelled before a turn: bytes that would not fit in the
   // cancelled receive are kept, and so is the receive.
   char other[16];
   ASSERT_EQ(AsyncSocket_Recv(asock_, other, 3, OnRecv, &rec_), 0);
   int partial = -1;
   // Six waiting bytes do not fit a receive of 3. The cancel is refused and the receive stays
   // armed, so it still gets " wo" below.
   EXPECT_EQ(AsyncSocket_CancelRecv(asock_, &partial, nullptr, nullptr), ASOCKERR_BUSY);
   ASSERT_TRUE(Pump([&] { return rec_.received.size() == 2; }));
   EXPECT_EQ(rec_.received[1], " wo");

   // Bytes that fit are handed over as the partial receive.
   char last[16];
   ASSERT_EQ(AsyncSocket_Recv(asock_, last, 5, OnRecv, &rec_), 0);
   ASSERT_EQ(AsyncSocket_CancelRecv(asock_, &partial, nullptr, nullptr), 0);
   EXPECT_EQ(partial, 3);
   EXPECT_EQ(std::string(last, 3), "rld");
   // The cancel emptied the buffer, so read-ahead can now be turned off. The last receive then
   // works without it.
   ASSERT_EQ(AsyncSocket_SetReadAhead(asock_, 0), 0);

   ASSERT_EQ(AsyncSocket_Recv(asock_, buf, 1, OnRecv, &rec_), 0);
   PeerGo();
   ASSERT_TRUE(Pump([&] { return rec_.received.size() == 3; }));
   EXPECT_EQ(rec_.received, (std::vector<std::string>{"hello", " wo", "!"}));
   EXPECT_TRUE(rec_.errors.empty());
}

class ReadAheadPassedFdTest : public AsyncSocketTest,
                              public ::testing::WithParamInterface<PassCase> {
};

/* The bytes before a passed descriptor's byte come in the same read: the
 * descriptor waits with its byte for the receive that takes it. */
TEST_P(ReadAheadPassedFdTest, TheDescriptorGoesWithItsByte)
{
   const PassCase &k = GetParam();
   filetest::WriteAll(Path("offered"), "x");
   struct stat want;
   ASSERT_EQ(stat(Path("offered").c_str(), &want), 0);
   // The peer writes "ab" and then, separately, the byte "y" with the descriptors attached.
   Start({"write:ab", "sendfd:" + std::to_string(k.count) + ":" + Path("offered")});
   ASSERT_EQ(AsyncSocket_SetReadAhead(asock_, 64), 0);
   std::string said = PeerLine();
   // Both lines are awaited before a receive is armed, so that the plain bytes and the byte with
   // the descriptors are pending together for the first read.
   while (said.find("sent") == std::string::npos) {
      said += PeerLine();
   }
   EXPECT_EQ(said, "wrote ab\nsent " + std::to_string(k.count) + "\n");
   // Descriptors still in flight are not in this process's table yet, so they do not count towards
   // base.
   int base = CountOpenFds();
   char head[2];
   ASSERT_EQ(AsyncSocket_Recv(asock_, head, 2, OnRecv, &rec_), 0);
   // The plain receive must deliver "ab" even when the message behind it is going to be refused.
   ASSERT_TRUE(Pump([&] { return !rec_.received.empty(); }));
   char buf[1];
   ASSERT_EQ(AsyncSocket_RecvPassedFd(asock_, buf, 1, OnRecv, &rec_), 0);
   ASSERT_TRUE(Pump([&] { return rec_.received.size() == 2 || !rec_.errors.empty(); }));
   // The refusal belongs to the receive that asks for the descriptor's byte. As without
   // read-ahead, it must leave no descriptor open.
   if (!k.taken) {
      EXPECT_EQ(rec_.errors, std::vector<int>{ASOCKERR_INVAL});
      EXPECT_EQ(AsyncSocket_GetReceivedFd(asock_), -1);
      EXPECT_EQ(CountOpenFds(), base);
      return;
   }
   EXPECT_EQ(rec_.received, (std::vector<std::string>{"ab", "y"}));
   int fd = AsyncSocket_GetReceivedFd(asock_);
   ASSERT_GE(fd, 0);
   struct stat got;
   ASSERT_EQ(fstat(fd, &got), 0);
   EXPECT_EQ(got.st_ino, want.st_ino);
   EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
   // Exactly one descriptor more than before, so any extras that came with the same byte were
   // closed on this path too.
   EXPECT_EQ(CountOpenFds(), base + 1);
   close(fd);
}

INSTANTIATE_TEST_SUITE_P(Counts, ReadAheadPassedFdTest,
                         ::testing::Values(PassCase{"One", 1, true}, PassCase{"Three", 3, true},
                                           PassCase{"Truncated", 20, false}),
                         [](const ::testing::TestParamInfo<PassCase> &i) { return i.param.name; });

} // namespace
