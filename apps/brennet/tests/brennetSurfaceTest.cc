// brennet's surface: every flag, argument check, error text and exit
// status of a run that needs no VM, as one table of runs.
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <thread>

#include "brennetRun.h"
#include "connect/connect.h"
#include "system/hostPath.h"

namespace {

using brennettest::Result;

class Brennet : public brennettest::World {};

bool StartsWith(const std::string &s, const std::string &prefix)
{
   return s.compare(0, prefix.size(), prefix) == 0;
}

const char kUsageStart[] = "\nbrennet version ";

TEST_F(Brennet, SurfaceTable)
{
   testsupport::WriteAll(Path("work/x.foo"), "");
   const std::string notSupported = "Unable to connect to host.\nError: The operation is not "
                                    "supported\n";
   struct Row {
      std::vector<std::string> args;
      std::string outPrefix;   /* stdout begins with it */
      bool usageFollows;       /* the usage follows the prefix */
      int status;
   } rows[] = {
      {{}, "", true, 255},
      {{"-?"}, "", true, 0},
      {{"-?", "list"}, "", true, 0},
      {{"-T"}, "Invalid argument: -T", true, 255},
      {{"-z", "x"}, "Invalid argument: -z", true, 255},
      {{"-T", "halbr", "-u"}, "Invalid argument: -u", true, 255},
      {{"-T", "halbr"}, "Missing operation name\n", true, 255},
      {{"-P", "902x", "list"}, "Invalid argument: -P", true, 255},
      {{"-t", "abc", "-T", "halbr", "list"}, "Total running VMs: 0\n", false, 0},
      {{"-T", "halbr", "downloadAurelVM", "x.tqx"},
       "Error: Unrecognized command: downloadAurelVM\n", false, 255},
      {{"-T", "halbr", "list"}, "Total running VMs: 0\n", false, 0},
      {{"-T", "HALBR", "list"}, "Total running VMs: 0\n", false, 0},
      {{"-host", "x", "-T", "halbr", "list"}, "Total running VMs: 0\n", false, 0},
      {{"-T", "halbr", "listRegisteredVM"}, "Error: The operation is not supported\n", false,
       255},
      {{"-T", "halbr", "register", "a.tqx"},
       "Error: register VM not supported for the specified host type\n", false, 255},
      {{"-T", "halbr", "unregister", "a.tqx"},
       "Error: unregister VM not supported for the specified host type\n", false, 255},
      {{"-T", "halbr", "register"}, "Error: No VM name provided\n", false, 255},
      {{"-T", "halbr", "start"}, "Error: No VM name provided\n", false, 255},
      {{"-T", "halbr", "foo"}, "Error: Unrecognized command: foo\n", false, 255},
      {{"-T", "halbr", "start", "x.foo"},
       "Error: Cannot open VM: " + Path("work/x.foo") + ", unknown file suffix\n", false, 255},
      {{"-T", "halbr", "start", "vm.tqx"},
       "Error: Cannot open VM: " + Path("work/vm.tqx") + ", The virtual machine cannot be found\n",
       false, 255},
      {{"-T", "halbr", "start", "vm.tqxf"},
       "Error: Cannot open VM: " + Path("work/vm.tqxf") +
          ", The virtual machine cannot be found\n",
       false, 255},
      {{"-T", "halbr", "start", "vm.norvanevm/"}, "Error: The virtual machine cannot be found\n",
       false, 255},
      {{"-T", "halbr", "CopyFileFromHostToGuest", "vm.tqx", "a", "b", "-ap64x"},
       "Error: Invalid argument: -ap64x\n", false, 255},
      {{"-T", "halbr", "CopyFileFromHostToGuest", "vm.tqx", "a", "b", "-am10:20"},
       "Error: Invalid argument: -am10:20\n", false, 255},
      {{"-T", "halbr", "CreateTempfileInGuest"}, "Error: Invalid command line parameters\n",
       false, 255},
      {{"-T", "halbr", "killProcessInGuest", "vm.tqx", "abc"},
       "Error: Invalid command line parameters\n", false, 255},
      {{"-T", "halbr", "killProcessInGuest", "vm.tqx", "-5"},
       "Error: Invalid command line parameters\n", false, 255},
      {{"-T", "halbr", "writeVariable", "vm.tqx", "bad", "k", "v"},
       "Error: Invalid command line parameters\n", false, 255},
      {{"-T", "halbr", "deleteFileInGuest", "vm.tqx"}, "Error: Invalid file name\n", false, 255},
      {{"-T", "halbr", "CopyFileFromHostToGuest", "vm.tqx", "a"}, "Error: Invalid file names\n",
       false, 255},
      {{"-T", "halbr", "runProgramInGuest", "vm.tqx", "-x"}, "Error: Invalid argument: -x\n",
       false, 255},
      {{"-T", "halbr", "runProgramInGuest", "vm.tqx", "-noWait"},
       "Error: Missing guest program name\n", false, 255},
      {{"-T", "halbr", "runProgramInGuest", "vm.tqx", "p", "a\"b"},
       "Error: Invalid argument: a\"b\n", false, 255},
      {{"-T", "halbr", "runProgramInGuest", "vm.tqx", "p", std::string(16400, 'a')},
       "Error: Invalid argument: " + std::string(16400, 'a') + "\n", false, 255},
      {{"-T", "halbr", "runScriptInGuest", "vm.tqx", "sh"},
       "Error: Invalid command line parameters\n", false, 255},
      {{"-h", "somehost", "list"}, notSupported, false, 255},
      {{"-T", "dorrel1", "list"}, notSupported, false, 255},
      {{"-T", "brakk", "-p", "secret", "list"}, notSupported, false, 255},
   };
   for (const Row &row : rows) {
      std::string name;
      for (const std::string &a : row.args) {
         name += " " + a.substr(0, 40);
      }
      SCOPED_TRACE(name);
      Result r = Run(row.args);
      EXPECT_EQ(r.status, row.status);
      ASSERT_TRUE(StartsWith(r.out, row.outPrefix)) << r.out.substr(0, 300);
      if (row.usageFollows) {
         EXPECT_TRUE(StartsWith(r.out.substr(row.outPrefix.size()), kUsageStart));
      } else {
         EXPECT_EQ(r.out, row.outPrefix);
      }
      bool prompts = row.args.size() > 1 && row.args[0] == "-T" && row.args[1] == "brakk";
      EXPECT_EQ(r.err, prompts ? "Host user: " : "");
   }
}

TEST_F(Brennet, UsageText)
{
   Result r = Run({"-?"});
   ASSERT_EQ(r.status, 0);
   std::vector<std::string> lines;
   size_t start = 0;
   for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(r.out.substr(start, nl - start));
   }
   ASSERT_GT(lines.size(), 10u);
   EXPECT_EQ(lines[0], "");
   EXPECT_TRUE(StartsWith(lines[1], "brennet version 1.0.0 build-")) << lines[1];
   EXPECT_EQ(lines[3], "Usage: brennet [AUTHENTICATION-FLAGS] COMMAND [PARAMETERS]");
   auto has = [&](const std::string &line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
   };
   EXPECT_TRUE(has("   -T <hostType> (halbr|quessel||pavlen)"));
   EXPECT_TRUE(has("POWER COMMANDS           PARAMETERS           DESCRIPTION"));
   EXPECT_TRUE(has("Template VM COMMANDS     PARAMETERS           DESCRIPTION"));
   EXPECT_TRUE(has("start                    Path to tqx file     Start a VM or Team"));
   EXPECT_TRUE(has("                         [gui|nogui]"));
   EXPECT_TRUE(has(std::string("list") + std::string(42, ' ') + "List all running VMs"));
   EXPECT_TRUE(has("writeVariable            Path to tqx file     Write a variable in the VM "
                   "state"));
   EXPECT_TRUE(has("                         [runtimeConfig|guestEnv|guestVar]"));
   EXPECT_TRUE(has("downloadAurelVM          Path for new VM      Download Aurel VM"));
   EXPECT_TRUE(has("   brennet -T halbr start \"c:\\my VMs\\myVM.tqx\""));
   EXPECT_TRUE(has("Enabling Shared Folders with Halbren on a Windows host"));
   const std::string last =
      "\n\nEnabling Shared Folders with Halbren on a Windows host\n"
      "   brennet -T halbr enableSharedFolders \"c:\\my VMs\\myVM.tqx\"\n";
   ASSERT_GT(r.out.size(), last.size());
   EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
   EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("Examples:")), 1);
}

