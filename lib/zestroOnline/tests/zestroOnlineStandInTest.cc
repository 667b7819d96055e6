/*
 * tolvik against the stand-in VM process serving requests through its
 * dispatcher: the online ConfigParams and Chipset commands change the VM's
 * configuration as the offline model would, and the online query prints it
 * in every output format.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "connect/connect.h"
#include "ssl/ssl.h"
#include "text/msgList.h"
#include "testsupport/testFiles.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/tests/zestroOnlineTestUtil.h"
#include "zestroTransport/tests/zestroTransportTestUtil.h"

namespace {

// These tests run tolvik commands and raw socket clients against a live VM process, and check exit
// status, output, the configuration file and liveness. Each test calls StartVm first: it writes
// the VM's configuration, starts the process, waits for OnStarted to fill a Started, lets the
// starting handle go and keeps the process's pid. What follows therefore comes from new clients
// which find the VM by its path alone. TearDown ends the process through that pid while the test's
// environment still stands.
struct Started {
   int calls = 0;
   bool failed = false;
   std::string text;
};

// Everything the test needs is copied out of result here, as it is read only after this callback
// has returned. calls is what StartVm waits on.
void OnStarted(void *data, const ZestroResult *result)
{
   auto *s = static_cast<Started *>(data);
   s->calls++;
   s->failed = result->m_status == ZESTRO_STATUS_ERROR;
   s->text = tqxtest::Rendered(result);
}

using onlinetest::Tolvik;

class StandInTest : public tqxtest::TransportTest {
protected:
   // The libdir written here names the build tree, and a start looks for the VM binary under it.
   // The settings are found through HOSTPATH_ENV, so a test sees its own directory.
   void SetUp() override
   {
      tqxtest::TransportTest::SetUp();
      setenv(HOSTPATH_ENV, dir_.c_str(), 1);
      // mkdir makes one level at a time, so etc has to come before etc/norvane.
      mkdir((dir_ + "/etc").c_str(), 0755);
      mkdir((dir_ + "/etc/norvane").c_str(), 0755);
      filetest::WriteAll(dir_ + "/etc/norvane/config",
                         std::string("libdir = \"") + NORVANE_BINARY_ROOT + "\"\n");
   }

   void TearDown() override
   {
      // pid_ is -1 until StartVm has read the record, and kill with -1 would signal every process
      // the user may signal, so the sign is tested first. Signal 0 sends nothing and only asks
      // whether the process is there.
      if (pid_ > 0 && kill(pid_, 0) == 0) {
         kill(pid_, SIGTERM);
         // The process is given time to go while HOSTPATH_ENV is still set.
         RunUntil([&] { return !ZestroOnline_IsTqxAlive(vm_.c_str()); });
      }
      unsetenv(HOSTPATH_ENV);
      tqxtest::TransportTest::TearDown();
   }

   /* Starts the stand-in of a new VM and waits until it can be attached. */
   void StartVm()
   {
      vm_ = MakeVm("online", "");
      // This replaces what MakeVm wrote. The memsize of 1024 matters to the tests, which later
      // look for 4096 as the sign of a change.
      filetest::WriteAll(vm_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                              "virtualHW.version = \"19\"\nmemsize = \"1024\"\n"
                              "displayName = \"online vm\"\n");
      ZestroOffline *offline = ZestroOffline_New();
      ASSERT_TRUE(ZestroOffline_Init(offline, nullptr, nullptr, vm_.c_str(), false, nullptr,
                                     nullptr, nullptr));
      ZestroOnline *online = ZestroOnline_New(nullptr, offline);
      // started lives on this stack frame and is passed by address, so the wait for its call comes
      // before anything else.
      Started started;
      ZestroOnline_StartAndConnect(online, OnStarted, &started, nullptr, true, true, nullptr);
      ASSERT_TRUE(RunUntil([&] { return started.calls == 1; }));
      ASSERT_FALSE(started.failed) << started.text;
      ASSERT_TRUE(RunUntil([&] { return ZestroOnline_IsTqxAlive(vm_.c_str()); }));
      /* The starting client leaves; the VM process stays. */
      ZestroOnline_Disconnect(online);
      // The state is awaited before the release, so the handle is already offline when its
      // reference is given up.
      ASSERT_TRUE(RunUntil([&] {
         return ZestroOnline_GetConnectionState(online) == ZESTRO_ONLINE_STATE_OFFLINE;
      }));
      ZestroOnline_Release(online);
      ZestroOffline_Release(offline);
      std::string dir = vm_.substr(0, vm_.rfind('/'));
      std::string record = filetest::ReadAll(dir + "/norvane-tqx.record");
      size_t at = record.find("\"pid\": ");
      ASSERT_NE(at, std::string::npos);
      // The searched text is 7 characters long, so at + 7 is the first digit. For "pid": 4321, the
      // conversion reads 4321 and stops at the comma.
      pid_ = (pid_t)atol(record.c_str() + at + 7);
   }

   std::string vm_;
   pid_t pid_ = -1;
};

