/*
 * The wire format: frames against their golden bytes, the decoder's
 * bounds, and a peer written in Python from the header alone serving a
 * mount.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vmdbcnx/tests/cnxTestUtil.h"
#include "vmdbcnx/vmdbcnx.h"
#include "vmdbcnx/vmdbcnxFrame.h"

extern char **environ;

namespace {

using vmdbcnx::Frame;

// The bytes are taken as unsigned char: a signed one of 0x80 or more would shift to a negative
// index into digits.
std::string Hex(const std::string &bytes)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   for (unsigned char c : bytes) {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
   }
   return out;
}

/* One frame of each type, as the goldens hold them. */
std::vector<std::pair<std::string, Frame>> Samples()
{
   // Each name is also the stem of a golden file. f is set back to an empty Frame between the
   // samples so that no field of one leaks into the next.
   std::vector<std::pair<std::string, Frame>> s;
   Frame f;
   f.type = VMDBCNX_HELLO;
   f.version = 1;
   f.maxFrame = VMDBCNX_MAX_FRAME;
   f.tag = "1f";
   s.emplace_back("hello", f);
   f = Frame();
   f.type = VMDBCNX_COMMIT;
   // The three updates differ in shape: a node with text, a node without one, and action 2, which
   // comes without text.
   f.updates.push_back({1, {"/vm/#_TQX/tqx/state/", true, "on"}});
   f.updates.push_back({1, {"/vm/#_TQX/tqx/req/##2_1/", false, ""}});
   f.updates.push_back({2, {"/vm/#_TQX/tqx/cfg/", false, ""}});
   s.emplace_back("commit", f);
   f = Frame();
   f.type = VMDBCNX_MOUNT;
   f.reqId = 7;
   f.mounts.push_back({"/vm/#_TQX/tqx/", "/vm/#l/tqx/", true});
   f.mounts.push_back({"/vm/#_TQX/msg/", "/vm/#l/msg/", false});
   f.values.push_back({"/vm/#_TQX/tqx/req/##1/param/cmdPath/", true, "/cmd/"});
   s.emplace_back("mount", f);
   f = Frame();
   f.type = VMDBCNX_SNAPSHOT;
   f.reqId = 7;
   f.remote = "/vm/#_TQX/tqx/";
   f.values.push_back({"/vm/#_TQX/tqx/state/", true, "s0"});
   s.emplace_back("snapshot", f);
   f = Frame();
   f.type = VMDBCNX_RESULT;
   f.reqId = 7;
   f.code = -2;
   s.emplace_back("result", f);
   f = Frame();
   f.type = VMDBCNX_CLOSE;
   f.code = -14;
   s.emplace_back("close", f);
   return s;
}

std::string GoldenPath(const std::string &name)
{
   return std::string(NORVANE_TEST_DATA) + "/golden/" + name + ".hex";
}

TEST(VmdbCnxWireTest, FramesMatchTheirGoldens)
{
   for (const auto &[name, frame] : Samples()) {
      SCOPED_TRACE(name);
      std::string bytes = vmdbcnx::Encode(frame);
      std::ifstream in(GoldenPath(name));
      ASSERT_TRUE(in.good());
      // Read as one word, so the file must hold the hex digits without spaces, and a line end
      // after them does not matter.
      std::string golden;
      in >> golden;
      EXPECT_EQ(Hex(bytes), golden);
      Frame back;
      size_t used = 0;
      ASSERT_EQ(vmdbcnx::Decode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                                &back, &used),
                1);
      EXPECT_EQ(used, bytes.size());
      // Encoding the decoded frame again stands in for a comparison field by field.
      EXPECT_EQ(vmdbcnx::Encode(back), bytes);
      // Every shorter prefix asks for more.
      for (size_t n = 0; n < bytes.size(); n++) {
         ASSERT_EQ(vmdbcnx::Decode(reinterpret_cast<const uint8_t *>(bytes.data()), n, &back,
                                   &used),
                   0)
            << n;
      }
   }
}