TEST_F(Brennet, FiftyListsInARow)
{
   /* Five runs at a time, each with its own output files. */
   for (int batch = 0; batch < 10; batch++) {
      pid_t pids[5];
      for (int k = 0; k < 5; k++) {
         pids[k] = Start({"-T", "halbr", "list"}, -1, std::to_string(k));
      }
      for (int k = 0; k < 5; k++) {
         Result r = Finish(pids[k], std::to_string(k));
         ASSERT_EQ(r.status, 0) << batch << "/" << k << ": " << r.err << r.out;
         ASSERT_EQ(r.err, "") << batch << "/" << k;
         ASSERT_EQ(r.out, "Total running VMs: 0\n") << batch << "/" << k;
      }
   }
}

// Forty runs at once all start: nothing they make at start-up (log files,
// the host services' files, locks) is shared between them.
TEST_F(Brennet, FortyListsAtOnce)
{
   std::vector<pid_t> pids;
   for (int k = 0; k < 40; k++) {
      pids.push_back(Start({"-T", "halbr", "list"}, -1, std::to_string(k)));
   }
   for (int k = 0; k < 40; k++) {
      Result r = Finish(pids[k], std::to_string(k));
      EXPECT_EQ(r.status, 0) << k << ": " << r.err << r.out;
      EXPECT_EQ(r.err, "") << k;
      EXPECT_EQ(r.out, "Total running VMs: 0\n") << k;
   }
}

