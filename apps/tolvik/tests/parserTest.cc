/*
 * The command-line parser over a small module table of this test's own
 * (the real modules' commands come with their modules): matching, typed
 * values, the configuration path, the required-argument check, the
 * password step, and the help, usage and error texts of the guarded run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "tolvik/commandParser.h"
#include "tolvik/entry.h"
#include "tolvik/modules/modules.h"
#include "tolvik/outputPrinter.h"
#include "tolvikTestUtil.h"

using NRVManage::Enum;
using NRVManage::Variant;
using tolvikTest::StreamCapture;
using tolvikTest::TempDir;
using tolvikTest::Words;
using tolvikTest::kGlobalHelp;

namespace {

int gCalls = 0;
std::vector<std::string> gStandaloneValues;

void SetOne(NRVManage::Cnx *, const Variant &) { gCalls++; }
void SetTwo(NRVManage::Cnx *, const Variant &, const Variant &) { gCalls++; }
void CopyFiles(NRVManage::Cnx *, const Variant &, const Variant &, const Variant &,
               const Variant &, const Variant &)
{
   gCalls++;
}
void Make(const Variant &name)
{
   gStandaloneValues.push_back(NRVManage::Get<std::string>(name));
}

Argument Positional(const std::string &name, const std::string &help, const Variant &dflt)
{
   return MakePositional(name, help, ArgumentKind::Required, dflt, ArgumentPositional);
}

std::vector<Argument> TestModules()
{
   return {
      MakeModule(
         "Test", "Test module.",
         {MakeCommand("query", "Query it.", {FormatOption}, CommandHandler(&SetOne)),
          MakeCommand("SetSize", "Sets the size.",
                      {Positional("<size>", "Size in MB", int32_t(4096))}, CommandHandler(&SetOne)),
          MakeCommand("SetFlag", "", {Positional("<enabled>", "", false)}, CommandHandler(&SetOne)),
          MakeCommand("SetCount", "", {Positional("<count>", "", int64_t(0))},
                      CommandHandler(&SetOne)),
          MakeCommand("SetEntry", "",
                      {Positional("<name>", "Name", std::string()),
                       Positional("<value>", "Value", std::string())},
                      CommandHandler(&SetTwo)),
          MakeCommand("Copy", "Copies files.",
                      {MakeOption("-u", "--username", std::string(), "Specifies guest user name."),
                       MakeOption("-p", "--password", std::string(), "Specifies guest password."),
                       MakePositional("--overwrite", "Overwrite the target.",
                                      ArgumentKind::Optional, false, 0),
                       Positional("<fromPath>", "Source path", std::string()),
                       Positional("<toPath>", "Target path", std::string())},
                      CommandHandler(&CopyFiles)),
          MakeCommand("Add", "", {MakeOption("-i", "--item", std::vector<std::string>(), "")},
                      CommandHandler(&SetOne)),
          MakeStandaloneCommand("Make", "Makes one.", 1, CommandHandler(&Make),
                                {Positional("<name>", "", std::string())})}),
      MakeModule("Other", "Other module.",
                 {MakeCommand("Run", "", {}, CommandHandler(&SetOne))}),
      MakeModule("VMTemplate", "Templates.",
                 {MakeCommand("Create", "", {}, CommandHandler(&SetOne))}),
      MakeModule("Empty", "No commands yet.", {}),
   };
}

int gPrompts = 0;
bool AlwaysEncrypted(const std::string &) { return true; }
PasswordHolder AnswerPassword(const std::string &prompt, bool echo)
{
   gPrompts++;
   EXPECT_EQ(prompt, "Encrypted virtual machine password: ");
   EXPECT_FALSE(echo);
   return MakePasswordHolder(strdup("pw"));
}
PasswordHolder NoPassword(const std::string &, bool)
{
   gPrompts++;
   return MakePasswordHolder(nullptr);
}

class ParserTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      gCalls = 0;
      gPrompts = 0;
      gStandaloneValues.clear();
      vm_ = dir_.Write("vm.tqx", "config.version = \"8\"\n");
   }

   std::unique_ptr<CommandParser> Parser() const
   {
      return std::make_unique<CommandParser>(TestModules());
   }

   /* Parses the words; "" or the error text. */
   std::string Parse(CommandParser &parser, const std::vector<std::string> &words)
   {
      Words w(words);
      try {
         ParseCommandLine(parser, w.line());
      } catch (const std::invalid_argument &e) {
         return e.what();
      }
      return "";
   }

   struct Outcome {
      int status;
      std::string out;
      std::string err;
   };

   Outcome Run(const std::vector<std::string> &words, const PasswordHooks *hooks = nullptr)
   {
      auto parser = Parser();
      if (hooks != nullptr) {
         parser->SetPasswordHooks(*hooks);
      }
      Words w(words);
      StreamCapture out(std::cout);
      StreamCapture err(std::cerr);
      int status = RunCommandLine(w.line(), *parser);
      return {status, out.text(), err.text()};
   }

   TempDir dir_;
   std::string vm_;
};

