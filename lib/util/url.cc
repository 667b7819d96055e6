/*
 * URL splitting and unescaping, and the help-link table.
 *
 * Url_Split only ever shortens or moves text inside the record's own copy
 * (a terminator replaces each separator; the authority moves two bytes left
 * over its "//" so that the path keeps its leading '/'), so every part stays
 * a NUL-terminated string inside that copy.
 */
#include "util/url.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "lock/userlock.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "productState/productState.h"
#include "string/str.h"
#include "string/strChar.h"
#include "string/strutil.h"
#include "unicode/unicodeBase.h"

namespace {

bool IsSchemeChar(char c)
{
   return isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.';
}

}  // namespace

void Url_Init(Url *url, const char *text)
{
   Url_InitFromBuffer(url, Util_SafeStrdup(text != nullptr ? text : ""));
}

void Url_InitFromBuffer(Url *url, char *buffer)
{
   memset(url, 0, sizeof *url);
   url->text = buffer != nullptr ? buffer : Util_SafeStrdup("");
}

void Url_Destroy(Url *url)
{
   if (url == nullptr) {
      return;
   }
   free(url->text);
   memset(url, 0, sizeof *url);
}

void UrlParseAuthority(Url *url, char *authority)
{
   char *hostPart = authority;
   char *at = strrchr(authority, '@');

   if (at != nullptr) {
      *at = '\0';
      url->user = authority;
      char *colon = strchr(authority, ':');
      if (colon != nullptr) {
         *colon = '\0';
         url->password = colon + 1;
      }
      hostPart = at + 1;
   }

   if (hostPart[0] == '[') {
      char *close = strchr(hostPart, ']');
      if (close != nullptr && (close[1] == '\0' || close[1] == ':')) {
         bool hasPort = close[1] == ':' && close[2] != '\0';
         *close = '\0';
         url->host = hostPart + 1;
         url->ipv6 = true;
         url->port = hasPort ? close + 2 : nullptr;
         return;
      }
   }
   url->host = hostPart;
   char *colon = strchr(hostPart, ':');
   if (colon != nullptr) {
      *colon = '\0';
      url->port = colon + 1;
   }
}

void Url_Split(Url *url)
{
   char *rest = url->text;

   char *colon = strchr(rest, ':');
   if (colon != nullptr) {
      bool schemeChars = true;
      for (char *p = rest; p < colon; p++) {
         schemeChars = schemeChars && IsSchemeChar(*p);
      }
      int32_t port;
      /* "host:8080" names a host and port, not a scheme. */
      if (schemeChars && !StrUtil_StrToInt(&port, colon + 1)) {
         *colon = '\0';
         url->scheme = rest;
         rest = colon + 1;
      }
   }

   if (rest[0] == '/' && rest[1] == '/') {
      char *authority = rest + 2;
      size_t length = strcspn(authority, "/?#");
      /* Two bytes left, over the "//": room for the terminator while the
       * separator after the authority stays where it is. */
      memmove(rest, authority, length);
      rest[length] = '\0';
      UrlParseAuthority(url, rest);
      rest = authority + length;
   }

   char *hash = strchr(rest, '#');
   if (hash != nullptr) {
      *hash = '\0';
      url->fragment = hash + 1;
   }
   char *question = strchr(rest, '?');
   if (question != nullptr) {
      *question = '\0';
      url->query = question + 1;
   }
   url->path = rest;
}

bool Url_Parse(Url *url)
{
   Url_Split(url);
   char *parts[] = {url->user, url->password, url->host, url->port, url->path};
   for (char *part : parts) {
      if (Url_UnescapeInPlace(part) != URL_UNESCAPE_OK) {
         return false;
      }
   }
   return true;
}