// The secrets and the user given on the command line are gone from the
// process's argument list while the run waits at a prompt, and neither they
// nor what is typed at the prompt reach the log.  A run given every value
// never waits, so the look at its argument list would race its exit: one run
// leaves the user out and waits for it on a pipe, the other leaves the
// password out and waits for it on a terminal; each is looked at only once
// its prompt shows, which comes after the wipe.
TEST_F(Brennet, SecretsLeaveTheArgumentListAndTheLog)
{
   auto cmdlineOf = [](pid_t pid) {
      return testsupport::ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
   };
   auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };

   int in[2];
   ASSERT_EQ(pipe(in), 0);
   pid_t pid = Start({"-T", "brakk", "-p", "secret", "-gp", "guestsecret", "-vp", "vmsecret",
                      "list"},
                     in[0]);
   close(in[0]);
   for (auto until = deadline(); std::chrono::steady_clock::now() < until &&
                                 testsupport::ReadAll(Path("stderr")) != "Host user: ";) {
      usleep(1000);
   }
   EXPECT_EQ(testsupport::ReadAll(Path("stderr")), "Host user: ");
   std::string cmdline = cmdlineOf(pid);
   ASSERT_EQ(write(in[1], "hostuser\n", 9), 9);
   close(in[1]);
   Result r = Finish(pid);
   EXPECT_EQ(cmdline.find("secret"), std::string::npos);
   EXPECT_NE(cmdline.find("list"), std::string::npos);
   EXPECT_NE(cmdline.find(std::string("-p") + std::string(8, '\0') + "-gp"), std::string::npos);
   EXPECT_EQ(r.status, 255);
   std::string log = testsupport::ReadAll(LogPath(pid));
   EXPECT_NE(log, "");
   for (const char *secret : {"secret", "hostuser"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
   }

   int master = -1;
   Launch prompted(BRENNET_PATH, {"-T", "brakk", "-u", "hostuser", "list"}, *this);
   pid = forkpty(&master, nullptr, nullptr, nullptr);
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      prompted.Exec();
   }
   std::string seen;
   for (auto until = deadline(); std::chrono::steady_clock::now() < until &&
                                 seen.find("Host password: ") == std::string::npos;) {
      struct pollfd p = {master, POLLIN, 0};
      char buf[256];
      ssize_t n = 0;
      if (poll(&p, 1, 100) > 0 && (n = read(master, buf, sizeof buf)) > 0) {
         seen.append(buf, (size_t)n);
      }
   }
   EXPECT_NE(seen.find("Host password: "), std::string::npos) << seen;
   cmdline = cmdlineOf(pid);
   ASSERT_EQ(write(master, "secret\n", 7), 7);
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   close(master);
   EXPECT_EQ(cmdline.find("hostuser"), std::string::npos);
   EXPECT_NE(cmdline.find(std::string("-u") + std::string(10, '\0') + "list"),
             std::string::npos);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255);
   log = testsupport::ReadAll(LogPath(pid));
   EXPECT_NE(log, "");
   for (const char *secret : {"secret", "hostuser"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
   }
}

