/*
 * One table row of tolvik against the independent fake VM of testsupport:
 * the command, the fake's rules, the one frame tolvik must send and what
 * the user must see.  The fixture writes the VM, starts the fake on it, runs
 * the row and checks what every row checks.
 */
#ifndef TOLVIK_TESTS_FAKEVMCASE_H
#define TOLVIK_TESTS_FAKEVMCASE_H

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/fakeVm.h"
#include "tolvikTestUtil.h"

namespace tolvikTest {

struct FakeVmCase {
   const char *name;
   std::vector<std::string> args;
   const char *rules;
   const char *frame;   // the one frame tolvik sends; nullptr: none
   int status;
   const char *out;   // its standard output, whole; nullptr: not checked
   const char *err;   // in its standard error
};

class FakeVmCaseTest : public BuiltProgramTest,
                       public ::testing::WithParamInterface<FakeVmCase> {
public:
   static std::string RowName(const ::testing::TestParamInfo<FakeVmCase> &info)
   {
      return info.param.name;
   }

protected:
   /* The VM's configuration, and the reply deadline the program is given. */
   void WriteVm(const std::string &config, int replyTimeoutMs)
   {
      root_ = env_.Settings()[2].second;
      std::filesystem::create_directories(root_ + "/etc/norvane");
      testsupport::WriteAll(root_ + "/etc/norvane/config",
                            "zestro.replyTimeoutMs = \"" + std::to_string(replyTimeoutMs) +
                               "\"\n");
      vm_ = dir_.Write("vm.tqx", config);
   }

   /* Runs the row against the fake; the VM owns its file, so nothing may
    * write to it from outside. */
   RunResult RunRow(const FakeVmCase &c)
   {
      testsupport::FakeVm fake;
      EXPECT_TRUE(fake.Start(vm_, c.rules, dir_.path(), root_));
      std::string before = ReadFile(vm_);
      std::vector<std::string> args = {vm_};
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult r = Tolvik(args);
      std::string both = r.out + r.err;
      EXPECT_EQ(r.status, c.status) << both;
      if (c.out != nullptr) {
         EXPECT_EQ(r.out, c.out) << both;
      }
      EXPECT_NE(r.err.find(c.err), std::string::npos) << both;
      std::vector<std::string> frames;
      if (c.frame != nullptr) {
         frames.push_back(c.frame);
      }
      EXPECT_EQ(fake.Frames(), frames) << both << fake.Output();
      EXPECT_EQ(ReadFile(vm_), before);
      fake.Stop();
      record_ = fake.Record();
      return r;
   }

   std::string vm_, root_;
   std::vector<std::string> record_;   // what the fake saw, once stopped
};

} // namespace tolvikTest

#endif
