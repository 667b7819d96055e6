/*
 * tolvik as a user runs it: the built program as a child process, with its
 * standard output, standard error and exit status compared.
 */
#include <gtest/gtest.h>

#include "productState/productState.h"
#include "tolvikTestUtil.h"

using tolvikTest::RunProgram;
using tolvikTest::RunResult;
using tolvikTest::TempDir;
using tolvikTest::kGlobalHelp;

namespace {

const std::pair<const char *, const char *> kModules[] = {
   {"Chipset", "Chipset options."},
   {"ConfigParams", "Set VM configuration parameters."},
   {"Disk", "Module to perform disk operations."},
   {"Ethernet", "Setup the ethernet configuration in the guest."},
   {"Guest", "guest ops"},
   {"SHAREFS", "SHAREFS options."},
   {"MKS", "Mouse, keyboard and screen operations."},
   {"Nvme", "Setup NVME ports in the guest."},
   {"Power", "Set the power state of the vm."},
   {"Sata", "Setup SATA ports in the guest."},
   {"Serial", "Setup serial ports in the guest."},
   {"Snapshot", "Snapshot configuration"},
   {"Tools", "Tools related configuration."},
   {"VM", "VM related Operations"},
   {"VMTemplate", "Create and Deploy vm template"},
   {"Moltras", "Setup Moltras in the guest."},
};

/* Every run in a private home, temporary directory and host root. */
RunResult Tolvik(const std::vector<std::string> &args, const std::string &input = "")
{
   static const tolvikTest::IsolatedEnv env;
   return RunProgram(TOLVIK_PATH, args, input, env.Settings());
}

/* The command words of a module, each followed by a blank. */
std::string CommandWords(const std::string &module)
{
   if (module == "Chipset") {
      return "query SetVCpuCount SetMemSize SetSimultaneousThreads SetCoresPerSocket ";
   }
   if (module == "ConfigParams") {
      return "query SetEntry ";
   }
   return "";
}

/* The help entries of a module's commands. */
std::string CommandHelp(const std::string &module)
{
   if (module == "Chipset") {
      return "\tquery\n\t    Query the state of chipset inside virtual machine.\n"
             "\tSetVCpuCount\n\t    Sets the number of vcpus.\n"
             "\tSetMemSize\n\t    Sets the size of memory.\n"
             "\tSetSimultaneousThreads\n\t    Sets the number of threads per vcpu.\n"
             "\tSetCoresPerSocket\n\t    Sets the cores per socket.\n";
   }
   if (module == "ConfigParams") {
      return "\tquery\n\t    Query the configuration of the VM.\n"
             "\tSetEntry\n\t    Set a configuration entry.\n";
   }
   return "";
}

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
   std::string expected = "Usage: tolvik [-v | --version] [<tqx location>] <module> <command> "
                          "[<args>] [--verbose] [-h | --help] [<tqx location>]\n\n";
   expected += kGlobalHelp;
   expected += "Available modules:\n";
   for (const auto &[name, help] : kModules) {
      expected += std::string("\t") + name + "\n\t    " + help + "\n";
   }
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
   for (const auto &[name, help] : kModules) {
      SCOPED_TRACE(name);
      std::string expected = std::string("Usage: tolvik [-v | --version] [<tqx location>] ") +
                             name + "  [--verbose] [-h | --help] [<tqx location>]\n\n" +
                             kGlobalHelp + "Module:\n\t" + name + "\n\t    " + help +
                             "\nArguments available to module \"" + name + "\":\n" +
                             CommandHelp(name);
      /* The usage line lists the module's commands after the global options. */
      std::string commands = CommandWords(name);
      if (!commands.empty()) {
         std::string at = "[-h | --help] ";
         expected.insert(expected.find(at) + at.size(), commands);
      }
      std::string lower = name;
      for (char &c : lower) {
         c = (char)tolower((unsigned char)c);
      }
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
   std::string expected =
      std::string("tolvik version 0.1 ") + ProductState_GetBuildNumberString() + "\n";
   for (const std::vector<std::string> &args :
        {std::vector<std::string>{"--version"}, {"-V"}, {"Chipset", "-v"}, {vm_, "--version"}}) {
      RunResult r = Tolvik(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, expected);
   }
}

TEST_F(ProgramTest, BadCommandLines)
{
   struct Case {
      std::vector<std::string> args;
      std::string err;
   };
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
   EXPECT_EQ(r.err, "tolvik: wasn't able to parse command line arguments See 'tolvik --help'.\n");
   EXPECT_EQ(r.out, "Usage: tolvik \n\t[<tqx location>] <namespace> <function> [<args>]\n\n\n");
}

TEST_F(ProgramTest, PathFirstOrLast)
{
   std::string verbose = "TQXPath = \"" + vm_ + "\"\nPicked module : Argument(query, Stage";
   std::string first;
   for (const std::vector<std::string> &args :
        {std::vector<std::string>{vm_, "Chipset", "query", "--verbose"},
         {"--verbose", "Chipset", "query", vm_}, {"Chipset", vm_, "query", "--verbose"}}) {
      RunResult r = Tolvik(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.rfind(verbose, 0), 0u) << r.err;
      EXPECT_NE(r.out.find("memorySize: 32\n"), std::string::npos) << r.out;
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
   EXPECT_EQ(given.err, prompt + refused);
   EXPECT_EQ(given.out, "");

   RunResult none = Tolvik({"Chipset", "query", encrypted_});
   EXPECT_EQ(none.status, 255);
   EXPECT_EQ(none.err, prompt + "tolvik: Something went wrong while getting password from "
                                "stdin.\n See 'tolvik Chipset query --help'.\n");

   RunResult verbose = Tolvik({"--verbose", encrypted_, "Chipset", "query"}, "not shown\n");
   EXPECT_EQ(verbose.err.find("not shown"), std::string::npos);
}

TEST_F(ProgramTest, NoPasswordPromptForHelpOrVersion)
{
   for (const std::vector<std::string> &args :
        {std::vector<std::string>{encrypted_, "--help"}, {"Chipset", encrypted_, "-h"},
         {encrypted_, "--version"}}) {
      RunResult r = Tolvik(args, "pw\n");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
   }
}

} // namespace
