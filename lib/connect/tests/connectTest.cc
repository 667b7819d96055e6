/*
 * Local connections against the Python peer (tests/vmpeer.py), which
 * follows the layout and wire of connect.h on its own: our client against
 * its VM process, its client against our serving side.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connect/connect.h"
#include "testsupport/testFiles.h"
#include "system/hostPath.h"
#include "preferences/preference.h"
#include "ssl/tests/sslTestUtil.h"

namespace {

class ConnectTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      signal(SIGPIPE, SIG_IGN);
      root_ = dir_ + Below();
      if (root_ != dir_) {
         ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
      }
      HostPath_SetRoot(root_.c_str());
      Preference_InitNoUserFiles();
      Preference_SetNonPersistent(CNX_CONNECT_LOCAL_TIMEOUT_KEY "=5000", true);
      for (const char *d : {"/var", "/var/run", "/var/run/norvane", "/vm"}) {
         ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0);
      }
      run_ = root_ + "/var/run/norvane";
      config_ = root_ + "/vm/a.tqx";
      filetest::WriteAll(config_, "config.version = \"8\"\n");
   }

   void TearDown() override
   {
      Cnx_RemoveSocketDirectory();
      if (peer_.pid > 0) {
         ssltest::Finish(peer_, true);
      }
      Preference_Exit();
      HostPath_SetRoot(nullptr);
      filetest::TempDirTest::TearDown();
   }

   void Peer(const std::vector<std::string> &args)
   {
      std::vector<std::string> argv = {"python3", std::string(NORVANE_TEST_DATA) + "/vmpeer.py"};
      argv.insert(argv.end(), args.begin(), args.end());
      peer_ = ssltest::Spawn(argv);
      ASSERT_GT(peer_.pid, 0);
   }

   void Serve(const std::string &name, const std::string &answer)
   {
      Peer({"serve", run_, config_, name, answer});
      ASSERT_EQ(ssltest::ReadUntil(peer_.out, "\n"), "ready\n");
   }

   std::string LinkPath()
   {
      return run_ + "/" + filetest::Take(CnxUnix_RunLinkName(config_.c_str()));
   }

   /* The host root below the test's directory: "" puts it there. */
   virtual std::string Below() const { return ""; }

   /* The entries of the run directory that are socket directories. */
   std::vector<std::string> SocketDirectories()
   {
      std::vector<std::string> out;
      for (const std::string &name : filetest::List(run_)) {
         if (name.compare(0, 4, "tqx-") == 0) {
            out.push_back(run_ + "/" + name);
         }
      }
      return out;
   }

   std::string root_, run_, config_;
   ssltest::Child peer_;
};

TEST_F(ConnectTest, ConnectLocalHandsOverOneEndOfAFreshPair)
{
   Serve("tqx-zestro-fd", "pid");
   SSLSock *sock = nullptr;
   MsgList *msgs = nullptr;
   ASSERT_EQ(CnxUtil_ConnectLocal(config_.c_str(), "tqx-zestro", &sock, &msgs), CNX_SUCCESS);
   EXPECT_EQ(msgs, nullptr);
   ASSERT_NE(sock, nullptr);
   EXPECT_EQ(ssltest::ReadUntil(peer_.out, "\n"), "word=local fds=1\n");
   int fd = SSL_GetFd(sock);
   ASSERT_EQ(write(fd, "ping", 4), 4);
   struct pollfd p = {fd, POLLIN, 0};
   ASSERT_EQ(poll(&p, 1, 10000), 1);
   char buf[4];
   ASSERT_EQ(read(fd, buf, 4), 4);
   EXPECT_EQ(std::string(buf, 4), "pong");
   SSL_Shutdown(sock);
}

struct AnswerCase {
   const char *name;
   const char *answer;
   int result;        // >= 0: a descriptor
   int error;         // errno for -1
};

void PrintTo(const AnswerCase &k, std::ostream *os)
{
   *os << k.name;
}

class ConnectAnswerTest : public ConnectTest, public ::testing::WithParamInterface<AnswerCase> {
};

