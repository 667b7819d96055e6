/*
 * The stand-in's simulated guest: what answers GuestOps, and the guest's
 * own report of itself in the fields of GuestInfo, GuestOS, GuestPeriodic,
 * VMAutomation and Tools, once the VM is powered on.
 *
 * Knobs of "norvane-tqx.settings":
 *    guest.root = <dir>            the guest's file system (G); without it
 *                                  every guest operation fails with 3016
 *    guest.account.<name> = <pw>   an account (several may be given)
 *    guest.env.<NAME> = <value>    the guest's environment, in name order
 *    guest.windows = 0|1           what GuestOS reports as isWindows
 *    guest.ip = <address>          the address the tools publish
 *                                  (192.0.2.20)
 *    guest.tools = running|none|<ms>   the tools run from power-on, never,
 *                                  or from that long after it (the
 *                                  automation side reports state 1 until
 *                                  then, and a tools-state event at it)
 *    guest.programTimeoutMs = 30000    a started program is killed after it
 *
 * Confinement: every guest path is resolved under G one component at a
 * time (openat, O_NOFOLLOW): "..", a link or a non-directory on the way
 * fails the operation with nothing touched; the last component is never
 * followed.  Programs run only from a file inside G, by execveat without a
 * shell, in a working directory inside G (G by default), killed after the
 * time limit, as nobody (65534) when the stand-in runs as root.  SendPacket
 * feeds the SHAREFS file server stand-in over G.
 *
 * The credentials are read from the authBlob, compared, and wiped with the
 * request; neither they nor the blob are logged or stored.  A wrong user or
 * password answers 3015.
 */
#ifndef NORVANE_TQX_TQXGUEST_H
#define NORVANE_TQX_TQXGUEST_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zestroTransport/zestroTransport.h"

void TqxGuest_Init(const std::map<std::string, std::string> &knobs);
/* The VM was powered on: the guest starts (its tools as guest.tools says). */
void TqxGuest_PowerOn(void);
/* FALSE for a request that is not the guest's (any device but GuestOps). */
bool TqxGuest_Serve(ZestroTransport *transport, uint64_t sequence, const char *device,
                    const char *command, const char *opId, size_t dataLength,
                    const uint8_t *data);
/* TRUE for an object whose fields the guest reports (after the offline
 * query, when the object has one). */
bool TqxGuest_ReportsFields(const char *device);
void TqxGuest_FillFields(const char *device, void *record);
void TqxGuest_Exit(void);
/* For the fuzz target: unpacks a GuestOps request of command and checks
 * its credentials as the operation would, running nothing.  TRUE when the
 * request unpacked and its credentials match an account. */
bool TqxGuest_UnpackAndAuthenticate(const char *command, size_t length, const uint8_t *data);


/* ---- The same guest for the automation requests (tqxAutomationGuest.cc)
 * Each answers 0 or the Tarn error the guest gives; paths are confined to G
 * as above. */
/* Text for the guest's XML replies: the characters markup or control
 * would break as %XX, and one element around its text. */
namespace tqxguest {
std::string Escaped(const std::string &text);
std::string Element(const char *tag, const std::string &text);
}  // namespace tqxguest
struct TqxGuestEntry {
   std::string name;
   int64_t size;
   int64_t modTime;
   int32_t flags;   /* 1 a directory, 2 a link */
};
struct TqxGuestProcess {
   int64_t pid;
   std::string name;
   std::string cmd;
   std::string user;
   int64_t start;
   bool running;
   int exitCode;
   int64_t endTime;
};
/* A program ended: 0 (or 3004 when killed over its limit), its exit code,
 * pid and run time. */
typedef std::function<void(uint32_t error, int exitCode, int64_t pid, uint32_t elapsedMs)>
   TqxGuestProgramDone;

/* 3006 while powered off, 3016 while the tools do not run, else 0. */
uint32_t TqxGuest_Ready(void);
/* What the VM reports of the tools: 2 running, 1 not yet (powered off, or
 * within guest.tools's delay), 4 never ("none"). */
int32_t TqxGuest_ToolsState(void);
/* The guest's address, which its tools publish (GuestInfo's "ip" and the
 * guest variable "ip" alike): "guest.ip", default 192.0.2.20; empty until
 * the tools report running (TqxGuest_ToolsState 2). */
std::string TqxGuest_IpAddress(void);
/* listener runs on the poll loop when delayed tools come up. */
void TqxGuest_OnToolsUp(std::function<void()> listener);
/* listener runs on the poll loop whenever what the guest reports changed:
 * it powered on, its tools came up. */
void TqxGuest_OnChange(std::function<void()> listener);
/* The clock moves on: until the next tick GuestPeriodic's uptime is the
 * time from the power-on to this tick, and its disk sizes are G's as of
 * this tick. */
void TqxGuest_Tick(void);
/* The guest's one environment: guest.env.* at start, and what is written
 * to it since (the automation socket's environment variables).  The "ev"
 * elements ("NAME=value", escaped) of the named variables, in name order;
 * every variable when names is empty. */
std::string TqxGuest_Environment(const std::vector<std::string> &names);
/* One variable of it: FALSE when it has none of that name. */
bool TqxGuest_EnvironmentValue(const std::string &name, std::string *value);
void TqxGuest_SetEnvironment(const std::string &name, const std::string &value);
/* One "filesystem" element for G: name, size, freeSpace, type. */
uint32_t TqxGuest_FileSystems(std::string *text);
uint32_t TqxGuest_CheckAccount(const std::string &user, const std::string &password);
uint32_t TqxGuest_Exists(const char *path, bool directory, bool *exists);
uint32_t TqxGuest_DeleteFile(const char *path);
uint32_t TqxGuest_DeleteDirectory(const char *path, bool recursive);
uint32_t TqxGuest_MakeDirectory(const char *path, bool parents);
uint32_t TqxGuest_Move(const char *from, const char *to, bool overwrite);
/* An empty or absent directory is G's top. */
uint32_t TqxGuest_CreateTemporary(const char *prefix, const char *suffix, const char *directory,
                                  bool isDirectory, std::string *path);
uint32_t TqxGuest_ListDirectory(const char *path, std::vector<TqxGuestEntry> *entries);
std::vector<TqxGuestProcess> TqxGuest_Processes(void);
uint32_t TqxGuest_Terminate(int64_t pid);
/* done runs on the poll loop when the program ends (not with noWait). */
uint32_t TqxGuest_Run(const std::string &user, const char *program, const char *arguments,
                      bool noWait, TqxGuestProgramDone done, int64_t *pid);
/* The script text goes to a file of G (removed at the end) that the
 * interpreter of G is given, or that runs itself without one. */
uint32_t TqxGuest_RunScript(const std::string &user, const char *interpreter, const char *script,
                            bool noWait, TqxGuestProgramDone done, int64_t *pid);
/* The extended listing's text ("rem" and "fxi" elements); an empty
 * pattern matches everything. */
uint32_t TqxGuest_ListFiles(const char *path, const char *pattern, int32_t index,
                            int32_t maxResults, std::string *text);
uint32_t TqxGuest_CheckCopyTarget(const char *path, bool toGuest, bool overwrite);
/* One shared-folders packet through the file server over G. */
uint32_t TqxGuest_SharefsPacket(const uint8_t *packet, size_t length, std::vector<uint8_t> *reply);

#endif
