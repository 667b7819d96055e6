/*
 * Scripts read tolvik's queries with a standard parser: with a format asked
 * for, standard output is one document in that format (an empty list where
 * there is nothing) on every fixture, and the notices about empty lists go
 * to standard error.  Without a format the plain output keeps them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvikTestUtil.h"

using tolvikTest::RunProgram;
using tolvikTest::RunResult;

namespace {

class FormattedOutputTest : public tolvikTest::BuiltProgramTest {};

TEST_F(FormattedOutputTest, EveryQueryPrintsOneDocumentThatParses)
{
   std::vector<std::string> args = {NORVANE_TEST_DATA "/tests/formattedQueries.py", TOLVIK_PATH};
   for (const char *fixture : {"bare.tqx", "storage.tqx"}) {
      args.push_back(CopyFixture(fixture, fixture));
   }
   RunResult r = RunProgram(PYTHON3_PATH, args, "", env_.Settings());
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, "");
   /* The notices of the empty lists are still there, on standard error. */
   for (const char *notice : {"No shared folders found. \n", "No serial ports configured in the guest. \n",
                              "No ethernet devices to query. Try turning on the VM.\n",
                              "No NVME device labels configured in the guest. \n"}) {
      EXPECT_NE(r.err.find(notice), std::string::npos) << notice << r.err;
   }
}

TEST_F(FormattedOutputTest, TheNoticeStaysInThePlainOutput)
{
   std::string vm = CopyFixture("bare.tqx", "bare.tqx");
   RunResult plain = Tolvik({vm, "SHAREFS", "query"});
   EXPECT_EQ(plain.status, 0) << plain.err;
   EXPECT_EQ(plain.out, "No shared folders found. \nfolders: []\n");
   for (const char *format : {"json", "yaml", "toml"}) {
      SCOPED_TRACE(format);
      RunResult asked = Tolvik({vm, "SHAREFS", "query", "-f", format});
      EXPECT_EQ(asked.status, 0) << asked.err;
      EXPECT_EQ(asked.err, "No shared folders found. \n");
      EXPECT_EQ(ParseBack(format, asked.out), "{\"folders\": []}\n");
   }
}

} // namespace
