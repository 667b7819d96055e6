/*
 * tolvik on an encrypted VM: a fixture sealed through the library for a
 * password (with a data-file key), opened by the program run as a child
 * without a terminal, the password on standard input.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "file/fileLock.h"
#include "keySafe/keySafe.h"
#include "tolvikTestUtil.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"

using tolvikTest::ReadFile;
using tolvikTest::RunProgram;
using tolvikTest::RunResult;
using tolvikTest::TempDir;

namespace {

const char kPassword[] = "correct horse";

/* The disk key of the last sealed fixture, as exported. */
std::string gDataFileKey;

/* Seals a small VM for kPassword and writes it to path. */
void SealFixture(const std::string &path)
{
   Dictionary *dict = Dictionary_Create();
   Dictionary_SetInt(dict, 8, "config.version");
   Dictionary_SetInt(dict, 19, "virtualHW.version");
   Dictionary_SetInt(dict, 2048, "memsize");
   Dictionary_SetInt(dict, 2, "numvcpus");
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, kPassword, "AES-256", nullptr), 0);
   ASSERT_TRUE(Dictionary_Rekey(dict, ring));
   Dictionary_SetStringPlain(dict, "Sealed VM", "displayName");
   KeySafeUserRing_Destroy(ring);
   const CryptoCipher *xts = nullptr;
   CryptoKey *dataFileKey = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("XTS-AES-256", &xts), 0);
   ASSERT_EQ(CryptoKey_Generate(xts, &dataFileKey), 0);
   char *keyText = nullptr;
   size_t keyLength = 0;
   ASSERT_EQ(CryptoKey_Export(dataFileKey, nullptr, &keyText, &keyLength), 0);
   Dictionary_SetStringEncrypted(dict, keyText, "dataFileKey");
   gDataFileKey.assign(keyText, keyLength);
   Crypto_FreeSecret(keyText, keyLength);
   CryptoKey_Free(dataFileKey);
   ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
   Dictionary_Free(dict);
}

struct FileFacts {
   std::string bytes;
   ino_t inode;
   struct timespec mtime;
};

FileFacts Facts(const std::string &path)
{
   struct stat st = {};
   EXPECT_EQ(stat(path.c_str(), &st), 0);
   return {ReadFile(path), st.st_ino, st.st_mtim};
}

void ExpectUnchanged(const FileFacts &before, const std::string &path)
{
   FileFacts after = Facts(path);
   EXPECT_EQ(after.bytes, before.bytes);
   EXPECT_EQ(after.inode, before.inode);
   EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
   EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
}

/* Every file below dir, concatenated. */
std::string AllFiles(const std::string &dir)
{
   std::string all;
   for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) {
         all += ReadFile(entry.path().string());
      }
   }
   return all;
}

class EncryptedVmTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      std::string written = dir_.path() + "/sealed.tqx";
      SealFixture(written);
      char *real = realpath(written.c_str(), nullptr);
      path_ = real;
      free(real);
   }

   RunResult Tolvik(const std::vector<std::string> &args, const std::string &input)
   {
      return RunProgram(TOLVIK_PATH, args, input, env_.Settings());
   }

   TempDir dir_;
   tolvikTest::IsolatedEnv env_;
   std::string path_;
};

TEST_F(EncryptedVmTest, TheRightPasswordOpensIt)
{
   std::string text = ReadFile(path_);
   EXPECT_NE(text.find("encryption.keySafe"), std::string::npos);
   EXPECT_EQ(text.find("memsize"), std::string::npos);
   EXPECT_EQ(text.find("dataFileKey"), std::string::npos);
   FileFacts before = Facts(path_);

   RunResult r = Tolvik({"--verbose", path_, "Chipset", "query", "-f", "json"},
                        std::string(kPassword) + "\n");
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_NE(r.out.find("\"memorySize\" : 2048"), std::string::npos) << r.out;
   EXPECT_NE(r.out.find("\"vcpuCount\" : 2"), std::string::npos) << r.out;
   ExpectUnchanged(before, path_);
   EXPECT_EQ(r.err.find(kPassword), std::string::npos);
   std::string logs = AllFiles(env_.TmpDir());
   EXPECT_NE(logs.find("Chipset"), std::string::npos);   /* the verbose log was written */
   EXPECT_EQ(logs.find(kPassword), std::string::npos);
}

TEST_F(EncryptedVmTest, WrongOrMissingPasswordFailsAndLeavesTheFile)
{
   FileFacts before = Facts(path_);
   RunResult wrong = Tolvik({path_, "Chipset", "query"}, "incorrect horse\n");
   EXPECT_EQ(wrong.status, 255);
   EXPECT_NE(wrong.err.find("Decryption key does not decrypt configuration file '" + path_ +
                            "'."),
             std::string::npos)
      << wrong.err;
   EXPECT_EQ(wrong.out, "");
   ExpectUnchanged(before, path_);

   RunResult none = Tolvik({path_, "Chipset", "SetMemSize", "4096"}, "");
   EXPECT_EQ(none.status, 255);
   EXPECT_NE(none.err.find("Something went wrong while getting password from stdin."),
             std::string::npos)
      << none.err;
   ExpectUnchanged(before, path_);
   EXPECT_EQ(AllFiles(env_.TmpDir()).find("incorrect horse"), std::string::npos);
}

