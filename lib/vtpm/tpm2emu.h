/*
 * The TPM emulator client: starts the emulator program, frames requests to
 * it and serves its own requests while a reply is awaited.
 *
 * Frame (both directions, big-endian):
 *    0  2  command (requests even, replies the request's command + 1)
 *    2  2  sequence number (a reply carries its request's)
 *    4  4  payload length; with bit 31 set a negative status, no payload
 *    8  .. payload, at most 65,536 bytes
 */
#ifndef VTPM_TPM2EMU_H
#define VTPM_TPM2EMU_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "file/fileIO.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ConfigOps ConfigOps;

#define TPM2EMU_HEADER_SIZE 8u
#define TPM2EMU_MAX_PAYLOAD 0x10000u
#define TPM2EMU_ERR_WRONG_REPLY 0x8000
#define TPM2EMU_ERR_TOO_LARGE 0x8002
/* Wait for a reply, unless the preference "vtpm.emulatorTimeout" (seconds) says otherwise. */
#define TPM2EMU_DEFAULT_TIMEOUT_MS 30000u

#define TPM2EMU_CMD_POWER_ON 2
#define TPM2EMU_CMD_STOP 4
#define TPM2EMU_CMD_CREATE 20
#define TPM2EMU_CMD_SET_EK_CERT 22
#define TPM2EMU_CMD_USE_EXISTING 24
#define TPM2EMU_CMD_MAKE_WRITABLE 26

#define TPM2EMU_REQ_GET_NVRAM 0x8002
#define TPM2EMU_REQ_SET_NVRAM 0x8004
#define TPM2EMU_REQ_LOG 0x8006
#define TPM2EMU_REQ_EK_CSR 0x8008
#define TPM2EMU_REQ_EK_CRT 0x800A

/* The revision-1.59 image header: 0x4E52567654504D00 little-endian, then 159. */
#define TPM2EMU_NV_HEADER_MAGIC 0x4E52567654504D00ull
#define TPM2EMU_NV_HEADER_SIZE 12u
#define TPM2EMU_NV_V116_SIZE 16384u

typedef struct TPM2EMUChannel {
   FileIODescriptor in;         /* the emulator's replies */
   FileIODescriptor out;        /* requests to the emulator */
   uint8_t *buffer;             /* the last payload received */
   size_t bufferSize;
   uint16_t sequence;           /* of the next request */
   uint32_t timeoutMs;          /* for each read; 0 is the default */
   void *clientData;            /* for the request callback */
} TPM2EMUChannel;

/* Answers one request of the emulator: payload NULL and lengthOrStatus a
 * negative status when it sent one.  0 to go on, else a FileIOResult. */
typedef int32_t (*TPM2EMURequestCallback)(TPM2EMUChannel *channel, uint16_t command,
                                          uint16_t sequence, const uint8_t *payload,
                                          int64_t lengthOrStatus);

/* Sets up the whole record: clientData and timeoutMs are set after it. */
bool TPM2EMU_Start(TPM2EMUChannel *channel, uint32_t revision);
int32_t TPM2EMU_Request(TPM2EMUChannel *channel, uint16_t command, const void *payload,
                        uint32_t length, const uint8_t **reply, uint32_t *replyLength,
                        TPM2EMURequestCallback callback);
int32_t TPM2EMU_Send(TPM2EMUChannel *channel, uint16_t command, uint16_t sequence,
                     const void *payload, uint32_t length);
int32_t TPM2EMU_SendStatus(TPM2EMUChannel *channel, uint16_t command, uint16_t sequence,
                           int32_t status);
int32_t TPM2EMU_Receive(TPM2EMUChannel *channel, uint16_t *command, uint16_t *sequence,
                        const uint8_t **payload, uint32_t *length);
void TPM2EMU_Close(TPM2EMUChannel *channel);

bool TPM2EMUNV_GetSpecVersion(ConfigOps *config, const uint8_t *image, size_t size,
                              uint32_t *revision);

#ifdef __cplusplus
}
#endif

#endif
