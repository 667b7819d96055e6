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
 * formats every scalar), and quotes such strings, keys included.  toml++
 * also leaves a string holding a single quote or a tab bare, and puts line
 * breaks of YAML's own (U+0085, U+2028, U+2029) and controls into quotes
 * where a reader folds or refuses them: those strings are written here,
 * single-quoted (quotes doubled) or double-quoted with YAML escapes.
 * Anything else prints exactly as toml++ prints it.
 */
#include "tolvik/outputPrinter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

constexpr bool IsBareCharacter(char c)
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

/* The next code point of text at i (advanced), or -1 for a byte that
 * starts no valid UTF-8 sequence (i then moves by one byte). */
int32_t NextCodePoint(std::string_view text, size_t &i)
{
   unsigned char c = (unsigned char)text[i];
   int length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3
                                : (c & 0xF8) == 0xF0 ? 4 : 0;
   int32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
   if (length == 0 || i + (size_t)length > text.size()) {
      i++;
      return -1;
   }
   for (int k = 1; k < length; k++) {
      unsigned char next = (unsigned char)text[i + (size_t)k];
      if ((next & 0xC0) != 0x80) {
         i++;
         return -1;
      }
      cp = (cp << 6) | (next & 0x3F);
   }
   static const int32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
   if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      i++;
      return -1;
   }
   i += (size_t)length;
   return cp;
}

