/*
 * The output printer: a result tree printed as TOML, YAML and JSON parses
 * back (with Python's own parsers) to the same values; the format option's
 * default is YAML.
 */
#include <gtest/gtest.h>

#include "tolvik/outputPrinter.h"
#include "tolvikTestUtil.h"

using NRVManage::Enum;
using NRVManage::Variant;
using tolvikTest::RunProgram;
using tolvikTest::StreamCapture;
using tolvikTest::TempDir;

namespace {

Variant Format(int32_t value)
{
   Enum e = OutputFormat;
   e.value = value;
   return e;
}

std::string Print(const toml::table &table, const Variant &format)
{
   StreamCapture out(std::cout);
   PrintTable(table, format);
   return out.text();
}

toml::table ResultTree()
{
   toml::table devices0{{"label", "ethernet0"}, {"present", true}, {"connectionType", 2}};
   toml::table devices1{{"label", "ethernet1"}, {"present", false}, {"connectionType", 0}};
   return toml::table{
      {"name", "Main \"chipset\" \u00fcn\u00efcode \u2014 ok"},
      {"path", "C:\\dir\\file"},
      {"multi", "line one\nline two\twith a tab"},
      {"empty", ""},
      {"colon", "a: b # c"},
      {"count", 42},
      {"negative", -7},
      {"big", int64_t(9007199254740993)},
      {"ratio", 1.5},
      {"enabled", true},
      {"disabled", false},
      {"IsPresent", 1},
      {"device", "scsi0:0"},
      {"list", toml::array{1, 2, 3}},
      {"strings", toml::array{"a", "b: c"}},
      {"nested", toml::table{{"inner", toml::table{{"deep", 1}}}, {"label", "x"}}},
      {"devices", toml::array{devices0, devices1}},
   };
}

const char kCanonical[] =
   "{\"IsPresent\": 1, \"big\": 9007199254740993, \"colon\": \"a: b # c\", \"count\": 42, "
   "\"device\": \"scsi0:0\", \"devices\": [{\"connectionType\": 2, \"label\": \"ethernet0\", "
   "\"present\": true}, {\"connectionType\": 0, \"label\": \"ethernet1\", \"present\": "
   "false}], \"disabled\": false, \"empty\": \"\", \"enabled\": true, "
   "\"list\": [1, 2, 3], \"multi\": \"line one\\nline two\\twith a tab\", \"name\": \"Main "
   "\\\"chipset\\\" \\u00fcn\\u00efcode \\u2014 ok\", \"negative\": -7, \"nested\": {\"inner\": "
   "{\"deep\": 1}, \"label\": \"x\"}, \"path\": \"C:\\\\dir\\\\file\", "
   "\"ratio\": 1.5, \"strings\": [\"a\", \"b: c\"]}\n";

/* The tree printed in the format, read back by Python, as canonical JSON. */
std::string ParseBack(const toml::table &tree, int32_t value, const std::string &name)
{
   TempDir dir;
   std::string printed = Print(tree, Format(value));
   std::string file = dir.Write("tree." + name, printed);
   tolvikTest::RunResult parsed =
      RunProgram(PYTHON3_PATH, {NORVANE_TEST_DATA "/tests/parseBack.py", name, file});
   EXPECT_EQ(parsed.status, 0) << parsed.err << printed;
   return parsed.out;
}

TEST(PrinterTest, EachFormatParsesBackToTheSameValues)
{
   toml::table tree = ResultTree();
   EXPECT_EQ(ParseBack(tree, OutputToml, "toml"), kCanonical);
   EXPECT_EQ(ParseBack(tree, OutputYaml, "yaml"), kCanonical);
   EXPECT_EQ(ParseBack(tree, OutputJson, "json"), kCanonical);
}

/*
 * toml++'s YAML writer leaves a string bare when it holds only letters,
 * digits, "_" and "-", so a YAML reader would take "1024", "TRUE", "null" or
 * "2024-01-01" for a number, a boolean, nothing or a date.  The printer
 * quotes such strings (and keys), so every format reads back the strings.
 */
TEST(PrinterTest, ScalarLookingStringsStayStringsInEveryFormat)
{
   toml::table tree{{"memsize", "1024"},  {"flag", "TRUE"},     {"nothing", "null"},
                    {"octal", "0123"},    {"day", "2024-01-01"}, {"dash", "-"},
                    {"hex", "0x1F"},      {"yes", "yes"},       {"off", "Off"},
                    {"negative", "-12"},  {"under", "1_000"},    {"exp", "1e3"},
                    {"1024", "key"},      {"true", "key too"},   {"word", "ethernet0"},
                    {"list", toml::array{"no", "42", "plain"}},
                    {"nested", toml::table{{"n", "N"}, {"y", "Yes"}}}};
   const char canonical[] =
      "{\"1024\": \"key\", \"dash\": \"-\", \"day\": \"2024-01-01\", \"exp\": \"1e3\", "
      "\"flag\": \"TRUE\", \"hex\": \"0x1F\", \"list\": [\"no\", \"42\", \"plain\"], "
      "\"memsize\": \"1024\", \"negative\": \"-12\", \"nested\": {\"n\": \"N\", \"y\": "
      "\"Yes\"}, \"nothing\": \"null\", \"octal\": \"0123\", \"off\": \"Off\", \"true\": "
      "\"key too\", \"under\": \"1_000\", \"word\": \"ethernet0\", \"yes\": \"yes\"}\n";
   EXPECT_EQ(ParseBack(tree, OutputToml, "toml"), canonical);
   EXPECT_EQ(ParseBack(tree, OutputYaml, "yaml"), canonical);
   EXPECT_EQ(ParseBack(tree, OutputJson, "json"), canonical);
}

/* Every string, as a value and as a key, reads back from YAML as itself:
 * quotes, tabs, controls, YAML's own line breaks, leading and trailing
 * blanks and line breaks. */
TEST(PrinterTest, EveryYamlStringReadsBackAsItself)
{
   const char *const texts[] = {
      "'q'",        "it's",         "x\ty",          "tab\t",        "\ttab",
      "say \"hi\"", "\"",           "back\\slash",    "cr\rx",        "del\x7F",
      "nul\x01",    "esc\x1B[0m",   "nl\xC2\x85x",    "ls\xE2\x80\xA8x", "ps\xE2\x80\xA9x",
      "c1\xC2\x80",  "bom\xEF\xBB\xBFx", "\nleading",    "two\n\n",      " two\nlines",
      "a\nb\tc",     "q'\n'",        "\tfirst\nline", "last\n",        "~",
      "<<",         ": colon",      "a: b",          "- x",          "#hash",
      " lead",      "trail ",       ".inf",          "1.5",          "12:30",
      "*star",      "&amp",         "!bang",         "%pct",         "@at",
      "`tick",      "{brace}",      "[br]",          ",comma",       "?q",
      "|pipe",      ">fold",        "\xC3\xBF",       "\xF0\x9F\x98\x80", "mid # hash",
   };
   toml::table tree;
   toml::array values;
   int i = 0;
   for (const char *text : texts) {
      tree.insert("v" + std::to_string(i++), text);
      tree.insert(std::string("k ") + text, i);
      values.push_back(text);
   }
   tree.insert("list", values);
   std::string expected = ParseBack(tree, OutputJson, "json");
   EXPECT_EQ(ParseBack(tree, OutputYaml, "yaml"), expected) << Print(tree, Format(OutputYaml));
}

TEST(PrinterTest, YamlQuotesOnlyWhatAReaderWouldRetype)
{
   for (const char *text : {"1024", "0x1F", "-", "-12", "2024-01-01", "TRUE", "yes", "No",
                            "ON", "off", "y", "N", "null", "NULL", "12abc"}) {
      EXPECT_TRUE(YamlNeedsQuotes(text)) << text;
   }
   for (const char *text : {"", "ethernet0", "tqxnet3", "nat", "auto", "_1", "nulls", "yess",
                            "a.b", "two words", "1.5"}) {
      EXPECT_FALSE(YamlNeedsQuotes(text)) << text;
   }
   /* Without such strings the output is toml++'s own, byte for byte. */
   toml::table tree = ResultTree();
   std::ostringstream plain;
   plain << toml::yaml_formatter(tree, toml::format_flags::quote_dates_and_times |
                                           toml::format_flags::allow_literal_strings |
                                           toml::format_flags::allow_unicode_strings |
                                           toml::format_flags::allow_octal_integers |
                                           toml::format_flags::allow_hexadecimal_integers |
                                           toml::format_flags::indentation)
         << "\n";
   EXPECT_EQ(Print(tree, Format(OutputYaml)), plain.str());
   EXPECT_EQ(Print(toml::table{{"memsize", "1024"}, {"name", "basic"}}, Format(OutputYaml)),
             "memsize: '1024'\nname: basic\n");
}

TEST(PrinterTest, DefaultIsYamlIndentedByTwo)
{
   toml::table tree{{"outer", toml::table{{"inner", 1}}}};
   const Variant &dflt = FormatOption.defaultValue;
   ASSERT_EQ(std::get<Enum>(dflt).value, OutputDefault);
   EXPECT_FALSE(FormatAskedFor(dflt));
   EXPECT_TRUE(FormatAskedFor(Format(OutputYaml)));
   std::string yaml = Print(tree, dflt);
   EXPECT_EQ(yaml, "outer: \n  inner: 1\n");
   EXPECT_EQ(Print(tree, Format(OutputYaml)), yaml);
   EXPECT_EQ(Print(tree, Format(7)), yaml);
   std::string json = Print(tree, Format(OutputJson));
   EXPECT_EQ(json, "{\n    \"outer\" : {\n        \"inner\" : 1\n    }\n}\n");
   std::string toml = Print(tree, Format(OutputToml));
   EXPECT_EQ(toml, "[outer]\ninner = 1\n");
}

TEST(PrinterTest, EmptyTableIsTheFormattersRenderingAndANewline)
{
   toml::table empty;
   std::ostringstream toml, yaml, json;
   toml << toml::toml_formatter(empty) << "\n";
   yaml << toml::yaml_formatter(empty) << "\n";
   json << toml::json_formatter(empty) << "\n";
   EXPECT_EQ(Print(empty, Format(OutputToml)), toml.str());
   EXPECT_EQ(Print(empty, Format(OutputYaml)), yaml.str());
   EXPECT_EQ(Print(empty, Format(OutputJson)), json.str());
}

TEST(PrinterTest, FormatMustBeAnEnumeration)
{
   toml::table tree{{"a", 1}};
   StreamCapture out(std::cout);
   try {
      PrintTable(tree, Variant(int32_t(2)));
      FAIL() << "no exception";
   } catch (const std::bad_variant_access &e) {
      EXPECT_STREQ(e.what(), "Unexpected index");
   }
   EXPECT_EQ(out.text(), "");
}

TEST(PrinterTest, FormatOptionRow)
{
   EXPECT_EQ(FormatOption.name, "-f");
   EXPECT_EQ(FormatOption.longName, "--format");
   EXPECT_EQ(FormatOption.kind, ArgumentKind::Optional);
   EXPECT_EQ(FormatOption.help, "Sets the format of the output.");
   EXPECT_TRUE(FormatOption.TakesValue());
   EXPECT_EQ(FormatOption.ArgumentTypeName(), "toml, yaml, json");
}

} // namespace

