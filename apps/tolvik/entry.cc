/*
 * The guarded part of tolvik's run; see entry.h.
 */
#include "tolvik/entry.h"

#include <exception>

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
      throw TolvikError<ErrorKind::Usage>("wasn't able to parse command line arguments");
   }
   CheckRequiredArguments(*command);
   if (command->standalone == 0 && parser.ConfigPath().empty()) {
      throw TolvikError<ErrorKind::BadInput>("The .tqx file path is missing!");
   }
   if (parser.Password() != nullptr && command->parent != nullptr &&
       command->parent->name == "VMTemplate") {
      throw TolvikError<ErrorKind::BadInput>("Create template from encrypted VM is not supported.");
   }
   /* A module word without a command names nothing to run: that is the
    * parse failure, with the module's usage, not a run that does nothing. */
   if (command->handler.IsNone() && command->standalone == 0) {
      throw TolvikError<ErrorKind::Usage>("wasn't able to parse command line arguments");
   }
   if (line.mangled) {
      throw TolvikError<ErrorKind::BadInput>("The operation failed due to invalid arguments.");
   }
   if (command->standalone == 1) {
      /* A standalone row always carries its handler; one without it has
       * nothing to run and must not look as if it ran. */
      if (command->handler.IsNone()) {
         throw TolvikError<ErrorKind::Failure>("Command not implemented.");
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
   } catch (const std::exception &e) {
      /* Ours by their kind, the standard library's (an allocation, an at()
       * out of range) by their base: the same report either way. */
      PrintCommandError(line, &parser, e);
   }
   parser.ForgetPassword();
   return TolvikFailure;
}
