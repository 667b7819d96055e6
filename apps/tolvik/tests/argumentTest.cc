/*
 * The argument model: conversion of words into typed values, the rows'
 * constructors, copies and their diagnostic form.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "tolvik/argument.h"
#include "tolvikTestUtil.h"

using NRVManage::Enum;
using NRVManage::Variant;
using tolvikTest::StreamCapture;
using tolvikTest::Words;

namespace {

// The default, yaml at 1, is neither the first nor the last entry, so a test can tell a chosen
// json (2) from an untouched default.
const Enum kFormats({{"toml", 0}, {"yaml", 1}, {"json", 2}}, 1);

/* The text of the exception TakeValue throws, "" when it throws none. */
std::string TakeError(Argument &row, Words &words)
{
   // Range errors pass through this same catch, so both "Invalid argument" and "Out of range"
   // texts must arrive as std::invalid_argument. An exception of another type escapes the helper
   // and fails the test.
   try {
      row.TakeValue(words.line());
   } catch (const std::invalid_argument &e) {
      return e.what();
   }
   return "";
}

// is64 picks the type of the row's default and with it the conversion under test. value is read
// only when error is empty.
struct IntCase {
   std::string word;
   bool is64;
   int64_t value;
   std::string error;
};

TEST(ArgumentTest, IntegerWordsTakeTheirBaseFromThePrefix)
{
   // The prefix selects the base: 0x1A is 1*16+10 = 26 and 010 is octal 8. Leading blanks are
   // skipped, but anything after the digits, even one blank, rejects the word. 2147483648 is 2^31,
   // one above the 32-bit maximum, so it fails for int32_t and passes for int64_t.
   const IntCase cases[] = {
      {"0x1A", false, 26, ""},
      {"010", false, 8, ""},
      {"12abc", false, 0, "Invalid argument: '12abc' is not an integer"},
      {"4G", false, 0, "Invalid argument: '4G' is not an integer"},
      {"2x", true, 0, "Invalid argument: '2x' is not an integer"},
      {"0x10z", false, 0, "Invalid argument: '0x10z' is not an integer"},
      {"1.5", false, 0, "Invalid argument: '1.5' is not an integer"},
      {"7 ", false, 0, "Invalid argument: '7 ' is not an integer"},
      {"  -42", false, -42, ""},
      {"0X10", true, 16, ""},
      {"abc", false, 0, "Invalid argument: 'abc' is not an integer"},
      {"2147483648", false, 0, "Out of range: '2147483648' is outside the valid integer range"},
      {"-2147483649", false, 0, "Out of range: '-2147483649' is outside the valid integer range"},
      {"2147483648", true, 2147483648LL, ""},
      {"9223372036854775808", true, 0,
       "Out of range: '9223372036854775808' is outside the valid integer range"},
      {"x1", true, 0, "Invalid argument: 'x1' is not an integer"},
   };
   for (const IntCase &c : cases) {
      SCOPED_TRACE(c.word);
      // The alternative held by the default Variant is what makes the row an int or an int64 row.
      // No separate type is passed.
      Argument row = MakePositional("<n>", "", ArgumentKind::Required,
                                    c.is64 ? Variant(int64_t(0)) : Variant(int32_t(0)),
                                    ArgumentPositional);
      Words words({c.word});
      EXPECT_EQ(TakeError(row, words), c.error);
      if (c.error.empty()) {
         if (c.is64) {
            EXPECT_EQ(std::get<int64_t>(row.value), c.value);
         } else {
            EXPECT_EQ(std::get<int32_t>(row.value), c.value);
         }
      } else {
         // A failed conversion must leave the row unset, otherwise a rejected word would look like
         // a given argument.
         EXPECT_FALSE(row.IsSet());
      }
   }
}

