/*
 * ntfsresize-standin: the NTFS resize tool as "growDisk" runs it, built as
 * "ntfsresize" into the resize-tool directory.  Command line (the host's):
 *    ntfsresize [-n] -f -s <KiB>ki /dev/null/tqdk/<disk>[:<n>]
 * with LIBNTFS_PIPEDSERVER_PATH naming the disk server (norvane-tqdkserver).
 *
 * It exports the partition through the server into a scratch raw image, runs
 * the system's ntfsresize on the image with the same flags and, when that
 * succeeded and was not a dry run, writes back what changed; so the file
 * system really grows.  Its exit code is the system tool's.
 *
 * Beside the server (the directory of LIBNTFS_PIPEDSERVER_PATH):
 *   "ntfsresize.record"  it appends, per run, "run" and each argument, then
 *                        "env" and each environment entry, then "pid" and
 *                        its process id: three tab-separated lines.
 *   "ntfsresize.knobs"   read when present, one knob a line: "hang" (sleep
 *                        silently until killed), "fail-dry-run" (a dry run
 *                        ends with 1 after one line of output).
 * The scratch image goes into that directory when it is writable, else /tmp.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr size_t kChunk = 1u << 20;

std::string DirOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void Record(const std::string &dir, int argc, char **argv)
{
   FILE *f = fopen((dir + "/ntfsresize.record").c_str(), "a");
   if (f == nullptr) {
      return;
   }
   fputs("run", f);
   for (int i = 0; i < argc; i++) {
      fprintf(f, "\t%s", argv[i]);
   }
   fputs("\nenv", f);
   for (char **e = environ; *e != nullptr; e++) {
      fprintf(f, "\t%s", *e);
   }
   fprintf(f, "\npid\t%d\n", (int)getpid());
   fclose(f);
}

bool HasKnob(const std::string &dir, const char *knob)
{
   FILE *f = fopen((dir + "/ntfsresize.knobs").c_str(), "r");
   if (f == nullptr) {
      return false;
   }
   char line[128];
   bool found = false;
   while (!found && fgets(line, sizeof line, f) != nullptr) {
      line[strcspn(line, "\r\n")] = '\0';
      found = strcmp(line, knob) == 0;
   }
   fclose(f);
   return found;
}

bool WriteAll(int fd, const void *data, size_t length)
{
   const char *p = static_cast<const char *>(data);
   while (length > 0) {
      ssize_t n = write(fd, p, length);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      p += n;
      length -= (size_t)n;
   }
   return true;
}

bool ReadAll(int fd, void *data, size_t length)
{
   char *p = static_cast<char *>(data);
   while (length > 0) {
      ssize_t n = read(fd, p, length);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      p += n;
      length -= (size_t)n;
   }
   return true;
}

/* The disk server as a child on two pipes. */
class Server {
public:
   bool Start(const std::string &program, const std::string &device)
   {
      int in[2];
      int out[2];
      if (pipe(in) != 0 || pipe(out) != 0) {
         return false;
      }
      pid_ = fork();
      if (pid_ < 0) {
         return false;
      }
      if (pid_ == 0) {
         dup2(in[0], STDIN_FILENO);
         dup2(out[1], STDOUT_FILENO);
         close(in[0]);
         close(in[1]);
         close(out[0]);
         close(out[1]);
         char *args[] = {const_cast<char *>(program.c_str()), const_cast<char *>(device.c_str()),
                         nullptr};
         execv(program.c_str(), args);
         printf("error cannot run %s: %s\n", program.c_str(), strerror(errno));
         _exit(1);
      }
      close(in[0]);
      close(out[1]);
      to_ = in[1];
      from_ = out[0];
      std::string line = Line();
      if (line.compare(0, 6, "ready ") != 0) {
         fprintf(stderr, "ntfsresize: the disk server refused %s: %s\n", device.c_str(),
                 line.c_str());
         return false;
      }
      size_ = strtoull(line.c_str() + 6, nullptr, 10);
      return size_ > 0;
   }

   ~Server()
   {
      if (to_ >= 0) {
         WriteAll(to_, "quit\n", 5);
         close(to_);
      }
      if (from_ >= 0) {
         close(from_);
      }
      if (pid_ > 0) {
         while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
         }
      }
   }

   uint64_t Size() const { return size_; }

   bool Read(uint64_t offset, void *data, size_t length)
   {
      char request[96];
      snprintf(request, sizeof request, "read %llu %zu\n", (unsigned long long)offset, length);
      return WriteAll(to_, request, strlen(request)) && Line() == "ok" &&
             ReadAll(from_, data, length);
   }

   bool Write(uint64_t offset, const void *data, size_t length)
   {
      char request[96];
      snprintf(request, sizeof request, "write %llu %zu\n", (unsigned long long)offset, length);
      return WriteAll(to_, request, strlen(request)) && WriteAll(to_, data, length) &&
             Line() == "ok";
   }

