/*
 * brennet's command dispatcher: picks the command by its word, checks its
 * arguments, opens the VM or team it names and runs the command.
 *
 * A command that names a VM opens it and checks that it is powered on
 * when it must be before its handler runs.
 *
 * Arguments that go to a guest are checked strictly before the open: a
 * process id must be a positive decimal number, and a guest program's
 * argument may hold no double quote (each is sent inside a pair of them)
 * and all together must fit the 16384-byte argument string.
 */
#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "brennet/brennet.h"
#include "tarn/guest/tarnGuest.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/snapshot/tarnSnapshot.h"
#include "tarn/team/tarnTeam.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOps.h"
#include "tarn/vm/tarnVMPower.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnTables.h"
#include "connect/connect.h"
#include "file/file.h"
#include "string/str.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "msg/msg.h"

namespace {

constexpr size_t kGuestArgumentsMax = 16384;

#define ERR_INVALID_PARAMS \
   "@&!*@*@(msg.brennet.err.invalidCmdlineParams)Invalid command line parameters"
#define ERR_INVALID_FILE_NAME "@&!*@*@(msg.brennet.err.invalidFileName)Invalid file name"
#define ERR_INVALID_FILE_NAMES "@&!*@*@(msg.brennet.err.invalidFileNames)Invalid file names"
#define ERR_INVALID_ARG "@&!*@*@(msg.brennet.err.invalidArg)Invalid argument: %s"
#define ERR_NO_VM_NAME "@&!*@*@(msg.brennet.err.noVmNameProvided)No VM name provided"
#define ERR_CANNOT_OPEN "@&!*@*@(msg.brennet.err.canNotOpenVm)Cannot open VM: %s, %s"

TarnError Fail(BrennetContext *c, TarnError err, const char *format, ...)
{
   if (format != nullptr) {
      va_list args;
      va_start(args, format);
      char *text = Msg_VFormat(format, args);
      va_end(args);
      free(c->errorText);
      c->errorText = text;
   }
   return err;
}

TarnError InvalidParams(BrennetContext *c)
{
   return Fail(c, TARN_E_INVALID_ARG, ERR_INVALID_PARAMS);
}

const char *Arg(const BrennetContext *c, int index)
{
   return index < c->argc ? c->argv[index] : nullptr;
}

/* Power words: "hard" 2, "soft" 1 (and the tools must be up), else 32. */
uint32_t PowerRequirements(const BrennetContext *c)
{
   const char *word = Arg(c, 3);
   return word != nullptr && strcasecmp(word, "soft") == 0
             ? BRENNET_REQ_POWERED_ON | BRENNET_REQ_TOOLS
             : BRENNET_REQ_POWERED_ON;
}

bool VariableKind(const char *word, int *kind, uint32_t *requirements)
{
   if (word == nullptr) {
      return false;
   }
   if (strcasecmp(word, "runtimeConfig") == 0) {
      *kind = 2;
      *requirements = 1;
   } else if (strcasecmp(word, "guestEnv") == 0) {
      *kind = 3;
      *requirements = 7;
   } else if (strcasecmp(word, "guestVar") == 0) {
      *kind = 1;
      *requirements = 1;
   } else {
      return false;
   }
   return true;
}

bool PositiveDecimal(const char *text)
{
   if (text == nullptr || *text == '\0' || strlen(text) > 10) {
      return false;
   }
   for (const char *p = text; *p != '\0'; p++) {
      if (*p < '0' || *p > '9') {
         return false;
      }
   }
   long long v = atoll(text);
   return v > 0 && v <= 0x7fffffff;
}

/* What runProgramInGuest / runScriptInGuest ask for. */
struct GuestProgramArgs {
   int32_t options = 0;
   const char *program = nullptr;     /* or the interpreter */
   const char *scriptText = nullptr;
   std::string arguments;
};

/* The guest program options of runProgramInGuest / runScriptInGuest. */
TarnError GuestProgram(BrennetContext *c, bool script, uint32_t *requirements,
                       GuestProgramArgs *out = nullptr)
{
   if (!script && c->argc < 3) {
      return Fail(c, TARN_E_INVALID_ARG, ERR_INVALID_FILE_NAME);
   }
   *requirements = 7;
   GuestProgramArgs a;
   size_t total = 1;
   for (int i = 3; i < c->argc; i++) {
      const char *p = c->argv[i];
      bool optionPlace = script || a.program == nullptr;
      if (optionPlace && p[0] == '-') {
         if (strcmp(p, "-interactive") == 0) {
            *requirements = 15;
         } else if (strcmp(p, "-noWait") == 0) {
            a.options |= 1;
         } else if (strcmp(p, "-activeWindow") == 0) {
            a.options |= 2;
         } else {
            return Fail(c, TARN_E_INVALID_ARG, ERR_INVALID_ARG, p);
         }
      } else if (a.program == nullptr) {
         a.program = p;
      } else if (script) {
         if (a.scriptText != nullptr) {
            return Fail(c, TARN_E_INVALID_ARG, ERR_INVALID_ARG, p);
         }
         a.scriptText = p;
      } else {
         /* Each argument goes out as a double quote, itself, a double quote
          * and a blank. */
         total += strlen(p) + 3;
         if (strchr(p, '"') != nullptr || total > kGuestArgumentsMax) {
            return Fail(c, TARN_E_INVALID_ARG, ERR_INVALID_ARG, p);
         }
         a.arguments += std::string("\"") + p + "\" ";
      }
   }
   if (!script && a.program == nullptr) {
      return Fail(c, TARN_E_INVALID_ARG,
                  "@&!*@*@(msg.brennet.err.missingGuestProgramName)Missing guest program name");
   }
   if (script && (a.program == nullptr || a.scriptText == nullptr)) {
      return InvalidParams(c);
   }
   if (out != nullptr) {
      *out = a;
   }
   return TARN_OK;
}

/* A row of the command table: the check before the open (TARN_OK to go on,
 * with the open's flags and requirements), or NULL for a host command. */
typedef TarnError (*CheckFn)(BrennetContext *c, uint32_t *requirements);
typedef TarnError (*HostCommandFn)(BrennetContext *c);

struct Command {
   const char *word;
   CheckFn check;           /* NULL: no check, requirements below */
   uint32_t openFlags;      /* 0: no open (a host command) */
   uint32_t requirements;
   HostCommandFn hostCommand;
   HostCommandFn vmCommand = nullptr;  /* after the open; NULL: not built yet */
   BrennetUsage usage = {};            /* group BRENNET_USAGE_NONE: not listed */
};

TarnError None(BrennetContext *, uint32_t *)
{
   return TARN_OK;
}

TarnError PowerCheck(BrennetContext *c, uint32_t *r)
{
   *r = PowerRequirements(c);
   return TARN_OK;
}

TarnError FileNameCheck(BrennetContext *c, uint32_t *)
{
   return c->argc <= 3 ? Fail(c, TARN_E_INVALID_ARG, ERR_INVALID_FILE_NAME) : (TarnError)TARN_OK;
}

TarnError FileNamesCheck(BrennetContext *c, uint32_t *)
{
   return c->argc < 5 ? Fail(c, TARN_E_INVALID_ARG, ERR_INVALID_FILE_NAMES) : (TarnError)TARN_OK;
}

/* The attribute options of a copy into the guest; what is not given is -1. */
struct CopyAttributes {
   int32_t flags = 0;
   int64_t owner = -1, group = -1, perms = -1, winAttrs = -1;
   int64_t created = -1, modified = -1, accessed = -1, changed = -1;
};

/* The whole text as a number that fits 32 bits, or false. */
bool WholeNumber(const char *text, int base, int64_t *value)
{
   char *end = nullptr;
   errno = 0;
   long long v = strtoll(text, &end, base);
   if (end == text || *end != '\0' || errno != 0 || v < INT32_MIN || v > UINT32_MAX) {
      return false;
   }
   *value = v;
   return true;
}

/* -aw and -as flags, -ac -am -aa -at times, -ab -ao -ag decimal, -ap
 * octal; other parameters are ignored.  A value that does not read as a
 * whole is refused, before anything is opened or copied. */
TarnError ParseCopyAttributes(BrennetContext *c, CopyAttributes *a)
{
   for (int i = 5; i < c->argc; i++) {
      const char *p = c->argv[i];
      if (strncmp(p, "-a", 2) != 0 || p[2] == '\0') {
         continue;
      }
      const char *v = p + 3;
      int64_t *time = nullptr;
      int64_t *number = nullptr;
      int base = 10;
      switch (p[2]) {
      case 'w': a->flags |= 1; break;
      case 's': a->flags |= 2; break;
      case 'c': time = &a->created; break;
      case 'm': time = &a->modified; break;
      case 'a': time = &a->accessed; break;
      case 't': time = &a->changed; break;
      case 'b': number = &a->winAttrs; break;
      case 'o': number = &a->owner; break;
      case 'g': number = &a->group; break;
      case 'p': number = &a->perms; base = 8; break;
      default: break;
      }
      bool ok = true;
      if (time != nullptr) {
         *time = BrennetParseFileTime(v);
         ok = *time != -1;
      } else if (number != nullptr) {
         ok = WholeNumber(v, base, number);
      }
      if (!ok) {
         return Fail(c, TARN_E_INVALID_ARG, ERR_INVALID_ARG, p);
      }
   }
   return TARN_OK;
}

TarnError CopyToGuestCheck(BrennetContext *c, uint32_t *r)
{
   CopyAttributes a;
   TarnError err = FileNamesCheck(c, r);
   return err != TARN_OK ? err : ParseCopyAttributes(c, &a);
}

TarnError OneParamCheck(BrennetContext *c, uint32_t *)
{
   return c->argc <= 3 ? InvalidParams(c) : (TarnError)TARN_OK;
}

TarnError TwoParamCheck(BrennetContext *c, uint32_t *)
{
   return c->argc < 5 ? InvalidParams(c) : (TarnError)TARN_OK;
}

TarnError ThreeParamCheck(BrennetContext *c, uint32_t *)
{
   return c->argc < 6 ? InvalidParams(c) : (TarnError)TARN_OK;
}

TarnError RunProgramCheck(BrennetContext *c, uint32_t *r)
{
   return GuestProgram(c, false, r);
}

TarnError RunScriptCheck(BrennetContext *c, uint32_t *r)
{
   return GuestProgram(c, true, r);
}

TarnError KillProcessCheck(BrennetContext *c, uint32_t *)
{
   return c->argc <= 3 || !PositiveDecimal(c->argv[3]) ? InvalidParams(c) : (TarnError)TARN_OK;
}

TarnError TempFileCheck(BrennetContext *c, uint32_t *)
{
   return c->argc == 2 ? InvalidParams(c) : (TarnError)TARN_OK;
}

TarnError WriteVariableCheck(BrennetContext *c, uint32_t *r)
{
   int kind;
   return c->argc < 6 || !VariableKind(c->argv[3], &kind, r) ? InvalidParams(c) : (TarnError)TARN_OK;
}

TarnError ReadVariableCheck(BrennetContext *c, uint32_t *r)
{
   int kind;
   return c->argc < 5 || !VariableKind(c->argv[3], &kind, r) ? InvalidParams(c) : (TarnError)TARN_OK;
}

TarnError IpAddressCheck(BrennetContext *c, uint32_t *r)
{
   const char *p = Arg(c, 3);
   *r = p != nullptr && strcmp(p, "-wait") == 0 ? 3 : 1;
   c->ownStatusSet = 1;
   c->ownStatus = -1;
   return TARN_OK;
}

void FoundVM(TarnHandle, int eventType, TarnHandle info, void *clientData)
{
   if (eventType != TARN_EVENTTYPE_FIND_ITEM) {
      return;
   }
   BrennetContext *c = static_cast<BrennetContext *>(clientData);
   char *location = nullptr;
   if (TarnPropertyList_GetProperties(info, TARN_PROPERTY_FOUND_ITEM_LOCATION, &location, 0) ==
          TARN_OK &&
       location != nullptr) {
      BrennetAddLine(c, location);
   }
   free(location);
}

TarnError FindVMs(BrennetContext *c, int searchType)
{
   TarnHandle job = TarnHost_FindItems(c->host, searchType, 0, -1, FoundVM, c);
   if (job == 0) {
      return TARN_E_FAIL;
   }
   TarnError err = TarnJob_Wait(job, 0);
   Tarn_ReleaseHandle(job);
   return err;
}

TarnError List(BrennetContext *c)
{
   return FindVMs(c, TARN_FIND_RUNNING_VMS);
}

TarnError ListRegistered(BrennetContext *c)
{
   return FindVMs(c, TARN_FIND_REGISTERED_VMS);
}

TarnError RegisterImpl(BrennetContext *c, bool unregister)
{
   if (c->argc == 2) {
      return Fail(c, TARN_E_FILE_NOT_FOUND, ERR_NO_VM_NAME);
   }
   if (c->hostType != 5 && c->hostType != 10) {
      Fail(c, TARN_OK,
           unregister ? "@&!*@*@(msg.brennet.err.unregisterNotSupported)unregister VM not "
                        "supported for the specified host type"
                      : "@&!*@*@(msg.brennet.err.registerNotSupported)register VM not "
                        "supported for the specified host type");
   }
   TarnHandle job = unregister ? TarnHost_UnregisterVM(c->host, c->argv[2], nullptr, nullptr)
                               : TarnHost_RegisterVM(c->host, c->argv[2], nullptr, nullptr);
   if (job == 0) {
      return TARN_E_FAIL;
   }
   TarnError err = TarnJob_Wait(job, 0);
   Tarn_ReleaseHandle(job);
   if (err == TARN_OK) {
      /* A text set by a step that succeeded is never printed. */
      free(c->errorText);
      c->errorText = nullptr;
   }
   return err;
}

TarnError Register(BrennetContext *c)
{
   return RegisterImpl(c, false);
}

TarnError Unregister(BrennetContext *c)
{
   return RegisterImpl(c, true);
}

/* Tools state 2 running, 4 not installed, 1 installed with a version on
 * the disks, or unknown without one (and for any other state). */
TarnError CheckToolsState(BrennetContext *c)
{
   int32_t state = 0;
   char *version = nullptr;
   TarnError err = Tarn_GetProperties(c->object, TARN_PROPERTY_VM_TOOLS_STATE, &state,
                                      TARN_PROPERTY_GUEST_TOOLS_VERSION, &version, 0);
   if (err != TARN_OK) {
      free(version);
      return err;
   }
   const char *line = nullptr;
   int32_t status = 0;
   if (state == 2) {
      line = "running";
   } else if (state == 4) {
      line = "not installed";
      status = -1;
   } else {
      /* A state the tools never report is as good as not knowing: it is not
       * a success either. */
      bool known = state == 1 && version != nullptr && version[0] != '\0';
      line = known ? "installed" : "unknown";
      status = known ? 0 : -2;
   }
   free(version);
   printf("%s\n", line);
   c->ownStatusSet = 1;
   c->ownStatus = status;
   return err;
}

/* "gui" or nothing: the graphical program; "nogui": the host services. */
TarnError StartCheck(BrennetContext *c, uint32_t *)
{
   const char *word = Arg(c, 3);
   return word == nullptr || strcasecmp(word, "gui") == 0 || strcasecmp(word, "nogui") == 0
             ? (TarnError)TARN_OK
             : (TarnError)TARN_E_INVALID_ARG;
}

/* A call for a VM alone: a team gives error 6, any other object error 1. */
TarnError ForVM(BrennetContext *c)
{
   if (c->objectType == TARN_HANDLETYPE_VM) {
      return TARN_OK;
   }
   return c->objectType == TARN_HANDLETYPE_VMTEAM ? (TarnError)TARN_E_NOT_SUPPORTED
                                                  : (TarnError)TARN_E_FAIL;
}

TarnError WaitJob(TarnHandle job)
{
   if (job == 0) {
      return TARN_E_FAIL;
   }
   TarnError err = TarnJob_Wait(job, 0);
   char *cause = nullptr;
   if (err != TARN_OK &&
       TarnJob_GetNumProperties(job, TARN_PROPERTY_JOB_RESULT_EXTRA_ERROR_INFO) > 0 &&
       TarnJob_GetNthProperties(job, 0, TARN_PROPERTY_JOB_RESULT_EXTRA_ERROR_INFO, &cause, 0) ==
          TARN_OK &&
       cause != nullptr) {
      /* The error line says what failed; this one names the file and why. */
      fprintf(stderr, "%s\n", cause);
   }
   free(cause);
   Tarn_ReleaseHandle(job);
   return err;
}

/* A call for a VM or a team: error 1 for any other object. */
TarnError ForVMOrTeam(BrennetContext *c)
{
   return c->objectType == TARN_HANDLETYPE_VM || c->objectType == TARN_HANDLETYPE_VMTEAM
             ? (TarnError)TARN_OK
             : (TarnError)TARN_E_FAIL;
}

/* A team's job carries one result per member: the first member that
 * failed is the command's error, so that a failure of any member is not
 * reported as success. */
TarnError WaitTeamJob(TarnHandle job)
{
   if (job == 0) {
      return TARN_E_FAIL;
   }
   TarnError err = TarnJob_Wait(job, 0);
   int32_t results = 0;
   if (TarnJob_GetNumResults(job, &results) == TARN_OK) {
      for (int32_t i = 0; i < results && err == TARN_OK; i++) {
         if (TarnJob_SelectResult(job, i) == TARN_OK) {
            err = TarnJob_GetError(job);
         }
      }
   }
   Tarn_ReleaseHandle(job);
   return err;
}

/* ---- Power: one table of operations, one driver ---- */

/* A power call in one shape: the object, its options and a property list
 * (0, or the list the operation's flags ask for). */
typedef TarnHandle (*PowerCall)(TarnHandle object, int32_t options, TarnHandle list);
/* The options of the call, from the words after the path. */
typedef int32_t (*PowerOptionsFn)(const BrennetContext *c);

/* "nogui": none, else the graphical program. */
int32_t StartOptions(const BrennetContext *c)
{
   const char *word = Arg(c, 3);
   return word != nullptr && strcasecmp(word, "nogui") == 0 ? 0 : TARN_VMPOWEROP_LAUNCH_GUI;
}

/* The power word's option: "hard" 2, "soft" 1, else 32. */
int32_t PowerOption(const BrennetContext *c)
{
   const char *word = Arg(c, 3);
   if (word != nullptr && strcasecmp(word, "hard") == 0) {
      return TARN_VMPOWEROP_DONT_RUN_SCRIPTS;
   }
   if (word != nullptr && strcasecmp(word, "soft") == 0) {
      return TARN_VMPOWEROP_RUN_SCRIPTS;
   }
   return TARN_VMPOWEROP_USE_POWERTYPE_CONFIG;
}

int32_t NoOptions(const BrennetContext *)
{
   return 0;
}

/* A VM or team that is on already is left as it is (success). */
constexpr uint32_t kPowerKeepWhenOn = 1;
/* An encrypted VM's password goes with the call in a property list. */
constexpr uint32_t kPowerVMPassword = 2;

/* A power command: its word, its calls, its options and flags; the
 * command table's rows of these words run it through Power. */
struct PowerOperation {
   const char *word;        /* the command's word */
   PowerCall vm;
   PowerCall team;          /* NULL: for a VM alone */
   PowerOptionsFn options;
   uint32_t flags;          /* kPower... */
};

const PowerOperation kPowerOperations[] = {
   {"start",
    [](TarnHandle o, int32_t options, TarnHandle list) {
       return TarnVM_PowerOn(o, options, list, nullptr, nullptr);
    },
    [](TarnHandle o, int32_t options, TarnHandle) {
       return TarnTeam_PowerOn(o, options, 0, nullptr, nullptr);
    },
    StartOptions, kPowerKeepWhenOn | kPowerVMPassword},
   {"stop",
    [](TarnHandle o, int32_t options, TarnHandle) {
       return TarnVM_PowerOff(o, options, nullptr, nullptr);
    },
    [](TarnHandle o, int32_t options, TarnHandle) {
       return TarnTeam_PowerOff(o, options, nullptr, nullptr);
    },
    PowerOption, 0},
   {"reset",
    [](TarnHandle o, int32_t options, TarnHandle) {
       return TarnVM_Reset(o, options, nullptr, nullptr);
    },
    [](TarnHandle o, int32_t options, TarnHandle) {
       return TarnTeam_Reset(o, options, nullptr, nullptr);
    },
    PowerOption, 0},
   {"suspend",
    [](TarnHandle o, int32_t options, TarnHandle) {
       return TarnVM_Suspend(o, options, nullptr, nullptr);
    },
    [](TarnHandle o, int32_t options, TarnHandle) {
       return TarnTeam_Suspend(o, options, nullptr, nullptr);
    },
    PowerOption, 0},
   {"pause",
    [](TarnHandle o, int32_t options, TarnHandle list) {
       return TarnVM_Pause(o, (uint32_t)options, list, nullptr, nullptr);
    },
    nullptr, NoOptions, 0},
   {"unpause",
    [](TarnHandle o, int32_t options, TarnHandle list) {
       return TarnVM_Unpause(o, (uint32_t)options, list, nullptr, nullptr);
    },
    nullptr, NoOptions, 0},
};

/* Whether the VM (powering on or on) or the team (on) is on. */
bool PoweredOn(const BrennetContext *c)
{
   int32_t state = 0;
   if (c->objectType == TARN_HANDLETYPE_VMTEAM) {
      return Tarn_GetProperties(c->object, TARN_PROPERTY_TEAM_POWER_STATE, &state, 0) ==
                TARN_OK &&
             (state & TARN_POWERSTATE_POWERED_ON) != 0;
   }
   return Tarn_GetProperties(c->object, TARN_PROPERTY_VM_POWER_STATE, &state, 0) == TARN_OK &&
          (state & (TARN_POWERSTATE_POWERING_ON | TARN_POWERSTATE_POWERED_ON)) != 0;
}

/* The object's kind first (a VM alone, or a VM or team), then the state
 * when the operation keeps an object that is on, then the call; a team's
 * job answers for every member. */
TarnError RunPowerOperation(BrennetContext *c, const PowerOperation &op)
{
   TarnError err = op.team != nullptr ? ForVMOrTeam(c) : ForVM(c);
   if (err != TARN_OK) {
      return err;
   }
   int32_t options = op.options(c);
   if ((op.flags & kPowerKeepWhenOn) != 0 && PoweredOn(c)) {
      return TARN_OK;
   }
   if (c->objectType == TARN_HANDLETYPE_VMTEAM) {
      return WaitTeamJob(op.team(c->object, options, 0));
   }
   TarnHandle list = 0;
   if ((op.flags & kPowerVMPassword) != 0 && c->vmPassword != nullptr) {
      err = Tarn_CreateTemporaryObject(TARN_HANDLETYPE_PROPERTY_LIST, &list);
      if (err == TARN_OK) {
         err = TarnPropertyList_AppendProperties(list, TARN_PROPERTY_VM_ENCRYPTION_PASSWORD,
                                                 c->vmPassword, 0);
      }
      if (err != TARN_OK) {
         Tarn_ReleaseHandle(list);
         return err;
      }
   }
   err = WaitJob(op.vm(c->object, options, list));
   Tarn_ReleaseHandle(list);
   return err;
}

/* The power command the word names. */
TarnError Power(BrennetContext *c)
{
   for (const PowerOperation &op : kPowerOperations) {
      if (strcasecmp(op.word, c->argv[1]) == 0) {
         return RunPowerOperation(c, op);
      }
   }
   return TARN_E_NOT_SUPPORTED;
}

TarnError DeleteVM(BrennetContext *c)
{
   if (c->objectType != TARN_HANDLETYPE_VM) {
      return c->objectType == TARN_HANDLETYPE_VMTEAM ? (TarnError)TARN_E_NOT_SUPPORTED
                                                     : (TarnError)TARN_E_FAIL;
   }
   /* A VM process that ended without its clean-up (killed, say) left its
    * socket folder and link in the run folder; they go with the VM, while
    * the configuration still names them.  A live process keeps its own. */
   Cnx_RemoveEndedSocketDirectory(c->argv[2]);
   TarnError err = WaitJob(TarnVM_Delete(c->object, TARN_VMDELETE_DISK_FILES, nullptr, nullptr));
   if (TARN_ERROR_CODE(err) == TARN_E_FILE_ALREADY_LOCKED) {
      Fail(c, err, "@&!*@*@(msg.brennet.err.vmInUse)This VM is in use.");
   }
   return err;
}

/* ---- Snapshots ---- */

#define ERR_MISSING_SNAPSHOT_NAME \
   "@&!*@*@(msg.brennet.err.missingSnapshotName)Missing snapshot name."

/* Supported-features bit: snapshots are named. */
constexpr int32_t kFeatureNamedSnapshots = 0x2;

bool NamedSnapshots(const BrennetContext *c)
{
   return (c->vmFeatures & kFeatureNamedSnapshots) != 0;
}

/* A snapshot handle released at the end of the command. */
struct SnapshotRef {
   TarnHandle handle = 0;
   ~SnapshotRef() { Tarn_ReleaseHandle(handle); }
};

TarnError TakeSnapshot(BrennetContext *c)
{
   if (!NamedSnapshots(c)) {
      return WaitJob(TarnVM_CreateSnapshot(c->object, nullptr, nullptr,
                                           TARN_SNAPSHOT_INCLUDE_MEMORY, 0, nullptr, nullptr));
   }
   if (c->argc < 4) {
      return Fail(c, TARN_E_INVALID_ARG,
                  "@&!*@*@(msg.brennet.err.badArgMissingSnapshotName)Not enough arguments. "
                  "Missing snapshot name");
   }
   SnapshotRef existing;
   if (TarnVM_GetNamedSnapshot(c->object, c->argv[3], &existing.handle) == TARN_OK) {
      return Fail(c, TARN_E_SNAPSHOT_EXISTS,
                  "@&!*@*@(msg.brennet.err.snapshotAlreadyExists)A snapshot with the name "
                  "already exists");
   }
   return WaitJob(TarnVM_CreateSnapshot(c->object, c->argv[3], Arg(c, 4),
                                        TARN_SNAPSHOT_INCLUDE_MEMORY, 0, nullptr, nullptr));
}

/* One snapshot's line (a tab per level in the tree form), then its
 * subtree; the handle is released after the subtree. */
TarnError PrintSnapshotTree(BrennetContext *c, TarnHandle snapshot, bool tree, int depth)
{
   SnapshotRef own;
   own.handle = snapshot;
   char *name = nullptr;
   TarnError err = Tarn_GetProperties(snapshot, TARN_PROPERTY_SNAPSHOT_DISPLAYNAME, &name, 0);
   if (err != TARN_OK) {
      free(name);
      return err;
   }
   std::string line(tree ? (size_t)depth : 0, '\t');
   line += name != nullptr ? name : "";
   free(name);
   BrennetAddLine(c, line.c_str());
   int32_t children = 0;
   err = TarnSnapshot_GetNumChildren(snapshot, &children);
   for (int32_t i = 0; err == TARN_OK && i < children; i++) {
      TarnHandle child = 0;
      err = TarnSnapshot_GetChild(snapshot, i, &child);
      if (err != TARN_OK || child == 0) {
         break;
      }
      err = PrintSnapshotTree(c, child, tree, depth + 1);
   }
   return err;
}

TarnError ListSnapshots(BrennetContext *c)
{
   const char *word = Arg(c, 3);
   bool tree = word != nullptr && strcmp(word, "showTree") == 0;
   int32_t roots = 0;
   TarnError err = TarnVM_GetNumRootSnapshots(c->object, &roots);
   for (int32_t i = 0; err == TARN_OK && i < roots; i++) {
      TarnHandle root = 0;
      err = TarnVM_GetRootSnapshot(c->object, i, &root);
      if (err == TARN_OK) {
         err = PrintSnapshotTree(c, root, tree, 0);
      }
   }
   return err;
}

/* The snapshot a delete or revert names: by name with named snapshots,
 * else the first root. */
TarnError PickSnapshot(BrennetContext *c, TarnHandle *snapshot)
{
   if (!NamedSnapshots(c)) {
      return TarnVM_GetRootSnapshot(c->object, 0, snapshot);
   }
   if (c->argc < 4) {
      return Fail(c, TARN_E_INVALID_ARG, ERR_MISSING_SNAPSHOT_NAME);
   }
   return TarnVM_GetNamedSnapshot(c->object, c->argv[3], snapshot);
}

TarnError DeleteSnapshot(BrennetContext *c)
{
   SnapshotRef snapshot;
   TarnError err = PickSnapshot(c, &snapshot.handle);
   if (err != TARN_OK) {
      return err;
   }
   const char *word = Arg(c, 4);
   int32_t options =
      word != nullptr && strcmp(word, "andDeleteChildren") == 0 ? TARN_SNAPSHOT_REMOVE_CHILDREN : 0;
   return WaitJob(TarnVM_RemoveSnapshot(c->object, snapshot.handle, options, nullptr, nullptr));
}

TarnError RevertToSnapshot(BrennetContext *c)
{
   SnapshotRef snapshot;
   TarnError err = PickSnapshot(c, &snapshot.handle);
   if (err != TARN_OK) {
      return err;
   }
   return WaitJob(TarnVMRevertToSnapshotImpl(c->object, snapshot.handle,
                                             TARN_VMPOWEROP_SUPPRESS_SNAPSHOT_POWERON_REVERT, 0,
                                             nullptr, nullptr));
}

/* ---- Guest commands (the VM is open, the tools up, the user logged in) ---- */

TarnError GuestWait(BrennetContext *c, TarnHandle job)
{
   TarnError err = ForVM(c);
   if (err != TARN_OK) {
      Tarn_ReleaseHandle(job);
      return err;
   }
   return WaitJob(job);
}

TarnError RunProgramInGuest(BrennetContext *c)
{
   uint32_t requirements = 0;
   GuestProgramArgs a;
   TarnError err = GuestProgram(c, false, &requirements, &a);
   if (err == TARN_OK) {
      err = ForVM(c);
   }
   if (err != TARN_OK) {
      return err;
   }
   TarnHandle job = TarnVM_RunProgramInGuest(c->object, a.program,
                                             a.arguments.empty() ? nullptr : a.arguments.c_str(),
                                             a.options, 0, nullptr, nullptr);
   if (job == 0) {
      return TARN_E_FAIL;
   }
   int32_t exitCode = 0;
   err = TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_GUEST_PROGRAM_EXIT_CODE, &exitCode, 0);
   Tarn_ReleaseHandle(job);
   if (err == TARN_OK) {
      c->guestExitCode = exitCode;
      c->exitCodeValid = (a.options & 1) == 0;
   }
   return err;
}

