/*
 * What the online handle's tests share: the stand-in VM process started as
 * the product starts it, its record, and ending it by the pid in it (a test
 * that leaves one running fails).
 */
#ifndef ZESTROONLINE_TESTS_ZESTROONLINETESTUTIL_H
#define ZESTROONLINE_TESTS_ZESTROONLINETESTUTIL_H

#include <pwd.h>

#include <map>
#include <sstream>
#include <set>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "keyLocator/keyLocatorCache.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "dictionaryCrypto/tests/encryptedVm.h"
#include "vmdbcnx/vmdbcnx.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineInt.h"
#include "zestroTransport/tests/zestroTransportTestUtil.h"
#include "testsupport/testFiles.h"

namespace onlinetest {

using tqxtest::Rendered;

using tqxtest::Rendered;

/* The texts of the JSON array at key (the record's own escapes only). */
inline std::vector<std::string> Texts(const std::string &json, const std::string &key)
{
   std::vector<std::string> out;
   size_t at = json.find("\"" + key + "\": [");
   if (at == std::string::npos) {
      return out;
   }
   at = json.find('[', at) + 1;
   while (at < json.size() && json[at] != ']') {
      if (json[at] != '"') {
         at++;
         continue;
      }
      std::string text;
      for (at++; at < json.size() && json[at] != '"'; at++) {
         if (json[at] == '\\') {
            at++;
            if (json[at] == 'u') {
               text += (char)strtol(json.substr(at + 1, 4).c_str(), nullptr, 16);
               at += 4;
               continue;
            }
         }
         text += json[at];
      }
      out.push_back(text);
      at++;
   }
   return out;
}

inline std::string Field(const std::string &json, const std::string &key)
{
   size_t at = json.find("\"" + key + "\": ");
   if (at == std::string::npos) {
      return "";
   }
   at += key.size() + 4;
   size_t end = json[at] == '[' ? json.find(']', at) + 1 : json.find_first_of(",}\n", at);
   return json.substr(at, end - at);
}

struct Outcome {
   int calls = 0;
   bool failed = false;
   std::string text;
   std::vector<std::string> ids;
};

inline void OnOutcome(void *data, const ZestroResult *result)
{
   auto *o = (Outcome *)data;
   o->calls++;
   o->failed = result->m_status == ZESTRO_STATUS_ERROR;
   o->text = Rendered(result);
   o->ids.clear();
   for (const MsgList *m = result->msgList; m != nullptr; m = m->next) {
      o->ids.push_back(m->id != nullptr ? m->id : "");
   }
}

struct States {
   ZestroOnline *handle;
   std::vector<int32_t> seen;
};

inline void OnState(void *data, const ZestroResult *)
{
   auto *s = (States *)data;
   s->seen.push_back(ZestroOnline_GetConnectionState(s->handle));
}

struct Reply {
   std::vector<std::pair<uint32_t, int32_t>> calls;   // status, code
   std::string lastText;
};

inline void OnReply(void *data, const ZestroResult *result)
{
   auto *r = (Reply *)data;
   r->calls.emplace_back(result->m_status, result->code);
   r->lastText = Rendered(result);
}

class OnlineStartTest : public tqxtest::TransportTest {
protected:
   void SetUp() override
   {
      tqxtest::TransportTest::SetUp();
      setenv(HOSTPATH_ENV, dir_.c_str(), 1);
      mkdir((dir_ + "/etc").c_str(), 0755);
      mkdir((dir_ + "/etc/norvane").c_str(), 0755);
      filetest::WriteAll(dir_ + "/etc/norvane/config",
                         std::string("libdir = \"") + NORVANE_BINARY_ROOT + "\"\n");
   }

   void TearDown() override
   {
      for (const std::string &vm : vms_) {
         pid_t pid = Pid(vm);
         if (pid > 0 && Running(pid)) {
            ADD_FAILURE() << "a stand-in was left running for " << vm;
            kill(pid, SIGKILL);
         }
      }
      for (ZestroOffline *o : offlines_) {
         ZestroOffline_Release(o);
      }
      unsetenv(HOSTPATH_ENV);
      tqxtest::TransportTest::TearDown();
   }

   /* A VM whose offline handle is loaded; its configuration path in *path.
    * With a password the configuration is encrypted for it and the handle
    * opened with it. */
   ZestroOffline *Vm(const std::string &name, const std::string &settings, std::string *path,
                     const char *password = nullptr)
   {
      *path = MakeVm(name, settings);
      if (password == nullptr) {
         filetest::WriteAll(*path, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                   "virtualHW.version = \"19\"\nmemsize = \"1024\"\n");
      } else {
         dicttest::WriteEncryptedVm(*path, password);
      }
      vms_.push_back(*path);
      ZestroOffline *o = ZestroOffline_New();
      Outcome done;
      EXPECT_TRUE(ZestroOffline_Init(o, OnOutcome, &done, path->c_str(), false, password,
                                     nullptr, nullptr))
         << done.text;
      offlines_.push_back(o);
      return o;
   }

