/*
 * Host information: what the foundation needs to know about the machine and
 * the running process (kernel version, OS and distribution names, processors,
 * memory, load, up time, clocks, the machine identifier used by the on-disk
 * lock and UUIDs, process liveness, program and library paths, the user), and
 * the fork/exec helpers that start a program with a clean process state or as
 * a daemon.
 *
 * Invariants: answers that cannot change while the process runs are computed
 * once and kept (installed by compare-and-swap, the loser discarding its own
 * copy); nothing is torn down.  Operations never fail back with anything but
 * a neutral answer (NULL, false, -1, 0) and a warning in the log.  Every fixed
 * host path (/proc, /sys, /etc, /usr/bin/lsb_release) is opened through the
 * host-path seam (misc/hostPath.h).  Returned strings belong to the caller and
 * are released with free(), except where noted as module-owned.
 */
#ifndef MISC_HOSTINFO_H
#define MISC_HOSTINFO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* OS identity and kernel version. */
int32_t Hostinfo_OSVersion(unsigned int index);       /* 0-3; 0 otherwise */
const char *Hostinfo_OSVersionString(void);           /* module-owned */
char *Hostinfo_GetOSFullName(void);
char *Hostinfo_GetOSShortName(void);
char *Hostinfo_GetOSDetailedData(void);
int Hostinfo_GetSystemBitness(void);                  /* 64, 32 or -1 */
bool Hostinfo_OSIsBasalt(void);

/* CPUID vendor values of HostinfoCpuIdInfo.vendor. */
typedef enum HostinfoCpuIdVendor {
   CPUID_VENDOR_UNKNOWN = 0,
   CPUID_VENDOR_INTEL = 2,
   CPUID_VENDOR_AMD = 3,
   CPUID_VENDOR_HYGON = 6,
} HostinfoCpuIdVendor;

typedef struct HostinfoCpuIdInfo {
   uint32_t vendor;
   uint32_t version;      /* EAX of leaf 1 */
   uint8_t family;        /* version bits 8-11 (extended bits not folded in) */
   uint8_t model;         /* bits 4-7 */
   uint8_t stepping;      /* bits 0-3 */
   uint8_t type;          /* bits 12-13 */
   uint32_t features;     /* EDX of leaf 1 */
   uint32_t extfeatures;  /* ECX of leaf 1 */
} HostinfoCpuIdInfo;

char *Hostinfo_GetCpuidStr(void);
bool Hostinfo_GetCpuid(HostinfoCpuIdInfo *info);

/* Processors, memory, load and time. */
int Hostinfo_NumCPUs(void);
bool Hostinfo_GetCpuMHz(int32_t cpuNumber, uint32_t *mhz);
char *Hostinfo_GetCpuDescription(int32_t cpuNumber);
/* Every processor's "cpu MHz" and "model name" of /proc/cpuinfo in one read
 * of the file: what Hostinfo_GetCpuMHz and Hostinfo_GetCpuDescription give
 * for processors 0 to count - 1.  mhz[i] is 0 and desc[i] NULL where the
 * file has nothing to give; desc's strings are new.  FALSE when the file
 * cannot be read. */
bool Hostinfo_GetCpuInfoAll(int32_t count, uint32_t *mhz, char **desc);
bool Hostinfo_GetMemoryInfoInPages(uint32_t *minSize, uint32_t *maxSize,
                                   uint32_t *currentSize);
bool Hostinfo_GetSwapInfoInPages(uint32_t *totalSwap, uint32_t *freeSwap);
bool Hostinfo_GetLoadAverage(uint32_t *avg);
void Hostinfo_LogLoadAverage(void);
void Hostinfo_LogMemUsage(void);
int64_t Hostinfo_SystemUpTime(void);                  /* microseconds */
void Hostinfo_GetTimeOfDay(int64_t *time);            /* microseconds since the epoch */
uint64_t Hostinfo_SystemTimerNS(void);                /* monotonic nanoseconds */

/* Identity of host, process and user. */
void Hostinfo_MachineID(uint32_t *hostNameHash, uint64_t *hostHardwareID);
char *Hostinfo_HostName(void);
const char *Hostinfo_NameGet(void);                   /* module-owned, may be NULL */
char *Hostinfo_GetUser(void);

typedef enum HostinfoPrivilege {
   HOSTINFO_PRIV_SUPERUSER = 0,   /* read as super user */
   HOSTINFO_PRIV_CURRENT = 1,     /* read with the current ids */
} HostinfoPrivilege;

char *Hostinfo_GetModulePath(uint32_t privilege);
char *Hostinfo_GetLibraryPath(void *addr);

typedef struct HostinfoProcessQueryToken *HostinfoProcessQuery;

typedef enum HostinfoProcessState {
   HOSTINFO_PROCESS_QUERY_DEAD = 0,
   HOSTINFO_PROCESS_QUERY_ALIVE = 1,
   HOSTINFO_PROCESS_QUERY_UNKNOWN = 2,
} HostinfoProcessState;

HostinfoProcessQuery Hostinfo_ProcessQueryBegin(void);
HostinfoProcessState Hostinfo_ProcessQueryIsAlive(HostinfoProcessQuery query, int pid);
void Hostinfo_ProcessQueryEnd(HostinfoProcessQuery query);
HostinfoProcessState Hostinfo_ProcessIsAlive(int pid);

/* Process management. */
void Hostinfo_ResetProcessState(const int *keepFds, size_t numKeepFds);
int Hostinfo_Execute(const char *path, char * const *args, bool wait,
                     const int *keepFds, size_t numKeepFds);

/* Flag bits of Hostinfo_Daemonize. */
#define HOSTINFO_DAEMONIZE_NOCHDIR   0x1   /* keep the working directory */
#define HOSTINFO_DAEMONIZE_NOCLOSE   0x2   /* keep the session and standard descriptors */
#define HOSTINFO_DAEMONIZE_EXIT      0x4   /* on success end the caller with status 0 */
#define HOSTINFO_DAEMONIZE_LOCKPID   0x8   /* keep the PID file open and locked */

bool Hostinfo_Daemonize(const char *path, char * const *args, int flags,
                        const char *pidPath, const int *keepFds, size_t numKeepFds);

#ifdef __cplusplus
}
#endif

#endif