TEST_F(EncryptedVmTest, ASetterReseals)
{
   std::string oldData = ReadFile(path_);
   RunResult set = Tolvik({path_, "Chipset", "SetMemSize", "4096"}, std::string(kPassword) + "\n");
   ASSERT_EQ(set.status, 0) << set.err;
   std::string text = ReadFile(path_);
   EXPECT_NE(text, oldData);
   EXPECT_NE(text.find("encryption.data"), std::string::npos);
   EXPECT_EQ(text.find("memsize"), std::string::npos);
   EXPECT_EQ(text.find("4096"), std::string::npos);
   EXPECT_NE(text.find("displayName = \"Sealed VM\""), std::string::npos);
   struct stat st = {};
   ASSERT_EQ(stat(path_.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);

   RunResult query = Tolvik({path_, "Chipset", "query", "-f", "json"},
                            std::string(kPassword) + "\n");
   ASSERT_EQ(query.status, 0) << query.err;
   EXPECT_NE(query.out.find("\"memorySize\" : 4096"), std::string::npos) << query.out;
   EXPECT_EQ(AllFiles(env_.TmpDir()).find(kPassword), std::string::npos);
}

/* Whether the file holds needle, read piece by piece. */
bool FileHolds(const std::string &path, const std::string &needle)
{
   std::ifstream in(path, std::ios::binary);
   std::string carry;
   std::vector<char> piece(1 << 20);
   while (in) {
      in.read(piece.data(), (std::streamsize)piece.size());
      carry.append(piece.data(), (size_t)in.gcount());
      if (carry.find(needle) != std::string::npos) {
         return true;
      }
      carry.erase(0, carry.size() > needle.size() ? carry.size() - needle.size() : 0);
   }
   return false;
}

/*
 * Whether a core of the stopped process pid could hold needle: what a core
 * writer (the kernel, or gcore as root) takes of it, read through
 * /proc/<pid>/mem: every readable mapping that is not marked "dd" (not to
 * be dumped), of which only the pages present or swapped out (a page never
 * touched reads as zeros).
 */
bool MemoryHolds(pid_t pid, const std::string &needle)
{
   const std::string proc = "/proc/" + std::to_string(pid);
   std::ifstream smaps(proc + "/smaps");
   int mem = open((proc + "/mem").c_str(), O_RDONLY);
   int pagemap = open((proc + "/pagemap").c_str(), O_RDONLY);
   EXPECT_GE(mem, 0);
   EXPECT_GE(pagemap, 0);
   const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
   struct Region {
      uint64_t start, end;
      bool readable;
      bool dontDump = false;
   };
   std::vector<Region> regions;
   std::string line;
   while (std::getline(smaps, line)) {
      unsigned long long start = 0, end = 0;
      char perms[8] = {};
      if (sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, perms) == 3 &&
          line.find(':') > line.find(' ')) {
         regions.push_back({start, end, perms[0] == 'r'});
      } else if (line.rfind("VmFlags:", 0) == 0 && !regions.empty()) {
         regions.back().dontDump = (line + " ").find(" dd ") != std::string::npos;
      }
   }
   bool found = false;
   std::string carry;
   for (const Region &r : regions) {
      if (found || !r.readable || r.dontDump || r.start >= 0x7fffffffffffull) {
         continue;
      }
      carry.clear();
      std::vector<uint64_t> entries(4096);
      for (uint64_t at = r.start; !found && at < r.end;) {
         size_t count = (size_t)std::min<uint64_t>(entries.size(), (r.end - at) / page);
         ssize_t n = pread(pagemap, entries.data(), count * 8, (off_t)(at / page * 8));
         if (n <= 0) {
            break;
         }
         for (size_t k = 0; k < (size_t)n / 8 && !found; k++, at += page) {
            if ((entries[k] >> 62) == 0) {
               carry.clear();
               continue;
            }
            std::string bytes(page, '\0');
            if (pread(mem, &bytes[0], page, (off_t)at) != (ssize_t)page) {
               carry.clear();
               continue;
            }
            carry += bytes;
            found = carry.find(needle) != std::string::npos;
            carry.erase(0, carry.size() - needle.size());
         }
      }
   }
   close(mem);
   close(pagemap);
   return found;
}

/* The entries of dir, "" when it cannot be read. */
std::string Listing(const std::string &dir)
{
   std::string out;
   std::error_code ec;
   for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
      out += entry.path().filename().string() + " ";
   }
   return out;
}

