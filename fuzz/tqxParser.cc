/*
 * Fuzzes the configuration text parser.  The input is parsed as a buffer (in
 * UTF-8 and in Latin-1 by default) and as a stream.  Whatever parses must
 * write back in a form that parses again to the same entries and whose
 * layout settles (written again, it stays the same); every entry rendered
 * afresh (all touched) must read back with its value intact.
 *
 * A buffer line ends at LF and drops one CR before it, so text that holds
 * CRs (possible only in a buffer: a stream ends lines at every CR) may lose
 * a CR per pass when an unchanged line is written back as it was read; for
 * such input only the reparse is checked, not the values.  Such a text can
 * also give a name that holds a CR: a file read back would split it, so
 * rendering it afresh fails the write, and that is all that is checked.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dictionary/dictionary.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries Collect(Dictionary *dict)
{
   Entries entries;
   Dictionary_Iterate(dict, [](const char *name, const char *value, bool, int, void *data) {
      ((Entries *)data)->emplace_back(name, value != nullptr ? value : "");
   }, &entries, false);
   std::sort(entries.begin(), entries.end());   /* the encrypted part moves to the end */
   return entries;
}

/* What the dictionary writes; a write may fail only where refused is true. */
std::string Written(Dictionary *dict, bool *refused = nullptr)
{
   char *text = nullptr;
   size_t length = 0;
   if (!Dictionary_WriteToBuffer(dict, true, &text, &length)) {
      if (refused == nullptr || text != nullptr) {
         abort();
      }
      *refused = true;
      return "";
   }
   if (text == nullptr || length != strlen(text) + 1) {
      abort();
   }
   std::string s(text);
   free(text);
   return s;
}

/* Reloads text into a fresh dictionary: it must parse to the same entries.
 * Returns what that dictionary writes. */
std::string Reload(const std::string &text, const Entries &expected, bool exact)
{
   Dictionary *again = Dictionary_Create();
   MsgList *msgs = nullptr;
   if (!Dictionary_LoadFromBuffer(again, text.c_str(), false, STRING_ENCODING_UTF8, &msgs) ||
       (exact && Collect(again) != expected)) {
      abort();
   }
   MsgList_Free(msgs);
   std::string written = Written(again);
   Dictionary_Free(again);
   return written;
}

/* A written text reads back to the same entries, and the layout settles:
 * what a reloaded text writes is the text itself (a first write may still
 * move lines, such as the encrypted part that goes to the end). */
void CheckWritten(const std::string &text, const Entries &expected, bool exact)
{
   std::string settled = Reload(text, expected, exact);
   if (Reload(settled, expected, exact) != settled && exact) {
      abort();
   }
}

void ParseBuffer(const std::string &input, StringEncoding encoding)
{
   Dictionary *dict = Dictionary_Create();
   MsgList *msgs = nullptr;
   bool ok = Dictionary_LoadFromBuffer(dict, input.c_str(), false, encoding, &msgs);
   MsgList_Free(msgs);
   if (ok && Dictionary_GetEncoding(dict) == STRING_ENCODING_UTF8) {
      Entries entries = Collect(dict);
      bool exact = input.find('\r') == std::string::npos;
      CheckWritten(Written(dict), entries, exact);

      for (const auto &e : entries) {
         Dictionary_TouchEntry(dict, e.first.c_str());
      }
      bool refused = false;
      std::string fresh = Written(dict, exact ? nullptr : &refused);
      if (!refused) {
         CheckWritten(fresh, entries, exact);
      }
   } else if (ok) {
      Written(dict);
   }
   Dictionary_Free(dict);
}

void ParseStream(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return;
   }
   std::vector<uint8_t> copy(data, data + size);
   FILE *stream = fmemopen(copy.data(), copy.size(), "r");
   if (stream == nullptr) {
      return;
   }
   Dictionary *dict = Dictionary_Create();
   MsgList *msgs = nullptr;
   if (DictionaryReadLines(dict, stream, STRING_ENCODING_ISO_8859_1, &msgs)) {
      Written(dict);
   }
   MsgList_Free(msgs);
   fclose(stream);
   Dictionary_Free(dict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > 1 << 16) {
      return 0;
   }
   std::string input(reinterpret_cast<const char *>(data), size);
   input = input.c_str();   /* a buffer ends at its first NUL */
   ParseBuffer(input, STRING_ENCODING_UTF8);
   ParseBuffer(input, STRING_ENCODING_ISO_8859_1);
   ParseStream(data, size);
   return 0;
}
