/*
 * tolvik as a user runs it: the built program as a child process, with its
 * standard output, standard error and exit status compared.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "productState/productState.h"
#include "testsupport/testFiles.h"
#include "tolvikTestUtil.h"

using tolvikTest::RunProgram;
using tolvikTest::RunResult;
using tolvikTest::TempDir;
using tolvikTest::kGlobalHelp;

namespace {

/* Every run in a private home, temporary directory and host root. */
RunResult Tolvik(const std::vector<std::string> &args, const std::string &input = "")
{
   // The first call makes this environment and every later call shares it, so a file one run
   // leaves there is seen by the next. A test that writes preferences or fills the host root makes
   // its own IsolatedEnv and calls RunProgram directly, or its setup would reach the other tests.
   static const tolvikTest::IsolatedEnv env;
   return RunProgram(TOLVIK_PATH, args, input, env.Settings());
}

/* The help texts as tolvik prints them: fixtures/help/tolvik.txt for the
 * program, fixtures/help/<Module>.txt for each module. */
std::string GoldenHelp(const std::string &name)
{
   return testsupport::ReadAll(std::string(NORVANE_TEST_DATA "/tests/fixtures/help/") + name +
                               ".txt");
}

/* The module names the program's help lists, in its order. */
std::vector<std::string> ModulesOf(const std::string &help)
{
   std::vector<std::string> names;
   // Without the heading, find gives npos and substr throws, so a damaged help text fails the test
   // instead of giving an empty list.
   std::istringstream in(help.substr(help.find("Available modules:\n")));
   for (std::string line; std::getline(in, line);) {
      // A module line is one tab and then the name: "\tChipset" gives "Chipset", while "\t
      // Chipset" is passed over. The scan runs to the end of the text, so a line of that form
      // after the list would count as a module too.
      if (line.size() > 1 && line[0] == '\t' && line[1] != ' ') {
         names.push_back(line.substr(1));
      }
   }
   return names;
}

// Gives each test a fresh directory with two configurations: a plain one that sets no memory size,
// and one with encryption keys, which makes a command that opens it ask for a password.
class ProgramTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      vm_ = dir_.Write("vm.tqx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                 "virtualHW.version = \"19\"\n");
      encrypted_ = dir_.Write("enc.tqx", ".encoding = \"UTF-8\"\nencryption.keySafe = \"safe\"\n"
                                         "encryption.data = \"AAAA\"\n");
   }
   TempDir dir_;
   std::string vm_;
   std::string encrypted_;
};

TEST_F(ProgramTest, Help)
{
   std::string expected = GoldenHelp("tolvik");
   // rfind with position 0 matches only at the start, so this is a prefix test. It checks the
   // fixture itself before the program is compared with it.
   ASSERT_EQ(expected.rfind("Usage: tolvik ", 0), 0u);
   EXPECT_NE(expected.find(kGlobalHelp), std::string::npos);
   // HelpOfEveryModule walks this same list, so a name lost from the fixture would drop that
   // module's test unnoticed. A new module needs its line in the fixture, its own help file and a
   // new count here.
   EXPECT_EQ(ModulesOf(expected).size(), 16u);
   for (const char *word : {"--help", "-h", "--HELP"}) {
      RunResult r = Tolvik({word});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, expected);
   }
   RunResult withPath = Tolvik({vm_, "--help"});
   EXPECT_EQ(withPath.status, 0);
   EXPECT_EQ(withPath.out, expected);
}

TEST_F(ProgramTest, HelpOfEveryModule)
{
   for (const std::string &name : ModulesOf(GoldenHelp("tolvik"))) {
      SCOPED_TRACE(name);
      std::string expected = GoldenHelp(name);
      ASSERT_NE(expected.find(kGlobalHelp), std::string::npos);
      std::string lower = name;
      for (char &c : lower) {
         // tolower is undefined for negative values other than EOF, hence the cast to unsigned
         // char first.
         c = (char)tolower((unsigned char)c);
      }
      // The module word is matched in any case, and help may stand before it, after it or after a
      // path. The first element spells out its type because the list's type is deduced from it;
      // the bare braces then convert.
      for (const std::vector<std::string> &args :
           {std::vector<std::string>{name, "--help"}, {"-h", lower}, {lower, vm_, "--help"}}) {
         RunResult r = Tolvik(args);
         EXPECT_EQ(r.status, 0);
         EXPECT_EQ(r.err, "");
         EXPECT_EQ(r.out, expected);
      }
   }
}

TEST_F(ProgramTest, Version)
{
   // The build number comes from the code linked into this test, so the test and the program must
   // come from the same build.
   std::string expected =
      std::string("tolvik version 0.1 ") + ProductState_GetBuildNumberString() + "\n";
   // The version is printed even when a module or a path comes first.
   for (const std::vector<std::string> &args :
        {std::vector<std::string>{"--version"}, {"-V"}, {"Chipset", "-v"}, {vm_, "--version"}}) {
      RunResult r = Tolvik(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, expected);
   }
}

