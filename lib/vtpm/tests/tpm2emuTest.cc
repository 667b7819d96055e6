/*
 * Checks the client side of the framed pipe protocol to a TPM emulator, and how a spec revision is
 * picked from settings and an NVRAM image. The frame tests run the client over bare pipes, with
 * the test itself playing the emulator byte by byte. The process tests start a real executable
 * copied into a temporary host root. There a request may be interrupted by the emulator's own
 * requests, which Serve answers from the Served record hung on the channel's clientData, so that
 * pointer must be set before a request that passes Serve. The last test feeds handmade images to
 * TPM2EMUNV_GetSpecVersion and reads the log.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/configOps.h"
#include "testsupport/testFiles.h"
#include "log/tests/logCapture.h"
#include "system/hostPath.h"
#include "vtpm/tpm2emu.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* The 8-byte header and the payload, sized once so that nothing grows it. */
Bytes Frame(uint16_t cmd, uint16_t seq, uint32_t length, const Bytes &payload = {})
{
   // Both 16-bit fields and the length go out high byte first. The length is whatever the caller
   // claims, independent of the payload's size, so a test can build a frame that promises more
   // than it carries: Frame(3, 0, 4, {1}) announces four bytes and holds one.
   const uint8_t head[] = {(uint8_t)(cmd >> 8),     (uint8_t)cmd,
                           (uint8_t)(seq >> 8),     (uint8_t)seq,
                           (uint8_t)(length >> 24), (uint8_t)(length >> 16),
                           (uint8_t)(length >> 8),  (uint8_t)length};
   Bytes f(sizeof head + payload.size());
   std::copy(head, head + sizeof head, f.begin());
   std::copy(payload.begin(), payload.end(), f.begin() + (ptrdiff_t)sizeof head);
   return f;
}

// Matches a substring in one captured text, so callers can give just the stable part of a message.
bool Logged(const logtest::Capture &out, const std::string &text)
{
   for (const std::string &t : out.Texts()) {
      if (t.find(text) != std::string::npos) {
         return true;
      }
   }
   return false;
}

/* A channel over two pipes whose other ends the test holds. */
struct PipeChannel {
   // Zeroed, so the first request carries sequence number 0; the hand-built replies count on that.
   TPM2EMUChannel ch{};
   int toClient = -1;     // the test writes the emulator's frames here
   int fromClient = -1;   // and reads the client's requests here

   PipeChannel()
   {
      int a[2], b[2];
      // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot
      // be used in a constructor.
      EXPECT_EQ(pipe(a), 0);
      EXPECT_EQ(pipe(b), 0);
      ch.in = FileIO_CreateFDPosix(a[0], O_RDONLY);
      toClient = a[1];
      ch.out = FileIO_CreateFDPosix(b[1], O_WRONLY);
      fromClient = b[0];
      ch.timeoutMs = 5000;
   }
   // TPM2EMU_Close takes the channel's two ends, the test closes its own. toClient may already be
   // -1 here, in which case close just fails with EBADF.
   ~PipeChannel()
   {
      TPM2EMU_Close(&ch);
      close(toClient);
      close(fromClient);
   }
   // Blocks until something is in the pipe and expects a single read to yield all n bytes, so ask
   // only for a frame that has already been sent.
   Bytes Sent(size_t n)
   {
      Bytes b(n);
      EXPECT_EQ(read(fromClient, b.data(), n), (ssize_t)n);
      return b;
   }
};

TEST(TPM2EMUFrame, AHeaderMatchesAnIndependentEncoder)
{
   PipeChannel p;
   uint8_t one = 0x01;
   ASSERT_EQ(TPM2EMU_Send(&p.ch, 2, 0, &one, 1), 0);
   Bytes sent = p.Sent(9);
   // Python's '>HHI' packs two 16-bit and one 32-bit big-endian fields without padding: 8 bytes,
   // plus one payload byte makes the 9 compared. This needs python3 on the PATH; without it the
   // fread comes up short and the test fails.
   FILE *py = popen("python3 -c \"import struct,sys;"
                    "sys.stdout.buffer.write(struct.pack('>HHI',2,0,1)+b'\\x01')\"",
                    "r");
   Bytes expected(9);
   ASSERT_EQ(fread(expected.data(), 1, 9, py), 9u);
   pclose(py);
   EXPECT_EQ(sent, expected);
   EXPECT_EQ(sent, (Bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01}));
   // A status travels in the length field with no payload after it: -2 becomes ff ff ff fe, and
   // the frame is the 8-byte header alone.
   ASSERT_EQ(TPM2EMU_SendStatus(&p.ch, 0x8005, 7, -2), 0);
   EXPECT_EQ(p.Sent(8), (Bytes{0x80, 0x05, 0x00, 0x07, 0xff, 0xff, 0xff, 0xfe}));
}

