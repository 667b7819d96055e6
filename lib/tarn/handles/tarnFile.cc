/*
 * XML document files (tarnFile.h): libxml2 parses, holds and writes the
 * tree; this module keeps the layout, the escaping and the error codes.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include <ctype.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlversion.h>

#include "tarn/handles/tarnFile.h"
#include "tarn/handles/tarnThreads.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnTables.h"
#include "crypto/crypto.h"
#include "encFile/encFile.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "core/scopeGuard.h"
#include "unicode/unicodeBase.h"

struct CastwellFile {
   std::atomic<int32_t> refCount;
   char *path;
   int32_t version;
   xmlDocPtr document;
   xmlNodePtr rootElement;
   xmlNodePtr rootGroup;
   int32_t objectType;
};

namespace {

const char kNewline[] = "\n";

void SilentErrors(void *, const char *, ...) {}

/* 1: the byte is written as a character reference. */
struct EscapeTable {
   uint8_t marked[256];
   EscapeTable()
   {
      for (int c = 0; c < 256; c++) {
         marked[c] = (c < 0x20 && c != '\n' && c != '\r') || c >= 0x7F || c == '"' ||
                     c == '&' || c == '\'' || c == '<' || c == '>';
      }
   }
};
const EscapeTable kEscape;

bool NameIs(xmlNodePtr node, const char *name)
{
   return node != nullptr && node->type == XML_ELEMENT_NODE && name != nullptr &&
          strcasecmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

/* The element's "type" attribute (a new string) or NULL. */
std::string TypeOf(xmlNodePtr node, bool *present)
{
   xmlChar *t = xmlGetProp(node, BAD_CAST "type");
   *present = t != nullptr;
   std::string s = t != nullptr ? reinterpret_cast<const char *>(t) : "";
   xmlFree(t);
   return s;
}

/* False when the value carries a type attribute other than typeName. */
bool TypeMatches(xmlNodePtr v, const char *typeName)
{
   bool present;
   std::string type = TypeOf(v, &present);
   return !present || strcasecmp(type.c_str(), typeName) == 0;
}

bool IsNewlineText(xmlNodePtr node)
{
   return node != nullptr && node->type == XML_TEXT_NODE && node->content != nullptr &&
          strcmp(reinterpret_cast<const char *>(node->content), kNewline) == 0;
}

/* The index-th child element of that name, or NULL. */
xmlNodePtr NthChild(xmlNodePtr group, const char *name, int32_t index)
{
   if (group == nullptr || name == nullptr || index < 0) {
      return nullptr;
   }
   int32_t seen = 0;
   for (xmlNodePtr c = group->children; c != nullptr; c = c->next) {
      if (NameIs(c, name) && seen++ == index) {
         return c;
      }
   }
   return nullptr;
}

/* The group argument as an element: NULL means the root group; an element
 * whose type is not "group" is no group (2001). */
TarnError ResolveGroup(CastwellFile *file, CastwellFileGroup group, xmlNodePtr *out)
{
   xmlNodePtr g = group != nullptr ? static_cast<xmlNodePtr>(group) : file->rootGroup;
   *out = g;
   if (g == nullptr) {
      return TARN_E_NOT_FOUND;
   }
   if (!TypeMatches(g, "group") && g != file->rootGroup) {
      return TARN_E_TYPE_MISMATCH;
   }
   return TARN_OK;
}

void AddSeparatorBefore(xmlNodePtr parent, xmlNodePtr before)
{
   xmlNodePtr prev = before != nullptr ? before->prev : parent->last;
   if (IsNewlineText(prev)) {
      return;
   }
   xmlNodePtr text = xmlNewText(BAD_CAST kNewline);
   if (before != nullptr) {
      xmlAddPrevSibling(before, text);
   } else {
      xmlAddChild(parent, text);
   }
}

/* Removes an element and keeps one separator between its neighbours. */
void RemoveElement(xmlNodePtr node)
{
   xmlNodePtr prev = node->prev;
   xmlNodePtr next = node->next;
   xmlUnlinkNode(node);
   xmlFreeNode(node);
   if (IsNewlineText(prev) && IsNewlineText(next)) {
      xmlUnlinkNode(next);
      xmlFreeNode(next);
   }
}

std::string FirstText(xmlNodePtr node)
{
   for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
      if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
         return c->content != nullptr ? reinterpret_cast<const char *>(c->content) : "";
      }
   }
   return "";
}