TEST(ArgumentTest, PositionalBooleanWords)
{
   // The words match in any case and may be shortened to t or F. Integers count too: 0 is false
   // and another number, such as -3, is true.
   const std::pair<std::string, bool> good[] = {
      {"TRUE", true},  {"Enable", true}, {"1", true},        {"-3", true}, {"t", true},
      {"0", false},    {"F", false},     {"DISABLE", false}, {"false", false},
   };
   for (const auto &[word, expected] : good) {
      SCOPED_TRACE(word);
      Argument row = MakePositional("<on>", "", ArgumentKind::Required, false, ArgumentPositional);
      Words words({word});
      EXPECT_EQ(TakeError(row, words), "");
      EXPECT_EQ(std::get<bool>(row.value), expected);
   }
   Argument row = MakePositional("<on>", "", ArgumentKind::Required, true, ArgumentPositional);
   Words yes({"yes"});
   EXPECT_EQ(TakeError(row, yes), "Invalid argument: 'yes' is not a boolean");
   Words trailing({"1x"});
   EXPECT_EQ(TakeError(row, trailing), "Invalid argument: '1x' is not a boolean");
   // 99999999999 is a well-formed integer that needs more than 32 bits, so it gets the range
   // message and not "is not a boolean".
   Words huge({"99999999999"});
   EXPECT_EQ(TakeError(row, huge),
             "Out of range: '99999999999' is outside the valid boolean range");
   // One row went through all three refusals, so this check covers each of them.
   EXPECT_FALSE(row.IsSet());
}

TEST(ArgumentTest, SwitchNegatesItsDefaultHoweverOftenGiven)
{
   // With flags 0 in place of ArgumentPositional, this bool row acts as a switch: TakesValue() is
   // false and its word is not converted.
   Argument off = MakePositional("--verbose", "", ArgumentKind::Optional, false, 0);
   Argument on = MakeOption("-q", "--quiet", true, "");
   Words words({"--verbose", "--verbose"});
   EXPECT_FALSE(off.TakesValue());
   off.TakeValue(words.line());
   // The second call must give true again. The result is the negated default, not the negated
   // current value, which would have flipped back to false.
   off.TakeValue(words.line());
   // The cursor still stands on --verbose here. A switch does not look at the word, since matching
   // a word to its row is the caller's work.
   on.TakeValue(words.line());
   EXPECT_TRUE(std::get<bool>(off.value));
   EXPECT_FALSE(std::get<bool>(on.value));
   // Three calls consumed nothing, so stepping past a switch's word is left to the caller.
   EXPECT_EQ(words.line().remaining, 2);
}

TEST(ArgumentTest, OptionWithValueConsumesTheNextWord)
{
   Argument name = MakeOption("-n", "--name", std::string(), "");
   // The cursor starts on the option's own word, and TakeValue itself moves it on to the value.
   Words words({"-n", "alpha"});
   name.TakeValue(words.line());
   EXPECT_EQ(std::get<std::string>(name.value), "alpha");
   // TakeValue stops on the value and not behind it: one word remains and it is alpha. The caller
   // advances once more, as after a switch.
   EXPECT_EQ(words.line().remaining, 1);
   EXPECT_STREQ(*words.line().current, "alpha");
}

TEST(ArgumentTest, OptionGivenLastGetsTheEmptyText)
{
   // The default is not empty, so the check below can tell the empty text from a default left in
   // place.
   Argument name = MakeOption("-n", "--name", std::string("dflt"), "");
   Words last({"-n"});
   name.TakeValue(last.line());
   EXPECT_TRUE(name.IsSet());
   EXPECT_EQ(std::get<std::string>(name.value), "");

   // The missing value reaches the conversion as empty text, which a string row accepts and an
   // integer row refuses.
   Argument count = MakeOption("-c", "--count", int32_t(7), "");
   Words again({"-c"});
   EXPECT_EQ(TakeError(count, again), "Invalid argument: '' is not an integer");
}

TEST(ArgumentTest, ListOptionAccumulatesInOrder)
{
   Argument items = MakeOption("-i", "--item", std::vector<std::string>(), "");
   Words words({"-i", "a", "-i", "b", "-i", "c"});
   // Each round begins on -i: TakeValue steps to the value and appends it, then Advance steps to
   // the next -i. Six words make three rounds.
   for (int i = 0; i < 3; i++) {
      items.TakeValue(words.line());
      words.line().Advance();
   }
   EXPECT_EQ(std::get<std::vector<std::string>>(items.value),
             (std::vector<std::string>{"a", "b", "c"}));
   std::ostringstream printed;
   printed << items.value;
   EXPECT_EQ(printed.str(), "a, b, c");
}