TarnError RunScriptInGuest(BrennetContext *c)
{
   uint32_t requirements = 0;
   GuestProgramArgs a;
   TarnError err = GuestProgram(c, true, &requirements, &a);
   if (err == TARN_OK) {
      err = ForVM(c);
   }
   if (err != TARN_OK) {
      return err;
   }
   TarnHandle job =
      TarnVM_RunScriptInGuest(c->object, a.program, a.scriptText, a.options, 0, nullptr, nullptr);
   if (job == 0) {
      return TARN_E_FAIL;
   }
   int32_t exitCode = 0;
   err = TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_GUEST_PROGRAM_EXIT_CODE, &exitCode, 0);
   Tarn_ReleaseHandle(job);
   if (err == TARN_OK) {
      c->guestExitCode = exitCode;
      c->exitCodeValid = (a.options & 1) == 0;
   }
   return err;
}

TarnError ObjectExists(BrennetContext *c, bool directory)
{
   TarnError err = ForVM(c);
   if (err != TARN_OK) {
      return err;
   }
   c->guestObjectExists = 0;
   TarnHandle job = directory ? TarnVM_DirectoryExistsInGuest(c->object, c->argv[3], nullptr, nullptr)
                              : TarnVM_FileExistsInGuest(c->object, c->argv[3], nullptr, nullptr);
   if (job == 0) {
      return TARN_E_FAIL;
   }
   bool exists = false;
   err = TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_GUEST_OBJECT_EXISTS, &exists, 0);
   Tarn_ReleaseHandle(job);
   c->guestObjectExists = err == TARN_OK && exists ? 1 : 0;
   return err;
}

