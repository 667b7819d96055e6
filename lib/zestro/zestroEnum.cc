/*
 * Configuration enumerations over ConfigOps, and the compatibility-class key
 * patterns.  Tables are constant data owned by their callers; nothing here
 * allocates beyond the texts read from the configuration.
 */
#include "zestro/zestroEnum.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "featureState/featureState.h"
#include "string/str.h"

namespace {

const char *const kCompatClassPatterns[] = {
   "devicegroup*.tramovecompatclass",
   "pcipassthru*.dvx.restore.*",
   "pcipassthru*.pgpu",
   "vmiop.guestvgpuversion",
};

std::vector<std::string_view> SplitAtDots(std::string_view text)
{
   std::vector<std::string_view> parts;
   for (;;) {
      size_t dot = text.find('.');
      parts.push_back(text.substr(0, dot));
      if (dot == std::string_view::npos) {
         return parts;
      }
      text.remove_prefix(dot + 1);
   }
}

bool PartMatches(std::string_view pattern, std::string_view part)
{
   if (!pattern.empty() && pattern.back() == '*') {
      pattern.remove_suffix(1);
      return part.substr(0, pattern.size()) == pattern;
   }
   return part == pattern;
}

bool PatternMatches(std::string_view pattern, std::string_view key)
{
   if (pattern == key) {
      return true;
   }
   std::vector<std::string_view> patternParts = SplitAtDots(pattern);
   std::vector<std::string_view> keyParts = SplitAtDots(key);
   if (keyParts.size() < patternParts.size()) {
      return false;
   }
   for (size_t i = 0; i < patternParts.size(); i++) {
      if (!PartMatches(patternParts[i], keyParts[i])) {
         return false;
      }
   }
   return true;
}

}  // namespace

extern "C" {

const ZestroEnumName *Zestro_EnumFromName(const char *name, const ZestroEnumName *table)
{
   for (const ZestroEnumName *row = table; row->value != -1; row++) {
      if (name == NULL ? row->name == NULL : row->name != NULL && strcmp(row->name, name) == 0) {
         return row;
      }
   }
   return NULL;
}

const ZestroEnumName *Zestro_EnumFromValue(int32_t value, const ZestroEnumName *table)
{
   if (value < 0) {
      return NULL;
   }
   for (const ZestroEnumName *row = table; row->value != -1; row++) {
      if (row->value == value) {
         return row;
      }
   }
   return NULL;
}

const ZestroEnumName *Zestro_ConfigGetEnumRow(ConfigOps *ops, const char *key,
                                              const ZestroEnumName *table)
{
   char *word = ops->GetString(ops, table[0].name, key);
   const ZestroEnumName *row = word != NULL ? Zestro_EnumFromName(word, table) : NULL;
   free(word);
   return row != NULL ? row : &table[0];
}

int32_t Zestro_ConfigGetEnum(ConfigOps *ops, const char *key, const ZestroEnumName *table)
{
   return Zestro_ConfigGetEnumRow(ops, key, table)->value;
}

void Zestro_ConfigSetEnum(ConfigOps *ops, const char *prefix, const char *key,
                          const ZestroEnumName *table, int32_t value)
{
   const ZestroEnumName *row = Zestro_EnumFromValue(value, table);
   if (row == NULL) {
      row = &table[0];
   }
   ConfigOps_SetStringOrRemove(ops, prefix, key, table[0].name, row->name);
}

bool ZestroCompatClassKeyMatches(const char *key)
{
   std::string lower(key);
   Str_ToLower(lower.data());
   for (const char *pattern : kCompatClassPatterns) {
      if (PatternMatches(pattern, lower)) {
         return true;
      }
   }
   return false;
}

bool ZestroIsTramoveCompatClass(const char *key)
{
   FeatureState_Init();
   return FeatureState_IsOn(FEATURE_ConfigGeneration) && ZestroCompatClassKeyMatches(key);
}

}  // extern "C"