// One scripted answer to command 2 with sequence 0. A matching reply has command 3 and the same
// sequence; replyLength is compared only when result is 0.
struct ReplyCase {
   const char *what;
   Bytes frames;
   int32_t result;
   uint32_t replyLength;
};

TEST(TPM2EMUFrame, Replies)
{
   const ReplyCase cases[] = {
      {"a plain reply", Frame(3, 0, 2, {7, 8}), 0, 2},
      {"a wrong sequence number", Frame(3, 1, 0), TPM2EMU_ERR_WRONG_REPLY, 0},
      {"a wrong command", Frame(5, 0, 0), TPM2EMU_ERR_WRONG_REPLY, 0},
      {"a status", Frame(3, 0, 0xFFFFFFFE), -2, 0},
      {"65,537 bytes", Frame(3, 0, 65537), TPM2EMU_ERR_TOO_LARGE, 0},
      {"65,536 bytes", Frame(3, 0, 65536, Bytes(65536, 0x33)), 0, 65536},
      {"the end of the pipe", Frame(3, 0, 4, {1}), FILEIO_EOF, 0},
   };
   for (const ReplyCase &c : cases) {
      SCOPED_TRACE(c.what);
      PipeChannel p;
      Bytes frames = c.frames;
      // The largest case is 65,544 bytes with its header, more than a default Linux pipe holds, so
      // writing it from the test's own thread would block before the client began to read.
      std::thread writer([&] {
         EXPECT_EQ(write(p.toClient, frames.data(), frames.size()), (ssize_t)frames.size());
         // Closing gives the client an end of file after the last byte, which the truncated frame
         // needs: one of its four bytes arrives, then FILEIO_EOF. Setting -1 keeps the destructor
         // from closing a descriptor number that may have been reused.
         close(p.toClient);
         p.toClient = -1;
      });
      const uint8_t *reply = nullptr;
      uint32_t length = 99;
      uint8_t one = 1;
      int32_t res = TPM2EMU_Request(&p.ch, 2, &one, 1, &reply, &length, nullptr);
      writer.join();
      EXPECT_EQ(res, c.result);
      if (res == 0) {
         EXPECT_EQ(length, c.replyLength);
      }
      // The number advances by one for failed requests as well as successful ones.
      EXPECT_EQ(p.ch.sequence, 1u);
   }
}

TEST(TPM2EMUFrame, TheSequenceNumberWraps)
{
   PipeChannel p;
   p.ch.sequence = 65535;
   // The reply is queued before the request is made. At 8 bytes it fits in the pipe, so no writer
   // thread is needed.
   Bytes f = Frame(5, 65535, 0);
   ASSERT_EQ(write(p.toClient, f.data(), f.size()), (ssize_t)f.size());
   EXPECT_EQ(TPM2EMU_Request(&p.ch, 4, nullptr, 0, nullptr, nullptr, nullptr), 0);
   EXPECT_EQ(p.ch.sequence, 0u);
   EXPECT_EQ(p.Sent(8), Frame(4, 65535, 0));
}

TEST(TPM2EMUFrame, ASilentEmulatorMeetsTheDeadline)
{
   PipeChannel p;
   // The test keeps its writing end open, so the client sees neither data nor an end of file and
   // only the deadline can end the wait.
   p.ch.timeoutMs = 50;
   EXPECT_EQ(TPM2EMU_Request(&p.ch, 2, nullptr, 0, nullptr, nullptr, nullptr), FILEIO_GENERIC);
}