TarnError FileExistsInGuest(BrennetContext *c)
{
   return ObjectExists(c, false);
}

TarnError DirectoryExistsInGuest(BrennetContext *c)
{
   return ObjectExists(c, true);
}

TarnError DeleteFileInGuest(BrennetContext *c)
{
   return GuestWait(c, TarnVM_DeleteFileInGuest(c->object, c->argv[3], nullptr, nullptr));
}

TarnError CreateDirectoryInGuest(BrennetContext *c)
{
   return GuestWait(c, TarnVM_CreateDirectoryInGuest(c->object, c->argv[3], 0, nullptr, nullptr));
}

TarnError DeleteDirectoryInGuest(BrennetContext *c)
{
   return GuestWait(c, TarnVM_DeleteDirectoryInGuest(c->object, c->argv[3], 0, nullptr, nullptr));
}

TarnError RenameFileInGuest(BrennetContext *c)
{
   return GuestWait(c, TarnVM_RenameFileInGuest(c->object, c->argv[3], c->argv[4], 0, 0, nullptr,
                                                nullptr));
}

TarnError KillProcessInGuest(BrennetContext *c)
{
   return GuestWait(c, TarnVM_KillProcessInGuest(c->object, (uint64_t)atoll(c->argv[3]), 0,
                                                 nullptr, nullptr));
}

