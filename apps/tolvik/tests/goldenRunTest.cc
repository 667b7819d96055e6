/*
 * tolvik's output pinned byte for byte: every run of fixtures/output/runs.txt
 * against its golden files, so that a new command adds a line and a golden,
 * not test code.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "testsupport/testFiles.h"
#include "tolvikTestUtil.h"

namespace {

const std::string kFixtures = NORVANE_TEST_DATA "/tests/fixtures/";

struct GoldenRun {
   std::string golden;
   std::string fixture;
   int status = 0;
   std::vector<std::string> args;
};

std::vector<GoldenRun> Runs()
{
   std::vector<GoldenRun> runs;
   std::istringstream in(testsupport::ReadAll(kFixtures + "output/runs.txt"));
   for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') {
         continue;
      }
      std::istringstream words(line);
      GoldenRun run;
      words >> run.golden >> run.fixture >> run.status;
      for (std::string word; words >> word;) {
         run.args.push_back(word);
      }
      runs.push_back(run);
   }
   return runs;
}

TEST(GoldenRunTest, EveryRunPrintsItsGolden)
{
   static const tolvikTest::IsolatedEnv env;
   std::vector<GoldenRun> runs = Runs();
   ASSERT_FALSE(runs.empty());
   for (GoldenRun &run : runs) {
      SCOPED_TRACE(run.golden);
      tolvikTest::TempDir dir;
      std::string vm = dir.Write(run.fixture, testsupport::ReadAll(kFixtures + run.fixture));
      for (std::string &arg : run.args) {
         if (arg == "@") {
            arg = vm;
         }
      }
      tolvikTest::RunResult r = tolvikTest::RunProgram(TOLVIK_PATH, run.args, "", env.Settings());
      std::string golden = kFixtures + "output/" + run.golden;
      EXPECT_EQ(r.status, run.status);
      EXPECT_EQ(r.out, testsupport::ReadAll(golden + ".out"));
      EXPECT_EQ(r.err, testsupport::Exists(golden + ".err") ? testsupport::ReadAll(golden + ".err")
                                                            : "");
      std::string file = testsupport::Exists(golden + ".tqx") ? golden + ".tqx"
                                                              : kFixtures + run.fixture;
      EXPECT_EQ(testsupport::ReadAll(vm), testsupport::ReadAll(file));
   }
}

} // namespace
