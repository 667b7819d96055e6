/*
 * Matching the command line against the command table, the required-argument
 * check, and the help, usage, version and error texts.
 *
 * Names match case-insensitively (A-Z folded byte by byte) and in full;
 * values are taken as typed.  Global and top-level options are recognised
 * anywhere; after a command has been entered, only its own options and
 * positional arguments match.  A word that matches nothing fills the next
 * open positional argument before it is taken as the configuration path.
 */
#include "tolvik/commandParser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "file/file.h"
#include "productState/productState.h"
#include "string/str.h"
#include "tolvik/modules/modules.h"
#include "msg/msg.h"

using NRVManage::Quoted;

namespace {

std::string Lower(const std::string &text)
{
   std::string lower = text;
   Str_ToLower(lower.data());
   return lower;
}

/* An unrecognised word as an error may show it: a password glued to its
 * option ("--password=...", "-p...") keeps the option and loses the rest. */
std::string ShownWord(const std::string &word)
{
   std::string lower = Lower(word);
   for (const char *option : {"--password", "-p"}) {
      size_t n = strlen(option);
      if (lower.size() > n && lower.compare(0, n, option) == 0) {
         return Quoted(word.substr(0, n) + (word[n] == '=' ? "=" : "") + "...");
      }
   }
   return Quoted(word);
}

bool Matches(const Argument &row, const std::string &lowerWord)
{
   return (!row.name.empty() && Lower(row.name) == lowerWord) ||
          (!row.longName.empty() && Lower(row.longName) == lowerWord);
}

Argument *Find(std::vector<Argument> &rows, const std::string &lowerWord)
{
   for (Argument &row : rows) {
      if (Matches(row, lowerWord)) {
         return &row;
      }
   }
   return nullptr;
}

bool IsConfigPathWord(const std::string &word)
{
   static const std::string suffix = ".tqx";
   return word.size() > 3 && word.size() >= suffix.size() &&
          word.compare(word.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void PrintSynopsis(std::ostream &out, const Argument &row)
{
   bool optional = row.kind == ArgumentKind::Optional;
   if (optional) {
      out << "[";
   }
   if (row.IsPositional()) {
      out << row.name;
   } else {
      bool hasLong = !row.longName.empty();
      if (hasLong && !optional) {
         out << "[";
      }
      out << row.name;
      if (hasLong) {
         out << " | " << row.longName;
         if (!optional) {
            out << "]";
         }
      }
      if (row.TakesValue()) {
         out << " <" << row.ArgumentTypeName() << ">";
      }
   }
   out << (optional ? "] " : " ");
}

void PrintHelpEntry(std::ostream &out, const Argument &row)
{
   out << "\t" << row.name;
   if (!row.longName.empty()) {
      out << ", " << row.longName;
   }
   if (row.TakesValue()) {
      out << " <" << row.ArgumentTypeName() << ">";
   }
   if (row.kind == ArgumentKind::Required) {
      out << "\t\t(required)";
   }
   out << "\n\t    " << row.help << "\n";
}

/* The kind of an error of ours, or of the standard library's by its base:
 * a bad value (std::invalid_argument from a conversion) is bad input, any
 * other logic error (std::out_of_range from at()) a usage error, the rest
 * a failure. */
ErrorKind KindOf(const std::exception &error)
{
   if (const ErrorDetail *detail = dynamic_cast<const ErrorDetail *>(&error)) {
      return detail->Kind();
   }
   if (dynamic_cast<const std::invalid_argument *>(&error) != nullptr) {
      return ErrorKind::BadInput;
   }
   if (dynamic_cast<const std::logic_error *>(&error) != nullptr) {
      return ErrorKind::Usage;
   }
   return ErrorKind::Failure;
}

} // namespace

CommandParser::CommandParser(std::vector<Argument> modules) : modules_(std::move(modules))
{
   pending_.assign(modules_.size(), nullptr);
   AddParserRows();
}

/*
 * A run names one module: building the others' rows (and copying their
 * children) would be most of the table's cost for nothing.
 */
CommandParser::CommandParser(const std::vector<ModuleEntry> &modules)
{
   modules_.reserve(modules.size());
   for (const ModuleEntry &entry : modules) {
      modules_.push_back(MakeModule(entry.name, "", {}));
      pending_.push_back(entry.build);
   }
   AddParserRows();
}

void CommandParser::AddParserRows()
{
   globalArguments_.push_back(MakePositional("--verbose", "Enable verbose logging.",
                                             ArgumentKind::Optional, false, 0));
   globalArguments_.push_back(MakeHandlerOption(ArgumentKind::Optional, "-h", "--help",
                                                "Display the help information",
                                                CommandHandler(&PrintHelp)));
   topLevelArguments_.push_back(MakeHandlerOption(ArgumentKind::Optional, "-v", "--version",
                                                  "Display the version information.",
                                                  CommandHandler(&PrintVersion)));
   for (Argument &row : globalArguments_) {
      if (row.name == "--verbose") {
         verboseRow_ = &row;
      }
   }
}

void CommandParser::CompleteModule(size_t i) const
{
   if (pending_[i] == nullptr) {
      return;
   }
   ModuleRowBuilder build = pending_[i];
   pending_[i] = nullptr;
   Argument row = build();
   if (row.name != modules_[i].name) {
      fprintf(stderr, "tolvik: module %s builds a row named %s\n", modules_[i].name.c_str(),
              row.name.c_str());
      abort();
   }
   modules_[i] = std::move(row);
}

const std::vector<Argument> &CommandParser::Modules() const
{
   for (size_t i = 0; i < modules_.size(); i++) {
      CompleteModule(i);
   }
   return modules_;
}

std::unique_ptr<CommandParser> BuildCommandTable()
{
   return std::make_unique<CommandParser>(ModuleEntries());
}

void CommandParser::HandleNamed(Argument *row, const Argument *scope, CommandLine &line)
{
   if (!row->handler.IsNone() && row != scope && pickedHandler_ == nullptr) {
      pickedHandler_ = row;
   }
   row->TakeValue(line);
}

/*
 * Help and version are answered without the password: asking for a secret
 * that the answer does not need would only expose it.
 */
void CommandParser::ReadPassword()
{
   if (configPath_.empty() || pickedHandler_ != nullptr ||
       !passwordHooks_.isEncrypted(configPath_)) {
      return;
   }
   char *localized = MsgLocalizeIdString(
      "@&!*@*@(msg.brennet.prompt.vmPassword)Encrypted virtual machine password: ");
   std::string prompt = localized != nullptr ? localized : "";
   free(localized);
   PasswordHolder answer = passwordHooks_.prompt(prompt, false);
   if (!answer) {
      throw TolvikError<ErrorKind::BadInput>(
         "Something went wrong while getting password from stdin.\n");
   }
   password_ = std::move(answer);
}

void ParseCommandLine(CommandParser &parser, CommandLine &line)
{
   parser.programName_ = line.programName;
   Argument *scope = nullptr;
   std::deque<Argument *> positionals;

   while (line.remaining > 0) {
      const std::string word = *line.current;
      const std::string lowerWord = Lower(word);
      Argument *row = nullptr;
      if ((row = Find(parser.globalArguments_, lowerWord)) != nullptr ||
          (row = Find(parser.topLevelArguments_, lowerWord)) != nullptr) {
         parser.HandleNamed(row, scope, line);
      } else if ((row = Find(scope != nullptr ? scope->children : parser.modules_,
                             lowerWord)) != nullptr) {
         if (scope == nullptr) {
            parser.CompleteModule((size_t)(row - parser.modules_.data()));
         }
         /* A module row is entered even before its commands are in the
          * table, so that its help can be asked for. */
         if (!row->handler.IsNone() || !row->children.empty() || scope == nullptr) {
            positionals.clear();
            for (Argument &child : row->children) {
               if (child.IsPositional()) {
                  positionals.push_back(&child);
               }
            }
            scope = row;
         }
         row->TakeValue(line);
      } else if (!positionals.empty()) {
         row = positionals.front();
         positionals.pop_front();
         parser.HandleNamed(row, scope, line);
      } else if (IsConfigPathWord(word)) {
         if (!File_Exists(word.c_str())) {
            throw TolvikError<ErrorKind::BadInput>("TQX : '" + word + "' does not exist!");
         }
         parser.configPath_ = word;
      } else {
         throw TolvikError<ErrorKind::BadInput>("Invalid/unrecognized argument " + ShownWord(word));
      }
      line.Advance();
   }
   parser.pickedCommand_ = scope;

   if (parser.verboseRow_ != nullptr && parser.verboseRow_->IsSet()) {
      std::cerr << "TQXPath = " << Quoted(parser.configPath_) << "\n";
      if (parser.pickedCommand_ != nullptr) {
         std::cerr << "Picked module : " << *parser.pickedCommand_ << "\n";
      }
      if (parser.pickedHandler_ != nullptr) {
         std::cerr << "Picked handler : " << *parser.pickedHandler_ << "\n";
      }
   }
   if (!parser.configPath_.empty() && parser.configPathHook_ != nullptr) {
      parser.configPathHook_(parser.configPath_);
   }
   parser.ReadPassword();
}

void CheckRequiredArguments(const Argument &row)
{
   for (const Argument &child : row.children) {
      if (child.kind == ArgumentKind::Required && !child.IsSet()) {
         throw TolvikError<ErrorKind::BadInput>(
            row.name + " is missing required argument: " + Quoted(child.name) + ".");
      }
   }
}

void PrintHelp(CommandParser *parser)
{
   std::ostream &out = std::cout;
   const Argument *picked = parser->PickedCommand();

   out << "Usage: " << parser->ProgramName() << " ";
   for (const Argument &row : parser->TopLevelArguments()) {
      PrintSynopsis(out, row);
   }
   out << "[<tqx location>]";
   if (picked != nullptr) {
      std::vector<const Argument *> path;
      for (const Argument *row = picked; row != nullptr; row = row->parent) {
         path.insert(path.begin(), row);
      }
      out << " ";
      for (const Argument *row : path) {
         out << row->name << " ";
      }
      out << " ";
   } else {
      out << " <module> <command> [<args>] ";
   }
   for (const Argument &row : parser->GlobalArguments()) {
      PrintSynopsis(out, row);
   }
   if (picked != nullptr) {
      for (const Argument &row : picked->children) {
         PrintSynopsis(out, row);
      }
   }
   out << "[<tqx location>]\n\n";

   out << "Top level arguments:\n";
   for (const Argument &row : parser->TopLevelArguments()) {
      PrintHelpEntry(out, row);
   }
   out << "Global arguments:\n"
       << "\t<tqx location>\t\t(required for commands working with VMs)\n"
       << "\t    Location of the tqx file to work with. Can be the first "
       << "or last argument on the command line.\n";
   for (const Argument &row : parser->GlobalArguments()) {
      PrintHelpEntry(out, row);
   }
   if (picked != nullptr) {
      out << "Module:\n";
      PrintHelpEntry(out, *picked);
      out << "Arguments available to module " << Quoted(picked->name) << ":\n";
      for (const Argument &row : picked->children) {
         PrintHelpEntry(out, row);
      }
   } else {
      out << "Available modules:\n";
      for (const Argument &row : parser->Modules()) {
         PrintHelpEntry(out, row);
      }
   }
   out.flush();
}

void PrintVersion(CommandParser *parser)
{
   std::cout << parser->ProgramName() << " version " << ProductState_GetFullVersion() << "\n";
   std::cout.flush();
}

void PrintUsage(const CommandLine &line, const CommandParser *parser)
{
   std::ostream &out = std::cout;
   const Argument *picked = parser != nullptr ? parser->PickedCommand() : nullptr;
   out << "Usage: " << (parser != nullptr ? parser->ProgramName() : line.programName) << " ";
   if (picked != nullptr && picked->parent != nullptr) {
      out << "\n\t[<tqx location>] " << picked->parent->name << " " << picked->name
          << " [<args>]\n\n";
   } else if (picked != nullptr) {
      out << "\n\t[<tqx location>] " << picked->name << " <function> [<args>]\n\n";
   } else {
      out << "\n\t[<tqx location>] <namespace> <function> [<args>]\n\n";
   }
   out << "\n";
   out.flush();
}

void PrintCommandError(const CommandLine &line, const CommandParser *parser,
                       const std::exception &error)
{
   const Argument *picked = parser != nullptr ? parser->PickedCommand() : nullptr;
   std::cerr << line.programName << ": " << error.what() << " See '" << line.programName
             << " ";
   if (picked != nullptr) {
      if (picked->parent != nullptr) {
         std::cerr << picked->parent->name << " ";
      }
      std::cerr << picked->name << " ";
   }
   std::cerr << "--help'." << "\n";
   const ErrorDetail *detail = dynamic_cast<const ErrorDetail *>(&error);
   if (detail != nullptr && !detail->Cause().empty()) {
      std::cerr << detail->Cause() << "\n";
   }
   std::cerr.flush();
   if (KindOf(error) == ErrorKind::Usage) {
      PrintUsage(line, parser);
   }
}
