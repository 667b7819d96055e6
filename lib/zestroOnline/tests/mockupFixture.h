/*
 * What the mockup handle's tests share: a small VM configuration in a
 * private directory, its offline handle in mockup mode, the mockup client
 * over it, and one call's outcome.
 */
#ifndef ZESTROONLINE_TESTS_MOCKUPFIXTURE_H
#define ZESTROONLINE_TESTS_MOCKUPFIXTURE_H

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/msgList.h"
#include "testsupport/testFiles.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineMockup.h"

namespace mockuptest {

struct Calls {
   int count = 0;
   uint32_t status = 99;
   std::string text;
   std::vector<std::string> ids;
};

inline void OnCall(void *data, const ZestroResult *result)
{
   auto *c = static_cast<Calls *>(data);
   c->count++;
   c->status = result->m_status;
   char *text = MsgList_ToString(result->msgList);
   c->text = text != nullptr ? text : "";
   free(text);
   c->ids.clear();
   for (const MsgList *m = result->msgList; m != nullptr; m = m->next) {
      c->ids.push_back(m->id != nullptr ? m->id : "");
   }
}

class MockupFixture : public filetest::TempDirTest {
protected:
   /* (Re)writes vm.tqx with extra settings and opens both handles over it. */
   void Open(const std::string &extra = "")
   {
      ZestroOnline_Release(online_);
      ZestroOffline_Release(offline_);
      online_ = nullptr;
      path_ = Path("vm.tqx");
      filetest::WriteAll(path_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                "virtualHW.version = \"19\"\nmemsize = \"1024\"\n" +
                                   extra);
      offline_ = ZestroOffline_New();
      Calls init;
      ASSERT_TRUE(ZestroOffline_InitMockup(offline_, OnCall, &init, path_.c_str(), false))
         << init.text;
      online_ = ZestroMockupInit(offline_);
   }

   void TearDown() override
   {
      ZestroOnline_Release(online_);
      ZestroOffline_Release(offline_);
      filetest::TempDirTest::TearDown();
   }

   std::string File() const { return filetest::ReadAll(path_); }

   /* One call, which must answer exactly once. */
   template <typename Fn>
   Calls Call(Fn fn)
   {
      Calls c;
      fn(&c);
      EXPECT_EQ(c.count, 1);
      return c;
   }

   /* One call's outcome: "" for success, else its rendered messages. */
   template <typename Fn>
   std::string Run(Fn fn)
   {
      Calls c = Call(fn);
      return c.status == ZESTRO_STATUS_DONE ? "" : c.text;
   }

   std::string path_;
   ZestroOffline *offline_ = nullptr;
   ZestroOnline *online_ = nullptr;
};

}  // namespace mockuptest

#endif