TEST_P(ConnectAnswerTest, TakesOnlyTheListenersPid)
{
   const AnswerCase &k = GetParam();
   Serve("testAutomation-fd", k.answer);
   errno = 0;
   int fd = CnxUnixConnectToSocket(config_.c_str(), "testAutomation-fd", 300);
   if (k.result >= 0) {
      ASSERT_GE(fd, 0);
      EXPECT_EQ(CnxUnix_PassFD(fd, fd, "local"), 0);
      EXPECT_NE(ssltest::ReadUntil(peer_.out, "\n").find("word=local fds=1"), std::string::npos);
      close(fd);
      return;
   }
   EXPECT_EQ(fd, k.result);
   if (k.result == -1) {
      EXPECT_EQ(errno, k.error);
   }
}

INSTANTIATE_TEST_SUITE_P(Answers, ConnectAnswerTest,
                         ::testing::Values(AnswerCase{"Pid", "pid", 0, 0},
                                           AnswerCase{"None", "none", -2, 0},
                                           AnswerCase{"WrongPid", "wrong", -1, EPERM}),
                         [](const ::testing::TestParamInfo<AnswerCase> &i) {
                            return i.param.name;
                         });

TEST_F(ConnectTest, MissingVmGivesMinusOneWithErrno)
{
   errno = 0;
   EXPECT_EQ(CnxUnixConnectToSocket(config_.c_str(), "testAutomation-fd", 100), -1);
   EXPECT_EQ(errno, ENOENT);
   errno = 0;
   EXPECT_EQ(CnxUnix_Connect((dir_ + "/vm/none.tqx").c_str(), "tqx-live-fd"), -1);
   EXPECT_EQ(errno, ENOENT);
   /* With no run directory at all, a path that cannot resolve keeps its own error. */
   errno = 0;
   EXPECT_EQ(CnxUnix_Connect((config_ + "/x.tqx").c_str(), "tqx-live-fd"), -1);
   EXPECT_EQ(errno, ENOTDIR);
   SSLSock *sock = nullptr;
   MsgList *msgs = nullptr;
   EXPECT_EQ(CnxUtil_ConnectLocal(config_.c_str(), "tqx-vmdb", &sock, &msgs), CNX_ERROR);
   EXPECT_EQ(sock, nullptr);
   ASSERT_TRUE(MsgList_Present(msgs));
   EXPECT_STREQ(MsgList_GetMsgID(msgs), "msg.cnx.local.connect");
   MsgList_Free(msgs);
}

TEST_F(ConnectTest, ConnectLocalWaitsForAStartingVmsSocket)
{
   Preference_SetNonPersistent(CNX_CONNECT_LOCAL_TIMEOUT_KEY "=300", true);
   std::string dir = run_ + "/tqx-starting";
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   ASSERT_EQ(symlink(dir.c_str(), LinkPath().c_str()), 0);
   SSLSock *sock = nullptr;
   MsgList *msgs = nullptr;
   EXPECT_EQ(CnxUtil_ConnectLocal(config_.c_str(), "tqx-zestro", &sock, &msgs), CNX_ERROR);
   ASSERT_TRUE(MsgList_Present(msgs));
   EXPECT_NE(filetest::Take(MsgList_ToString(msgs)).find("No such file"), std::string::npos);
   MsgList_Free(msgs);
}

struct RunDirectoryCase {
   const char *name;
   /* "dir:", "file:", "link:" (to our VM's socket directory) or "vm:" (a VM
    * running with its own socket directory) and a name; "<ours>" and
    * "<other>" name our VM's link and another VM's. */
   std::vector<std::string> entries;
   bool found;   // our VM's socket directory is the answer
};

void PrintTo(const RunDirectoryCase &k, std::ostream *os)
{
   *os << k.name;
}

class ConnectRunDirectoryTest : public ConnectTest,
                                public ::testing::WithParamInterface<RunDirectoryCase> {
};

