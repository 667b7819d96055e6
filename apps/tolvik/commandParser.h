/*
 * tolvik's command-line parser: the command table (module rows built for
 * it plus the parser's own options) with the result of the one parse of
 * the run, and the texts the program writes about its own command line
 * (help, usage, version, the error line).
 *
 * Invariants: the parser owns its rows and never changes the module
 * definitions' own rows; the picked rows point into the parser's rows,
 * which never move after construction (the parser is not copyable).  A
 * module row of the registry's table holds only its name until the command
 * line enters it or the whole table is read; a row the parse has entered is
 * always complete.  A
 * password read during the parse lives only in its wiping holder.
 */
#ifndef TOLVIK_COMMANDPARSER_H
#define TOLVIK_COMMANDPARSER_H

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tolvik/argument.h"
#include "tolvik/commandError.h"
#include "tolvik/modules/modules.h"
#include "tolvik/password.h"

/* How the parse finds out that a configuration is encrypted and asks for
 * its password; tests replace them. */
struct PasswordHooks {
   bool (*isEncrypted)(const std::string &path) = IsEncryptedConfigFile;
   PasswordHolder (*prompt)(const std::string &prompt, bool echo) = PromptPassword;
};

class CommandParser {
public:
   /* The parser over these module rows (in this order) and its own
    * "--verbose", "-h"/"--help" and "-v"/"--version" rows. */
   explicit CommandParser(std::vector<Argument> modules);
   /* The parser over these registered modules, each row built when it is
    * first needed. */
   explicit CommandParser(const std::vector<ModuleEntry> &modules);
   CommandParser(const CommandParser &) = delete;
   CommandParser &operator=(const CommandParser &) = delete;

   /* Every module row, complete. */
   const std::vector<Argument> &Modules() const;
   const std::vector<Argument> &GlobalArguments() const { return globalArguments_; }
   const std::vector<Argument> &TopLevelArguments() const { return topLevelArguments_; }
   const std::string &ProgramName() const { return programName_; }
   const std::string &ConfigPath() const { return configPath_; }
   /* The password read for an encrypted configuration, or NULL. */
   const char *Password() const { return password_.get(); }
   /* Drops (and so wipes) the password once it has been used. */
   void ForgetPassword() { password_.reset(); }
   Argument *PickedCommand() const { return pickedCommand_; }
   Argument *PickedHandler() const { return pickedHandler_; }
   Argument *VerboseRow() const { return verboseRow_; }
   void SetPasswordHooks(const PasswordHooks &hooks) { passwordHooks_ = hooks; }
   /* Called with the configuration's path once the parse has found it,
    * before anything reads the file; none by default. */
   void SetConfigPathHook(void (*hook)(const std::string &path)) { configPathHook_ = hook; }

private:
   friend void ParseCommandLine(CommandParser &parser, CommandLine &line);

   void AddParserRows();
   void HandleNamed(Argument *row, const Argument *scope, CommandLine &line);
   void ReadPassword();
   /* Builds module row i if it holds only its name. */
   void CompleteModule(size_t i) const;

   /* Filled lazily by the const Modules(), hence mutable; rows never move. */
   mutable std::vector<Argument> modules_;
   /* The builder of each module row not built yet, else NULL. */
   mutable std::vector<ModuleRowBuilder> pending_;
   std::vector<Argument> globalArguments_;
   std::vector<Argument> topLevelArguments_;
   std::string programName_;
   std::string configPath_;
   PasswordHolder password_;
   Argument *pickedCommand_ = nullptr;
   Argument *pickedHandler_ = nullptr;
   Argument *verboseRow_ = nullptr;
   PasswordHooks passwordHooks_;
   void (*configPathHook_)(const std::string &path) = nullptr;
};

/* The parser over the sixteen registered modules. */
std::unique_ptr<CommandParser> BuildCommandTable();

/* Matches the words against the table and fills the parser; throws bad
 * input on a word it cannot place or a bad value. */
void ParseCommandLine(CommandParser &parser, CommandLine &line);

/* Throws bad input naming the first Required child of row that was not
 * given. */
void CheckRequiredArguments(const Argument &row);

/* The parser-level handlers (help and version options), on standard output. */
void PrintHelp(CommandParser *parser);
void PrintVersion(CommandParser *parser);
/* The usage text on standard output; parser may be NULL. */
void PrintUsage(const CommandLine &line, const CommandParser *parser);
/* The one report of a failure of the run: the error line on standard
 * error, then its cause line, or the usage text on standard output for a
 * usage error (commandError.h; an exception of the standard library counts
 * as the kind of its standard base); parser may be NULL. */
void PrintCommandError(const CommandLine &line, const CommandParser *parser,
                       const std::exception &error);

#endif
