/*
 * Argument rows, their values and the conversion of one command-line word
 * into a row's value.  See argument.h for the invariants.
 */
#include "tolvik/argument.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

namespace NRVManage {

Enum::Enum(std::initializer_list<std::pair<std::string, int32_t>> names, int32_t initial)
   : Enum(Names(names), initial)
{
}

// Keeps the first entry of a repeated name and the order given: {"a", 1}, {"a", 2} leaves "a" as
// 1. Different names for one value are all kept. The initial value is not checked against the
// names.
Enum::Enum(const Names &names, int32_t initial) : value(initial)
{
   for (const auto &entry : names) {
      bool seen = false;
      for (const auto &kept : names_) {
         seen = seen || kept.first == entry.first;
      }
      if (!seen) {
         names_.push_back(entry);
      }
   }
}

// Copies the views into strings, so the table behind the span need not outlive the Enum.
Enum::Enum(std::span<const std::pair<std::string_view, int32_t>> names, int32_t initial)
   : Enum(Names(names.begin(), names.end()), initial)
{
}

// The match is exact, case included. On a word that is not in the list it throws with value
// unchanged.
void Enum::Parse(const std::string &word)
{
   for (const auto &entry : names_) {
      if (entry.first == word) {
         value = entry.second;
         return;
      }
   }
   throw TolvikError<ErrorKind::BadInput>(
      "Invalid argument: '" + word + "', valid enums are: " + JoinedNames());
}

// Where several names share a value, the first listed is found. The pointer is into names_, so it
// is good only while this Enum keeps its names.
const std::string *Enum::NameOf(int32_t v) const
{
   for (const auto &entry : names_) {
      if (entry.second == v) {
         return &entry.first;
      }
   }
   return nullptr;
}

std::string Enum::Name() const
{
   const std::string *n = NameOf(value);
   // Reached when value was set to a number that no name stands for, such as an initial value
   // outside the list.
   return n != nullptr ? *n : "<unknown>";
}

std::string Enum::JoinedNames() const
{
   std::string joined;
   for (const auto &entry : names_) {
      if (!joined.empty()) {
         joined += ", ";
      }
      joined += entry.first;
   }
   return joined;
}

std::ostream &operator<<(std::ostream &out, const Variant &v)
{
   // The Variant... constants have to follow the order of the variant's alternatives; if they
   // drift apart, std::get throws here. An Enum is what is left for the default.
   switch (v.index()) {
   case VariantEmpty:
      return out << "monostate";
   case VariantBool:
      return out << (std::get<bool>(v) ? 1 : 0);
   case VariantInt:
      return out << std::get<int32_t>(v);
   case VariantInt64:
      return out << std::get<int64_t>(v);
   case VariantString:
      return out << std::get<std::string>(v);
   case VariantList: {
      const char *sep = "";
      for (const auto &item : std::get<std::vector<std::string>>(v)) {
         out << sep << item;
         sep = ", ";
      }
      return out;
   }
   default:
      return out << std::get<Enum>(v).Name();
   }
}

std::string Quoted(const std::string &text)
{
   std::ostringstream s;
   // Quotes and backslashes inside the text are escaped, so a"b comes out as "a\"b".
   s << std::quoted(text);
   return s.str();
}

} // namespace NRVManage

using NRVManage::Quoted;
using NRVManage::Variant;

namespace {

/* strtoll over the whole text with errno kept; *digits is false unless the
 * text is a number and nothing else ("4G" and "2x" are not numbers: taking
 * their leading digits would store a value the user never wrote),
 * *overflow when it does not fit 64 bits. */
int64_t ParseInteger(const std::string &text, int base, bool *digits, bool *overflow)
{
   int saved = errno;
   // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would look
   // like one from this call. The caller's errno is put back below.
   errno = 0;
   const char *start = text.c_str();
   char *end = nullptr;
   long long v = std::strtoll(start, &end, base);
   *digits = end != start && *end == '\0';
   *overflow = errno == ERANGE;
   errno = saved;
   return v;
}

// Tries the text as a decimal number first, where 0 is false and any other 32-bit value true, then
// as a word in any case. "2" is true, "3000000000" is out of range, and "0x1" is not a boolean
// because base 10 stops at the x.
bool ParseBool(const std::string &text)
{
   bool digits = false;
   bool overflow = false;
   int64_t v = ParseInteger(text, 10, &digits, &overflow);
   if (digits) {
      if (overflow || v < std::numeric_limits<int32_t>::min() ||
          v > std::numeric_limits<int32_t>::max()) {
         throw TolvikError<ErrorKind::BadInput>(
            "Out of range: '" + text + "' is outside the valid boolean range");
      }
      return v != 0;
   }
   std::string lower = text;
   // Lowers ASCII letters by hand, so the result does not depend on the locale.
   for (char &c : lower) {
      if (c >= 'A' && c <= 'Z') {
         c = (char)(c - 'A' + 'a');
      }
   }
   if (lower == "f" || lower == "false" || lower == "disable") {
      return false;
   }
   if (lower == "t" || lower == "true" || lower == "enable") {
      return true;
   }
   throw TolvikError<ErrorKind::BadInput>("Invalid argument: '" + text + "' is not a boolean");
}

} // namespace

