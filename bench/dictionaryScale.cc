/*
 * How loading a configuration scales: files of 10,000, 100,000 and
 * 1,000,000 entries with random names, and files whose names are built to
 * share one bucket of a fixed 512-bucket index with the historical hash
 * (s + s for a 32-byte s), loaded into a fresh dictionary each time, in
 * interleaved rounds (each load judged by its best round).  Printed as
 * ratios: 1M against 100k entries (goal: at most 12x, linear being 10x) and
 * colliding against random names of the same length and count (goal: at
 * most 2x).
 *
 * Then the query a user runs over such a configuration, `tolvik <vm>
 * ConfigParams query` of 10,000, 100,000 and 1,000,000 entries, against
 * `cat` of the same file (both child processes on the real file system, in
 * alternating rounds, medians): its time as a ratio to cat's, and its peak
 * resident memory (the child's maximum RSS) as a ratio to the file's size
 * (goal: at most 3x at 1M entries).  In this process the same files are
 * also loaded, walked and freed as the query's back end does, against a
 * read of the file into memory: time ratio, and the peak RSS the load adds
 * as a ratio to the file (each size measured in a forked child that starts
 * from the same state).  NORVANE_BENCH_TOLVIK names another tolvik binary
 * (another build's, for a before-and-after figure); QUERY_ROUNDS the rounds
 * (default 7).
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "file/file.h"
#include "dictionary/dictionary.h"

namespace {

constexpr int kSizes[] = {10000, 100000, 1000000};

/* A 64-byte name for entry i: random hex, or a 32-byte half twice. */
std::string Name(int i, bool colliding, uint64_t *seed)
{
   char half[40];
   if (colliding) {
      snprintf(half, sizeof half, "k%031d", i);
      return std::string(half) + half;
   }
   std::string name = "r";
   while (name.size() < 64) {
      *seed = *seed * 6364136223846793005ull + 1442695040888963407ull;
      snprintf(half, sizeof half, "%08x", (unsigned)(*seed >> 32));
      name += half;
   }
   return name.substr(0, 64);
}

struct Fixture {
   std::string dir;
   std::map<std::pair<int, bool>, std::string> files;

   Fixture()
   {
      char pattern[] = "/tmp/dictscale.XXXXXX";
      if (mkdtemp(pattern) == nullptr) {
         perror("mkdtemp");
         exit(1);
      }
      dir = pattern;
      for (int size : kSizes) {
         for (bool colliding : {false, true}) {
            Write(size, colliding);
         }
      }
   }
   ~Fixture() { File_DeleteDirectoryTree(dir.c_str()); }

   void Write(int size, bool colliding)
   {
      std::string path = dir + "/" + (colliding ? "c" : "r") + std::to_string(size) + ".tqx";
      std::string text = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n";
      uint64_t seed = (uint64_t)size;
      for (int i = 0; i < size; i++) {
         text += Name(i, colliding, &seed) + " = \"value " + std::to_string(i) + "\"\n";
      }
      FILE *f = fopen(path.c_str(), "w");
      if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() ||
          fclose(f) != 0) {
         perror("fixture");
         exit(1);
      }
      files[{size, colliding}] = path;
   }
};

Fixture *gFixture;

/* ---- The query over large configurations ---- */

/* A small VM's configuration and then size entries of the form a device's
 * settings take: about 34 bytes a line, so that the records per entry
 * weigh as much as they do in a large real configuration. */
std::string WriteQueryFile(const std::string &dir, int size)
{
   std::string path = dir + "/q" + std::to_string(size) + ".tqx";
   /* Written as it is made: this process stays small (see RunChild). */
   FILE *f = fopen(path.c_str(), "w");
   bool ok = f != nullptr &&
             fputs(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                   "virtualHW.version = \"19\"\ndisplayName = \"bench\"\n"
                   "guestOS = \"other\"\n", f) >= 0;
   for (int i = 0; ok && i < size; i++) {
      ok = fprintf(f, "bench.entry%07d = \"value %d\"\n", i, i) > 0;
   }
   if (f == nullptr || fclose(f) != 0 || !ok) {
      perror("query fixture");
      exit(1);
   }
   return path;
}

