/*
 * Helpers shared by tolvik's tests: a command line made of words, capture
 * of std::cout / std::cerr, a private temporary directory, running a
 * program as a child process with its output collected, running the built
 * tolvik on copies of fixtures, and a powered-off VM opened in process.
 */
#ifndef TOLVIK_TESTS_TOLVIKTESTUTIL_H
#define TOLVIK_TESTS_TOLVIKTESTUTIL_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pollDefault/poll.h"
#include "tolvik/argument.h"
#include "tolvik/connection.h"
#include "tolvik/operation.h"
#include "zestroCpp/ZestroBinding.h"
#include "zestroOnline/zestroOnlineInt.h"

namespace tolvikTest {

/* The part of every help text between the usage line and the module list. */
inline constexpr char kGlobalHelp[] =
   "Top level arguments:\n"
   "\t-v, --version\n"
   "\t    Display the version information.\n"
   "Global arguments:\n"
   "\t<tqx location>\t\t(required for commands working with VMs)\n"
   "\t    Location of the tqx file to work with. Can be the first or last argument on the "
   "command line.\n"
   "\t--verbose\n"
   "\t    Enable verbose logging.\n"
   "\t-h, --help\n"
   "\t    Display the help information\n";

/* argv of "tolvik" followed by the words, and a cursor over it. */
class Words {
public:
   explicit Words(std::vector<std::string> words) : words_(std::move(words))
   {
      words_.insert(words_.begin(), "/some/dir/tolvik");
      for (std::string &w : words_) {
         argv_.push_back(w.data());
      }
      argv_.push_back(nullptr);
      line_ = std::make_unique<CommandLine>((int)words_.size(), argv_.data());
   }
   CommandLine &line() { return *line_; }

private:
   std::vector<std::string> words_;
   std::vector<char *> argv_;
   std::unique_ptr<CommandLine> line_;
};

/* Redirects a stream into a string for the capture's lifetime. */
class StreamCapture {
public:
   explicit StreamCapture(std::ostream &stream)
      : stream_(stream), old_(stream.rdbuf(buffer_.rdbuf()))
   {
   }
   ~StreamCapture() { stream_.rdbuf(old_); }
   std::string text() const { return buffer_.str(); }

private:
   std::ostream &stream_;
   std::ostringstream buffer_;
   std::streambuf *old_;
};

class TempDir {
public:
   TempDir()
   {
      std::string pattern = (std::filesystem::temp_directory_path() / "tolvikXXXXXX").string();
      char *made = mkdtemp(pattern.data());
      EXPECT_NE(made, nullptr);
      path_ = pattern;
   }
   ~TempDir() { std::filesystem::remove_all(path_); }
   std::string Write(const std::string &name, const std::string &content) const
   {
      std::string file = path_ + "/" + name;
      std::ofstream(file, std::ios::binary) << content;
      return file;
   }
   const std::string &path() const { return path_; }

private:
   std::string path_;
};

inline std::string ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream s;
   s << in.rdbuf();
   return s.str();
}

struct RunResult {
   std::string out;
   std::string err;
   int status = -1;
};

/* An environment variable a child gets: name and value (an empty value
 * unsets it). */
using EnvSetting = std::pair<std::string, std::string>;

/*
 * Runs program with the arguments in a new session (so it has no
 * controlling terminal), standard input fed from input and the environment
 * changed by env, and collects its output and exit status.
 */
inline RunResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                            const std::string &input = "",
                            const std::vector<EnvSetting> &env = {})
{
   TempDir dir;
   std::string inPath = dir.Write("stdin", input);
   std::string outPath = dir.path() + "/stdout";
   std::string errPath = dir.path() + "/stderr";
   pid_t pid = fork();
   if (pid == 0) {
      setsid();
      int in = open(inPath.c_str(), O_RDONLY);
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0) {
         _exit(127);
      }
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      for (const EnvSetting &setting : env) {
         if (setting.second.empty()) {
            unsetenv(setting.first.c_str());
         } else {
            setenv(setting.first.c_str(), setting.second.c_str(), 1);
         }
      }
      std::vector<char *> argv;
      std::vector<std::string> words = args;
      words.insert(words.begin(), program);
      for (std::string &w : words) {
         argv.push_back(w.data());
      }
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
   }
   RunResult result;
   int status = 0;
   EXPECT_EQ(waitpid(pid, &status, 0), pid);
   result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
   result.out = ReadFile(outPath);
   result.err = ReadFile(errPath);
   return result;
}

