/*
 * The host's configuration limits below the host path ("cfgLimits"): for
 * each guest-OS set of the built-in table (guestOS's settings tables) its
 * families and guests with what each needs and supports, and how much
 * memory VMs may get on this host.  Clients that create or edit VMs read
 * them.  Each set is rewritten in one transaction of its own, made into
 * nodes only once something could see them; the memory limits follow the
 * host's size ("info/memory/sizeMb", written before).
 */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <charconv>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "guestOS/guestOS.h"
#include "guestOS/guestOSSettings.h"
#include "hwversion/hwversion.h"
#include "log/log.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

/* Flag bits of a guest row. */
enum : unsigned {
   kSupported = 0, kScsiDisk = 1, kScsiCd = 2, kSataDisk = 3, kSataCd = 4, kLsiLogic = 5,
   kLsiSas = 6, kPvscsi = 7, kUsb = 8, kAudio = 9, k64Bit = 10, kSmc = 11, kIch7m = 12,
   kVcpuHotAdd = 13, kVcpuHotAddRemove = 14, kMemHotAdd = 15, kMultimon = 16,
   kMirroredFolders = 17, kAccel3D = 18, kEfi = 20, kThinPrint = 21, kGhi = 22,
   kVirtualHV = 23, kUsbXhci = 24, kTouchscreen = 25, kSensors = 26, kSmbiosPassthru = 27,
   kEfiAble = 28, kNvme = 29, kSecureBoot = 30, kVbs = 31, kNvmeDisk = 32, kTqxnet3 = 33,
   kWithdrawn = 34, kTpmRequired = 35,
};

bool Bit(uint64_t flags, unsigned bit)
{
   return (flags >> bit) & 1;
}

bool Supported(uint64_t flags)
{
   return Bit(flags, kSupported) && !Bit(flags, kWithdrawn);
}

std::string Lower(const char *text)
{
   std::string out = text != nullptr ? text : "";
   for (char &c : out) {
      c = (char)tolower((unsigned char)c);
   }
   return out;
}

/* The family's hardware row for the key: minimum version, default vCPUs. */
void HardwareRow(const GuestOSSettingsFamily *family, const char *key, uint32_t *minHw,
                 uint32_t *vcpus)
{
   if (family->vcpus == nullptr) {
      *minHw = 0;
      *vcpus = 1;
      return;
   }
   const GuestOSVcpuRow *v = family->vcpus;
   while (v->key != nullptr && strcmp(v->key, key) != 0) {
      v++;
   }
   *minHw = v->reserved;
   *vcpus = v->count;
}

/* The memory node's values for a host of hostMb. */
struct Memory {
   uint32_t minHostMb = 0;
   uint32_t minMb = 0;
   uint32_t defaultMb = 0;
   bool warning = false;
};

Memory MemoryOf(const GuestOSMemTier *tiers, uint32_t hostMb)
{
   Memory m;
   for (const GuestOSMemTier *t = tiers; t->minMB != 0; t++) {
      m.minHostMb = m.minHostMb == 0 ? t->hostThresholdMB
                                     : std::min(m.minHostMb, t->hostThresholdMB);
      if (t->hostThresholdMB <= hostMb) {
         m.minMb = t->minMB;
         m.defaultMb = t->recommendedMB;
         m.warning = t->lowHostMem != 0;
      }
   }
   return m;
}

/* Writes the nodes of one set's subtree; stops at the first failure.  Given
 * the subtree's top, it gathers the values (paths relative to the top) for
 * one rewrite of the whole subtree instead, all texts in one buffer: a set
 * has thousands of values. */