double Now()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

struct ChildRun {
   double seconds = 0;
   double peakBytes = 0;
   bool ok = false;
};

/* Sets this process's peak RSS back to what is resident now. */
bool ResetPeak()
{
   int clear = open("/proc/self/clear_refs", O_WRONLY);
   bool reset = clear >= 0 && write(clear, "5", 1) == 1;
   if (clear >= 0) {
      close(clear);
   }
   return reset;
}

/*
 * Runs argv with its output to /dev/null: wall time and maximum RSS.  The
 * child starts as a copy of this process, whose peak it inherits at its
 * exec, so the peak is set back first: what the child reports is its own
 * peak, or at least what this process holds now (cat's figure shows it).
 */
ChildRun RunChild(const std::vector<std::string> &args)
{
   ResetPeak();
   std::vector<char *> argv;
   for (const std::string &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
   }
   argv.push_back(nullptr);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
   ChildRun run;
   double start = Now();
   pid_t pid;
   if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      struct rusage usage;
      if (wait4(pid, &status, 0, &usage) == pid) {
         run.seconds = Now() - start;
         run.peakBytes = (double)usage.ru_maxrss * 1024.0;
         run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
   }
   posix_spawn_file_actions_destroy(&actions);
   return run;
}

double Median(std::vector<double> v)
{
   std::sort(v.begin(), v.end());
   return v.empty() ? 0 : v[v.size() / 2];
}

double Spread(const std::vector<double> &v)
{
   if (v.empty()) {
      return 0;
   }
   auto [lo, hi] = std::minmax_element(v.begin(), v.end());
   return *hi - *lo;
}

/* A field of /proc/self/status in bytes ("VmRSS", "VmHWM"). */
double StatusBytes(const char *field)
{
   std::ifstream status("/proc/self/status");
   std::string line;
   size_t n = strlen(field);
   while (std::getline(status, line)) {
      if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
         return std::strtod(line.c_str() + n + 1, nullptr) * 1024.0;
      }
   }
   return 0;
}

struct InProcess {
   double loadSeconds = 0;
   double readSeconds = 0;
   double addedBytes = 0;
   bool ok = false;
};

void CountEntry(const char *name, const char *value, bool, int, void *data)
{
   *static_cast<size_t *>(data) += strlen(name) + (value != nullptr ? strlen(value) : 0);
}

/* In a forked child: the peak RSS the load and walk add, their time (with
 * the free), and the time of a read of the whole file into memory. */
InProcess MeasureInProcess(const std::string &path, int size)
{
   int fds[2];
   InProcess result;
   if (pipe(fds) != 0) {
      return result;
   }
   pid_t pid = fork();
   if (pid == 0) {
      close(fds[0]);
      InProcess r;
      bool reset = ResetPeak();
      double before = StatusBytes("VmRSS");
      double start = Now();
      Dictionary *dict = Dictionary_Create();
      MsgList *msgs = nullptr;
      bool loaded = Dictionary_Load(dict, path.c_str(), &msgs);
      size_t bytes = 0;
      int walked = Dictionary_Iterate(dict, CountEntry, &bytes, false);
      double peak = StatusBytes("VmHWM");
      Dictionary_Free(dict);
      MsgList_Free(msgs);
      r.loadSeconds = Now() - start;
      r.addedBytes = peak - before;
      start = Now();
      struct stat st;
      int fd = open(path.c_str(), O_RDONLY);
      bool gotAll = false;
      if (fd >= 0 && fstat(fd, &st) == 0) {
         std::string buffer((size_t)st.st_size, '\0');
         gotAll = benchutil::ReadFully(fd, buffer.data(), buffer.size());
      }
      if (fd >= 0) {
         close(fd);
      }
      r.readSeconds = Now() - start;
      r.ok = reset && loaded && gotAll && walked == size + 4 && bytes > 0;
      _exit(write(fds[1], &r, sizeof r) == (ssize_t)sizeof r ? 0 : 1);
   }
   close(fds[1]);
   if (pid > 0) {
      if (read(fds[0], &result, sizeof result) != (ssize_t)sizeof result) {
         result.ok = false;
      }
      int status;
      waitpid(pid, &status, 0);
   }
   close(fds[0]);
   return result;
}