TEST_F(StandInTest, OnlineCommandsChangeTheRunningVmsConfiguration)
{
   StartVm();
   auto [set, setStatus] = Tolvik("'" + vm_ + "' ConfigParams SetEntry answer 42");
   EXPECT_EQ(setStatus, 0) << set;
   // The file is read with no wait in between: the change must be on disk by the time the command
   // has exited.
   EXPECT_NE(filetest::ReadAll(vm_).find("answer = \"42\""), std::string::npos);
   EXPECT_TRUE(ZestroOnline_IsTqxAlive(vm_.c_str()))
      << filetest::ReadAll("/proc/" + std::to_string(pid_) + "/status");

   // The formats write keys and values differently, so only the bare words are looked for: the
   // entry just set, its value and the display name from StartVm.
   for (const char *format : {"yaml", "toml", "json"}) {
      auto [out, status] = Tolvik("'" + vm_ + "' ConfigParams query -f " + format, true);
      EXPECT_EQ(status, 0) << out;
      EXPECT_NE(out.find("answer"), std::string::npos) << format << ": " << out;
      EXPECT_NE(out.find("online vm"), std::string::npos) << format << ": " << out;
      EXPECT_NE(out.find("42"), std::string::npos) << format << ": " << out;
   }

   // The whole file is kept for comparison, so a refused size may not alter even an unrelated
   // line. 1023 is refused with status 255, then 4096 is accepted.
   std::string before = filetest::ReadAll(vm_);
   auto [odd, oddStatus] = Tolvik("'" + vm_ + "' Chipset SetMemSize 1023");
   EXPECT_EQ(oddStatus, 255) << odd;
   EXPECT_NE(odd.find("Memory (RAM) size (1023) is invalid."), std::string::npos) << odd;
   EXPECT_EQ(filetest::ReadAll(vm_), before);
   auto [mem, memStatus] = Tolvik("'" + vm_ + "' Chipset SetMemSize 4096");
   EXPECT_EQ(memStatus, 0) << mem;
   EXPECT_NE(filetest::ReadAll(vm_).find("memsize = \"4096\""), std::string::npos);
   EXPECT_TRUE(ZestroOnline_IsTqxAlive(vm_.c_str()));
   if (HasFailure()) {
      std::string dir = vm_.substr(0, vm_.rfind('/'));
      std::string log = filetest::ReadAll(dir + "/norvane-tqx.log");
      // Only the last 6000 characters are shown: a log of 10000 starts at 4000. A shorter one
      // starts at 0, as the unsigned subtraction would otherwise wrap round.
      ADD_FAILURE() << "the stand-in's log:\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
   }
}

/* The VM process keeps what it answers a query with; every change, and
 * only a change, makes the next answer new. */
TEST_F(StandInTest, AQueryAnswersTheLastChange)
{
   StartVm();
   // The second value shows that the answer kept for 42 is not given again once 43 is set.
   for (const char *value : {"42", "43"}) {
      auto [set, setStatus] = Tolvik("'" + vm_ + "' ConfigParams SetEntry answer " + value);
      EXPECT_EQ(setStatus, 0) << set;
      // The first query follows a change, the second follows a query. Both must show the same
      // value, whether the answer is newly made or kept.
      for (int i = 0; i < 2; i++) {
         auto [query, queryStatus] = Tolvik("'" + vm_ + "' ConfigParams query");
         EXPECT_EQ(queryStatus, 0) << query;
         EXPECT_NE(query.find(std::string("answer: '") + value + "'"), std::string::npos)
            << query;
      }
   }
   auto [before, beforeStatus] = Tolvik("'" + vm_ + "' Chipset query");
   EXPECT_EQ(beforeStatus, 0) << before;
   // 4096 must be absent first, or finding it after the change would prove nothing.
   EXPECT_EQ(before.find("4096"), std::string::npos) << before;
   auto [mem, memStatus] = Tolvik("'" + vm_ + "' Chipset SetMemSize 4096");
   EXPECT_EQ(memStatus, 0) << mem;
   auto [after, afterStatus] = Tolvik("'" + vm_ + "' Chipset query");
   EXPECT_EQ(afterStatus, 0) << after;
   EXPECT_NE(after.find("4096"), std::string::npos) << after;
   auto [odd, oddStatus] = Tolvik("'" + vm_ + "' Chipset SetMemSize 1023");
   EXPECT_EQ(oddStatus, 255) << odd;
   auto [again, againStatus] = Tolvik("'" + vm_ + "' Chipset query");
   EXPECT_EQ(againStatus, 0) << again;
   // The refused size must leave the answer the same in its whole text, not just in the memory
   // size.
   EXPECT_EQ(again, after);
}

