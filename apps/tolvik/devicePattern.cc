/*
 * The table helpers and argument log texts of the device command module
 * pattern; see devicePattern.h.
 */
#include "tolvik/devicePattern.h"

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