TEST_F(ParserTest, NoWordsPickNothing)
{
   auto parser = Parser();
   EXPECT_EQ(Parse(*parser, {}), "");
   EXPECT_EQ(parser->PickedCommand(), nullptr);
   EXPECT_EQ(parser->PickedHandler(), nullptr);
   EXPECT_EQ(parser->ProgramName(), "tolvik");
}

TEST_F(ParserTest, PathFirstLastOrBetweenPicksTheSame)
{
   const std::vector<std::vector<std::string>> lines = {
      {"TEST", "setsize", "2048", vm_},
      {vm_, "test", "SetSize", "2048"},
      {"Test", vm_, "SETSIZE", "2048"},
   };
   for (const auto &words : lines) {
      auto parser = Parser();
      ASSERT_EQ(Parse(*parser, words), "");
      ASSERT_NE(parser->PickedCommand(), nullptr);
      EXPECT_EQ(parser->PickedCommand()->name, "SetSize");
      EXPECT_EQ(parser->PickedCommand()->parent->name, "Test");
      EXPECT_EQ(std::get<int32_t>(parser->PickedCommand()->children[0].value), 2048);
      EXPECT_EQ(parser->ConfigPath(), vm_);
   }
}

TEST_F(ParserTest, PlacementErrors)
{
   const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"Test", "SetSize", "1", "VM.TQX"}, "Invalid/unrecognized argument \"VM.TQX\""},
      {{"missing.tqx", "Test"}, "TQX : 'missing.tqx' does not exist!"},
      {{"Test", "SetSize", "1", "2"}, "Invalid/unrecognized argument \"2\""},
      {{"Test", "Other"}, "Invalid/unrecognized argument \"Other\""},
      {{"Test", "--format=json"}, "Invalid/unrecognized argument \"--format=json\""},
      {{"Test", "Set"}, "Invalid/unrecognized argument \"Set\""},
      {{"a\"b\\c"}, "Invalid/unrecognized argument \"a\\\"b\\\\c\""},
   };
   for (const auto &[words, error] : cases) {
      auto parser = Parser();
      EXPECT_EQ(Parse(*parser, words), error);
   }
}

TEST_F(ParserTest, OpenPositionalTakesATqxWordAsItsValue)
{
   auto parser = Parser();
   ASSERT_EQ(Parse(*parser, {"Test", "SetEntry", "a.tqx", "b", vm_}), "");
   const Argument *command = parser->PickedCommand();
   EXPECT_EQ(std::get<std::string>(command->children[0].value), "a.tqx");
   EXPECT_EQ(std::get<std::string>(command->children[1].value), "b");
   EXPECT_EQ(parser->ConfigPath(), vm_);
}

TEST_F(ParserTest, OptionsAreCaseInsensitiveAndTheLastGivenWins)
{
   auto parser = Parser();
   ASSERT_EQ(Parse(*parser, {"Test", "query", "--FORMAT", "json", "-F", "toml"}), "");
   const Argument &format = parser->PickedCommand()->children[0];
   EXPECT_EQ(std::get<Enum>(format.value).value, 0);

   auto items = Parser();
   ASSERT_EQ(Parse(*items, {"Test", "Add", "-i", "x", "--item", "y", "-i"}), "");
   EXPECT_EQ(std::get<std::vector<std::string>>(items->PickedCommand()->children[0].value),
             (std::vector<std::string>{"x", "y", ""}));
}