/* Code points a YAML reader refuses raw or reads as a line break. */
bool NeedsEscape(int32_t cp)
{
   return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 ||
          cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

enum class YamlStyle { Toml, Block, Single, Double };

/* The source of a writer that prints entries of no table. */
const toml::table kNoTable;

/* How text is written so that a YAML reader reads it back unchanged. */
YamlStyle YamlStyleOf(std::string_view text)
{
   if (text.empty()) {
      return YamlStyle::Toml;
   }
   if (YamlNeedsQuotes(text)) {
      return YamlStyle::Single;
   }
   /* Tabs stay literal in a block, and only there. */
   const bool breaks = text.find('\n') != std::string_view::npos;
   bool escape = false;
   bool quote = false;
   for (size_t i = 0; i < text.size();) {
      int32_t cp = NextCodePoint(text, i);
      quote |= cp == '\'';
      escape |= cp == -1 || (NeedsEscape(cp) && cp != '\n' && !(cp == '\t' && breaks));
   }
   if (breaks) {
      /* A literal block keeps every line as written, except leading blanks
       * of its first line and trailing line breaks. */
      bool block = !escape && text.front() != ' ' && text.front() != '\n' &&
                   text.back() != '\n';
      return block ? YamlStyle::Block : YamlStyle::Double;
   }
   if (escape) {
      return YamlStyle::Double;
   }
   return quote ? YamlStyle::Single : YamlStyle::Toml;
}

/* text as a YAML double-quoted scalar. */
std::string YamlDoubleQuoted(std::string_view text)
{
   std::string out = "\"";
   char hex[16];
   for (size_t i = 0; i < text.size();) {
      size_t start = i;
      int32_t cp = NextCodePoint(text, i);
      switch (cp) {
      case '"':
         out += "\\\"";
         continue;
      case '\\':
         out += "\\\\";
         continue;
      case '\t':
         out += "\\t";
         continue;
      case '\n':
         out += "\\n";
         continue;
      case '\r':
         out += "\\r";
         continue;
      case 0x85:
         out += "\\N";
         continue;
      case 0x2028:
         out += "\\L";
         continue;
      case 0x2029:
         out += "\\P";
         continue;
      default:
         break;
      }
      if (cp == -1) {
         snprintf(hex, sizeof hex, "\\x%02X", (unsigned char)text[start]);
         out += hex;
      } else if (NeedsEscape(cp)) {
         snprintf(hex, sizeof hex, cp < 0x100 ? "\\x%02X" : "\\u%04X", (unsigned)cp);
         out += hex;
      } else {
         out.append(text.substr(start, i - start));
      }
   }
   return out + "\"";
}

/* text as a YAML single-quoted scalar (no character in it needs escaping). */
std::string YamlSingleQuoted(std::string_view text)
{
   std::string out = "'";
   for (char c : text) {
      out += c;
      if (c == '\'') {
         out += '\'';
      }
   }
   return out + "'";
}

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

   /*
    * Appends to doc what Write writes for a table of these texts (sorted,
    * keys unique), calling flush() whenever doc holds chunk bytes or more.
    * A key or text of printable ASCII, the bulk of any configuration, is
    * written here directly; any other goes through the formatter, on a
    * stream of its own, in the state it would have met.
    */
   template <typename Flush>
   void Write(std::string &doc, const std::vector<TextEntry> &entries, size_t chunk, Flush flush)
   {
      std::ostringstream scratch;
      attach(scratch);
      if (entries.empty()) {
         doc += "{}";
      }
      const std::string_view separator = terse_kvps() ? ":" : ": ";
      bool first = true;
      for (const TextEntry &entry : entries) {
         /* print_newline: the document's first line needs none. */
         if (!first) {
            doc += '\n';
         }
         first = false;
         const std::string_view key = entry.key;
         if (!AppendPlainScalar(doc, key)) {
            AppendFormatted(doc, scratch, [&] { PrintKey(key); });
         }
         doc += separator;
         const std::string_view text = entry.text != nullptr ? entry.text : "";
         if (!AppendPlainScalar(doc, text)) {
            AppendFormatted(doc, scratch, [&] { PrintText(text); });
         }
         if (doc.size() >= chunk) {
            flush();
         }
      }
      detach();
   }

private:
   /* The classes of a byte for AppendPlainScalar. */
   static constexpr uint8_t kPrintable = 1;   /* 0x20 to 0x7E */
   static constexpr uint8_t kBare = 2;        /* IsBareCharacter */
   static constexpr uint8_t kNoQuote = 4;     /* not a single quote */
   static constexpr std::array<uint8_t, 256> kPlainClass = [] {
      std::array<uint8_t, 256> classes{};
      for (int c = 0x20; c <= 0x7E; c++) {
         classes[c] = kPrintable | (IsBareCharacter((char)c) ? kBare : 0) |
                      (c != '\'' ? kNoQuote : 0);
      }
      return classes;
   }();

   /*
    * text written as PrintScalar writes it, when it is not empty and only
    * printable ASCII: bare when it is all bare characters a YAML reader
    * takes for a string, else single-quoted, quotes doubled (the literal
    * string toml++ writes for a text without quotes is the same).  FALSE,
    * with nothing appended, for any other text.
    */
   static bool AppendPlainScalar(std::string &doc, std::string_view text)
   {
      if (text.empty()) {
         return false;
      }
      /* What every byte of text is (the classes of kPlainClass, and-ed). */
      uint8_t all = kPrintable | kBare | kNoQuote;
      for (char c : text) {
         all &= kPlainClass[(unsigned char)c];
      }
      if ((all & kPrintable) == 0) {
         return false;
      }
      const bool quote = (all & kNoQuote) == 0;
      if ((all & kBare) != 0 && !YamlNeedsQuotes(text)) {
         doc += text;
         return true;
      }
      doc += '\'';
      if (!quote) {
         doc += text;
      } else {
         for (char c : text) {
            doc += c;
            if (c == '\'') {
               doc += '\'';
            }
         }
      }
      doc += '\'';
      return true;
   }

   /* What print() writes after a key separator, appended to doc. */
   template <typename Print>
   void AppendFormatted(std::string &doc, std::ostringstream &scratch, Print print)
   {
      scratch.str(std::string());
      print();
      doc += scratch.str();
   }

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

   /* A key or a one-line text in the style it needs; FALSE for a block. */
   bool PrintScalar(std::string_view text)
   {
      switch (YamlStyleOf(text)) {
      case YamlStyle::Single:
         print_unformatted(YamlSingleQuoted(text));
         return true;
      case YamlStyle::Double:
         print_unformatted(YamlDoubleQuoted(text));
         return true;
      case YamlStyle::Toml:
         if (text.empty()) {
            print_string(text);
         } else {
            print_string(text, false, true);
         }
         return true;
      case YamlStyle::Block:
         return false;
      }
      return false;
   }

   void PrintKey(std::string_view key)
   {
      if (!PrintScalar(key)) {
         print_unformatted(YamlDoubleQuoted(key));
      }
   }

   void PrintText(std::string_view text)
   {
      if (PrintScalar(text)) {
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
            print_unformatted(text.substr(start, end - start));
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

/*
 * toml++'s TOML and JSON writers, for a table of texts alone: the same calls
 * on the same formatter base, in the order its toml_formatter and
 * json_formatter make them for such a table.
 */
class TextEntryWriter : toml::impl::formatter {
public:
   static constexpr toml::impl::formatter_constants kToml = {
      toml::format_flags::none, toml::format_flags::none, "inf", "-inf", "nan", "true", "false",
   };
   static constexpr toml::impl::formatter_constants kJson = {
      toml::format_flags::quote_dates_and_times,
      toml::format_flags::allow_literal_strings | toml::format_flags::allow_multi_line_strings,
      "Infinity",
      "-Infinity",
      "NaN",
      "true",
      "false",
   };

   TextEntryWriter(const toml::impl::formatter_constants &constants, toml::format_flags flags)
      : formatter(&kNoTable, nullptr, constants, {flags, "    "})
   {
   }

   void WriteToml(std::ostream &out, const std::vector<TextEntry> &entries)
   {
      attach(out);
      for (const TextEntry &entry : entries) {
         print_newline();
         print_string(entry.key, false, true);
         print_unformatted(terse_kvps() ? "=" : " = ");
         print_string(entry.text != nullptr ? entry.text : "");
      }
      detach();
   }

   void WriteJson(std::ostream &out, const std::vector<TextEntry> &entries)
   {
      attach(out);
      if (entries.empty()) {
         print_unformatted("{}");
         detach();
         return;
      }
      print_unformatted('{');
      if (indent_sub_tables()) {
         increase_indent();
      }
      bool first = true;
      for (const TextEntry &entry : entries) {
         if (!first) {
            print_unformatted(',');
         }
         first = false;
         print_newline(true);
         print_indent();
         print_string(entry.key, false);
         print_unformatted(terse_kvps() ? ":" : " : ");
         print_string(entry.text != nullptr ? entry.text : "");
      }
      if (indent_sub_tables()) {
         decrease_indent();
      }
      print_newline(true);
      print_indent();
      print_unformatted('}');
      detach();
   }

};

} // namespace

bool FormatAskedFor(const NRVManage::Variant &format)
{
   const NRVManage::Enum *chosen = std::get_if<NRVManage::Enum>(&format);
   return chosen != nullptr && chosen->value != OutputDefault;
}

namespace {

/* A stream buffer that hands what is written to standard output in pieces
 * of a fixed size: a long list's document is never whole in memory, and
 * standard output still sees few, large writes. */
class PiecewiseStandardOutput : public std::streambuf {
public:
   PiecewiseStandardOutput() : piece_(kPiece) { setp(piece_.data(), piece_.data() + piece_.size()); }

protected:
   int_type overflow(int_type c) override
   {
      Hand();
      if (!traits_type::eq_int_type(c, traits_type::eof())) {
         *pptr() = traits_type::to_char_type(c);
         pbump(1);
      }
      return traits_type::not_eof(c);
   }

   int sync() override
   {
      Hand();
      std::cout.flush();
      return 0;
   }

private:
   static constexpr size_t kPiece = 64 * 1024;

   void Hand()
   {
      std::cout.write(pbase(), pptr() - pbase());
      setp(piece_.data(), piece_.data() + piece_.size());
   }

   std::vector<char> piece_;
};

/* The document that write(out) writes, then a newline, on standard output:
 * piecewise writes through the synchronised std::cout cost a locked stdio
 * call each, so they gather in pieces, and a long list's document is never
 * whole in memory. */
template <typename Write>
void PrintDocument(Write write)
{
   PiecewiseStandardOutput piecewise;
   std::ostream document(&piecewise);
   write(document);
   document << "\n";
   document.flush();
}

} // namespace

void PrintTable(const toml::table &table, const NRVManage::Variant &format)
{
   const NRVManage::Enum &chosen = NRVManage::Get<NRVManage::Enum>(format);
   PrintDocument([&](std::ostream &out) {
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
   });
}

void PrintTextEntries(std::vector<TextEntry> &entries, const NRVManage::Variant &format)
{
   const NRVManage::Enum &chosen = NRVManage::Get<NRVManage::Enum>(format);
   /* A table's order: its keys compared as bytes, the first of equal keys
    * kept. */
   std::stable_sort(entries.begin(), entries.end(), [](const TextEntry &a, const TextEntry &b) {
      return strcmp(a.key, b.key) < 0;
   });
   entries.erase(std::unique(entries.begin(), entries.end(),
                             [](const TextEntry &a, const TextEntry &b) {
                                return strcmp(a.key, b.key) == 0;
                             }),
                 entries.end());
   switch (chosen.value) {
   case OutputToml:
      PrintDocument([&](std::ostream &out) {
         TextEntryWriter(TextEntryWriter::kToml, TomlFlags).WriteToml(out, entries);
      });
      break;
   case OutputJson:
      PrintDocument([&](std::ostream &out) {
         TextEntryWriter(TextEntryWriter::kJson, JsonFlags).WriteJson(out, entries);
      });
      break;
   default: {
      /* Written in chunks of a fixed size: a long list needs no document
       * of its whole size in memory. */
      constexpr size_t kChunk = 64 * 1024;
      std::string doc;
      doc.reserve(kChunk + 4096);
      const auto flush = [&doc] {
         std::cout.write(doc.data(), (std::streamsize)doc.size());
         doc.clear();
      };
      YamlWriter(kNoTable, YamlFlags).Write(doc, entries, kChunk, flush);
      doc += '\n';
      flush();
      std::cout.flush();
      break;
   }
   }
}