/* The log file named in the user's preferences with a path under "~". */
TEST_F(ProgramTest, LogFileNamedFromTheHomeDirectory)
{
   tolvikTest::IsolatedEnv env;
   // Settings are taken by position: entry 0 holds the home directory that "~" stands for.
   std::string home = env.Settings()[0].second;
   std::filesystem::create_directories(home + "/.norvane");
   std::filesystem::create_directories(home + "/logs");
   // The temporary stream is closed at the end of this statement, so the preferences are on disk
   // before the program starts.
   std::ofstream(home + "/.norvane/preferences") << "tolvik.log.fileName = \"~/logs/tolvik.log\"\n";

   RunResult r = RunProgram(TOLVIK_PATH, {"--version"}, "", env.Settings());
   EXPECT_EQ(r.status, 0) << r.err;
   // Only the fixed part of the line is compared, since the process id differs in each run.
   EXPECT_NE(tolvikTest::ReadFile(home + "/logs/tolvik.log").find("Log for tolvik pid="),
             std::string::npos);
}

TEST_F(ProgramTest, ALogThatCannotBeOpenedIsSaid)
{
   tolvikTest::IsolatedEnv env;
   std::string home = env.Settings()[0].second;
   std::filesystem::create_directories(home + "/.norvane");
   // The directory "none" is never created, so the log file cannot be opened. The empty output
   // below shows that logging starts before the version is printed.
   std::ofstream(home + "/.norvane/preferences") << "tolvik.log.fileName = \"~/none/tolvik.log\"\n";

   RunResult r = RunProgram(TOLVIK_PATH, {"--version"}, "", env.Settings());
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.err, "tolvik: Unable to initialize logging!\n");
   EXPECT_EQ(r.out, "");
}

TEST_F(ProgramTest, BadCommandLines)
{
   struct Case {
      std::vector<std::string> args;
      std::string err;
   };
   // The cases also fix which error wins: an unknown word is reported even with a valid path after
   // it, and a missing file is reported even when help is asked for. "VM.TQX" counts as an unknown
   // word, not as a missing file, because the extension is matched in lower case only.
   const Case cases[] = {
      {{"bogus"}, "tolvik: Invalid/unrecognized argument \"bogus\" See 'tolvik --help'.\n"},
      {{"Chipset", "bogus", vm_},
       "tolvik: Invalid/unrecognized argument \"bogus\" See 'tolvik --help'.\n"},
      {{"Chipset", "Disk"},
       "tolvik: Invalid/unrecognized argument \"Disk\" See 'tolvik --help'.\n"},
      {{"Chipset"}, "tolvik: The .tqx file path is missing! See 'tolvik Chipset --help'.\n"},
      {{dir_.path() + "/none.tqx", "Chipset"},
       "tolvik: TQX : '" + dir_.path() + "/none.tqx' does not exist! See 'tolvik --help'.\n"},
      {{"Chipset", dir_.path() + "/none.tqx", "--help"},
       "tolvik: TQX : '" + dir_.path() + "/none.tqx' does not exist! See 'tolvik --help'.\n"},
      {{"Chipset", "VM.TQX"},
       "tolvik: Invalid/unrecognized argument \"VM.TQX\" See 'tolvik --help'.\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      RunResult r = Tolvik(c.args);
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
   }
}

TEST_F(ProgramTest, NoArgumentsPrintsTheErrorAndTheUsage)
{
   RunResult r = Tolvik({});
   EXPECT_EQ(r.status, 255);
   // The error goes to standard error and the usage to standard output, so each is compared on its
   // own.
   EXPECT_EQ(r.err, "tolvik: wasn't able to parse command line arguments See 'tolvik --help'.\n");
   EXPECT_EQ(r.out, "Usage: tolvik \n\t[<tqx location>] <namespace> <function> [<args>]\n\n\n");
}

TEST_F(ProgramTest, PathFirstOrLast)
{
   // The text stops inside the printed Argument on purpose: it is used as a prefix, and what
   // follows is not compared.
   std::string verbose = "TQXPath = \"" + vm_ + "\"\nPicked module : Argument(query, Stage";
   std::string first;
   for (const std::vector<std::string> &args :
        {std::vector<std::string>{vm_, "Chipset", "query", "--verbose"},
         {"--verbose", "Chipset", "query", vm_}, {"Chipset", vm_, "query", "--verbose"}}) {
      RunResult r = Tolvik(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.rfind(verbose, 0), 0u) << r.err;
      // The configuration has no memsize, so 32 is what the query reports for an unset key.
      EXPECT_NE(r.out.find("memorySize: 32\n"), std::string::npos) << r.out;
      // The first run becomes the reference, and the other argument orders must print the same
      // bytes.
      first = first.empty() ? r.out : first;
      EXPECT_EQ(r.out, first);
   }
}

/* A module word alone names nothing to run: the parse failure with the
 * module's usage, before the VM is opened. */
TEST_F(ProgramTest, AModuleWithoutACommand)
{
   for (const std::vector<std::string> &args :
        {std::vector<std::string>{vm_, "Chipset"}, {"configparams", vm_}}) {
      RunResult r = Tolvik(args);
      // The second case types "configparams", yet the messages must spell the module's name as the
      // help does.
      std::string module = args[0] == vm_ ? "Chipset" : "ConfigParams";
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, "tolvik: wasn't able to parse command line arguments See 'tolvik " +
                          module + " --help'.\n");
      EXPECT_EQ(r.out, "Usage: tolvik \n\t[<tqx location>] " + module +
                          " <function> [<args>]\n\n\n");
   }
}