/* Whatever else the run directory holds, only our VM's own link leads anywhere. */
TEST_P(ConnectRunDirectoryTest, OnlyOurLinkIsFollowed)
{
   std::string other = dir_ + "/vm/b.tqx";
   filetest::WriteAll(other, "config.version = \"8\"\n");
   std::string ours = filetest::Take(CnxUnix_RunLinkName(config_.c_str()));
   std::string theirs = filetest::Take(CnxUnix_RunLinkName(other.c_str()));
   /* Our socket directory as our VM process makes it. */
   std::string target = run_ + "/tqx-ours";
   ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
   ASSERT_EQ(symlink(filetest::Take(realpath(config_.c_str(), nullptr)).c_str(),
                     (target + "/" CNX_CONFIG_FILE_LINK).c_str()),
             0);
   for (std::string entry : GetParam().entries) {
      std::string kind = entry.substr(0, entry.find(':'));
      std::string name = entry.substr(kind.size() + 1);
      name = name == "<ours>" ? ours : name == "<other>" ? theirs : name;
      std::string path = run_ + "/" + name;
      if (kind == "dir") {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      } else if (kind == "file") {
         filetest::WriteAll(path, "");
      } else if (kind == "link") {
         ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
      } else {
         std::string theirDir = run_ + "/tqx-other";
         ASSERT_EQ(mkdir(theirDir.c_str(), 0700), 0);
         ASSERT_EQ(symlink(filetest::Take(realpath(other.c_str(), nullptr)).c_str(),
                           (theirDir + "/" CNX_CONFIG_FILE_LINK).c_str()),
                   0);
         ASSERT_EQ(symlink(theirDir.c_str(), path.c_str()), 0);
      }
   }
   errno = 0;
   char *found = CnxUnix_SocketDirectory(config_.c_str());
   if (GetParam().found) {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(filetest::Take(found), target);
   } else {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(errno, ENOENT);
   }
   /* A path that does not resolve keeps its own error whatever the directory holds. */
   errno = 0;
   EXPECT_EQ(CnxUnix_SocketDirectory((config_ + "/x.tqx").c_str()), nullptr);
   EXPECT_EQ(errno, ENOTDIR);
}

INSTANTIATE_TEST_SUITE_P(
   Contents, ConnectRunDirectoryTest,
   ::testing::Values(
      RunDirectoryCase{"Empty", {}, false},
      RunDirectoryCase{"SocketDirectoriesAndOtherNames",
                       {"dir:tqx-a1b2c3", "file:notes", "link:hop",
                        "link:" + std::string(64, 'A'), "link:" + std::string(63, 'a'),
                        "link:" + std::string(65, 'a')},
                       false},
      RunDirectoryCase{"AnotherVmRunning", {"vm:<other>"}, false},
      RunDirectoryCase{"AnotherVmsNameLeadingToOurDirectory", {"link:<other>"}, false},
      RunDirectoryCase{"OurLink", {"link:<ours>"}, true},
      RunDirectoryCase{"OurLinkBesideAnotherVm", {"vm:<other>", "file:notes", "link:<ours>"},
                       true}),
   [](const ::testing::TestParamInfo<RunDirectoryCase> &i) { return i.param.name; });

struct LayoutCase {
   const char *name;
   const char *kind;   // what the run-directory entry is
};

void PrintTo(const LayoutCase &k, std::ostream *os)
{
   *os << k.name;
}

class ConnectLayoutTest : public ConnectTest, public ::testing::WithParamInterface<LayoutCase> {
};

TEST_P(ConnectLayoutTest, FollowsLinksOnlyToPrivateDirectories)
{
   std::string kind = GetParam().kind;
   std::string dir = run_ + "/tqx-target";
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   std::string link = LinkPath();
   if (kind == "open") {
      ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
      ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
   } else if (kind == "file") {
      filetest::WriteAll(link, dir);
   } else if (kind == "chain") {
      ASSERT_EQ(symlink(dir.c_str(), (run_ + "/hop").c_str()), 0);
      ASSERT_EQ(symlink((run_ + "/hop").c_str(), link.c_str()), 0);
   } else {
      ASSERT_EQ(symlink("tqx-target", link.c_str()), 0);
   }
   errno = 0;
   EXPECT_EQ(CnxUnix_SocketDirectory(config_.c_str()), nullptr);
   EXPECT_EQ(errno, EPERM);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ConnectLayoutTest,
                         ::testing::Values(LayoutCase{"WritableByOthers", "open"},
                                           LayoutCase{"NotALink", "file"},
                                           LayoutCase{"LinkToLink", "chain"},
                                           LayoutCase{"RelativeLink", "relative"}),
                         [](const ::testing::TestParamInfo<LayoutCase> &i) {
                            return i.param.name;
                         });

