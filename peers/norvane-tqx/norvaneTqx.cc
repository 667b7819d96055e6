/*
 * norvane-tqx, the stand-in VM process (see norvaneTqx.h for its command
 * line and knobs).  One thread: everything runs on the poll loop, and a
 * reply script that waits ("delay") or hands a client over does so from a
 * timer, so other clients are served meanwhile.
 */
#include "norvane-tqx/norvaneTqx.h"
#include "norvane-tqx/norvaneTqxVmdb.h"
#include "norvane-tqx/tqxAutomation.h"
#include "norvane-tqx/tqxAutomationPower.h"
#include "norvane-tqx/tqxAutomationSnapshot.h"
#include "norvane-tqx/tqxAutomationVM.h"
#include "norvane-tqx/tqxBridge.h"
#include "norvane-tqx/tqxDispatch.h"
#include "norvane-tqx/tqxGuest.h"
#include "norvane-tqx/tqxLongOps.h"
#include "norvane-tqx/tqxPower.h"
#include "norvane-tqx/tqxFields.h"
#include "norvane-tqx/tqxTreeCommands.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "connect/connect.h"
#include "log/log.h"
#include "logFile/logFile.h"
#include "thread/fdIO.h"
#include "text/msgList.h"
#include "pollDefault/poll.h"
#include "preferences/preference.h"
#include "system/hostPath.h"
#include "zestroTransport/zestroTransport.h"

// Starts one VM's server process, answers its clients from a single poll loop and tears everything
// down at the end. main reads the command line and secrets, loads the knobs, opens the
// configuration into gOffline, lets BringUp start the subsystems that share it, and starts the
// transport server last. A request reaches OnRequest, which passes it to the dispatcher or turns
// it into a Job whose steps RunJob carries out from timers. Start failures go to standard error as
// a number and text. Once the loop runs, callbacks ask for the end by setting gExit, and main then
// calls Shutdown.
extern char **environ;

namespace {

struct Options {
   bool paused = false;
   std::vector<std::string> settings;
   std::string identity;
   std::string transportKind;
   // In the descriptor fields -1 means the option was not given. For the transport that also means
   // a standalone start, in which BringUp turns the VM on.
   int transportFd = -1;
   bool ui = false;
   bool instance = false;
   int secretFd = -1;
   int keyStateFd = -1;
   int passwordFd = -1;
   std::string configPath;
};

// Filled once by LoadKnobs, before BringUp hands it to the subsystems. When a key occurs twice,
// the later line wins.
std::map<std::string, std::string> gKnobs;
bool gReplyKnobs = false;   // a "reply." knob scripts some request's answer
std::string gVmDir;
// Set by callbacks instead of ending in place, so that the teardown runs from main after the
// callback has returned.
bool gExit = false;
int gExitCode = 0;
int gSignalPipe[2] = {-1, -1};
// An fd of -1 means there is no listener. ListenLive and Shutdown both go by it, so it is set back
// to -1 after a failed listen and after a close.
CnxListener gLive = {-1, nullptr};
MXUserRecLock *gClientLock = nullptr;
// Holds a moment only while gIdle is true; IdleCheck sets the two together.
std::chrono::steady_clock::time_point gIdleSince;
bool gIdle = false;

// Ends with plain text and no leading number, unlike StartFailure.
[[noreturn]] void Usage(const std::string &why)
{
   fprintf(stderr, "norvane-tqx: %s\n", why.c_str());
   exit(1);
}

/* The start failure's number for an operating-system error: -1 is the
 * client's "not enough memory", so only memory gets it. */
int ErrnoStartNumber(int error)
{
   switch (error) {
   case ENOMEM:
      return -1;
   case EACCES:
   case EPERM:
   case EROFS:
      return -37;
   case EEXIST:
      return -5;
   case ENAMETOOLONG:
      return -61;
   case EMFILE:
   case ENFILE:
   case ENOSPC:
   case EDQUOT:
      return -62;
   default:
      return -46;
   }
}

/* The report the client reads from the error pipe: "<number> <message>". */
[[noreturn]] void StartFailure(int number, const std::string &message)
{
   // exit does not return to main, so Shutdown is not run from here. Callers that have the tree or
   // the sockets up call Shutdown first.
   fprintf(stderr, "%d %s\n", number, message.c_str());
   exit(1);
}

bool ParseFd(const char *text, int *fd)
{
   // The whole text has to be a number from 0 to 65535: "12" gives 12, while "12x" stops at the x
   // and "" converts nothing, so both are refused. errno is cleared first because strtol sets it
   // on overflow but never resets it. On failure *fd keeps its value.
   char *end = nullptr;
   errno = 0;
   long v = strtol(text, &end, 10);
   if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 65535) {
      return false;
   }
   *fd = (int)v;
   return true;
}

/* "<kind>=<fd>;msgs=ui|no[;instance=1]" */
bool ParseTransport(const std::string &text, Options *o)
{
   // For example "duplex=5;msgs=ui;instance=1" gives kind "duplex", descriptor 5, ui and instance.
   // The kind itself is not checked here but in ParseCommandLine. A false return can leave *o
   // partly filled, which does no harm as the caller then ends in Usage.
   std::vector<std::string> parts;
   std::stringstream in(text);
   std::string part;
   while (std::getline(in, part, ';')) {
      parts.push_back(part);
   }
   // getline yields no empty part after a final ';', so "transport=5;msgs=no;" still counts as two
   // parts.
   if (parts.size() < 2 || parts.size() > 3) {
      return false;
   }
   size_t eq = parts[0].find('=');
   if (eq == std::string::npos || !ParseFd(parts[0].c_str() + eq + 1, &o->transportFd)) {
      return false;
   }
   o->transportKind = parts[0].substr(0, eq);
   if (parts[1] == "msgs=ui") {
      o->ui = true;
   } else if (parts[1] != "msgs=no") {
      return false;
   }
   if (parts.size() == 3) {
      if (parts[2] != "instance=1") {
         return false;
      }
      o->instance = true;
   }
   return true;
}