// Output that cannot be written fails the run, also one that would have
// succeeded.
TEST_F(Brennet, OutputThatCannotBeWrittenFailsTheRun)
{
   for (const char *command : {"-?", "list"}) {
      SCOPED_TRACE(command);
      Launch run(BRENNET_PATH, {"-T", "halbr", command}, *this);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         dup2(open("/dev/full", O_WRONLY), 1);
         run.Exec();
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
   }
}

// Without a terminal the password prompt reads its line from standard input
// as the user prompt does, so that a script can pipe both in.
TEST_F(Brennet, PromptsReadPipedLines)
{
   int in[2];
   ASSERT_EQ(pipe(in), 0);
   const char typed[] = "pipeduser\npipedpass\n";
   ASSERT_EQ(write(in[1], typed, sizeof typed - 1), (ssize_t)(sizeof typed - 1));
   close(in[1]);
   pid_t pid = Start({"-T", "server", "list"}, in[0]);
   close(in[0]);
   Result r = Finish(pid);
   EXPECT_EQ(r.err, "Host user: Host password: ");
   EXPECT_EQ(r.out, "Unable to connect to host.\nError: The operation is not supported\n");
   EXPECT_EQ(r.status, 255);
   std::string log = testsupport::ReadAll(LogPath(pid));
   EXPECT_NE(log, "");
   EXPECT_EQ(log.find("pipedpass"), std::string::npos);
}

// Over a terminal the password prompt turns echo off while it reads and
// back on afterwards.
TEST_F(Brennet, PasswordPromptTurnsEchoOff)
{
   int master = -1;
   Launch prompted(BRENNET_PATH, {"-T", "brakk", "-u", "someone", "list"}, *this);
   pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      prompted.Exec();
   }
   std::string seen;
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   bool echoWasOff = false;
   while (std::chrono::steady_clock::now() < deadline && !echoWasOff) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
         char buf[256];
         ssize_t n = read(master, buf, sizeof buf);
         if (n > 0) {
            seen.append(buf, (size_t)n);
         }
      }
      struct termios t;
      if (seen.find("Host password: ") != std::string::npos && tcgetattr(master, &t) == 0) {
         echoWasOff = (t.c_lflag & ECHO) == 0;
      }
   }
   EXPECT_TRUE(echoWasOff) << seen;
   ASSERT_EQ(write(master, "pw\n", 3), 3);
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   struct termios after;
   ASSERT_EQ(tcgetattr(master, &after), 0);
   EXPECT_NE(after.c_lflag & ECHO, 0u);
   close(master);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255);
}

// Running VMs come from the run directory: an entry is followed only when
// it belongs to the caller and its socket directory is private, and only a
// VM whose live socket answers is listed.
// Lays out a VM entry of the run directory as the VM process does: the
// entry's directory with its "configFile" link and "tqx-live-fd" socket, and
// the link to the directory named after the configuration.  The socket's
// descriptor (listening or not).  top: the test's directory, ending in "/".
struct RunEntry {
   std::string config;
   std::string dir;
   std::string link;
   int fd = -1;
};