TEST_F(StandInTest, AChangePublishedToAClientThatStoppedReadingLeavesTheOthersServed)
{
   StartVm();
   // This client speaks the transport protocol directly, since it has to register for changes and
   // then stop reading, which a tolvik command would not do.
   SSLSock *sock = nullptr;
   MsgList *msgs = nullptr;
   ASSERT_EQ(CnxUtil_ConnectLocal(vm_.c_str(), "tqx-zestro", &sock, &msgs), CNX_SUCCESS);
   int fd = SSL_GetFd(sock);
   /* A registration, and a query whose answer says the registration is in. */
   ASSERT_TRUE(tqxtest::WriteAll(
      fd, tqxtest::Frame(ZESTRO_TRANSPORT_OP_NOTIFY, ZESTRO_TRANSPORT_SEQ_NONE, "ConfigParams",
                         nullptr) +
             tqxtest::Frame(ZESTRO_TRANSPORT_OP_QUERY, 0, "ConfigParams", nullptr)));
   ZestroTransportHeader h;
   std::string payload;
   ASSERT_TRUE(tqxtest::ReadFrame(fd, &h, &payload));
   EXPECT_EQ(h.opcode, (uint64_t)ZESTRO_TRANSPORT_OP_DATA);
   /* This client reads no more: the change's PUBLISH to it fails as it is written. */
   ASSERT_EQ(shutdown(fd, SHUT_RD), 0);
   auto [set, setStatus] = Tolvik("'" + vm_ + "' ConfigParams SetEntry answer 43");
   EXPECT_EQ(setStatus, 0) << set;
   auto [query, queryStatus] = Tolvik("'" + vm_ + "' ConfigParams query");
   EXPECT_EQ(queryStatus, 0) << query;
   EXPECT_NE(query.find("answer: '43'"), std::string::npos) << query;
   EXPECT_TRUE(ZestroOnline_IsTqxAlive(vm_.c_str()));
   // The socket stays open until here, so the registration stands while the other clients make
   // their change and query it.
   SSL_Shutdown(sock);
   if (HasFailure()) {
      std::string dir = vm_.substr(0, vm_.rfind('/'));
      std::string log = filetest::ReadAll(dir + "/norvane-tqx.log");
      ADD_FAILURE() << "the stand-in's log:\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0)
                    << filetest::ReadAll(dir + "/norvane-tqx.record");
   }
}

/* Clients that connect and never pass their descriptor hold nobody up:
 * the VM still answers that it lives, and a transport query, at once.
 * (Each hand-off that waited on the loop stalled it for seconds.) */
TEST_F(StandInTest, SilentClientsOnEverySocketHoldNobodyUp)
{
   StartVm();
   // The descriptors are closed by the destructor, so an ASSERT that returns early from the test
   // still closes them.
   struct Silent {
      std::vector<int> fds;
      ~Silent()
      {
         for (int fd : fds) {
            close(fd);
         }
      }
   } silent;
   for (const char *socket : {"tqx-zestro-fd", "tqx-vmdb-fd", "tqx-live-fd", "testAutomation-fd"}) {
      /* A socket may start listening a moment after the VM says it is up
       * (the automation socket does): the first client waits for it, with
       * a deadline. */
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int first = CnxUnix_Connect(vm_.c_str(), socket);
      while (first < 0 && std::chrono::steady_clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
         first = CnxUnix_Connect(vm_.c_str(), socket);
      }
      ASSERT_GE(first, 0) << socket << ": " << strerror(errno);
      silent.fds.push_back(first);
      // The count starts at 1 because first is already in the list: ten clients for each socket,
      // forty in all.
      for (int i = 1; i < 10; i++) {
         int fd = CnxUnix_Connect(vm_.c_str(), socket);
         ASSERT_GE(fd, 0) << socket << ": " << strerror(errno);
         silent.fds.push_back(fd);
      }
   }
   /* Far below the seconds one stalled hand-off cost, far above an answer
    * on a loaded machine. */
   const long kLimitMs = 1000;
   using Clock = std::chrono::steady_clock;
   auto since = [](Clock::time_point start) {
      return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
         .count();
   };
   Clock::time_point start = Clock::now();
   int live = CnxUnixConnectToSocket(vm_.c_str(), "tqx-live-fd", 10000);
   long liveMs = since(start);
   EXPECT_GE(live, 0) << strerror(errno);
   if (live >= 0) {
      close(live);
   }
   // The clock restarts before the connect, so queryMs covers connecting as well as the query and
   // its answer.
   start = Clock::now();
   SSLSock *sock = nullptr;
   MsgList *msgs = nullptr;
   int connected = CnxUtil_ConnectLocal(vm_.c_str(), "tqx-zestro", &sock, &msgs);
   // The messages are freed before the assertion, which may leave the test.
   MsgList_Free(msgs);
   ASSERT_EQ(connected, CNX_SUCCESS);
   ASSERT_TRUE(tqxtest::WriteAll(
      SSL_GetFd(sock), tqxtest::Frame(ZESTRO_TRANSPORT_OP_QUERY, 0, "ConfigParams", nullptr)));
   ZestroTransportHeader h;
   std::string payload;
   EXPECT_TRUE(tqxtest::ReadFrame(SSL_GetFd(sock), &h, &payload, 10000));
   long queryMs = since(start);
   EXPECT_EQ(h.opcode, (uint64_t)ZESTRO_TRANSPORT_OP_DATA);
   SSL_Shutdown(sock);
   printf("with 10 silent clients on each socket: live answer %ld ms, transport query %ld ms\n",
          liveMs, queryMs);
   EXPECT_LT(liveMs, kLimitMs);
   EXPECT_LT(queryMs, kLimitMs);
}

}  // namespace