int64_t StringToInt64(const std::string &text)
{
   bool digits = false;
   bool overflow = false;
   // Base 0 lets the prefix choose: "0x10" is 16 and "010" is 8, where ParseBool would read that
   // as 10.
   int64_t v = ParseInteger(text, 0, &digits, &overflow);
   // A number too large for 64 bits still has all its digits consumed, so it passes this test and
   // is reported as out of range below. An empty text stops here.
   if (!digits) {
      throw TolvikError<ErrorKind::BadInput>("Invalid argument: '" + text + "' is not an integer");
   }
   if (overflow) {
      throw TolvikError<ErrorKind::BadInput>(
         "Out of range: '" + text + "' is outside the valid integer range");
   }
   return v;
}

// Narrows only after the range test, so "2147483648" throws instead of turning negative.
int32_t StringToInt(const std::string &text)
{
   int64_t v = StringToInt64(text);
   if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      throw TolvikError<ErrorKind::BadInput>(
         "Out of range: '" + text + "' is outside the valid integer range");
   }
   return (int32_t)v;
}

// remaining counts the words from current on, current included. With only the program name it is 0
// and current is null, so remaining must be looked at before current is used. The program name
// loses its directories: "/usr/bin/x" becomes "x".
CommandLine::CommandLine(int argc, char **argv)
   : remaining(argc - 1), current(argc >= 2 ? argv + 1 : nullptr)
{
   if (argc >= 1 && argv[0] != nullptr) {
      std::string path = argv[0];
      size_t slash = path.rfind('/');
      programName = slash == std::string::npos ? path : path.substr(slash + 1);
   }
}

void CommandLine::Advance()
{
   remaining--;
   // On the last word current stays where it is and only remaining drops to 0, so the pointer does
   // not run past the words.
   if (remaining > 0) {
      current++;
   }
}

// The copied children still name the other row as their parent until AdoptChildren points them
// here. This row's own parent is copied as it is, and the row that takes it in has to set it.
Argument::Argument(const Argument &other)
   : name(other.name), longName(other.longName), help(other.help), children(other.children),
     kind(other.kind), handler(other.handler), defaultValue(other.defaultValue),
     value(other.value), parent(other.parent), flags(other.flags),
     standalone(other.standalone), query(other.query)
{
   AdoptChildren();
}

// Moving the vector hands over the same child objects, whose parent pointers still lead to the old
// row, so they are adopted here as well. Being noexcept lets a growing vector of rows move them
// instead of copying.
Argument::Argument(Argument &&other) noexcept
   : name(std::move(other.name)), longName(std::move(other.longName)),
     help(std::move(other.help)), children(std::move(other.children)), kind(other.kind),
     handler(std::move(other.handler)), defaultValue(std::move(other.defaultValue)),
     value(std::move(other.value)), parent(other.parent), flags(other.flags),
     standalone(other.standalone), query(other.query)
{
   AdoptChildren();
}

Argument &Argument::operator=(const Argument &other)
{
   if (this != &other) {
      // The copy is made before this row is touched, so an exception while copying leaves it
      // whole.
      Argument copy(other);
      *this = std::move(copy);
   }
   return *this;
}

Argument &Argument::operator=(Argument &&other) noexcept
{
   if (this != &other) {
      // Has to run first: WipeSecret goes by longName and value, and both are replaced below. The
      // self-assignment test above keeps a row from wiping the value it is meant to keep.
      WipeSecret();
      name = std::move(other.name);
      longName = std::move(other.longName);
      help = std::move(other.help);
      children = std::move(other.children);
      kind = other.kind;
      handler = std::move(other.handler);
      defaultValue = std::move(other.defaultValue);
      value = std::move(other.value);
      parent = other.parent;
      flags = other.flags;
      standalone = other.standalone;
      query = other.query;
      AdoptChildren();
   }
   return *this;
}

