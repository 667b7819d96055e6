/*
 * A 256 MiB file host to guest and back through the SHAREFS stand-in on the
 * real file system (522240-byte packets), against an in-process copy of the
 * same file twice (there and back) with the syncs the copy makes.  Printed
 * as a throughput ratio; goal: at least 0.3.  The directory is TMPDIR (or
 * /tmp).
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "benchUtil.h"
#include "file/file.h"
#include "hgFileCopy/hgFileCopy.h"
#include "sharefs-standin/sharefsStandin.h"

namespace {

const size_t kSize = 256u << 20;

struct Fixture {
   std::string dir, host, guest, source, back;

   Fixture()
   {
      const char *tmp = getenv("TMPDIR");
      std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") +
                            "/hgfcbench.XXXXXX";
      std::vector<char> buf(pattern.begin(), pattern.end());
      buf.push_back('\0');
      if (mkdtemp(buf.data()) == nullptr) {
         perror("mkdtemp");
         exit(1);
      }
      dir = buf.data();
      host = dir + "/host";
      guest = dir + "/guest";
      mkdir(host.c_str(), 0755);
      mkdir(guest.c_str(), 0755);
      source = host + "/big";
      back = host + "/back";
      std::vector<char> block(1 << 20);
      for (size_t i = 0; i < block.size(); i++) {
         block[i] = (char)(i * 2654435761u >> 13);
      }
      int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      for (size_t done = 0; fd >= 0 && done < kSize; done += block.size()) {
         block[0] = (char)done;
         if (write(fd, block.data(), block.size()) != (ssize_t)block.size()) {
            perror("fixture");
            exit(1);
         }
      }
      close(fd);
   }
   ~Fixture() { File_DeleteDirectoryTree(dir.c_str()); }
};

Fixture *gFixture;

/* The transport: the stand-in answers inside the send, the reply is
 * delivered after the send has returned. */
struct Link {
   SharefsStandin *server;
   HGFileCopyReplyFunc fn = nullptr;
   HGFileCopySession *session = nullptr;
   const uint8_t *reply = nullptr;
   size_t length = 0;
   bool ok = false;
   int done = 0;

   static void Send(const uint8_t *packet, size_t length, void *cd, HGFileCopyReplyFunc fn,
                    HGFileCopySession *session, uint32_t)
   {
      Link *l = (Link *)cd;
      SharefsStandin_Handle(l->server, packet, length, &l->reply, &l->length);
      l->fn = fn;
      l->session = session;
   }

   static bool Done(bool success, uint32_t, void *, void *cd)
   {
      ((Link *)cd)->ok = success;
      ((Link *)cd)->done++;
      return true;
   }

   void Run()
   {
      while (fn != nullptr) {
         HGFileCopyReplyFunc f = fn;
         fn = nullptr;
         f(0, session, reply, length);
      }
   }
};

void BM_CopyThroughStandin(benchmark::State &state)
{
   SharefsStandin *server = SharefsStandin_Create(gFixture->guest.c_str(), nullptr);
   for (auto _ : state) {
      Link there{server};
      HGFileCopy_SendFile(gFixture->source.c_str(), "/big", Link::Send, &there, Link::Done,
                          &there, 0x109);
      there.Run();
      Link back{server};
      HGFileCopy_GetFile(gFixture->back.c_str(), "/big", Link::Send, &back, Link::Done, &back,
                         0x9);
      back.Run();
      if (!there.ok || !back.ok || File_GetSize(gFixture->back.c_str()) != (int64_t)kSize) {
         state.SkipWithError("copy failed");
      }
   }
   SharefsStandin_Destroy(server);
   state.SetBytesProcessed((int64_t)state.iterations() * 2 * (int64_t)kSize);
}

/* The baseline copy, in process: the same bytes through a buffer the size
 * of a packet, synced when the copy syncs (a file brought back over one that
 * was there is synced before it replaces it). */
bool CopyBytes(const std::string &from, const std::string &to)
{
   static std::vector<char> buffer(522240);
   struct stat st;
   bool replaces = stat(to.c_str(), &st) == 0;
   int in = open(from.c_str(), O_RDONLY);
   int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
   bool ok = in >= 0 && out >= 0;
   ssize_t n;
   while (ok && (n = read(in, buffer.data(), buffer.size())) > 0) {
      ok = write(out, buffer.data(), (size_t)n) == n;
   }
   ok = ok && (!replaces || fsync(out) == 0);
   if (in >= 0) {
      close(in);
   }
   if (out >= 0) {
      close(out);
   }
   return ok;
}

void BM_CopyTwice(benchmark::State &state)
{
   std::string there = gFixture->guest + "/cp";
   for (auto _ : state) {
      /* Out to the guest nothing is synced; back on the host the copy
       * replaces the file of the last round, so it is. */
      unlink(there.c_str());
      if (!CopyBytes(gFixture->source, there) || !CopyBytes(there, gFixture->back)) {
         state.SkipWithError("copy failed");
      }
   }
   state.SetBytesProcessed((int64_t)state.iterations() * 2 * (int64_t)kSize);
}

BENCHMARK(BM_CopyThroughStandin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyTwice)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   Fixture fixture;
   gFixture = &fixture;
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
   if (!reporter.ReportRatio("file copy through the stand-in / in-process copy with the same syncs, throughput",
                             "BM_CopyThroughStandin", "BM_CopyTwice", 0.3, true)) {
      return 1;
   }
   return 0;
}