/* The decoded text of a value element. */
char *DecodeElementText(const char *nodeName, const std::string &raw)
{
   std::string text = raw;
   std::vector<char> buffer(text.begin(), text.end());
   buffer.push_back('\0');
   if (CastwellFileDecodeEntities(buffer.data())) {
      CastwellFileDecodeEntities(buffer.data());
   }
   size_t length = strlen(buffer.data());
   if (Unicode_IsBufferValid(buffer.data(), (ssize_t)length, STRING_ENCODING_UTF8)) {
      return strdup(buffer.data());
   }
   if (CastwellConfigGetInt(0, "tarn.debugLevel") > 0) {
      Log("%s: %s contains non-UTF-8 text.\n", "CastwellFile_DecodeElementText", nodeName);
   }
   /* Text written by a program running in a legacy locale. */
   if (Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT) != STRING_ENCODING_UTF8 &&
       Unicode_IsBufferValid(buffer.data(), (ssize_t)length, STRING_ENCODING_DEFAULT)) {
      char *converted =
         Unicode_AllocWithLength(buffer.data(), (ssize_t)length, STRING_ENCODING_DEFAULT);
      if (converted != nullptr) {
         return converted;
      }
   }
   /* Neither UTF-8 nor worth re-parsing (the fallback parse would need
    * entity substitution): the bytes that are not UTF-8 are escaped. */
   Log("%s: Node %s contained text neither in UTF-8 nor the default encoding. Using an "
       "escaped string instead.\n",
       "CastwellFile_DecodeElementText", nodeName);
   return Unicode_EscapeBuffer(buffer.data(), (ssize_t)length, STRING_ENCODING_UTF8);
}

/* The index'th value called name in the group, or TARN_E_NOT_FOUND. */
TarnError FindChild(CastwellFile *file, CastwellFileGroup group, const char *name,
                    int32_t index, xmlNodePtr *out)
{
   *out = nullptr;
   xmlNodePtr g;
   TarnError err = ResolveGroup(file, group, &g);
   if (err != TARN_OK) {
      return err;
   }
   *out = NthChild(g, name, index);
   return *out != nullptr ? (TarnError)TARN_OK : (TarnError)TARN_E_NOT_FOUND;
}

TarnError FindValue(CastwellFile *file, CastwellFileGroup group, const char *name,
                    int32_t index, const char *typeName, xmlNodePtr *out)
{
   *out = nullptr;
   xmlNodePtr v;
   TarnError err = FindChild(file, group, name, index, &v);
   if (err != TARN_OK) {
      return err;
   }
   if (!TypeMatches(v, typeName)) {
      return TARN_E_TYPE_MISMATCH;
   }
   *out = v;
   return TARN_OK;
}