TEST(ArgumentTest, EnumerationWordsAreCaseSensitive)
{
   Argument format = MakeOption("-f", "--format", kFormats, "");
   Words upper({"-f", "JSON"});
   EXPECT_EQ(TakeError(format, upper),
             "Invalid argument: 'JSON', valid enums are: toml, yaml, json");
   EXPECT_FALSE(format.IsSet());
   // The same row is used again, so a refused word must not stop a later valid one from being
   // taken.
   Words lower({"-f", "json"});
   EXPECT_EQ(TakeError(format, lower), "");
   EXPECT_EQ(std::get<Enum>(format.value).value, 2);
   // Taking json sets only the value to 2. The default is held apart and stays 1.
   EXPECT_EQ(std::get<Enum>(format.defaultValue).value, 1);
   EXPECT_EQ(format.ArgumentTypeName(), "toml, yaml, json");
}

TEST(ArgumentTest, EnumNamesTheCurrentValue)
{
   // Two names share the number 1, and Name() has to return the first in list order, "on".
   Enum e({{"off", 0}, {"on", 1}, {"also-on", 1}}, 1);
   EXPECT_EQ(e.Name(), "on");
   // The number can be set directly, so it may match no entry. Name() then gives a placeholder
   // text, and printing the Variant gives the same.
   e.value = 5;
   EXPECT_EQ(e.Name(), "<unknown>");
   std::ostringstream printed;
   printed << Variant(e);
   EXPECT_EQ(printed.str(), "<unknown>");
}

TEST(ArgumentTest, EmptyDefaultIsAnUnrecognizedType)
{
   Argument odd = MakeOption("-x", "--odd", Variant(), "");
   Words words({"-x"});
   // A default-constructed Variant holds std::monostate. The quoted text is that type's mangled
   // name as GCC and Clang give it, so the expectation depends on the compiler's ABI.
   EXPECT_EQ(TakeError(odd, words), "Unrecognized type: 'St9monostate' for -x");
}

TEST(ArgumentTest, RowsWithAHandlerOrOfKindStageTakeNoValue)
{
   Argument command = MakeLeafCommand("Run", "", CommandHandler());
   // The unary plus turns the captureless lambda into a plain function pointer before
   // CommandHandler is built from it.
   Argument help = MakeHandlerOption(ArgumentKind::Optional, "-h", "--help", "",
                                     CommandHandler(+[](CommandParser *) {}));
   Words words({"x"});
   command.TakeValue(words.line());
   help.TakeValue(words.line());
   EXPECT_FALSE(command.IsSet());
   EXPECT_FALSE(help.IsSet());
}

TEST(ArgumentTest, PositionalWithoutAngleBracketsWarnsAndStillWorks)
{
   // The capture must stand before the rows are made, because the warning is printed while a row
   // is constructed and not when it takes a value.
   StreamCapture err(std::cerr);
   Argument size = MakePositional("size", "", ArgumentKind::Required, int32_t(0),
                                  ArgumentPositional);
   Argument quoted = MakePositional("a\"b", "", ArgumentKind::Required, int32_t(0),
                                    ArgumentPositional);
   MakePositional("<fine>", "", ArgumentKind::Required, int32_t(0), ArgumentPositional);
   // The exact comparison also shows that <fine> printed nothing. A quote inside a name is escaped
   // with a backslash.
   EXPECT_EQ(err.text(), "Invalid name: \"size\"\nInvalid name: \"a\\\"b\"\n");
   Words words({"12"});
   size.TakeValue(words.line());
   EXPECT_EQ(std::get<int32_t>(size.value), 12);
}

TEST(ArgumentTest, TypeNames)
{
   // A list row reports the type of one element, "string", and an enumeration row reports its
   // permitted names in place of a type.
   const std::pair<Variant, std::string> cases[] = {
      {Variant(), "unknown"},
      {Variant(true), "bool"},
      {Variant(int32_t(1)), "int"},
      {Variant(int64_t(1)), "int64"},
      {Variant(std::string()), "string"},
      {Variant(std::vector<std::string>()), "string"},
      {Variant(kFormats), "toml, yaml, json"},
   };
   for (const auto &[value, name] : cases) {
      EXPECT_EQ(MakeOption("-a", "--a", value, "").ArgumentTypeName(), name);
   }
}

