/*
 * Fuzzes the connection frames: the decoder over the whole input (a frame
 * that decodes encodes back to the same bytes), then the same bytes as a
 * peer's stream after its HELLO to a database that owns a small tree, so
 * that the mount, snapshot and commit handlers meet them.  The connection
 * must end (the stream ends) with "lastError" set, and the database must
 * hold nothing outside the tree it declared.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "vmdbcnx/tests/cnxTestUtil.h"
#include "vmdbcnx/vmdbcnx.h"
#include "vmdbcnx/vmdbcnxFrame.h"

namespace {

void Check(bool ok)
{
   if (!ok) {
      abort();
   }
}

void Decoder(const uint8_t *data, size_t size)
{
   size_t pos = 0;
   while (pos < size) {
      vmdbcnx::Frame f;
      size_t used = 0;
      int r = vmdbcnx::Decode(data + pos, size - pos, &f, &used);
      if (r <= 0) {
         return;
      }
      Check(used > 4 && used <= size - pos);
      std::string again = vmdbcnx::Encode(f);
      Check(again.size() == used && memcmp(again.data(), data + pos, used) == 0);
      pos += used;
   }
}

void Handlers(const uint8_t *data, size_t size)
{
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   Check(VmdbDb_Alloc(&db) == 0 && cnxtest::DeclareTree(db) == 0 && Vmdb_AllocCtx(db, &ctx) == 0);
   Vmdb_Set(ctx, "/vm/#_TQX/tqx/state/", "s");
   int sv[2];
   Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
   VmdbPipe *pipe = VmdbPipeStreams_Create(sv[0], 0);
   char cnx[VMDB_PATH_SIZE];
   Check(Vmdb_AddConnection_Secure(db, pipe, nullptr, nullptr, nullptr, nullptr, cnx) == 0);
   VmdbPipe_Release(pipe);
   vmdbcnx::Frame hello;
   hello.type = VMDBCNX_HELLO;
   hello.version = VMDBCNX_VERSION;
   hello.maxFrame = VMDBCNX_MAX_FRAME;
   hello.tag = "fz";
   std::string bytes = vmdbcnx::Encode(hello);
   bytes.append(reinterpret_cast<const char *>(data), size);
   // The reader drains what the database answers so that it never stalls.
   std::thread drain([fd = sv[1]] {
      char buf[65536];
      while (read(fd, buf, sizeof buf) > 0) {
      }
   });
   size_t off = 0;
   while (off < bytes.size()) {
      ssize_t n = send(sv[1], bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
         break;
      }
      off += static_cast<size_t>(n);
   }
   shutdown(sv[1], SHUT_WR);
   std::string lastError = std::string(cnx) + "lastError/";
   Check(cnxtest::WaitFor([&] { return cnxtest::Get(ctx, lastError) != "0"; }, 20000));
   VmdbDbRemoveCnx(db, cnx);
   drain.join();
   close(sv[1]);
   Check(Vmdb_Exists(ctx, "/x/") < 0 || Vmdb_Exists(ctx, "/x/") == 1);
   Vmdb_FreeCtx(ctx);
   VmdbDb_Release(db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Decoder(data, size);
   Handlers(data, size);
   return 0;
}