/* What the emulator asked for while a request was outstanding. */
struct Served {
   std::vector<uint16_t> requests;
   Bytes nvram;
   std::string csr, crt;
   std::vector<std::string> logged;
};

// Callback that TPM2EMU_Request runs for requests arriving from the emulator. Each answer uses the
// request's command plus one and repeats its sequence number, so 0x8002 is answered as 0x8003. The
// payload is copied first, and a null payload gives an empty vector.
int32_t Serve(TPM2EMUChannel *ch, uint16_t command, uint16_t seq, const uint8_t *payload,
              int64_t length)
{
   Served *s = static_cast<Served *>(ch->clientData);
   s->requests.push_back(command);
   Bytes data(payload, payload + (payload != nullptr ? length : 0));
   switch (command) {
   case TPM2EMU_REQ_GET_NVRAM:
      return TPM2EMU_Send(ch, command + 1, seq, s->nvram.data(), (uint32_t)s->nvram.size());
   case TPM2EMU_REQ_SET_NVRAM:
      // An image over 0x8100 (33,024) bytes is refused with -2 and the stored one stays as it was.
      if (data.size() > 0x8100) {
         return TPM2EMU_SendStatus(ch, command + 1, seq, -2);
      }
      s->nvram = data;
      return TPM2EMU_SendStatus(ch, command + 1, seq, 0);
   case TPM2EMU_REQ_LOG:
      s->logged.push_back(std::string(data.begin(), data.end()));
      return TPM2EMU_SendStatus(ch, command + 1, seq, 0);
   case TPM2EMU_REQ_EK_CSR:
      s->csr.assign(data.begin(), data.end());
      return TPM2EMU_SendStatus(ch, command + 1, seq, 0);
   case TPM2EMU_REQ_EK_CRT:
      s->crt.assign(data.begin(), data.end());
      return TPM2EMU_SendStatus(ch, command + 1, seq, 0);
   default:
      return TPM2EMU_SendStatus(ch, command + 1, seq, -1);
   }
}

// Points host path lookups at a temporary directory, so TPM2EMU_Start finds the programs and
// settings placed there. Nothing is installed by default; tests that need a running emulator call
// Install first.
class TPM2EMUStandIn : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      HostPath_SetRoot(dir_.c_str());
      bin_ = dir_ + "/usr/lib/norvane/bin";
      std::filesystem::create_directories(bin_);
      // With the default action a SIGPIPE would kill the test process, so a write to a departed
      // emulator passes only if the client deals with the signal itself.
      signal(SIGPIPE, SIG_DFL);
   }
   void TearDown() override
   {
      HostPath_SetRoot(nullptr);
      TempDirTest::TearDown();
   }
   void Install()
   {
      // The same executable under both names: revision 116 starts the first, 159 the second.
      for (const char *name : {"tpm2emu", "tpm2emu-v159"}) {
         std::filesystem::copy_file(NORVANE_BINARY_ROOT "/bin/tpm2emu", bin_ + "/" + name);
      }
   }
   void Settings(const std::string &text) { filetest::WriteAll(bin_ + "/tpm2emu.settings", text); }

   int32_t PowerOn(TPM2EMUChannel *ch)
   {
      uint8_t one = 1;
      return TPM2EMU_Request(ch, TPM2EMU_CMD_POWER_ON, &one, 1, nullptr, nullptr, Serve);
   }

   std::string bin_;
};

