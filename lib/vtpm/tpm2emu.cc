#include "vtpm/tpm2emu.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "config/configOps.h"
#include "hwversion/hwversion.h"
#include "log/log.h"
#include "system/hostPath.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "preferences/preference.h"
#include "string/str.h"

namespace {

void PutBE16(uint8_t *p, uint16_t v)
{
   p[0] = (uint8_t)(v >> 8);
   p[1] = (uint8_t)v;
}

void PutBE32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 24);
   p[1] = (uint8_t)(v >> 16);
   p[2] = (uint8_t)(v >> 8);
   p[3] = (uint8_t)v;
}

uint32_t GetBE32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int64_t NowMs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* A write to an emulator that has gone must fail, not raise SIGPIPE. */
int32_t WriteAll(TPM2EMUChannel *ch, const void *buf, size_t size)
{
   sigset_t pipeSet, oldMask, pending;
   sigemptyset(&pipeSet);
   sigaddset(&pipeSet, SIGPIPE);
   pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
   sigpending(&pending);
   bool wasPending = sigismember(&pending, SIGPIPE);
   size_t actual = 0;
   FileIOResult res = FileIO_Write(&ch->out, buf, size, &actual);
   if (res != FILEIO_SUCCESS && !wasPending) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipeSet, NULL, &zero) < 0 && errno == EINTR) {
      }
   }
   pthread_sigmask(SIG_SETMASK, &oldMask, NULL);
   return (int32_t)res;
}

/* Reads exactly size bytes, each wait bounded by the channel's deadline. */
int32_t ReadAll(TPM2EMUChannel *ch, uint8_t *buf, size_t size)
{
   uint32_t timeout = ch->timeoutMs != 0 ? ch->timeoutMs : TPM2EMU_DEFAULT_TIMEOUT_MS;
   int64_t deadline = NowMs() + timeout;
   size_t done = 0;
   while (done < size) {
      int64_t left = deadline - NowMs();
      struct pollfd p = {ch->in.fd, POLLIN, 0};
      int n = left > 0 ? poll(&p, 1, (int)left) : 0;
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n == 0) {
         Log("VTPM: No answer from the TPM emulator within %u ms.\n", timeout);
         return FILEIO_GENERIC;
      }
      if (n < 0) {
         return FILEIO_GENERIC;
      }
      ssize_t got = read(ch->in.fd, buf + done, size - done);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      if (got == 0) {
         return FILEIO_EOF;
      }
      if (got < 0) {
         return FILEIO_GENERIC;
      }
      done += (size_t)got;
   }
   return FILEIO_SUCCESS;
}

void CloseFd(int *fd)
{
   if (*fd >= 0) {
      close(*fd);
      *fd = -1;
   }
}

}  // namespace