TEST_F(ParserTest, VerboseAnywhereAndRepeated)
{
   auto parser = Parser();
   StreamCapture err(std::cerr);
   ASSERT_EQ(Parse(*parser, {"--verbose", "Test", "--VERBOSE", "Copy", "-p", "hush", "a", "b",
                             "--verbose", vm_}),
             "");
   EXPECT_TRUE(std::get<bool>(parser->VerboseRow()->value));
   std::string text = err.text();
   EXPECT_EQ(text.find("hush"), std::string::npos);
   EXPECT_EQ(text,
             "TQXPath = \"" + vm_ + "\"\n"
             "Picked module : Argument(Copy, Stage, IsSet: 0, flags: 0, children: "
             "0) Argument(-u, --username, Optional, IsSet: 0, flags: 0) "
             "1) Argument(-p, --password, Optional, IsSet: 1, flags: 0) "
             "2) Argument(--overwrite, Optional, IsSet: 0, flags: 0) "
             "3) Argument(<fromPath>, Required, IsSet: 1, 'a', flags: 1) "
             "4) Argument(<toPath>, Required, IsSet: 1, 'b', flags: 1) )\n");
}

TEST_F(ParserTest, HelpAfterACommandPicksBoth)
{
   auto parser = Parser();
   ASSERT_EQ(Parse(*parser, {"Test", "SetEntry", "-h"}), "");
   EXPECT_EQ(parser->PickedCommand()->name, "SetEntry");
   EXPECT_EQ(parser->PickedHandler()->longName, "--help");
}

TEST_F(ParserTest, CheckRequiredNamesTheFirstMissing)
{
   auto parser = Parser();
   ASSERT_EQ(Parse(*parser, {"Test", "SetEntry"}), "");
   try {
      CheckRequiredArguments(*parser->PickedCommand());
      FAIL() << "no exception";
   } catch (const std::invalid_argument &e) {
      EXPECT_STREQ(e.what(), "SetEntry is missing required argument: \"<name>\".");
   }
   auto second = Parser();
   ASSERT_EQ(Parse(*second, {"Test", "SetEntry", "n"}), "");
   EXPECT_THROW(CheckRequiredArguments(*second->PickedCommand()), std::invalid_argument);
   auto full = Parser();
   ASSERT_EQ(Parse(*full, {"Test", "SetEntry", "n", "v"}), "");
   EXPECT_NO_THROW(CheckRequiredArguments(*full->PickedCommand()));
}

TEST_F(ParserTest, ParseLeavesTheModuleDefinitionsAlone)
{
   std::vector<Argument> modules = TestModules();
   CommandParser parser(modules);
   ASSERT_EQ(Parse(parser, {"Test", "SetSize", "5"}), "");
   EXPECT_FALSE(modules[0].children[1].children[0].IsSet());
   EXPECT_EQ(parser.PickedCommand()->parent, &parser.Modules()[0]);
}

TEST_F(ParserTest, PasswordIsAskedForAnEncryptedConfiguration)
{
   PasswordHooks hooks{&AlwaysEncrypted, &AnswerPassword};
   auto parser = Parser();
   parser->SetPasswordHooks(hooks);
   ASSERT_EQ(Parse(*parser, {vm_, "Test", "SetSize", "5"}), "");
   EXPECT_EQ(gPrompts, 1);
   ASSERT_NE(parser->Password(), nullptr);
   EXPECT_STREQ(parser->Password(), "pw");
   parser->ForgetPassword();
   EXPECT_EQ(parser->Password(), nullptr);

   auto none = Parser();
   none->SetPasswordHooks(PasswordHooks{&AlwaysEncrypted, &NoPassword});
   EXPECT_EQ(Parse(*none, {vm_, "Test", "SetSize", "5"}),
             "Something went wrong while getting password from stdin.\n");

   auto withoutPath = Parser();
   withoutPath->SetPasswordHooks(hooks);
   gPrompts = 0;
   ASSERT_EQ(Parse(*withoutPath, {"Test", "SetSize", "5"}), "");
   EXPECT_EQ(gPrompts, 0);
}

/* The path reaches the program's hook before the encryption test reads
 * the file, and only when a path was given. */