/* A list of texts prints byte for byte as the table of the same entries,
 * in every format: keys in byte order, the first of two equal keys kept,
 * each text in the style its table would give it. */
TEST(PrinterTest, TextEntriesPrintAsTheirTable)
{
   const std::vector<TextEntry> entries = {
      {"zeta", "last"},          {"Alpha", "1024"},        {"alpha", "yes"},
      {"multi", "one\ntwo"},     {"edge", "\nboth\n"},     {"quote", "it's \"q\" \\"},
      {"tab", "a\tb"},           {"lead", " x"},           {"wide", "caf\u00e9 \u2028x"},
      {"none", nullptr},         {"zeta", "dropped"},      {"a.b:c", "-"},
      {"bare-key_1", ""},        {"\u00fcber", "0x1F"},      {"No", "off"},
      {"1st", "-x"},             {"it's", "a 'b' c"},      {"sp ace", "trail "},
      {"del", "a\x7f"},          {"ctl", "a\x01b"},         {"bad", "\xff"},
      {"dots.a_b-c", "x=y # z"}, {"NULL", "Nullable"},
   };
   toml::table table;
   for (const TextEntry &e : entries) {
      table.insert(e.key, std::string(e.text != nullptr ? e.text : ""));
   }
   for (int32_t format : {OutputToml, OutputYaml, OutputJson, OutputDefault}) {
      for (bool empty : {false, true}) {
         std::vector<TextEntry> list = empty ? std::vector<TextEntry>() : entries;
         std::string printed;
         {
            StreamCapture out(std::cout);
            PrintTextEntries(list, Format(format));
            printed = out.text();
         }
         EXPECT_EQ(printed, Print(empty ? toml::table() : table, Format(format)))
            << format << " " << empty;
      }
   }
}

/* A list longer than the chunks the YAML output is written in prints as its
 * table too, texts of every style on either side of a chunk's end. */
TEST(PrinterTest, LongTextEntryListPrintsAsItsTable)
{
   static const char *const kTexts[] = {"value with some text", "it's", "multi\nline",
                                        "caf\u00e9", "1024", ""};
   std::vector<std::string> keys;
   for (int i = 0; i < 4000; i++) {
      keys.push_back("device" + std::to_string(i % 97) + ".setting" + std::to_string(i));
   }
   std::vector<TextEntry> entries;
   toml::table table;
   for (size_t i = 0; i < keys.size(); i++) {
      const char *text = kTexts[i % (sizeof kTexts / sizeof kTexts[0])];
      entries.push_back({keys[i].c_str(), text});
      table.insert(keys[i], std::string(text));
   }
   for (int32_t format : {OutputYaml, OutputDefault}) {
      std::vector<TextEntry> list = entries;
      std::string printed;
      {
         StreamCapture out(std::cout);
         PrintTextEntries(list, Format(format));
         printed = out.text();
      }
      ASSERT_GT(printed.size(), 2u * 64 * 1024);
      EXPECT_EQ(printed, Print(table, Format(format))) << format;
   }
}