TEST(VmdbCnxWireTest, TheGoldensDecodeInTheIndependentPeer)
{
   // A second implementation reads the goldens too, since Encode and Decode could share a mistake
   // and still agree with each other.
   std::string cmd = "python3 " + std::string(NORVANE_TEST_DATA) + "/vmdbcnxPeer.py check " +
                     NORVANE_TEST_DATA + "/golden";
   EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(VmdbCnxWireTest, TheDecoderRefusesWhatBreaksABound)
{
   // Builds a frame whose length is right, so that the refusal has to come from the type or the
   // body. The length is four bytes, high byte first, and counts the type byte: the five zero
   // bytes for VMDBCNX_CLOSE give 00 00 00 06.
   auto frame = [](int type, const std::string &body) {
      std::string b;
      uint32_t len = static_cast<uint32_t>(body.size() + 1);
      for (int i = 3; i >= 0; i--) {
         b.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
      }
      b.push_back(static_cast<char>(type));
      return b + body;
   };
   // One slash and 253 letters make 254 characters, the 0xfe of its case, so the stated length is
   // true and it is the length itself that is refused.
   std::string longPath = "/" + std::string(253, 'a');
   // The bodies hold zero bytes, so these strings are built with their length given. Two counts
   // sit on either side of a bound: 0x00010000 is 65536, with no entries behind it, and 0x00010001
   // is 65537, one too many. The frame length 0x00100001 is 1048577, one more than 1 MiB, and must
   // be refused from the header, as the body is not there.
   struct Case {
      const char *what;
      std::string bytes;
   } cases[] = {
      {"zero length", std::string("\0\0\0\0", 4)},
      {"above the largest frame", std::string("\x00\x10\x00\x01\x02", 5)},
      {"unknown type", frame(9, "")},
      {"trailing bytes", frame(VMDBCNX_CLOSE, std::string("\0\0\0\0\0", 5))},
      {"count beyond the bytes", frame(VMDBCNX_COMMIT, std::string("\0\x01\0\0", 4))},
      {"count beyond the bound", frame(VMDBCNX_COMMIT, std::string("\0\x01\0\x01", 4))},
      {"path of 254", frame(VMDBCNX_COMMIT, std::string("\0\0\0\x01\x02\0\xfe", 7) + longPath)},
      {"relative path", frame(VMDBCNX_COMMIT, std::string("\0\0\0\x01\x02\0\x02", 7) + "a/")},
      {"climbing path", frame(VMDBCNX_COMMIT, std::string("\0\0\0\x01\x02\0\x04", 7) + "/../")},
      {"text above its bound",
       frame(VMDBCNX_COMMIT, std::string("\0\0\0\x01\x01\0\x03/a/\x01\x00\x04\x00\x01", 14))},
      {"bad action", frame(VMDBCNX_COMMIT, std::string("\0\0\0\x01\x03\0\x03/a/", 10))},
      {"NUL in a path", frame(VMDBCNX_COMMIT, std::string("\0\0\0\x01\x02\0\x03/\0/", 10))},
      {"positive result", frame(VMDBCNX_RESULT, std::string("\0\0\0\x01\0\0\0\x01", 8))},
      {"bad tag", frame(VMDBCNX_HELLO, std::string("\0\x01\0\x10\0\0\x01-", 8))},
   };
   for (const Case &c : cases) {
      Frame f;
      size_t used;
      // An answer of 0 would ask for more bytes and leave a connection waiting on a frame that can
      // never be right, so the error has to come at once.
      EXPECT_EQ(vmdbcnx::Decode(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(),
                                &f, &used),
                VMDB_E_PIPEERROR)
         << c.what;
   }
}

TEST(VmdbCnxWireTest, APythonPeerServesAMount)
{
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   // The child must not inherit this end: it would hold its own peer's socket open and not see the
   // stream end when the connection is removed. The other end stays inheritable and is passed to
   // the script by number.
   fcntl(sv[0], F_SETFD, FD_CLOEXEC);
   std::string script = std::string(NORVANE_TEST_DATA) + "/vmdbcnxPeer.py";
   std::string fd = std::to_string(sv[1]);
   const char *argv[] = {"python3", script.c_str(), "serve", fd.c_str(), nullptr};
   pid_t pid;
   ASSERT_EQ(posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char **>(argv), environ),
             0);
   close(sv[1]);

   VmdbDb *db;
   VmdbCtx *ctx;
   ASSERT_EQ(VmdbDb_Alloc(&db), 0);
   ASSERT_EQ(cnxtest::DeclareTree(db), 0);
   ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   VmdbPipe *pipe = VmdbPipeStreams_Create(sv[0], 0);
   char cnx[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_AddConnection_Secure(db, pipe, nullptr, nullptr, nullptr, nullptr, cnx), 0);
   VmdbPipe_Release(pipe);
   std::string req;
   ASSERT_EQ(cnxtest::Request(ctx, cnx, "/vm/#l/tqx/", "/vm/#_TQX/tqx/", true, true, &req), 0);
   EXPECT_TRUE(cnxtest::HasValue(ctx, req + "status", "done"));
   EXPECT_EQ(cnxtest::Get(ctx, "/vm/#l/tqx/state/"), "py-state");
   EXPECT_EQ(Vmdb_Exists(ctx, "/vm/#l/tqx/secret/"), 1);
   ASSERT_EQ(Vmdb_Set(ctx, "/vm/#l/tqx/cfg/", "hi"), 0);
   EXPECT_TRUE(cnxtest::HasValue(ctx, "/vm/#l/tqx/state/", "py saw hi"));
   // The removal has to come before waitpid, which waits without a deadline for the script to
   // finish.
   ASSERT_EQ(VmdbDbRemoveCnx(db, cnx), 0);
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   Vmdb_FreeCtx(ctx);
   VmdbDb_Release(db);
}

}  // namespace