UrlUnescapeResult Url_UnescapeInPlace(char *text)
{
   if (text == nullptr) {
      return URL_UNESCAPE_OK;
   }
   char *in = strchr(text, '%');
   if (in == nullptr) {
      return URL_UNESCAPE_OK;
   }
   char *out = in;
   while (*in != '\0') {
      if (*in != '%') {
         *out++ = *in++;
         continue;
      }
      int high = Str_HexDigitValue(in[1]);
      int low = high < 0 ? -1 : Str_HexDigitValue(in[2]);
      if (low < 0) {
         *out = '\0';
         return URL_UNESCAPE_MALFORMED;
      }
      char byte = (char)(high * 16 + low);
      if (byte == '\0') {
         *out = '\0';
         return URL_UNESCAPE_NUL;
      }
      *out++ = byte;
      in += 3;
   }
   *out = '\0';
   return Unicode_IsValidUtf8(text) ? URL_UNESCAPE_OK : URL_UNESCAPE_BAD_UTF8;
}

bool Url_ParseQuery(const char *query, UrlQueryCallback callback, void *clientData)
{
   if (query == nullptr) {
      return true;
   }
   std::string copy = query;
   size_t start = 0;
   while (start <= copy.size()) {
      size_t end = copy.find('&', start);
      if (end == std::string::npos) {
         end = copy.size();
      }
      std::string item = copy.substr(start, end - start);
      start = end + 1;
      if (item.empty()) {
         continue;
      }
      size_t equals = item.find('=');
      std::string name = item.substr(0, equals);
      bool hasValue = equals != std::string::npos;
      std::string value = hasValue ? item.substr(equals + 1) : std::string();
      if (Url_UnescapeInPlace(name.data()) != URL_UNESCAPE_OK ||
          Url_UnescapeInPlace(value.data()) != URL_UNESCAPE_OK) {
         return false;
      }
      if (!callback(name.c_str(), hasValue ? value.c_str() : nullptr, clientData)) {
         return false;
      }
   }
   return true;
}

const char *Url_DefaultPort(const char *scheme)
{
   static const struct {
      const char *scheme;
      const char *port;
   } ports[] = {
      {"ftp", "21"}, {"ssh", "22"}, {"telnet", "23"}, {"http", "80"}, {"https", "443"},
   };
   if (scheme == nullptr) {
      return nullptr;
   }
   for (const auto &row : ports) {
      if (strcasecmp(scheme, row.scheme) == 0) {
         return row.port;
      }
   }
   return nullptr;
}

/* ---- Help links ---- */

namespace {

constexpr uint32_t kBuildBit = 1u << URL_PARAM_BUILD;

struct HelpRow {
   uint32_t id;
   uint32_t mask;   /* bit n: parameter slot n goes into the address */
};

/* Ids 1148 and 1150 appear twice; the first row of an id is the one found. */
const HelpRow kHelpRows[] = {
   {2, 0}, {4, 0}, {5, kBuildBit}, {10, 0}, {829, kBuildBit}, {19, 0}, {128, 0},
   {27, kBuildBit}, {34, 0}, {846, 0}, {154, 0}, {43, 0}, {46, 0}, {98, 0},
   {99, kBuildBit}, {860, 0}, {1421, 0}, {1148, 0}, {1150, 0}, {151, 0}, {1148, 0},
   {1150, 0}, {152, 0}, {161, 0}, {1075, kBuildBit}, {238, kBuildBit}, {1071, 0},
   {1361, kBuildBit}, {448, 0}, {754, 0}, {707, 0}, {708, kBuildBit}, {847, kBuildBit},
   {1056, 0}, {1076, 0}, {1077, 0}, {1078, 0}, {724, kBuildBit}, {1393, 0}, {549, 0},
   {1392, 0}, {828, 0}, {1070, 0},
};
constexpr size_t kHelpRowCount = sizeof kHelpRows / sizeof kHelpRows[0];
static_assert(kHelpRowCount == 43, "help-link table");

const char *const kParamKeys[URL_PARAM_COUNT] = {"", "logFile", "coreLocation", "build"};

/* Run-time state, under urlLock. */
uint32_t gRedirects[kHelpRowCount];
char *gParamValues[URL_PARAM_COUNT];
MXUserExclLock *gUrlLock;

MXUserExclLock *UrlLock()
{
   return MXUser_CreateSingletonExclLock(&gUrlLock, "urlLock", 0xff000000);
}

class UrlLocked {
public:
   UrlLocked() : lock_(UrlLock()) { MXUser_AcquireExclLock(lock_); }
   ~UrlLocked() { MXUser_ReleaseExclLock(lock_); }
   UrlLocked(const UrlLocked &) = delete;
   UrlLocked &operator=(const UrlLocked &) = delete;

private:
   MXUserExclLock *lock_;
};

const HelpRow *FindRow(uint32_t id)
{
   for (const HelpRow &row : kHelpRows) {
      if (row.id == id) {
         return &row;
      }
   }
   return nullptr;
}

void SetParamLocked(UrlParam slot, const char *value)
{
   free(gParamValues[slot]);
   gParamValues[slot] = value != nullptr ? Util_SafeStrdup(value) : nullptr;
}

}  // namespace

