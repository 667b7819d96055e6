/*
 * brennet's entry: global options, prompts, the connection, the output of
 * a command and the shutdown, and the usage text.
 *
 * The process ends with _exit after flushing standard output and error:
 * the API's poll and worker threads and the host services' threads are
 * still running, and static destructors must not run under them.  A
 * type-3 host on which a command ran stays connected to the end.
 */
#include "brennet/brennet.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "disklib/diskLib.h"
#include "productState/productState.h"
#include "unicode/unicode.h"
#include "unicode/unicodeBase.h"
#include "msg/msg.h"
#include "utilPosix/utilPosix.h"

#ifndef BRENNET_VERSION
#define BRENNET_VERSION "1.0.0"
#endif

namespace {

constexpr int kFailure = -1;
constexpr uint32_t kConnectOptions = 512;
constexpr size_t kPromptLineMax = 1023;

struct HostKeyword {
   const char *keyword;
   int type;
   bool prompts;
};

const HostKeyword kHostKeywords[] = {
   {"dorrel1", 2, false}, {"halbr", 3, false},  {"quessel", 3, false},
   {"pavlen", 4, false},  {"brakk", 5, true},   {"halm", 5, true},
   {"server", 10, true},  {"halbr-shared", 11, true},
};

int HostTypeOf(const char *keyword, bool *prompts)
{
   *prompts = false;
   if (keyword == nullptr) {
      return 1;
   }
   for (const HostKeyword &k : kHostKeywords) {
      if (strcasecmp(k.keyword, keyword) == 0) {
         *prompts = k.prompts;
         return k.type;
      }
   }
   return 1;
}

/* The port: a decimal number, 0 for text that is no number; digits with
 * other characters after them are refused. */
bool PortValue(const char *text, int *port)
{
   char *end = nullptr;
   errno = 0;
   long value = strtol(text, &end, 10);
   if (end == text) {
      *port = 0;
      return true;
   }
   if (*end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
      return false;
   }
   *port = (int)value;
   return true;
}

/* Takes a secret out of the argument vector: a copy for the program, zero
 * bytes where it stood (in the process's own argument memory and in any
 * copy of it). */
char *TakeSecret(char *given, char *current)
{
   char *copy = strdup(current);
   BrennetWipeString(current);
   if (given != nullptr && given != current) {
      BrennetWipeString(given);
   }
   return copy;
}

/* Output that could not be written is a failure of the run, whatever the
 * command said: a script must not take a lost list for an empty one. */
void Finish(int status)
{
   if ((fflush(stdout) != 0 || ferror(stdout)) && status == 0) {
      status = kFailure;
   }
   fflush(stderr);
   _exit(status & 0xff);
}

void Replace(char **slot, char *value)
{
   BrennetWipeAndFree(*slot);
   *slot = value;
}

char *FormatWith(const char *idFormat, ...)
{
   va_list args;
   va_start(args, idFormat);
   char *text = Msg_VFormat(idFormat, args);
   va_end(args);
   return text;
}

/* The user's-language text of a text with or without a message id. */
char *Localized(const char *text)
{
   if (strncmp(text, "@&!*@*@(", 8) == 0) {
      return FormatWith(text);
   }
   return strdup(text);
}

void PrintLine(const char *text)
{
   char *local = Localized(text);
   printf("%s\n", local);
   free(local);
}

const char *PathText()
{
   return "@&!*@*@(msg.brennet.usage.pathToTQXFile)Path to tqx file     ";
}

void PrintEntry(const char *word, const BrennetUsage &e)
{
   char *first = Localized(e.firstParameter != nullptr ? e.firstParameter : PathText());
   char *description = Localized(e.description);
   printf("%-25s%s%s\n", word, first, description);
   for (const char *const *p = e.further; *p != nullptr; p++) {
      char *text = Localized(*p);
      printf("%25s%s\n", "", text);
      free(text);
   }
   printf("\n");
   free(first);
   free(description);
}

} // namespace