private:
   std::string Line()
   {
      std::string line;
      char c;
      while (ReadAll(from_, &c, 1) && c != '\n') {
         line += c;
      }
      return line;
   }

   pid_t pid_ = -1;
   int to_ = -1;
   int from_ = -1;
   uint64_t size_ = 0;
};

bool IsZero(const std::vector<char> &data, size_t length)
{
   for (size_t i = 0; i < length; i++) {
      if (data[i] != 0) {
         return false;
      }
   }
   return true;
}

/* The partition into the image; zero chunks stay holes. */
bool Export(Server &server, int fd)
{
   std::vector<char> chunk(kChunk);
   for (uint64_t at = 0; at < server.Size(); at += kChunk) {
      size_t length = (size_t)std::min<uint64_t>(kChunk, server.Size() - at);
      if (!server.Read(at, chunk.data(), length)) {
         return false;
      }
      if (!IsZero(chunk, length) && pwrite(fd, chunk.data(), length, (off_t)at) != (ssize_t)length) {
         return false;
      }
   }
   return ftruncate(fd, (off_t)server.Size()) == 0;
}

/* The image back, only the chunks that differ from the disk. */
bool Import(Server &server, int fd)
{
   std::vector<char> mine(kChunk);
   std::vector<char> theirs(kChunk);
   for (uint64_t at = 0; at < server.Size(); at += kChunk) {
      size_t length = (size_t)std::min<uint64_t>(kChunk, server.Size() - at);
      if (pread(fd, mine.data(), length, (off_t)at) != (ssize_t)length ||
          !server.Read(at, theirs.data(), length)) {
         return false;
      }
      if (memcmp(mine.data(), theirs.data(), length) != 0 &&
          !server.Write(at, mine.data(), length)) {
         return false;
      }
   }
   return true;
}

int RunSystemTool(const std::vector<std::string> &flags, const std::string &image)
{
   std::vector<char *> args;
   args.push_back(const_cast<char *>("ntfsresize"));
   for (const std::string &f : flags) {
      args.push_back(const_cast<char *>(f.c_str()));
   }
   args.push_back(const_cast<char *>(image.c_str()));
   args.push_back(nullptr);
   fflush(stdout);
   pid_t pid = fork();
   if (pid < 0) {
      return 1;
   }
   if (pid == 0) {
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) {
         dup2(null, STDIN_FILENO);
         close(null);
      }
      char *env[] = {const_cast<char *>("LC_ALL=C"), nullptr};
      execve(NORVANE_SYSTEM_NTFSRESIZE, args.data(), env);
      fprintf(stderr, "ntfsresize: cannot run %s: %s\n", NORVANE_SYSTEM_NTFSRESIZE,
              strerror(errno));
      _exit(1);
   }
   int status = 0;
   while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
         return 1;
      }
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char **argv)
{
   const char *serverPath = getenv("LIBNTFS_PIPEDSERVER_PATH");
   if (serverPath == nullptr || *serverPath == '\0') {
      fprintf(stderr, "ntfsresize: LIBNTFS_PIPEDSERVER_PATH is not set\n");
      return 1;
   }
   std::string dir = DirOf(serverPath);
   Record(dir, argc, argv);
   if (HasKnob(dir, "hang")) {
      for (;;) {
         pause();
      }
   }
   std::vector<std::string> flags;
   std::string device;
   bool dryRun = false;
   for (int i = 1; i < argc; i++) {
      std::string a = argv[i];
      if (a == "-s" && i + 1 < argc) {
         flags.push_back(a);
         flags.push_back(argv[++i]);
      } else if (a.size() > 1 && a[0] == '-') {
         dryRun = dryRun || a == "-n";
         flags.push_back(a);
      } else {
         device = a;
      }
   }
   if (device.empty()) {
      fprintf(stderr, "ntfsresize: no device named\n");
      return 1;
   }
   if (dryRun && HasKnob(dir, "fail-dry-run")) {
      printf("ERROR: the read-only test run failed.\n");
      return 1;
   }
   Server server;
   if (!server.Start(serverPath, device)) {
      return 1;
   }
   std::string base = access(dir.c_str(), W_OK) == 0 ? dir : "/tmp";
   std::string image = base + "/ntfsresize-scratch-XXXXXX";
   int fd = mkstemp(&image[0]);
   if (fd < 0) {
      fprintf(stderr, "ntfsresize: no scratch image: %s\n", strerror(errno));
      return 1;
   }
   int rc = 1;
   if (!Export(server, fd)) {
      fprintf(stderr, "ntfsresize: cannot read %s\n", device.c_str());
   } else {
      rc = RunSystemTool(flags, image);
      if (rc == 0 && !dryRun && !Import(server, fd)) {
         fprintf(stderr, "ntfsresize: cannot write %s back\n", device.c_str());
         rc = 1;
      }
   }
   close(fd);
   unlink(image.c_str());
   return rc;
}
