/*
 * The output printer of tolvik's queries: a result tree (a toml++ table)
 * written on standard output as TOML, YAML (the default) or JSON, as the
 * "--format" option chose.  The formatters are toml++'s own; YAML quotes the
 * strings that a YAML reader would otherwise take for another type.
 *
 * Each source file that includes this header gets its own copy of the
 * format enumeration and of the format option row (internal linkage), built
 * before main runs; a module copies the option row into every command that
 * prints a table.
 */
#ifndef TOLVIK_OUTPUTPRINTER_H
#define TOLVIK_OUTPUTPRINTER_H

#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "tolvik/argument.h"

enum OutputFormatValue : int32_t {
   OutputToml = 0,
   OutputYaml = 1,
   OutputJson = 2,
   OutputDefault = 3,   /* no format asked for: YAML, notices as they come */
};

/* One of each in the program (not one per file that includes this), built
 * once before main. */
inline const NRVManage::Enum OutputFormat({{"toml", OutputToml},
                                           {"yaml", OutputYaml},
                                           {"json", OutputJson}},
                                          OutputDefault);

inline const Argument FormatOption = MakeOption("-f", "--format", OutputFormat,
                                                "Sets the format of the output.");

/* TRUE when the user asked for a format: standard output must then hold
 * the document alone. */
bool FormatAskedFor(const NRVManage::Variant &format);

/* Writes the table in the format that format (an Enum value) selects,
 * then a newline, and flushes.  A format that holds no Enum raises
 * NRVManage::UnexpectedIndex. */
void PrintTable(const toml::table &table, const NRVManage::Variant &format);

/* One entry of a flat list of texts: its key and its text (NULL as ""). */
struct TextEntry {
   const char *key;
   const char *text;
};

/* Writes the entries exactly as PrintTable writes a table of them (keys in
 * byte order, of two entries with one key the first), without building the
 * table: a long list of texts prints in one pass over one list.  Sorts
 * entries. */
void PrintTextEntries(std::vector<TextEntry> &entries, const NRVManage::Variant &format);

/* TRUE when a YAML reader would not read text back as this string were it
 * written bare (numbers, dates, "-", boolean and null words); the YAML
 * output quotes such strings and keys. */
bool YamlNeedsQuotes(std::string_view text);

#endif