/*
 * tolvik holding the VM's password while it waits for the configuration's
 * lock (held here): what a core writer that may trace it (gcore as root)
 * takes of its memory holds no byte of the password, and at a crash the
 * kernel writes no core at all, the process being no longer dumpable.
 * (gcore itself would write tens of gigabytes of a sanitized build's
 * shadow, so the memory it would write is read directly, as it reads it;
 * a kernel core is bounded by the core size limit.)  The crash part is
 * skipped where the kernel hands cores to a program.
 */
TEST_F(EncryptedVmTest, ACoreOfTolvikHoldingThePasswordHoldsNoSecret)
{
   FileLockToken *lock = FileLock_Lock(path_.c_str(), false, 0, nullptr, nullptr);
   ASSERT_NE(lock, nullptr);
   TempDir cores;
   int in[2];
   ASSERT_EQ(pipe(in), 0);
   const std::string line = std::string(kPassword) + "\n";
   ASSERT_EQ(write(in[1], line.data(), line.size()), (ssize_t)line.size());
   std::vector<tolvikTest::EnvSetting> env = env_.Settings();
   const char *asan = getenv("ASAN_OPTIONS");
   /* The sanitizer turns cores off for itself; the product's own choice is
    * what is tested. */
   env.push_back({"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                     (asan != nullptr && asan[0] != '\0' ? ":" : "") +
                                     "disable_coredump=0"});
   std::string err = cores.path() + "/stderr";
   pid_t pid = fork();
   if (pid == 0) {
      setsid();
      /* Bounded: a sanitized process maps terabytes of shadow, and a core
       * the kernel did write must not fill the disk. */
      struct rlimit bounded = {64u << 20, 64u << 20};
      setrlimit(RLIMIT_CORE, &bounded);
      if (chdir(cores.path().c_str()) != 0) {
         _exit(126);
      }
      int out = open("/dev/null", O_WRONLY);
      int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in[0], 0);
      dup2(out, 1);
      dup2(errFd, 2);
      close(in[1]);
      for (const auto &[name, value] : env) {
         setenv(name.c_str(), value.c_str(), 1);
      }
      execl(TOLVIK_PATH, TOLVIK_PATH, path_.c_str(), "Chipset", "SetMemSize", "4096",
            (char *)nullptr);
      _exit(127);
   }
   close(in[0]);
   /* The password read, and the wait for the lock begun: tolvik's member
    * joins the lock folder. */
   const std::string lockDir = path_ + ".lck";
   const std::string ours = Listing(lockDir);
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   int queued = 1;
   while (std::chrono::steady_clock::now() < deadline &&
          (ioctl(in[1], FIONREAD, &queued) != 0 || queued != 0 || Listing(lockDir) == ours)) {
      usleep(2000);
   }
   ASSERT_EQ(queued, 0);
   ASSERT_NE(Listing(lockDir), ours) << ReadFile(err);

   /* Stopped, it holds still while its memory is read. */
   ASSERT_EQ(kill(pid, SIGSTOP), 0);
   int stopped = 0;
   ASSERT_EQ(waitpid(pid, &stopped, WUNTRACED), pid);
   ASSERT_TRUE(WIFSTOPPED(stopped));
   /* The needle is found where it is not secret: the scan sees the heap. */
   EXPECT_TRUE(MemoryHolds(pid, path_));
   EXPECT_FALSE(MemoryHolds(pid, kPassword));
   /* A crash: a core, if one were written, goes to the process's folder
    * here; elsewhere (a program, another folder) the crash is skipped. */
   std::string pattern = ReadFile("/proc/sys/kernel/core_pattern");
   bool kernelCores = !pattern.empty() && pattern[0] != '|' &&
                      pattern.find('/') == std::string::npos;
   kill(pid, kernelCores ? SIGQUIT : SIGKILL);
   kill(pid, SIGCONT);
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   close(in[1]);
   FileLock_Unlock(lock, nullptr, nullptr);

   if (!kernelCores) {
      printf("[  NOTE    ] the kernel's cores go elsewhere here: the crash part is skipped\n");
      return;
   }
   EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << status;
   EXPECT_FALSE(WCOREDUMP(status));
   for (const auto &entry : std::filesystem::directory_iterator(cores.path())) {
      if (entry.path().filename().string().rfind("core", 0) == 0) {
         EXPECT_FALSE(FileHolds(entry.path().string(), kPassword)) << entry.path();
         std::filesystem::remove(entry.path());
      }
   }
}

}  // namespace

/* The disk key is a secret like the key safe: no output format shows it. */
TEST_F(EncryptedVmTest, TheConfigurationQueryNeverPrintsTheDiskKey)
{
   std::string key = gDataFileKey;
   ASSERT_GT(key.size(), 16u);
   for (const char *format : {"text", "json", "yaml", "toml"}) {
      SCOPED_TRACE(format);
      std::vector<std::string> args = {path_, "ConfigParams", "query"};
      if (std::string(format) != "text") {
         args.insert(args.end(), {"-f", format});
      }
      RunResult r = Tolvik(args, std::string(kPassword) + "\n");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("memsize"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(key), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find(key.substr(0, 16)), std::string::npos) << r.out;
   }
}
