/*
 * The argument model of tolvik's command line.
 *
 * The command line is described by a declarative tree of Argument rows: a
 * module row holds command rows, a command row holds its options and
 * positional arguments.  One row carries both its definition (names, help,
 * kind, default value, handler) and, after the parse, the value the user
 * gave.  The alternative of a row's default value is the row's type.
 *
 * Invariants: a row's children have that row as their parent (copies and
 * moves re-point them); a row's value is empty or holds the alternative of
 * its default value; a row without a handler holds alternative 21.
 * Conversion failures are thrown as bad input (commandError.h) and leave
 * the value as it was.
 */
#ifndef TOLVIK_ARGUMENT_H
#define TOLVIK_ARGUMENT_H

#include <cstdint>
#include <initializer_list>
/* Rows are built during static initialisation and may write on std::cerr,
 * so every file that builds rows has the standard streams set up first. */
#include <iostream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tolvik/commandError.h"

class CommandParser;

namespace NRVManage {

class Cnx;

/* An enumerated value: the current int and the names that map to ints.
 * Names are kept in definition order, which is the order in which they are
 * listed and searched; a repeated name keeps its first int. */
class Enum {
public:
   using Names = std::vector<std::pair<std::string, int32_t>>;

   Enum(std::initializer_list<std::pair<std::string, int32_t>> names, int32_t initial);
   Enum(const Names &names, int32_t initial);
   /* From a constant table of names (a vocabulary). */
   Enum(std::span<const std::pair<std::string_view, int32_t>> names, int32_t initial);

   /* Sets value from a name, matched exactly; throws std::invalid_argument
    * listing the valid names otherwise. */
   void Parse(const std::string &word);
   /* The first name whose int is v, or nullptr. */
   const std::string *NameOf(int32_t v) const;
   /* The name of the current value, "<unknown>" when none maps to it. */
   std::string Name() const;
   /* All names joined by ", ". */
   std::string JoinedNames() const;
   const Names &names() const { return names_; }

   int32_t value;

private:
   Names names_;
};

/* The value of every argument; the indices are fixed (0 empty .. 6 Enum). */
using Variant = std::variant<std::monostate, bool, int32_t, int64_t, std::string,
                             std::vector<std::string>, Enum>;

enum VariantIndex : size_t {
   VariantEmpty = 0,
   VariantBool = 1,
   VariantInt = 2,
   VariantInt64 = 3,
   VariantString = 4,
   VariantList = 5,
   VariantEnum = 6,
};

/* The alternative T of v, or UnexpectedIndex. */
template <typename T>
const T &Get(const Variant &v)
{
   const T *p = std::get_if<T>(&v);
   if (p == nullptr) {
      throw TolvikError<ErrorKind::Index>();
   }
   return *p;
}

/* The value as the diagnostic form and the verbose lines print it. */
std::ostream &operator<<(std::ostream &out, const Variant &v);

/* text in double quotes, with quotes and backslashes escaped (std::quoted). */
std::string Quoted(const std::string &text);

} // namespace NRVManage

/*
 * A row's handler: one function of 21 call shapes, or none.
 *   0-9    void (NRVManage::Cnx *, N x const Variant &)      count N
 *   10     void (CommandParser *)                            count 0
 *   11-20  void (N x const Variant &), N = alternative - 11   count N
 *   21     none                                              count 101
 */
namespace HandlerShapes {
template <typename T, size_t>
using Repeat = T;
template <size_t... I>
auto Cnx(std::index_sequence<I...>)
   -> void (*)(NRVManage::Cnx *, Repeat<const NRVManage::Variant &, I>...);
template <size_t... I>
auto Standalone(std::index_sequence<I...>)
   -> void (*)(Repeat<const NRVManage::Variant &, I>...);
template <size_t N>
using CnxFn = decltype(Cnx(std::make_index_sequence<N>{}));
template <size_t N>
using StandaloneFn = decltype(Standalone(std::make_index_sequence<N>{}));
using ParserFn = void (*)(CommandParser *);

template <typename... A>
constexpr bool AllVariants = (std::is_same_v<A, const NRVManage::Variant &> && ...);
} // namespace HandlerShapes

using HandlerFunction = std::variant<
   HandlerShapes::CnxFn<0>, HandlerShapes::CnxFn<1>, HandlerShapes::CnxFn<2>,
   HandlerShapes::CnxFn<3>, HandlerShapes::CnxFn<4>, HandlerShapes::CnxFn<5>,
   HandlerShapes::CnxFn<6>, HandlerShapes::CnxFn<7>, HandlerShapes::CnxFn<8>,
   HandlerShapes::CnxFn<9>, HandlerShapes::ParserFn, HandlerShapes::StandaloneFn<0>,
   HandlerShapes::StandaloneFn<1>, HandlerShapes::StandaloneFn<2>,
   HandlerShapes::StandaloneFn<3>, HandlerShapes::StandaloneFn<4>,
   HandlerShapes::StandaloneFn<5>, HandlerShapes::StandaloneFn<6>,
   HandlerShapes::StandaloneFn<7>, HandlerShapes::StandaloneFn<8>,
   HandlerShapes::StandaloneFn<9>, std::monostate>;

constexpr uint8_t HandlerParser = 10;
constexpr uint8_t HandlerStandaloneBase = 11;
constexpr uint8_t HandlerNone = 21;
constexpr int32_t HandlerNoneCount = 101;

