/*
 * The typed setters and the encrypted read of the process configuration:
 * only a VM process has a configuration file of its own to change, so in
 * these programs each of them is an internal error that ends the process.
 */
#include "config/config.h"

#include "core/panic.h"

extern "C" {

void Config_SetString(const char *, const char *, ...)
{
   NOT_IMPLEMENTED();
}

void Config_SetStringPlain(const char *, const char *, ...)
{
   NOT_IMPLEMENTED();
}

void Config_SetStringEncrypted(const char *, const char *, ...)
{
   NOT_IMPLEMENTED();
}

char *Config_GetStringEncrypted(const char *, const char *, ...)
{
   NOT_IMPLEMENTED();
}

void Config_SetBool(bool, const char *, ...)
{
   NOT_IMPLEMENTED();
}

void Config_SetLong(int32_t, const char *, ...)
{
   NOT_IMPLEMENTED();
}

void Config_SetInt64(int64_t, const char *, ...)
{
   NOT_IMPLEMENTED();
}

}  // extern "C"