TarnError CreateTempfileInGuest(BrennetContext *c)
{
   TarnError err = ForVM(c);
   if (err != TARN_OK) {
      return err;
   }
   TarnHandle job = TarnVM_CreateTempFileInGuest(c->object, 0, 0, nullptr, nullptr);
   if (job == 0) {
      return TARN_E_FAIL;
   }
   char *name = nullptr;
   err = TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_ITEM_NAME, &name, 0);
   Tarn_ReleaseHandle(job);
   if (err == TARN_OK && name != nullptr) {
      err = BrennetAddLine(c, name);
   }
   free(name);
   return err;
}

/* One line per result: a process ("pid=%ld, owner=%s, cmd=%s") or a
 * directory entry (its name). */
TarnError ListResults(BrennetContext *c, TarnHandle job, bool processes)
{
   if (job == 0) {
      return TARN_E_FAIL;
   }
   TarnError err = TarnJob_Wait(job, 0);
   if (err != TARN_OK) {
      Tarn_ReleaseHandle(job);
      return err;
   }
   int count = TarnJob_GetNumProperties(job, TARN_PROPERTY_JOB_RESULT_ITEM_NAME);
   for (int i = 0; i < count; i++) {
      char *name = nullptr;
      char *owner = nullptr;
      char *command = nullptr;
      int64_t pid = 0;
      err = processes ? TarnJob_GetNthProperties(job, i, TARN_PROPERTY_JOB_RESULT_ITEM_NAME, &name,
                                                 TARN_PROPERTY_JOB_RESULT_PROCESS_ID, &pid,
                                                 TARN_PROPERTY_JOB_RESULT_PROCESS_OWNER, &owner,
                                                 TARN_PROPERTY_JOB_RESULT_PROCESS_COMMAND,
                                                 &command, 0)
                      : TarnJob_GetNthProperties(job, i, TARN_PROPERTY_JOB_RESULT_ITEM_NAME, &name,
                                                 0);
      if (err == TARN_OK) {
         if (processes) {
            std::string line = "pid=" + std::to_string((long)pid) +
                               ", owner=" + (owner != nullptr ? owner : "") +
                               ", cmd=" + (command != nullptr ? command : "");
            err = BrennetAddLine(c, line.c_str());
         } else {
            err = BrennetAddLine(c, name != nullptr ? name : "");
         }
      }
      free(name);
      free(owner);
      free(command);
   }
   Tarn_ReleaseHandle(job);
   return err;
}

TarnError ListProcessesInGuest(BrennetContext *c)
{
   TarnError err = ForVM(c);
   return err != TARN_OK ? err
                         : ListResults(c, TarnVM_ListProcessesInGuest(c->object, 0, nullptr, nullptr),
                                       true);
}

TarnError ListDirectoryInGuest(BrennetContext *c)
{
   TarnError err = ForVM(c);
   return err != TARN_OK
             ? err
             : ListResults(c, TarnVM_ListDirectoryInGuest(c->object, c->argv[3], 0, nullptr, nullptr),
                           false);
}

/* A guest-to-host copy into "dir/" lands on the guest file's name there. */
TarnError CopyFileFromGuestToHost(BrennetContext *c)
{
   TarnError err = ForVM(c);
   if (err != TARN_OK) {
      return err;
   }
   std::string source = c->argv[3];
   std::string destination = c->argv[4];
   if (destination.size() > 1 && destination.back() == '/') {
      size_t slash = source.rfind('/');
      if (slash != std::string::npos) {
         destination += source.substr(slash + 1);
      }
   }
   return WaitJob(TarnVM_CopyFileFromGuestToHost(c->object, source.c_str(), destination.c_str(),
                                                 0, 0, nullptr, nullptr));
}

/* The reader copy opens (and so truncates) the guest's file before it asks
 * for the first byte: a host file that cannot be read would leave the
 * guest's file empty behind a failed copy.  The host file is therefore
 * opened here, before anything in the guest is touched, and a directory
 * (which opens but cannot be read) is refused as the plain copy's check
 * refuses a missing file. */
TarnError OpenHostSource(BrennetReaderState *state)
{
   int fd = open(state->path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return Tarn_TranslateErrno(errno);
   }
   struct stat st;
   int error = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
   if (error != 0) {
      close(fd);
      return Tarn_TranslateErrno(error);
   }
   state->fd = fd;
   state->total = 0;
   return TARN_OK;
}