char *URL_Get(uint32_t id, bool withParameters)
{
   if (id == 0) {
      return nullptr;
   }
   const HelpRow *row = FindRow(id);
   if (row == nullptr) {
      return nullptr;
   }

   UrlLocked locked;
   uint32_t redirect = gRedirects[row - kHelpRows];
   char *address = Str_Asprintf(nullptr, "%s/info?id=%u", URL_HELP_ENDPOINT,
                                redirect != 0 ? redirect : row->id);
   if (address == nullptr || !withParameters) {
      return address;
   }

   if (gParamValues[URL_PARAM_BUILD] == nullptr) {
      char build[16];
      Str_Sprintf(build, sizeof build, "%u", ProductState_GetBuildNumber());
      SetParamLocked(URL_PARAM_BUILD, build);
   }
   for (int slot = 0; slot < URL_PARAM_COUNT; slot++) {
      if ((row->mask & (1u << slot)) == 0 || gParamValues[slot] == nullptr) {
         continue;
      }
      char key[1024];
      char value[1024];
      URL_EscapeParam(kParamKeys[slot], key, sizeof key);
      URL_EscapeParam(gParamValues[slot], value, sizeof value);
      char *longer = Str_Asprintf(nullptr, "%1$s&%2$s=%3$s", address, key, value);
      free(address);
      if (longer == nullptr) {
         return nullptr;
      }
      address = longer;
   }
   return address;
}

bool URL_SetRedirect(uint32_t id, uint32_t newId)
{
   if (id == 0) {
      Warning("%s: Invalid ID %d.", __func__, (int)id);
      return false;
   }
   bool matched = false;
   UrlLocked locked;
   for (size_t i = 0; i < kHelpRowCount; i++) {
      if (kHelpRows[i].id == id) {
         gRedirects[i] = newId;
         matched = true;
      }
   }
   if (!matched) {
      Warning("%s: ID %d doesn't exist.", __func__, (int)id);
   }
   return matched;
}

void URL_SetParam(UrlParam slot, const char *value)
{
   if ((unsigned)slot >= URL_PARAM_COUNT) {
      return;
   }
   UrlLocked locked;
   SetParamLocked(slot, value);
}

void URL_ClearParams(void)
{
   UrlLocked locked;
   for (int slot = 0; slot < URL_PARAM_COUNT; slot++) {
      SetParamLocked(static_cast<UrlParam>(slot), nullptr);
   }
}

void URL_EscapeParam(const char *text, char *buffer, size_t size)
{
   static const char hex[] = "0123456789abcdef";
   size_t pos = 0;

   if (size == 0) {
      return;
   }
   for (const char *p = text != nullptr ? text : ""; *p != '\0' && size - pos >= 4; p++) {
      unsigned char c = (unsigned char)*p;
      if (c < 0x80 && isalnum(c)) {
         buffer[pos++] = (char)c;
      } else {
         buffer[pos++] = '%';
         buffer[pos++] = hex[c >> 4];
         buffer[pos++] = hex[c & 0xf];
      }
   }
   buffer[pos] = '\0';
}