// Any mistake ends the process in Usage, so a returned Options has a configuration path and, if -@
// was given, a known transport kind. A repeated option overrides the earlier one, except -s, which
// accumulates.
Options ParseCommandLine(int argc, char **argv)
{
   Options o;
   bool haveTransport = false;
   for (int i = 1; i < argc; i++) {
      std::string a = argv[i];
      // Takes the next argument as the value, even if it starts with '-', and moves the loop's own
      // i onto it. That is why the error messages below find the offending value in argv[i].
      auto value = [&](const char *opt) -> const char * {
         if (i + 1 >= argc) {
            Usage(std::string("option ") + opt + " needs a value");
         }
         return argv[++i];
      };
      if (a == "-P") {
         o.paused = true;
      } else if (a == "-s") {
         std::string kv = value("-s");
         if (kv.find('=') == std::string::npos) {
            Usage("-s needs <key>=<value>: " + kv);
         }
         o.settings.push_back(kv);
      } else if (a == "-#") {
         o.identity = value("-#");
      } else if (a == "-@") {
         if (!ParseTransport(value("-@"), &o)) {
            Usage(std::string("malformed transport argument: ") + argv[i]);
         }
         haveTransport = true;
      } else if (a == "-D") {
         if (!ParseFd(value("-D"), &o.secretFd)) {
            Usage(std::string("malformed descriptor: ") + argv[i]);
         }
      } else if (a == "-Y") {
         if (!ParseFd(value("-Y"), &o.passwordFd)) {
            Usage(std::string("malformed descriptor: ") + argv[i]);
         }
      } else if (a == "-K") {
         if (!ParseFd(value("-K"), &o.keyStateFd)) {
            Usage(std::string("malformed descriptor: ") + argv[i]);
         }
      } else if (!a.empty() && a[0] == '-') {
         Usage("unknown option " + a);
      } else if (o.configPath.empty()) {
         o.configPath = a;
      } else {
         Usage("unexpected argument " + a);
      }
   }
   if (o.configPath.empty()) {
      Usage("no configuration path");
   }
   // Checked only when -@ was given; without it the kind stays empty and the descriptor -1, which
   // is a valid standalone start.
   if (haveTransport && o.transportKind != "transport" && o.transportKind != "duplex") {
      Usage("unsupported transport kind " + o.transportKind);
   }
   return o;
}

/* The secret: a length byte and that many bytes, within 2 s; wiped at once.
 * Its length, or -1 when it did not come whole. */
int ReadSecret(int fd)
{
   // No descriptor gives 0, the same result as a secret of length zero.
   if (fd < 0) {
      return 0;
   }
   // One length byte plus the 255 bytes it can announce at most, so the second read cannot pass
   // the end.
   uint8_t buf[256];
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
   // Both reads draw on the one deadline: if the length byte takes 1500 ms, about 500 ms remain
   // for the rest. The result is never negative.
   auto msLeft = [&] {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
         deadline - std::chrono::steady_clock::now());
      return std::max(0, (int)left.count());
   };
   ssize_t got = 0;
   bool whole = FdIO_ReadFully(fd, buf, 1, &got, msLeft()) &&
                FdIO_ReadFully(fd, buf + 1, buf[0], &got, msLeft());
   int length = whole ? buf[0] : -1;
   // Must follow the line above, which still needs buf[0]. A plain memset of a buffer that is not
   // read again could be optimized away.
   explicit_bzero(buf, sizeof buf);
   close(fd);
   return length;
}

std::string JsonText(const std::string &text)
{
   std::string out = "\"";
   for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
         out += '\\';
         out += (char)c;
      } else if (c < 0x20) {
         char esc[8];
         snprintf(esc, sizeof esc, "\\u%04x", c);
         out += esc;
      } else {
         out += (char)c;
      }
   }
   return out + "\"";
}

std::string JsonTexts(const std::vector<std::string> &texts)
{
   std::string out = "[";
   for (size_t i = 0; i < texts.size(); i++) {
      out += (i > 0 ? ", " : "") + JsonText(texts[i]);
   }
   return out + "]";
}

/* The descriptors open when the process started. */
std::vector<int> OpenDescriptors()
{
   std::vector<int> fds;
   DIR *d = opendir("/proc/self/fd");
   if (d == nullptr) {
      return fds;
   }
   // The directory stream has a descriptor of its own, which would otherwise show up in the list.
   // If /proc cannot be read, the list is empty.
   int own = dirfd(d);
   while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] != '.' && atoi(e->d_name) != own) {
         fds.push_back(atoi(e->d_name));
      }
   }
   closedir(d);
   std::sort(fds.begin(), fds.end());
   return fds;
}

/* "norvane-tqx.record" in the VM's directory, 0600: how it was started, for
 * the tests.  No secret goes in, only its length. */