extern "C" {

bool TPM2EMU_Start(TPM2EMUChannel *channel, uint32_t revision)
{
   memset(channel, 0, sizeof *channel);
   FileIO_Invalidate(&channel->in);
   FileIO_Invalidate(&channel->out);
   int request[2] = {-1, -1};
   int reply[2] = {-1, -1};
   if (Posix_Pipe2CloExec(request) != 0) {
      Log("VTPM: Cannot create outbound channel to the TPM emulator: %s\n", strerror(errno));
      return false;
   }
   if (Posix_Pipe2CloExec(reply) != 0) {
      Log("VTPM: Cannot create inbound channel from the TPM emulator: %s\n", strerror(errno));
      CloseFd(&request[0]);
      CloseFd(&request[1]);
      return false;
   }
   const char *program = revision == 159 ? "tpm2emu-v159" : revision == 116 ? "tpm2emu" : NULL;
   char *path = NULL;
   if (program != NULL) {
      char *defaultLibdir = HostPath_Get(PREFERENCE_DEFAULT_LIBDIR);
      char *libdir = Preference_GetPathName(defaultLibdir, "libdir");
      if (libdir != NULL) {
         path = Str_SafeAsprintf(NULL, "%s/bin/%s", libdir, program);
      }
      free(libdir);
      free(defaultLibdir);
   }
   bool ok = false;
   if (path == NULL) {
      Log("VTPM: Cannot find TPM emulator for version: %u.\n", revision);
   } else {
      char arg1[] = "-r3";
      char arg2[] = "-w4";
      char *argv[] = {path, arg1, arg2, NULL};
      char *envp[] = {NULL};
      int fdMap[] = {0, 1, 2, request[0], reply[1]};
      if (Posix_SpawnWithFds(argv, envp, -1, fdMap, 5, (uid_t)-1, (gid_t)-1, false, NULL) != 0) {
         Log("VTPM: Could not start TPM emulator: %s\n", strerror(errno));
      } else {
         ok = true;
      }
   }
   free(path);
   CloseFd(&request[0]);
   CloseFd(&reply[1]);
   if (!ok) {
      CloseFd(&request[1]);
      CloseFd(&reply[0]);
      return false;
   }
   channel->in = FileIO_CreateFDPosix(reply[0], O_RDONLY);
   channel->out = FileIO_CreateFDPosix(request[1], O_WRONLY);
   int64_t seconds = Preference_GetInt64(TPM2EMU_DEFAULT_TIMEOUT_MS / 1000, "vtpm.emulatorTimeout");
   channel->timeoutMs = seconds > 0 && seconds < 86400 ? (uint32_t)(seconds * 1000)
                                                       : TPM2EMU_DEFAULT_TIMEOUT_MS;
   return true;
}

int32_t TPM2EMU_Send(TPM2EMUChannel *channel, uint16_t command, uint16_t sequence,
                     const void *payload, uint32_t length)
{
   uint8_t hdr[TPM2EMU_HEADER_SIZE];
   PutBE16(hdr, command);
   PutBE16(hdr + 2, sequence);
   PutBE32(hdr + 4, length);
   int32_t res = WriteAll(channel, hdr, sizeof hdr);
   if (res == FILEIO_SUCCESS && length > 0) {
      res = WriteAll(channel, payload, length);
   }
   return res;
}

int32_t TPM2EMU_SendStatus(TPM2EMUChannel *channel, uint16_t command, uint16_t sequence,
                           int32_t status)
{
   uint8_t hdr[TPM2EMU_HEADER_SIZE];
   PutBE16(hdr, command);
   PutBE16(hdr + 2, sequence);
   PutBE32(hdr + 4, (uint32_t)status);
   return WriteAll(channel, hdr, sizeof hdr);
}

int32_t TPM2EMU_Receive(TPM2EMUChannel *channel, uint16_t *command, uint16_t *sequence,
                        const uint8_t **payload, uint32_t *length)
{
   uint8_t hdr[TPM2EMU_HEADER_SIZE];
   *payload = NULL;
   *length = 0;
   int32_t res = ReadAll(channel, hdr, sizeof hdr);
   if (res != FILEIO_SUCCESS) {
      return res;
   }
   *command = (uint16_t)(hdr[0] << 8 | hdr[1]);
   *sequence = (uint16_t)(hdr[2] << 8 | hdr[3]);
   uint32_t n = GetBE32(hdr + 4);
   if ((n & 0x80000000u) != 0) {
      return (int32_t)n;
   }
   if (n > TPM2EMU_MAX_PAYLOAD) {
      return TPM2EMU_ERR_TOO_LARGE;
   }
   if (channel->bufferSize < n) {
      free(channel->buffer);
      channel->buffer = (uint8_t *)Util_SafeMalloc(n);
      channel->bufferSize = n;
   }
   if (n != 0) {
      res = ReadAll(channel, channel->buffer, n);
      if (res != FILEIO_SUCCESS) {
         return res;
      }
   }
   *payload = channel->buffer;
   *length = n;
   return 0;
}

int32_t TPM2EMU_Request(TPM2EMUChannel *channel, uint16_t command, const void *payload,
                        uint32_t length, const uint8_t **reply, uint32_t *replyLength,
                        TPM2EMURequestCallback callback)
{
   uint16_t seq = channel->sequence++;
   int32_t res = TPM2EMU_Send(channel, command, seq, payload, length);
   if (res != 0) {
      return res;
   }
   for (;;) {
      uint16_t cmd = 0, rseq = 0;
      const uint8_t *data = NULL;
      uint32_t n = 0;
      res = TPM2EMU_Receive(channel, &cmd, &rseq, &data, &n);
      if (res > 0) {
         return res;
      }
      if ((cmd & 1) == 0) {
         int32_t answered = callback != NULL
                               ? callback(channel, cmd, rseq, res < 0 ? NULL : data,
                                          res < 0 ? (int64_t)res : (int64_t)n)
                               : TPM2EMU_SendStatus(channel, (uint16_t)(cmd + 1), rseq, -1);
         if (answered != 0) {
            return answered;
         }
         continue;
      }
      if (cmd != (uint16_t)(command + 1) || rseq != seq) {
         return TPM2EMU_ERR_WRONG_REPLY;
      }
      if (res < 0) {
         return res;
      }
      if (reply != NULL) {
         *reply = data;
      }
      if (replyLength != NULL) {
         *replyLength = n;
      }
      return 0;
   }
}

void TPM2EMU_Close(TPM2EMUChannel *channel)
{
   if (FileIO_IsValid(&channel->in)) {
      FileIO_Close(&channel->in);
   }
   if (FileIO_IsValid(&channel->out)) {
      FileIO_Close(&channel->out);
   }
   free(channel->buffer);
   channel->buffer = NULL;
   channel->bufferSize = 0;
}

bool TPM2EMUNV_GetSpecVersion(ConfigOps *config, const uint8_t *image, size_t size,
                              uint32_t *revision)
{
   static const char fn[] = "TPM2EMUNV_GetSpecVersion";
   if (config == NULL || revision == NULL) {
      Log("%s: Null pointer arg error\n", fn);
      return false;
   }
   int32_t hw = config->GetInt(config, 1, "virtualHW.version");
   const char *key = "vtpm.v159.supported";
   bool allowed = config->IsUnset(config, key)
                     ? HWVersion_OptionSupportedEx((uint32_t)hw, 258, key)
                     : config->GetBool(config, false, key);
   uint32_t rev = 116;
   if (allowed) {
      rev = 159;
      if (size != 0 && image != NULL) {
         if (size < TPM2EMU_NV_HEADER_SIZE) {
            Log("%s: NVRAM size: %zu is too small\n", fn, size);
            return false;
         }
         uint64_t magic = 0;
         for (int i = 7; i >= 0; i--) {
            magic = magic << 8 | image[i];
         }
         if (magic == TPM2EMU_NV_HEADER_MAGIC) {
            Log("%s: NVRAM Header found in existing image\n", fn);
            rev = (uint32_t)image[8] | (uint32_t)image[9] << 8 | (uint32_t)image[10] << 16 |
                  (uint32_t)image[11] << 24;
            if (rev != 159) {
               Log("%s: NVRAM Header with unsupported version: %u.\n", fn, rev);
               return false;
            }
         } else {
            Log("%s: NVRAM Header not found in existing image\n", fn);
            if (size != TPM2EMU_NV_V116_SIZE) {
               Log("%s: NVRAM Size: %zu is incorrect for version 1.16\n", fn, size);
               return false;
            }
            rev = 116;
         }
      }
   }
   *revision = rev;
   Log("%s: version set: %u.\n", fn, rev);
   return true;
}

}  // extern "C"