TarnError CopyFileFromHostToGuest(BrennetContext *c)
{
   TarnError err = ForVM(c);
   if (err != TARN_OK) {
      return err;
   }
   if (c->argc == 5) {
      return WaitJob(TarnVM_CopyFileFromHostToGuest(c->object, c->argv[3], c->argv[4], 0, 0,
                                                    nullptr, nullptr));
   }
   CopyAttributes a;
   err = ParseCopyAttributes(c, &a);
   if (err != TARN_OK) {
      return err;
   }
   TarnHandle list = 0;
   err = TarnPropertyList_AllocPropertyList(
      c->host, &list, TARN_PROPERTY_FILE_UNIXOWNERID, (int32_t)a.owner,
      TARN_PROPERTY_FILE_UNIXGROUPID, (int32_t)a.group, TARN_PROPERTY_FILE_UNIXPERMS,
      (int32_t)a.perms, TARN_PROPERTY_FILE_WINATTRIBS, (int32_t)a.winAttrs,
      TARN_PROPERTY_FILE_WINCREATE_DATE, a.created, TARN_PROPERTY_FILE_MODIFY_DATE, a.modified,
      TARN_PROPERTY_FILE_ACCESS_DATE, a.accessed, TARN_PROPERTY_FILE_STAT_DATE, a.changed, 0);
   if (err != TARN_OK) {
      return err;
   }
   BrennetReaderState state = {-1, 0, c->argv[3]};
   err = OpenHostSource(&state);
   if (err != TARN_OK) {
      Tarn_ReleaseHandle(list);
      return err;
   }
   err = WaitJob(TarnVM_CopyFileFromReaderToGuest(c->object, BrennetReadHostFile, &state,
                                                  c->argv[4], a.flags, list, nullptr, nullptr));
   if (state.fd >= 0) {
      close(state.fd);
   }
   Tarn_ReleaseHandle(list);
   return err;
}
/* ---- A running VM: variables ---- */

TarnError WriteVariable(BrennetContext *c)
{
   int kind = 0;
   uint32_t requirements = 0;
   VariableKind(c->argv[3], &kind, &requirements);
   TarnError err = ForVM(c);
   return err != TARN_OK ? err
                         : WaitJob(TarnVM_WriteVariable(c->object, kind, c->argv[4], c->argv[5],
                                                        0, nullptr, nullptr));
}

/* Reads one variable into *value (NULL when it cannot be read). */
TarnError ReadOneVariable(BrennetContext *c, int kind, const char *name, char **value)
{
   *value = nullptr;
   TarnHandle job = TarnVM_ReadVariable(c->object, kind, name, 0, nullptr, nullptr);
   if (job == 0) {
      return TARN_E_FAIL;
   }
   TarnError err = TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_VM_VARIABLE_STRING, value, 0);
   Tarn_ReleaseHandle(job);
   if (err != TARN_OK) {
      free(*value);
      *value = nullptr;
   }
   return err;
}

TarnError ReadVariable(BrennetContext *c)
{
   int kind = 0;
   uint32_t requirements = 0;
   VariableKind(c->argv[3], &kind, &requirements);
   TarnError err = ForVM(c);
   if (err != TARN_OK) {
      return err;
   }
   char *value = nullptr;
   err = ReadOneVariable(c, kind, c->argv[4], &value);
   if (err == TARN_OK) {
      err = BrennetAddLine(c, value != nullptr ? value : "");
   }
   free(value);
   return err;
}

TarnError GuestIPAddress(BrennetContext *c)
{
   const char *p = Arg(c, 3);
   int attempts = p != nullptr && strcmp(p, "-wait") == 0 ? 100 : 1;
   int32_t state = 0;
   TarnError err = Tarn_GetProperties(c->object, TARN_PROPERTY_VM_TOOLS_STATE, &state, 0);
   if (err != TARN_OK) {
      return err;
   }
   if (state != 2) {
      return Fail(c, TARN_E_FAIL,
                  "@&!*@*@(msg.brennet.err.toolsNotRunInVm)The Norvane Tools are not running in "
                  "the virtual machine: %s",
                  c->argv[2]);
   }
   for (int attempt = 1; attempt <= attempts; attempt++) {
      char *value = nullptr;
      err = ReadOneVariable(c, 1, "ip", &value);
      if (err != TARN_OK) {
         return Fail(c, err,
                     "@&!*@*@(msg.brennet.err.canNotGetIpAdddressWithError)Unable to get the IP "
                     "address: %s",
                     Tarn_GetErrorText(err));
      }
      if (value != nullptr && value[0] != '\0') {
         printf("%s\n", value);
         free(value);
         c->ownStatus = 0;
         return TARN_OK;
      }
      free(value);
      if (attempt < attempts) {
         sleep(2);
      }
   }
   return Fail(c, TARN_E_FAIL,
               "@&!*@*@(msg.brennet.err.canNotGetIpAdddress)Unable to get the IP address");
}

/* ---- Hardware upgrade ---- */

TarnError UpgradeVM(BrennetContext *c)
{
   TarnError err = WaitJob(TarnVM_UpgradeVirtualHardware(c->object, 0, nullptr, nullptr));
   if (err == TARN_OK) {
      return err;
   }
   char *message = nullptr;
   if (Tarn_GetProperties(c->object, TARN_PROPERTY_VM_UPGRADEVM_LAST_MSGTEXT, &message, 0) !=
          TARN_OK ||
       message == nullptr || message[0] == '\0') {
      free(message);
      message = strdup(Tarn_GetErrorText(err));
   }
   if ((err & 0xffff) == TARN_E_FILE_ALREADY_LOCKED) {
      Fail(c, err,
           "@&!*@*@(msg.brennet.err.commandFailedHint)Command failed: %s\n\nPerhaps the "
           "virtual machine is open in a UI tab?\n",
           message != nullptr ? message : "");
   } else {
      Fail(c, err, "@&!*@*@(msg.brennet.err.CommandFailedNoHint)Command failed: %s\n",
           message != nullptr ? message : "");
   }
   free(message);
   return err;
}

/* ---- Shared folders ---- */

TarnError SetSharedFolderState(BrennetContext *c)
{
   uint32_t flags = strcmp(c->argv[5], "writable") == 0 ? 4 : 0;
   return WaitJob(
      TarnVM_SetSharedFolderState(c->object, c->argv[3], c->argv[4], flags, nullptr, nullptr));
}

TarnError AddSharedFolder(BrennetContext *c)
{
   return WaitJob(TarnVM_AddSharedFolder(c->object, c->argv[3], c->argv[4], 4, nullptr, nullptr));
}

TarnError RemoveSharedFolder(BrennetContext *c)
{
   return WaitJob(TarnVM_RemoveSharedFolder(c->object, c->argv[3], 0, nullptr, nullptr));
}

TarnError EnableSharedFoldersImpl(BrennetContext *c, bool enabled)
{
   const char *word = Arg(c, 3);
   uint32_t options = word != nullptr && strcmp(word, "runtime") == 0 ? 8 : 0;
   return WaitJob(TarnVM_EnableSharedFolders(c->object, enabled, options, nullptr, nullptr));
}

TarnError EnableSharedFolders(BrennetContext *c)
{
   return EnableSharedFoldersImpl(c, true);
}

TarnError DisableSharedFolders(BrennetContext *c)
{
   return EnableSharedFoldersImpl(c, false);
}

/* ---- Keyboard and devices ---- */

TarnError ConnectNamedDevice(BrennetContext *c)
{
   return WaitJob(TarnVM_ConnectNamedDevice(c->object, c->argv[3], true, nullptr, nullptr));
}

TarnError DisconnectNamedDevice(BrennetContext *c)
{
   return WaitJob(TarnVM_ConnectNamedDevice(c->object, c->argv[3], false, nullptr, nullptr));
}

/* The permissions a file created or truncated at path would have: those of
 * the file there, else 0666 under the process's file-creation mask (read
 * without changing it: other threads may be creating files); -1 when
 * neither can be told. */
int PermissionsFor(const std::string &path)
{
   struct stat st;
   if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return (int)(st.st_mode & 07777);
   }
   FILE *f = fopen("/proc/self/status", "re");
   if (f == nullptr) {
      return -1;
   }
   int mode = -1;
   char line[256];
   unsigned mask = 0;
   while (fgets(line, sizeof line, f) != nullptr) {
      if (sscanf(line, "Umask: %o", &mask) == 1) {
         mode = (int)(0666 & ~mask);
         break;
      }
   }
   fclose(f);
   return mode;
}

/* Writes bytes to path through a temporary beside it and a rename, so a
 * failure leaves an old file as it was; the file gets the permissions a
 * plain create or truncate would have given it. */
bool WriteFileWhole(const std::string &path, const uint8_t *bytes, size_t length)
{
   std::string dir = ".";
   std::string name = path;
   size_t slash = path.rfind('/');
   if (slash != std::string::npos) {
      dir = slash == 0 ? "/" : path.substr(0, slash);
      name = path.substr(slash + 1);
   }
   char *temp = nullptr;
   int fd = File_MakeTempInDir(dir.c_str(), name.c_str(), &temp);
   if (fd < 0) {
      free(temp);
      return false;
   }
   int mode = PermissionsFor(path);
   bool ok = mode < 0 || fchmod(fd, (mode_t)mode) == 0;
   for (size_t done = 0; ok && done < length;) {
      ssize_t n = write(fd, bytes + done, length - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      ok = n > 0;
      done += ok ? (size_t)n : 0;
   }
   ok = fsync(fd) == 0 && ok;
   ok = close(fd) == 0 && ok;
   ok = ok && File_Rename(temp, path.c_str()) == 0;
   if (!ok) {
      File_Unlink(temp);
   } else {
      /* The rename itself survives a crash only once the directory is on
       * disk. */
      int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirFd >= 0) {
         fsync(dirFd);
         close(dirFd);
      }
   }
   free(temp);
   return ok;
}