void WriteRecord(const std::string &vmDir, int argc, char **argv, const std::vector<int> &fds,
                 int secretLength, int keyCacheEntries)
{
   // A failure here is silent and does not stop the start. A negative keyCacheEntries, meaning no
   // -K was given, is written as null to keep it apart from a cache with no entries.
   std::vector<std::string> args(argv, argv + argc);
   std::vector<std::string> env;
   for (char **e = environ; *e != nullptr; e++) {
      env.push_back(*e);
   }
   char cwd[4096];
   std::string fdList = "[";
   for (size_t i = 0; i < fds.size(); i++) {
      fdList += (i > 0 ? ", " : "") + std::to_string(fds[i]);
   }
   fdList += "]";
   std::string json = "{\"argv\": " + JsonTexts(args) + ",\n \"cwd\": " +
                      JsonText(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "") +
                      ",\n \"pid\": " + std::to_string(getpid()) +
                      ", \"ppid\": " + std::to_string(getppid()) +
                      ", \"sid\": " + std::to_string(getsid(0)) +
                      ", \"uid\": " + std::to_string(getuid()) +
                      ", \"euid\": " + std::to_string(geteuid()) +
                      ",\n \"descriptors\": " + fdList + ",\n \"env\": " + JsonTexts(env) +
                      ",\n \"secretLength\": " + std::to_string(secretLength) +
                      ",\n \"keyCacheEntries\": " +
                      (keyCacheEntries < 0 ? std::string("null") : std::to_string(keyCacheEntries)) +
                      "}\n";
   std::string path = vmDir + "/" NORVANE_TQX_RECORD_FILE;
   // Written beside the final name and then renamed over it, so a reader finds the previous record
   // or the complete new one, never half of one. A short write counts as a failure and removes the
   // temporary file.
   std::string tmp = path + ".new";
   int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   if (fd < 0) {
      return;
   }
   bool ok = write(fd, json.data(), json.size()) == (ssize_t)json.size();
   close(fd);
   if (ok) {
      rename(tmp.c_str(), path.c_str());
   } else {
      unlink(tmp.c_str());
   }
}

// Strips '\r' too, so a settings file with CRLF line ends reads the same. Text of nothing but
// blanks gives "".
std::string Trim(const std::string &s)
{
   size_t b = s.find_first_not_of(" \t\r");
   if (b == std::string::npos) {
      return "";
   }
   size_t e = s.find_last_not_of(" \t\r");
   return s.substr(b, e - b + 1);
}

void LoadKnobs()
{
   // A missing file simply leaves the map empty, and the defaults hold.
   std::ifstream in(gVmDir + "/" NORVANE_TQX_SETTINGS_FILE);
   std::string line;
   while (std::getline(in, line)) {
      // A '#' starts a comment wherever it stands, so a value cannot contain one. The first '='
      // splits the line, so a value can contain more of those: "a = b=c # d" gives key "a" and
      // value "b=c".
      size_t hash = line.find('#');
      if (hash != std::string::npos) {
         line = line.substr(0, hash);
      }
      size_t eq = line.find('=');
      if (eq == std::string::npos) {
         continue;
      }
      std::string key = Trim(line.substr(0, eq));
      gReplyKnobs |= key.compare(0, 6, "reply.") == 0;
      gKnobs[key] = Trim(line.substr(eq + 1));
   }
}

// The value counts only if all of it is a decimal number; "12ms" or an empty value gives the
// fallback. There is no range check, so callers must cope with negative and very large numbers.
long Knob(const std::string &name, long fallback)
{
   auto it = gKnobs.find(name);
   if (it == gKnobs.end()) {
      return fallback;
   }
   char *end = nullptr;
   long v = strtol(it->second.c_str(), &end, 10);
   return end != it->second.c_str() && *end == '\0' ? v : fallback;
}