TEST_F(TPM2EMUStandIn, BothRevisionsRunTheirCommands)
{
   Install();
   ConfigOps *config = ConfigOps_CreateDict();
   config->SetBool(config, true, "vtpm.v159.supported");
   for (uint32_t revision : {116u, 159u}) {
      SCOPED_TRACE(revision);
      TPM2EMUChannel ch;
      ASSERT_TRUE(TPM2EMU_Start(&ch, revision));
      Served s;
      ch.clientData = &s;
      ASSERT_EQ(PowerOn(&ch), 0);
      /* Served in the middle of command 2, whose reply came after. */
      EXPECT_EQ(s.requests, (std::vector<uint16_t>{0x8002, 0x8004, 0x8006}));
      uint32_t found = 0;
      // s.nvram began empty, so this image is the one the emulator stored through Serve, and its
      // revision must be the one started.
      ASSERT_TRUE(TPM2EMUNV_GetSpecVersion(config, s.nvram.data(), s.nvram.size(), &found));
      EXPECT_EQ(found, revision);
      EXPECT_EQ(s.logged.size(), 1u);

      uint8_t zero = 0;
      EXPECT_EQ(TPM2EMU_Request(&ch, TPM2EMU_CMD_CREATE, &zero, 1, nullptr, nullptr, Serve), 0);
      EXPECT_EQ(s.csr, "certificate signing request");
      // The space ends the \x82 escape, which would otherwise swallow the hex digits D and E. The
      // string is 6 bytes long.
      std::string cert = "\x30\x82 DER";
      EXPECT_EQ(TPM2EMU_Request(&ch, TPM2EMU_CMD_SET_EK_CERT, cert.data(), (uint32_t)cert.size(),
                                nullptr, nullptr, Serve), 0);
      EXPECT_EQ(s.crt, cert);
      EXPECT_EQ(TPM2EMU_Request(&ch, TPM2EMU_CMD_USE_EXISTING, nullptr, 0, nullptr, nullptr,
                                Serve), 0);
      EXPECT_EQ(TPM2EMU_Request(&ch, TPM2EMU_CMD_MAKE_WRITABLE, nullptr, 0, nullptr, nullptr,
                                Serve), 0);
      EXPECT_EQ(TPM2EMU_Request(&ch, 30, nullptr, 0, nullptr, nullptr, Serve), -1);
      EXPECT_EQ(TPM2EMU_Request(&ch, TPM2EMU_CMD_STOP, nullptr, 0, nullptr, nullptr, Serve), 0);

      /* Once it has gone, a write fails with a result and no signal. */
      uint16_t cmd, seq;
      const uint8_t *payload;
      uint32_t length;
      EXPECT_EQ(TPM2EMU_Receive(&ch, &cmd, &seq, &payload, &length), FILEIO_EOF);
      EXPECT_NE(TPM2EMU_Request(&ch, 24, nullptr, 0, nullptr, nullptr, Serve), 0);
      TPM2EMU_Close(&ch);

      std::string program = bin_ + (revision == 159 ? "/tpm2emu-v159" : "/tpm2emu");
      // Pins what the child was started with: its full path as first argument, the pipe ends 3 and
      // 4 named in its options, and no descriptors open beyond those and the standard three.
      EXPECT_EQ(filetest::ReadAll(program + ".record"),
                "arg " + program + "\narg -r3\narg -w4\nenv 0\nfds 0 1 2 3 4\n");
   }
   ConfigOps_FreeDict(config);
}

TEST_F(TPM2EMUStandIn, TheEmulatorEndsWhenItsRequestPipeCloses)
{
   Install();
   TPM2EMUChannel ch;
   ASSERT_TRUE(TPM2EMU_Start(&ch, 116));
   // A duplicate of the reply pipe's reading end, which outlives TPM2EMU_Close. The read returns 0
   // only once all writing ends are closed; an emulator that lingered would leave it blocked.
   int replies = dup(ch.in.fd);
   TPM2EMU_Close(&ch);
   char c;
   EXPECT_EQ(read(replies, &c, 1), 0);   // every copy of its end is gone
   close(replies);
}

struct KnobCase {
   const char *settings;
   int32_t result;
};

// Each case starts a new emulator, since the knobs change how it answers. The two length cases
// straddle the limit: 65,536 is accepted, 65,537 is not.
TEST_F(TPM2EMUStandIn, FaultsOfTheEmulator)
{
   Install();
   const KnobCase cases[] = {
      {"replySequence=1\n", TPM2EMU_ERR_WRONG_REPLY},
      {"replyLength=65537\n", TPM2EMU_ERR_TOO_LARGE},
      {"replyLength=65536\n", 0},
      {"replyStatus=-2\n", -2},
      {"stall=1\n", FILEIO_GENERIC},
   };
   for (const KnobCase &c : cases) {
      SCOPED_TRACE(c.settings);
      Settings(c.settings);
      TPM2EMUChannel ch;
      ASSERT_TRUE(TPM2EMU_Start(&ch, 116));
      // Only the stall waits out its deadline; the others answer, however loaded the machine.
      ch.timeoutMs = c.result == FILEIO_GENERIC ? 300 : 20000;
      Served s;
      ch.clientData = &s;
      EXPECT_EQ(PowerOn(&ch), c.result);
      TPM2EMU_Close(&ch);
   }
}