RunEntry MakeRunEntry(const std::string &top, const std::string &name, bool listening)
{
   RunEntry e;
   e.config = top + "work/" + name + ".tqx";
   testsupport::WriteAll(e.config, "config.version = \"8\"\n");
   e.dir = top + "root/var/run/norvane/tqx-" + name;
   EXPECT_EQ(mkdir(e.dir.c_str(), 0700), 0);
   EXPECT_EQ(symlink(e.config.c_str(), (e.dir + "/configFile").c_str()), 0);
   char *link = CnxUnix_RunLinkName(e.config.c_str());
   EXPECT_NE(link, nullptr);
   e.link = top + "root/var/run/norvane/" + (link != nullptr ? link : "");
   free(link);
   EXPECT_EQ(symlink(e.dir.c_str(), e.link.c_str()), 0);
   e.fd = socket(AF_UNIX, SOCK_STREAM, 0);
   struct sockaddr_un addr {};
   addr.sun_family = AF_UNIX;
   std::string sock = e.dir + "/tqx-live-fd";
   EXPECT_LT(sock.size(), sizeof addr.sun_path);
   strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
   EXPECT_EQ(bind(e.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
   if (listening) {
      EXPECT_EQ(listen(e.fd, 8), 0);
   }
   return e;
}

std::string ListOutput(const std::vector<std::string> &configs)
{
   std::string want = "Total running VMs: " + std::to_string(configs.size()) + "\n";
   for (const std::string &c : configs) {
      want += c + "\n";
   }
   return want;
}

TEST_F(Brennet, ListFindsLiveVMsOnly)
{
   HostPath_SetRoot(Path("root").c_str());
   struct Vm {
      const char *name;
      bool listening;
      mode_t dirMode;
      bool listed;
   } vms[] = {
      {"live", true, 0700, true},
      {"stale", false, 0700, false},
      {"open", true, 0770, false},
   };
   std::vector<RunEntry> entries;
   std::vector<std::string> expected;
   for (const Vm &vm : vms) {
      RunEntry e = MakeRunEntry(Path(""), vm.name, vm.listening);
      chmod(e.dir.c_str(), vm.dirMode);
      if (vm.listed) {
         expected.push_back(e.config);
      }
      entries.push_back(e);
   }
   Result r = Run({"-T", "halbr", "list"});
   for (const RunEntry &e : entries) {
      close(e.fd);
   }
   HostPath_SetRoot(nullptr);
   EXPECT_EQ(r.out, ListOutput(expected));
   EXPECT_EQ(r.status, 0);
}

// An entry is followed only when its link belongs to the caller or root,
// its directory to the link's owner and its "configFile" link to the same
// owner: a live VM whose entry another user made or changed is not listed.
// Only root can give files away.
TEST_F(Brennet, ListFollowsNoEntryOfAnotherUser)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to give the entries another owner";
   }
   const uid_t stranger = 4242;
   HostPath_SetRoot(Path("root").c_str());
   enum Part { NONE, LINK, DIR, CONFIG_LINK, ALL };
   struct Vm {
      const char *name;
      Part givenAway;
      bool listed;
   } vms[] = {
      {"own", NONE, true},
      {"strangerLink", LINK, false},
      {"strangerDir", DIR, false},
      {"strangerConfigLink", CONFIG_LINK, false},
      {"strangerAll", ALL, false},
   };
   std::vector<RunEntry> entries;
   std::vector<std::string> expected;
   for (const Vm &vm : vms) {
      RunEntry e = MakeRunEntry(Path(""), vm.name, true);
      if (vm.givenAway == LINK || vm.givenAway == ALL) {
         ASSERT_EQ(lchown(e.link.c_str(), stranger, stranger), 0);
      }
      if (vm.givenAway == DIR || vm.givenAway == ALL) {
         ASSERT_EQ(chown(e.dir.c_str(), stranger, stranger), 0);
      }
      if (vm.givenAway == CONFIG_LINK || vm.givenAway == ALL) {
         ASSERT_EQ(lchown((e.dir + "/configFile").c_str(), stranger, stranger), 0);
      }
      if (vm.listed) {
         expected.push_back(e.config);
      }
      entries.push_back(e);
   }
   Result r = Run({"-T", "halbr", "list"});
   for (const RunEntry &e : entries) {
      close(e.fd);
   }
   HostPath_SetRoot(nullptr);
   EXPECT_EQ(r.out, ListOutput(expected));
   EXPECT_EQ(r.status, 0);
}

} // namespace