Argument::~Argument()
{
   WipeSecret();
}

// Rows should be put in through here, since a child added to the vector directly would not have
// its parent set.
void Argument::SetChildren(std::vector<Argument> rows)
{
   children = std::move(rows);
   AdoptChildren();
}

/* A child's parent is the row that holds it, whichever copy that is. */
void Argument::AdoptChildren()
{
   // One level is enough: the grandchildren were adopted when their own row was built or copied,
   // and moving the vector does not change the addresses of its rows.
   for (Argument &child : children) {
      child.parent = this;
   }
}

/* A password given on the command line does not outlive its row. */
void Argument::WipeSecret()
{
   if (longName != "--password") {
      return;
   }
   // Yields null when no string is held, for instance before a value was given, and there is
   // nothing to clear.
   if (std::string *s = std::get_if<std::string>(&value)) {
      // explicit_bzero is used because a plain memset of memory about to be released may be
      // optimized away.
      explicit_bzero(s->data(), s->size());
   }
}

// True for an option whose value is the next word. A positional row is its own word, a bool option
// is a switch, and an empty default has no type to convert to.
bool Argument::TakesValue() const
{
   size_t type = defaultValue.index();
   return !IsPositional() && type != NRVManage::VariantEmpty &&
          type != NRVManage::VariantBool;
}

// Converts a word to the type of defaultValue and stores it. For "--count 5" with an int default,
// current moves from the option to "5" and stays there. Stages and rows with a handler are left
// alone.
void Argument::TakeValue(CommandLine &line)
{
   if (kind == ArgumentKind::Stage || !handler.IsNone()) {
      return;
   }
   std::string text;
   if (TakesValue()) {
      // remaining drops for the option word itself. If that was the last word, text stays empty: a
      // string option then stores "", while a number or enum option normally throws.
      line.remaining--;
      if (line.remaining > 0) {
         line.current++;
         text = *line.current;
      }
   } else if (line.current != nullptr) {
      text = *line.current;
   }

   Variant next;
   switch (defaultValue.index()) {
   case NRVManage::VariantBool:
      if (IsPositional()) {
         next = ParseBool(text);
      } else {
         // Flips the default, not the current value, so giving the switch twice has the same
         // effect as once.
         next = !std::get<bool>(defaultValue);
      }
      break;
   case NRVManage::VariantInt:
      next = StringToInt(text);
      break;
   case NRVManage::VariantInt64:
      next = StringToInt64(text);
      break;
   case NRVManage::VariantString:
      next = text;
      break;
   case NRVManage::VariantList: {
      std::vector<std::string> list;
      // A repeated option adds to the list gathered so far. The first use starts from an empty
      // list, so the items of the default are replaced, not extended.
      if (const auto *given = std::get_if<std::vector<std::string>>(&value)) {
         list = *given;
      }
      list.push_back(text);
      next = std::move(list);
      break;
   }
   case NRVManage::VariantEnum: {
      // Copying the default brings the list of valid names along, which Parse needs.
      NRVManage::Enum e = std::get<NRVManage::Enum>(defaultValue);
      e.Parse(text);
      next = std::move(e);
      break;
   }
   // Reached with an empty default, for instance a positional row declared without a type.
   default:
      throw TolvikError<ErrorKind::BadInput>(
         std::string("Unrecognized type: '") + typeid(std::monostate).name() + "' for " + name);
   }
   // The new value is complete by now, so a word that failed to convert has thrown and left the
   // old one in place. The old one is wiped before the assignment lets go of its storage.
   WipeSecret();
   value = std::move(next);
   // text holds a second copy of the password, which WipeSecret does not reach.
   if (longName == "--password") {
      explicit_bzero(text.data(), text.size());
   }
}

std::string Argument::ArgumentTypeName() const
{
   // Goes by the default, so the name is known before any value is given. A list is called
   // "string" because each use adds one, and an enum shows its valid names instead of a type.
   switch (defaultValue.index()) {
   case NRVManage::VariantEmpty:
      return "unknown";
   case NRVManage::VariantBool:
      return "bool";
   case NRVManage::VariantInt:
      return "int";
   case NRVManage::VariantInt64:
      return "int64";
   case NRVManage::VariantString:
   case NRVManage::VariantList:
      return "string";
   default:
      return std::get<NRVManage::Enum>(defaultValue).JoinedNames();
   }
}