TEST_F(TPM2EMUStandIn, StartFailures)
{
   logtest::Capture out("vtpm");
   ASSERT_TRUE(Log_AddOutput(&out.base));
   TPM2EMUChannel ch;
   EXPECT_FALSE(TPM2EMU_Start(&ch, 120));
   EXPECT_TRUE(Logged(out, "VTPM: Cannot find TPM emulator for version: 120.\n"));
   // Revision 116 is known, but Install was not called, so there is no program to run.
   EXPECT_FALSE(TPM2EMU_Start(&ch, 116));
   EXPECT_TRUE(Logged(out, "VTPM: Could not start TPM emulator: "));
   EXPECT_FALSE(FileIO_IsValid(&ch.in));
   EXPECT_FALSE(FileIO_IsValid(&ch.out));
}

// hwVersion 0 leaves the hardware version unset. revision is compared only when ok is true, while
// line must appear in the log either way.
struct SpecCase {
   const char *what;
   const char *supported;     // NULL: unset
   int32_t hwVersion;
   size_t imageSize;
   bool header;
   uint32_t headerRevision;
   bool ok;
   uint32_t revision;
   const char *line;
};

TEST(TPM2EMUNV, SpecVersion)
{
   const SpecCase cases[] = {
      {"supported, no image", "TRUE", 0, 0, false, 0, true, 159, "version set: 159."},
      {"not supported", "FALSE", 0, 0, false, 0, true, 116, "version set: 116."},
      {"1.16 image", "TRUE", 0, 16384, false, 0, true, 116, "Header not found"},
      {"8,000 bytes, no header", "TRUE", 0, 8000, false, 0, false, 0,
       "NVRAM Size: 8000 is incorrect for version 1.16"},
      {"1.59 image", "TRUE", 0, 0x8000, true, 159, true, 159, "Header found"},
      {"another header revision", "TRUE", 0, 0x8000, true, 160, false, 0,
       "Header with unsupported version: 160."},
      {"too small", "TRUE", 0, 11, false, 0, false, 0, "NVRAM size: 11 is too small"},
      {"unset, old hardware", nullptr, 4, 0, false, 0, true, 116, "version set: 116."},
   };
   for (const SpecCase &c : cases) {
      SCOPED_TRACE(c.what);
      // A new capture for each case, so a line logged by an earlier one cannot satisfy the check.
      logtest::Capture out("nv");
      ASSERT_TRUE(Log_AddOutput(&out.base));
      ConfigOps *config = ConfigOps_CreateDict();
      if (c.supported != nullptr) {
         config->SetString(config, c.supported, "vtpm.v159.supported");
      }
      if (c.hwVersion != 0) {
         config->SetInt(config, c.hwVersion, "virtualHW.version");
      }
      Bytes image(c.imageSize, 0);
      if (c.header) {
         // The revision follows the eight leading bytes, low byte first: 159 is 9f 00 00 00. The
         // header takes 12 bytes, so a case that sets it needs an image at least that large; the
         // 11-byte case falls just short of one.
         const uint8_t hdr[12] = {0, 'M', 'P', 'T', 'v', 'V', 'R', 'N',
                                  (uint8_t)c.headerRevision, (uint8_t)(c.headerRevision >> 8),
                                  0, 0};
         memcpy(image.data(), hdr, 12);
      }
      uint32_t revision = 0;
      EXPECT_EQ(TPM2EMUNV_GetSpecVersion(config, image.data(), image.size(), &revision), c.ok);
      if (c.ok) {
         EXPECT_EQ(revision, c.revision);
      }
      EXPECT_TRUE(Logged(out, std::string("TPM2EMUNV_GetSpecVersion: ") + "") &&
                  Logged(out, c.line));
      ConfigOps_FreeDict(config);
   }
   EXPECT_FALSE(TPM2EMUNV_GetSpecVersion(nullptr, nullptr, 0, nullptr));
}

}  // namespace