TarnError SetValueTextNode(CastwellFile *file, CastwellFileGroup group, const char *name,
                           int32_t index, const char *typeName, const char *value)
{
   if (file == nullptr || file->document == nullptr) {
      return TARN_LOG_ERROR(TARN_E_FAIL, "no document");
   }
   if (name == nullptr || value == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   xmlNodePtr g;
   TarnError err = ResolveGroup(file, group, &g);
   if (err != TARN_OK) {
      return err;
   }
   size_t escapedLength = 0;
   char *escaped = CastwellFileEscapeText(value, strlen(value), true, &escapedLength);
   if (escaped == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   norvane::ScopeExit freeEscaped([&] { free(escaped); });
   if (index >= 0) {
      xmlNodePtr v = NthChild(g, name, index);
      if (v != nullptr) {
         if (!TypeMatches(v, typeName)) {
            return TARN_E_TYPE_MISMATCH;
         }
         while (v->children != nullptr) {
            xmlNodePtr c = v->children;
            xmlUnlinkNode(c);
            xmlFreeNode(c);
         }
         xmlAddChild(v, xmlNewText(BAD_CAST escaped));
         return TARN_OK;
      }
   }
   AddSeparatorBefore(g, nullptr);
   xmlNodePtr v = xmlNewChild(g, nullptr, BAD_CAST name, nullptr);
   if (v == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   xmlSetProp(v, BAD_CAST "type", BAD_CAST typeName);
   xmlAddChild(v, xmlNewText(BAD_CAST escaped));
   return TARN_OK;
}

/* Finds the root group, the version and the object type of a document. */
TarnError FindRoot(CastwellFile *file)
{
   static const char *fn = "CastwellFileReadImpl";
   xmlNodePtr root = xmlDocGetRootElement(file->document);
   if (root == nullptr) {
      Log("%s: Unable to get xml doc root node\n", fn);
      return TARN_E_INVALID_XML;
   }
   xmlNodePtr group = nullptr;
   for (xmlNodePtr n = root; n != nullptr; n = n->next) {
      if (NameIs(n, "Castwell") || NameIs(n, "Tarn")) {
         group = n;
         break;
      }
   }
   if (group == nullptr) {
      Log("%s: Unable to get root xml node\n", fn);
      return TARN_E_INVALID_XML;
   }
   int32_t version = 1;
   xmlChar *v = xmlGetProp(group, BAD_CAST "version");
   if (v != nullptr) {
      int parsed = 0;
      bool ok = sscanf(reinterpret_cast<const char *>(v), "%d", &parsed) == 1 && parsed <= 1;
      xmlFree(v);
      if (!ok) {
         Log("%s: Bad file version\n", fn);
         return TARN_E_INVALID_XML;
      }
      version = parsed;
   }
   int32_t type = 0;
   for (xmlNodePtr c = group->children; c != nullptr && type == 0; c = c->next) {
      if (NameIs(c, "VM")) {
         type = 3;
      } else if (NameIs(c, "VMTeam")) {
         type = 4;
      }
   }
   if (type == 0) {
      Log("%s: Could not find a matching object type xml node\n", fn);
      return TARN_E_INVALID_XML;
   }
   file->rootElement = root;
   file->rootGroup = group;
   file->version = version;
   file->objectType = type;
   return TARN_OK;
}

CastwellFile *NewRecord()
{
   CastwellFile *f = new CastwellFile;
   f->refCount.store(1);
   f->path = nullptr;
   f->version = 1;
   f->document = nullptr;
   f->rootElement = nullptr;
   f->rootGroup = nullptr;
   f->objectType = 0;
   return f;
}

void FreeRecord(CastwellFile *f)
{
   if (f->document != nullptr) {
      xmlFreeDoc(f->document);
   }
   free(f->path);
   delete f;
}

/* Parses the escaped text of a whole file into the record. */
TarnError ParseInto(CastwellFile *file, const char *data, size_t length)
{
   size_t escapedLength = 0;
   char *escaped = CastwellFileEscapeText(data, length, false, &escapedLength);
   if (escaped == nullptr) {
      Log("%s: unable to encode string = %s\n", "CastwellFile_OpenEx", "(file)");
      return TARN_E_INVALID_XML;
   }
   norvane::ScopeExit freeEscaped([&] { free(escaped); });
   if (escapedLength == 0) {
      Log("%s: encoded string is empty\n", "CastwellFile_OpenEx");
      return TARN_E_INVALID_XML;
   }
   /* No network, no DTD, no entity substitution. */
   xmlDocPtr doc = xmlReadMemory(escaped, (int)escapedLength, nullptr, nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
   if (doc == nullptr) {
      /* Unparsable is a corrupt document (2002), like a wrong structure. */
      Log("%s: xmlParseMemory cannot create xml document from encoded string %s.\n",
          "CastwellFile_OpenEx", "(file)");
      return TARN_E_INVALID_XML;
   }
   if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
      xmlFreeDoc(doc);
      Log("%s: a document type declaration is refused\n", "CastwellFile_OpenEx");
      return TARN_E_INVALID_XML;
   }
   file->document = doc;
   TarnError err = FindRoot(file);
   if (err != TARN_OK) {
      Log("%s: CastwellFileReadImpl() failed, err = %ld\n", "CastwellFile_OpenEx", (long)err);
   }
   return err;
}

/* A new record holding the parsed document, its object type told when asked. */
TarnError ParseRecord(const char *data, size_t length, CastwellFile **out, int32_t *objectType)
{
   CastwellFile *f = NewRecord();
   TarnError err = ParseInto(f, data, length);
   if (err != TARN_OK) {
      FreeRecord(f);
      return err;
   }
   if (objectType != nullptr) {
      *objectType = f->objectType;
   }
   *out = f;
   return TARN_OK;
}

TarnError ReadPlain(const char *path, std::string *content)
{
   static const char *fn = "CastwellFileEscapeEntireFile";
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   /* A VM's own file: never through a link, never waiting on a FIFO. */
   FileIOResult r = FileIO_Open(&fd, path, FILEIO_ACCESS_READ | FILEIO_ACCESS_OWN_NAME,
                                FILEIO_ACTION_OPEN_EXISTING);
   if (r != FILEIO_SUCCESS) {
      Log("%s: FileIO_Open failed, err=%d\n", fn, (int)r);
      return TARN_E_FILE_ERROR;
   }
   norvane::ScopeExit closeFd([&] { FileIO_Close(&fd); });
   int64_t size = FileIO_GetSize(&fd);
   if (size < 0) {
      Log("%s: FileIO_GetSize() failed on %s\n", fn, path);
      return TARN_E_FILE_ERROR;
   }
   if (size == 0) {
      Log("%s: FileIO_GetSize detected %s has zero size\n", fn, path);
      return TARN_E_INVALID_XML;
   }
   if ((uint64_t)size > CASTWELL_FILE_MAX_SIZE) {
      Log("%s: Specified file %s is too huge to read\n", fn, path);
      return TARN_E_FILE_ERROR;
   }
   content->resize((size_t)size);
   size_t got = 0;
   r = FileIO_Read(&fd, &(*content)[0], (size_t)size, &got);
   if (r != FILEIO_SUCCESS || got != (size_t)size) {
      Log("%s: FileIO_Read failed, err=%d\n", fn, (int)r);
      return TARN_E_FILE_ERROR;
   }
   return TARN_OK;
}

TarnError ReadEncoded(const char *path, CryptoKey *key, std::string *content)
{
   static const char *fn = "CastwellFileReadEncodedFile";
   EncFileHandle *enc = nullptr;
   EncFileError e = EncFile_Open(&enc, path, FILEIO_ACCESS_READ | FILEIO_ACCESS_OWN_NAME,
                                 FILEIO_ACTION_OPEN_EXISTING, key);
   if (e != 0 || enc == nullptr) {
      Log("%s: Failed to open file '%s': %s\n", fn, path, EncFile_MsgError(e));
      return TARN_E_FILE_ERROR;
   }
   norvane::ScopeExit closeEnc([&] { EncFile_Close(enc); });
   int64_t size = EncFile_GetSize(enc);
   if (size < 0) {
      Log("%s: Failed to get size of file '%s': %s\n", fn, path, "size");
      return TARN_E_FILE_ERROR;
   }
   if ((uint64_t)size > CASTWELL_FILE_MAX_SIZE) {
      Log("%s: Specified file %s is too huge to read\n", fn, path);
      return TARN_E_FILE_ERROR;
   }
   content->resize((size_t)size);
   size_t got = 0;
   e = size == 0 ? (EncFileError)0 : EncFile_Read(enc, &(*content)[0], (size_t)size, &got);
   if (e != 0 || got != (size_t)size) {
      Log("%s: Failed to read file '%s': %s\n", fn, path, EncFile_MsgError(e));
      return TARN_E_FILE_ERROR;
   }
   return TARN_OK;
}

/* Writes the new content through a temporary beside path, synced and
 * renamed over it; the old file stays on any failure. */
TarnError WriteAtomically(const char *path, const xmlChar *text, int length, CryptoKey *key)
{
   static const char *fn = "CastwellFile_Save";
   FileIODescriptor target;
   FileIO_Invalidate(&target);
   FileIOResult r = FileIO_Open(&target, path, FILEIO_ACCESS_READ | FILEIO_ACCESS_OWN_NAME,
                                FILEIO_ACTION_OPEN_EXISTING);
   if (r != FILEIO_SUCCESS) {
      Log("%s: Failed to open file %s\n", fn, path);
      return Tarn_TranslateFileIOError(r);
   }
   norvane::ScopeExit closeTarget([&] { FileIO_Close(&target); });
   FileIODescriptor temp;
   r = FileIO_AtomicTempFile(&target, &temp);
   if (r != FILEIO_SUCCESS) {
      Log("%s: Failed to open file %s\n", fn, path);
      return Tarn_TranslateFileIOError(r);
   }
   std::string tempName = temp.fileName;
   bool placed = false;
   norvane::ScopeExit dropTemp([&] {
      if (!placed) {
         if (FileIO_IsValid(&temp)) {
            FileIO_Close(&temp);
         }
         unlink(tempName.c_str());
      }
   });
   if (key == nullptr) {
      size_t wrote = 0;
      r = FileIO_Write(&temp, text, (size_t)length, &wrote);
      if (r != FILEIO_SUCCESS || wrote != (size_t)length) {
         Log("%s: Failed to write file %s\n", fn, path);
         return r != FILEIO_SUCCESS ? Tarn_TranslateFileIOError(r) : (TarnError)TARN_E_FILE_ERROR;
      }
   } else {
      FileIO_Close(&temp);
      EncFileHandle *enc = nullptr;
      EncFileError e = EncFile_Open(&enc, tempName.c_str(),
                                    FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE |
                                       FILEIO_ACCESS_OWN_NAME,
                                    FILEIO_ACTION_TRUNCATE_EXISTING, key);
      if (e != 0 || enc == nullptr) {
         Log("%s: Failed to open file '%s': %s\n", "CastwellFile_SaveEx", path,
             EncFile_MsgError(e));
         return TARN_E_FILE_ERROR;
      }
      size_t wrote = 0;
      e = EncFile_Write(enc, text, (size_t)length, &wrote);
      if (e == 0) {
         e = EncFile_Flush(enc);
      }
      int closeFailed = EncFile_Close(enc);
      if (e != 0 || wrote != (size_t)length || closeFailed != 0) {
         Log("%s: Failed to write file '%s': %s\n", "CastwellFile_SaveEx", path,
             EncFile_MsgError(e));
         return TARN_E_FILE_ERROR;
      }
      r = FileIO_Open(&temp, tempName.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_OWN_NAME,
                      FILEIO_ACTION_OPEN_EXISTING);
      if (r != FILEIO_SUCCESS) {
         return Tarn_TranslateFileIOError(r);
      }
   }
   /* Syncs the temporary, renames it over the file and syncs the directory. */
   if (!FileIO_AtomicUpdate(&temp, &target)) {
      Log("%s: Failed to close file %s, %s\n", fn, path, strerror(errno));
      return TARN_E_FILE_ERROR;
   }
   placed = true;
   return TARN_OK;
}

/* Creates the empty file: 0644, or the template's bits within 0666; the
 * directories along the path first; the umask is respected. */
TarnError CreateOnDisk(const char *path, const char *modeTemplatePath)
{
   int mode = 0644;
   struct stat st;
   if (modeTemplatePath != nullptr && stat(modeTemplatePath, &st) == 0) {
      mode = (int)(st.st_mode & 0666);
   }
   char *dir = nullptr;
   File_GetPathName(path, &dir, nullptr);
   if (dir != nullptr && dir[0] != '\0') {
      File_CreateDirectoryHierarchy(dir, nullptr);
   }
   free(dir);
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIOResult r = FileIO_Create(&fd, path,
                                  FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE |
                                     FILEIO_ACCESS_OWN_NAME,
                                  FILEIO_ACTION_CREATE_NEW, mode);
   if (r != FILEIO_SUCCESS) {
      return Tarn_TranslateFileIOError(r);
   }
   FileIO_Close(&fd);
   return TARN_OK;
}

TarnError NewDocument(CastwellFile *f, const char *path)
{
   f->document = xmlNewDoc(BAD_CAST "1.0");
   if (f->document == nullptr) {
      Log("%s: cannot create a new xml document\n", path != nullptr ? path : "CastwellFile");
      return TARN_E_FILE_ERROR;
   }
   xmlNodePtr root = xmlNewDocNode(f->document, nullptr, BAD_CAST "Castwell", nullptr);
   if (root == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   xmlDocSetRootElement(f->document, root);
   f->rootElement = root;
   f->rootGroup = root;
   return TARN_OK;
}

} // namespace

extern "C" {

void CastwellFile_InitLibrary(void)
{
   static std::once_flag once;
   std::call_once(once, [] {
      /* Against the header the program was built with. */
      LIBXML_TEST_VERSION;
      xmlSetGenericErrorFunc(nullptr, SilentErrors);
   });
}

char *CastwellFileEscapeText(const char *text, size_t length, bool strict, size_t *outLength)
{
   if (text == nullptr) {
      return nullptr;
   }
   size_t marked = 0;
   for (size_t i = 0; i < length; i++) {
      marked += kEscape.marked[(uint8_t)text[i]];
   }
   char *out = static_cast<char *>(malloc(length + 6 * marked + 1));
   if (out == nullptr) {
      return nullptr;
   }
   static const char hex[] = "0123456789ABCDEF";
   size_t o = 0;
   for (size_t i = 0; i < length; i++) {
      uint8_t c = (uint8_t)text[i];
      if (!kEscape.marked[c] || (!strict && c >= 0x20 && c <= 0x7F)) {
         out[o++] = (char)c;
         continue;
      }
      out[o++] = '&';
      out[o++] = '#';
      out[o++] = 'x';
      out[o++] = hex[c >> 4];
      out[o++] = hex[c & 0xF];
      out[o++] = ';';
   }
   out[o] = '\0';
   if (outLength != nullptr) {
      *outLength = o;
   }
   return out;
}

bool CastwellFileDecodeEntities(char *text)
{
   if (text == nullptr) {
      return false;
   }
   static const struct {
      const char *name;
      char c;
   } named[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
   bool decoded = false;
   char *w = text;
   for (const char *r = text; *r != '\0';) {
      if (r[0] == '&' && r[1] == '#' && (r[2] == 'x' || r[2] == 'X') && isxdigit((uint8_t)r[3]) &&
          isxdigit((uint8_t)r[4]) && r[5] == ';') {
         char digits[3] = {r[3], r[4], '\0'};
         *w++ = (char)strtoul(digits, nullptr, 16);
         r += 6;
         decoded = true;
         continue;
      }
      bool matched = false;
      if (r[0] == '&') {
         for (const auto &n : named) {
            size_t len = strlen(n.name);
            if (strncmp(r, n.name, len) == 0) {
               *w++ = n.c;
               r += len;
               matched = decoded = true;
               break;
            }
         }
      }
      if (!matched) {
         *w++ = *r++;
      }
   }
   *w = '\0';
   return decoded;
}

TarnError CastwellFile_Create(const char *path, const char *modeTemplatePath,
                              int32_t objectType, CastwellFile **out)
{
   if (out == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *out = nullptr;
   CastwellFile_InitLibrary();
   if (path != nullptr) {
      struct stat st;
      if (lstat(path, &st) == 0) {
         return TARN_E_FILE_ALREADY_EXISTS;
      }
      TarnError err = CreateOnDisk(path, modeTemplatePath);
      if (err != TARN_OK) {
         return err;
      }
   }
   CastwellFile *f = NewRecord();
   f->objectType = objectType;
   TarnError err = NewDocument(f, path);
   if (err != TARN_OK) {
      FreeRecord(f);
      if (path != nullptr) {
         unlink(path);
      }
      return err;
   }
   f->path = path != nullptr ? strdup(path) : nullptr;
   *out = f;
   return TARN_OK;
}

TarnError CastwellFile_OpenEx(const char *path, CastwellFile **out, int32_t *objectType,
                              CryptoKey *key)
{
   if (path == nullptr || out == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, "no path");
   }
   *out = nullptr;
   CastwellFile_InitLibrary();
   struct stat st;
   if (stat(path, &st) != 0) {
      return errno == ENOENT || errno == ENOTDIR ? TARN_E_FILE_NOT_FOUND
                                                 : TARN_E_FILE_ACCESS_ERROR;
   }
   if (access(path, R_OK) != 0) {
      return TARN_E_FILE_ACCESS_ERROR;
   }
   std::string content;
   TarnError err = key != nullptr ? ReadEncoded(path, key, &content) : ReadPlain(path, &content);
   if (err != TARN_OK) {
      Log(key != nullptr ? "%s: CastwellFileReadEncodedFile() failed, err=%ld\n"
                         : "%s: CastwellFileEscapeEntireFile() failed, err=%ld\n",
          "CastwellFile_OpenEx", (long)err);
      return err;
   }
   if (content.empty()) {
      return TARN_E_INVALID_XML;
   }
   CastwellFile *f = nullptr;
   err = ParseRecord(content.data(), content.size(), &f, objectType);
   if (err != TARN_OK) {
      return err;
   }
   f->path = strdup(path);
   *out = f;
   return TARN_OK;
}

TarnError CastwellFile_Open(const char *path, CastwellFile **out, int32_t *objectType)
{
   return CastwellFile_OpenEx(path, out, objectType, nullptr);
}

TarnError CastwellFile_OpenFromBuffer(const void *data, size_t length, CastwellFile **out,
                                      int32_t *objectType)
{
   if (data == nullptr || out == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *out = nullptr;
   CastwellFile_InitLibrary();
   if (length == 0) {
      return TARN_E_INVALID_XML;
   }
   if (length > CASTWELL_FILE_MAX_SIZE) {
      return TARN_E_FILE_ERROR;
   }
   return ParseRecord(static_cast<const char *>(data), length, out, objectType);
}

TarnError CastwellFile_SaveEx(CastwellFile *file, CryptoKey *key)
{
   if (file == nullptr || file->document == nullptr) {
      return TARN_LOG_ERROR(TARN_E_FAIL, "no document");
   }
   if (file->path == nullptr) {
      return TARN_OK;
   }
   TarnError err = CastwellFile_CheckWritable(file);
   if (err != TARN_OK) {
      return err;
   }
   xmlChar *text = nullptr;
   int length = 0;
   xmlDocDumpFormatMemory(file->document, &text, &length, 1);
   if (text == nullptr) {
      return TARN_LOG_ERROR(TARN_E_FAIL, "no output for %s", file->path);
   }
   err = WriteAtomically(file->path, text, length, key);
   xmlFree(text);
   return err;
}

TarnError CastwellFile_Save(CastwellFile *file)
{
   return CastwellFile_SaveEx(file, nullptr);
}

TarnError CastwellFile_MakePersistent(CastwellFile *file, const char *path)
{
   if (file == nullptr || path == nullptr || file->path != nullptr) {
      return TARN_LOG_ERROR(TARN_E_FAIL, "cannot give the document a path");
   }
   struct stat st;
   if (lstat(path, &st) == 0) {
      return TARN_E_FILE_ALREADY_EXISTS;
   }
   TarnError err = CreateOnDisk(path, nullptr);
   if (err != TARN_OK) {
      return err;
   }
   file->path = strdup(path);
   return TARN_OK;
}

TarnError CastwellFile_Delete(CastwellFile *file)
{
   if (file == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (file->path == nullptr) {
      return TARN_OK;
   }
   if (unlink(file->path) != 0 && errno != ENOENT) {
      return TARN_LOG_ERROR(TARN_E_FAIL, "%s: %s", file->path, strerror(errno));
   }
   free(file->path);
   file->path = nullptr;
   return TARN_OK;
}

TarnError CastwellFile_CopyContents(CastwellFile *to, CastwellFile *from)
{
   if (to == nullptr || from == nullptr || from->document == nullptr) {
      return TARN_LOG_ERROR(TARN_E_FAIL, "missing document");
   }
   xmlDocPtr copy = xmlCopyDoc(from->document, 1);
   if (copy == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   xmlDocPtr old = to->document;
   to->document = copy;
   TarnError err = FindRoot(to);
   if (err != TARN_OK) {
      to->document = old;
      xmlFreeDoc(copy);
      return err;
   }
   if (old != nullptr) {
      xmlFreeDoc(old);
   }
   to->objectType = from->objectType;
   return TARN_OK;
}

void CastwellFile_AddRef(CastwellFile *file)
{
   if (file != nullptr) {
      file->refCount.fetch_add(1);
   }
}

void CastwellFile_Release(CastwellFile *file)
{
   if (file != nullptr && file->refCount.fetch_sub(1) == 1) {
      FreeRecord(file);
   }
}

const char *CastwellFile_GetPathName(CastwellFile *file)
{
   return file == nullptr ? nullptr : file->path;
}

CastwellFileGroup CastwellFile_GetRootGroup(CastwellFile *file)
{
   return file == nullptr ? nullptr : file->rootGroup;
}

int32_t CastwellFile_GetObjectType(CastwellFile *file)
{
   return file == nullptr ? 0 : file->objectType;
}

TarnError CastwellFile_GetValueGroup(CastwellFile *file, CastwellFileGroup group,
                                     const char *name, int32_t index, CastwellFileGroup *out)
{
   if (out != nullptr) {
      *out = nullptr;
   }
   if (file == nullptr) {
      return TARN_E_FAIL;
   }
   if (name == nullptr || index < 0 || out == nullptr) {
      return TARN_OK;
   }
   xmlNodePtr v;
   TarnError err = FindValue(file, group, name, index, "group", &v);
   if (err == TARN_OK) {
      *out = v;
   }
   return err;
}

TarnError CastwellFile_AddValueGroup(CastwellFile *file, CastwellFileGroup group,
                                     const char *name, int32_t index, CastwellFileGroup *out)
{
   if (out != nullptr) {
      *out = nullptr;
   }
   if (file == nullptr || file->document == nullptr) {
      return TARN_E_FAIL;
   }
   if (name == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   xmlNodePtr g;
   TarnError err = ResolveGroup(file, group, &g);
   if (err != TARN_OK) {
      return err;
   }
   xmlNodePtr before = nullptr;
   if (index >= 0) {
      before = NthChild(g, name, index);
      if (before == nullptr) {
         return TARN_E_NOT_FOUND;
      }
   }
   xmlNodePtr node = xmlNewDocNode(file->document, nullptr, BAD_CAST name, nullptr);
   if (node == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   AddSeparatorBefore(g, before);
   if (before != nullptr) {
      xmlAddPrevSibling(before, node);
   } else {
      xmlAddChild(g, node);
   }
   if (out != nullptr) {
      *out = node;
   }
   return TARN_OK;
}

TarnError CastwellFile_GetOrAddValueGroup(CastwellFile *file, CastwellFileGroup group,
                                          const char *name, CastwellFileGroup *out)
{
   TarnError err = CastwellFile_GetValueGroup(file, group, name, 0, out);
   if (err == TARN_E_NOT_FOUND) {
      err = CastwellFile_AddValueGroup(file, group, name, -1, out);
   }
   return err;
}

int32_t CastwellFile_GetNumValues(CastwellFile *file, CastwellFileGroup group, const char *name)
{
   if (file == nullptr || name == nullptr) {
      return 0;
   }
   xmlNodePtr g;
   if (ResolveGroup(file, group, &g) != TARN_OK) {
      return 0;
   }
   int32_t n = 0;
   for (xmlNodePtr c = g->children; c != nullptr; c = c->next) {
      n += NameIs(c, name);
   }
   return n;
}

TarnError CastwellFile_SetStringValue(CastwellFile *file, CastwellFileGroup group,
                                      const char *name, int32_t index, const char *value)
{
   return SetValueTextNode(file, group, name, index, "string", value);
}

TarnError CastwellFile_SetIntegerValue(CastwellFile *file, CastwellFileGroup group,
                                       const char *name, int32_t index, int32_t value)
{
   char text[16];
   snprintf(text, sizeof text, "%d", value);
   return SetValueTextNode(file, group, name, index, "integer", text);
}

TarnError CastwellFile_GetStringValueCopy(CastwellFile *file, CastwellFileGroup group,
                                          const char *name, int32_t index, char **out)
{
   if (file == nullptr) {
      return TARN_E_FAIL;
   }
   if (out == nullptr) {
      return TARN_OK;
   }
   *out = nullptr;
   xmlNodePtr v;
   TarnError err = FindValue(file, group, name, index, "string", &v);
   if (err != TARN_OK) {
      return err;
   }
   *out = DecodeElementText(name, FirstText(v));
   return *out != nullptr ? (TarnError)TARN_OK : (TarnError)TARN_E_OUT_OF_MEMORY;
}

TarnError CastwellFile_GetIntegerValue(CastwellFile *file, CastwellFileGroup group,
                                       const char *name, int32_t index, int32_t *out)
{
   if (out != nullptr) {
      *out = 0;
   }
   if (file == nullptr) {
      return TARN_E_FAIL;
   }
   if (out == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   xmlNodePtr v;
   TarnError err = FindValue(file, group, name, index, "integer", &v);
   if (err != TARN_OK) {
      return err;
   }
   char *text = DecodeElementText(name, FirstText(v));
   int parsed = 0;
   bool ok = text != nullptr && sscanf(text, "%d", &parsed) == 1;
   free(text);
   if (!ok) {
      Log("%s: Unable to get value of %s at %d\n", "CastwellFile_GetIntegerValue", name,
          (int)index);
      return TARN_E_INVALID_XML;
   }
   *out = parsed;
   return TARN_OK;
}

TarnError CastwellFile_DeleteNthValue(CastwellFile *file, CastwellFileGroup group,
                                      const char *name, int32_t index)
{
   if (file == nullptr) {
      return TARN_E_FAIL;
   }
   xmlNodePtr v;
   TarnError err = FindChild(file, group, name, index, &v);
   if (err != TARN_OK) {
      return err;
   }
   RemoveElement(v);
   return TARN_OK;
}

TarnError CastwellFile_DeleteAllValues(CastwellFile *file, CastwellFileGroup group,
                                       const char *name)
{
   if (file == nullptr) {
      return TARN_E_FAIL;
   }
   xmlNodePtr g;
   TarnError err = ResolveGroup(file, group, &g);
   if (err != TARN_OK) {
      return err;
   }
   for (xmlNodePtr v; (v = NthChild(g, name, 0)) != nullptr;) {
      RemoveElement(v);
   }
   return TARN_OK;
}

bool CastwellFile_CheckAccess(const char *path, int mode)
{
   return path == nullptr || access(path, mode) == 0;
}

TarnError CastwellFile_CheckWritable(CastwellFile *file)
{
   if (file == nullptr || file->path == nullptr) {
      return TARN_OK;
   }
   struct stat st;
   if (stat(file->path, &st) != 0) {
      return TARN_E_FILE_NOT_FOUND;
   }
   return access(file->path, W_OK) == 0 ? (TarnError)TARN_OK
                                         : (TarnError)TARN_E_FILE_ACCESS_ERROR;
}

} // extern "C"
