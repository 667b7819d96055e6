/*
 * PrintTable: picks toml++'s formatter for the chosen output format.  An
 * unknown format value prints YAML, like the default.
 *
 * YAML needs one change to toml++'s writer: it leaves a string bare when
 * it holds only letters, digits, "_" and "-", so a YAML reader would take
 * "1024", "0x1F", "TRUE", "no", "null" or "2024-01-01" for a number, a
 * boolean, nothing or a date, and "-" for a list.  Configuration values are
 * strings and must read back as the same strings, so YamlWriter walks the
 * tree as toml++'s YAML formatter does, on toml++'s formatter base (which
 * formats every scalar), and quotes such strings, keys included.  Anything
 * else prints exactly as toml++ prints it.
 */
#include "tolvik/outputPrinter.h"

#include <iostream>
#include <string_view>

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

bool IsBareCharacter(char c)
{
   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '_' || c == '-';
}

bool EqualsIgnoringCase(std::string_view text, std::string_view lower)
{
   if (text.size() != lower.size()) {
      return false;
   }
   for (size_t i = 0; i < text.size(); i++) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') {
         c = static_cast<char>(c - 'A' + 'a');
      }
      if (c != lower[i]) {
         return false;
      }
   }
   return true;
}

} // namespace

/*
 * TRUE when toml++ would write text bare and a YAML reader would then not
 * read it back as this string: numbers, dates and times (they start with a
 * digit or a sign), the sequence indicator "-", and the YAML 1.1 words for
 * booleans and null in any case.
 */
bool YamlNeedsQuotes(std::string_view text)
{
   static constexpr std::string_view kWords[] = {"y",  "yes", "n",     "no",  "true",
                                                 "false", "on",  "off", "null"};
   if (text.empty()) {
      return false;
   }
   for (char c : text) {
      if (!IsBareCharacter(c)) {
         return false;
      }
   }
   if ((text[0] >= '0' && text[0] <= '9') || text[0] == '-') {
      return true;
   }
   for (std::string_view word : kWords) {
      if (EqualsIgnoringCase(text, word)) {
         return true;
      }
   }
   return false;
}

namespace {

class YamlWriter : toml::impl::formatter {
public:
   YamlWriter(const toml::table &table, toml::format_flags flags)
      : formatter(&table, nullptr, kConstants, {flags, "  "}), table_(table)
   {
   }

   void Write(std::ostream &out)
   {
      attach(out);
      decrease_indent();   /* root entries and sub-tables share one indent */
      Print(table_, false);
      detach();
   }

private:
   /* As toml++'s YAML formatter: dates and times quoted, no TOML
    * multi-line strings. */
   static constexpr toml::impl::formatter_constants kConstants = {
      toml::format_flags::quote_dates_and_times | toml::format_flags::indentation,
      toml::format_flags::allow_multi_line_strings,
      ".inf",
      "-.inf",
      ".NAN",
      "true",
      "false",
   };

   void PrintQuoted(std::string_view text)
   {
      const char quote = literal_strings_allowed() ? '\'' : '"';
      print_unformatted(quote);
      print_unformatted(text);
      print_unformatted(quote);
   }

   void PrintKey(std::string_view key)
   {
      if (YamlNeedsQuotes(key)) {
         PrintQuoted(key);
         return;
      }
      print_string(key, false, true);
   }

   void PrintText(const std::string &text)
   {
      if (text.empty()) {
         print_string(text);
         return;
      }
      if (text.find('\n') == std::string::npos) {
         if (YamlNeedsQuotes(text)) {
            PrintQuoted(text);
            return;
         }
         print_string(text, false, true);
         return;
      }
      /* A block scalar, one line of the text a line, the last newline
       * stripped. */
      print_unformatted("|-");
      increase_indent();
      size_t start = 0;
      while (start <= text.size()) {
         size_t end = text.find('\n', start);
         if (end == std::string::npos) {
            end = text.size();
         }
         if (start != end || end != text.size()) {
            print_newline();
            print_indent();
            print_unformatted(std::string_view(text).substr(start, end - start));
         }
         start = end + 1;
      }
      decrease_indent();
   }

   void PrintNode(const toml::node &node, bool parentIsArray)
   {
      switch (node.type()) {
      case toml::node_type::table:
         Print(*node.as_table(), parentIsArray);
         break;
      case toml::node_type::array:
         Print(*node.as_array(), parentIsArray);
         break;
      case toml::node_type::string:
         PrintText(node.as_string()->get());
         break;
      default:
         print_value(node, node.type());
      }
   }

   void Print(const toml::table &table, bool parentIsArray)
   {
      if (table.empty()) {
         print_unformatted("{}");
         return;
      }
      increase_indent();
      for (auto &&[key, value] : table) {
         if (!parentIsArray) {
            print_newline();
            print_indent();
         }
         parentIsArray = false;
         PrintKey(key.str());
         print_unformatted(terse_kvps() ? ":" : ": ");
         PrintNode(value, false);
      }
      decrease_indent();
   }

   void Print(const toml::array &array, bool parentIsArray)
   {
      if (array.empty()) {
         print_unformatted("[]");
         return;
      }
      increase_indent();
      for (const toml::node &value : array) {
         if (!parentIsArray) {
            print_newline();
            print_indent();
         }
         parentIsArray = false;
         print_unformatted("- ");
         PrintNode(value, true);
      }
      decrease_indent();
   }

   const toml::table &table_;
};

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
      YamlWriter(table, YamlFlags).Write(out);
      break;
   }
   out << "\n";
   out.flush();
}