TEST_F(ConnectTest, ServingSideAnswersAPythonClient)
{
   ASSERT_TRUE(Cnx_CreateSocketDirectory(config_.c_str()));
   std::string dir = Cnx_GetSocketDirectory();
   EXPECT_EQ(filetest::ModeOf(dir) & 07777, 0700u);
   char *cfgLink = nullptr;
   ASSERT_TRUE(CnxUnixConfigFilePath(dir.c_str(), &cfgLink));
   EXPECT_EQ(filetest::Take(cfgLink), dir + "/configFile");
   EXPECT_EQ(filetest::Take(CnxUnix_SocketDirectory(config_.c_str())), dir);

   CnxListener listener;
   ASSERT_TRUE(Cnx_PrepareToListen("tqx-live", &listener));
   EXPECT_EQ(filetest::ModeOf(dir + "/tqx-live-fd") & 07777, 0600u);
   Peer({"client", run_, config_, "tqx-live-fd"});
   EXPECT_EQ(ssltest::ReadUntil(peer_.out, "\n"), "config=" + config_ + "\n");
   struct pollfd p = {Cnx_GetListenerFd(&listener, false), POLLIN, 0};
   ASSERT_EQ(poll(&p, 1, 10000), 1);
   CnxConnection *cnx = Cnx_NewConnection();
   ASSERT_TRUE(Cnx_Accept(&listener, cnx));
   EXPECT_FALSE(Cnx_GetUseSSL(cnx));
   EXPECT_EQ(ssltest::ReadUntil(peer_.out, "\n"), "pid=" + std::to_string(getpid()) + "\n");
   int fd = Cnx_GetFd(cnx, true);
   EXPECT_GE(fd, 0);
   EXPECT_EQ(Cnx_GetFd(cnx, false), -1);
   close(fd);
   Cnx_FreeConnection(cnx);

   CnxUnlinkFdSocket("tqx-live");
   EXPECT_FALSE(filetest::Exists(dir + "/tqx-live-fd"));
   Cnx_CloseListener(&listener);
   Cnx_RemoveSocketDirectory();
   EXPECT_TRUE(filetest::List(run_).empty());
}

TEST_F(ConnectTest, OurServingSideTakesTheConnectionOurClientHandsOver)
{
   ASSERT_TRUE(Cnx_CreateSocketDirectory(config_.c_str()));
   CnxListener listener;
   ASSERT_TRUE(Cnx_PrepareToListen("tqx-zestro", &listener));
   std::string word;
   std::thread vm([&] {
      struct pollfd p = {listener.fd, POLLIN, 0};
      CnxConnection *cnx = Cnx_NewConnection();
      if (poll(&p, 1, 10000) == 1 && Cnx_Accept(&listener, cnx)) {
         char w[CNX_TYPE_WORD_MAX + 1];
         int passed = -1;
         int fd = Cnx_GetFd(cnx, false);
         if (CnxUnix_RecvFD(fd, 10000, w, sizeof w, &passed) == 0) {
            word = w;
            (void)!write(passed, "hello", 5);
            close(passed);
         }
      }
      Cnx_FreeConnection(cnx);
   });
   SSLSock *sock = nullptr;
   MsgList *msgs = nullptr;
   int rc = CnxUtil_ConnectLocal(config_.c_str(), "tqx-zestro", &sock, &msgs);
   vm.join();
   ASSERT_EQ(rc, CNX_SUCCESS) << filetest::Take(MsgList_ToString(msgs));
   EXPECT_EQ(word, "local");
   struct pollfd p = {SSL_GetFd(sock), POLLIN, 0};
   ASSERT_EQ(poll(&p, 1, 10000), 1);
   char buf[5];
   ASSERT_EQ(read(SSL_GetFd(sock), buf, 5), 5);
   EXPECT_EQ(std::string(buf, 5), "hello");
   SSL_Shutdown(sock);
   Cnx_CloseListener(&listener);
}

TEST_F(ConnectTest, PrepareToListenReplacesOnlyStaleSockets)
{
   ASSERT_TRUE(Cnx_CreateSocketDirectory(config_.c_str()));
   std::string dir = Cnx_GetSocketDirectory();
   filetest::WriteAll(dir + "/busy-fd", "keep");
   CnxListener listener;
   errno = 0;
   EXPECT_FALSE(Cnx_PrepareToListen("busy", &listener));
   EXPECT_EQ(errno, EEXIST);
   EXPECT_EQ(filetest::ReadAll(dir + "/busy-fd"), "keep");

   int stale = socket(AF_UNIX, SOCK_STREAM, 0);
   struct sockaddr_un a = {};
   a.sun_family = AF_UNIX;
   strcpy(a.sun_path, (dir + "/old-fd").c_str());
   ASSERT_EQ(bind(stale, (struct sockaddr *)&a, sizeof a), 0);
   close(stale);
   ASSERT_TRUE(Cnx_PrepareToListen("old", &listener));
   int fd = Cnx_GetListenerFd(&listener, true);
   EXPECT_EQ(Cnx_GetListenerFd(&listener, false), -1);
   close(fd);
   Cnx_CloseListener(&listener);
   unlink((dir + "/busy-fd").c_str());
}

