/*
 * Fuzzes URL splitting, unescaping and query walking.  Checks that every
 * part lies inside the record's own copy of the text and that unescaping
 * never lengthens a text.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "util/url.h"

namespace {

void CheckInside(const Url &url, size_t size, const char *part)
{
   if (part != nullptr && (part < url.text || part > url.text + size)) {
      abort();
   }
}

bool Count(const char *name, const char *, void *data)
{
   if (name == nullptr) {
      abort();
   }
   ++*static_cast<size_t *>(data);
   return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   size_t length = strlen(text.c_str());

   Url url;
   Url_Init(&url, text.c_str());
   Url_Parse(&url);
   for (const char *part : {url.scheme, url.user, url.password, url.host, url.port, url.path,
                            url.query, url.fragment}) {
      CheckInside(url, length, part);
   }
   size_t items = 0;
   Url_ParseQuery(url.query, Count, &items);
   Url_Destroy(&url);

   std::string copy = text.c_str();
   Url_UnescapeInPlace(copy.data());
   if (strlen(copy.c_str()) > length) {
      abort();
   }
   char escaped[64];
   URL_EscapeParam(text.c_str(), escaped, sizeof escaped);
   if (strlen(escaped) >= sizeof escaped) {
      abort();
   }
   return 0;
}
