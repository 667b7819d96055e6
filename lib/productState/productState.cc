/*
 * Product state: see productState.h.
 *
 * Every once-only value lives in an atomic cell installed by compare-and-swap
 * from its "unset" value (NULL or 0); a thread that loses frees its own copy
 * and uses the stored one, so getters hand out pointers that never change.
 */
#include "productState/productState.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/escape.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "productState/productVersion.h"
#include "string/str.h"
#include "string/strutil.h"

namespace {

std::atomic<Product> gProduct{0};
std::atomic<char *> gName{nullptr};
std::atomic<char *> gVersion{nullptr};
std::atomic<unsigned int> gBuildNumber{PRODUCTSTATE_BUILD_NUMBER};
std::atomic<uint64_t> gCapabilities{0};
std::atomic<char *> gBundleIdentifier{nullptr};
std::atomic<bool> gIdentitySet{false};

std::atomic<char *> gBuildString{nullptr};
std::atomic<char *> gFullVersion{nullptr};
std::atomic<char *> gRegistryPath{nullptr};
std::atomic<char *> gAltName{nullptr};

struct VersionNumbers {
   unsigned int major;
   unsigned int minor;
   unsigned int patch;
};
std::atomic<VersionNumbers *> gVersionNumbers{nullptr};

std::atomic<Product> gSecondaryProduct{0};
std::atomic<char *> gSecondaryVersion{nullptr};

/* Installs value (a heap text the caller gives up) unless one is there. */
char *InstallOnce(std::atomic<char *> &cell, char *value)
{
   char *expected = nullptr;
   if (cell.compare_exchange_strong(expected, value)) {
      return value;
   }
   free(value);
   return expected;
}

void StoreTextOnce(std::atomic<char *> &cell, const char *text)
{
   if (text == nullptr || cell.load() != nullptr) {
      return;
   }
   InstallOnce(cell, Util_SafeStrdup(text));
}

template <typename T>
void StoreValueOnce(std::atomic<T> &cell, T value)
{
   T expected = 0;
   cell.compare_exchange_strong(expected, value);
}

const char *TextOr(const std::atomic<char *> &cell, const char *fallback)
{
   const char *v = cell.load();
   return v != nullptr ? v : fallback;
}

/* The bytes a serialised text value cannot carry as they are. */
const int *EscapeTable()
{
   static const int *table = [] {
      static int t[256] = {0};
      t[(unsigned char)';'] = 1;
      t[(unsigned char)'#'] = 1;
      return t;
   }();
   return table;
}

constexpr char kEscapeByte = '#';

void AppendTextField(std::string &out, const char *key, const char *value)
{
   size_t len = 0;
   char *escaped = Escape_Do(kEscapeByte, EscapeTable(), value, strlen(value), &len);
   VERIFY(escaped != nullptr);
   out += key;
   out += '=';
   out.append(escaped, len);
   out += ';';
   free(escaped);
}

const char *PanicProductName(void)
{
   return ProductState_GetName();
}

bool PanicIsProduct(uint64_t mask)
{
   return ProductState_IsProduct(mask);
}

/* The panic names the product and picks its support text through us. */
const bool gPanicHooksInstalled = [] {
   PanicHooks hooks = {};
   hooks.productName = PanicProductName;
   hooks.productIsProduct = PanicIsProduct;
   Panic_SetHooks(&hooks);
   return true;
}();

} // namespace

extern "C" void ProductState_SetProduct(Product product)
{
   StoreValueOnce(gProduct, product);
}

extern "C" void ProductState_SetName(const char *name)
{
   StoreTextOnce(gName, name);
}

extern "C" void ProductState_Set(Product product, const char *name, const char *version,
                                 unsigned int buildNumber, uint64_t capabilities,
                                 const char *bundleIdentifier)
{
   if (gIdentitySet.load()) {
      return;
   }
   ProductState_SetProduct(product);
   ProductState_SetName(name);
   StoreTextOnce(gVersion, version);
   gBuildNumber.store(buildNumber);
   StoreValueOnce(gCapabilities, capabilities);
   StoreTextOnce(gBundleIdentifier, bundleIdentifier);
   gIdentitySet.store(true);
}

