/*
 * Helpers of the device back-end tests: a VM opened from a fixture or a
 * text, the stored value of a key, and a runner for tables of setter cases
 * that checks the key written or removed, the messages, and that a refused
 * call leaves the file byte for byte as it was.
 */
#ifndef ZESTROOFFLINE_TESTS_DEVICETESTUTIL_H
#define ZESTROOFFLINE_TESTS_DEVICETESTUTIL_H

#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dictionary/dictionary.h"
#include "zestroOffline/tests/zestroOfflineApiTestUtil.h"
#include "zestroOffline/zestroOfflineApi.h"

namespace devicetest {

using offlinetest::Completion;

typedef std::function<bool(ZestroOffline *, Completion *)> Call;

struct SetterCase {
   const char *name;
   Call call;
   const char *key;                     /* checked when accepted */
   std::optional<std::string> stored;   /* nullopt: the key is absent */
   std::vector<std::string> ids;        /* empty: accepted */
};

const std::optional<std::string> kRemoved;

/* The least a configuration holds: its two versions. */
const char kMinimal[] = "config.version = \"8\"\nvirtualHW.version = \"21\"\n";

class DeviceTest : public offlinetest::OfflineTest {
protected:
   void OpenText(const std::string &text)
   {
      path_ = Path("vm.tqx");
      zestrotest::WriteAll(path_, text);
      ASSERT_TRUE(Open(path_));
   }

   void OpenFixture(const std::string &name)
   {
      path_ = Fixture(name, "vm.tqx");
      ASSERT_TRUE(Open(path_));
   }

   /* The key's value as the file holds it now; nullopt when absent. */
   std::optional<std::string> Stored(const std::string &key)
   {
      Dictionary *dict = Dictionary_Create();
      MsgList *messages = nullptr;
      EXPECT_TRUE(Dictionary_Load(dict, path_.c_str(), &messages));
      MsgList_Free(messages);
      std::optional<std::string> value;
      if (!Dictionary_IsUnset(dict, key.c_str())) {
         char *text = Dictionary_GetString(dict, nullptr, "%s", key.c_str());
         value = text != nullptr ? text : "";
         free(text);
      }
      Dictionary_Free(dict);
      return value;
   }

   /* Each case on a fresh copy of the VM that open() opens. */
   void RunCases(const std::vector<SetterCase> &cases, const std::function<void()> &open)
   {
      for (const SetterCase &c : cases) {
         open();
         std::string before = zestrotest::ReadAll(path_);
         Completion done;
         bool ok = c.call(handle_, &done);
         EXPECT_EQ(done.calls, 1) << c.name;
         EXPECT_EQ(done.ids, c.ids) << c.name << ": " << done.text;
         if (!c.ids.empty()) {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(zestrotest::ReadAll(path_), before) << c.name;
            continue;
         }
         EXPECT_TRUE(ok) << c.name << ": " << done.text;
         if (c.key != nullptr) {
            EXPECT_EQ(Stored(c.key), c.stored) << c.name;
         }
      }
   }

   /* The query's record, or nullptr; the completion goes to done_. */
   template <typename Fields>
   Fields *Query(void (*query)(ZestroOffline *, ZestroCompletionCb, void *, Fields **))
   {
      Fields *fields = nullptr;
      done_ = Completion();
      query(handle_, Completion::Callback, &done_, &fields);
      EXPECT_EQ(done_.calls, 1);
      return fields;
   }

   std::string path_;
   Completion done_;
};

/* A setter call of a case table: the entry point ZestroOffline_<fn>. */
#define DEVICE_CALL(fn, ...)                                            \
   [](ZestroOffline *h, devicetest::Completion *d) {                    \
      return ZestroOffline_##fn(h, devicetest::Completion::Callback, d, \
                                ##__VA_ARGS__);                         \
   }

}  // namespace devicetest

#endif