// Characters that are not hex digits are skipped, so bytes may be spaced freely, and an odd last
// digit is dropped: "de ad f" gives 0xde 0xad. A "0x" prefix does not work, since its 0 counts as
// a digit: "0x1f" becomes "01f" and gives 0x01.
std::vector<uint8_t> Hex(const std::string &text)
{
   std::vector<uint8_t> out;
   std::string digits;
   for (char c : text) {
      if (isxdigit((unsigned char)c)) {
         digits += c;
      }
   }
   for (size_t i = 0; i + 1 < digits.size(); i += 2) {
      out.push_back((uint8_t)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
   }
   return out;
}

/* One request being answered by its script. */
struct Job {
   // Not owned by the job. The connection can go away while a script waits, so RunJob compares
   // serial before it uses this pointer.
   ZestroTransport *transport;
   uint64_t sequence;
   std::string device;
   std::string opId;
   // Keeps a request without an operation id apart from one whose id is empty; Answer passes null
   // for the first.
   bool hasOpId;
   std::vector<std::string> steps;
   size_t next = 0;
   // Collected by "msg" steps until the next Answer sends and clears them.
   std::vector<std::pair<std::string, std::string>> msgs;   // list order, head first
   uint64_t serial = 0;   // the asker's connection, not a later one at its address
};

void RunJob(void *data);

// Adds the messages last first, so that the job's first message is the last one added; the order
// noted at Job::msgs rests on this. The job's messages are cleared, so each goes out with one
// answer only, and the caller has to free the list.
MsgList *TakeMsgs(Job *job)
{
   MsgList *list = nullptr;
   for (auto it = job->msgs.rbegin(); it != job->msgs.rend(); ++it) {
      std::string text = std::string(MSG_MAGIC) + "(" + it->first + ")" + it->second;
      MsgList_AppendStr(&list, text.c_str());
   }
   job->msgs.clear();
   return list;
}

// Serves for progress as well as for final answers. The collected messages are used up even when
// the send fails.
bool Answer(Job *job, int32_t cmdStatus, uint64_t current, uint64_t maximum,
            const std::vector<uint8_t> &data = {})
{
   MsgList *msgs = TakeMsgs(job);
   bool ok = ZestroTransport_ServerSendResponse(
      job->transport, job->sequence, job->device.c_str(), nullptr,
      job->hasOpId ? job->opId.c_str() : nullptr, cmdStatus, current, maximum, msgs, -1,
      data.size(), data.empty() ? nullptr : data.data());
   MsgList_Free(msgs);
   return ok;
}

void Shutdown();

/* ---- Hand-off to another instance ---- */

struct Handoff {
   ZestroTransport *client = nullptr;
   // Set once the outcome is reported, so that the answer and the lost connection do not both call
   // ZestroTransport_ServerFinishHandoff.
   bool finished = false;
};

void HandoffDestroy(void *data)
{
   auto *h = (Handoff *)data;
   ZestroTransport_ClientDestroy(h->client);
   delete h;
}

void HandoffStatus(void *data, uint64_t sequence, int32_t cmdStatus, uint64_t, uint64_t,
                   const MsgList *msgs)
{
   auto *h = (Handoff *)data;
   // Frames with another sequence and any second answer are ignored. Of the statuses, only
   // ZESTRO_STATUS_DONE counts as a successful hand-off.
   if (sequence != ZESTRO_TRANSPORT_SEQ_HANDOFF || h->finished) {
      return;
   }
   // Set before the disconnect below, so that HandoffDisconnected does not report a failure on top
   // of this answer.
   h->finished = true;
   Log("norvane-tqx: hand-off answered with %d\n", cmdStatus);
   MsgList_Log(msgs);
   ZestroTransport_ServerFinishHandoff(cmdStatus == ZESTRO_STATUS_DONE);
   ZestroTransport_ClientDisconnect(h->client, 0);
}

void HandoffDisconnected(void *data, const ZestroResult *, bool final)
{
   auto *h = (Handoff *)data;
   if (!final) {
      return;
   }
   // The connection ended before the other instance answered, so the hand-off failed.
   if (!h->finished) {
      h->finished = true;
      ZestroTransport_ServerFinishHandoff(false);
   }
   // Put off to a timer, because destroying the client here would free it inside its own callback.
   Poll_CB_RTime(HandoffDestroy, h, 1, false, nullptr);
}

void HandoffConnected(void *data, const ZestroResult *result)
{
   *(bool *)data = result->m_status != ZESTRO_STATUS_ERROR;
}

// Until the hand-off is prepared, a failure is answered to the client as an error. After that it
// is reported through ZestroTransport_ServerFinishHandoff(false). The Handoff keeps no pointer to
// the job, which RunJob deletes right after this returns.
void GiveAway(Job *job)
{
   auto it = gKnobs.find("handoffTo");
   if (it == gKnobs.end()) {
      Log("norvane-tqx: handoff without handoffTo\n");
      Answer(job, ZESTRO_TRANSPORT_CMD_ERROR, 0, 0);
      return;
   }
   auto *info = (ZestroTransportHandoffInfo *)calloc(1, sizeof(ZestroTransportHandoffInfo));
   // An info that was not prepared is released with plain free; once prepared, it takes
   // ZestroTransport_FreeHandoffInfo.
   if (!ZestroTransport_ServerPrepareHandoff(job->transport, info)) {
      free(info);
      Log("norvane-tqx: cannot prepare the hand-off\n");
      Answer(job, ZESTRO_TRANSPORT_CMD_ERROR, 0, 0);
      return;
   }
   auto *h = new Handoff;
   h->client = ZestroTransport_ClientCreate(nullptr, nullptr, gClientLock);
   ZestroTransport_ClientSetCallbacks(h->client, HandoffDisconnected, HandoffStatus, nullptr,
                                      nullptr, h);
   // HandoffConnected writes to this local through its data pointer, so the callback has to run
   // before ZestroTransport_ClientConnectLocal returns.
   bool connected = false;
   ZestroTransport_ClientConnectLocal(h->client, nullptr, HandoffConnected, &connected,
                                      it->second.c_str());
   if (!connected) {
      ZestroTransport_FreeHandoffInfo(info);
      ZestroTransport_ServerFinishHandoff(false);
      ZestroTransport_ClientDestroy(h->client);
      delete h;
      return;
   }
   if (!ZestroTransport_ClientSendConnection(h->client, job->sequence,
                                             job->hasOpId ? job->opId.c_str() : "",
                                             job->device.c_str(), info)) {
      // Here h is not deleted directly; the disconnect leads to HandoffDisconnected, which
      // schedules that. With finished already set, the failure is reported once.
      h->finished = true;
      ZestroTransport_ServerFinishHandoff(false);
      ZestroTransport_ClientDisconnect(h->client, 0);
   }
}

/* Runs steps until the script waits or ends; the job is freed at its end. */
void RunJob(void *data)
{
   // With "progress 1/4;delay 500;done" the first run answers 1 of 4, sets a timer for 500 ms and
   // returns with next at 2. The timer's run then takes "done", finds no more steps and deletes
   // the job.
   auto *job = (Job *)data;
   while (job->next < job->steps.size()) {
      // Checked before each step, since the client may have left during a delay or because of the
      // step before. A transport that now serves another connection has a different serial, so the
      // rest of the script is dropped instead of reaching the wrong client.
      if (job->serial == 0 || ZestroTransport_ServerGetSerial(job->transport) != job->serial) {
         break;
      }
      // next moves on before the step runs, so a run resumed after "delay" begins with the step
      // that follows it.
      std::string step = job->steps[job->next++];
      std::string word = step.substr(0, step.find(' '));
      std::string rest = step.size() > word.size() ? Trim(step.substr(word.size())) : "";
      if (word == "progress") {
         unsigned long long cur = 0, max = 0;
         // Numbers that are missing stay 0: "progress 3" is sent as 3 of 0.
         sscanf(rest.c_str(), "%llu/%llu", &cur, &max);
         Answer(job, ZESTRO_TRANSPORT_CMD_INPROGRESS, cur, max);
      } else if (word == "msg") {
         // The first word is the message id and the rest its text; an id alone gets an empty text.
         size_t sp = rest.find(' ');
         job->msgs.emplace_back(rest.substr(0, sp),
                                sp == std::string::npos ? "" : rest.substr(sp + 1));
      } else if (word == "done") {
         Answer(job, ZESTRO_TRANSPORT_CMD_DONE, 0, 0);
      } else if (word == "error") {
         Answer(job, ZESTRO_TRANSPORT_CMD_ERROR, 0, 0);
      } else if (word == "data") {
         Answer(job, ZESTRO_TRANSPORT_CMD_DONE, 0, 0, Hex(rest));
      } else if (word == "publish") {
         ZestroTransport_ServerSendPublish(rest.empty() ? nullptr : rest.c_str());
      } else if (word == "delay") {
         // The knob is in milliseconds, the timer in microseconds. The job now belongs to the
         // timer, hence the return: a break would delete it.
         Poll_CB_RTime(RunJob, job, (int64_t)atol(rest.c_str()) * 1000, false, nullptr);
         return;
      } else if (word == "close") {
         ZestroTransport_ServerCloseClient(job->transport, 0);
         break;
      } else if (word == "raw") {
         std::vector<uint8_t> bytes = Hex(rest);
         ZestroTransport_ServerSendRaw(job->transport, bytes.data(), bytes.size());
      } else if (word == "handoff") {
         GiveAway(job);
         break;
      } else if (word == "uiclients") {
         job->msgs.emplace_back("tqx.uiClients",
                                std::to_string(ZestroTransport_ServerGetNumUIClients()));
         Answer(job, ZESTRO_TRANSPORT_CMD_DONE, 0, 0);
      } else if (word == "fsr") {
         TqxVmdb_FastSuspend(atol(rest.c_str()));
      } else if (word == "exit") {
         // The process ends inside this callback and never gets back to main's loop, so pending
         // output is flushed and Shutdown called here.
         ZestroTransport_ServerFlush(1000);
         gExitCode = atoi(rest.c_str());
         Shutdown();
         exit(gExitCode);
      } else {
         // An unknown step is logged and skipped; the steps after it still run.
         Log("norvane-tqx: unknown step \"%s\"\n", step.c_str());
      }
   }
   delete job;
}

void OnRequest(ZestroTransport *transport, uint32_t opcode, uint64_t sequence,
               const char *device, const char *command, const char *opId, size_t dataLength,
               const uint8_t *data)
{
   // A notification is looked up under the fixed name "notify", so its script is the knob
   // "reply.<device>.notify".
   std::string name = opcode == ZESTRO_TRANSPORT_OP_NOTIFY ? "notify" : command;
   /* A line per request is a trace, not a record: at the default level the
    * log would take a write of every round trip. */
   Log_Level(LOG_ROUTE(0, LOG_VERBOSE), "norvane-tqx: request %u seq %llu %s.%s\n", opcode,
             (unsigned long long)sequence, device, name.c_str());
   // gReplyKnobs saves building the key and searching the map for each request when no reply is
   // scripted.
   auto it = gReplyKnobs ? gKnobs.find(std::string("reply.") + device + "." + name)
                         : gKnobs.end();
   // A scripted reply takes precedence: the dispatcher is not even asked when there is one.
   if (it == gKnobs.end() &&
       TqxDispatch_Serve(transport, opcode, sequence, device, command, opId, dataLength, data)) {
      return;
   }
   // The strings are copied because the job outlives this call. The initializers go by position,
   // so they must follow the order of Job's fields.
   auto *job = new Job{transport, sequence, device, opId != nullptr ? opId : "", opId != nullptr,
                       {}, 0, {}, ZestroTransport_ServerGetSerial(transport)};
   // A script without steps, such as "reply.x.y =", leaves the request unanswered. So does a
   // request with neither script nor dispatcher answer that is not an RPC or a QUERY.
   if (it != gKnobs.end()) {
      std::stringstream in(it->second);
      std::string step;
      while (std::getline(in, step, ';')) {
         step = Trim(step);
         if (!step.empty()) {
            job->steps.push_back(step);
         }
      }
   } else if (opcode == ZESTRO_TRANSPORT_OP_RPC) {
      job->steps.push_back("done");
   } else if (opcode == ZESTRO_TRANSPORT_OP_QUERY) {
      job->msgs.emplace_back("msg.zestro.method.send", "Command not implemented.");
      job->steps.push_back("error");
   }
   // Steps run from the loop, after the server has armed its next receive,
   // so that a hand-off finds the connection between frames.
   Poll_CB_RTime(RunJob, job, 0, false, nullptr);
}

void OnUIError(int error)
{
   Log("norvane-tqx: UI client lost (%s)\n", AsyncSocket_Err2String(error));
}

void LiveAccept(void *)
{
   CnxConnection *cnx = Cnx_NewConnection();
   if (cnx != nullptr) {
      Cnx_Accept(&gLive, cnx);   // the pid answer is all it says
      Cnx_FreeConnection(cnx);
   }
}

void OnSignal(int)
{
   // The handler can interrupt code that is about to read errno, so errno is restored. Only write
   // is called, which is allowed in a signal handler. The pipe does not block, and a byte lost to
   // a full pipe does not matter, since one is enough to wake the loop.
   int saved = errno;
   char c = 1;
   ssize_t n = write(gSignalPipe[1], &c, 1);
   (void)n;
   errno = saved;
}

void SignalReadable(void *)
{
   char buf[16];
   // Empties the pipe. This ends only because the pipe is non-blocking: read then fails instead of
   // waiting.
   while (read(gSignalPipe[0], buf, sizeof buf) > 0) {
   }
   Log("norvane-tqx: ending on a signal\n");
   gExit = true;
}

/* The VM's clock, second by second (TqxDispatch_Tick). */
void UptimeTick(void *)
{
   TqxDispatch_Tick();
}

void Lifetime(void *)
{
   Log("norvane-tqx: lifetime over\n");
   gExit = true;
}

void IdleCheck(void *)
{
   // A connected transport or a powered-on VM clears the idle state, so the time starts again from
   // zero. It is counted from the first check that finds the VM idle, not from the moment the last
   // client left. With idleExitMs at 0 that first check already ends the process.
   auto now = std::chrono::steady_clock::now();
   if (ZestroTransport_ServerGetNumTransports() > 0 || TqxPower_IsOn()) {
      gIdle = false;
      return;
   }
   if (!gIdle) {
      gIdle = true;
      gIdleSince = now;
   }
   long idleMs = Knob("idleExitMs", NORVANE_TQX_IDLE_EXIT_DEFAULT_MS);
   if (std::chrono::duration_cast<std::chrono::milliseconds>(now - gIdleSince).count() >=
       idleMs) {
      Log("norvane-tqx: idle for %ld ms\n", idleMs);
      gExit = true;
   }
}

// Null until the configuration is open, which in the keyless start is only when the keys arrive.
ZestroOffline *gOffline = nullptr;

void Shutdown()
{
   // The users of gOffline and of the tree stop before the configuration is released. main also
   // calls this when BringUp failed halfway or never ran, so each of these calls has to bear a
   // missing Init.
   TqxAutomation_Exit();
   TqxAutomationPower_Exit();
   TqxAutomationVM_Exit();
   TqxFields_Stop();
   TqxTree_Stop();
   TqxAutomationSnapshot_StopTree();
   TqxVmdb_Shutdown();
   ZestroOffline_Release(gOffline);
   gOffline = nullptr;
   ZestroTransport_ServerDestroy();
   if (gLive.fd >= 0) {
      // The callback goes before the listener closes, so the loop does not poll a closed
      // descriptor.
      Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, LiveAccept, nullptr,
                          POLL_DEVICE);
      Cnx_CloseListener(&gLive);
      gLive.fd = -1;
   }
   Cnx_RemoveSocketDirectory();
   TqxDispatch_Exit();
}