TarnError CaptureScreen(BrennetContext *c)
{
   TarnError err = ForVM(c);
   if (err != TARN_OK) {
      return err;
   }
   if (c->argc <= 3) {
      return InvalidParams(c);
   }
   TarnHandle job = TarnVM_CaptureScreenImage(c->object, 1, 0, nullptr, nullptr);
   if (job == 0) {
      return TARN_E_FAIL;
   }
   int32_t size = 0;
   uint8_t *image = nullptr;
   err = TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_SCREEN_IMAGE_DATA, &size, &image, 0);
   Tarn_ReleaseHandle(job);
   if (err == TARN_OK && !WriteFileWhole(c->argv[3], image, size > 0 ? (size_t)size : 0)) {
      err = TARN_E_FILE_ERROR;
   }
   free(image);
   return err;
}

TarnError InstallTools(BrennetContext *c)
{
   return WaitJob(TarnVM_InstallTools(c->object, 0, Arg(c, 3), nullptr, nullptr));
}

TarnError UpgradeTools(BrennetContext *c)
{
   return WaitJob(TarnVM_InstallTools(c->object, 1, Arg(c, 3), nullptr, nullptr));
}

TarnError TypeKeystrokes(BrennetContext *c)
{
   return WaitJob(TarnVM_TypeKeystrokesInGuest(c->object, c->argv[3], 0, nullptr, nullptr));
}

}  // namespace

/* Handlers kept in files of their own. */
extern "C" TarnError BrennetClone(BrennetContext *c);

namespace {

/* The usage texts: a message id and its English text. */
#define U(id, text) "@&!*@*@(msg.brennet.usage." id ")" text
const char kHostPath[] = U("pathOnHost", "Path on host");
const char kGuestPath[] = U("pathInGuest", "Path in guest");
const char kDirPath[] = U("directoryPath", "Directory path in guest");
const char kVariableKinds[] = "[runtimeConfig|guestEnv|guestVar]";
/* A host command names no tqx file: its description lines up with the rest. */
const char kNoPath[] = "                     ";

/* By usage group, each group in the order the usage lists it (the word
 * decides the row, so the order is the usage's alone). */
const Command kCommands[] = {
   {"start", StartCheck, 1, 0, nullptr, Power,
    {BRENNET_USAGE_POWER, nullptr, U("startVMOrTeam", "Start a VM or Team"),
     {"[gui|nogui]", nullptr}}},
   {"stop", PowerCheck, 1, 0, nullptr, Power,
    {BRENNET_USAGE_POWER, nullptr, U("stopVMOrTeam", "Stop a VM or Team"),
     {"[hard|soft]", nullptr}}},
   {"reset", PowerCheck, 1, 0, nullptr, Power,
    {BRENNET_USAGE_POWER, nullptr, U("resetVMOrTeam", "Reset a VM or Team"),
     {"[hard|soft]", nullptr}}},
   {"suspend", PowerCheck, 1, 0, nullptr, Power,
    {BRENNET_USAGE_POWER, nullptr, U("suspendVMOrTeam", "Suspend a VM or Team"),
     {"[hard|soft]", nullptr}}},
   {"pause", None, 1, 1, nullptr, Power,
    {BRENNET_USAGE_POWER, nullptr, U("pause", "Pause a VM"), {nullptr}}},
   {"unpause", None, 1, 1, nullptr, Power,
    {BRENNET_USAGE_POWER, nullptr, U("unpause", "Unpause a VM"), {nullptr}}},

   {"listSnapshots", None, 1, 0, nullptr, ListSnapshots,
    {BRENNET_USAGE_SNAPSHOT, nullptr, U("listSnapshots", "List all snapshots in a VM"),
     {"[showTree]", nullptr}}},
   {"snapshot", None, 1, 0, nullptr, TakeSnapshot,
    {BRENNET_USAGE_SNAPSHOT, nullptr, U("snapshot", "Create a snapshot of a VM"),
     {"Snapshot name", nullptr}}},
   {"deleteSnapshot", None, 1, 0, nullptr, DeleteSnapshot,
    {BRENNET_USAGE_SNAPSHOT, nullptr, U("deleteSnapshot", "Remove a snapshot from a VM"),
     {"Snapshot name", "[andDeleteChildren]", nullptr}}},
   {"revertToSnapshot", None, 1, 0, nullptr, RevertToSnapshot,
    {BRENNET_USAGE_SNAPSHOT, nullptr, U("revertToSnapshot", "Set VM state to a snapshot"),
     {"Snapshot name", nullptr}}},

   {"runProgramInGuest", RunProgramCheck, 1, 7, nullptr, RunProgramInGuest,
    {BRENNET_USAGE_GUEST, nullptr, U("runProgramInGuest", "Run a program in Guest OS"),
     {"[-noWait]", "[-activeWindow]", "[-interactive]", "Complete-Path-To-Program",
      "[Program arguments]", nullptr}}},
   {"fileExistsInGuest", FileNameCheck, 1, 7, nullptr, FileExistsInGuest,
    {BRENNET_USAGE_GUEST, nullptr, U("fileExistsInGuest", "Check if a file exists in Guest OS"),
     {"Path to file in guest", nullptr}}},
   {"directoryExistsInGuest", FileNameCheck, 1, 7, nullptr, DirectoryExistsInGuest,
    {BRENNET_USAGE_GUEST, nullptr,
     U("directoryExistsInGuest", "Check if a directory exists in Guest OS"),
     {"Path to directory in guest", nullptr}}},
   {"setSharedFolderState", ThreeParamCheck, 1, 3, nullptr, SetSharedFolderState,
    {BRENNET_USAGE_GUEST, nullptr,
     U("setSharedFolderState", "Modify a Host-Guest shared folder"),
     {"Share name", "Host path", "writable | readonly", nullptr}}},
   {"addSharedFolder", TwoParamCheck, 1, 3, nullptr, AddSharedFolder,
    {BRENNET_USAGE_GUEST, nullptr, U("addSharedFolder", "Add a Host-Guest shared folder"),
     {"Share name", "New host path", nullptr}}},
   {"removeSharedFolder", OneParamCheck, 1, 3, nullptr, RemoveSharedFolder,
    {BRENNET_USAGE_GUEST, nullptr, U("removeSharedFolder", "Remove a Host-Guest shared folder"),
     {"Share name", nullptr}}},
   {"enableSharedFolders", None, 1, 3, nullptr, EnableSharedFolders,
    {BRENNET_USAGE_GUEST, nullptr, U("enableSharedFolders", "Enable shared folders in Guest"),
     {"[runtime]", nullptr}}},
   {"disableSharedFolders", None, 1, 3, nullptr, DisableSharedFolders,
    {BRENNET_USAGE_GUEST, nullptr, U("disableSharedFolders", "Disable shared folders in Guest"),
     {"[runtime]", nullptr}}},
   {"listProcessesInGuest", None, 1, 7, nullptr, ListProcessesInGuest,
    {BRENNET_USAGE_GUEST, nullptr,
     U("listProcessesInGuest", "List running processes in Guest OS"), {nullptr}}},
   {"killProcessInGuest", KillProcessCheck, 1, 7, nullptr, KillProcessInGuest,
    {BRENNET_USAGE_GUEST, nullptr, U("killProcessInGuest", "Kill a process in Guest OS"),
     {"process id", nullptr}}},
   {"runScriptInGuest", RunScriptCheck, 1, 7, nullptr, RunScriptInGuest,
    {BRENNET_USAGE_GUEST, nullptr, U("runScriptInGuest", "Run a script in Guest OS"),
     {"[-noWait]", "[-activeWindow]", "[-interactive]", "Interpreter path", "Script text",
      nullptr}}},
   {"deleteFileInGuest", FileNameCheck, 1, 7, nullptr, DeleteFileInGuest,
    {BRENNET_USAGE_GUEST, nullptr, U("deleteFileInGuest", "Delete a file in Guest OS"),
     {kGuestPath, nullptr}}},
   {"createDirectoryInGuest", OneParamCheck, 1, 7, nullptr, CreateDirectoryInGuest,
    {BRENNET_USAGE_GUEST, nullptr,
     U("createDirectoryInGuest", "Create a directory in Guest OS"), {kDirPath, nullptr}}},
   {"deleteDirectoryInGuest", OneParamCheck, 1, 7, nullptr, DeleteDirectoryInGuest,
    {BRENNET_USAGE_GUEST, nullptr,
     U("deleteDirectoryInGuest", "Delete a directory in Guest OS"), {kDirPath, nullptr}}},
   {"CreateTempfileInGuest", TempFileCheck, 1, 7, nullptr, CreateTempfileInGuest,
    {BRENNET_USAGE_GUEST, nullptr,
     U("createTempFileInGuest", "Create a temporary file in Guest OS"), {nullptr}}},
   {"listDirectoryInGuest", OneParamCheck, 1, 7, nullptr, ListDirectoryInGuest,
    {BRENNET_USAGE_GUEST, nullptr, U("listDirectoryInGuest", "List a directory in Guest OS"),
     {kDirPath, nullptr}}},
   {"CopyFileFromHostToGuest", CopyToGuestCheck, 1, 7, nullptr, CopyFileFromHostToGuest,
    {BRENNET_USAGE_GUEST, nullptr,
     U("copyFileFromHostToGuest", "Copy a file from host OS to guest OS"),
     {kHostPath, kGuestPath, nullptr}}},
   {"CopyFileFromGuestToHost", FileNamesCheck, 1, 7, nullptr, CopyFileFromGuestToHost,
    {BRENNET_USAGE_GUEST, nullptr,
     U("copyFileFromGuestToHost", "Copy a file from guest OS to host OS"),
     {kGuestPath, kHostPath, nullptr}}},
   {"renameFileInGuest", TwoParamCheck, 1, 7, nullptr, RenameFileInGuest,
    {BRENNET_USAGE_GUEST, nullptr, U("renameFileInGuest", "Rename a file in Guest OS"),
     {"Original name", "New name", nullptr}}},
   {"typeKeystrokesInGuest", OneParamCheck, 1, 1, nullptr, TypeKeystrokes,
    {BRENNET_USAGE_GUEST, nullptr, U("typeKeystrokesInGuest", "Type Keystrokes in Guest OS"),
     {"keystroke string", nullptr}}},
   {"connectNamedDevice", OneParamCheck, 1, 1, nullptr, ConnectNamedDevice,
    {BRENNET_USAGE_GUEST, nullptr,
     U("connectNamedDevice", "Connect the named device in the Guest OS"),
     {"device name", nullptr}}},
   {"disconnectNamedDevice", OneParamCheck, 1, 1, nullptr, DisconnectNamedDevice,
    {BRENNET_USAGE_GUEST, nullptr,
     U("disconnectNamedDevice", "Disconnect the named device in the Guest OS"),
     {"device name", nullptr}}},
   {"captureScreen", None, 1, 17, nullptr, CaptureScreen,
    {BRENNET_USAGE_GUEST, nullptr,
     U("captureScreen", "Capture the screen of the VM to a local file"), {kHostPath, nullptr}}},
   {"writeVariable", WriteVariableCheck, 1, 0, nullptr, WriteVariable,
    {BRENNET_USAGE_GUEST, nullptr, U("writeVariable", "Write a variable in the VM state"),
     {kVariableKinds, "variable name", "variable value", nullptr}}},
   {"readVariable", ReadVariableCheck, 1, 0, nullptr, ReadVariable,
    {BRENNET_USAGE_GUEST, nullptr, U("readVariable", "Read a variable in the VM state"),
     {kVariableKinds, "variable name", nullptr}}},
   {"getGuestIPAddress", IpAddressCheck, 1, 1, nullptr, GuestIPAddress,
    {BRENNET_USAGE_GUEST, nullptr, U("getGuestIPAddress", "Gets the IP address of the guest"),
     {"[-wait]", nullptr}}},

   {"list", nullptr, 0, 0, List, nullptr,
    {BRENNET_USAGE_GENERAL, kNoPath, U("listVM", "List all running VMs"), {nullptr}}},
   {"upgradevm", None, 1024, 0, nullptr, UpgradeVM,
    {BRENNET_USAGE_GENERAL, nullptr, U("upgradevm", "Upgrade VM file format, virtual hw"),
     {nullptr}}},
   {"installTools", None, 1, 1, nullptr, InstallTools,
    {BRENNET_USAGE_GENERAL, nullptr, U("installtools", "Install Tools in Guest"), {nullptr}}},
   {"checkToolsState", None, 1, 0, nullptr, CheckToolsState,
    {BRENNET_USAGE_GENERAL, nullptr,
     U("checkToolsStateVMCommand", "Check the current Tools state"), {nullptr}}},
   {"deleteVM", None, 1, 0, nullptr, DeleteVM,
    {BRENNET_USAGE_GENERAL, nullptr, U("deleteVMCommand", "Delete a VM"), {nullptr}}},
   {"clone", None, 1, 0, nullptr, BrennetClone,
    {BRENNET_USAGE_GENERAL, nullptr, U("cloneVMCommand", "Create a copy of the VM"),
     {"Path to destination tqx file", "full|linked", "[-snapshot=Snapshot Name]",
      "[-cloneName=Name]", nullptr}}},

   /* Not in the usage. */
   {"register", nullptr, 0, 0, Register},
   {"unregister", nullptr, 0, 0, Unregister},
   {"upgradeTools", None, 1, 1, nullptr, UpgradeTools},
   {"listRegisteredVM", nullptr, 0, 0, ListRegistered},
};
#undef U

static_assert(sizeof kCommands / sizeof kCommands[0] == 46, "the dispatcher has 46 rows");

bool EndsWithNoCase(const std::string &s, const char *suffix)
{
   size_t n = strlen(suffix);
   return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

/* The configuration inside a ".norvanevm" bundle, or "" when none. */
std::string BundleConfig(const std::string &bundle)
{
   const char *suffix = ".norvanevm";
   size_t slash = bundle.rfind('/');
   std::string last = slash == std::string::npos ? bundle : bundle.substr(slash + 1);
   struct stat st;
   if (last.size() <= strlen(suffix) || !EndsWithNoCase(last, suffix) ||
       stat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return "";
   }
   std::string stem = last.substr(0, last.size() - strlen(suffix));
   DIR *d = opendir(bundle.c_str());
   if (d == nullptr) {
      return "";
   }
   std::string candidate;
   for (struct dirent *e; (e = readdir(d)) != nullptr;) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || !EndsWithNoCase(name, ".tqx")) {
         continue;
      }
      if (candidate.empty() || name.compare(0, stem.size(), stem) == 0) {
         candidate = name;
      }
   }
   closedir(d);
   return candidate.empty() ? "" : bundle + "/" + candidate;
}