/*
 * A private world for one run of tolvik: its own home (no user preference
 * files), temporary directory (where its log files go) and host root (no
 * "/etc/norvane/config"), so that a test reads and writes nothing of the
 * machine's.
 */
class IsolatedEnv {
public:
   IsolatedEnv()
   {
      for (const char *sub : {"/home", "/tmp", "/root"}) {
         std::filesystem::create_directory(dir_.path() + sub);
      }
   }
   std::vector<EnvSetting> Settings() const
   {
      return {{"HOME", dir_.path() + "/home"},
              {"TMPDIR", dir_.path() + "/tmp"},
              {"NORVANE_HOST_ROOT", dir_.path() + "/root"}};
   }
   std::string TmpDir() const { return dir_.path() + "/tmp"; }

private:
   TempDir dir_;
};

/* The built tolvik run in a private world on files of a private directory. */
class BuiltProgramTest : public ::testing::Test {
protected:
   /* The fixture name copied into the directory as file as. */
   std::string CopyFixture(const std::string &name, const std::string &as)
   {
      return dir_.Write(as, ReadFile(std::string(NORVANE_TEST_DATA "/tests/fixtures/") + name));
   }

   RunResult Tolvik(const std::vector<std::string> &args)
   {
      return RunProgram(TOLVIK_PATH, args, "", env_.Settings());
   }

   /* A printed tree read back by Python, as canonical JSON. */
   std::string ParseBack(const std::string &format, const std::string &printed)
   {
      std::string file = dir_.Write("printed." + format, printed);
      RunResult parsed =
         RunProgram(PYTHON3_PATH, {NORVANE_TEST_DATA "/tests/parseBack.py", format, file});
      EXPECT_EQ(parsed.status, 0) << parsed.err << printed;
      return parsed.out;
   }

   IsolatedEnv env_;
   TempDir dir_;
};

/* A powered-off VM of the configuration VmText() opened as the request
 * path opens it, whose connection state the tests set. */
class OpenVmTest : public ::testing::Test {
protected:
   virtual std::string VmText() const = 0;

   void SetUp() override
   {
      /* The poll has one owner: an earlier test (or the disk library it
       * left running) may own it, and its I/O needs it after we are gone. */
      ownPoll_ = !Poll_IsInitialized();
      Poll_InitDefault();
      path_ = dir_.Write("vm.tqx", VmText());
      std::shared_ptr<NRVManage::Op> init = NRVManage::NewOp();
      ZestroCpp::OfflineHolder offline;
      ZestroCpp::Init(offline, init, path_, false, false, nullptr, nullptr, nullptr);
      ZestroCpp::WaitForOp(init);
      online_ = ZestroCpp::HoldOnline(ZestroOnlineNewWithTransport(nullptr, offline.get(), 0));
      cnx_ = std::make_unique<NRVManage::Cnx>(online_, nullptr, nullptr);
   }
   void TearDown() override
   {
      cnx_.reset();
      online_.reset();
      if (ownPoll_) {
         Poll_Exit();
      }
   }
   void SetState(int state)
   {
      ZestroResult result;
      Zestro_InitResult(&result);
      ZestroOnlineSetConnectionState(online_.get(), state, &result);
      Zestro_ClearResult(&result);
   }

   bool ownPoll_ = false;
   TempDir dir_;
   std::string path_;
   ZestroCpp::OnlineHolder online_;
   std::unique_ptr<NRVManage::Cnx> cnx_;
};

} // namespace tolvikTest

#endif