/* "tqx-live-fd": FALSE with errno. */
bool ListenLive()
{
   // The keyless start listens before BringUp does, so the second call finds the listener there
   // and succeeds.
   if (gLive.fd >= 0) {
      return true;
   }
   if (!Cnx_PrepareToListen(ZESTRO_TRANSPORT_LIVE_NAME, &gLive)) {
      gLive.fd = -1;
      return false;
   }
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, LiveAccept, nullptr,
                 POLL_DEVICE, gLive.fd, nullptr);
   return true;
}

/*
 * Everything behind the open configuration, the tree already served: the
 * simulation, the configuration's state in the tree, the automation and
 * liveness sockets.  A client may reach all of it once it is told the VM
 * started, so each is served before the start is reported; a client told
 * "started" that then finds the VM "not alive" takes the offline road
 * against a locked configuration.
 */
bool BringUp(const std::string &realPath, bool standalone, int *number, std::string *message)
{
   // Sets *number and *message only when it returns false. It does not undo what it started; that
   // is left to the caller's Shutdown. The calls that serve the tree come after TqxVmdb_Attach has
   // succeeded, and all work on the one TqxVmdb_Database().
   TqxDispatch_Init(gOffline, [] { gExit = true; });
   TqxGuest_Init(gKnobs);
   TqxBridge_Init(gKnobs);
   TqxLong_Init(gKnobs);
   TqxAutomationPower_Init(gOffline, gKnobs);
   TqxAutomationSnapshot_Init(gOffline);
   if (!TqxVmdb_Attach(gOffline, number, message)) {
      return false;
   }
   TqxTree_Serve(TqxVmdb_Database(), "/vm/#_TQX/");
   TqxAutomationSnapshot_ServeTree(TqxVmdb_Database(), "/vm/#_TQX/");
   TqxFields_Init(TqxVmdb_Database(), "/vm/#_TQX/");
   /* What the guest reports (its address once its tools run, its uptime)
    * shows in the tree as a QUERY answers it. */
   TqxGuest_OnChange([] { TqxFields_WriteAll(); });
   TqxAutomationVM_ServeTree(TqxVmdb_Database(), "/vm/#_TQX/", realPath);
   if (!TqxAutomation_Init(gOffline, gKnobs, message)) {
      *number = -54;
      return false;
   }
   if (!ListenLive()) {
      // Saved at once, since building the message may change errno.
      int saved = errno;
      *number = ErrnoStartNumber(saved);
      *message = std::string("Cannot listen on \"") + ZESTRO_TRANSPORT_LIVE_NAME + "\": " +
                 Cnx_ErrorText(saved);
      return false;
   }
   if (standalone) {
      /* Started alone (as the graphical program starts it): the VM is on. */
      TqxAutomationPower_Standalone();
   }
   return true;
}

}  // namespace