struct CommandHandler {
   CommandHandler() : function(std::in_place_index<HandlerNone>), count(HandlerNoneCount) {}

   template <typename... A>
      requires(sizeof...(A) <= 9 && HandlerShapes::AllVariants<A...>)
   CommandHandler(void (*f)(NRVManage::Cnx *, A...))
      : function(std::in_place_index<sizeof...(A)>, f), count(sizeof...(A))
   {
   }

   CommandHandler(HandlerShapes::ParserFn f)
      : function(std::in_place_index<HandlerParser>, f), count(0)
   {
   }

   template <typename... A>
      requires(sizeof...(A) <= 9 && HandlerShapes::AllVariants<A...>)
   CommandHandler(void (*f)(A...))
      : function(std::in_place_index<HandlerStandaloneBase + sizeof...(A)>, f),
        count(sizeof...(A))
   {
   }

   uint8_t alternative() const { return (uint8_t)function.index(); }
   bool IsNone() const { return function.index() == HandlerNone; }

   HandlerFunction function;
   int32_t count;
};

enum class ArgumentKind : int32_t {
   Stage = 0,     /* module or command */
   Optional = 1,
   Required = 2,
};

/* Bit 0 of Argument::flags: the command-line word itself is the value. */
constexpr uint32_t ArgumentPositional = 1u;

/* The parser's cursor over the words of the command line. */
struct CommandLine {
   /* Consumes the program path: remaining is argc - 1 and current the
    * second word when there is one. */
   CommandLine(int argc, char **argv);

   /* Moves past the current word. */
   void Advance();

   int32_t remaining;
   char **current;
   std::string programName;   /* base name of the program path */
   /* A word was not valid in the locale's encoding, so its UTF-8 copy is
    * not what the user typed: nothing is run with it. */
   bool mangled = false;
};

class Argument {
public:
   Argument() = default;
   Argument(const Argument &other);
   Argument(Argument &&other) noexcept;
   Argument &operator=(const Argument &other);
   Argument &operator=(Argument &&other) noexcept;
   ~Argument();

   /* True when the option consumes the following word as its value. */
   bool TakesValue() const;
   /* Sets value from the cursor (see the source for the conversions). */
   void TakeValue(CommandLine &line);
   /* The type text shown in help. */
   std::string ArgumentTypeName() const;
   /* Replaces the children and makes this row their parent. */
   void SetChildren(std::vector<Argument> rows);
   bool IsSet() const { return value.index() != NRVManage::VariantEmpty; }
   bool IsPositional() const { return (flags & ArgumentPositional) != 0; }
   /* The given value when set, else the default. */
   const NRVManage::Variant &EffectiveValue() const { return IsSet() ? value : defaultValue; }

   std::string name;
   std::string longName;
   std::string help;
   std::vector<Argument> children;
   ArgumentKind kind = ArgumentKind::Stage;
   CommandHandler handler;
   NRVManage::Variant defaultValue;
   NRVManage::Variant value;
   Argument *parent = nullptr;
   uint32_t flags = 0;
   int32_t standalone = 0;
   /* A command that only reads the VM: it opens the configuration without
    * its file lock.  Every other VM command may change it and holds the
    * lock from the load to the write-back. */
   bool query = false;

private:
   void AdoptChildren();
   void WipeSecret();
};

/* Diagnostic form: "Argument(name, [long, ]Kind, IsSet: 1, 'value', flags: 0[, children: ...])".
 * The value of a "--password" row is never shown. */
std::ostream &operator<<(std::ostream &out, const Argument &row);

Argument MakeOption(const std::string &shortName, const std::string &longName,
                    const NRVManage::Variant &defaultValue, const std::string &help);
Argument MakeKindOption(const std::string &shortName, const std::string &longName,
                        ArgumentKind kind, const std::string &help,
                        const NRVManage::Variant &defaultValue);
Argument MakePositional(const std::string &name, const std::string &help, ArgumentKind kind,
                        const NRVManage::Variant &defaultValue, uint32_t flags);
Argument MakeModule(const std::string &name, const std::string &help,
                    std::vector<Argument> children);
Argument MakeCommand(const std::string &name, const std::string &help,
                     std::vector<Argument> children, CommandHandler handler);
/* A command row that only reads the VM (see Argument::query). */
Argument MakeQueryCommand(const std::string &name, const std::string &help,
                          std::vector<Argument> children, CommandHandler handler);
Argument MakeStandaloneCommand(const std::string &name, const std::string &help,
                               int32_t standalone, CommandHandler handler,
                               std::vector<Argument> children);
Argument MakeLeafCommand(const std::string &name, const std::string &help,
                         CommandHandler handler);
Argument MakeHandlerOption(ArgumentKind kind, const std::string &shortName,
                           const std::string &longName, const std::string &help,
                           CommandHandler handler);

/* Integer texts as the command line takes them: leading blanks, a sign, a
 * base prefix (0x hexadecimal, 0 octal), characters after the number
 * ignored.  Throw std::invalid_argument "Invalid argument: '<text>' is not
 * an integer" or "Out of range: '<text>' is outside the valid integer
 * range".  errno is left as it was. */
int32_t StringToInt(const std::string &text);
int64_t StringToInt64(const std::string &text);

#endif
