/*
 * The device command module pattern: the three handler shapes every device
 * module of tolvik is made of.
 *
 * - RunQuery<Tag>: a module's query handler body: reads one object view
 *   (online in state 3, offline otherwise), waits, and prints the table
 *   that the module's render function builds from the record.  With a
 *   format asked for, standard output holds that one document; what a
 *   render function prints besides (why a list is empty) goes to standard
 *   error.
 * - NRVManage::Implement<&wrapper>: one device operation: converts each
 *   argument value to the wrapper's parameter type, logs the call, runs the
 *   wrapper and waits.
 * - NRVManage::QueryDeviceState<&wrapper>: IsPresent-style commands: prints
 *   "device" and the command word with 1 or 0.
 *
 * Handlers make one library call each and wait for it; every failure
 * leaves them as an exception.  The rows of the two query shapes are made
 * with MakeQueryCommand, so that they open the VM without its file lock.  A value of another alternative than the
 * parameter reads raises NRVManage::UnexpectedIndex.
 */
#ifndef TOLVIK_DEVICEPATTERN_H
#define TOLVIK_DEVICEPATTERN_H

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <toml++/toml.h>

#include "log/log.h"
#include "text/msgList.h"
#include "tolvik/argument.h"
#include "tolvik/connection.h"
#include "tolvik/operation.h"
#include "tolvik/outputPrinter.h"
#include "zestroCpp/ZestroDevices.h"
#include "zestroCpp/ZestroShown.h"

/* Adds a string entry (NULL as "") unless the key is present. */
void TableInsertString(toml::table &table, const char *key, const char *value);
/* The first name of value in names, or nullptr. */
const std::string_view *NameIn(ZestroCpp::Vocabularies::Names names, int32_t value);
/* Adds the vocabulary's name of value ("<unknown>" without one) unless the
 * key is present. */
void TableInsertEnumName(toml::table &table, const char *key, int32_t value,
                         const NRVManage::Enum &vocabulary);
void TableInsertEnumName(toml::table &table, const char *key, int32_t value,
                         ZestroCpp::Vocabularies::Names vocabulary);
/* Adds each of the shown fields of the record at record (ZestroShown.h),
 * unless its key is present. */
void TableInsertShown(toml::table &table, const void *record,
                      const ZestroCpp::Shown::Field *fields);
/* Appends the entries of the record's ENTRIES lists (ZestroShown.h) and
 * its TEXT fields, for PrintTextEntries; the texts stay the record's. */
void ShownTextEntries(std::vector<TextEntry> &entries, const void *record,
                      const ZestroCpp::Shown::Field *fields);
/* The oldest message of a result's list: the one whose id names the
 * result (lists are kept newest first). */
const MsgList *ResultFirstMessage(const MsgList *list);
/* Argument index of message m as text; nullptr when m has no text there.
 * The arguments come from the VM, so each is read only as the type it
 * says it has. */
const char *MessageTextArgument(const MsgList *m, int index);
/* Argument index of message m as a 32-bit number; false when m has no
 * number there. */
bool MessageNumberArgument(const MsgList *m, int index, int32_t *value);
/* TRUE when a failed result says that the device is not there: no such
 * device, or a label that names none.  The operation hands a result handler
 * other answers too (search results, guest replies), which from a presence
 * test are the VM's failure. */
bool IsAbsentDeviceAnswer(const ZestroCpp::ZestroResult &result);
/* Adds any other value unless the key is present. */
template <typename T>
void TableInsert(toml::table &table, const char *key, T &&value)
{
   table.insert(key, std::forward<T>(value));
}