std::vector<std::string> gHookCalls;
void RecordPath(const std::string &path) { gHookCalls.push_back("path " + path); }
bool RecordEncryptionTest(const std::string &path)
{
   gHookCalls.push_back("test " + path);
   return false;
}

TEST_F(ParserTest, TheConfigPathHookSeesThePathBeforeTheEncryptionTest)
{
   gHookCalls.clear();
   auto parser = Parser();
   parser->SetPasswordHooks(PasswordHooks{&RecordEncryptionTest, &NoPassword});
   parser->SetConfigPathHook(&RecordPath);
   ASSERT_EQ(Parse(*parser, {vm_, "Test", "SetSize", "5"}), "");
   EXPECT_EQ(gHookCalls, (std::vector<std::string>{"path " + vm_, "test " + vm_}));

   gHookCalls.clear();
   auto withoutPath = Parser();
   withoutPath->SetConfigPathHook(&RecordPath);
   ASSERT_EQ(Parse(*withoutPath, {"Test", "SetSize", "5"}), "");
   EXPECT_TRUE(gHookCalls.empty());
}

TEST_F(ParserTest, NoPasswordIsAskedForHelpOrVersion)
{
   PasswordHooks hooks{&AlwaysEncrypted, &AnswerPassword};
   const std::vector<std::vector<std::string>> lines = {
      {vm_, "--help"},
      {vm_, "Test", "SetSize", "--help"},
      {"--version", vm_},
      {vm_, "Test", "-v"},
   };
   for (const auto &words : lines) {
      Outcome o = Run(words, &hooks);
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.err, "");
   }
   EXPECT_EQ(gPrompts, 0);
}

TEST_F(ParserTest, TemplateFromAnEncryptedVmIsRefused)
{
   PasswordHooks hooks{&AlwaysEncrypted, &AnswerPassword};
   Outcome o = Run({vm_, "VMTemplate", "Create"}, &hooks);
   EXPECT_EQ(o.status, 255);
   EXPECT_EQ(o.err, "tolvik: Create template from encrypted VM is not supported. "
                    "See 'tolvik VMTemplate Create --help'.\n");
   EXPECT_EQ(gCalls, 0);
}

