#include "zestroOffline/zestroOfflineLabel.h"

#include <string.h>
#include <strings.h>

#include <string>

#include "config/configOps.h"

extern "C" bool ZestroOfflineParseLabel(const char *label, const char *word, uint32_t last,
                                        uint32_t *number)
{
   if (label == nullptr) {
      return false;
   }
   size_t wordLength = strlen(word);
   if (strncmp(label, word, wordLength) != 0) {
      return false;
   }
   const char *digits = label + wordLength;
   if (digits[0] < '0' || digits[0] > '9' || (digits[0] == '0' && digits[1] != '\0')) {
      return false;
   }
   uint64_t value = 0;
   for (const char *c = digits; *c != '\0'; c++) {
      if (*c < '0' || *c > '9') {
         return false;
      }
      value = value * 10 + (uint64_t)(*c - '0');
      if (value > last) {
         return false;
      }
   }
   if (number != nullptr) {
      *number = (uint32_t)value;
   }
   return true;
}

namespace {

struct NumberedKeys {
   const char *word;
   const char *member;
   uint32_t last;
   int64_t count;
   std::set<uint32_t> numbers;
};

void CollectNumbered(const char *name, const char *, bool, int, void *data)
{
   NumberedKeys *keys = static_cast<NumberedKeys *>(data);
   size_t wordLength = strlen(keys->word);
   if (strncasecmp(name, keys->word, wordLength) != 0) {
      return;
   }
   const char *dot = strchr(name + wordLength, '.');
   if (dot == nullptr || strcasecmp(dot + 1, keys->member) != 0) {
      return;
   }
   std::string label = std::string(keys->word) + std::string(name + wordLength, dot);
   uint32_t number;
   if (ZestroOfflineParseLabel(label.c_str(), keys->word, keys->last, &number) &&
       (int64_t)number < keys->count) {
      keys->numbers.insert(number);
   }
}

}  // namespace

std::set<uint32_t> ZestroOfflineNumberedKeys(ConfigOps *ops, const char *word,
                                             const char *member, uint32_t last,
                                             int64_t count)
{
   NumberedKeys keys{word, member, last, count, {}};
   if (count > 0) {
      ops->Iterate(ops, CollectNumbered, &keys, false);
   }
   return std::move(keys.numbers);
}