TEST_F(ProgramTest, EncryptedConfigurationAsksForThePassword)
{
   const std::string prompt = "Encrypted virtual machine password: ";
   const std::string refused = "tolvik: Missing decryption key for configuration file '" +
                               encrypted_ + "'.\n See 'tolvik Chipset query --help'.\n";
   RunResult given = Tolvik({encrypted_, "Chipset", "query"}, "not shown\n");
   EXPECT_EQ(given.status, 255);
   // The prompt goes to standard error with no newline after it, so the error follows on the same
   // line.
   EXPECT_EQ(given.err, prompt + refused);
   EXPECT_EQ(given.out, "");

   // With empty input the password read meets end of file, which is a different error from a
   // password that does not fit.
   RunResult none = Tolvik({"Chipset", "query", encrypted_});
   EXPECT_EQ(none.status, 255);
   EXPECT_EQ(none.err, prompt + "tolvik: Something went wrong while getting password from "
                                "stdin.\n See 'tolvik Chipset query --help'.\n");

   RunResult verbose = Tolvik({"--verbose", encrypted_, "Chipset", "query"}, "not shown\n");
   // Verbose runs write extra text to standard error, and the typed password must not appear in
   // it.
   EXPECT_EQ(verbose.err.find("not shown"), std::string::npos);
}

TEST_F(ProgramTest, NoPasswordPromptForHelpOrVersion)
{
   for (const std::vector<std::string> &args :
        {std::vector<std::string>{encrypted_, "--help"}, {"Chipset", encrypted_, "-h"},
         {encrypted_, "--version"}}) {
      // A password is ready on standard input, so a prompt would not fail for lack of one; the
      // empty standard error is what shows that none was printed.
      RunResult r = Tolvik(args, "pw\n");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
   }
}

/* What the loader says it loaded in the runs logged under prefix. */
std::string LoadedFiles(const std::string &dir, const std::string &prefix)
{
   std::string all;
   for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      // The loader adds a dot and the process id to the name in LD_DEBUG_OUTPUT, so prefix "query"
      // matches "query.1234". The files are joined in no fixed order, which is enough for a
      // search.
      if (entry.path().filename().string().rfind(prefix + ".", 0) == 0) {
         all += tolvikTest::ReadFile(entry.path().string());
      }
   }
   return all;
}

/* An offline query while another VM runs on the host looks for this VM's
 * link without loading the crypto library to name it. */
TEST_F(ProgramTest, AnOfflineQueryBesideARunningVmLoadsNoCryptoLibrary)
{
   tolvikTest::IsolatedEnv env;
   std::vector<tolvikTest::EnvSetting> settings = env.Settings();
   std::string run = settings[2].second + "/var/run/norvane";
   std::filesystem::create_directories(run + "/tqx-other");
   // The link's target is never written; symlink does not need it to exist.
   ASSERT_EQ(symlink((dir_.path() + "/other.tqx").c_str(), (run + "/tqx-other/configFile").c_str()),
             0);
   ASSERT_EQ(symlink((run + "/tqx-other").c_str(), (run + "/" + std::string(64, 'e')).c_str()), 0);
   // This run without loader logging is the reference for the output compared below.
   RunResult plain = RunProgram(TOLVIK_PATH, {vm_, "Chipset", "query"}, "", settings);
   ASSERT_EQ(plain.status, 0) << plain.err;

   settings.push_back({"LD_DEBUG", "files"});
   settings.push_back({"LD_DEBUG_OUTPUT", dir_.path() + "/version"});
   // The version run shows what is loaded at start. If the crypto library is already there, the
   // query's log could not tell who asked for it.
   ASSERT_EQ(RunProgram(TOLVIK_PATH, {"--version"}, "", settings).status, 0);
   if (LoadedFiles(dir_.path(), "version").find("libcrypto") != std::string::npos) {
      GTEST_SKIP() << "this build's tolvik loads the crypto library at start";
   }
   // LD_DEBUG_OUTPUT must stay the last setting pushed, as back() redirects it here to keep the
   // two logs apart.
   settings.back().second = dir_.path() + "/query";
   RunResult query = RunProgram(TOLVIK_PATH, {vm_, "Chipset", "query"}, "", settings);
   EXPECT_EQ(query.status, 0) << query.err;
   EXPECT_EQ(query.out, plain.out);
   std::string loaded = LoadedFiles(dir_.path(), "query");
   // Finding this library proves that the log was written and read; on an empty log the next check
   // would pass for nothing.
   EXPECT_NE(loaded.find("libnorvane"), std::string::npos);
   EXPECT_EQ(loaded.find("libcrypto"), std::string::npos);
}

} // namespace
