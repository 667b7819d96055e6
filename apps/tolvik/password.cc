/*
 * Reading the password of an encrypted configuration, and the test that
 * decides whether one is needed.
 *
 * The line is read into a stack buffer through the console helpers (no stdio
 * buffer keeps a copy, the terminal is restored on every way out, signals
 * included); the buffer is wiped before returning.
 */
#include "tolvik/password.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "core/safeAlloc.h"
#include "log/log.h"
#include "text/msgList.h"
#include "unicode/unicode.h"
#include "console/consoleEcho.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"

PasswordHolder MakePasswordHolder(char *text)
{
   return PasswordHolder(text, [](char *p) {
      if (p == nullptr) {
         return;
      }
      int saved = errno;
      explicit_bzero(p, strlen(p));
      free(p);
      errno = saved;
   });
}

namespace {

constexpr size_t LineSize = 1024;

/* Turns echo off on fd; FALSE (nothing changed) when fd is no terminal. */
bool EchoOff(int fd)
{
   return isatty(fd) &&
          ConsoleEcho_Off(fd, ECHO | ECHOE | ECHOK | ECHONL) == CONSOLE_ECHO_OK;
}

void WriteAll(int fd, const std::string &text)
{
   const char *p = text.data();
   size_t left = text.size();
   while (left > 0) {
      ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return;
      }
      p += n;
      left -= (size_t)n;
   }
}

/* Reads without echo: the controlling terminal, else standard input. */
ssize_t ReadHidden(const std::string &prompt, char *buffer, size_t size)
{
   int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
   int in = tty >= 0 ? tty : STDIN_FILENO;
   int out = tty >= 0 ? tty : STDERR_FILENO;
   bool quiet = EchoOff(in);
   WriteAll(out, prompt);
   ssize_t length = ConsoleEcho_ReadLine(in, buffer, size);
   if (quiet) {
      ConsoleEcho_Restore();
      WriteAll(out, "\n");
   }
   if (tty >= 0) {
      close(tty);
   }
   return length;
}

ssize_t ReadEchoed(const std::string &prompt, char *buffer, size_t size)
{
   WriteAll(STDERR_FILENO, prompt);
   return ConsoleEcho_ReadLine(STDIN_FILENO, buffer, size);
}

/*
 * The line as a new UTF-8 text, or NULL when it is not valid in the current
 * encoding (the conversion would end the process and quote the bytes).  A
 * text that is already UTF-8 is copied directly, so that no conversion
 * buffer is left holding it.
 */
char *ToUtf8(const char *line, size_t length)
{
   StringEncoding current = Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT);
   bool ascii = true;
   for (size_t i = 0; i < length; i++) {
      ascii = ascii && (unsigned char)line[i] < 0x80;
   }
   bool utf8 = ascii || (current == STRING_ENCODING_UTF8 &&
                         Unicode_IsBufferValid(line, (ssize_t)length, STRING_ENCODING_UTF8));
   if (utf8) {
      char *copy = static_cast<char *>(malloc(length + 1));
      Util_KeepOutOfCores(copy, length + 1);
      if (copy != nullptr) {
         memcpy(copy, line, length);
         copy[length] = '\0';
      }
      return copy;
   }
   if (current == STRING_ENCODING_UTF8 ||
       !Unicode_IsBufferValid(line, (ssize_t)length, STRING_ENCODING_DEFAULT)) {
      Warning("%s: the password is not valid in the current encoding.\n", "PromptPassword");
      return nullptr;
   }
   char *converted = Unicode_AllocWithLength(line, (ssize_t)length, STRING_ENCODING_DEFAULT);
   Util_KeepOutOfCores(converted, converted != nullptr ? strlen(converted) + 1 : 0);
   return converted;
}

} // namespace

PasswordHolder PromptPassword(const std::string &prompt, bool echo)
{
   char buffer[LineSize] = {};
   Util_KeepOutOfCores(buffer, sizeof buffer);
   ssize_t length = echo ? ReadEchoed(prompt, buffer, sizeof buffer)
                         : ReadHidden(prompt, buffer, sizeof buffer);
   char *text = length >= 0 ? ToUtf8(buffer, (size_t)length) : nullptr;
   explicit_bzero(buffer, sizeof buffer);
   return MakePasswordHolder(text);
}

bool IsEncryptedConfigFile(const std::string &path)
{
   if (path.empty()) {
      Warning("%s: Invalid input TQX config file.\n", "IsEncryptedConfigFile");
      return false;
   }
   /*
    * A plain configuration names no key safe: its lines' names answer without
    * building a dictionary, so a large file is parsed once, by the command.
    */
   bool namesKeySafe = false;
   if (Dictionary_FileDefines(path.c_str(), "encryption.keySafe", &namesKeySafe) &&
       !namesKeySafe) {
      return false;
   }
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      return false;
   }
   MsgList *messages = nullptr;
   bool loaded = Dictionary_Load(dict, path.c_str(), &messages);
   MsgList_Log(messages);
   MsgList_Free(messages);
   bool encrypted = loaded && Dictionary_IsEncrypted(dict);
   if (!loaded) {
      Warning("%s: Could not load the dictionary file '%s'.\n", "IsEncryptedConfigFile",
              path.c_str());
   }
   Dictionary_Free(dict);
   return encrypted;
}