class Writer {
public:
   explicit Writer(VmdbCtx *ctx, const std::string *top = nullptr) : ctx_(ctx), top_(top) {}
   void Text(const std::string &path, const std::string &value)
   {
      if (top_ != nullptr) {
         Gather(path, value.data(), value.size());
      } else if (ret_ >= 0) {
         ret_ = Vmdb_Set(ctx_, path.c_str(), value.c_str());
      }
   }
   void Text(const char *path, const char *value)
   {
      if (top_ != nullptr) {
         Gather(path, value, strlen(value));
      } else if (ret_ >= 0) {
         ret_ = Vmdb_Set(ctx_, path, value);
      }
   }
   void Text(const char *path, const std::string &value)
   {
      if (top_ != nullptr) {
         Gather(path, value.data(), value.size());
      } else if (ret_ >= 0) {
         ret_ = Vmdb_Set(ctx_, path, value.c_str());
      }
   }
   void Bool(const char *path, bool value)
   {
      if (top_ != nullptr) {
         Gather(path, value ? "1" : "0", 1);
      } else if (ret_ >= 0) {
         ret_ = Vmdb_SetBool(ctx_, path, value);
      }
   }
   void Int(const char *path, int64_t value)
   {
      if (top_ != nullptr) {
         // The text "%lld" gives, without a format's parse per value.
         char text[24];
         char *end = std::to_chars(text, text + sizeof text, (long long)value).ptr;
         Gather(path, text, (size_t)(end - text));
      } else if (ret_ >= 0) {
         ret_ = Vmdb_SetInt64(ctx_, path, value);
      }
   }
   void Int(const std::string &path, int64_t value) { Int(path.c_str(), value); }
   void At(const std::string &path)
   {
      if (top_ != nullptr) {
         at_.assign(path, top_->size());
      } else if (ret_ >= 0) {
         ret_ = Vmdb_SetCurrentPath(ctx_, path.c_str());
      }
   }
   int ret() const { return ret_; }
   /* The gathered values, valid while the writer lives. */
   const std::vector<VmdbSubtreeValue> &Values()
   {
      list_.clear();
      list_.reserve(values_.size());
      for (const auto &v : values_) {
         list_.push_back({texts_.data() + v.first, texts_.data() + v.second});
      }
      return list_;
   }

private:
   /* Absolute paths lie below the top; relative ones below the last At.
    * Each text is kept with its NUL, by its place in the buffer (which
    * moves as it grows). */
   void Gather(std::string_view path, const char *value, size_t len)
   {
      size_t at = texts_.size();
      if (!path.empty() && path[0] == '/') {
         texts_.append(path.substr(top_->size()));
      } else {
         texts_.append(at_).append(path);
      }
      texts_.push_back('\0');
      values_.emplace_back(at, texts_.size());
      texts_.append(value, len).push_back('\0');
   }

   VmdbCtx *ctx_;
   const std::string *top_;
   int ret_ = 0;
   std::string at_;
   std::string texts_;
   std::vector<std::pair<size_t, size_t>> values_;
   std::vector<VmdbSubtreeValue> list_;
};

