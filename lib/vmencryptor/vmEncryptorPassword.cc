/*
 * The host-kept password of an encrypted VM: without a host key source the
 * answer is always none, with the log line of a key that cannot be had.
 */
#include "vmencryptor/vmEncryptorPassword.h"

#include <stddef.h>

#include "log/log.h"

extern "C" char *VMEncryptor_GetEncryptedPassword(const char *configPath)
{
   (void)configPath;
   Log("%s: Failed to get the encrypted key for vm config file.\n",
       "VMEncryptor_GetEncryptedPassword");
   return NULL;
}
