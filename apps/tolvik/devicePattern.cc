/*
 * The table helpers and argument log texts of the device command module
 * pattern; see devicePattern.h.
 */
#include "tolvik/devicePattern.h"

#include <cstring>

void TableInsertString(toml::table &table, const char *key, const char *value)
{
   table.insert(key, std::string(value != nullptr ? value : ""));
}

void TableInsertEnumName(toml::table &table, const char *key, int32_t value,
                         const NRVManage::Enum &vocabulary)
{
   const std::string *name = vocabulary.NameOf(value);
   table.insert(key, name != nullptr ? *name : std::string("<unknown>"));
}

void TableInsertShown(toml::table &table, const void *record,
                      const ZestroCpp::Shown::Field *fields)
{
   using namespace ZestroCpp::Shown;
   for (const Field *f = fields; f->key != nullptr; f++) {
      const char *at = (const char *)record + f->offset;
      int32_t number;
      switch (f->kind) {
      case TEXT:
         TableInsertString(table, f->key, *(char *const *)at);
         break;
      case FLAG:
         table.insert(f->key, *(const bool *)at);
         break;
      case INT32:
         memcpy(&number, at, sizeof number);
         table.insert(f->key, number);
         break;
      case INT64: {
         int64_t wide;
         memcpy(&wide, at, sizeof wide);
         table.insert(f->key, wide);
         break;
      }
      case NAMED:
         memcpy(&number, at, sizeof number);
         TableInsertEnumName(table, f->key, number, NRVManage::Enum(*f->names, 0));
         break;
      case RECORD: {
         toml::table inner;
         TableInsertShown(inner, at, f->fields);
         table.insert(f->key, std::move(inner));
         break;
      }
      }
   }
}

namespace NRVManage {

std::string ArgumentLogText(const Variant &value)
{
   /* The diagnostic form already prints bools as 0 or 1 and an Enum by name. */
   std::ostringstream text;
   text << value;
   return text.str();
}

std::string HandlerSignature(const char *kind, const char *prettyFunction)
{
   std::string pretty = prettyFunction;
   size_t end = pretty.rfind(']');
   size_t start = pretty.rfind(" = ", end);
   if (end == std::string::npos || start == std::string::npos) {
      return std::string(kind) + "<" + pretty + ">";
   }
   start += 3;
   return std::string(kind) + "<" + pretty.substr(start, end - start) + ">";
}

} // namespace NRVManage
