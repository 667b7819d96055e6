#include "zestroOffline/zestroOfflineLabels.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "zestro/zestro.h"

extern "C" bool ZestroOfflineCheckNumberedLabel(const char *label, const char *word,
                                                uint32_t maxNumber, uint32_t *number,
                                                MsgList **messages)
{
   size_t wordLength = strlen(word);
   if (label != nullptr && strncmp(label, word, wordLength) == 0) {
      const char *digits = label + wordLength;
      size_t length = strspn(digits, "0123456789");
      bool canonical = length > 0 && length <= 10 && digits[length] == '\0' &&
                       (digits[0] != '0' || length == 1);
      if (canonical) {
         unsigned long long value = std::stoull(std::string(digits, length));
         if (value <= maxNumber) {
            *number = (uint32_t)value;
            return true;
         }
      }
   }
   Zestro_ErrorInvalidDeviceLabel(messages, label);
   return false;
}

extern "C" bool ZestroOfflineLabelIsExact(const char *label, const char *adapter, uint32_t bus,
                                          uint32_t unit)
{
   char written[64];
   snprintf(written, sizeof written, "%s%u:%u", adapter, bus, unit);
   return label != nullptr && strcmp(label, written) == 0;
}

extern "C" void ZestroOfflineAppendSearchResult(MsgList **messages, int32_t found,
                                                const char *result)
{
   MsgList_Append(messages, MSGID(zestro.findFirstFree) "Search results are: %d %s.", found,
                  result);
}