namespace NRVManage {

/* The library value of an argument for a wrapper parameter of type P. */
template <typename P>
auto ArgumentValue(const Variant &value)
{
   using T = std::decay_t<P>;
   if constexpr (std::is_same_v<T, bool>) {
      return Get<bool>(value);
   } else if constexpr (std::is_same_v<T, int64_t>) {
      return Get<int64_t>(value);
   } else if constexpr (std::is_same_v<T, std::string>) {
      return Get<std::string>(value);
   } else {
      static_assert(std::is_same_v<T, int> || std::is_same_v<T, int32_t>);
      if (const Enum *e = std::get_if<Enum>(&value)) {
         return (int32_t)e->value;
      }
      return Get<int32_t>(value);
   }
}

/* How an argument appears in the handler's log line: an Enum by its name. */
std::string ArgumentLogText(const Variant &value);

/* The head of a handler's log line, "<kind><wrapper>", from the compiler's
 * name of the handler instance (which ends "... = <wrapper>]"). */
std::string HandlerSignature(const char *kind, const char *prettyFunction);

template <typename T, typename>
using ValueOf = const Variant &;

template <auto Wrapper>
struct ImplementHandler;

template <typename... P,
          void (*Wrapper)(const ZestroCpp::ZestroCnx *, const ZestroCpp::Ptr &, P...)>
struct ImplementHandler<Wrapper> {
   static void Run(Cnx *cnx, ValueOf<P, void>... values)
   {
      std::shared_ptr<Op> op = cnx->MakeOp();
      /* Converted first, so that a wrong alternative logs nothing. */
      auto converted = std::make_tuple(ArgumentValue<P>(values)...);
      std::string line = HandlerSignature("Implement", __PRETTY_FUNCTION__);
      ((line += " " + ArgumentLogText(values)), ...);
      Log("%s\n", line.c_str());
      std::apply([&](const auto &...args) { Wrapper(cnx, op, args...); }, converted);
      ZestroCpp::WaitForOp(op);
   }
};

/* The device operation handler bound to a wrapper. */
template <auto Wrapper>
inline constexpr auto Implement = &ImplementHandler<Wrapper>::Run;

template <void (*Wrapper)(const ZestroCpp::ZestroCnx *, const ZestroCpp::Ptr &,
                          const std::string &)>
void QueryDeviceStateHandler(Cnx *cnx, const Variant &device, const Variant &format)
{
   std::shared_ptr<Op> op = cnx->MakeOp();
   std::string label = Get<std::string>(device);
   std::string query = cnx->PickedRow() != nullptr ? cnx->PickedRow()->name : std::string();
   Log("%s: device:'%s' query='%s'\n",
       HandlerSignature("QueryDeviceState", __PRETTY_FUNCTION__).c_str(), label.c_str(),
       query.c_str());
   op->SetResultHandler([label, query, &format](Op *, const ZestroCpp::ZestroResult &result) {
      bool present = ZestroCpp::ZestroResultSucceeded(result);
      if (!present && !IsAbsentDeviceAnswer(result)) {
         throw TolvikError<ErrorKind::Failure>(ZestroCpp::ZestroResultErrorText(result));
      }
      toml::table table;
      table.insert("device", label);
      table.insert(query, present ? 1 : 0);
      PrintTable(table, format);
   });
   Wrapper(cnx, op, label);
   ZestroCpp::WaitForOp(op);
}

/* The device-state handler bound to a wrapper taking the label. */
template <void (*Wrapper)(const ZestroCpp::ZestroCnx *, const ZestroCpp::Ptr &,
                          const std::string &)>
inline constexpr auto QueryDeviceState = &QueryDeviceStateHandler<Wrapper>;

/* While in scope, what is written on std::cout goes to std::cerr. */
class NoticesToStandardError {
public:
   NoticesToStandardError() : saved_(std::cout.rdbuf(std::cerr.rdbuf())) {}
   ~NoticesToStandardError()
   {
      std::cout.flush();
      std::cout.rdbuf(saved_);
   }
   NoticesToStandardError(const NoticesToStandardError &) = delete;
   NoticesToStandardError &operator=(const NoticesToStandardError &) = delete;

private:
   std::streambuf *saved_;
};

/* Reads Tag's object view and waits; a failed read raises. */
template <typename Tag>
std::shared_ptr<typename Tag::Record> ReadFields(Cnx *cnx)
{
   Log("Query\n");
   std::shared_ptr<Op> op = cnx->MakeOp();
   auto fieldOp = std::make_shared<ZestroCpp::FieldOp<Tag>>(op);
   ZestroCpp::Devices::QueryFields<Tag>(cnx, fieldOp);
   ZestroCpp::WaitForOp(op);
   return fieldOp->fields;
}

/* Runs fill(); with a format asked for, standard output then holds the
 * document alone: whatever a render function says besides the table (why a
 * list is empty, a hint) goes to standard error. */
template <typename Fill>
void RenderWithNotices(const Variant &format, Fill fill)
{
   std::optional<NoticesToStandardError> notices;
   if (FormatAskedFor(format)) {
      notices.emplace();
   }
   fill();
}

/*
 * The body of a module's query handler: reads Tag's object view, then
 * prints the table render(table, record) builds.  A failed read raises and
 * prints nothing.
 */
template <typename Tag, typename Render>
void RunQuery(Cnx *cnx, const Variant &format, Render render)
{
   std::shared_ptr<typename Tag::Record> record = ReadFields<Tag>(cnx);
   toml::table table;
   if (record != nullptr) {
      RenderWithNotices(format, [&] { render(table, *record); });
   }
   PrintTable(table, format);
}

/*
 * RunQuery for an object view shown as one flat list of texts: render(entries,
 * record) lists them (ShownTextEntries), and they print straight from that
 * list, as PrintTable would print their table.
 */
template <typename Tag, typename Render>
void RunTextQuery(Cnx *cnx, const Variant &format, Render render)
{
   std::shared_ptr<typename Tag::Record> record = ReadFields<Tag>(cnx);
   std::vector<TextEntry> entries;
   if (record != nullptr) {
      RenderWithNotices(format, [&] { render(entries, *record); });
   }
   PrintTextEntries(entries, format);
}

} // namespace NRVManage

#endif
