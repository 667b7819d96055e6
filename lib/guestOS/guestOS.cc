/*
 * Guest keys, ids, sets and recommended settings over the generated tables
 * (guestOSTables.cc, made from the guestOS*.tbl files).
 *
 * A key is looked up in two steps: a binary search over the families, whose
 * comparison is a behaviour of each family (prefix, exact, or one of the three
 * Windows forms), then a walk of that family's variants, where the last row
 * not above the version that the key names wins.  An id goes back to the
 * canonical key of the first variant, in table order, that carries it.
 * Keys longer than GUESTOS_KEY_MAX characters name no guest.
 */
#include "guestOS/guestOS.h"
#include "guestOS/guestOSInt.h"

#include "core/safeAlloc.h"
#include "string/str.h"
#include "string/strutil.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Cursor over the tables: the family and the variant row to hand out next. All zeros is the start,
// and variant may rest on a family's end row until GuestOS_IterNext steps over it.
struct GuestOSIter {
   size_t family;
   size_t variant;
};

namespace {

// Compared with strcmp, so it must match the image names in the variant tables in case as well.
const char kPreGlibc25Tools[] = "linuxPreGlibc25.iso";
// Bounds the walk in GuestOS_IsInList, so a list with no ending 0 is read up to element 127 and no
// further.
const size_t kListMax = 128;
const size_t kWindowsSuffixMax = 15;

/* A counted text against a NUL-terminated one. */
int
CaseCompareCounted(const char *text, size_t length, const char *literal)
{
   size_t literalLength = strlen(literal);
   int d = strncasecmp(text, literal, length < literalLength ? length : literalLength);
   if (d != 0) {
      return d;
   }
   // Equal over the common part, so the shorter text sorts first: "srv" against "srvNext" gives
   // -1, and "srvNext" against "srv" gives 1.
   return length < literalLength ? -1 : length > literalLength ? 1 : 0;
}

/* The number at text (blanks and a sign accepted), or fallback when none. */
int32_t
LeadingNumber(const char *text, int32_t fallback)
{
   char *end;
   long value = strtol(text, &end, 10);
   // Nothing was consumed, as for the empty rest of "ubuntu". The rest of "ubuntu-64" is
   // different: "-64" is read as a signed number and yields -64.
   if (end == text) {
      return fallback;
   }
   // strtol itself stops at the limits of long, so a digit run too long for long is clamped here
   // too instead of being cut to its low 32 bits.
   if (value > INT32_MAX) {
      return INT32_MAX;
   }
   if (value < INT32_MIN) {
      return INT32_MIN;
   }
   return static_cast<int32_t>(value);
}

// The bitness a key claims. A key ending in "-32" and a key with no ending both count as 32-bit.
uint32_t
KeyBitness(const char *key)
{
   return StrUtil_CaselessEndsWith(key, "-64") ? GUESTOS_FLAG_64BIT : GUESTOS_FLAG_32BIT;
}

/*
 * The shared part of the three Windows comparisons: after "windows", 1 to 4
 * digits, a suffix of at most 15 characters up to a '-' or the end, and
 * nothing but "-64" from the '-'.  Answers +1 for a key that breaks this,
 * else 0 with the suffix found; a differing "windows" part is its own sign.
 */
int
WindowsKeyShape(const char *key, const char **suffix, size_t *suffixLength)
{
   // strncasecmp stops at the key's terminator, so a key shorter than seven characters differs
   // here and key + 7 is never formed for it.
   int d = strncasecmp(key, "windows", 7);
   if (d != 0) {
      return d;
   }
   const char *p = key + 7;
   size_t digits = 0;
   while (p[digits] >= '0' && p[digits] <= '9') {
      digits++;
   }
   // Refuses "windows" with no number as well as "windows12345-64".
   if (digits < 1 || digits > 4) {
      return 1;
   }
   p += digits;
   const char *dash = strchr(p, '-');
   size_t length = dash != nullptr ? static_cast<size_t>(dash - p) : strlen(p);
   if (length > kWindowsSuffixMax) {
      return 1;
   }
   // "windows7-32" stops here: a 32-bit Windows key carries no ending.
   if (dash != nullptr && strcasecmp(dash, "-64") != 0) {
      return 1;
   }
   *suffix = p;
   *suffixLength = length;
   return 0;
}

// Places a well-formed key among the server families. An empty suffix sorts before them, while
// GuestOSCompareWindows answers 0 for it. "windows2022srvNext-64" gives 1 against "srv", which
// sends the search onward, and 0 against "srvNext". Bitness plays no part here; SelectVariant
// judges it afterwards.
int
CompareWindowsServer(const char *key, const char *serverSuffix)
{
   const char *suffix;
   size_t length;
   int d = WindowsKeyShape(key, &suffix, &length);
   if (d != 0) {
      return d;
   }
   return length == 0 ? -1 : CaseCompareCounted(suffix, length, serverSuffix);
}

const GuestOSFamily *
FindFamily(const char *key)
{
   // Has to precede the comparisons, because GuestOSCompareExact copies the key into a buffer of
   // GUESTOS_KEY_MAX + 1 bytes. A key of exactly 128 characters still fits with its terminator.
   if (strlen(key) > GUESTOS_KEY_MAX) {
      return nullptr;
   }
   // Until this call the rows are zero, and the compare pointers used below would be null.
   GuestOSTablesFilled();
   // Signed bounds, because hi becomes -1 when the key sorts before the first family; an unsigned
   // bound would wrap and the loop would run on.
   long lo = 0;
   long hi = static_cast<long>(guestOSFamilyCount) - 1;
   while (lo <= hi) {
      long mid = lo + (hi - lo) / 2;
      const GuestOSFamily *family = &guestOSFamilies[mid];
      int d = family->compare(family, key);
      if (d == 0) {
         return family;
      }
      // The sign is that of the key against the family, so a positive answer moves to later
      // families. The search holds only while each behaviour's sign agrees with the table's
      // caseless name order.
      if (d > 0) {
         lo = mid + 1;
      } else {
         hi = mid - 1;
      }
   }
   return nullptr;
}

// Each part is tested by itself, not as one ordered version: a row 6.5 applies to a key 6.5 but
// not to 7.0, whose minor is lower. Rows with a minor of 0 take any minor.
bool
Applies(const GuestOSVariant *row, const GuestOSParsedKey *key)
{
   return row->major <= key->major &&
          (row->minor == 0 || row->minor <= key->minor) &&
          (row->build == 0 || row->build <= key->build);
}

// Picks the row for a key whose family is already known. For "windows10-64", with 64-bit rows 7,
// 8, 9, 11 and 12, the choice moves from 7 to 8 to 9 and stays there, since 11 is above 10.
const GuestOSVariant *
SelectVariant(const GuestOSFamily *family, const char *key)
{
   GuestOSParsedKey parsed;
   family->parse(family, key, &parsed);
   uint32_t bitness = parsed.flags & GUESTOS_FLAG_BITNESS;

   const GuestOSVariant *choice = nullptr;
   for (const GuestOSVariant *row = family->variants; row->major != -1; row++) {
      // Compares the two bitness bits alone; the platform bits that the parser sets do not take
      // part in the choice.
      if ((row->flags & GUESTOS_FLAG_BITNESS) != bitness) {
         continue;
      }
      if (choice == nullptr || Applies(row, &parsed)) {
         choice = row;   // the first row of the bitness is the fallback
      }
   }
   // Still NULL when the family has no row of the key's bitness, which makes the key name no
   // guest.
   return choice;
}

// Sets familyOut as soon as the family is found, even if no variant then fits, so callers must
// test the returned variant and not the family.
const GuestOSVariant *
LookUp(const char *key, const GuestOSFamily **familyOut)
{
   if (key == nullptr) {
      return nullptr;
   }
   const GuestOSFamily *family = FindFamily(key);
   if (family == nullptr) {
      return nullptr;
   }
   *familyOut = family;
   return SelectVariant(family, key);
}

// Linear scan from id to row. Several rows can carry one id, so table order decides which key,
// image and family stand for it. familyOut stays unwritten when nothing matches.
const GuestOSVariant *
FirstVariantOf(GuestOSType id, const GuestOSFamily **familyOut)
{
   GuestOSTablesFilled();
   for (size_t f = 0; f < guestOSFamilyCount; f++) {
      for (const GuestOSVariant *row = guestOSFamilies[f].variants; row->major != -1; row++) {
         if (row->id == id) {
            *familyOut = &guestOSFamilies[f];
            return row;
         }
      }
   }
   return nullptr;
}

GuestOSInfo *
NewInfo(const GuestOSFamily *family, const GuestOSVariant *variant)
{
   char key[GUESTOS_KEY_MAX + 1];
   // The key is built from the variant rather than taken from the caller, so a lookup of
   // "BASALT65" reports "basalt65" and one of "windows10-64" reports the row that was chosen.
   family->build(family, variant, key, sizeof key);

   GuestOSInfo *info = static_cast<GuestOSInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->key = Util_SafeStrdup(key);
   info->family = Util_SafeStrdup(family->name);
   info->major = variant->major;
   info->minor = variant->minor;
   info->build = variant->build;
   info->flags = variant->flags;
   info->id = variant->id;
   info->toolsImage = variant->toolsImage;
   return info;
}

// The ending is a matter of the family as well as the variant: some families spell out "-32",
// others leave a 32-bit name bare.
const char *
NameSuffix(const GuestOSFamily *family, const GuestOSVariant *variant)
{
   if ((variant->flags & GUESTOS_FLAG_64BIT) != 0 && family->suffix64) {
      return "-64";
   }
   return family->suffix32 ? "-32" : "";
}

uint32_t
VcpuCount(const GuestOSSettingsFamily *family, const GuestOSSettingsRow *row)
{
   if (family->vcpus == nullptr) {
      return 1;
   }
   const GuestOSVcpuRow *v = family->vcpus;
   // Both strings come from the tables, so this match is case-sensitive although
   // GuestOS_GetProperties finds the row without regard to case.
   while (v->key != nullptr && strcmp(v->key, row->key) != 0) {
      v++;
   }
   return v->count;   // the end row holds the family default
}

void
FillProperties(const GuestOSSettingsFamily *family, const GuestOSSettingsRow *row,
               uint32_t hostMemMB, GuestOSProperties *out)
{
   const GuestOSMemTier *tier = row->tiers;
   // Moves on while the next tier's threshold is within the host's memory. With next thresholds of
   // 2048 and then 4096, a 3000 MB host takes one step. The first tier's own threshold is never
   // tested, so it also serves smaller hosts.
   while (tier[1].hostThresholdMB != 0 && tier[1].hostThresholdMB <= hostMemMB) {
      tier++;
   }
   // The sum is done in 64 signed bits because uint32_t plus a negative int32_t would wrap. With
   // maxMB -144, a 1024 MB host gives 880 and a 100 MB host gives -44, which is reported as 0.
   int64_t maxMB = tier->maxMB >= 0 ? tier->maxMB
                                    : static_cast<int64_t>(hostMemMB) + tier->maxMB;

   out->flags = row->flags;
   out->minMemoryMB = tier->minMB;
   /* A host smaller than the reserve leaves nothing, not a wrapped size. */
   out->maxMemoryMB = maxMB > 0 ? static_cast<uint64_t>(maxMB) : 0;
   out->recommendedMemoryMB = tier->recommendedMB;
   out->diskSizeMB = row->diskSizeMB;
   out->numVcpus = VcpuCount(family, row);
   out->maxVcpus = row->maxVcpus;
   out->number = row->number;
   out->lowHostMemory = tier->lowHostMem;
}

/*
 * The named sets.  A member word is an id, a range (last id in bits 32-47),
 * or the index of another set with a union or minus bit; 0 ends a set.
 */
const uint64_t kUnionBit = 1ull << 62;
// Bits 61 and 62 lie above both id fields, so a plain id or a range is never taken for a reference
// to a set.
const uint64_t kMinusBit = 1ull << 61;
const uint64_t kIndexMask = 0xffffull;

// GOS_RANGE(0x5010, 0x5013) is 0x501300005010. Both ends belong to the range.
#define GOS_RANGE(first, last) ((static_cast<uint64_t>(last) << 32) | (first))
#define GOS_UNION(set) (kUnionBit | kSet_##set)
#define GOS_MINUS(set) (kMinusBit | kSet_##set)

// The same rows are expanded here, for the member arrays and for kSets, which keeps an index and
// its array in step. A reference to the set with index 0 still has its union or minus bit, so it
// does not read as the ending 0.
enum SetIndex {
#define GUEST_OS_SET(name, ...) kSet_##name,
#include "guestOS/guestOSSets.def"
#undef GUEST_OS_SET
};

#define GUEST_OS_SET(name, ...) const uint64_t kMembers_##name[] = {__VA_ARGS__, 0};
#include "guestOS/guestOSSets.def"
#undef GUEST_OS_SET

const uint64_t *const kSets[] = {
#define GUEST_OS_SET(name, ...) kMembers_##name,
#include "guestOS/guestOSSets.def"
#undef GUEST_OS_SET
};

// Tests membership by walking the member words and recursing into referenced sets, so the sets
// must not refer to each other in a circle.
bool
InSet(GuestOSType id, size_t set)
{
   bool member = false;
   for (const uint64_t *m = kSets[set]; *m != 0; m++) {
      if ((*m & kMinusBit) != 0) {
         // A minus wins wherever it stands in the row: it returns at once, whatever earlier
         // members matched and whatever follows.
         if (InSet(id, *m & kIndexMask)) {
            return false;
         }
      } else if ((*m & kUnionBit) != 0) {
         member = member || InSet(id, *m & kIndexMask);
      } else {
         GuestOSType first = static_cast<GuestOSType>(*m);
         GuestOSType last = static_cast<GuestOSType>(*m >> 32);
         // A single id has zero upper bits, so last is 0 and the range test fails; the equality
         // test is what catches it.
         member = member || id == first || (id >= first && id <= last);
      }
   }
   return member;
}

} // namespace

