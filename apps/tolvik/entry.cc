/*
 * The guarded part of tolvik's run; see entry.h.
 */
#include "tolvik/entry.h"

#include <stdexcept>

#include "tolvik/dispatch.h"
#include "tolvik/request.h"

namespace {

void Run(CommandParser &parser, CommandLine &line)
{
   ParseCommandLine(parser, line);

   if (Argument *handlerRow = parser.PickedHandler()) {
      CheckRequiredArguments(*handlerRow);
      CallParserLevelHandler(handlerRow->handler, &parser);
      return;
   }

   Argument *command = parser.PickedCommand();
   if (command == nullptr) {
      throw std::logic_error("wasn't able to parse command line arguments");
   }
   CheckRequiredArguments(*command);
   if (command->standalone == 0 && parser.ConfigPath().empty()) {
      throw std::invalid_argument("The .tqx file path is missing!");
   }
   if (parser.Password() != nullptr && command->parent != nullptr &&
       command->parent->name == "VMTemplate") {
      throw std::invalid_argument("Create template from encrypted VM is not supported.");
   }
   /* A module word without a command names nothing to run: that is the
    * parse failure, with the module's usage, not a run that does nothing. */
   if (command->handler.IsNone() && command->standalone == 0) {
      throw std::logic_error("wasn't able to parse command line arguments");
   }
   if (line.mangled) {
      throw std::invalid_argument("The operation failed due to invalid arguments.");
   }
   if (command->standalone == 1) {
      /* A standalone row always carries its handler; one without it has
       * nothing to run and must not look as if it ran. */
      if (command->handler.IsNone()) {
         throw std::runtime_error("Command not implemented.");
      }
      DispatchParserHandler(command->handler, command->children);
      return;
   }
   RunVMCommand(parser);
}

} // namespace

int RunCommandLine(CommandLine &line, CommandParser &parser)
{
   try {
      Run(parser, line);
      return 0;
   } catch (const std::invalid_argument &e) {
      PrintCommandError(line, &parser, e);
   } catch (const std::logic_error &e) {
      PrintCommandError(line, &parser, e);
      PrintUsage(line, &parser);
   } catch (const std::runtime_error &e) {
      PrintCommandError(line, &parser, e);
   } catch (const std::exception &e) {
      /* An internal error (a table whose handler does not fit its row):
       * reported like the others rather than ending in an abort. */
      PrintCommandError(line, &parser, e);
   }
   parser.ForgetPassword();
   return TolvikFailure;
}