extern "C" Product ProductState_GetProduct(void)
{
   Product p = gProduct.load();
   return p != 0 ? p : PRODUCT_DEFAULT;
}

extern "C" bool ProductState_IsProduct(Product productMask)
{
   return (productMask & ProductState_GetProduct()) != 0;
}

extern "C" const char *ProductState_GetName(void)
{
   return TextOr(gName, PRODUCTSTATE_DEFAULT_NAME);
}

extern "C" const char *ProductState_GetVersion(void)
{
   return TextOr(gVersion, PRODUCTSTATE_BUILD_VERSION);
}

extern "C" unsigned int ProductState_GetBuildNumber(void)
{
   return gBuildNumber.load();
}

extern "C" const char *ProductState_GetBuildNumberString(void)
{
   char *s = gBuildString.load();
   if (s != nullptr) {
      return s;
   }
   unsigned int n = ProductState_GetBuildNumber();
   s = n == 0 ? Str_SafeAsprintf(nullptr, "build-%05u", n)
              : Str_SafeAsprintf(nullptr, "build-%u", n);
   return InstallOnce(gBuildString, s);
}

extern "C" const char *ProductState_GetFullVersion(void)
{
   char *s = gFullVersion.load();
   if (s != nullptr) {
      return s;
   }
   s = Str_SafeAsprintf(nullptr, "%s %s", ProductState_GetVersion(),
                        ProductState_GetBuildNumberString());
   return InstallOnce(gFullVersion, s);
}

extern "C" void ProductState_GetVersionNumbers(unsigned int *major, unsigned int *minor,
                                               unsigned int *patchLevel)
{
   VersionNumbers *v = gVersionNumbers.load();
   if (v == nullptr) {
      VersionNumbers *mine = static_cast<VersionNumbers *>(Util_SafeCalloc(1, sizeof *mine));
      const char *version = ProductState_GetVersion();
      if (strcmp(version, PRODUCTSTATE_DEV_VERSION) == 0) {
         mine->major = PRODUCTSTATE_BUILD_VERSION_MAJOR;
         mine->minor = PRODUCTSTATE_BUILD_VERSION_MINOR;
         mine->patch = PRODUCTSTATE_BUILD_VERSION_PATCH;
      } else {
         unsigned int n[3] = {0, 0, 0};
         if (sscanf(version, "%u.%u.%u", &n[0], &n[1], &n[2]) < 3) {
            /* Whatever parsed stands; the rest stays 0. */
         }
         mine->major = n[0];
         mine->minor = n[1];
         mine->patch = n[2];
      }
      VersionNumbers *expected = nullptr;
      if (gVersionNumbers.compare_exchange_strong(expected, mine)) {
         v = mine;
      } else {
         free(mine);
         v = expected;
      }
   }
   if (major != nullptr) {
      *major = v->major;
   }
   if (minor != nullptr) {
      *minor = v->minor;
   }
   if (patchLevel != nullptr) {
      *patchLevel = v->patch;
   }
}

extern "C" uint64_t ProductState_GetCapabilities(void)
{
   return gCapabilities.load();
}

extern "C" const char *ProductState_GetBundleIdentifier(void)
{
   return TextOr(gBundleIdentifier, "");
}

extern "C" const char *ProductState_GetCompilationOption(void)
{
   return "Release";
}

extern "C" const char *ProductState_GetRegistryPath(void)
{
   char *s;
   while ((s = gRegistryPath.load()) == nullptr) {
      char *mine = Str_Asprintf(nullptr, "SOFTWARE\\Norvane, Inc.\\%s",
                                ProductState_GetName());
      if (mine != nullptr) {
         InstallOnce(gRegistryPath, mine);
      }
   }
   return s;
}

extern "C" void ProductState_SetAltName(const char *name)
{
   StoreTextOnce(gAltName, name);
}

extern "C" const char *ProductState_GetAltName(void)
{
   return TextOr(gAltName, ProductState_GetName());
}

extern "C" void ProductState_SetSecondary(Product product, const char *version)
{
   StoreValueOnce(gSecondaryProduct, product);
   StoreTextOnce(gSecondaryVersion, version);
}