TEST_F(ConnectTest, PassFDCarriesTheSameFileCloseOnExec)
{
   int pair[2];
   ASSERT_TRUE(CnxSocketPair(pair));
   filetest::WriteAll(Path("f"), "x");
   int file = open(Path("f").c_str(), O_RDONLY | O_CLOEXEC);
   struct stat want, got;
   ASSERT_EQ(fstat(file, &want), 0);
   EXPECT_EQ(CnxUnix_PassFD(pair[0], file, ""), -1);
   EXPECT_EQ(CnxUnix_PassFD(pair[0], file, "two words"), -1);
   ASSERT_EQ(CnxUnix_PassFD(pair[0], file, "local"), 0);
   char word[CNX_TYPE_WORD_MAX + 1];
   int fd = -1;
   ASSERT_EQ(CnxUnix_RecvFD(pair[1], 1000, word, sizeof word, &fd), 0);
   EXPECT_STREQ(word, "local");
   ASSERT_EQ(fstat(fd, &got), 0);
   EXPECT_EQ(got.st_ino, want.st_ino);
   EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
   close(fd);

   ASSERT_EQ(write(pair[0], "\005local", 6), 6);   // the word without a descriptor
   errno = 0;
   EXPECT_EQ(CnxUnix_RecvFD(pair[1], 1000, word, sizeof word, &fd), -1);
   EXPECT_EQ(errno, EBADMSG);
   close(file);
   close(pair[0]);
   close(pair[1]);
}

TEST(CnxWire, PidAndPassBytes)
{
   uint8_t b[4];
   CnxMsg_FormatPid(0x01020304, b);
   EXPECT_EQ(std::string((char *)b, 4), std::string("\x04\x03\x02\x01", 4));
   uint32_t pid = 0;
   EXPECT_TRUE(CnxMsg_ParsePid(b, 4, &pid));
   EXPECT_EQ(pid, 0x01020304u);
   EXPECT_FALSE(CnxMsg_ParsePid(b, 3, &pid));
   const uint8_t zero[4] = {0, 0, 0, 0};
   EXPECT_FALSE(CnxMsg_ParsePid(zero, 4, &pid));

   uint8_t m[1 + CNX_TYPE_WORD_MAX];
   ASSERT_EQ(CnxMsg_FormatPass("local", m, sizeof m), 6u);
   EXPECT_EQ(std::string((char *)m, 6), "\005local");
   char word[8];
   EXPECT_EQ(CnxMsg_ParsePass(m, 3, word, sizeof word), 0);
   EXPECT_EQ(CnxMsg_ParsePass(m, 6, word, sizeof word), 6);
   EXPECT_STREQ(word, "local");
   EXPECT_EQ(CnxMsg_ParsePass(m, 6, word, 5), -1);
   const uint8_t bad[] = {0x00};
   EXPECT_EQ(CnxMsg_ParsePass(bad, 1, word, sizeof word), -1);
}

} // namespace

