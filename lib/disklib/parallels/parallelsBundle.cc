// The "DiskDescriptor.xml" of a Parallels 3.x bundle: disk parameters, the
// snapshot tree and the storages with one image file per snapshot.
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <string>

#include "disklib/parallels/parallelsExtent.h"
#include "lock/userlock.h"

namespace parallels {

namespace {

// Reads a bundle's XML into a Bundle and then answers from it which image files, laid end to end,
// make up the disk at one snapshot, and which file belongs to that snapshot's parent. ParseBundle
// sets up libxml2 once, runs the three section parsers in turn and delivers either a complete
// Bundle or an empty one. ListExtents and ParentFile work on that structure alone and don't read
// the file again. Snapshot GUIDs tie it together: they select an image within each storage, and
// the snapshots map leads from a GUID to its parent.
const char kNoParent[] = "{00000000-0000-0000-0000-000000000000}";

/* libxml2 writes its diagnostics to stderr unless told otherwise; a bad
 * bundle is reported by the opener, not by the parser. */
void Silent(void *, const char *, ...) {}

// Whitespace between elements appears as text nodes among the children, so the node type is
// checked before the name.
bool Named(xmlNodePtr n, const char *name)
{
   return n->type == XML_ELEMENT_NODE &&
          xmlStrEqual(n->name, reinterpret_cast<const xmlChar *>(name));
}

/* An element's value: the content of its first child node. */
bool Value(xmlNodePtr n, std::string *out)
{
   // An empty element has no child, and a nested element has no content of its own; both count as
   // having no value.
   if (n->children == nullptr || n->children->content == nullptr) {
      return false;
   }
   *out = reinterpret_cast<const char *>(n->children->content);
   return true;
}

// Accepts a decimal number that fits 32 bits with nothing after it: "512" passes, "512k" and
// "4294967296" don't. *out is written only on success.
bool Number(xmlNodePtr n, uint32_t *out)
{
   std::string text;
   if (!Value(n, &text) || text.empty()) {
      return false;
   }
   char *end = nullptr;
   // strtoul sets errno on overflow but doesn't clear it on success, so an old value would look
   // like a failure.
   errno = 0;
   unsigned long v = strtoul(text.c_str(), &end, 10);
   if (errno != 0 || *end != '\0' || v > 0xffffffffUL) {
      return false;
   }
   *out = (uint32_t)v;
   return true;
}

/* The nodes of an XPath expression; NULL when there are none. */
struct Query {
   // Owned by the Query and freed in its destructor, so a Query must not be copied. The nodes
   // themselves belong to the document.
   xmlXPathObjectPtr obj = nullptr;
   Query(xmlXPathContextPtr ctx, const char *expr)
      : obj(xmlXPathEval(reinterpret_cast<const xmlChar *>(expr), ctx))
   {
   }
   ~Query()
   {
      if (obj != nullptr) {
         xmlXPathFreeObject(obj);
      }
   }
   int Count() const
   {
      // An evaluation that failed and one that found nothing both count as 0. Node() checks
      // nothing, so its index must be below this count.
      return obj != nullptr && obj->nodesetval != nullptr ? obj->nodesetval->nodeNr : 0;
   }
   xmlNodePtr Node(int i) const { return obj->nodesetval->nodeTab[i]; }
};

bool ParseParameters(xmlXPathContextPtr ctx, Bundle *b)
{
   Query q(ctx, "//Disk_Parameters");
   if (q.Count() == 0) {
      return false;
   }
   // Unknown children are skipped, and if a field is repeated the last one stands. A known field
   // with a bad number fails the whole bundle.
   for (xmlNodePtr c = q.Node(0)->children; c != nullptr; c = c->next) {
      uint32_t *field = Named(c, "Disk_size")   ? &b->diskSize
                        : Named(c, "Cylinders") ? &b->cylinders
                        : Named(c, "Heads")     ? &b->heads
                        : Named(c, "Sectors")   ? &b->sectors
                        : Named(c, "Padding")   ? &b->padding
                                                : nullptr;
      if (field != nullptr && !Number(c, field)) {
         return false;
      }
   }
   // A field still at kAbsent was not in the file. Padding alone may be missing.
   return b->diskSize != kAbsent && b->cylinders != kAbsent && b->heads != kAbsent &&
          b->sectors != kAbsent;
}

bool ParseSnapshots(xmlXPathContextPtr ctx, Bundle *b)
{
   Query q(ctx, "//Snapshots/Shot");
   for (int i = 0; i < q.Count(); i++) {
      std::string guid, parent;
      bool haveGuid = false, haveParent = false;
      for (xmlNodePtr c = q.Node(i)->children; c != nullptr; c = c->next) {
         if (Named(c, "GUID")) {
            haveGuid = Value(c, &guid);
         } else if (Named(c, "ParentGUID")) {
            haveParent = Value(c, &parent);
         }
      }
      // emplace refuses a GUID that is already there, so a duplicate shot fails the parse instead
      // of hiding the first one's parent.
      if (!haveGuid || !haveParent || !b->snapshots.emplace(guid, parent).second) {
         return false;
      }
   }
   return !b->snapshots.empty();
}

bool ParseImage(xmlNodePtr n, Image *img)
{
   bool guid = false, type = false, file = false;
   for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
      if (Named(c, "GUID")) {
         guid = Value(c, &img->guid);
      } else if (Named(c, "Type")) {
         type = Value(c, &img->type);
      } else if (Named(c, "File")) {
         file = Value(c, &img->file);
      } else if (Named(c, "Flags")) {
         // Flags are optional, so the result is dropped; the other three must be present with a
         // value.
         Value(c, &img->flags);
      }
   }
   return guid && type && file;
}

bool ParseStorages(xmlXPathContextPtr ctx, Bundle *b)
{
   Query q(ctx, "//StorageData/Storage");
   if (q.Count() == 0) {
      return false;
   }
   for (int i = 0; i < q.Count(); i++) {
      Storage s;
      for (xmlNodePtr c = q.Node(i)->children; c != nullptr; c = c->next) {
         bool ok = true;
         if (Named(c, "Start")) {
            ok = Number(c, &s.start);
         } else if (Named(c, "End")) {
            ok = Number(c, &s.end);
         } else if (Named(c, "Blocksize")) {
            ok = Number(c, &s.blockSize);
         } else if (Named(c, "Image")) {
            Image img;
            ok = ParseImage(c, &img);
            // Inserted at the front, so the list runs against file order: images A, B are kept as
            // B, A. ListExtents and ParentFile take the first match, which makes this order matter
            // when a GUID occurs twice.
            s.images.insert(s.images.begin(), img);
         }
         if (!ok) {
            return false;
         }
      }
      if (s.start == kAbsent || s.end == kAbsent || s.blockSize == kAbsent ||
          s.images.empty()) {
         return false;
      }
      // Reversed in the same way as the images.
      b->storages.insert(b->storages.begin(), s);
   }
   return true;
}

// Guards gLoaded, so the parser is set up once even when several threads open bundles together.
MXUserExclLock *gInitLock;
bool gLoaded;

}  // namespace