std::ostream &operator<<(std::ostream &out, const Argument &row)
{
   out << "Argument(" << row.name << ", ";
   if (!row.longName.empty()) {
      out << row.longName << ", ";
   }
   switch (row.kind) {
   case ArgumentKind::Stage:
      out << "Stage, ";
      break;
   case ArgumentKind::Optional:
      out << "Optional, ";
      break;
   case ArgumentKind::Required:
      out << "Required, ";
      break;
   }
   out << "IsSet: " << (row.IsSet() ? 1 : 0) << ", ";
   // For a password the output says that it is set but leaves the value out. Children print
   // through this same operator, so the rule holds at every depth.
   if (row.IsSet() && row.longName != "--password") {
      out << "'" << row.value << "', ";
   }
   out << "flags: " << row.flags;
   if (!row.children.empty()) {
      out << ", children: ";
      for (size_t i = 0; i < row.children.size(); i++) {
         out << i << ") " << row.children[i] << " ";
      }
   }
   return out << ")";
}

namespace {

Argument MakeRow(const std::string &name, const std::string &longName, const std::string &help,
                 ArgumentKind kind, const Variant &defaultValue)
{
   // value is not touched, so a new row holds its default in defaultValue alone until TakeValue
   // stores something.
   Argument row;
   row.name = name;
   row.longName = longName;
   row.help = help;
   row.kind = kind;
   row.defaultValue = defaultValue;
   return row;
}

} // namespace

Argument MakeOption(const std::string &shortName, const std::string &longName,
                    const Variant &defaultValue, const std::string &help)
{
   return MakeRow(shortName, longName, help, ArgumentKind::Optional, defaultValue);
}

// Like MakeOption, but the caller chooses the kind, so that an option can be required.
Argument MakeKindOption(const std::string &shortName, const std::string &longName,
                        ArgumentKind kind, const std::string &help, const Variant &defaultValue)
{
   return MakeRow(shortName, longName, help, kind, defaultValue);
}

Argument MakePositional(const std::string &name, const std::string &help, ArgumentKind kind,
                        const Variant &defaultValue, uint32_t flags)
{
   // Only warns; the row is built all the same. The test applies when flags is exactly
   // ArgumentPositional, and compare also copes with an empty name, which is reported too.
   if (flags == ArgumentPositional && name.compare(0, 1, "<") != 0) {
      std::cerr << "Invalid name: " << Quoted(name) << "\n";
   }
   Argument row = MakeRow(name, "", help, kind, defaultValue);
   row.flags = flags;
   return row;
}

// Makes a Stage row, which TakeValue skips, so its empty default does no harm. The children are
// adopted again if the row moves on its way to the caller.
Argument MakeModule(const std::string &name, const std::string &help,
                    std::vector<Argument> children)
{
   Argument row = MakeRow(name, "", help, ArgumentKind::Stage, Variant());
   row.SetChildren(std::move(children));
   return row;
}

// A command is a module with a handler. The other command makers build on this one and differ in a
// single field, so a change here reaches them all.
Argument MakeCommand(const std::string &name, const std::string &help,
                     std::vector<Argument> children, CommandHandler handler)
{
   Argument row = MakeModule(name, help, std::move(children));
   row.handler = handler;
   return row;
}

Argument MakeQueryCommand(const std::string &name, const std::string &help,
                          std::vector<Argument> children, CommandHandler handler)
{
   Argument row = MakeCommand(name, help, std::move(children), handler);
   row.query = true;
   return row;
}

// Note the order of the parameters: the handler comes before the children here, unlike in
// MakeCommand.
Argument MakeStandaloneCommand(const std::string &name, const std::string &help,
                               int32_t standalone, CommandHandler handler,
                               std::vector<Argument> children)
{
   Argument row = MakeCommand(name, help, std::move(children), handler);
   row.standalone = standalone;
   return row;
}

Argument MakeLeafCommand(const std::string &name, const std::string &help,
                         CommandHandler handler)
{
   return MakeCommand(name, help, {}, handler);
}

// The default is empty, which TakeValue would reject with an exception; the handler is what makes
// it return before that. Passing a handler that is none would lose this.
Argument MakeHandlerOption(ArgumentKind kind, const std::string &shortName,
                           const std::string &longName, const std::string &help,
                           CommandHandler handler)
{
   Argument row = MakeRow(shortName, longName, help, kind, Variant());
   row.handler = handler;
   return row;
}