TEST_F(ParserTest, BadCommandLinesGiveOneErrorLineAnd255)
{
   struct Case {
      std::vector<std::string> words;
      std::string err;
   };
   const Case cases[] = {
      {{"bogus"}, "tolvik: Invalid/unrecognized argument \"bogus\" See 'tolvik --help'.\n"},
      {{vm_, "Test", "SetSize"},
       "tolvik: SetSize is missing required argument: \"<size>\". "
       "See 'tolvik Test SetSize --help'.\n"},
      {{vm_, "Test", "SetEntry", "x"},
       "tolvik: SetEntry is missing required argument: \"<value>\". "
       "See 'tolvik Test SetEntry --help'.\n"},
      {{"Test", "SetSize", "5"},
       "tolvik: The .tqx file path is missing! See 'tolvik Test SetSize --help'.\n"},
      {{"Test", "missing.tqx"},
       "tolvik: TQX : 'missing.tqx' does not exist! See 'tolvik --help'.\n"},
      {{vm_, "Test", "SetSize", "big"},
       "tolvik: Invalid argument: 'big' is not an integer See 'tolvik --help'.\n"},
      {{vm_, "Test", "SetSize", "0x80000000"},
       "tolvik: Out of range: '0x80000000' is outside the valid integer range "
       "See 'tolvik --help'.\n"},
      {{vm_, "Test", "SetCount", "--"},
       "tolvik: Invalid argument: '--' is not an integer See 'tolvik --help'.\n"},
      {{vm_, "Test", "SetFlag", "yes"},
       "tolvik: Invalid argument: 'yes' is not a boolean See 'tolvik --help'.\n"},
      {{vm_, "Test", "query", "-f", "JSON"},
       "tolvik: Invalid argument: 'JSON', valid enums are: toml, yaml, json "
       "See 'tolvik --help'.\n"},
      {{vm_, "Test", "query", "-f"},
       "tolvik: Invalid argument: '', valid enums are: toml, yaml, json See 'tolvik --help'.\n"},
      /* The handler is reached only through a VM that opens; this one lacks
       * its hardware version. */
      {{vm_, "Test", "SetSize", "5"},
       "tolvik: The configuration file of the virtual machine is corrupted.\n"
       " See 'tolvik Test SetSize --help'.\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.words));
      Outcome o = Run(c.words);
      EXPECT_EQ(o.status, 255);
      EXPECT_EQ(o.err, c.err);
      EXPECT_EQ(o.out, "");
   }
   EXPECT_EQ(gCalls, 0);
}

TEST_F(ParserTest, NothingPickedIsALogicErrorWithUsage)
{
   Outcome o = Run({});
   EXPECT_EQ(o.status, 255);
   EXPECT_EQ(o.err, "tolvik: wasn't able to parse command line arguments See 'tolvik --help'.\n");
   EXPECT_EQ(o.out, "Usage: tolvik \n\t[<tqx location>] <namespace> <function> [<args>]\n\n\n");
}

TEST_F(ParserTest, AModuleWithoutACommandIsALogicErrorWithItsUsage)
{
   Outcome o = Run({vm_, "Test"});
   EXPECT_EQ(o.status, 255);
   EXPECT_EQ(o.err, "tolvik: wasn't able to parse command line arguments See 'tolvik Test --help'.\n");
   EXPECT_EQ(o.out, "Usage: tolvik \n\t[<tqx location>] Test <function> [<args>]\n\n\n");
   EXPECT_EQ(gCalls, 0);
}

TEST_F(ParserTest, UsageNamesThePickedRow)
{
   Words w({"Test", "SetSize"});
   auto parser = Parser();
   ParseCommandLine(*parser, w.line());
   StreamCapture out(std::cout);
   PrintUsage(w.line(), parser.get());
   PrintUsage(w.line(), nullptr);
   EXPECT_EQ(out.text(),
             "Usage: tolvik \n\t[<tqx location>] Test SetSize [<args>]\n\n\n"
             "Usage: tolvik \n\t[<tqx location>] <namespace> <function> [<args>]\n\n\n");

   Words m({"Other"});
   auto module = Parser();
   ParseCommandLine(*module, m.line());
   StreamCapture out2(std::cout);
   PrintUsage(m.line(), module.get());
   EXPECT_EQ(out2.text(), "Usage: tolvik \n\t[<tqx location>] Other <function> [<args>]\n\n\n");
}

TEST_F(ParserTest, StandaloneRunsWithoutAPath)
{
   Outcome o = Run({"Test", "Make", "box"});
   EXPECT_EQ(o.status, 0);
   EXPECT_EQ(o.err, "");
   EXPECT_EQ(gStandaloneValues, (std::vector<std::string>{"box"}));
}

TEST_F(ParserTest, HelpOfACommandEvenWithRequiredArgumentsMissing)
{
   Outcome o = Run({"test", "COPY", "--help"});
   EXPECT_EQ(o.status, 0);
   EXPECT_EQ(o.err, "");
   EXPECT_EQ(o.out,
             std::string("Usage: tolvik [-v | --version] [<tqx location>] Test Copy  [--verbose] "
                         "[-h | --help] [-u | --username <string>] [-p | --password <string>] "
                         "[--overwrite] <fromPath> <toPath> [<tqx location>]\n\n") +
                kGlobalHelp +
                "Module:\n"
                "\tCopy\n"
                "\t    Copies files.\n"
                "Arguments available to module \"Copy\":\n"
                "\t-u, --username <string>\n"
                "\t    Specifies guest user name.\n"
                "\t-p, --password <string>\n"
                "\t    Specifies guest password.\n"
                "\t--overwrite\n"
                "\t    Overwrite the target.\n"
                "\t<fromPath>\t\t(required)\n"
                "\t    Source path\n"
                "\t<toPath>\t\t(required)\n"
                "\t    Target path\n");
}

TEST_F(ParserTest, HelpOfAQueryShowsTheFormatNames)
{
   Outcome o = Run({"Test", "query", "-h"});
   EXPECT_EQ(o.status, 0);
   EXPECT_EQ(o.out,
             std::string("Usage: tolvik [-v | --version] [<tqx location>] Test query  [--verbose] "
                         "[-h | --help] [-f | --format <toml, yaml, json>] [<tqx location>]\n\n") +
                kGlobalHelp +
                "Module:\n"
                "\tquery\n"
                "\t    Query it.\n"
                "Arguments available to module \"query\":\n"
                "\t-f, --format <toml, yaml, json>\n"
                "\t    Sets the format of the output.\n");
}

TEST_F(ParserTest, HelpOfAModuleWithoutCommands)
{
   Outcome o = Run({"empty", "--help"});
   EXPECT_EQ(o.status, 0);
   EXPECT_EQ(o.out,
             std::string("Usage: tolvik [-v | --version] [<tqx location>] Empty  [--verbose] "
                         "[-h | --help] [<tqx location>]\n\n") +
                kGlobalHelp +
                "Module:\n"
                "\tEmpty\n"
                "\t    No commands yet.\n"
                "Arguments available to module \"Empty\":\n");
}

TEST_F(ParserTest, ParserOwnRows)
{
   auto parser = Parser();
   ASSERT_EQ(parser->GlobalArguments().size(), 2u);
   ASSERT_EQ(parser->TopLevelArguments().size(), 1u);
   EXPECT_EQ(parser->VerboseRow(), &parser->GlobalArguments()[0]);
   const Argument &help = parser->GlobalArguments()[1];
   EXPECT_EQ(help.handler.alternative(), HandlerParser);
   EXPECT_EQ(help.kind, ArgumentKind::Optional);
   const Argument &version = parser->TopLevelArguments()[0];
   EXPECT_EQ(version.name, "-v");
   EXPECT_EQ(version.longName, "--version");
   EXPECT_EQ(version.handler.alternative(), HandlerParser);
}

/* Everything a row defines, children included, in one line. */
std::string Shape(const Argument &row)
{
   std::ostringstream out;
   out << row << " help: " << row.help << " handler: " << (int)row.handler.alternative()
       << " query: " << row.query << " standalone: " << row.standalone << " [";
   for (const Argument &child : row.children) {
      out << Shape(child) << (child.parent == &row ? "" : " (orphan)") << "; ";
   }
   out << "]";
   return out.str();
}

/* The registry's table builds a module's rows when the command line enters
 * it; what is read is always what the module builds. */
TEST(CommandTableTest, RowsAreTheModulesOwnWhenEnteredOrRead)
{
   const std::vector<ModuleEntry> &entries = ModuleEntries();
   ASSERT_EQ(entries.size(), 16u);
   const struct Case {
      std::vector<std::string> words;
      std::string module;
      std::string command;
   } cases[] = {
      {{"Chipset", "query"}, "Chipset", "query"},
      {{"chipset", "SetMemSize", "1024"}, "Chipset", "SetMemSize"},
      {{"ETHERNET", "query"}, "Ethernet", "query"},
      {{"VMTemplate"}, "VMTemplate", "VMTemplate"},
   };
   for (const Case &c : cases) {
      std::unique_ptr<CommandParser> parser = BuildCommandTable();
      Words w(c.words);
      ParseCommandLine(*parser, w.line());
      const Argument *picked = parser->PickedCommand();
      ASSERT_NE(picked, nullptr) << c.module;
      EXPECT_EQ(picked->name, c.command);
      const Argument *module = picked->parent != nullptr ? picked->parent : picked;
      EXPECT_EQ(module->name, c.module);
      EXPECT_EQ(module->parent, nullptr);
      for (size_t i = 0; i < entries.size(); i++) {
         if (entries[i].name == c.module) {
            EXPECT_EQ(module, &parser->Modules()[i]) << c.module;
         }
      }
   }
   std::unique_ptr<CommandParser> parser = BuildCommandTable();
   const std::vector<Argument> &rows = parser->Modules();
   ASSERT_EQ(rows.size(), entries.size());
   for (size_t i = 0; i < entries.size(); i++) {
      EXPECT_EQ(rows[i].name, entries[i].name);
      EXPECT_EQ(Shape(rows[i]), Shape(entries[i].build())) << entries[i].name;
      EXPECT_FALSE(rows[i].children.empty()) << entries[i].name;
   }
}

} // namespace