std::string TolvikPath()
{
   const char *given = std::getenv("NORVANE_BENCH_TOLVIK");
   if (given != nullptr && *given != '\0') {
      return given;
   }
#ifdef NORVANE_TOLVIK
   return NORVANE_TOLVIK;
#else
   return "";
#endif
}

/* The query section; FALSE when a run failed. */
bool RunQueries(const std::string &dir)
{
   const char *roundsText = std::getenv("QUERY_ROUNDS");
   int rounds = roundsText != nullptr ? atoi(roundsText) : 7;
   rounds = rounds > 0 ? rounds : 7;
   std::string tolvik = TolvikPath();
   bool haveTolvik = !tolvik.empty() && access(tolvik.c_str(), X_OK) == 0;
   if (!haveTolvik) {
      fprintf(stderr, "query: no tolvik binary (%s); only the in-process figures\n",
              tolvik.c_str());
   }
   /* What the fixtures' texts took goes back (see RunChild). */
   malloc_trim(0);
   /* The command's log files and home in a directory of the bench's own. */
   std::string home = dir + "/home";
   std::string tmp = dir + "/tmp";
   mkdir(home.c_str(), 0700);
   mkdir(tmp.c_str(), 0700);
   setenv("HOME", home.c_str(), 1);
   setenv("TMPDIR", tmp.c_str(), 1);

   bool ok = true;
   std::map<int, double> queryTime;
   for (int size : kSizes) {
      std::string path = WriteQueryFile(dir, size);
      struct stat st;
      stat(path.c_str(), &st);
      double fileBytes = (double)st.st_size;

      InProcess in = MeasureInProcess(path, size);
      if (!in.ok || in.readSeconds <= 0) {
         fprintf(stderr, "query: the in-process load of %d entries failed\n", size);
         ok = false;
      } else {
         printf("in process, %d entries (%.1f MB): load, walk and free %.1f ms = %.1fx a "
                "read of the file (%.2f ms); peak RSS added %.1f MB = %.2fx the file\n",
                size, fileBytes / 1e6, in.loadSeconds * 1e3, in.loadSeconds / in.readSeconds,
                in.readSeconds * 1e3, in.addedBytes / 1e6, in.addedBytes / fileBytes);
      }
      if (!haveTolvik) {
         continue;
      }
      std::vector<double> tTimes, cTimes, ratios, peaks, catPeaks;
      RunChild({tolvik, path, "ConfigParams", "query"});   /* warm the caches */
      for (int round = 0; round < rounds; round++) {
         ChildRun c = RunChild({"/bin/cat", path});
         ChildRun t = RunChild({tolvik, path, "ConfigParams", "query"});
         if (!c.ok || !t.ok || c.seconds <= 0) {
            fprintf(stderr, "query: a run over %d entries failed\n", size);
            ok = false;
            break;
         }
         tTimes.push_back(t.seconds);
         cTimes.push_back(c.seconds);
         ratios.push_back(t.seconds / c.seconds);
         peaks.push_back(t.peakBytes);
         catPeaks.push_back(c.peakBytes);
      }
      if (tTimes.empty()) {
         continue;
      }
      queryTime[size] = Median(tTimes);
      double peak = Median(peaks);
      bool judged = size == kSizes[2];
      printf("ConfigParams query, %d entries (%.1f MB): %.1f ms (spread %.1f) = %.1fx cat "
             "(%.2f ms, spread %.2f); peak RSS %.1f MB (spread %.1f), ratio %.2fx the file%s\n",
             size, fileBytes / 1e6, Median(tTimes) * 1e3, Spread(tTimes) * 1e3, Median(ratios),
             Median(cTimes) * 1e3, Spread(cTimes) * 1e3, peak / 1e6, Spread(peaks) / 1e6,
             peak / fileBytes,
             judged ? (peak / fileBytes <= 3.0 ? " (goal: at most 3x) OK"
                                               : " (goal: at most 3x) OVER")
                    : "");
      printf("  (cat's peak RSS, the floor this measure has: %.1f MB)\n", Median(catPeaks) / 1e6);
   }
   if (queryTime.count(kSizes[1]) && queryTime.count(kSizes[2]) && queryTime[kSizes[1]] > 0) {
      double growth = queryTime[kSizes[2]] / queryTime[kSizes[1]];
      printf("ConfigParams query of 1M / 100k entries: %.2fx (goal: at most 12x, linear "
             "being 10x) %s\n", growth, growth <= 12.0 ? "OK" : "OVER");
   }
   return ok;
}