int main(int argc, char **argv)
{
   // Has to come first, so that the list holds what the process inherited and nothing it opened
   // itself.
   std::vector<int> atEntry = OpenDescriptors();
   // Writing to a client that has gone then fails with EPIPE instead of killing the process.
   signal(SIGPIPE, SIG_IGN);
   /* Guest copies pass half-megabyte packets through several buffers each:
    * keep freed memory mapped rather than handing it back and faulting it
    * in again for the next packet. */
   mallopt(M_MMAP_THRESHOLD, 32 << 20);
   // Blocks below 32 MiB now come from the heap, and free memory at its top is returned to the
   // system only beyond 64 MiB.
   mallopt(M_TRIM_THRESHOLD, 64 << 20);
   Options o = ParseCommandLine(argc, argv);
   int secretLength = ReadSecret(o.secretFd);
   std::string keyCache;
   int keyCacheEntries = -1;
   if (o.keyStateFd >= 0) {
      if (!TqxVmdb_ReadKeyCache(o.keyStateFd, &keyCache)) {
         // Wiped by hand even for a partial read, because exit runs no destructors for main's
         // locals.
         TqxVmdb_Wipe(&keyCache);
         StartFailure(-54, "The key cache did not come whole");
      }
      keyCacheEntries = TqxVmdb_KeyCacheEntries(keyCache);
   }

   struct stat st;
   if (stat(o.configPath.c_str(), &st) != 0) {
      StartFailure(-11, "Cannot open the configuration \"" + o.configPath + "\": " +
                           strerror(errno));
   }
   char *real = realpath(o.configPath.c_str(), nullptr);
   std::string realPath = real != nullptr ? real : o.configPath;
   free(real);
   // "/vms/a/a.cfg" gives "/vms/a"; a file directly under the root gives "", which becomes "/"
   // below.
   gVmDir = realPath.substr(0, realPath.rfind('/'));
   if (gVmDir.empty()) {
      gVmDir = "/";
   }
   // Written before the knobs are looked at, so a run that startError or startStall cuts short
   // leaves its record too.
   WriteRecord(gVmDir, argc, argv, atEntry, secretLength, keyCacheEntries);
   LoadKnobs();
   auto startError = gKnobs.find("startError");
   if (startError != gKnobs.end()) {
      const std::string &text = startError->second;
      size_t sp = text.find(' ');
      // "startError = -37 No access" reports number -37 with the message "No access".
      StartFailure(atoi(text.c_str()), sp == std::string::npos ? "" : text.substr(sp + 1));
   }
   if (Knob("startStall", 0) == 1) {
      /* Never START: wait for the client to give up and close its end. */
      struct pollfd p = {o.transportFd, POLLIN, 0};
      char c;
      // Bytes that arrive are thrown away; read returns 0 once the client has closed its end, and
      // that ends the wait.
      while (poll(&p, 1, -1) >= 0 && read(o.transportFd, &c, 1) > 0) {
      }
      return 1;
   }

   /* A start as slow as one on a loaded machine: the log of the run before
    * is still the one in place while it waits. */
   long startDelayMs = Knob("startDelayMs", 0);
   if (startDelayMs > 0) {
      usleep((useconds_t)startDelayMs * 1000);
   }
   Preference_InitNoUserFiles();
   Log_InitWithPath("norvane-tqx", nullptr, (gVmDir + "/" NORVANE_TQX_LOG_FILE).c_str());
   bool duplex = o.transportKind == "duplex";
   Log("norvane-tqx: serving %s (transport fd %d, %s%s%s)\n", realPath.c_str(), o.transportFd,
       o.ui ? "ui" : "no ui", o.instance ? ", instance" : "", o.paused ? ", paused" : "");
   Poll_InitDefault();
   bool awaitKeys = false;
   {
      /* Locked until the process ends. */
      int number = 0;
      std::string message;
      std::string password;
      if (o.passwordFd >= 0 && !TqxVmdb_ReadKeyCache(o.passwordFd, &password)) {
         TqxVmdb_Wipe(&password);
         StartFailure(-54, "The password did not come whole");
      }
      // Null stands for no password given, which an empty string would not tell apart from an
      // empty password.
      gOffline = TqxVmdb_OpenConfig(realPath, keyCache, &number, &message,
                                    o.passwordFd >= 0 ? password.c_str() : nullptr);
      TqxVmdb_Wipe(&password);
      // Worked out before the next line wipes the cache it tests.
      bool keyless = keyCache.empty() && o.passwordFd < 0;
      TqxVmdb_Wipe(&keyCache);
      /* Started over the tree without keys: the client that mounts the
       * tree publishes them once the mount is done, so the tree comes
       * first and the configuration opens when they arrive. */
      awaitKeys = gOffline == nullptr && number == -54 && keyless && duplex;
      // With a key cache or a password given, -54 is a start failure like the others; waiting for
      // keys is only for a start that got none.
      if (gOffline == nullptr && !awaitKeys) {
         StartFailure(number, message);
      }
   }
   gClientLock = MXUser_CreateRecLock("norvaneTqxClientLock", 0xf0004400);

   if (!Cnx_CreateSocketDirectory(realPath.c_str())) {
      int saved = errno;
      /* The folder the directory goes in, as this process sees it (a root
       * prefix moves it): "not a directory" alone does not say where. */
      char *run = HostPath_Get(CNX_RUN_DIRECTORY);
      std::string where = run != nullptr ? run : CNX_RUN_DIRECTORY;
      free(run);
      StartFailure(ErrnoStartNumber(saved), "Cannot create the socket directory in \"" +
                                               where + "\": " + strerror(saved));
   }
   if (o.transportFd >= 0) {
      // A child process would otherwise inherit the descriptor and keep the connection open after
      // this process has ended.
      fcntl(o.transportFd, F_SETFD, FD_CLOEXEC);
   }
   {
      std::string message;
      int number = 0;
      if (!TqxVmdb_Init(-1, &number, &message)) {
         // Needed before StartFailure, which exits at once and would leave the socket directory
         // behind.
         Shutdown();
         StartFailure(number, message);
      }
   }
   if (awaitKeys) {
      Log("norvane-tqx: the configuration is encrypted; serving the tree until its keys "
          "arrive\n");
      // Lets the VM be found alive while the keys are awaited. The result is not checked, because
      // BringUp tries again and reports a failure.
      ListenLive();
      // Runs later, from the loop, so it captures copies. Failures here go to the log and end the
      // loop with exit code 1 instead of going through StartFailure.
      TqxVmdb_AwaitKeys([realPath, standalone = o.transportFd < 0, ui = o.ui](
                           const std::string &cache) {
         int number = 0;
         std::string message;
         gOffline = TqxVmdb_OpenConfig(realPath, cache, &number, &message);
         if (gOffline == nullptr) {
            /* Nothing to serve: the client learns it as a lost connection
             * and from the log. */
            Log("norvane-tqx: the keys do not open the configuration: %d %s\n", number,
                message.c_str());
            gExitCode = 1;
            gExit = true;
            return;
         }
         if (!BringUp(realPath, standalone, &number, &message)) {
            Log("norvane-tqx: cannot serve the VM: %d %s\n", number, message.c_str());
            gExitCode = 1;
            gExit = true;
            return;
         }
         // Requests are accepted only now that BringUp has set up what OnRequest relies on. The -1
         // is passed because the start descriptor already serves the tree.
         ZestroTransport_ServerInit(-1, ui, OnRequest, OnUIError);
         ZestroTransport_ServerResumeListen();
      });
      TqxVmdb_ServeStartDescriptor(o.transportFd);
   } else {
      int number = 0;
      std::string message;
      if (!BringUp(realPath, o.transportFd < 0, &number, &message)) {
         Shutdown();
         StartFailure(number, message);
      }
      /* Last: the start frame, or the tree on the start descriptor. */
      ZestroTransport_ServerInit(duplex ? -1 : o.transportFd, o.ui, OnRequest, OnUIError);
      // In duplex mode the start descriptor carries the tree, so the server was given -1 above and
      // the descriptor is served below.
      ZestroTransport_ServerResumeListen();
      if (duplex) {
         TqxVmdb_ServeStartDescriptor(o.transportFd);
      }
   }

   // If no pipe can be made, the handlers are not installed and both signals keep their default
   // action.
   if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
      struct sigaction sa = {};
      sa.sa_handler = OnSignal;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGTERM, &sa, nullptr);
      sigaction(SIGINT, &sa, nullptr);
      Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, SignalReadable, nullptr,
                    POLL_DEVICE, gSignalPipe[0], nullptr);
   }
   Poll_CB_RTime(Lifetime, nullptr,
                 (int64_t)Knob("lifetimeMs", NORVANE_TQX_LIFETIME_DEFAULT_MS) * 1000, false,
                 nullptr);
   Poll_CB_RTime(UptimeTick, nullptr, 1000 * 1000, true, nullptr);
   long idleMs = Knob("idleExitMs", NORVANE_TQX_IDLE_EXIT_DEFAULT_MS);
   // A quarter of the idle time, held between 1 and 100 ms: 200 gives 50, 2 gives 1 and 5000 gives
   // 100. A short idle time is thus noticed promptly.
   long tick = idleMs / 4 < 100 ? (idleMs / 4 > 1 ? idleMs / 4 : 1) : 100;
   Poll_CB_RTime(IdleCheck, nullptr, (int64_t)tick * 1000, true, nullptr);

   while (!gExit) {
      Poll_LoopTimeout(false, &gExit, POLL_CLASS_MAIN, 100000);
   }
   // Outside any callback, so nothing being torn down is still in use further up the stack.
   Shutdown();
   Log("norvane-tqx: exit %d\n", gExitCode);
   return gExitCode;
}