namespace {

/* A host root of over 200 characters: no socket path under it fits an address. */
class ConnectLongRootTest : public ConnectTest {
protected:
   std::string Below() const override
   {
      return "/" + std::string(60, 'r') + "-" + std::string(60, 'o') + "-" +
             std::string(60, 'o') + "-" + std::string(30, 't');
   }
};

/* The VM process's listeners, each taking a connection that checks its pid. */
TEST_F(ConnectLongRootTest, EveryKindOfListenerServesThroughItsFolder)
{
   ASSERT_GT(root_.size(), 200u);
   ASSERT_TRUE(Cnx_CreateSocketDirectory(config_.c_str()));
   std::string dir = Cnx_GetSocketDirectory();
   EXPECT_EQ(filetest::ModeOf(dir) & 07777, 0700u);
   for (const char *name : {"tqx-live", "tqx-zestro", "tqx-vmdb", "testAutomation"}) {
      SCOPED_TRACE(name);
      CnxListener listener;
      ASSERT_TRUE(Cnx_PrepareToListen(name, &listener)) << Cnx_ErrorText(errno);
      std::string socketName = std::string(name) + CNX_SOCKET_SUFFIX;
      std::string path = dir + "/" + socketName;
      EXPECT_GT(path.size(), 107u);
      EXPECT_STREQ(listener.path, path.c_str());
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      bool accepted = false;
      std::thread vm([&] {
         struct pollfd p = {listener.fd, POLLIN, 0};
         CnxConnection *cnx = Cnx_NewConnection();
         accepted = poll(&p, 1, 10000) == 1 && Cnx_Accept(&listener, cnx);
         Cnx_FreeConnection(cnx);
      });
      int fd = CnxUnixConnectToSocket(config_.c_str(), socketName.c_str(), 10000);
      vm.join();
      EXPECT_GE(fd, 0) << strerror(errno);
      EXPECT_TRUE(accepted);
      close(fd);
      Cnx_CloseListener(&listener);
   }
   /* A client of its own, finding the socket through the links. */
   CnxListener listener;
   ASSERT_TRUE(Cnx_PrepareToListen("tqx-live", &listener));
   Peer({"client", run_, config_, "tqx-live-fd"});
   EXPECT_EQ(ssltest::ReadUntil(peer_.out, "\n"), "config=" + config_ + "\n");
   struct pollfd p = {listener.fd, POLLIN, 0};
   ASSERT_EQ(poll(&p, 1, 10000), 1);
   CnxConnection *cnx = Cnx_NewConnection();
   EXPECT_TRUE(Cnx_Accept(&listener, cnx));
   EXPECT_EQ(ssltest::ReadUntil(peer_.out, "\n"), "pid=" + std::to_string(getpid()) + "\n");
   Cnx_FreeConnection(cnx);
   Cnx_CloseListener(&listener);
   Cnx_RemoveSocketDirectory();
   EXPECT_TRUE(filetest::List(run_).empty());
}

TEST_F(ConnectLongRootTest, ConnectLocalReachesAVmProcessOfItsOwn)
{
   Serve("tqx-zestro-fd", "pid");
   SSLSock *sock = nullptr;
   MsgList *msgs = nullptr;
   ASSERT_EQ(CnxUtil_ConnectLocal(config_.c_str(), "tqx-zestro", &sock, &msgs), CNX_SUCCESS)
      << filetest::Take(MsgList_ToString(msgs));
   EXPECT_EQ(ssltest::ReadUntil(peer_.out, "\n"), "word=local fds=1\n");
   SSL_Shutdown(sock);
}

/* A name no address holds, even through the folder's handle. */
TEST_F(ConnectTest, AnAddressThatCannotBeMadeNamesThePathItsLengthAndTheLimit)
{
   ASSERT_TRUE(Cnx_CreateSocketDirectory(config_.c_str()));
   std::string name(100, 'n');
   std::string path = std::string(Cnx_GetSocketDirectory()) + "/" + name + "-fd";
   CnxListener listener;
   errno = 0;
   EXPECT_FALSE(Cnx_PrepareToListen(name.c_str(), &listener));
   EXPECT_EQ(errno, ENAMETOOLONG);
   std::string text = Cnx_ErrorText(ENAMETOOLONG);
   EXPECT_NE(text.find("\"" + path + "\" is " + std::to_string(path.size()) + " bytes long"),
             std::string::npos)
      << text;
   EXPECT_NE(text.find("at most 107"), std::string::npos) << text;
   EXPECT_FALSE(filetest::Exists(path));

   SSLSock *sock = nullptr;
   MsgList *msgs = nullptr;
   EXPECT_EQ(CnxUtil_ConnectLocal(config_.c_str(), name.c_str(), &sock, &msgs), CNX_ERROR);
   std::string said = filetest::Take(MsgList_ToString(msgs));
   MsgList_Free(msgs);
   EXPECT_NE(said.find(path), std::string::npos) << said;
   EXPECT_NE(said.find("at most 107"), std::string::npos) << said;
   EXPECT_EQ(std::string(Cnx_ErrorText(ENOENT)), strerror(ENOENT));
}

struct EndedCase {
   const char *name;
   const char *left;   // what the earlier process left: see EndedFolder
   bool removed;       // a new start removes its folder
};

void PrintTo(const EndedCase &k, std::ostream *os)
{
   *os << k.name;
}

class ConnectEndedTest : public ConnectTest, public ::testing::WithParamInterface<EndedCase> {
protected:
   /* The folder an earlier process of our VM left, linked from our link:
    * "ended" (a dead socket, no lock), "locked" (its lock still held),
    * "listening" (a live listener), "other" (its "configFile" names
    * another VM) or "open" (others may enter it). */
   std::string EndedFolder(const std::string &left)
   {
      if (left == "ended" || left == "locked") {
         std::vector<std::string> args = {"ended", run_, config_, "tqx-live-fd"};
         if (left == "locked") {
            args.push_back("locked");
         }
         Peer(args);
         std::string ready = ssltest::ReadUntil(peer_.out, "\n");
         EXPECT_EQ(ready.compare(0, 6, "ready "), 0) << ready;
         if (left == "ended") {
            ssltest::Finish(peer_);
         }
         return ready.substr(6, ready.size() - 7);
      }
      if (left == "listening") {
         Serve("tqx-live-fd", "none");
         return SocketDirectories().at(0);
      }
      std::string dir = run_ + "/tqx-hand01";
      EXPECT_EQ(mkdir(dir.c_str(), left == "open" ? 0755 : 0700), 0);
      chmod(dir.c_str(), left == "open" ? 0755 : 0700);
      std::string named = left == "other" ? root_ + "/vm/b.tqx" : config_;
      filetest::WriteAll(named, "config.version = \"8\"\n");
      EXPECT_EQ(symlink(filetest::Take(realpath(named.c_str(), nullptr)).c_str(),
                        (dir + "/" CNX_CONFIG_FILE_LINK).c_str()),
                0);
      EXPECT_EQ(symlink(dir.c_str(), LinkPath().c_str()), 0);
      return dir;
   }
};

TEST_P(ConnectEndedTest, AStartRemovesOnlyTheFolderOfAnEndedProcess)
{
   std::string old = EndedFolder(GetParam().left);
   ASSERT_TRUE(filetest::Exists(old + "/" CNX_CONFIG_FILE_LINK));
   ASSERT_TRUE(Cnx_CreateSocketDirectory(config_.c_str()));
   std::string dir = Cnx_GetSocketDirectory();
   EXPECT_EQ(filetest::Take(CnxUnix_SocketDirectory(config_.c_str())), dir);
   EXPECT_EQ(filetest::Exists(old), !GetParam().removed);
   std::vector<std::string> left = SocketDirectories();
   EXPECT_EQ(left.size(), GetParam().removed ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Left, ConnectEndedTest,
                         ::testing::Values(EndedCase{"Ended", "ended", true},
                                           EndedCase{"LockHeld", "locked", false},
                                           EndedCase{"Listening", "listening", false},
                                           EndedCase{"AnotherVms", "other", false},
                                           EndedCase{"OpenToOthers", "open", false}),
                         [](const ::testing::TestParamInfo<EndedCase> &i) {
                            return i.param.name;
                         });

/* What a deletion removes: an ended process's link and folder, never a live one's. */
TEST_F(ConnectLongRootTest, RemovingTheEndedDirectoryKeepsALiveOne)
{
   ASSERT_TRUE(Cnx_CreateSocketDirectory(config_.c_str()));
   CnxListener listener;
   ASSERT_TRUE(Cnx_PrepareToListen("tqx-live", &listener));
   EXPECT_FALSE(Cnx_RemoveEndedSocketDirectory(config_.c_str()));
   EXPECT_EQ(filetest::List(run_).size(), 2u);
   Cnx_CloseListener(&listener);
   Cnx_RemoveSocketDirectory();
   EXPECT_TRUE(Cnx_RemoveEndedSocketDirectory(config_.c_str()));

   Peer({"ended", run_, config_, "tqx-live-fd"});
   EXPECT_EQ(ssltest::ReadUntil(peer_.out, "\n").compare(0, 6, "ready "), 0);
   ssltest::Finish(peer_);
   EXPECT_EQ(filetest::List(run_).size(), 2u);
   EXPECT_TRUE(Cnx_RemoveEndedSocketDirectory(config_.c_str()));
   EXPECT_TRUE(filetest::List(run_).empty());
}

} // namespace