void WriteGuest(Writer &w, const std::string &g, uint32_t setId,
                const GuestOSSettingsFamily *family, const GuestOSSettingsRow *row,
                uint32_t hostMb)
{
   uint64_t f = row->flags;
   w.At(g);   /* the nodes below, relative to the element */
   w.Text("key", Lower(row->key));
   if (setId <= 7) {
      w.Text("rawKey/", row->key);
   }
   w.Text("family", Lower(family->name));
   w.Text("name", row->text);
   w.Bool("supported", Supported(f));
   w.Bool("defaultScsiDisk", Bit(f, kScsiDisk));
   w.Bool("defaultScsiCd", Bit(f, kScsiCd));
   w.Text("defaultScsiType", Bit(f, kLsiSas)      ? "lsisas1068"
                                 : Bit(f, kLsiLogic) ? "lsilogic"
                                 : Bit(f, kPvscsi)   ? "pvscsi"
                                                     : "buslogic");
   w.Bool("defaultNvmeDisk", Bit(f, kNvmeDisk));
   w.Bool("defaultSataDisk", Bit(f, kSataDisk));
   w.Bool("defaultSataCd", Bit(f, kSataCd));
   w.Bool("defaultUsb", Bit(f, kUsb));
   w.Bool("defaultUsbXhci", Bit(f, kUsbXhci));
   w.Bool("defaultAudio", Bit(f, kAudio));
   w.Bool("is64Bit", Bit(f, k64Bit));
   w.Bool("defaultSmc", Bit(f, kSmc));
   w.Bool("defaultIch7m", Bit(f, kIch7m));
   w.Bool("defaultEfi", Bit(f, kEfi));
   w.Bool("defaultSensors", Bit(f, kSensors));
   w.Bool("defaultSmbiosPassthru", Bit(f, kSmbiosPassthru));
   w.Bool("defaultTouchscreen", Bit(f, kTouchscreen));
   w.Bool("defaultVirtualHV", Bit(f, kVirtualHV));
   w.Int("defaultDiskSize", (int64_t)(row->diskSizeMB << 20));
   w.Int("defaultColorDepth", row->number);
   w.Text("defaultVcpuHotPlug", Bit(f, kVcpuHotAddRemove) ? "addremove"
                                    : Bit(f, kVcpuHotAdd)     ? "add"
                                                              : "none");
   w.Bool("multimonSupported", Bit(f, kMultimon));
   w.Bool("mirroredSharedFoldersSupported", Bit(f, kMirroredFolders));
   w.Bool("thinPrintSupported", Bit(f, kThinPrint));
   w.Bool("ghiSupported", Bit(f, kGhi));
   w.Bool("accel3D", Bit(f, kAccel3D));
   w.Bool("efiAble", Bit(f, kEfiAble));
   w.Int("maxVcpuNum", row->maxVcpus);
   w.Int("maxCPUSockets", row->maxSockets);
   w.Int("preallocateSparseFrontMiBs", (int64_t)row->preallocMiB);
   w.Int("defaultGraphicsMemoryMiBs", row->graphicsMemoryMiB);
   uint32_t minHw = 0;
   uint32_t vcpus = 1;
   HardwareRow(family, row->key, &minHw, &vcpus);
   w.Int("minHWVersion", minHw);
   w.Int("defaultVcpuNum", vcpus);
   w.Bool("memory/defaultHotAdd", Bit(f, kMemHotAdd));
   w.Bool("nvmeSupported", Bit(f, kNvme));
   w.Bool("secureBootSupported", Bit(f, kSecureBoot));
   w.Bool("tpmRequired", Bit(f, kTpmRequired));
   w.Bool("vbsSupported", Bit(f, kVbs));
   w.Bool("defaultTqxnet3", Bit(f, kTqxnet3));
   Memory m = MemoryOf(row->tiers, hostMb);
   w.Int("memory/minHostMb", m.minHostMb);
   w.Int("memory/minMb", m.minMb);
   w.Int("memory/defaultMb", m.defaultMb);
   w.Bool("memory/warning", m.warning);
}

/* The nodes of one set below base. */
void WriteSet(Writer &w, const std::string &base, const GuestOSSettingsTable *set,
              uint32_t hostMb)
{
   w.Text(base + "defaultFamily/", set->firstFamily);
   int familyIndex = 0;
   for (const GuestOSSettingsFamily *family = set->families; family->name != nullptr;
        family++, familyIndex++) {
      std::string fam = base + "families/#" + std::to_string(familyIndex) + "/";
      w.Text(fam + "key", Lower(family->name));
      w.Text(fam + "name/", family->text);
      const char *defaultGuest = family->defaultKey;
      for (const GuestOSSettingsRow *row = family->rows;
           defaultGuest == nullptr && row->key != nullptr; row++) {
         if (Supported(row->flags)) {
            defaultGuest = row->key;
         }
      }
      if (defaultGuest != nullptr) {
         w.Text(fam + "defaultGuest/", Lower(defaultGuest));
      }
      int guestIndex = 0;
      for (const GuestOSSettingsRow *row = family->rows; row->key != nullptr;
           row++, guestIndex++) {
         char index[16];
         snprintf(index, sizeof index, "#%.4x/", (unsigned int)guestIndex);
         WriteGuest(w, fam + "guests/" + index, set->version, family, row, hostMb);
      }
   }
}

/* A set whose values are gathered when the database first needs them. */
struct LazySet {
   std::string base;
   const GuestOSSettingsTable *set;
   uint32_t hostMb;
   Writer writer{nullptr, &base};
};

int FillSet(void *data, const VmdbSubtreeValue **values, size_t *count)
{
   LazySet *l = static_cast<LazySet *>(data);
   try {
      WriteSet(l->writer, l->base, l->set, l->hostMb);
      const std::vector<VmdbSubtreeValue> &list = l->writer.Values();
      *values = list.data();
      *count = list.size();
   } catch (const std::bad_alloc &) {
      return VMDB_E_NOMEM;
   }
   return VMDB_S_OK;
}