TEST(ArgumentTest, CopiesAreDeepAndChildrenPointAtTheirHolder)
{
   Argument module = MakeModule(
      "Mod", "help",
      {MakeCommand("Cmd", "", {MakePositional("<v>", "", ArgumentKind::Required, int32_t(0),
                                              ArgumentPositional)},
                   CommandHandler())});
   ASSERT_EQ(module.children.size(), 1u);
   // The rows are built from the inside out and returned by value, so the parent pointers must be
   // set to the address where each holder finally rests.
   EXPECT_EQ(module.children[0].parent, &module);
   EXPECT_EQ(module.children[0].children[0].parent, &module.children[0]);

   // A plain memberwise copy would leave the children's parent pointing into module, which dangles
   // once the original is gone.
   Argument copy = module;
   EXPECT_EQ(copy.children[0].parent, &copy);
   EXPECT_EQ(copy.children[0].children[0].parent, &copy.children[0]);
   Words words({"3"});
   copy.children[0].children[0].TakeValue(words.line());
   EXPECT_TRUE(copy.children[0].children[0].IsSet());
   EXPECT_FALSE(module.children[0].children[0].IsSet());

   std::vector<Argument> rows;
   // Nothing is reserved, so the vector reallocates several times while it grows. The parent
   // pointers have to be correct after each relocation as well as after the copy.
   for (int i = 0; i < 10; i++) {
      rows.push_back(module);
   }
   for (const Argument &row : rows) {
      EXPECT_EQ(row.children[0].parent, &row);
   }
}

TEST(ArgumentTest, DiagnosticForm)
{
   Argument command = MakeCommand(
      "Copy", "",
      {MakeOption("-f", "--format", kFormats, ""),
       MakeOption("-p", "--password", std::string(), ""),
       MakePositional("<n>", "", ArgumentKind::Required, int32_t(0), ArgumentPositional)},
      CommandHandler());
   // One cursor serves all three rows: -f takes json, Advance reaches -p, which takes secret, and
   // Advance reaches 7, which the positional row reads in place.
   Words words({"-f", "json", "-p", "secret", "7"});
   command.children[0].TakeValue(words.line());
   words.line().Advance();
   command.children[1].TakeValue(words.line());
   words.line().Advance();
   command.children[2].TakeValue(words.line());
   std::ostringstream printed;
   printed << command;
   // The password row shows that it is set but omits its value, while the other two print theirs.
   // flags is 1 only for the row made with ArgumentPositional.
   EXPECT_EQ(printed.str(),
             "Argument(Copy, Stage, IsSet: 0, flags: 0, children: "
             "0) Argument(-f, --format, Optional, IsSet: 1, 'json', flags: 0) "
             "1) Argument(-p, --password, Optional, IsSet: 1, flags: 0) "
             "2) Argument(<n>, Required, IsSet: 1, '7', flags: 1) )");
   EXPECT_EQ(printed.str().find("secret"), std::string::npos);
}

TEST(ArgumentTest, CursorTakesTheProgramBaseName)
{
   Words none({});
   // The program's own word is not counted in remaining, yet programName is filled even when no
   // words follow.
   EXPECT_EQ(none.line().remaining, 0);
   EXPECT_EQ(none.line().programName, "tolvik");
   Words two({"a", "b"});
   EXPECT_EQ(two.line().remaining, 2);
   EXPECT_STREQ(*two.line().current, "a");
}

TEST(ArgumentTest, StringToInt64KeepsErrno)
{
   // An arbitrary marker value shows whether the conversion puts errno back, both on success and
   // when it throws. The first input is the largest int64_t, so the upper bound itself must pass.
   errno = 1234;
   EXPECT_EQ(StringToInt64("0x7fffffffffffffff"), INT64_MAX);
   EXPECT_EQ(errno, 1234);
   EXPECT_THROW(StringToInt64(""), std::invalid_argument);
   EXPECT_EQ(errno, 1234);
}

} // namespace