extern "C" void ProductState_GetSecondary(Product *product, const char **version)
{
   if (product != nullptr) {
      *product = gSecondaryProduct.load();
   }
   if (version != nullptr) {
      *version = TextOr(gSecondaryVersion, ProductState_GetVersion());
   }
}

extern "C" char *ProductState_Serialize(ProductStateSerializationFlags flags)
{
   std::string out;
   char number[32];

   if (flags & PRODUCTSTATE_FLAG_PRODUCT) {
      snprintf(number, sizeof number, "%u", (unsigned int)ProductState_GetProduct());
      out += std::string("product=") + number + ";";
   }
   if (flags & PRODUCTSTATE_FLAG_NAME) {
      AppendTextField(out, "name", ProductState_GetName());
   }
   if (flags & PRODUCTSTATE_FLAG_VERSION) {
      AppendTextField(out, "version", ProductState_GetVersion());
   }
   if (flags & PRODUCTSTATE_FLAG_BUILDNUMBER) {
      snprintf(number, sizeof number, "%u", ProductState_GetBuildNumber());
      out += std::string("buildnumber=") + number + ";";
   }
   if (flags & PRODUCTSTATE_FLAG_CAPABILITIES) {
      snprintf(number, sizeof number, "%" PRIu64, ProductState_GetCapabilities());
      out += std::string("capabilities=") + number + ";";
   }
   if (flags & PRODUCTSTATE_FLAG_BUNDLEIDENTIFIER) {
      AppendTextField(out, "bundleidentifier", ProductState_GetBundleIdentifier());
   }
   return Util_SafeStrdup(out.c_str());
}

extern "C" ProductStateSerializationFlags ProductState_Deserialize(const char *state)
{
   Product product = ProductState_GetProduct();
   std::string name = ProductState_GetName();
   std::string version = ProductState_GetVersion();
   unsigned int buildNumber = ProductState_GetBuildNumber();
   uint64_t capabilities = ProductState_GetCapabilities();
   std::string bundleIdentifier = ProductState_GetBundleIdentifier();
   unsigned int found = 0;

   std::string text = state != nullptr ? state : "";
   size_t pos = 0;
   while (pos <= text.size()) {
      size_t end = text.find(';', pos);
      if (end == std::string::npos) {
         end = text.size();
      }
      std::string token = text.substr(pos, end - pos);
      pos = end + 1;

      size_t eq = token.find('=');
      if (eq == std::string::npos || eq + 1 == token.size()) {
         continue;
      }
      std::string key = token.substr(0, eq);
      std::string raw = token.substr(eq + 1);
      size_t len = 0;
      char *value = Escape_Undo(kEscapeByte, raw.data(), raw.size(), &len);
      VERIFY(value != nullptr);
      std::string v(value, len);
      free(value);

      if (key == "product" || key == "buildnumber") {
         int32_t n;
         if (!StrUtil_StrToInt(&n, v.c_str())) {
            continue;
         }
         if (key == "product") {
            product = (uint32_t)n;
            found |= PRODUCTSTATE_FLAG_PRODUCT;
         } else {
            buildNumber = (uint32_t)n;
            found |= PRODUCTSTATE_FLAG_BUILDNUMBER;
         }
      } else if (key == "capabilities") {
         int64_t n;
         if (!StrUtil_StrToInt64(&n, v.c_str())) {
            continue;
         }
         capabilities = (uint64_t)n;
         found |= PRODUCTSTATE_FLAG_CAPABILITIES;
      } else if (key == "name") {
         name = v;
         found |= PRODUCTSTATE_FLAG_NAME;
      } else if (key == "version") {
         version = v;
         found |= PRODUCTSTATE_FLAG_VERSION;
      } else if (key == "bundleidentifier") {
         bundleIdentifier = v;
         found |= PRODUCTSTATE_FLAG_BUNDLEIDENTIFIER;
      }
   }

   ProductState_Set(product, name.c_str(), version.c_str(), buildNumber, capabilities,
                    bundleIdentifier.c_str());
   return (ProductStateSerializationFlags)found;
}