bool parInitLock()
{
   MXUserExclLock *lock =
      MXUser_CreateSingletonExclLock(&gInitLock, "parInitLock", 0xff000000u);
   MXUser_AcquireExclLock(lock);
   if (!gLoaded) {
      xmlInitParser();
      xmlSetGenericErrorFunc(nullptr, Silent);
      gLoaded = true;
   }
   MXUser_ReleaseExclLock(lock);
   return gLoaded;
}

bool ParseBundle(const std::string &path, Bundle *bundle)
{
   *bundle = Bundle();
   if (!parInitLock()) {
      return false;
   }
   // NONET keeps the parser from fetching anything over the network that a document refers to; the
   // other two flags suppress its diagnostics.
   xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                         XML_PARSE_NOWARNING);
   if (doc == nullptr) {
      return false;
   }
   xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
   // Stops at the first section that fails, which may leave the bundle half filled until it is
   // reset below.
   bool ok = ctx != nullptr && ParseParameters(ctx, bundle) && ParseSnapshots(ctx, bundle) &&
             ParseStorages(ctx, bundle);
   // The context refers to the document and is therefore freed before it.
   if (ctx != nullptr) {
      xmlXPathFreeContext(ctx);
   }
   xmlFreeDoc(doc);
   if (!ok) {
      *bundle = Bundle();
   }
   return ok;
}

bool ListExtents(const Bundle &bundle, const std::string &imageFile,
                 std::vector<ExtentNode> *nodes)
{
   nodes->clear();
   const Image *named = nullptr;
   for (const Storage &s : bundle.storages) {
      for (const Image &i : s.images) {
         if (named == nullptr && i.file == imageFile) {
            named = &i;
         }
      }
   }
   if (named == nullptr) {
      return false;
   }
   // The named image only selects the snapshot; the walk below starts at sector 0 whichever
   // storage that image is in. With storages 0 to 1000 and 1000 to 2000 and a disk size of 2000,
   // naming a file of either one lists two nodes.
   std::string guid = named->guid;
   uint64_t sector = 0;
   while (sector < bundle.diskSize) {
      // The next storage has to start exactly where the last one ended, so a gap or an overlap
      // finds none and the list is refused. end is exclusive.
      const Storage *at = nullptr;
      for (const Storage &s : bundle.storages) {
         if (s.start == sector) {
            at = &s;
            break;
         }
      }
      const Image *img = nullptr;
      for (size_t i = 0; at != nullptr && i < at->images.size() && img == nullptr; i++) {
         if (at->images[i].guid == guid) {
            img = &at->images[i];
         }
      }
      /* A storage that does not move on would loop for ever. */
      if (img == nullptr || at->end <= sector) {
         nodes->clear();
         return false;
      }
      nodes->push_back({img->guid, img->type, img->flags, img->file, at->start, at->end,
                        at->blockSize});
      sector = at->end;
   }
   return true;
}

bool ParentFile(const Bundle &bundle, const std::string &guid, std::string *parent)
{
   // Cleared first, so that true with an empty name means a snapshot without a parent, while false
   // means an unknown GUID or a parent that has no image.
   parent->clear();
   auto it = bundle.snapshots.find(guid);
   if (it == bundle.snapshots.end()) {
      return false;
   }
   if (it->second == kNoParent) {
      return true;
   }
   // The first image with the parent's GUID is enough; in a bundle of several storages this names
   // the file of one of them.
   for (const Storage &s : bundle.storages) {
      for (const Image &i : s.images) {
         if (i.guid == it->second) {
            *parent = i.file;
            return true;
         }
      }
   }
   return false;
}

}  // namespace parallels