extern "C" {

void BrennetWipeString(char *string)
{
   if (string != nullptr) {
      volatile char *p = string;
      while (*p != '\0') {
         *p++ = '\0';
      }
   }
}

void BrennetWipeAndFree(char *string)
{
   int saved = errno;
   BrennetWipeString(string);
   free(string);
   errno = saved;
}

void BrennetFprintMessage(FILE *stream, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *text = Msg_VFormat(format, args);
   va_end(args);
   if (text != nullptr) {
      fprintf(stream, "%s", text);
      free(text);
   }
}

char *BrennetPrompt(const char *prompt, bool echo)
{
   char *text = Localized(prompt);
   const char *shown = text != nullptr ? text : prompt;
   char *result = nullptr;
   /* Without a terminal there is no echo to turn off: the value is read as
    * a line from standard input, so that a script can pipe it in. */
   if (echo || !isatty(STDIN_FILENO)) {
      fprintf(stderr, "%s", shown);
      fflush(stderr);
      char line[kPromptLineMax + 1];
      if (fgets(line, sizeof line, stdin) != nullptr) {
         size_t len = strlen(line);
         if (len > 0 && line[len - 1] == '\n') {
            line[--len] = '\0';
         }
         result = Unicode_AllocWithLength(line, (ssize_t)len, STRING_ENCODING_DEFAULT);
      }
      BrennetWipeString(line);
   } else {
      /* Echo off on the terminal, the prompt on standard error; the reader's
       * buffer is the caller's and is wiped here once copied. */
      char *typed = GetPassword(shown);
      if (typed != nullptr) {
         result = Unicode_AllocWithLength(typed, -1, STRING_ENCODING_DEFAULT);
         BrennetWipeAndFree(typed);
      }
   }
   free(text);
   return result;
}

void BrennetPrintUsage(void)
{
   const char *name = ProductState_GetName();
   printf("\n%s version %s\n\n", name, ProductState_GetFullVersion());
   printf("Usage: %s [AUTHENTICATION-FLAGS] COMMAND [PARAMETERS]\n", name);
   printf("\n\n");
   printf("\nAUTHENTICATION-FLAGS\n--------------------\nThese must appear before the command "
          "and any command parameters.\n\n   -T <hostType> (halbr|quessel||pavlen)\n   -vp "
          "<password for encrypted virtual machine>\n   -gu <userName in guest OS>\n   -gp "
          "<password in guest OS>\n\n");
   printf("\n\n");

   static const struct {
      BrennetUsageGroup group;
      const char *header;
      const char *rule;
   } sections[] = {
      {BRENNET_USAGE_POWER, "POWER COMMANDS           PARAMETERS           DESCRIPTION\n",
       "--------------           ----------           -----------\n"},
      {BRENNET_USAGE_SNAPSHOT, "SNAPSHOT COMMANDS        PARAMETERS           DESCRIPTION\n",
       "-----------------        ----------           -----------\n"},
      {BRENNET_USAGE_GUEST, "GUEST OS COMMANDS        PARAMETERS           DESCRIPTION\n",
       "-----------------        ----------           -----------\n"},
      {BRENNET_USAGE_GENERAL, "GENERAL COMMANDS         PARAMETERS           DESCRIPTION\n",
       "----------------         ----------           -----------\n"},
   };
   for (const auto &s : sections) {
      printf("%s%s", s.header, s.rule);
      const BrennetUsage *usage;
      for (size_t i = 0; const char *word = BrennetCommandUsage(i, &usage); i++) {
         if (usage->group == s.group) {
            PrintEntry(word, *usage);
         }
      }
      printf("\n\n");
   }
   printf("Template VM COMMANDS     PARAMETERS           DESCRIPTION\n"
          "---------------------    ----------           -----------\n");
   char *aurel = Localized("@&!*@*@(msg.brennet.usage.downloadAurelVM)Download Aurel VM");
   printf("%-25s%s%s\n\n\n", "downloadAurelVM", "Path for new VM      ", aurel);
   free(aurel);
   printf("\n\n");

   printf("\n\n");
   printf("\nExamples:\n");
   static const struct {
      const char *title;
      const char *arguments;
   } examples[] = {
      {"Starting a virtual machine with %s on a Windows host",
       "-T halbr start \"c:\\my VMs\\myVM.tqx\""},
      {"Running a program in a virtual machine with %s on a Windows host with Windows guest",
       "-T halbr -gu guestUser -gp guestPassword runProgramInGuest \"c:\\my VMs\\myVM.tqx\" "
       "\"c:\\Program Files\\myProgram.exe\""},
      {"Creating a snapshot of a virtual machine with %s on a Windows host",
       "-T halbr snapshot \"c:\\my VMs\\myVM.tqx\" mySnapshot"},
      {"Reverting to a snapshot with %s on a Windows host",
       "-T halbr revertToSnapshot \"c:\\my VMs\\myVM.tqx\" mySnapshot"},
      {"Deleting a snapshot with %s on a Windows host",
       "-T halbr deleteSnapshot \"c:\\my VMs\\myVM.tqx\" mySnapshot"},
      {"Enabling Shared Folders with %s on a Windows host",
       "-T halbr enableSharedFolders \"c:\\my VMs\\myVM.tqx\""},
   };
   for (const auto &e : examples) {
      printf("\n\n");
      printf(e.title, "Halbren");
      printf("\n   %s %s\n", name, e.arguments);
   }
}

int BrennetMain(int argc, char **argv)
{
   char **given = argv;
   Unicode_Init(argc, &argv, nullptr);
   ProductState_Set(ProductState_GetProduct(), "brennet", BRENNET_VERSION,
                    ProductState_GetBuildNumber(), ProductState_GetCapabilities(),
                    ProductState_GetBundleIdentifier());
   setvbuf(stderr, nullptr, _IONBF, 0);
   /* Disks named "<plug-in>://..." are served by the installed plug-ins. */
   DiskLib_SetPluginLoadAtStart(true);
   if (argc < 2) {
      BrennetPrintUsage();
      Finish(kFailure);
   }
   const char *hostTypeWord = nullptr;
   const char *hostName = nullptr;
   int port = 0;
   char *hostUser = nullptr;
   char *hostPassword = nullptr;
   char *guestUser = nullptr;
   char *guestPassword = nullptr;
   char *vmPassword = nullptr;
   int i = 1;
   for (; i < argc && argv[i][0] == '-'; i++) {
      const char *opt = argv[i];
      char c1 = opt[1];
      char c2 = c1 != '\0' ? opt[2] : '\0';
      if (c1 == '?') {
         BrennetPrintUsage();
         Finish(0);
      }
      enum { Type, Host, Port, User, Password, GuestUser, GuestPassword, VMPassword, Bad } kind =
         Bad;
      if (c1 == 'T') {
         kind = Type;
      } else if (c1 == 'h' || c1 == 'H') {
         kind = Host;
      } else if (c1 == 'P' || c1 == 't') {
         kind = Port;
      } else if (c1 == 'u' || c1 == 'U') {
         kind = User;
      } else if (c1 == 'p') {
         kind = Password;
      } else if ((c1 == 'g' || c1 == 'G') && (c2 == 'u' || c2 == 'U')) {
         kind = GuestUser;
      } else if ((c1 == 'g' || c1 == 'G') && (c2 == 'p' || c2 == 'P')) {
         kind = GuestPassword;
      } else if ((c1 == 'v' || c1 == 'V') && (c2 == 'p' || c2 == 'P')) {
         kind = VMPassword;
      }
      if (kind == Bad || i + 1 >= argc || (kind == Port && !PortValue(argv[i + 1], &port))) {
         BrennetFprintMessage(stdout, "@&!*@*@(msg.brennet.err.invalidArg)Invalid argument: %s",
                              opt);
         BrennetPrintUsage();
         Finish(kFailure);
      }
      i++;
      char *value = argv[i];
      switch (kind) {
      case Type: hostTypeWord = value; break;
      case Host: hostName = value; break;
      case Port: break;
      case User: Replace(&hostUser, TakeSecret(given[i], value)); break;
      case Password: Replace(&hostPassword, TakeSecret(given[i], value)); break;
      case GuestUser: Replace(&guestUser, TakeSecret(given[i], value)); break;
      case GuestPassword: Replace(&guestPassword, TakeSecret(given[i], value)); break;
      case VMPassword: Replace(&vmPassword, TakeSecret(given[i], value)); break;
      case Bad: break;
      }
   }
   if (i >= argc) {
      BrennetFprintMessage(stdout,
                           "@&!*@*@(msg.brennet.err.missingOperationName)Missing operation name\n");
      BrennetPrintUsage();
      Finish(kFailure);
   }
   int commandArgc = argc - i + 1;
   char **commandArgv = static_cast<char **>(calloc((size_t)commandArgc + 1, sizeof(char *)));
   commandArgv[0] = argv[0];
   for (int k = i; k < argc; k++) {
      commandArgv[k - i + 1] = argv[k];
   }

   bool prompts = false;
   int hostType = HostTypeOf(hostTypeWord, &prompts);
   if (prompts) {
      if (hostUser == nullptr) {
         hostUser = BrennetPrompt("@&!*@*@(msg.brennet.prompt.hostUser)Host user: ", true);
      }
      if (hostPassword == nullptr) {
         hostPassword =
            BrennetPrompt("@&!*@*@(msg.brennet.prompt.hostPassword)Host password: ", false);
      }
   }

   BrennetContext context{};
   TarnError err = TARN_OK;
   bool connected = false;
   TarnHandle job = TarnHost_Connect(-1, hostType, hostName, port, hostUser, hostPassword,
                                     kConnectOptions, 0, nullptr, nullptr);
   if (job == 0) {
      BrennetSetErrorText(&context,
                          "@&!*@*@(msg.brennet.err.failedToInitializeTarn)%s was unable to "
                          "start. Please make sure that %s is installed correctly and that you "
                          "have enough resources available on your system.\n",
                          ProductState_GetName(), ProductState_GetName());
      err = TARN_E_FAIL;
   } else {
      TarnHandle host = 0;
      err = TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &host, 0);
      if (err != TARN_OK) {
         PrintLine("@&!*@*@(msg.brennet.err.failedHostConnect)Unable to connect to host.");
         if ((err & 0xffff) == TARN_E_FAIL && hostType == 1 && hostName != nullptr) {
            PrintLine("@&!*@*@(msg.brennet.err.specifyHostType)If connecting to Dorrel 1.0, a "
                      "host type of 'dorrel1' must be specified using the -T option.\n");
         }
      } else {
         connected = true;
         context.host = host;
         context.hostType = hostType;
         if (hostType == 1) {
            int32_t realType = 0;
            err = Tarn_GetProperties(host, TARN_PROPERTY_HOST_HOSTTYPE, &realType, 0);
            hostType = realType;
         }
      }
   }
   int status = 0;
   if (err == TARN_OK) {
      context.argc = commandArgc;
      context.argv = commandArgv;
      context.guestUser = guestUser;
      context.guestPassword = guestPassword;
      context.vmPassword = vmPassword;
      guestUser = guestPassword = vmPassword = nullptr;
      context.hostType = hostType;
      err = BrennetRunCommand(&context);
   }
   if (err != TARN_OK) {
      printf("Error: %s\n", context.errorText != nullptr ? context.errorText
                                                          : Tarn_GetErrorText(err));
      status = kFailure;
   } else {
      const char *command = commandArgv[1];
      const char *header = nullptr;
      if (strcasecmp(command, "list") == 0) {
         header = "Total running VMs";
      } else if (strcasecmp(command, "listRegisteredVM") == 0) {
         header = "Total registered VMs";
      } else if (strcasecmp(command, "listSnapshots") == 0) {
         header = "Total snapshots";
      } else if (strcasecmp(command, "listProcessesInGuest") == 0) {
         header = "Process list";
      } else if (strcasecmp(command, "listDirectoryInGuest") == 0) {
         header = "Directory list";
      }
      if (header != nullptr || strcasecmp(command, "CreateTempfileInGuest") == 0 ||
          strcasecmp(command, "readVariable") == 0) {
         if (header != nullptr) {
            printf("%s: %d\n", header, context.outputCount);
         }
         for (int k = 0; k < context.outputCount; k++) {
            if (context.outputLines[k] != nullptr) {
               printf("%s\n", context.outputLines[k]);
            }
         }
      } else if (strcasecmp(command, "fileExistsInGuest") == 0 ||
                 strcasecmp(command, "directoryExistsInGuest") == 0) {
         bool isFile = strcasecmp(command, "fileExistsInGuest") == 0;
         printf("The %s %s.\n", isFile ? "file" : "directory",
                context.guestObjectExists ? "exists" : "does not exist");
         status = context.guestObjectExists ? 0 : kFailure;
      } else if (strcasecmp(command, "runProgramInGuest") == 0 ||
                 strcasecmp(command, "runScriptInGuest") == 0) {
         if (context.exitCodeValid && context.guestExitCode != 0) {
            BrennetFprintMessage(stdout,
                                 "@&!*@*@(msg.brennet.report.guestReturnCode)Guest program "
                                 "exited with non-zero exit code: %d\n",
                                 context.guestExitCode);
            /* The shell sees the low byte only: a code such as 256 must not
             * read as success there. */
            status = (context.guestExitCode & 0xff) != 0 ? context.guestExitCode : kFailure;
         }
      } else if (context.ownStatusSet) {
         status = context.ownStatus;
      }
   }

   if (connected && context.hostType != 3) {
      CastwellAsyncOp_AbortAllCommandsOnHost(context.host, TARN_E_FAIL);
      TarnHost_Disconnect(context.host);
   }
   free(commandArgv);
   BrennetWipeAndFree(hostUser);
   BrennetWipeAndFree(hostPassword);
   BrennetWipeAndFree(guestUser);
   BrennetWipeAndFree(guestPassword);
   BrennetWipeAndFree(vmPassword);
   BrennetWipeAndFree(context.guestUser);
   BrennetWipeAndFree(context.guestPassword);
   BrennetWipeAndFree(context.vmPassword);
   for (int k = 0; k < context.outputCount; k++) {
      free(context.outputLines[k]);
   }
   free(context.outputLines);
   free(context.errorText);
   Finish(status);
   return status;
}

} // extern "C"
