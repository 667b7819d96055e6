/*
 * The table helpers and argument log texts of the device command module
 * pattern; see devicePattern.h.
 */
#include "tolvik/devicePattern.h"

#include <cstring>

#include "text/msgfmt.h"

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

const MsgList *ResultFirstMessage(const MsgList *list)
{
   while (list != nullptr && list->next != nullptr) {
      list = list->next;
   }
   return list;
}

const char *MessageTextArgument(const MsgList *m, int index)
{
   if (m == nullptr || index < 0 || index >= m->numArgs || m->args == nullptr ||
       m->args[index].type != MSGFMT_ARG_STRING8) {
      return nullptr;
   }
   return m->args[index].v.string8;
}

bool MessageNumberArgument(const MsgList *m, int index, int32_t *value)
{
   if (m == nullptr || index < 0 || index >= m->numArgs || m->args == nullptr) {
      return false;
   }
   const MsgFmtArg &arg = m->args[index];
   if (arg.type == MSGFMT_ARG_INT32) {
      *value = arg.v.signed32;
      return true;
   }
   if (arg.type == MSGFMT_ARG_INT64) {
      *value = (int32_t)arg.v.signed64;
      return true;
   }
   return false;
}

bool IsAbsentDeviceAnswer(const ZestroCpp::ZestroResult &result)
{
   std::shared_ptr<MsgList> messages = ZestroCpp::ZestroResultMsgList(result);
   const MsgList *first = ResultFirstMessage(messages.get());
   return first != nullptr && first->id != nullptr &&
          (strcmp(first->id, "msg.zestro.doesNotExist") == 0 ||
           strcmp(first->id, "msg.zestro.invalidDeviceLabel") == 0);
}

const std::string_view *NameIn(ZestroCpp::Vocabularies::Names names, int32_t value)
{
   for (const auto &[name, number] : names) {
      if (number == value) {
         return &name;
      }
   }
   return nullptr;
}

namespace {

/* The elements of a repeated record: where they start and how many. */
const char *ElementsOf(const char *record, const ZestroCpp::Shown::Field *f, uint64_t *count)
{
   memcpy(count, record + f->count, sizeof *count);
   const char *elements;
   memcpy(&elements, record + f->offset, sizeof elements);
   return elements;
}

} // namespace

void TableInsertEnumName(toml::table &table, const char *key, int32_t value,
                         ZestroCpp::Vocabularies::Names vocabulary)
{
   const std::string_view *name = NameIn(vocabulary, value);
   table.insert(key, std::string(name != nullptr ? *name : "<unknown>"));
}

void TableInsertShown(toml::table &table, const void *record,
                      const ZestroCpp::Shown::Field *fields)
{
   using namespace ZestroCpp::Shown;
   for (const Field *f = fields; f->key != nullptr; f++) {
      const char *at = (const char *)record + f->offset;
      int32_t number;
      switch (f->kind) {
      case TEXT:
         TableInsertString(table, f->key, *(char *const *)at);
         break;
      case FLAG:
         table.insert(f->key, *(const bool *)at);
         break;
      case INT32:
         memcpy(&number, at, sizeof number);
         table.insert(f->key, number);
         break;
      case UINT32:
         memcpy(&number, at, sizeof number);
         table.insert(f->key, (int64_t)(uint32_t)number);
         break;
      case INT64: {
         int64_t wide;
         memcpy(&wide, at, sizeof wide);
         table.insert(f->key, wide);
         break;
      }
      case NAMED: {
         memcpy(&number, at, sizeof number);
         const std::string_view *name = NameIn(f->names, number);
         table.insert(f->key, std::string(name != nullptr ? *name : "<unknown>"));
         break;
      }
      case RECORD: {
         toml::table inner;
         TableInsertShown(inner, at, f->fields);
         table.insert(f->key, std::move(inner));
         break;
      }
      case ARRAY: {
         uint64_t count;
         const char *element = ElementsOf((const char *)record, f, &count);
         toml::array list;
         for (uint64_t i = 0; i < count; i++, element += f->size) {
            toml::table inner;
            TableInsertShown(inner, element, f->fields);
            list.push_back(std::move(inner));
         }
         table.insert(f->key, std::move(list));
         break;
      }
      case ENTRIES: {
         uint64_t count;
         const char *element = ElementsOf((const char *)record, f, &count);
         const Field &key = f->fields[0];
         const Field &value = f->fields[1];
         for (uint64_t i = 0; i < count; i++, element += f->size) {
            const char *name = *(char *const *)(element + key.offset);
            if (name != nullptr) {
               TableInsertString(table, name, *(char *const *)(element + value.offset));
            }
         }
         break;
      }
      }
   }
}

void ShownTextEntries(std::vector<TextEntry> &entries, const void *record,
                      const ZestroCpp::Shown::Field *fields)
{
   using namespace ZestroCpp::Shown;
   for (const Field *f = fields; f->key != nullptr; f++) {
      if (f->kind == TEXT) {
         entries.push_back({f->key, *(char *const *)((const char *)record + f->offset)});
      } else if (f->kind == ENTRIES) {
         uint64_t count;
         const char *element = ElementsOf((const char *)record, f, &count);
         const size_t key = f->fields[0].offset;
         const size_t value = f->fields[1].offset;
         entries.reserve(entries.size() + count);
         for (uint64_t i = 0; i < count; i++, element += f->size) {
            const char *name = *(char *const *)(element + key);
            if (name != nullptr) {
               entries.push_back({name, *(char *const *)(element + value)});
            }
         }
      }
   }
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