void FreeSet(void *data)
{
   delete static_cast<LazySet *>(data);
}

int PublishSet(VmdbCtx *ctx, const std::string &host, const GuestOSSettingsTable *set,
               uint32_t hostMb)
{
   char id[16];
   snprintf(id, sizeof id, "%u", set->version);
   std::string base = host + "cfgLimits/gosinfos/#" + id + "/";
   /* Inside the caller's transaction when it has one; else the set's
    * subtree is rewritten whole in one commit, which for its thousands of
    * nodes costs far less than a transaction of them, and only once a
    * client could see it: most runs never look. */
   if (Vmdb_TransactionIdle(ctx) == 1) {
      LazySet *l = new (std::nothrow) LazySet{base, set, hostMb};
      if (l == nullptr) {
         return VMDB_E_NOMEM;
      }
      return Vmdb_ReplaceSubtreeLazy(ctx, base.c_str(), FillSet, FreeSet, l);
   }
   Writer w(ctx);
   int unset = Vmdb_Unset(ctx, base.c_str());
   if (unset < 0) {
      return unset;
   }
   WriteSet(w, base, set, hostMb);
   return w.ret();
}

}  // namespace

extern "C" {

void VMHSAllVMMemoryLimits(uint32_t hostMb, uint32_t *minMb, uint32_t *maxMb)
{
   *minMb = hostMb < 512 ? 32 : hostMb < 1024 ? 64 : 128;
   /* In 4 KiB pages, counted in 64 bits: a host of 16 TiB or more would
    * wrap a 32-bit count and be offered next to nothing. */
   uint64_t pages = (uint64_t)hostMb * 256;
   uint64_t reserve = pages < 262144 ? 32768 : pages / 8;
   *maxMb = reserve < pages ? (uint32_t)((pages - reserve) / 256) : 0;
}

int VMHSPublishConfigLimits(VmdbCtx *ctx)
{
   char here[VMDB_PATH_SIZE];
   int ret = Vmdb_GetCurrentPath(ctx, here);
   if (ret < 0) {
      return ret;
   }
   std::string host = here;
   if (host.empty() || host.back() != '/') {
      host += "/";
   }
   int32_t sizeMb = 0;
   if (Vmdb_GetInt(ctx, (host + "info/memory/sizeMb").c_str(), &sizeMb) < 0) {
      sizeMb = 0;
   }
   uint32_t hostMb = (uint32_t)sizeMb;
   for (const GuestOSSettingsTable *set = GuestOS_GetSettingsTables(); set->version != 0;
        set++) {
      if ((ret = PublishSet(ctx, host, set, hostMb)) < 0) {
         Log("%s: %s\n", "VMHSPublishConfigLimits", Vmdb_Err2String(ret));
         Vmdb_SetCurrentPath(ctx, here);
         return ret;
      }
   }
   uint32_t minMb = 0;
   uint32_t maxMb = 0;
   VMHSAllVMMemoryLimits(hostMb, &minMb, &maxMb);
   std::string all = host + "cfgLimits/allVMMemoryLimit/";
   Writer w(ctx);
   w.Int(all + "hostLimitMb", -1);
   w.Int(all + "minMb", minMb);
   w.Int(all + "maxMb", maxMb);
   w.Int(all + "defaultMb", maxMb);
   w.Int(host + "cfgLimits/perVMMemoryLimit/vmLimitMb", HWVersion_GetMaxMemoryMB(21, 258));
   if (w.ret() >= 0) {
      /* Only a server product has a NIC limit; this product's schema has no
       * node for it, and a start must not fail over it. */
      char type[40] = "";
      std::string nicMax = host + "cfgLimits/dev/nic/max";
      if (Vmdb_Get(ctx, (host + "setup/product/type").c_str(), type, sizeof type) >= 0 &&
          strcmp(type, "brakk-server") == 0 && Vmdb_NotInSchema(ctx, nicMax.c_str()) == 0) {
         w.Int(nicMax, 10);
      }
   }
   Vmdb_SetCurrentPath(ctx, here);
   return w.ret() < 0 ? w.ret() : 0;
}

}  // extern "C"