/* path: the VM as the user named it (not the configuration a ".tqxf" file
 * or a bundle led to). */
TarnError WaitForObject(BrennetContext *c, TarnHandle job, const char *path)
{
   if (job == 0) {
      return TARN_E_FAIL;
   }
   TarnHandle object = 0;
   TarnError err = TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &object, 0);
   Tarn_ReleaseHandle(job);
   if (err != TARN_OK) {
      return Fail(c, err, ERR_CANNOT_OPEN, path, Tarn_GetErrorText(err));
   }
   c->object = object;
   return TARN_OK;
}

TarnError OpenByPath(BrennetContext *c, const std::string &path, uint32_t options,
                     TarnHandle list)
{
   std::string trimmed = path;
   while (trimmed.size() > 1 && trimmed.back() == '/') {
      trimmed.pop_back();
   }
   if (c->hostType == 8 || EndsWithNoCase(path, ".tqx") || EndsWithNoCase(path, ".cfg") ||
       EndsWithNoCase(path, ".tqxa")) {
      return WaitForObject(c, TarnVM_OpenEx(c->host, path.c_str(), options, 0, 0, nullptr, list,
                                            nullptr, nullptr),
                           path.c_str());
   }
   if (EndsWithNoCase(path, ".tqxf")) {
      char *config = nullptr;
      TarnError err = TarnVM_ConvertXMLToTQXPath(path.c_str(), &config);
      if (err != TARN_OK) {
         free(config);
         return Fail(c, err, ERR_CANNOT_OPEN, path.c_str(), Tarn_GetErrorText(err));
      }
      std::string converted(config);
      free(config);
      return WaitForObject(c, TarnVM_OpenEx(c->host, converted.c_str(), options, 0, 0, nullptr,
                                            list, nullptr, nullptr),
                           path.c_str());
   }
   if (EndsWithNoCase(path, ".tqtm")) {
      return WaitForObject(c, TarnTeam_Open(c->host, path.c_str(), options, nullptr, nullptr),
                           path.c_str());
   }
   if (EndsWithNoCase(trimmed, ".norvanevm")) {
      std::string config = BundleConfig(trimmed);
      if (config.empty()) {
         return TARN_E_VM_NOT_FOUND;
      }
      return WaitForObject(c, TarnVM_OpenEx(c->host, config.c_str(), options, 0, 0, nullptr,
                                            list, nullptr, nullptr),
                           path.c_str());
   }
   return Fail(c, TARN_E_FILE_NOT_FOUND,
               "@&!*@*@(msg.brennet.err.canNotOpenVmUnknownExt)Cannot open VM: %s, unknown file "
               "suffix",
               path.c_str());
}

/* A VM that is not paused, with its guest tools up (waited for up to five
 * minutes). */
TarnError WaitForTools(BrennetContext *c, const char *path)
{
   int32_t state = 0;
   if (Tarn_GetProperties(c->object, TARN_PROPERTY_VM_POWER_STATE, &state, 0) != TARN_OK ||
       (state & TARN_POWERSTATE_PAUSED) != 0) {
      return Fail(c, TARN_E_VM_NOT_RUNNING,
                  "@&!*@*@(msg.brennet.err.vmPaused)The virtual machine is paused: %s", path);
   }
   TarnError err = WaitJob(TarnVM_WaitForToolsInGuest(c->object, 300, nullptr, nullptr));
   if (err != TARN_OK) {
      return Fail(c, err,
                  "@&!*@*@(msg.brennet.err.toolsNotRunInVm)The Norvane Tools are not running in "
                  "the virtual machine: %s",
                  path);
   }
   return TARN_OK;
}