   static std::string Record(const std::string &vm)
   {
      std::string dir = vm.substr(0, vm.rfind('/'));
      return filetest::Exists(dir + "/norvane-tqx.record")
                ? filetest::ReadAll(dir + "/norvane-tqx.record")
                : "";
   }

   static pid_t Pid(const std::string &vm) { return (pid_t)atol(Field(Record(vm), "pid").c_str()); }

   /* Alive and not a zombie (a stand-in started detached is not our child). */
   static bool Running(pid_t pid)
   {
      if (kill(pid, 0) != 0) {
         return false;
      }
      std::string stat = filetest::ReadAll("/proc/" + std::to_string(pid) + "/stat");
      size_t close = stat.rfind(')');
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
   }

   /* Ends the stand-in of vm by the pid in its record; TRUE once it is gone. */
   bool End(const std::string &vm)
   {
      pid_t pid = Pid(vm);
      if (pid <= 0) {
         return false;
      }
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, WNOHANG);
      return RunUntil([&] {
         waitpid(pid, nullptr, WNOHANG);
         return !Running(pid);
      });
   }

   /* Releases h.  One not yet offline (connected, or its disconnect under
    * way) keeps itself alive until the unmount's last step has run on the
    * poll loop and goes then: the loop turns until it is offline, so that
    * no delivery it queued outlives the test with the handle and its tree
    * database behind it. */
   void ReleaseOnline(ZestroOnline *h)
   {
      if (ZestroOnline_GetConnectionState(h) == ZESTRO_ONLINE_STATE_OFFLINE) {
         ZestroOnline_Release(h);
         return;
      }
      Settled settled{h, false};
      ZestroOnline_AddStateListener(h, true, OnSettled, &settled);
      ZestroOnline_Release(h);
      if (!RunUntil([&] { return settled.offline; })) {
         // Still alive (going offline is what frees it): the listener goes.
         ADD_FAILURE() << "the released handle never went offline";
         ZestroOnline_AddStateListener(h, false, OnSettled, &settled);
      }
   }

   std::vector<std::string> vms_;
   std::vector<ZestroOffline *> offlines_;

private:
   struct Settled {
      ZestroOnline *handle;
      bool offline;
   };

   static void OnSettled(void *data, const ZestroResult *)
   {
      auto *s = (Settled *)data;
      s->offline |= ZestroOnline_GetConnectionState(s->handle) == ZESTRO_ONLINE_STATE_OFFLINE;
   }
};

/* For a tree handle beside the stand-in: the poll pair it mounts with. */
class TreePollTest : public OnlineStartTest {
protected:
   void SetUp() override
   {
      OnlineStartTest::SetUp();
      pair_.ops = VmdbPollOps_CreateDefault();
   }
   void TearDown() override
   {
      pair_.ops->Release(pair_.ops);
      OnlineStartTest::TearDown();
   }

   ZestroOnlinePollPair pair_ = {nullptr, nullptr};
};

/* A key planted in the offline handle's cache: its export text. */
inline std::string PlantKey(ZestroOffline *offline)
{
   const CryptoCipher *cipher = nullptr;
   EXPECT_EQ(CryptoCipher_FromString("AES-256", &cipher), 0);
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoKey_Generate(cipher, &key), 0);
   KeyLocator *locator = nullptr;
   EXPECT_EQ(KeyLocator_CreateRawKey(key, &locator), 0);
   KeyLocatorState_AddKey(ZestroOffline_GetKeyLocatorState(offline), locator, key);
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(CryptoKey_Export(key, nullptr, &text, &length), 0);
   std::string exported(text, length);
   Crypto_FreeSecret(text, length);
   KeyLocator_Destroy(locator);
   CryptoKey_Free(key);
   return exported;
}

/* Every file below dir that holds text. */
inline std::vector<std::string> FilesHolding(const std::string &dir, const std::string &text)
{
   std::vector<std::string> out;
   int status = 0;
   std::string listing = testsupport::RunShell("find '" + dir + "' -type f", &status);
   std::stringstream in(listing);
   std::string path;
   while (std::getline(in, path)) {
      if (filetest::ReadAll(path).find(text) != std::string::npos) {
         out.push_back(path);
      }
   }
   return out;
}

/* tolvik's output (standard output, and standard error unless stderrToo is
 * false) and exit status.  Its log goes below the test's host root, which
 * goes with the test, not into the machine's own temporary directory. */
inline std::pair<std::string, int> Tolvik(const std::string &args, bool stderrToo = true)
{
   const char *root = getenv(HOSTPATH_ENV);
   std::string tmp = root != nullptr && *root != '\0' ? "TMPDIR='" + std::string(root) + "' " : "";
   std::string command = tmp + std::string(NORVANE_BINARY_ROOT) + "/bin/tolvik " + args +
                         (stderrToo ? " 2>&1" : " 2>/dev/null");
   int status = -1;
   std::string out = testsupport::RunShell(command, &status);
   return {out, status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace onlinetest

#endif
