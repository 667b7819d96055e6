/*
 * PrintTable: picks toml++'s formatter for the chosen output format.  An
 * unknown format value prints YAML, like the default.
 */
#include "tolvik/outputPrinter.h"

#include <iostream>

namespace {

constexpr toml::format_flags TomlFlags =
   toml::format_flags::allow_literal_strings | toml::format_flags::allow_multi_line_strings |
   toml::format_flags::allow_real_tabs_in_strings | toml::format_flags::allow_unicode_strings |
   toml::format_flags::allow_binary_integers | toml::format_flags::allow_octal_integers |
   toml::format_flags::allow_hexadecimal_integers | toml::format_flags::indentation;

constexpr toml::format_flags YamlFlags =
   toml::format_flags::quote_dates_and_times | toml::format_flags::allow_literal_strings |
   toml::format_flags::allow_unicode_strings | toml::format_flags::allow_octal_integers |
   toml::format_flags::allow_hexadecimal_integers | toml::format_flags::indentation;

constexpr toml::format_flags JsonFlags =
   toml::format_flags::quote_dates_and_times | toml::format_flags::quote_infinities_and_nans |
   toml::format_flags::allow_unicode_strings | toml::format_flags::indentation;

} // namespace

void PrintTable(const toml::table &table, const NRVManage::Variant &format)
{
   const NRVManage::Enum &chosen = NRVManage::Get<NRVManage::Enum>(format);
   std::ostream &out = std::cout;
   switch (chosen.value) {
   case OutputToml:
      out << toml::toml_formatter(table, TomlFlags);
      break;
   case OutputJson:
      out << toml::json_formatter(table, JsonFlags);
      break;
   default:
      out << toml::yaml_formatter(table, YamlFlags);
      break;
   }
   out << "\n";
   out.flush();
}