/* The guest login with the command line's credentials. */
TarnError LogInGuest(BrennetContext *c, uint32_t requirements)
{
   if (c->guestUser == nullptr || c->guestPassword == nullptr) {
      if ((requirements & BRENNET_REQ_GUEST_LOGIN) == 0) {
         return TARN_OK;
      }
      return Fail(c, TARN_E_INVALID_ARG,
                  "@&!*@*@(msg.brennet.err.requireAuthForGuestOs)Command requires valid user "
                  "name and password for the guest OS");
   }
   int32_t options = (requirements & BRENNET_REQ_INTERACTIVE) != 0
                        ? (int32_t)TARN_LOGIN_IN_GUEST_REQUIRE_INTERACTIVE
                        : 0;
   TarnError err = WaitJob(
      TarnVM_LoginInGuest(c->object, c->guestUser, c->guestPassword, options, nullptr, nullptr));
   if (err == TARN_OK || (requirements & BRENNET_REQ_GUEST_LOGIN) == 0) {
      return TARN_OK;
   }
   if ((err & 0xffff) == TARN_E_NOT_SUPPORTED) {
      Fail(c, err,
           "@&!*@*@(msg.brennet.err.guestOpNotSupported)This operation is not supported on this "
           "guest");
   } else if (TARN_ERROR_CODE(err) == TARN_E_GUEST_USER_PERMISSIONS) {
      Fail(c, err,
           "@&!*@*@(msg.brennet.err.invalidAuthForGuestOs)Invalid user name or password for the "
           "guest OS");
   }
   return err;
}

} // namespace

extern "C" {

void BrennetSetErrorText(BrennetContext *context, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *text = Msg_VFormat(format, args);
   va_end(args);
   free(context->errorText);
   context->errorText = text;
}

TarnError BrennetReadHostFile(uint8_t *buffer, uint32_t length, uint64_t offset,
                              uint32_t *bytesRead, void *readerState)
{
   BrennetReaderState *r = static_cast<BrennetReaderState *>(readerState);
   *bytesRead = 0;
   if (r->fd < 0) {
      r->fd = open(r->path, O_RDONLY | O_CLOEXEC);
      r->total = 0;
      if (r->fd < 0) {
         return TARN_E_FILE_ACCESS_ERROR;
      }
   }
   if (lseek(r->fd, (off_t)offset, SEEK_SET) != (off_t)offset) {
      fprintf(stderr, "Could not seek to correct file position.\n");
      close(r->fd);
      r->fd = -1;
      return TARN_E_FILE_ACCESS_ERROR;
   }
   ssize_t n;
   do {
      n = read(r->fd, buffer, length);
   } while (n < 0 && errno == EINTR);
   if (n < 0) {
      return TARN_E_FILE_ACCESS_ERROR;
   }
   if (n == 0) {
      close(r->fd);
      r->fd = -1;
   }
   *bytesRead = (uint32_t)n;
   r->total += (uint64_t)n;
   return TARN_OK;
}

int64_t BrennetParseFileTime(const char *text)
{
   struct tm t;
   memset(&t, 0, sizeof t);
   int month = 0;
   int year = 0;
   if (text == nullptr || sscanf(text, "%d:%d:%d-%d/%d/%d", &t.tm_hour, &t.tm_min, &t.tm_sec,
                                 &month, &t.tm_mday, &year) != 6 ||
       month <= 0 || year < 1900) {
      return -1;
   }
   t.tm_mon = month - 1;
   t.tm_year = year - 1900;
   t.tm_isdst = -1;
   time_t seconds = mktime(&t);
   if (seconds == (time_t)-1) {
      return -1;
   }
   return (int64_t)seconds * 10000000 + 116444736000000000LL;
}

TarnError BrennetAddLine(BrennetContext *context, const char *line)
{
   char *copy = strdup(line);
   char **lines = static_cast<char **>(
      realloc(context->outputLines, sizeof(char *) * ((size_t)context->outputCount + 1)));
   if (copy == nullptr || lines == nullptr) {
      free(copy);
      if (lines != nullptr) {
         context->outputLines = lines;
      }
      return TARN_E_OUT_OF_MEMORY;
   }
   context->outputLines = lines;
   lines[context->outputCount++] = copy;
   return TARN_OK;
}

TarnError BrennetOpenObject(BrennetContext *context, uint32_t openFlags, uint32_t requirements)
{
   BrennetContext *c = context;
   (void)requirements;
   if (c->argc <= 2 || c->argv[2] == nullptr) {
      return Fail(c, TARN_E_FILE_NOT_FOUND, ERR_NO_VM_NAME);
   }
   std::string path;
   if (c->hostType == 5 || c->hostType == 8 || c->hostType == 10 || c->hostType == 11) {
      path = c->argv[2];
   } else {
      char *full = File_FullPath(c->argv[2]);
      if (full == nullptr) {
         return Fail(c, TARN_E_FILE_NOT_FOUND,
                     "@&!*@*@(msg.brennet.err.invalidVmName)Invalid VM name");
      }
      path = full;
      free(full);
   }
   if (c->hostType == 3 || c->hostType == 4) {
      Dictionary *dict = Dictionary_Create();
      if (dict != nullptr && Dictionary_LoadNoMsgs(dict, path.c_str()) &&
          Dictionary_IsEncrypted(dict) &&
          !Dictionary_IsDefined(dict, "encryption.encryptedKey") &&
          c->vmPassword == nullptr) {
         c->vmPassword = BrennetPrompt(
            "@&!*@*@(msg.brennet.prompt.vmPassword)Encrypted virtual machine password: ",
            false);
      }
      Msg_Reset(false);
      Dictionary_Free(dict);
   }
   TarnHandle list = 0;
   if (c->vmPassword != nullptr) {
      TarnError err = TarnPropertyList_AllocPropertyList(c->host, &list,
                                                         TARN_PROPERTY_VM_ENCRYPTION_PASSWORD,
                                                         c->vmPassword, 0);
      if (err != TARN_OK) {
         return err;
      }
   }
   uint32_t options = openFlags == 1024 ? 5128 : 9;
   TarnError err = OpenByPath(c, path, options, list);
   Tarn_ReleaseHandle(list);
   if (err != TARN_OK) {
      return err;
   }
   c->objectType = (int32_t)Tarn_GetHandleType(c->object);
   if ((requirements & BRENNET_REQ_GUEST_LOGIN) != 0) {
      if (c->guestUser == nullptr) {
         c->guestUser = BrennetPrompt("@&!*@*@(msg.brennet.prompt.guestUser)Guest user: ", true);
      }
      if (c->guestPassword == nullptr) {
         c->guestPassword =
            BrennetPrompt("@&!*@*@(msg.brennet.prompt.guestPassword)Guest password: ", false);
      }
   }
   if (Tarn_GetProperties(c->object, TARN_PROPERTY_VM_SUPPORTED_FEATURES, &c->vmFeatures, 0) !=
       TARN_OK) {
      c->vmFeatures = 0;
   }
   if ((requirements & BRENNET_REQ_POWERED_ON) != 0 && c->objectType == TARN_HANDLETYPE_VM) {
      int32_t state = 0;
      if (Tarn_GetProperties(c->object, TARN_PROPERTY_VM_POWER_STATE, &state, 0) != TARN_OK ||
          (state & (TARN_POWERSTATE_POWERING_ON | TARN_POWERSTATE_POWERED_ON)) == 0) {
         bool sslError = false;
         if (Tarn_GetProperties(c->object, TARN_PROPERTY_VM_SSL_ERROR, &sslError, 0) ==
                TARN_OK &&
             sslError) {
            return (TarnError)30201;
         }
         return Fail(c, TARN_E_VM_NOT_RUNNING,
                     "@&!*@*@(msg.brennet.err.vmNotPoweredOn)The virtual machine is not powered "
                     "on: %s",
                     path.c_str());
      }
   }
   if ((requirements & BRENNET_REQ_TOOLS) != 0 && c->objectType == TARN_HANDLETYPE_VM) {
      TarnError err = WaitForTools(c, path.c_str());
      if (err != TARN_OK) {
         return err;
      }
   }
   if ((requirements & (BRENNET_REQ_GUEST_LOGIN | BRENNET_REQ_TRY_LOGIN)) != 0) {
      return LogInGuest(c, requirements);
   }
   return TARN_OK;
}

const char *BrennetCommandUsage(size_t index, const BrennetUsage **usage)
{
   if (index >= sizeof kCommands / sizeof kCommands[0]) {
      return nullptr;
   }
   *usage = &kCommands[index].usage;
   return kCommands[index].word;
}

TarnError BrennetRunCommand(BrennetContext *context)
{
   BrennetContext *c = context;
   TarnError err;
   if (c->argc < 2 || c->argv[1] == nullptr) {
      err = Fail(c, TARN_E_UNRECOGNIZED_COMMAND,
                 "@&!*@*@(msg.brennet.err.noCommandProvided)No command provided");
   } else {
      const Command *command = nullptr;
      for (const Command &row : kCommands) {
         if (strcasecmp(row.word, c->argv[1]) == 0) {
            command = &row;
            break;
         }
      }
      if (command == nullptr) {
         err = Fail(c, TARN_E_UNRECOGNIZED_COMMAND,
                    "@&!*@*@(msg.brennet.err.unrecognizedCommand)Unrecognized command: %s",
                    c->argv[1]);
      } else if (command->hostCommand != nullptr) {
         err = command->hostCommand(c);
      } else {
         uint32_t requirements = command->requirements;
         err = command->check(c, &requirements);
         if (err == TARN_OK) {
            err = BrennetOpenObject(c, command->openFlags, requirements);
         }
         if (err == TARN_OK) {
            /* The commands themselves come with their operations. */
            err = command->vmCommand != nullptr ? command->vmCommand(c) : (TarnError)TARN_E_NOT_SUPPORTED;
         }
      }
   }
   if (c->object != 0) {
      Tarn_ReleaseHandle(c->object);
      c->object = 0;
   }
   return err;
}

} // extern "C"
