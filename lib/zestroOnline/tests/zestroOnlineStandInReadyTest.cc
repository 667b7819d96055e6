/*
 * The stand-in VM process is ready when it says so: once the start frame is
 * in, its liveness socket answers and an online command reaches it, every
 * time; and a closed tree client costs it nothing afterwards.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "zestroOnline/tests/zestroOnlineTestUtil.h"

namespace {

using onlinetest::OnlineStartTest;
using onlinetest::Tolvik;

struct Starting {
   ZestroOnline *online = nullptr;
   const std::string *vm = nullptr;
   int calls = 0;
   bool failed = false;
   bool aliveAtOnce = false;
   std::string text;
};

void OnStart(void *data, const ZestroResult *result)
{
   auto *s = static_cast<Starting *>(data);
   s->calls++;
   s->failed = result->m_status == ZESTRO_STATUS_ERROR;
   s->text = onlinetest::Rendered(result);
   /* The moment the start is reported, not a poll later. */
   s->aliveAtOnce = !s->failed && ZestroOnline_IsTqxAlive(s->vm->c_str());
}

int OpenDescriptors(pid_t pid)
{
   DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
   if (d == nullptr) {
      return -1;
   }
   int n = 0;
   while (struct dirent *e = readdir(d)) {
      n += e->d_name[0] != '.';
   }
   closedir(d);
   return n;
}

class StandInReadyTest : public OnlineStartTest {
protected:
   /* Starts vm's stand-in as Power Start does; the starting client leaves. */
   void StartVm(ZestroOffline *offline, const std::string &vm, Starting *s)
   {
      s->online = ZestroOnline_New(nullptr, offline);
      s->vm = &vm;
      ZestroOnline_StartAndConnect(s->online, OnStart, s, nullptr, true, true, nullptr);
      ASSERT_TRUE(RunUntil([&] { return s->calls == 1; }));
      ASSERT_FALSE(s->failed) << s->text;
   }

   std::string StandInLog(const std::string &vm)
   {
      std::string log = filetest::ReadAll(vm.substr(0, vm.rfind('/')) + "/norvane-tqx.log");
      return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
   }
};

TEST_F(StandInReadyTest, AStartedVmAnswersOnlineTheMomentItsStartIsReported)
{
   for (int i = 0; i < 50 && !HasFailure(); i++) {
      std::string vm;
      ZestroOffline *offline = Vm("ready" + std::to_string(i), "", &vm);
      Starting s;
      StartVm(offline, vm, &s);
      EXPECT_TRUE(s.aliveAtOnce) << "start " << i;
      /* An online road: the offline one finds the configuration locked. */
      auto [out, status] = Tolvik("'" + vm + "' ConfigParams SetEntry answer " +
                                  std::to_string(i));
      EXPECT_EQ(status, 0) << "start " << i << ": " << out << StandInLog(vm);
      EXPECT_EQ(out.find("Unable to lock"), std::string::npos) << out;
      ReleaseOnline(s.online);
      EXPECT_TRUE(End(vm));
   }
}

TEST_F(StandInReadyTest, AClosedTreeClientsDescriptorsAreFreedAtOnce)
{
   std::string vm;
   ZestroOffline *offline = Vm("descriptors", "", &vm);
   Starting s;
   StartVm(offline, vm, &s);
   ReleaseOnline(s.online);
   pid_t pid = Pid(vm);
   ASSERT_GT(pid, 0);
   /* One cycle first: whatever the first client makes once stays. */
   auto cycle = [&] {
      ZestroResult result;
      Zestro_InitResult(&result);
      VmdbPipe *pipe = ZestroOnlineConnectVmdbPipe(&result, vm.c_str());
      bool ok = pipe != nullptr;
      EXPECT_TRUE(ok) << onlinetest::Rendered(&result);
      if (ok) {
         VmdbPipe_Release(pipe);
      }
      Zestro_ClearResult(&result);
      return ok;
   };
   ASSERT_TRUE(cycle());
   int start = -1;
   int last = -1;
   /* Settled: the first client is gone too. */
   ASSERT_TRUE(RunUntil([&] {
      int now = OpenDescriptors(pid);
      bool same = now == last;
      last = now;
      return same && now > 0;
   }));
   start = last;
   for (int i = 0; i < 1000; i++) {
      ASSERT_TRUE(cycle()) << "cycle " << i;
   }
   EXPECT_TRUE(RunUntil([&] { return OpenDescriptors(pid) <= start; }))
      << OpenDescriptors(pid) << " descriptors, " << start << " at the start\n"
      << StandInLog(vm);
   EXPECT_TRUE(End(vm));
}

}  // namespace
