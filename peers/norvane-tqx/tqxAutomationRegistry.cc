/*
 * The stand-in guest's registry (see tqxAutomationRegistry.h).  Every
 * length in a request is checked against the body before a byte of it is
 * read.
 */
#include "norvane-tqx/tqxAutomationRegistry.h"

#include <ctype.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "norvane-tqx/tqxGuest.h"

namespace {

constexpr uint32_t kErrInvalidArg = 3;
constexpr uint32_t kErrBody = 10001;
constexpr uint32_t kErrKeyInvalid = 20008;
constexpr uint32_t kErrKeyHasSubkeys = 20009;
constexpr uint32_t kErrValueNotFound = 20010;
constexpr uint32_t kErrKeyExists = 20011;

struct Value {
   std::string name;
   uint32_t type = 0;
   std::string data;
};

struct Key {
   std::string path;
   std::string cls;
   int64_t time = 0;
   std::map<std::string, Value> values;   /* by lower-case name */
};

std::map<std::string, Key> gKeys;         /* by lower-case path */
std::map<uint32_t, std::string> gListings;
uint32_t gNextIndex = 1;
size_t gChunk = 60000;
std::string gDenied;

std::string Lower(const std::string &text)
{
   std::string out = text;
   std::transform(out.begin(), out.end(), out.begin(),
                  [](unsigned char c) { return (char)tolower(c); });
   return out;
}

void AddRoots()
{
   if (!gKeys.empty()) {
      return;
   }
   for (const char *root :
        {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS"}) {
      Key k;
      k.path = root;
      gKeys[Lower(root)] = k;
   }
}

uint32_t Le32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

struct Body {
   const uint8_t *bytes;
   uint32_t length;

   bool Has(uint64_t offset, uint64_t size) const { return offset + size <= length; }
   uint32_t U32(uint64_t offset) const { return Has(offset, 4) ? Le32(bytes + offset) : 0; }
   bool Flag(uint64_t offset) const { return Has(offset, 1) && bytes[offset] != 0; }
   /* A string of n bytes with its NUL at offset; "" for n 0; false when it
    * does not fit or is not one string. */
   bool String(uint64_t offset, uint32_t n, std::string *out) const
   {
      out->clear();
      if (n == 0) {
         return true;
      }
      if (!Has(offset, n) || bytes[offset + n - 1] != 0 ||
          memchr(bytes + offset, 0, n - 1) != nullptr) {
         return false;
      }
      out->assign(reinterpret_cast<const char *>(bytes + offset), n - 1);
      return true;
   }
};

std::string Parent(const std::string &path)
{
   size_t slash = path.rfind('\\');
   return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string Leaf(const std::string &path)
{
   size_t slash = path.rfind('\\');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The keys below path (one level, or all with recursive), in order. */
std::vector<const Key *> Below(const std::string &path, bool recursive)
{
   std::string prefix = Lower(path) + "\\";
   std::vector<const Key *> out;
   for (auto it = gKeys.lower_bound(prefix); it != gKeys.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) {
         break;
      }
      if (recursive || it->first.find('\\', prefix.size()) == std::string::npos) {
         out.push_back(&it->second);
      }
   }
   return out;
}

bool Matches(const std::string &pattern, const std::string &name)
{
   return pattern.empty() || fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

using tqxguest::Element;
using tqxguest::Escaped;

/* One packet of a listing text (the first, or a follow-up's). */
void SendListing(uint32_t index, uint32_t offset, std::string text,
                 const TqxAutomationAnswer &answer)
{
   std::string head;
   if (index == 0) {
      if (text.size() <= gChunk) {
         std::vector<uint8_t> body(text.begin(), text.end());
         body.push_back(0);
         answer(0, 0, body);
         return;
      }
      index = gNextIndex++;
      gListings[index] = text;
      head = Element("index", std::to_string(index)) +
             Element("totalSize", std::to_string(text.size() + 1));
   } else {
      auto it = gListings.find(index);
      if (it == gListings.end() || offset > it->second.size()) {
         answer(kErrInvalidArg, 0, {});
         return;
      }
      text = it->second;
   }
   size_t n = std::min(gChunk, text.size() - offset);
   size_t left = text.size() - offset - n;
   if (left == 0) {
      gListings.erase(index);
   }
   std::string packet = head + Element("leftToSend", std::to_string(left)) + text.substr(offset, n);
   std::vector<uint8_t> body(packet.begin(), packet.end());
   body.push_back(0);
   answer(0, 0, body);
}

void List(uint32_t op, const Body &b, const TqxAutomationAnswer &answer)
{
   uint32_t index = b.U32(4);
   uint32_t offset = b.U32(8);
   uint32_t pathLength = b.U32(12);
   uint32_t wow = b.U32(16);
   bool recursive = b.Flag(20);
   uint32_t patternLength = b.U32(21);
   std::string path, pattern;
   if (!b.Has(0, 25) || !b.String(25, pathLength, &path) ||
       !b.String(25 + (uint64_t)pathLength, patternLength, &pattern)) {
      answer(kErrBody, 0, {});
      return;
   }
   if (index != 0) {
      SendListing(index, offset, "", answer);
      return;
   }
   auto key = gKeys.find(Lower(path));
   if (key == gKeys.end()) {
      answer(kErrKeyInvalid, 0, {});
      return;
   }
   std::string text;
   std::string bit = std::to_string(wow);
   if (op == 202) {
      for (const Key *k : Below(path, recursive)) {
         if (!Matches(pattern, Leaf(k->path))) {
            continue;
         }
         text += "<key>" + Element("path", Escaped(k->path)) + Element("bit", bit) +
                 Element("class", Escaped(k->cls)) +
                 Element("time", std::to_string(k->time)) + "</key>";
         if (!gDenied.empty() && Lower(gDenied) == Lower(k->path)) {
            text += "<access>" + Element("path", Escaped(k->path)) + Element("err", "5") +
                    "</access>";
         }
      }
   } else {
      for (const auto &e : key->second.values) {
         const Value &v = e.second;
         if (!Matches(pattern, v.name)) {
            continue;
         }
         text += "<value>" + Element("path", Escaped(key->second.path)) +
                 Element("name", Escaped(v.name)) + Element("bit", bit) +
                 Element("type", std::to_string(v.type)) + Element("data", Escaped(v.data)) +
                 "</value>";
      }
   }
   SendListing(0, 0, text, answer);
}

uint32_t CreateKey(const Body &b)
{
   uint32_t pathLength = b.U32(4);
   uint32_t classLength = b.U32(13);
   std::string path, cls;
   if (!b.Has(0, 17) || !b.String(17, pathLength, &path) ||
       !b.String(17 + (uint64_t)pathLength, classLength, &cls) || path.empty()) {
      return kErrBody;
   }
   if (gKeys.count(Lower(path)) != 0) {
      return kErrKeyExists;
   }
   if (gKeys.count(Lower(Parent(path))) == 0) {
      return kErrKeyInvalid;
   }
   Key k;
   k.path = path;
   k.cls = cls;
   k.time = (int64_t)::time(nullptr);
   gKeys[Lower(path)] = k;
   return 0;
}

uint32_t DeleteKey(const Body &b)
{
   std::string path;
   if (!b.Has(0, 13) || !b.String(13, b.U32(4), &path)) {
      return kErrBody;
   }
   auto it = gKeys.find(Lower(path));
   if (it == gKeys.end()) {
      return kErrKeyInvalid;
   }
   if (Parent(path).empty()) {
      return kErrInvalidArg;
   }
   std::vector<const Key *> below = Below(path, true);
   if (!below.empty() && !b.Flag(12)) {
      return kErrKeyHasSubkeys;
   }
   std::vector<std::string> doomed;
   for (const Key *k : below) {
      doomed.push_back(Lower(k->path));
   }
   for (const std::string &d : doomed) {
      gKeys.erase(d);
   }
   gKeys.erase(it);
   return 0;
}

uint32_t SetValue(const Body &b)
{
   uint32_t pathLength = b.U32(4);
   uint32_t nameLength = b.U32(12);
   uint32_t type = b.U32(16);
   uint32_t dataLength = b.U32(20);
   std::string path, name;
   uint64_t dataAt = 24 + (uint64_t)pathLength + nameLength;
   if (!b.Has(0, 24) || !b.String(24, pathLength, &path) ||
       !b.String(24 + (uint64_t)pathLength, nameLength, &name) || !b.Has(dataAt, dataLength) ||
       type > 5) {
      return kErrBody;
   }
   auto it = gKeys.find(Lower(path));
   if (it == gKeys.end()) {
      return kErrKeyInvalid;
   }
   Value v;
   v.name = name;
   v.type = type;
   v.data.assign(reinterpret_cast<const char *>(b.bytes + dataAt), dataLength);
   it->second.values[Lower(name)] = v;
   it->second.time = (int64_t)::time(nullptr);
   return 0;
}

uint32_t DeleteValue(const Body &b)
{
   uint32_t pathLength = b.U32(4);
   std::string path, name;
   if (!b.Has(0, 16) || !b.String(16, pathLength, &path) ||
       !b.String(16 + (uint64_t)pathLength, b.U32(12), &name)) {
      return kErrBody;
   }
   auto it = gKeys.find(Lower(path));
   if (it == gKeys.end()) {
      return kErrKeyInvalid;
   }
   if (it->second.values.erase(Lower(name)) == 0) {
      return kErrValueNotFound;
   }
   return 0;
}

}  // namespace

void TqxAutomationRegistry_Init(const std::map<std::string, std::string> &knobs)
{
   AddRoots();
   auto chunk = knobs.find("automation.registryChunk");
   if (chunk != knobs.end() && atol(chunk->second.c_str()) > 0) {
      gChunk = (size_t)atol(chunk->second.c_str());
   }
   auto denied = knobs.find("guest.registry.denied");
   if (denied != knobs.end()) {
      gDenied = denied->second;
   }
}

bool TqxAutomationRegistry_Serve(uint32_t op, const uint8_t *bytes, uint32_t length,
                                 const TqxAutomationAnswer &answer)
{
   AddRoots();
   Body b{bytes, length};
   uint32_t error = 0;
   switch (op) {
   case 202:
   case 205:
      List(op, b, answer);
      return true;
   case 201:
      error = CreateKey(b);
      break;
   case 203:
      error = DeleteKey(b);
      break;
   case 204:
      error = SetValue(b);
      break;
   case 206:
      error = DeleteValue(b);
      break;
   default:
      return false;
   }
   answer(error, 0, {});
   return true;
}