void BM_Load(benchmark::State &state, int size, bool colliding)
{
   const std::string &path = gFixture->files[{size, colliding}];
   for (auto _ : state) {
      Dictionary *dict = Dictionary_Create();
      MsgList *msgs = nullptr;
      if (!Dictionary_Load(dict, path.c_str(), &msgs) ||
          Dictionary_NumEntries(dict) != size + 1) {
         state.SkipWithError("load failed");
      }
      MsgList_Free(msgs);
      Dictionary_Free(dict);
   }
}

/* "BM_Load/entries:<size>/colliding:<0|1>#", then the round. */
std::string LoadName(int size, bool colliding)
{
   return "BM_Load/entries:" + std::to_string(size) + "/colliding:" + (colliding ? "1" : "0") +
          "#";
}

/* Rounds interleaved: every load runs once a round, so that a slow stretch
 * of a loaded machine hits the large and the small loads alike; each load is
 * judged by its best round. */
constexpr int kRounds = 3;

std::optional<double> LoadTime(const benchutil::TimeReporter &reporter, int size, bool colliding)
{
   return reporter.FastestByPrefix(LoadName(size, colliding));
}

}  // namespace

int main(int argc, char **argv)
{
   for (int round = 0; round < kRounds; round++) {
      for (bool colliding : {false, true}) {
         for (int size : kSizes) {
            std::string name = LoadName(size, colliding) + std::to_string(round);
            benchmark::RegisterBenchmark(name.c_str(), BM_Load, size, colliding)
               ->Unit(benchmark::kMillisecond)
               ->MinTime(0.5);
         }
      }
   }
   benchmark::Initialize(&argc, argv);
   Fixture fixture;
   gFixture = &fixture;
   /* Before the timed loads: their blocks stay pooled in this process. */
   bool queriesRan = RunQueries(fixture.dir);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();

   std::optional<double> small = LoadTime(reporter, 100000, false);
   std::optional<double> large = LoadTime(reporter, 1000000, false);
   if (!small || !large || *small <= 0) {
      fprintf(stderr, "ratio: the random-name loads of 100k and 1M entries must run\n");
      return 1;
   }
   double growth = *large / *small;
   printf("load of 1M / 100k entries: %.2fx (goal: at most 12x) %s\n", growth,
          growth <= 12.0 ? "OK" : "OVER");
   int status = 0;
   for (int size : kSizes) {
      std::optional<double> random = LoadTime(reporter, size, false);
      std::optional<double> colliding = LoadTime(reporter, size, true);
      if (!random || !colliding || *random <= 0) {
         fprintf(stderr, "ratio: both loads of %d entries must run\n", size);
         status = 1;
         continue;
      }
      double ratio = *colliding / *random;
      printf("load of %d colliding / random names: %.2fx (goal: at most 2x) %s\n", size, ratio,
             ratio <= 2.0 ? "OK" : "OVER");
   }
   return queriesRan ? status : 1;
}