extern "C" {

#define GUEST_OS_SET(name, ...) \
   bool GuestOS_Is##name(GuestOSType id) { return InSet(id, kSet_##name); }
#include "guestOS/guestOSSets.def"
#undef GUEST_OS_SET

/* ---- Family behaviours ---- */

int
GuestOSComparePrefix(const GuestOSFamily *family, const char *key)
{
   // Looks at the name's length alone, so "debian14-64" matches "debian" and the rest is left to
   // the parse behaviour.
   return strncasecmp(key, family->name, strlen(family->name));
}

int
GuestOSCompareExact(const GuestOSFamily *family, const char *key)
{
   char copy[GUESTOS_KEY_MAX + 1];
   Str_Strcpy(copy, key, sizeof copy);   // FindFamily bounds the key
   // The last dash is taken, so a name with dashes of its own loses just the bitness ending:
   // "norvane-aurel-64" becomes "norvane-aurel". An ending such as "-x" stays and makes the
   // comparison fail.
   char *dash = strrchr(copy, '-');
   if (dash != nullptr && (strcasecmp(dash, "-64") == 0 || strcasecmp(dash, "-32") == 0)) {
      *dash = '\0';
   }
   return strcasecmp(copy, family->name);
}

int
GuestOSCompareWindows(const GuestOSFamily *family, const char *key)
{
   (void)family;
   const char *suffix;
   size_t length;
   int d = WindowsKeyShape(key, &suffix, &length);
   if (d != 0) {
      return d;
   }
   // A key with a suffix sorts after this family, towards the server families.
   return length == 0 ? 0 : 1;
}

int
GuestOSCompareWindowsSrv(const GuestOSFamily *family, const char *key)
{
   (void)family;
   return CompareWindowsServer(key, "srv");
}

int
GuestOSCompareWindowsSrvNext(const GuestOSFamily *family, const char *key)
{
   (void)family;
   return CompareWindowsServer(key, "srvNext");
}

void
GuestOSBuildVersioned(const GuestOSFamily *family, const GuestOSVariant *variant, char *buf,
                      size_t size)
{
   if (variant->major > 0) {
      Str_Snprintf(buf, size, "%s%d%s", family->name, variant->major,
                   NameSuffix(family, variant));
   } else {
      Str_Snprintf(buf, size, "%s%s", family->name, NameSuffix(family, variant));
   }
}

void
GuestOSBuildUnversioned(const GuestOSFamily *family, const GuestOSVariant *variant, char *buf,
                        size_t size)
{
   Str_Snprintf(buf, size, "%s%s", family->name, NameSuffix(family, variant));
}

// Counterpart of GuestOSParseKernel: major 6 and minor 5 are written side by side as "basalt65". A
// zero part is left out, and no bitness ending is added.
void
GuestOSBuildKernel(const GuestOSFamily *family, const GuestOSVariant *variant, char *buf,
                   size_t size)
{
   Str_Strcpy(buf, family->name, size);
   char number[16];
   if (variant->major > 0) {
      Str_Snprintf(number, sizeof number, "%d", variant->major);
      Str_Strcat(buf, number, size);
   }
   if (variant->minor > 0) {
      Str_Snprintf(number, sizeof number, "%d", variant->minor);
      Str_Strcat(buf, number, size);
   }
}

void
GuestOSBuildWindows(const GuestOSFamily *family, const GuestOSVariant *variant, char *buf,
                    size_t size)
{
   (void)family;
   if ((variant->flags & GUESTOS_FLAG_64BIT) != 0) {
      // The literal stands in for family->name because the server builders below put the number in
      // the middle of the key: "windows", 2019, "srvNext-64".
      Str_Snprintf(buf, size, "%s%d-64", "windows", variant->major);
   } else {
      Str_Snprintf(buf, size, "%s%d", "windows", variant->major);
   }
}

void
GuestOSBuildWindowsSrv(const GuestOSFamily *family, const GuestOSVariant *variant, char *buf,
                       size_t size)
{
   (void)family;
   Str_Snprintf(buf, size, "%s%dsrv-64", "windows", variant->major);
}

void
GuestOSBuildWindowsSrvNext(const GuestOSFamily *family, const GuestOSVariant *variant,
                           char *buf, size_t size)
{
   (void)family;
   Str_Snprintf(buf, size, "%s%dsrvNext-64", "windows", variant->major);
}

void
GuestOSParseGeneric(const GuestOSFamily *family, const char *key, GuestOSParsedKey *out)
{
   uint32_t platform = StrUtil_CaselessStartsWith(key, "arm-") ? GUESTOS_FLAG_ARM : GUESTOS_FLAG_X86;
   out->flags = platform | KeyBitness(key);
   // The family's comparison has already matched the name, so the offset stays inside the key. For
   // "rhel-64" the rest "-64" reads as -64, below the versioned rows, and the first 64-bit row is
   // chosen.
   out->major = LeadingNumber(key + strlen(family->name), -1);
   out->minor = -1;
   out->build = -1;
}

void
GuestOSParseKernel(const GuestOSFamily *family, const char *key, GuestOSParsedKey *out)
{
   uint32_t platform = StrUtil_CaselessStartsWith(key, "arm-") ? GUESTOS_FLAG_ARM : GUESTOS_FLAG_X86;
   // Always 64-bit, whatever the key's ending, since the keys built for these families do not show
   // their bitness.
   out->flags = platform | GUESTOS_FLAG_64BIT;
   int32_t n = LeadingNumber(key + strlen(family->name), 0);
   // The last digit of a longer number is the minor version: 65 becomes 6 and 5, while 8 becomes 8
   // and 0.
   if (n > 9) {
      out->major = n / 10;
      out->minor = n % 10;
   } else {
      out->major = n;
      out->minor = 0;
   }
   out->build = -1;
}

void
GuestOSParseWindowsSrv(const GuestOSFamily *family, const char *key, GuestOSParsedKey *out)
{
   (void)family;
   out->flags = GUESTOS_FLAG_X86 | KeyBitness(key);
   // The offset is fixed because a server family's name, such as "windowsSrvNext", is not a prefix
   // of its keys.
   out->major = LeadingNumber(key + 7, -1);   // the digits right after "windows"
   out->minor = -1;
   out->build = -1;
}

/* ---- Interface ---- */

GuestOSType
GuestOS_GetId(const char *key)
{
   // Tested here because LookUp answers NULL both for a null key and for an unknown one, which get
   // different ids.
   if (key == nullptr) {
      return GUEST_OS_NONE;
   }
   const GuestOSFamily *family;
   const GuestOSVariant *variant = LookUp(key, &family);
   return variant != nullptr ? variant->id : GUEST_OS_UNKNOWN;
}

GuestOSInfo *
GuestOS_GetInfoByName(const char *key)
{
   const GuestOSFamily *family;
   const GuestOSVariant *variant = LookUp(key, &family);
   return variant != nullptr ? NewInfo(family, variant) : nullptr;
}

GuestOSInfo *
GuestOS_GetInfoById(GuestOSType id)
{
   const GuestOSFamily *family;
   const GuestOSVariant *variant = FirstVariantOf(id, &family);
   return variant != nullptr ? NewInfo(family, variant) : nullptr;
}

void
GuestOS_FreeInfo(GuestOSInfo *info)
{
   if (info == nullptr) {
      return;
   }
   // toolsImage is left alone: it points into the variant tables.
   free(info->key);
   free(info->family);
   free(info);
}

GuestOSIter *
GuestOS_IterCreate(void)
{
   return static_cast<GuestOSIter *>(Util_SafeCalloc(1, sizeof(GuestOSIter)));
}

GuestOSInfo *
GuestOS_IterNext(GuestOSIter *iter)
{
   GuestOSTablesFilled();
   while (iter->family < guestOSFamilyCount) {
      const GuestOSFamily *family = &guestOSFamilies[iter->family];
      const GuestOSVariant *variant = &family->variants[iter->variant];
      // An end row leads to the next family's first row. After the last family the cursor no
      // longer moves, so further calls keep returning NULL.
      if (variant->major == -1) {
         iter->family++;
         iter->variant = 0;
         continue;
      }
      iter->variant++;
      return NewInfo(family, variant);
   }
   return nullptr;
}

void
GuestOS_IterDestroy(GuestOSIter *iter)
{
   free(iter);
}

bool
GuestOS_IsOneOf(GuestOSType id, ...)
{
   va_list args;
   va_start(args, id);
   bool found = false;
   for (;;) {
      // Reads 32-bit unsigned arguments until a 0, so callers must end the list with one and pass
      // no wider type. The 0 is tested before the match, so an id of 0 is never found.
      GuestOSType element = va_arg(args, GuestOSType);
      if (element == 0) {
         break;
      }
      if (element == id || element == GUEST_OS_ANY) {
         found = true;
         break;
      }
   }
   va_end(args);
   return found;
}

bool
GuestOS_IsInList(GuestOSType id, const GuestOSType *list)
{
   if (list == nullptr) {
      return false;
   }
   for (size_t i = 0; i < kListMax && list[i] != 0; i++) {
      if (list[i] == id || list[i] == GUEST_OS_ANY) {
         return true;
      }
   }
   return false;
}

bool
GuestOS_UsesPreGlibc25Tools(GuestOSType id)
{
   const GuestOSFamily *family;
   const GuestOSVariant *variant = FirstVariantOf(id, &family);
   // Follows the first row with this id; other keys that share the id may have a different image.
   return variant != nullptr && variant->toolsImage != nullptr &&
          strcmp(variant->toolsImage, kPreGlibc25Tools) == 0;
}

/*
 * The family bits of the VM search.  A guest's bits follow from the family
 * that first carries its id: the Windows families (their own comparison
 * kinds and the families named here) give GUEST_OS_FAMILY_WINDOWS, the bit
 * whose files carry no Unix owner; every other family GUEST_OS_FAMILY_OTHER.
 * The first row that matches decides.
 */
namespace {

// A row works either by kind or by name: when compare is set, name is not looked at.
struct FamilyBitsRow {
   GuestOSCompareFn compare;   /* matches families of this kind; or NULL */
   const char *name;           /* with prefix: the name's start; else the whole name */
   bool prefix;
   uint32_t bits;
};

// A new row has to go above the last one, which takes whatever is left.
const FamilyBitsRow kFamilyBits[] = {
   {GuestOSCompareWindows, nullptr, false, GUEST_OS_FAMILY_WINDOWS},
   {GuestOSCompareWindowsSrv, nullptr, false, GUEST_OS_FAMILY_WINDOWS},
   {GuestOSCompareWindowsSrvNext, nullptr, false, GUEST_OS_FAMILY_WINDOWS},
   {nullptr, "win", true, GUEST_OS_FAMILY_WINDOWS},
   {nullptr, "arm-windows", false, GUEST_OS_FAMILY_WINDOWS},
   {nullptr, "nt4", false, GUEST_OS_FAMILY_WINDOWS},
   {nullptr, "whistler", false, GUEST_OS_FAMILY_WINDOWS},
   {nullptr, "longhorn", false, GUEST_OS_FAMILY_WINDOWS},
   {nullptr, "", true, GUEST_OS_FAMILY_OTHER},   /* every other family */
};

} // namespace

uint32_t
GuestOS_GetFamilyBits(GuestOSType id)
{
   const GuestOSFamily *family = nullptr;
   if (FirstVariantOf(id, &family) == nullptr) {
      return 0;
   }
   for (const FamilyBitsRow &row : kFamilyBits) {
      if (row.compare != nullptr) {
         if (family->compare == row.compare) {
            return row.bits;
         }
         // Goes on to the next row because name is NULL here and strlen must not see it.
         continue;
      }
      size_t n = strlen(row.name);
      if (row.prefix ? strncasecmp(family->name, row.name, n) == 0
                     : strcasecmp(family->name, row.name) == 0) {
         return row.bits;
      }
   }
   return 0;
}

bool
GuestOS_GetProperties(uint32_t tableVersion, const char *key, uint32_t hostMemMB,
                      GuestOSProperties *out)
{
   if (key == nullptr || out == nullptr) {
      return false;
   }
   GuestOSTablesFilled();
   for (const GuestOSSettingsTable *t = guestOSSettingsTables; t->version != 0; t++) {
      // Version 0 lets all tables through, so the first one in table order that has the key
      // answers.
      if (tableVersion != 0 && t->version != tableVersion) {
         continue;
      }
      for (const GuestOSSettingsFamily *f = t->families; f->name != nullptr; f++) {
         for (const GuestOSSettingsRow *r = f->rows; r->key != nullptr; r++) {
            // Whole keys are matched, with no family search and no falling back to an older
            // version as in SelectVariant.
            if (strcasecmp(r->key, key) == 0) {
               FillProperties(f, r, hostMemMB, out);
               return true;
            }
         }
      }
   }
   return false;
}

const GuestOSSettingsTable *
GuestOS_GetSettingsTables(void)
{
   // The caller walks the tables directly, so they must be filled before the pointer leaves here.
   GuestOSTablesFilled();
   return guestOSSettingsTables;
}

} // extern "C"
