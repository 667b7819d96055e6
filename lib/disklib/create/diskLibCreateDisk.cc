/*
 * Making a new parentless disk: the request is checked, the create type is
 * turned into extent records named by the library's rules, the link layer
 * writes the files, and the new disk is opened once to receive its identity
 * and geometry.
 *
 * Every name is made absolute before the records are built, so that the
 * files a failed create made are known by name and deleted by name: the
 * half-made descriptor is never read back, and a file that existed before
 * is never among them (the link layer refuses existing targets).
 */
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/create/diskLibCreateNative.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diskgeo/diskGeo.h"
#include "featureState/featureState.h"
#include "disklib/chains/chain.h"
#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/handle/diskLibDevicePartitions.h"
#include "disklib/handle/diskLibDigestHooks.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "disklib/diskLibInt.h"
#include "disklib/policy/diskLibPolicy.h"
#include "disklib/sidecars/diskLibSidecar.h"
#include "disklib/tracking/diskLibVdfm.h"
#include "disklib/handle/diskLibSize.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/links/linkCreate.h"
#include "hostblock/hostBlock.h"
#include "core/checksum.h"
#include "datastruct/kvdb.h"
#include "core/safeAlloc.h"
#include "string/str.h"
#include "unicode/unicodeBase.h"

namespace {

/* The disk just made is opened as the create's own names. */
constexpr uint32_t kPostCreateOpenFlags = 0x2000001u | DISKLIB_OPEN_OWN_NAME;
// Largest stretch one legacy extent covers: 0x3ff800 is 4192256 sectors, which at 512 bytes is
// 2146435072 bytes, 1 MiB short of 2 GiB. CreateLegacySparse uses it both to count the extents and
// to cut their lengths, so the two steps agree.
constexpr uint64_t kLegacyExtentSectors = 0x3ff800ull;

// When set, DiskLib_Create asks this hook for the encoding instead of Unicode_GetCurrentEncoding;
// null means the real one. The answer still goes through the same range check.
StringEncoding (*gEncodingHook)(void) = nullptr;
// When set, it is asked before the post-processing writes a key, with that key's name, and with
// "geometry" before the physical geometry is set. A failure it returns stands in for the write,
// which is then not tried.
DiskLibError (*gPostCreateFault)(const char *key) = nullptr;

// Wall-clock time in microseconds: 2 seconds and 5 microseconds give 2000005. It serves the
// latency figures in the log, as the difference of two calls; nothing else may rest on it, because
// a clock that is set between the calls shifts the result.
uint64_t NowUS()
{
   struct timeval tv;
   gettimeofday(&tv, nullptr);
   return (uint64_t)tv.tv_sec * 1000000ull + (uint64_t)tv.tv_usec;
}

// Gives printable text for a type without a name too, so the result can go straight into a "%s" of
// the log calls.
const char *TypeName(DiskLibCreateType t)
{
   const char *n = DiskLib_CreateTypeName(t);
   return n != nullptr ? n : "unknown";
}

/* The name with its directory resolved; the name as given when the
 * directory does not exist (the link layer then refuses it). */
std::string AbsoluteName(const char *name)
{
   std::string n = name;
   size_t slash = n.rfind('/');
   // Just the directory part is resolved, since the disk itself need not exist yet. With /data as
   // working directory, "vm/a.vmdk" splits into "vm" and "a.vmdk" and comes out as
   // "/data/vm/a.vmdk"; a bare "a.vmdk" takes "." as its directory, and "/a.vmdk" takes "/", where
   // cutting before the slash would have left an empty string.
   std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : n.substr(0, slash);
   std::string base = slash == std::string::npos ? n : n.substr(slash + 1);
   char *real = realpath(dir.c_str(), nullptr);
   if (real == nullptr) {
      return n;
   }
   std::string out = real;
   free(real);
   // The root directory resolves to "/" and ends in a slash already; other directories need one
   // added. Without the test "/a.vmdk" would become "//a.vmdk".
   if (out.back() != '/') {
      out += '/';
   }
   return out + base;
}

// Gives an extent record object parameters of its own, since they are released together with that
// record while the job's set is merely borrowed. Null goes in and comes out as null.
ObjLibExtParams *CopyObjParams(const ObjLibExtParams *p)
{
   ObjLibExtParams *copy = nullptr;
   if (p != nullptr && ObjLib_CopyExtParams(p, &copy) != OBJLIB_SUCCESS) {
      return nullptr;
   }
   return copy;
}

/* With end-to-end 4Kn the storage object learns the disk's sector sizes. */
void RecordObjectSectorSizes(ObjLibExtParams *obj, uint32_t logical, uint32_t physical)
{
   if (obj == nullptr || !FeatureState_IsOn(FEATURE_EndToEnd4Kn)) {
      return;
   }
   // The key store is made on first need and then belongs to the object parameters. It has to be
   // there before the copies for the extents are taken, which is why DiskLibCreateInt calls this
   // ahead of the creators.
   if (obj->backendKeys == nullptr) {
      obj->backendKeys = DDB_Create();
   }
   DDB_Set(obj->backendKeys, "obj.LogicalSectorSize", "%d", (int)logical);
   DDB_Set(obj->backendKeys, "obj.PhysicalSectorSize", "%d", (int)physical);
}

/* A custom record with room for n extents. */
void NewCustom(DiskLibCreateParam *out, const DiskLibCreateParam *param, const char *descName,
               DiskLibCreateType recorded, int32_t n, bool encodingSpecified, int32_t encoding)
{
   // The record starts zeroed, so a creator sets just the fields its kind needs and a half-filled
   // record can be handed to FreeCustom: extent records not reached yet hold null pointers.
   memset(out, 0, sizeof *out);
   out->adapterType = param->adapterType;
   out->createType = DISKLIB_CREATETYPE_CUSTOM;
   out->logicalSectorSize = param->logicalSectorSize;
   out->physicalSectorSize = param->physicalSectorSize;
   out->createFlags = param->createFlags;
   // Shared with the caller's record, not copied. FreeCustom therefore clears this pointer before
   // it releases the rest, or the caller would be left with freed crypto parameters.
   out->cryptoParams = param->cryptoParams;
   out->permHintFile = param->permHintFile != nullptr ? Util_SafeStrdup(param->permHintFile)
                                                      : nullptr;
   // A null name stands for a disk without a descriptor file of its own; CreateLegacySparse asks
   // for that. RememberFiles then lists the extents alone.
   out->fileName = descName != nullptr ? Util_SafeStrdup(descName) : nullptr;
   out->u.custom.numExtents = n;
   out->u.custom.encodingSpecified = encodingSpecified;
   out->u.custom.encoding = encoding;
   out->u.custom.createType = recorded;
   // The array has room for one record even when n is 0, so the pointer is an allocated block in
   // that case too, while numExtents still says 0.
   out->u.custom.extentParams =
      static_cast<ExtentCreateParam *>(Util_SafeCalloc(n > 0 ? n : 1, sizeof(ExtentCreateParam)));
}

/* Releases a record this file built; the crypto parameters stay the
 * caller's. */
void FreeCustom(DiskLibCreateParam *c)
{
   c->cryptoParams = nullptr;
   DiskLib_FreeCreateParam(c);
}

// The state of one create, carried from the entry point through a creator to the post-processing.
// A creator may correct what the caller asked for (capacity, geometry, thin provisioning), and
// PostCreate or PostCreateChild then works from the corrected values, so the creator has to run
// first.
struct CreateJob {
   /* The caller's record: lent, never kept changed (see CustomLoan). */
   DiskLibCreateParam *param;
   // RememberFiles takes the directory of the made files from this name, and the post-processing
   // opens the disk by it.
   std::string name;              /* absolute */
   // In 512-byte sectors. The legacy creator replaces it with a rounded size and the device
   // creators with the device's own size, so it is final once the creator has returned.
   uint64_t capacity = 0;
   bool clone = false;
   bool encodingSpecified = false;
   int32_t encoding = 0;
   ObjLibExtParams *objParams = nullptr;   /* borrowed */
   // Set by the mono-flat and DUNFS creators for allocation type 1; PostCreate then writes the key
   // "thinProvisioned".
   bool thinProvisioned = false;
   // The device creators fill this from the device's facts. For the other kinds PostCreate works
   // it out from the capacity, or takes the geometry the caller gave.
   DiskLibGeometry physGeo = {};
   DiskLibGeometry biosGeo = {};
   // True after a device creator has filled biosGeo; otherwise PostCreate leaves the BIOS geometry
   // unset.
   bool haveBiosGeo = false;
   DiskLibProgressFunc progress = nullptr;
   void *progressData = nullptr;
   /* What the link layer made, by name, for a later clean-up. */
   std::vector<std::string> madeFiles;
};

// Lists the files that the record will cause to be made: the descriptor file, if there is one, and
// the extents that belong to the disk. The list replaces an earlier one. It is what
// UnlinkMadeFiles deletes, so a name may enter it just when this create makes that file.
void RememberFiles(CreateJob *job, const DiskLibCreateParam *custom)
{
   job->madeFiles.clear();
   // Includes the last slash: "/vm/a.vmdk" gives "/vm/". For a name without a slash, rfind gives
   // npos, adding 1 wraps to 0, and the directory is the empty string.
   std::string dir = job->name.substr(0, job->name.rfind('/') + 1);
   if (custom->fileName != nullptr) {
      job->madeFiles.push_back(custom->fileName);
   }
   for (int32_t i = 0; i < custom->u.custom.numExtents; i++) {
      const ExtentCreateParam *e = &custom->u.custom.extentParams[i];
      // A flat extent with createBackingObject false maps something that was there before, such as
      // a host device or the shadow file of a partitioned disk. It stays off the list, so that a
      // failed create does not delete it.
      bool owned = e->createBackingObject || e->extentType == EXTENT_TYPE_SPARSE;
      if (!owned || e->fileName == nullptr) {
         continue;
      }
      // Extent names may be relative to the descriptor's directory, while the clean-up works with
      // full paths: "a-flat.vmdk" beside "/vm/a.vmdk" is kept as "/vm/a-flat.vmdk".
      job->madeFiles.push_back(e->fileName[0] == '/' ? std::string(e->fileName)
                                                      : dir + e->fileName);
   }
}

/* Follows the ring's key locators for a create; logs in fn's name when that fails. */
DiskLibError FollowLocators(KeySafeUserRing *ring, const char *fn)
{
   // A ring failure is wrapped with its own code inside the library's error, so the log and the
   // caller can still see what the key safe reported.
   KeySafeError kerr = KeySafeUserRing_FollowAllLocators(nullptr, ring);
   if (kerr != 0) {
      DiskLibError err = DiskLib_MakeError(DISKLIBERR_KEYSAFE, kerr);
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to follow key locators: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

extern "C" {

void DiskLibCreateTestSetEncodingHook(StringEncoding (*hook)(void)) { gEncodingHook = hook; }
// The fault function stays in force for later creates until it is replaced; null switches it off.
void DiskLibCreateTestSetPostCreateFault(DiskLibError (*fault)(const char *key))
{
   gPostCreateFault = fault;
}

// Names the extents of a legacy disk. The first keeps the disk's own name; later ones get a
// two-digit number, counted from 1, before the extension, so index 1 of "d.vmdk" is "d-02.vmdk".
// The returned string is allocated, and the caller frees it or hands it to an extent record.
char *DiskLibLegacyExtentName(const char *name, int32_t index)
{
   if (index == 0) {
      return Util_SafeStrdup(name);
   }
   std::string n = name;
   size_t dot = n.rfind('.');
   // A ".REDO" ending counts as part of the extension before it: index 1 of "d.vmdk.REDO" is
   // "d-02.vmdk.REDO". With no earlier dot, "d.REDO" becomes "d-02.REDO". The test dot > 0 keeps
   // dot - 1 from wrapping for a name that begins with ".REDO".
   if (dot != std::string::npos && n.compare(dot, std::string::npos, ".REDO") == 0 && dot > 0) {
      size_t earlier = n.rfind('.', dot - 1);
      if (earlier != std::string::npos) {
         dot = earlier;
      }
   }
   std::string stem = dot == std::string::npos ? n : n.substr(0, dot);
   std::string ext = dot == std::string::npos ? "" : n.substr(dot);
   return Str_SafeAsprintf(nullptr, "%s-%02d%s", stem.c_str(), index + 1, ext.c_str());
}

// The common last step of the creators in this file: the record is checked, then the room for it,
// and then the link layer makes the files. Nothing has been written when either check fails, so
// those paths need no clean-up. The record stays the caller's to release.
DiskLibError DiskLibCreateCustom(DiskLibCreateParam *custom, DiskLibProgressFunc progress,
                                 void *progressData)
{
   static const char fn[] = "DiskLibCreateCustom";
   DiskLibError err = DiskLinkIsCreateParamValid(custom);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Invalid params: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   // Read after the validity check on purpose, as the first extent record is used here without a
   // further test. Its type alone decides about the space check; later extents are not looked at.
   int32_t first = custom->u.custom.extentParams[0].extentType;
   if (first == (int32_t)EXTENT_TYPE_DUNFSSPARSE || first == (int32_t)EXTENT_TYPE_SESPARSE ||
       first == (int32_t)EXTENT_TYPE_KOVASSPARSE) {
      DISKLIB_CREATELOG(DISKLIB_LOG_INFO,
                        "%s: skipping free space check (probably because of dunfs sparse or "
                        "sesparse)\n",
                        fn);
   } else {
      err = DiskLibCheckFreeSpace(custom);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed free space check: %s\n", fn,
                           DiskLib_Err2String(err));
         return err;
      }
   }
   // From here on files appear on disk. When this fails the callers drop their list of names and
   // leave the clean-up to the link layer.
   return DiskLinkCreate(custom, progress, progressData);
}

}  // extern "C"

namespace {

/* Every creator's disk is opened once more by the post-processing, whose
 * close writes the descriptor with the disk's identity and syncs it: the
 * create's own first text of it needs no sync.  The record stays the
 * caller's. */
DiskLibError RunLinkCreate(CreateJob *job, DiskLibCreateParam *custom)
{
   custom->u.custom.descriptorRewritten = true;
   // The names are copied out before the create runs, because the extent records are freed as soon
   // as it returns, by RunCustom or by the end of a CustomLoan, while the post-processing may
   // still fail later and need the names.
   RememberFiles(job, custom);
   DiskLibError err = DiskLibCreateCustom(custom, job->progress, job->progressData);
   if (DISKLIB_FAILED(err)) {
      job->madeFiles.clear();   /* the link layer cleaned up after itself */
   }
   return err;
}

// Consumes the contents of a record built by NewCustom or by the split-sparse builder: they are
// released on success and on failure alike, so a creator must not touch the record after this
// call. The names needed later live on in job->madeFiles.
DiskLibError RunCustom(CreateJob *job, DiskLibCreateParam *custom)
{
   DiskLibError err = RunLinkCreate(job, custom);
   FreeCustom(custom);
   return err;
}

/* The link layer makes a disk from a custom record alone.  A creator whose
 * extents hold the descriptor lends it the caller's record in that form:
 * the type, the name of a descriptor file and the per-type part stand aside
 * for the extent records, and the record is given back as it came, the
 * extent records freed. */
class CustomLoan {
public:
   // The caller's values are saved in the initialiser list, before the body wipes the union. After
   // this point the per-type part of the record is gone, so a creator must read what it needs,
   // such as the grain size, before it builds the loan.
   CustomLoan(DiskLibCreateParam *param, DiskLibCreateType recorded, int32_t n,
              bool encodingSpecified, int32_t encoding)
      : param_(param), type_(param->createType), fileName_(param->fileName), u_(param->u)
   {
      param->createType = DISKLIB_CREATETYPE_CUSTOM;
      // The descriptor lies inside the extent, so there is no descriptor file to name. The
      // caller's pointer is kept in fileName_, not freed.
      param->fileName = nullptr;
      memset(&param->u, 0, sizeof param->u);
      param->u.custom.numExtents = n;
      param->u.custom.encodingSpecified = encodingSpecified;
      param->u.custom.encoding = encoding;
      param->u.custom.createType = recorded;
      param->u.custom.extentParams = static_cast<ExtentCreateParam *>(
         Util_SafeCalloc(n > 0 ? n : 1, sizeof(ExtentCreateParam)));
   }
   // Runs when the creator returns, on failure as well. The extent records must be freed before
   // the union is put back: u.custom shares its storage with the caller's part, and restoring
   // first would lose the pointer to the array.
   ~CustomLoan()
   {
      DiskLibCustomCreateParam *c = &param_->u.custom;
      for (int32_t i = 0; i < c->numExtents; i++) {
         // Releases what the record owns, its file name and object parameters among them; the
         // array that holds the records is freed after the loop.
         DiskLibFreeExtentCreateParam(&c->extentParams[i]);
      }
      free(c->extentParams);
      param_->createType = type_;
      param_->fileName = fileName_;
      param_->u = u_;
   }
   // A copy would free the extent records and give the caller's values back a second time, so
   // copying is ruled out.
   CustomLoan(const CustomLoan &) = delete;
   CustomLoan &operator=(const CustomLoan &) = delete;

private:
   DiskLibCreateParam *param_;
   DiskLibCreateType type_;
   char *fileName_;
   // The per-type part of the caller's record as it was, pointers included. It is a plain copy, so
   // what the pointers lead to still belongs to the caller.
   decltype(DiskLibCreateParam::u) u_;
};

/* One SPARSE extent in the new layout holding the descriptor. */
DiskLibError CreateMonoSparse(CreateJob *job, DiskLibCreateType recorded, bool stream)
{
   DiskLibCreateParam *p = job->param;
   // Both values are read ahead of the loan, which overwrites the union they lie in.
   uint64_t grainSize = p->u.sparse.grainSize;
   int32_t compression = p->u.sparse.compressionAlgorithm;
   CustomLoan loan(p, recorded, 1, job->encodingSpecified, job->encoding);
   ExtentCreateParam *e = &p->u.custom.extentParams[0];
   e->fileName = Util_SafeStrdup(job->name.c_str());
   e->access = EXTENT_CREATE_ACCESS_RW;
   // Points at the record's own string, without a copy; it has to stay valid until the create has
   // returned.
   e->permHintFile = p->permHintFile;
   e->length = job->capacity;
   e->createBackingObject = true;
   e->extentType = EXTENT_TYPE_SPARSE;
   e->objParams = CopyObjParams(job->objParams);
   e->grainSize = grainSize;
   e->embeddedDescSize = DiskLib_GetOptions()->defaultEmbeddedDescSize;
   e->sparseLayout = EXTENT_SPARSE_LAYOUT_NEW;
   e->streamMarkers = stream;
   // A stream-optimized disk takes algorithm 1 whatever the caller's record says. For the other
   // kind the caller's choice counts.
   e->compressionAlgorithm = stream ? 1 : compression;
   /* The descriptor's rewrite syncs this file, the disk's only one. */
   e->syncLater = true;
   // The loan ends after the result has been worked out, so the post-processing finds the caller's
   // record with its own type, name and per-type part again.
   return RunLinkCreate(job, p);
}

// Makes two files: the descriptor under the disk's name and one flat extent, which the shared
// builder names and fills in. The job's full name goes to the builder, so the extent lands in the
// same directory.
DiskLibError CreateMonoFlat(CreateJob *job)
{
   static const char fn[] = "DiskLibCreateMonoFlat";
   const DiskLibCreateParam *p = job->param;
   DiskLibCreateParam custom;
   NewCustom(&custom, p, job->name.c_str(), DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 1,
             job->encodingSpecified, job->encoding);
   DiskLibError err = DiskLibCreateMonoFlatCreateParam(
      job->name.c_str(), custom.permHintFile, p->u.monoFlat.allocateType, job->objParams, true,
      job->clone, job->capacity, 0, &custom.u.custom.extentParams[0]);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to get mono flat params: %s\n", fn,
                        DiskLib_Err2String(err));
      // Nothing has been written yet; the record is released here because RunCustom, which
      // normally does that, is not reached.
      FreeCustom(&custom);
      return err;
   }
   // Remembered for PostCreate, which writes the matching key into the finished disk. Allocation
   // type 1 is the one that counts as thin in this file.
   job->thinProvisioned = p->u.monoFlat.allocateType == 1;
   return RunCustom(job, &custom);
}

DiskLibError CreateSplitSparse(CreateJob *job)
{
   static const char fn[] = "DiskLibCreateSplitSparse";
   const DiskLibCreateParam *p = job->param;
   // A shallow copy with the job's values put in: the full name, the object parameters in force
   // and the capacity. The copy lets the builder see them without a change to the caller's record.
   // It owns nothing and is not freed; the name is merely lent from the job.
   DiskLibCreateParam named = *p;
   named.fileName = const_cast<char *>(job->name.c_str());
   named.objParams = job->objParams;
   named.u.sparse.capacity = job->capacity;
   DiskLibCreateParam custom;
   DiskLibError err = DiskLibCreateSplitSparseCreateParam(&named, job->encodingSpecified,
                                                          job->encoding, &custom);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to get split sparse params: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   // The flags and crypto parameters are set from the caller's record here, whatever the builder
   // left in those fields. The crypto pointer is lent, and FreeCustom clears it before it releases
   // the record.
   custom.createFlags = p->createFlags;
   custom.cryptoParams = p->cryptoParams;
   // A hint file that the builder has set already is kept, so its string is neither replaced nor
   // leaked.
   if (p->permHintFile != nullptr && custom.permHintFile == nullptr) {
      custom.permHintFile = Util_SafeStrdup(p->permHintFile);
   }
   return RunCustom(job, &custom);
}

// Cuts the disk into numbered flat extents of equal length, the last one shorter when the size
// does not divide evenly, with a descriptor file beside them. The caller may give the split size;
// 0 asks the library for the largest one that the place of the disk allows.
DiskLibError CreateSplitFlat(CreateJob *job)
{
   static const char fn[] = "DiskLibCreateSplitFlat";
   const DiskLibCreateParam *p = job->param;
   uint64_t split = p->u.splitFlat.splitSize;
   if (split == 0) {
      DiskLibError err = DiskLibMaxSplitExtentSize(job->name.c_str(), job->capacity, &split);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to get split extent size: %s\n", fn,
                           DiskLib_Err2String(err));
         return err;
      }
   }
   // Rounds up so that the rest gets an extent. A capacity of 10000000 sectors with a split of
   // 4192256 gives 3 extents: two of 4192256 sectors and one of 1615488.
   uint64_t n = (job->capacity + split - 1) / split;
   // A capacity of 0 would give no extents, and more than 65535 are refused. The test comes before
   // the record is built, so there is nothing to release, and it makes the casts of n and i to 32
   // bits lossless.
   if (n == 0 || n > 0xffffu) {
      return DISKLIBERR_INVAL;
   }
   DiskLibCreateParam custom;
   NewCustom(&custom, p, job->name.c_str(), DISKLIB_CREATETYPE_2GB_FLAT, (int32_t)n,
             job->encodingSpecified, job->encoding);
   uint64_t remaining = job->capacity;
   for (uint64_t i = 0; i < n; i++) {
      char *extName = DiskLibNumberedExtentName(job->name.c_str(), (int32_t)i, "f");
      // The last pass takes what is left. The lengths add up to the capacity, because n was
      // rounded up from the same two numbers.
      uint64_t len = remaining < split ? remaining : split;
      DiskLibError err = DiskLibCreateMonoFlatCreateParam(
         extName, custom.permHintFile, p->u.splitFlat.preallocate ? 5 : 1, job->objParams, true,
         job->clone, len, 0, &custom.u.custom.extentParams[i]);
      if (DISKLIB_FAILED(err)) {
         // The name has not been moved into the record yet, so FreeCustom would not reach it. The
         // extents built in earlier passes are released with the record.
         free(extName);
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to get split flat params: %s\n", fn,
                           DiskLib_Err2String(err));
         FreeCustom(&custom);
         return err;
      }
      /* The builder names a mono-flat extent; this one takes its number. */
      free(custom.u.custom.extentParams[i].fileName);
      custom.u.custom.extentParams[i].fileName = extName;
      remaining -= len;
   }
   return RunCustom(job, &custom);
}

// Builds a disk whose extents carry their own headers, without a descriptor file. A new root disk
// has round set and is fitted to a whole geometry; a child is made with round false, since its
// size has to stay that of its parent.
DiskLibError CreateLegacySparse(CreateJob *job, bool round)
{
   static const char fn[] = "DiskLibCreateLegacySparse";
   const DiskLibCreateParam *p = job->param;
   // The header below has a word for these two adapter types alone, "ide" for 1 and "scsi" for 2,
   // so the others are refused before anything is built.
   if (p->adapterType != 1 && p->adapterType != 2) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Invalid adapter type '%d'\n", fn,
                        (int)p->adapterType);
      return DISKLIBERR_INVAL;
   }
   // The largest sizes in sectors: 0x10000000 is 128 GiB for type 1 and 0x20000000 is 256 GiB for
   // type 2. Such sizes also fit the 32-bit fields of the legacy header filled in below.
   uint64_t limit = p->adapterType == 1 ? 0x10000000ull : 0x20000000ull;
   uint64_t capacity = job->capacity;
   if (capacity > limit) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Too big a disk for legacy use (%lu)\n", fn,
                        (unsigned long)capacity);
      return DISKLIBERR_INVAL;
   }
   DiskGeometry geo = {};
   if (round) {
      uint32_t usable = 0;
      // Gives the size that the geometry can address together with the geometry itself. Both go
      // into the headers, so they have to come from the same call. A usable size of 0 means the
      // disk cannot hold even that and is refused.
      if (!DiskGeo_FromCapacityRounded(p->adapterType, capacity, &usable, &geo) || usable == 0) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Disk is too small\n", fn);
         return DISKLIBERR_INVAL;
      }
      capacity = usable;
   }
   // Rounds up. A child of 8388608 sectors (4 GiB) takes 3 extents: two of 4192256 sectors and a
   // last one of 4096, because an extent stops 1 MiB short of 2 GiB.
   uint64_t n = (capacity + kLegacyExtentSectors - 1) / kLegacyExtentSectors;
   DiskLibCreateParam custom;
   NewCustom(&custom, p, nullptr, DISKLIB_CREATETYPE_LEGACY_SPARSE, (int32_t)n,
             job->encodingSpecified, job->encoding);
   uint64_t remaining = capacity;
   for (uint64_t i = 0; i < n; i++) {
      ExtentCreateParam *e = &custom.u.custom.extentParams[i];
      e->fileName = DiskLibLegacyExtentName(job->name.c_str(), (int32_t)i);
      e->access = EXTENT_CREATE_ACCESS_RW;
      e->permHintFile = custom.permHintFile;
      e->length = remaining < kLegacyExtentSectors ? remaining : kLegacyExtentSectors;
      remaining -= e->length;
      e->createBackingObject = true;
      e->extentType = EXTENT_TYPE_SPARSE;
      e->objParams = CopyObjParams(job->objParams);
      e->grainSize = 128;
      e->sparseLayout = EXTENT_SPARSE_LAYOUT_LEGACY;
      e->dynamicAllocGT = p->u.legacySparse.dynamicAllocGT;
      // Each extent gets a header of its own, zeroed first and released along with the extent
      // record. For a child the three geometry fields are not set and stay 0.
      ExtentLegacySparseParams *h =
         static_cast<ExtentLegacySparseParams *>(Util_SafeCalloc(1, sizeof *h));
      h->isRoot = round;
      Str_Strcpy(h->driveType, p->adapterType == 1 ? "ide" : "scsi", sizeof h->driveType);
      // Numbered from 0 here, while the file names count from 1: the extent with diskNum 1 is the
      // file ending in "-02". Together with numDisks it tells one extent's place in the whole.
      h->diskNum = (int32_t)i;
      h->numDisks = (int32_t)n;
      h->totalCapacity = (int32_t)capacity;
      if (round) {
         h->totalCylinders = (int32_t)geo.cylinders;
         h->totalHeads = (int32_t)geo.heads;
         h->totalSectors = (int32_t)geo.sectors;
      }
      e->legacyHeader = h;
   }
   // The rounded size replaces the one asked for, so that the geometry PostCreate works out fits
   // the disk that was really made.
   job->capacity = capacity;
   return RunCustom(job, &custom);
}

// Describes a whole host device as a disk: a descriptor file with one flat extent that names the
// device. Size and geometry come from the device's facts; a capacity given by the caller is not
// used.
DiskLibError CreateFullDevice(CreateJob *job)
{
   static const char fn[] = "DiskLibCreateFullDevice";
   const DiskLibCreateParam *p = job->param;
   const char *device = p->u.fullDevice.deviceName;
   if (device == nullptr) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: No full device name given.\n", fn);
      return DISKLIBERR_INVAL;
   }
   HostBlkFacts facts = {};
   ObjLibError oerr = HostBlk_GetFacts(device, &facts);
   if (oerr != OBJLIB_SUCCESS) {
      DiskLibError err = DiskLib_MakeErrorFromObjLib(oerr);
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to get device facts: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   // A difference between device and adapter is logged, and the create goes on. Adapter type 5 is
   // not compared.
   if (p->adapterType != 5 && facts.isIDE != (p->adapterType == 1)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING,
                        "%s: Mismatched adapter type (adapter=%s, device=%s)\n", fn,
                        p->adapterType == 1 ? "IDE" : "SCSI", facts.isIDE ? "IDE" : "SCSI");
   }
   DiskLibCreateParam custom;
   NewCustom(&custom, p, job->name.c_str(), DISKLIB_CREATETYPE_FULL_DEVICE, 1,
             job->encodingSpecified, job->encoding);
   ExtentCreateParam *e = &custom.u.custom.extentParams[0];
   e->fileName = Util_SafeStrdup(device);
   e->access = EXTENT_CREATE_ACCESS_RW;
   e->permHintFile = custom.permHintFile;
   // Whole 512-byte sectors, with a rest of bytes dropped: 1048577 bytes give 2048 sectors.
   e->length = facts.capacityBytes / 512;
   // The device exists already and must not be made. This also keeps its name out of the list that
   // a failed create deletes.
   e->createBackingObject = false;
   e->extentType = EXTENT_TYPE_FLAT;
   e->objParams = CopyObjParams(job->objParams);
   e->allocateType = 1;
   job->capacity = e->length;
   // PostCreate leaves these values alone for the two device kinds, so they must be set here
   // before it runs.
   job->physGeo = {facts.physGeo.cylinders, facts.physGeo.heads, facts.physGeo.sectors};
   job->biosGeo = {facts.biosGeo.cylinders, facts.biosGeo.heads, facts.biosGeo.sectors};
   job->haveBiosGeo = true;
   return RunCustom(job, &custom);
}

/* A stretch of a partitioned device's new disk. */
ExtentCreateParam *NextExtent(std::vector<ExtentCreateParam> *out, const CreateJob *job,
                              uint32_t type, uint64_t length)
{
   out->push_back(ExtentCreateParam{});
   // The pointer holds until the next extent is added, since a growing vector may move its
   // records. Callers finish one extent before they ask for another.
   ExtentCreateParam *e = &out->back();
   e->extentType = (int32_t)type;
   e->length = length;
   e->access = EXTENT_CREATE_ACCESS_RW;
   e->createBackingObject = false;
   e->allocateType = 1;
   e->clone = job->clone;
   /* Every file here exists already and holds data: nothing is zeroed. */
   e->skipZeroing = true;
   e->objParams = CopyObjParams(job->objParams);
   // A zero stretch has no file behind it, and the callers set no name for it. The fixed text is
   // an allocated copy because the clean-up of a failed create frees the name of every extent
   // alike.
   if (type == EXTENT_TYPE_ZERO) {
      e->fileName = Util_SafeStrdup("*!?\\/@#$");
   }
   return e;
}

/* An area of partition-table data: where it lies on the device (512-byte
 * sectors), its bytes, and where it is kept in the shadow file. */
struct TableArea {
   uint64_t start;
   uint64_t sectors;
   // Points into the working buffers of CreatePartitionedDevice and is not owned. Changes made to
   // a buffer after the area was set up, such as hiding a partition, are therefore part of what
   // WriteShadow writes.
   const uint8_t *bytes;
   size_t length;
   // In 512-byte sectors like start, while length counts bytes. WriteShadow multiplies it by 512
   // and the extent records take it as it is.
   uint64_t fileOffset;
};

/* Writes the table areas one after the other into a new shadow file. */
DiskLibError WriteShadow(const std::string &path, const char *hint,
                         const std::vector<TableArea> &areas)
{
   static const char fn[] = "DiskLibCreatePartitionedDevice";
   // The file is made first, with the hint file passed along. A failure here returns without the
   // unlink further down, so a file that was not made by this call is left alone.
   ObjLibError oerr = DiskLib_CreateObjPosixClone(path.c_str(), hint, false);
   if (oerr != OBJLIB_SUCCESS) {
      DiskLibError err = DiskLib_MakeErrorFromObjLib(oerr);
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to open backing file '%s': %s.\n", fn,
                        path.c_str(), DiskLib_Err2String(err));
      return err;
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Opened without O_CREAT: the file has to be the one just made.
   int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
   if (fd < 0) {
      err = DiskLib_MakeErrorFromErrno(errno);
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to open backing file '%s': %s.\n", fn,
                        path.c_str(), DiskLib_Err2String(err));
   }
   for (size_t i = 0; fd >= 0 && DISKLIB_SUCCEEDED(err) && i < areas.size(); i++) {
      const TableArea &t = areas[i];
      size_t done = 0;
      // pwrite may store less than it was asked to, so the loop goes on from where it stopped. An
      // interrupted call is repeated, and a call that writes nothing counts as a full disk, which
      // keeps the loop from turning forever. An area at file offset 3 starts at byte 1536.
      while (done < t.length) {
         ssize_t n = pwrite(fd, t.bytes + done, t.length - done,
                            (off_t)(t.fileOffset * 512 + done));
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n <= 0) {
            err = DiskLib_MakeErrorFromErrno(n < 0 ? errno : ENOSPC);
            DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to write partition table: %s\n",
                              fn, DiskLib_Err2String(err));
            break;
         }
         done += (size_t)n;
      }
   }
   // The result of close counts, as a file system may report a failed write no earlier than that.
   // The file is closed after a write error too, and the first error is the one returned.
   if (fd >= 0 && close(fd) != 0 && DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_MakeErrorFromErrno(errno);
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Error while closing %s: %s\n", fn,
                        path.c_str(), DiskLib_Err2String(err));
   }
   if (DISKLIB_FAILED(err)) {
      // A shadow with part of the tables is of no use, and the file was made by this call, so it
      // can be removed by name.
      unlink(path.c_str());
   }
   return err;
}

/*
 * Selected partitions of a host device as a disk: shown partitions map the
 * device, hidden ones and the gaps between them read as zeros, and the
 * partition tables come from a shadow file holding the device's table with
 * the hidden partitions marked hidden, so the guest never reaches them.
 */
DiskLibError CreatePartitionedDevice(CreateJob *job)
{
   static const char fn[] = "DiskLibCreatePartitionedDevice";
   const DiskLibCreateParam *p = job->param;
   const DiskLibDevicePartitions *desc =
      static_cast<const DiskLibDevicePartitions *>(p->u.partitioned.partitions);
   if (desc == nullptr || desc->devicePath == nullptr || desc->tables == nullptr) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: No partitioned device description given.\n",
                        fn);
      return DISKLIBERR_INVAL;
   }
   const PartitionList *tables = desc->tables;
   // A description without a sector size is read as one of 512 bytes. ss is the device's unit;
   // positions in the new disk are counted in 512-byte sectors.
   uint32_t ss = tables->sectorSize != 0 ? tables->sectorSize : 512;
   uint64_t size = desc->facts.capacityBytes / 512;
   std::string device = desc->devicePath;

   /* The table is changed in a copy: the description stays the caller's. */
   PartitionList copy = *tables;
   std::vector<PartitionGroup> groups(tables->groups, tables->groups + tables->numGroups);
   std::vector<std::vector<uint8_t>> buffers;
   // Every group gets its own bytes, so hiding a partition changes the copy alone. The pointers
   // kept in the groups stay valid while buffers grows: moving a vector hands over its storage and
   // does not shift it.
   for (PartitionGroup &g : groups) {
      buffers.emplace_back(g.bytes, g.bytes + (size_t)PARTITION_GROUP_SECTORS * ss);
      g.bytes = buffers.back().data();
   }
   copy.groups = groups.data();
   // The copy carries groups alone. The partitions to hide are passed one by one from the
   // description's entries, so the caller's list is not reachable through the copy.
   copy.partitions = nullptr;

   std::vector<TableArea> areas;
   uint64_t fileOffset = 0;
   for (const PartitionGroup &g : groups) {
      TableArea t;
      // Converts from device sectors to 512-byte sectors. With 4096-byte sectors a group at sector
      // 1 of 2 sectors starts at 8, has 8192 bytes and takes 16 sectors in the shadow file.
      t.start = g.firstSector * ss / 512;
      t.length = (size_t)g.numSectors * ss;
      t.sectors = (t.length + 511) / 512;
      t.bytes = g.bytes;
      t.fileOffset = fileOffset;
      // The areas lie in the file back to back in the order of the groups, which need not be their
      // order on the device; fileOffset ties the two together.
      fileOffset += t.sectors;
      areas.push_back(t);
   }
   // The sorted view points into areas, which must not grow from here on. The areas themselves
   // keep the order in which they were given their places in the file.
   std::vector<const TableArea *> byStart;
   for (const TableArea &t : areas) {
      byStart.push_back(&t);
   }
   std::stable_sort(byStart.begin(), byStart.end(),
                    [](const TableArea *a, const TableArea *b) { return a->start < b->start; });

   for (uint32_t i = 0; i < desc->count; i++) {
      const DiskLibDevicePartition &e = desc->entries[i];
      uint64_t floor = i > 0 ? desc->entries[i - 1].start + desc->entries[i - 1].size : 0;
      // The entries must be non-empty, sorted, free of overlap and inside the device, since the
      // loop below walks them once from front to back. The end is tested as size - e.start, after
      // e.start is known not to exceed size, so no sum can overflow: on 1000 sectors an entry at
      // 900 with size 200 fails because 200 is more than 100.
      if (e.size == 0 || e.start < floor || e.start > size || e.size > size - e.start) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Invalid partition layout.\n", fn);
         return DISKLIBERR_INVALIDPARTITIONTABLE;
      }
   }

   char *ptName = DiskLibSuffixExtentName(job->name.c_str(), "pt");
   std::string pt = ptName;
   free(ptName);
   std::vector<ExtentCreateParam> extents;
   // v is the first sector not mapped yet, next and nextArea the first partition and table area
   // not used. Take 1000 sectors, a table of 1 sector at 0, a shown partition at 100 with 400
   // sectors and a hidden one at 600 with 400. The passes give 1 sector of table, 99 read-only
   // from the device, 400 of partition, 100 of zeros and 400 of zeros, 1000 in total.
   uint64_t v = 0;
   uint32_t next = 0;
   size_t nextArea = 0;
   DiskLibError err = DISKLIBERR_SUCCESS;
   while (v < size && DISKLIB_SUCCEEDED(err)) {
      /* Areas that lie inside what is mapped already stay in the file only. */
      while (nextArea < byStart.size() && byStart[nextArea]->start < v) {
         nextArea++;
      }
      // When partitions or areas have run out, the end of the disk stands in for the next start.
      // The stretch behind the last one is then filled like the gaps between them.
      uint64_t partStart = next < desc->count ? desc->entries[next].start : size;
      uint64_t tableStart = nextArea < byStart.size() ? byStart[nextArea]->start : size;
      uint64_t x = std::min(std::min(partStart, tableStart), size);
      if (v < x) {
         // The stretch before the first partition may hold data that is needed to start from the
         // device, so it is shown read-only unless the caller hides it. Once a partition has been
         // passed, gaps read as zeros.
         if (next == 0 && !p->u.partitioned.hideLeadingArea) {
            ExtentCreateParam *e = NextExtent(&extents, job, EXTENT_TYPE_FLAT, x - v);
            e->fileName = Util_SafeStrdup(device.c_str());
            e->access = EXTENT_CREATE_ACCESS_RDONLY;
            e->backingFileOffset = v;
         } else {
            NextExtent(&extents, job, EXTENT_TYPE_ZERO, x - v);
         }
         v = x;
      } else if (next < desc->count && partStart == v) {
         const DiskLibDevicePartition &part = desc->entries[next++];
         // A shown partition maps the device at the same position it has in the new disk and keeps
         // the read-write access set by NextExtent.
         if (part.accessible) {
            ExtentCreateParam *e = NextExtent(&extents, job, EXTENT_TYPE_FLAT, part.size);
            e->fileName = Util_SafeStrdup(device.c_str());
            e->backingFileOffset = part.start;
         } else {
            NextExtent(&extents, job, EXTENT_TYPE_ZERO, part.size);
            // Marks the partition in the working copy of the table. It takes effect because the
            // areas point at those bytes and the shadow file is written after the loop has ended.
            if (!Partition_HidePartition(&copy, &part.record, ss)) {
               DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to hide partition\n", fn);
               err = DISKLIBERR_INVALIDPARTITIONTABLE;
            }
         }
         v += part.size;
      } else {
         // Reached when no partition starts at v, so x came from a table area and nextArea is in
         // range. A partition that starts at the same sector as an area is taken first, and the
         // area is then skipped as mapped.
         const TableArea *t = byStart[nextArea++];
         // The area is cut where the next partition or the end of the disk comes first: 34 sectors
         // of table at 0 with a partition at 32 map 32 sectors. The shadow file still holds the
         // full area.
         uint64_t len = std::min(std::min(t->sectors, partStart - v), size - v);
         ExtentCreateParam *e = NextExtent(&extents, job, EXTENT_TYPE_FLAT, len);
         e->fileName = Util_SafeStrdup(pt.c_str());
         e->backingFileOffset = t->fileOffset;
         v += len;
      }
   }
   // Happens for a device that reports no whole sector: the loop did not run, and a disk without
   // extents cannot be made.
   if (DISKLIB_SUCCEEDED(err) && extents.empty()) {
      err = DISKLIBERR_INVAL;
   }
   if (DISKLIB_SUCCEEDED(err) && p->adapterType != 5 &&
       desc->facts.isIDE != (p->adapterType == 1)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING,
                        "%s: Mismatched adapter type (adapter=%s, device=%s)\n", fn,
                        p->adapterType == 1 ? "IDE" : "SCSI", desc->facts.isIDE ? "IDE" : "SCSI");
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // Written after every hidden partition has been marked and before the disk is made, whose
      // extents name this file.
      err = WriteShadow(pt, p->permHintFile, areas);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to create shadow partition: %s\n",
                           fn, DiskLib_Err2String(err));
      }
   }
   if (DISKLIB_FAILED(err)) {
      // The extent records still belong to this function here, so their names and object
      // parameters are released by hand. On the good path they pass to the custom record.
      for (ExtentCreateParam &e : extents) {
         free(e.fileName);
         ObjLib_FreeExtParams(&e.objParams);
      }
      return err;
   }
   DiskLibCreateParam custom;
   NewCustom(&custom, p, job->name.c_str(), DISKLIB_CREATETYPE_PARTITIONED_DEVICE,
             (int32_t)extents.size(), job->encodingSpecified, job->encoding);
   // A plain copy of each record moves its strings and object parameters to the custom record,
   // which RunCustom releases. The vector goes away without freeing them, so they must not be
   // released here again.
   for (size_t i = 0; i < extents.size(); i++) {
      extents[i].permHintFile = custom.permHintFile;
      custom.u.custom.extentParams[i] = extents[i];
   }
   job->capacity = size;
   job->physGeo = {desc->facts.physGeo.cylinders, desc->facts.physGeo.heads,
                   desc->facts.physGeo.sectors};
   job->biosGeo = {desc->facts.biosGeo.cylinders, desc->facts.biosGeo.heads,
                   desc->facts.biosGeo.sectors};
   job->haveBiosGeo = true;
   err = RunCustom(job, &custom);
   if (DISKLIB_FAILED(err)) {
      // The shadow file is not among the names RememberFiles collects, as its extents do not
      // create their backing object. It has to be removed here after a failure.
      unlink(pt.c_str());
   } else {
      // Added after the create, because RunLinkCreate rebuilds the list from scratch. From here on
      // a failure in the post-processing deletes the shadow file with the rest.
      job->madeFiles.push_back(pt);
   }
   return err;
}

/* The DUNFS kinds; files of them exist only on the storage this host has
 * not, so the link layer refuses all but the plain-file records. */
DiskLibError CreateDunfs(CreateJob *job, DiskLibCreateType type)
{
   static const char fn[] = "DiskLibCreateDUNFS";
   const DiskLibCreateParam *p = job->param;
   // These three kinds are described by a device path. Their parameters lie in u.rdm, so the DUNFS
   // allocation type and granularity, which share that storage, must not be read for them.
   bool raw = type == DISKLIB_CREATETYPE_DUNFS_RDM || type == DISKLIB_CREATETYPE_DUNFS_PASSTHRU_RDM ||
              type == DISKLIB_CREATETYPE_DUNFS_RAW;
   if (DiskLib_CreateTypeIsLegacy(type)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Creation of legacy disks is not supported.\n",
                        fn);
      return DISKLIBERR_NOTSUPPORTED;
   }
   if (raw && p->cryptoParams != nullptr && p->cryptoParams->encrypt) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING,
                        "%s: Encrypted disks are incompatible with create type %s.\n", fn,
                        TypeName(type));
      return DISKLIBERR_INVAL;
   }
   int32_t alloc = raw ? 0 : p->u.dunfs.allocateType;
   uint32_t cow = raw ? 0 : p->u.dunfs.cowGranularity;
   // An allocation type of 0 means that none was given. The two sparse kinds are left out, since
   // no allocation type is recorded for them further down.
   if (!raw && alloc == 0 &&
       (type == DISKLIB_CREATETYPE_DUNFS || type == DISKLIB_CREATETYPE_KOVAS_SPARSE)) {
      if (type == DISKLIB_CREATETYPE_DUNFS) {
         DISKLIB_CREATELOG(DISKLIB_LOG_INFO,
                           "%s: No allocation type given; assuming zeroedthick.\n", fn);
      } else {
         DISKLIB_CREATELOG(DISKLIB_LOG_INFO, "%s: No allocation given: assuming zeroedthick.\n",
                           fn);
      }
      alloc = 3;
   }
   if (raw) {
      alloc = 3;
      DISKLIB_CREATELOG(DISKLIB_LOG_INFO,
                        "%s: No allocation type given; assuming zeroedthick.\n", fn);
   }
   DiskLibCreateParam custom;
   NewCustom(&custom, p, job->name.c_str(), type, 1, job->encodingSpecified, job->encoding);
   ExtentCreateParam *e = &custom.u.custom.extentParams[0];
   // The word the extent's file name is built with. It stays null for the one kind that uses the
   // device path itself as the name.
   const char *word = nullptr;
   switch (type) {
   case DISKLIB_CREATETYPE_DUNFS:
      e->extentType = EXTENT_TYPE_DUNFS;
      word = "flat";
      break;
   case DISKLIB_CREATETYPE_DUNFS_SPARSE:
      e->extentType = EXTENT_TYPE_DUNFSSPARSE;
      word = "delta";
      e->grainSize = cow;
      break;
   case DISKLIB_CREATETYPE_SESPARSE:
      e->extentType = EXTENT_TYPE_SESPARSE;
      word = "sesparse";
      e->grainSize = cow;
      break;
   case DISKLIB_CREATETYPE_KOVAS_SPARSE:
      e->extentType = EXTENT_TYPE_KOVASSPARSE;
      word = "kovassparse";
      break;
   case DISKLIB_CREATETYPE_DUNFS_RDM:
   case DISKLIB_CREATETYPE_DUNFS_PASSTHRU_RDM:
      e->extentType = EXTENT_TYPE_DUNFSRDM;
      word = type == DISKLIB_CREATETYPE_DUNFS_RDM ? "rdm" : "rdmp";
      break;
   // Just DISKLIB_CREATETYPE_DUNFS_RAW arrives here: the callers send no other kind that lacks a
   // case above.
   default:
      e->extentType = EXTENT_TYPE_DUNFSRAW;
      break;
   }
   e->fileName = word != nullptr ? DiskLibSuffixExtentName(job->name.c_str(), word)
                 : p->u.rdm.devicePath != nullptr ? Util_SafeStrdup(p->u.rdm.devicePath)
                                                   : nullptr;
   e->access = EXTENT_CREATE_ACCESS_RW;
   e->permHintFile = custom.permHintFile;
   e->length = job->capacity;
   e->createBackingObject = true;
   e->objParams = CopyObjParams(job->objParams);
   // The two copy-on-write kinds have their granularity in grainSize already, set in the switch,
   // so both of these fields stay 0 for them.
   if (type != DISKLIB_CREATETYPE_DUNFS_SPARSE && type != DISKLIB_CREATETYPE_SESPARSE) {
      e->dunfsAllocType = alloc;
      e->cowGranularity = (int32_t)cow;
   }
   if (raw) {
      e->devicePath = p->u.rdm.devicePath;
   }
   // Tests the type in force after the defaults: a DUNFS disk for which no allocation type was
   // given has 3 by now and is not marked thin.
   job->thinProvisioned = type == DISKLIB_CREATETYPE_DUNFS && alloc == 1;
   return RunCustom(job, &custom);
}

/* The size of a raw device, asked with the caller's own rights. */
DiskLibError DeviceCapacity(const char *path, DiskLibCreateType type, uint64_t *capacity)
{
   if (path == nullptr) {
      return DISKLIBERR_INVAL;
   }
   HostBlkFacts facts = {};
   ObjLibError oerr = HostBlk_GetFacts(path, &facts);
   if (oerr != OBJLIB_SUCCESS) {
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   *capacity = facts.capacityBytes / 512;
   // A pass-through device may report less than one sector, which the division above turns into 0.
   // It gets 8192 sectors (4 MiB) instead.
   if (type == DISKLIB_CREATETYPE_DUNFS_PASSTHRU_RDM && facts.capacityBytes < 512) {
      *capacity = 8192;
   }
   return DISKLIBERR_SUCCESS;
}

// Writes one key into the disk's descriptor database and logs a failure with the key's name, so
// callers just pass the error on. They test the error before the next call, which makes the first
// failure stop the chain.
DiskLibError SetKey(DiskHandle h, const char *key, const char *value)
{
   static const char fn[] = "DiskLibPostCreate";
   DiskLibError err = gPostCreateFault != nullptr ? gPostCreateFault(key)
                                                  : (DiskLibError)DISKLIBERR_SUCCESS;
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibDBSet(h, key, value, false, true);
   }
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to set DDB '%s': %s\n", fn, key,
                        DiskLib_Err2String(err));
   }
   return err;
}

// Builds an ID of 32 hex digits: 96 random bits followed by the 32-bit content ID. For 0xfffffffe
// the text ends in "fffffffe", so the long ID agrees with the short one. The caller frees the
// string.
char *GenerateLongContentID(uint32_t cid)
{
   uint32_t words[3];
   if (!RandomBytesPosix(sizeof words, words)) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING), "%s: Random_Crypto() failed\n",
                "DiskLibGenerateLongContentID");
      for (uint32_t &w : words) {
         // When the random source fails, the create goes on with words made from the processor's
         // cycle counter, its upper half folded into the lower. The counter is read anew for each
         // word.
         uint64_t tsc = __builtin_ia32_rdtsc();
         w = (uint32_t)(tsc ^ (tsc >> 32));
      }
   }
   return Str_SafeAsprintf(nullptr, "%08x%08x%08x%08x", words[0], words[1], words[2], cid);
}

// Opens the finished disk once and gives it its identity: content IDs, UUID, geometry, sector
// sizes, adapter and hardware version. The first failure skips the steps after it, yet the handle
// is closed on each path past the open. On failure the caller deletes the files, so a disk with
// half of its keys does not stay behind.
DiskLibError PostCreate(CreateJob *job, DiskLibCreateType type)
{
   static const char fn[] = "DiskLibPostCreate";
   const DiskLibCreateParam *p = job->param;
   if (type != DISKLIB_CREATETYPE_FULL_DEVICE && type != DISKLIB_CREATETYPE_PARTITIONED_DEVICE) {
      DiskGeometry g = {};
      DiskGeo_FromCapacity(p->adapterType, job->capacity, false, &g);
      job->physGeo = {g.cylinders, g.heads, g.sectors};
      // A geometry given by the caller replaces the computed one as a whole; its sector count is
      // what tells that one was given.
      if (p->geoSectors != 0) {
         job->physGeo = {p->geoCylinders, p->geoHeads, p->geoSectors};
      }
   }
   DiskHandle h = nullptr;
   // An encrypted disk needs the ring it was just sealed with to open again.
   KeySafeUserRing *ring = p->cryptoParams != nullptr ? p->cryptoParams->keyRing : nullptr;
   DiskLibError err = DiskLib_Open(job->name.c_str(), kPostCreateOpenFlags, ring, &h);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to open disk: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   DiskLibInfo *info = nullptr;
   err = DiskLibGetInfo(h, &info, false, true, nullptr);
   if (DISKLIB_SUCCEEDED(err)) {
      // These changes are made in memory; the DiskLib_SetInfo near the end writes them.
      info->createType = type;
      info->contentId = 0xfffffffeu;
      // All bits set is how the VMDK descriptor says that a disk has no parent.
      info->parentContentId = 0xffffffffu;
      char *longId = GenerateLongContentID(0xfffffffeu);
      err = SetKey(h, "longContentID", longId);
      free(longId);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      char *uuid = DiskLib_GenerateUUID();
      err = SetKey(h, "uuid", uuid);
      free(uuid);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = gPostCreateFault != nullptr ? gPostCreateFault("geometry")
                                        : (DiskLibError)DISKLIBERR_SUCCESS;
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLib_SetGeometry(h, &job->physGeo, false, false, true);
      }
      if (DISKLIB_FAILED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to physical geometry: %s\n", fn,
                           DiskLib_Err2String(err));
      }
   }
   if (DISKLIB_SUCCEEDED(err) && job->haveBiosGeo) {
      err = DiskLib_SetGeometry(h, &job->biosGeo, true, false, true);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to set BIOS geometry: %s\n", fn,
                           DiskLib_Err2String(err));
      }
   }
   uint32_t logical = job->param->logicalSectorSize;
   uint32_t physical = job->param->physicalSectorSize;
   // No key is written for 512, nor for 0, which means that no size was settled.
   if (DISKLIB_SUCCEEDED(err) && logical != 512 && logical != 0) {
      err = SetKey(h, "logicalSectorSize", std::to_string(logical).c_str());
   }
   if (DISKLIB_SUCCEEDED(err) && physical != 512 && physical != 0) {
      err = SetKey(h, "physicalSectorSize", std::to_string(physical).c_str());
   }
   if (DISKLIB_SUCCEEDED(err) && job->thinProvisioned) {
      err = SetKey(h, "thinProvisioned", "1");
   }
   // Adapter type 5 gets no "adapterType" key.
   if (DISKLIB_SUCCEEDED(err) && p->adapterType != 5) {
      char *name = DiskLib_AdapterTypeName(p->adapterType);
      err = SetKey(h, "adapterType", name != nullptr ? name : "");
      free(name);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = SetKey(h, "virtualHWVersion", "14");
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_SetInfo(h, info);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to set info: %s\n", fn,
                           DiskLib_Err2String(err));
      }
   }
   DiskLib_FreeInfo(info);
   // Closing writes the descriptor, so a failure here means that the identity may be missing from
   // the file and the create has failed. An earlier error takes precedence, as it is the cause.
   DiskLibError closeErr = DiskLib_Close(h);
   if (DISKLIB_FAILED(closeErr)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to close: %s\n", fn,
                        DiskLib_Err2String(closeErr));
      if (DISKLIB_SUCCEEDED(err)) {
         err = closeErr;
      }
   }
   return err;
}

/* Deletes by name exactly the files this create made. */
void UnlinkMadeFiles(const CreateJob *job)
{
   for (const std::string &path : job->madeFiles) {
      struct stat st;
      // lstat looks at the name itself, so a symbolic link is skipped and not followed, as are
      // devices and files that are already gone. A file that cannot be deleted is logged and the
      // loop goes on with the others.
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
         continue;
      }
      if (unlink(path.c_str()) != 0) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING,
                           "%s: Failed to unlink after failed post proc: %s.\n",
                           "DiskLibCreateInt",
                           DiskLib_Err2String(DiskLib_MakeErrorFromErrno(errno)));
      }
   }
}

// The list of types RunCreator can pass on. Its last switch sends whatever has no case of its own
// to the DUNFS creator, so a new type needs an entry here and, unless it is of that family, a case
// there as well.
bool HasCreator(DiskLibCreateType t)
{
   switch (t) {
   case DISKLIB_CREATETYPE_CUSTOM:
   case DISKLIB_CREATETYPE_MONOLITHIC_SPARSE:
   case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
   case DISKLIB_CREATETYPE_LEGACY_SPARSE:
   case DISKLIB_CREATETYPE_2GB_SPARSE:
   case DISKLIB_CREATETYPE_2GB_FLAT:
   case DISKLIB_CREATETYPE_FULL_DEVICE:
   case DISKLIB_CREATETYPE_PARTITIONED_DEVICE:
   case DISKLIB_CREATETYPE_DUNFS:
   case DISKLIB_CREATETYPE_DUNFS_SPARSE:
   case DISKLIB_CREATETYPE_DUNFS_RDM:
   case DISKLIB_CREATETYPE_DUNFS_PASSTHRU_RDM:
   case DISKLIB_CREATETYPE_DUNFS_RAW:
   case DISKLIB_CREATETYPE_STREAM_OPTIMIZED:
   case DISKLIB_CREATETYPE_SESPARSE:
   case DISKLIB_CREATETYPE_KOVAS_SPARSE:
      return true;
   default:
      return false;
   }
}

// Refuses the types that cannot be made, settles the capacity, checks it and calls the creator of
// the type. On success the files exist and job->madeFiles names them; on failure the list is empty
// and the creator has left the clean-up behind it.
DiskLibError RunCreator(CreateJob *job, DiskLibCreateType type)
{
   static const char fn[] = "DiskLibCreateInt";
   const DiskLibCreateParam *p = job->param;
   switch (type) {
   case DISKLIB_CREATETYPE_DUNFS_LEGACY:
   case DISKLIB_CREATETYPE_DUNFS_LEGACY_SPARSE:
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING,
                        "%s: Creating legacy disks is no longer supported.\n", fn);
      return DISKLIBERR_NOTSUPPORTED;
   case DISKLIB_CREATETYPE_PLUGIN:
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING,
                        "%s: Creating disks backed by plugins is not supported.\n", fn);
      return DISKLIBERR_INVAL;
   default:
      break;
   }
   if (!HasCreator(type)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Unknown create type.\n", fn);
      return DISKLIBERR_NOTSUPPORTED;
   }
   if (type == DISKLIB_CREATETYPE_DUNFS_RDM || type == DISKLIB_CREATETYPE_DUNFS_PASSTHRU_RDM ||
       type == DISKLIB_CREATETYPE_DUNFS_RAW) {
      // A capacity of 0 asks for the size of the device itself. A size given by the caller is used
      // as it stands.
      if (job->capacity == 0) {
         DiskLibError err = DeviceCapacity(p->u.rdm.devicePath, type, &job->capacity);
         if (DISKLIB_FAILED(err)) {
            return err;
         }
      }
   }
   if (type != DISKLIB_CREATETYPE_FULL_DEVICE && type != DISKLIB_CREATETYPE_PARTITIONED_DEVICE) {
      DiskGeometry g;
      // Called for its verdict on the size; the geometry itself is thrown away, as PostCreate
      // works it out again from the final capacity. The two device kinds are left out because
      // their size is not known before their creator has run.
      if (!DiskGeo_FromCapacity(p->adapterType, job->capacity, false, &g)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING,
                           "%s: Invalid disk size of %lu sectors specified\n", fn,
                           (unsigned long)job->capacity);
         return DISKLIBERR_INVAL;
      }
   }
   switch (type) {
   case DISKLIB_CREATETYPE_CUSTOM: {
      DiskLibCreateParam *custom = job->param;
      // A custom record is already in the form the link layer takes, so it is used directly and
      // not through NewCustom. The four fields changed for the call are put back from this copy
      // afterwards, and the extent records stay the caller's and are not freed.
      DiskLibCustomCreateParam saved = custom->u.custom;
      custom->u.custom.createType = DISKLIB_CREATETYPE_CUSTOM;
      custom->u.custom.encodingSpecified = job->encodingSpecified;
      custom->u.custom.encoding = job->encoding;
      custom->u.custom.descriptorRewritten = true;
      RememberFiles(job, custom);
      DiskLibError err = DiskLibCreateCustom(custom, job->progress, job->progressData);
      custom->u.custom.createType = saved.createType;
      custom->u.custom.encodingSpecified = saved.encodingSpecified;
      custom->u.custom.encoding = saved.encoding;
      custom->u.custom.descriptorRewritten = saved.descriptorRewritten;
      if (DISKLIB_FAILED(err)) {
         job->madeFiles.clear();
      }
      return err;
   }
   case DISKLIB_CREATETYPE_MONOLITHIC_SPARSE:
      return CreateMonoSparse(job, type, false);
   case DISKLIB_CREATETYPE_STREAM_OPTIMIZED:
      return CreateMonoSparse(job, type, true);
   case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
      return CreateMonoFlat(job);
   case DISKLIB_CREATETYPE_LEGACY_SPARSE:
      return CreateLegacySparse(job, true);
   case DISKLIB_CREATETYPE_2GB_SPARSE:
      return CreateSplitSparse(job);
   case DISKLIB_CREATETYPE_2GB_FLAT:
      return CreateSplitFlat(job);
   case DISKLIB_CREATETYPE_FULL_DEVICE:
      return CreateFullDevice(job);
   case DISKLIB_CREATETYPE_PARTITIONED_DEVICE:
      return CreatePartitionedDevice(job);
   default:
      // HasCreator has let just the DUNFS family come this far, so no unknown type can land here.
      return CreateDunfs(job, type);
   }
}

}  // namespace

extern "C" {

/* Gives the caller's crypto parameters back as they came: the cipher, and
 * no data key list when it had none. */
struct CryptoUndo {
   // Null means that Take was not called, and the destructor then changes nothing.
   DiskLibCryptoParam *param = nullptr;
   const CryptoCipher *cipher = nullptr;
   // Tells a data key list made here, which has to be freed, from one the caller brought, which
   // must stay with its contents.
   bool madeList = false;
   bool encrypt = false;
   CryptoUndo() = default;
   CryptoUndo(const CryptoUndo &) = delete;
   CryptoUndo &operator=(const CryptoUndo &) = delete;
   // Must be called before the cipher or the encrypt flag is changed, as it records what they are
   // at that moment. The pointer is kept, so the parameters have to outlive this object.
   void Take(DiskLibCryptoParam *p)
   {
      param = p;
      cipher = p->cipher;
      encrypt = p->encrypt;
      if (p->dataKeys == nullptr) {
         p->dataKeys = DiskLibDataKeyListNew();
         madeList = true;
      }
   }
   // Runs at the end of the entry function's scope. The list therefore lasts through the creator
   // and the post-processing, and early returns restore the caller's parameters too.
   ~CryptoUndo()
   {
      if (param == nullptr) {
         return;
      }
      param->cipher = cipher;
      param->encrypt = encrypt;
      if (madeList) {
         // Freed and cleared together, so that the caller's record does not keep a pointer to a
         // list that is gone.
         DiskLibDataKeyListFree(static_cast<DiskLibDataKeyList *>(param->dataKeys));
         param->dataKeys = nullptr;
      }
   }
};

/* Step 5 of a create: a ring that holds keys, its locators followed, a
 * cipher and a data key list for this call. */
DiskLibError CreateCrypto(DiskLibCryptoParam *cp, CryptoUndo *undo)
{
   static const char fn[] = "DiskLibCreateInt";
   if (cp == nullptr || !cp->encrypt) {
      return DISKLIBERR_SUCCESS;
   }
   KeySafeUserRing *ring = cp->keyRing;
   if (ring == nullptr) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: No user ring given.\n", fn);
      return DISKLIBERR_NOKEY;
   }
   // Done before the cipher is chosen and before the ring is tested for being empty, so both see
   // the ring in its final state.
   DiskLibError followed = FollowLocators(ring, fn);
   if (DISKLIB_FAILED(followed)) {
      return followed;
   }
   // Comes ahead of the cipher lookup, which writes into cp. A cipher that was null is null again
   // when the create is over.
   undo->Take(cp);
   if (cp->cipher == nullptr) {
      KeySafeError kerr = KeySafeUserRing_GetAppropriateCipher(ring, &cp->cipher);
      if (kerr != 0) {
         DiskLibError err = DiskLib_MakeError(DISKLIBERR_KEYSAFE, kerr);
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to get appropriate cipher: %s\n",
                           fn, DiskLib_Err2String(err));
         return err;
      }
   }
   if (KeySafeUserRing_IsEmpty(ring)) {
      return DISKLIBERR_NOKEY;
   }
   return DISKLIBERR_SUCCESS;
}

// The create behind DiskLib_Create. Checks and crypto come first, then name, sector sizes and
// object parameters are settled, and then RunCreator makes the files and PostCreate gives them
// their identity. What was filled into the caller's record on the way is taken out again before
// the return. Failures before RunCreator leave no file behind.
DiskLibError DiskLibCreateInt(DiskLibCreateParam *param, bool clone, bool encodingSpecified,
                              int32_t encoding, DiskLibProgressFunc progress,
                              void *progressData)
{
   static const char fn[] = "DiskLibCreateInt";
   uint64_t start = NowUS();
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   // Logged ahead of the checks, so a request that is refused below still shows up in the log.
   DiskLibDumpCreateParam(param, false);
   if (param == nullptr) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Invalid create param.\n", fn);
      return DISKLIBERR_INVAL;
   }
   DiskLibCreateType type = param->createType;
   if (type < 1 || type > 28) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Invalid create type %s\n", fn, TypeName(type));
      return DISKLIBERR_INVAL;
   }
   if (type == DISKLIB_CREATETYPE_LEGACY_PLAIN || type == DISKLIB_CREATETYPE_LEGACY_SAFERAW) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Unsupported create type %s\n", fn,
                        TypeName(type));
      return DISKLIBERR_INVAL;
   }
   if (param->adapterType < 1 || param->adapterType > 5) {
      char *name = DiskLib_AdapterTypeName(param->adapterType);
      if (name != nullptr) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Invalid adapter type %s\n", fn, name);
      } else {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Invalid adapter type %d\n", fn,
                           (int)param->adapterType);
      }
      free(name);
      return DISKLIBERR_INVAL;
   }
   // Declared at function level so that its destructor runs after the creator and the
   // post-processing, and on the early returns as well.
   CryptoUndo crypto;
   DiskLibError cryptoErr = CreateCrypto(param->cryptoParams, &crypto);
   if (DISKLIB_FAILED(cryptoErr)) {
      return cryptoErr;
   }
   DiskLibCreateParamRequest req = {};
   req.flags = DISKLIB_CPGS_GET_CAPACITY | DISKLIB_CPGS_GET_FILENAME;
   DiskLibCreateParamGetOrSet(param, &req);
   // A custom record may lack a descriptor file because its first extent holds the descriptor;
   // that extent's name is then the name of the disk.
   const char *givenName = param->fileName;
   if (type == DISKLIB_CREATETYPE_CUSTOM && givenName == nullptr &&
       param->u.custom.extentParams != nullptr && param->u.custom.numExtents > 0) {
      givenName = param->u.custom.extentParams[0].fileName;
   }
   if (givenName == nullptr) {
      free(req.fileName);
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Invalid create param.\n", fn);
      return DISKLIBERR_INVAL;
   }
   CreateJob job;
   job.param = param;
   job.name = AbsoluteName(givenName);
   job.capacity = req.capacity;
   job.clone = clone;
   job.encodingSpecified = encodingSpecified;
   job.encoding = encoding;
   job.progress = progress;
   job.progressData = progressData;
   free(req.fileName);

   // Asked with the full name, because the answer depends on the storage the disk will lie on. The
   // mask chooses the default sector size and is checked against the final sizes below.
   uint32_t support = 0;
   DiskLibError err = DiskLib_GetStorageSectorSizeSupport(job.name.c_str(), &support);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING,
                        "%s: Failed to get storage sector size support for \"%s\": %s\n", fn,
                        job.name.c_str(), DiskLib_Err2String(err));
      return err;
   }
   // Kept to restore the record at the end, as the defaults are written into the caller's own
   // fields, where the creators read them.
   uint32_t givenLogical = param->logicalSectorSize;
   uint32_t givenPhysical = param->physicalSectorSize;
   const DiskLibDevicePartitions *described =
      type == DISKLIB_CREATETYPE_PARTITIONED_DEVICE
         ? static_cast<const DiskLibDevicePartitions *>(param->u.partitioned.partitions)
         : nullptr;
   if (param->logicalSectorSize == 0 && described != nullptr &&
       described->facts.logicalSectorSize != 0) {
      /* A device's partitions keep the device's own sectors. */
      param->logicalSectorSize = described->facts.logicalSectorSize;
      param->physicalSectorSize = described->facts.physicalSectorSize != 0
                                     ? described->facts.physicalSectorSize
                                     : described->facts.logicalSectorSize;
   } else if (param->logicalSectorSize == 0) {
      // Four types get 512-byte sectors whatever the storage says. For the others bit 0x1 gives
      // 512 and has precedence over bit 0x4, which gives 4096; with neither bit the sizes stay 0
      // and go to the support check like that.
      if (type == 15 || type == 16 || type == 17 || type == 19 || (support & 0x1u) != 0) {
         param->logicalSectorSize = param->physicalSectorSize = 512;
      } else if ((support & 0x4u) != 0) {
         param->logicalSectorSize = param->physicalSectorSize = 4096;
      }
   }
   bool madeObj = false;
   err = DiskLib_CheckSectorSizeSupport(type, job.capacity, param->logicalSectorSize,
                                        param->physicalSectorSize, support, nullptr);
   // Object parameters made here are noted in madeObj and released at the end. Those of the caller
   // are used but not freed.
   if (DISKLIB_SUCCEEDED(err) && param->objParams == nullptr) {
      err = DiskLib_CreateObjExtParams(job.name.c_str(), type, 0, nullptr, nullptr,
                                       &param->objParams);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to get object params: %s\n", fn,
                           DiskLib_Err2String(err));
      } else {
         madeObj = true;
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // Precedes the creators because they copy the object parameters into the extent records;
      // sizes recorded later would miss those copies.
      RecordObjectSectorSizes(param->objParams, param->logicalSectorSize,
                              param->physicalSectorSize);
      err = DiskLibHandlePolicyForCreate(param->objParams);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to handle storage policy: %s\n", fn,
                           DiskLib_Err2String(err));
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      uint32_t objType = param->objParams->objType;
      if (objType < OBJLIB_TYPE_FILE || objType > OBJLIB_TYPE_ENCOBJ) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Invalid object backing type '%u'.\n", fn,
                           objType);
         err = DISKLIBERR_INVAL;
      } else {
         DISKLIB_CREATELOG(DISKLIB_LOG_VERBOSE, "%s: Creating disk backed by '%u'.\n", fn,
                           objType);
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      job.objParams = param->objParams;
      err = RunCreator(&job, type);
      // Just a failed post-processing deletes files by name. When the creator itself fails, the
      // layer below has cleaned up and the list is empty.
      if (DISKLIB_SUCCEEDED(err)) {
         err = PostCreate(&job, type);
         if (DISKLIB_FAILED(err)) {
            DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed post create processing: %s\n",
                              fn, DiskLib_Err2String(err));
            UnlinkMadeFiles(&job);
         }
      }
      DISKLIB_CREATELOG(DISKLIB_LOG_INFO, "%s: Created \"%s\" (type %s, latencyUS %lu).\n", fn,
                        job.name.c_str(), TypeName(type), (unsigned long)(NowUS() - start));
   }
   if (madeObj) {
      // Released after the post-processing. The job merely borrowed the pointer, and the extent
      // records had their own copies.
      ObjLib_FreeExtParams(&param->objParams);
      param->objParams = nullptr;
   }
   // The sizes were filled in just when no logical size was given, so this is the one case in
   // which something has to be put back.
   if (givenLogical == 0) {
      param->logicalSectorSize = givenLogical;
      param->physicalSectorSize = givenPhysical;
   }
   return err;
}

// Creates a disk with the encoding of the process recorded in it. An encoding outside the known
// range is refused before any other work, because the descriptor has to say in which encoding its
// names are written.
DiskLibError DiskLib_Create(DiskLibCreateParam *param, DiskLibProgressFunc progress,
                            void *progressData)
{
   StringEncoding enc = gEncodingHook != nullptr ? gEncodingHook() : Unicode_GetCurrentEncoding();
   if (enc < STRING_ENCODING_FIRST || enc > STRING_ENCODING_MAX_SPECIFIED) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Current system encoding not supported.\n",
                        "DiskLib_Create");
      return DISKLIBERR_ENCODING;
   }
   return DiskLibCreateInt(param, false, true, (int32_t)enc, progress, progressData);
}

DiskLibError DiskLibHandlePolicyForCreate(ObjLibExtParams *objParams)
{
   if (objParams == nullptr || objParams->policy == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   // A policy that needs I/O filters is refused with an error from the filter library. No
   // parameters or no policy means that there is nothing to check.
   if (DiskLibIsIOFilterPolicy(objParams->policy)) {
      return DiskLib_MakeErrorFromFiltLib(28);
   }
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"

/* ---- Child disks ---- */

extern "C" {

// Takes active filters off a disk for the time of an operation. The flag is true only when this
// call detached them, so it must be handed to DiskLibCreateReattachVdfm afterwards, which keeps a
// disk that had no active filters from getting them attached.
DiskLibError DiskLibCreateDetachVdfm(DiskHandle disk, const char *fn, bool *detached)
{
   *detached = false;
   if (disk == nullptr || !DiskLibVDFMFiltersActive(disk)) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = DiskLib_VDFMFilterDetachAll(disk, false);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to detach filters: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   *detached = true;
   return DISKLIBERR_SUCCESS;
}

// The second half of the pair. A failure is logged and not returned, as the child has been made or
// refused by then and that result must not be covered up.
void DiskLibCreateReattachVdfm(DiskHandle disk, const char *fn, bool detached, const char *what)
{
   if (!detached) {
      return;
   }
   DiskLibError err = DiskLib_VDFMFilterAttachAll(disk, nullptr);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to attach %s: %s\n", fn, what,
                        DiskLib_Err2String(err));
   }
}

// Gives a new child the filter state of its parent in a fixed order: change tracking, copies of
// the sidecars, the filter key, the child's info, and then a fresh start of the sidecars, which
// needs the steps before it. The first failure ends it, and what was done until then stays for the
// caller to delete.
DiskLibError DiskLibCloneFiltersInt(const char *childName, DiskHandle parent, DiskHandle child,
                                    DiskLibInfo *childInfo, DiskLibProgressFunc progress,
                                    void *progressData)
{
   static const char fn[] = "DiskLibCloneFiltersInt";
   if (parent == nullptr || child == nullptr || childName == nullptr) {
      return DISKLIBERR_INVAL;
   }
   /* The new leaf goes on with the parent's change history. */
   DiskLibError err = DiskLib_BlockTrackClone(parent, childName, child);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Block Tracker post-child creation failed: %s\n",
                        fn, DiskLib_Err2String(err));
      return err;
   }
   /* The filters' state lives in the sidecars: the child gets copies of its
    * own, so that neither disk's filters write into the other's. */
   err = DiskLibSidecarClone(parent, child, progress, progressData, false);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Sidecar clone failed: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   /* Both keys are the leaf's own: a parent opened without its chain
    * answers them as the whole chain would. */
   char *km = nullptr;
   err = DiskLibDBGet(parent, "KMFilters", false, &km);
   // A parent without the key gives null, and the child then gets no key either.
   if (DISKLIB_SUCCEEDED(err) && km != nullptr) {
      err = DiskLibDBSet(child, "KMFilters", km, false, true);
   }
   free(km);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to copy DB entry: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   // Written ahead of the sidecars' restart, so that they start on a child that already has its
   // parent link and content IDs. A caller without such info passes null.
   if (childInfo != nullptr) {
      err = DiskLib_SetInfo(child, childInfo);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to set info: %s\n", fn,
                           DiskLib_Err2String(err));
         return err;
      }
   }
   err = DiskLibSidecarReInit(child, false);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to reinitialize sidecars: %s.\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   char *filters = nullptr;
   err = DiskLibDBGet(parent, "iofilters", false, &filters);
   free(filters);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to read IO filters: %s.\n", fn,
                        DiskLib_Err2String(err));
   }
   return err;
}

}  // extern "C"

namespace {

// When set, it is asked before the new child is opened. Its failure sends a child whose files
// exist through the same clean-up as a real one.
DiskLibError (*gChildPostFault)(void) = nullptr;

// Tells whether a child of one type can hang below a parent of the other. SESPARSE goes on DUNFS,
// DUNFS_RDM or SESPARSE, and KOVAS_SPARSE on DUNFS or KOVAS_SPARSE. Other children take a parent
// that is neither of these two, so a monolithic sparse child on a SESPARSE parent is refused.
bool ChildCapable(DiskLibCreateType child, DiskLibCreateType parent)
{
   if (child == DISKLIB_CREATETYPE_SESPARSE) {
      return parent == DISKLIB_CREATETYPE_DUNFS || parent == DISKLIB_CREATETYPE_DUNFS_RDM ||
             parent == DISKLIB_CREATETYPE_SESPARSE;
   }
   if (child == DISKLIB_CREATETYPE_KOVAS_SPARSE) {
      return parent == DISKLIB_CREATETYPE_DUNFS || parent == DISKLIB_CREATETYPE_KOVAS_SPARSE;
   }
   return parent != DISKLIB_CREATETYPE_SESPARSE && parent != DISKLIB_CREATETYPE_KOVAS_SPARSE;
}

// Offset 0 is the disk the handle was opened for; offset 1 would be its parent. The path is made
// absolute like the child's name, so that the two can be compared by directory.
std::string ParentPathOf(DiskHandle parent)
{
   char *path = nullptr;
   if (DISKLIB_FAILED(DiskLib_GetDiskPathAtOffset(parent, 0, &path)) || path == nullptr) {
      return "";
   }
   std::string p = AbsoluteName(path);
   free(path);
   return p;
}

// Adds a sidecar's path to the list of made files. It gets the job through clientData, so the
// enumeration must be started with a CreateJob and nothing else.
void RememberSidecar(void *clientData, const char *, const char *path, uint32_t, uint32_t)
{
   if (path != nullptr) {
      static_cast<CreateJob *>(clientData)->madeFiles.push_back(path);
   }
}

// The child's counterpart of PostCreate. It writes the link to the parent and clones the filter
// state, but no UUID or geometry. Each failure reaches the caller, which deletes the files named
// in the job, sidecar copies included.
DiskLibError PostCreateChild(CreateJob *job, DiskHandle parent, const DiskLibInfo *parentInfo,
                             DiskLibCreateType type)
{
   static const char fn[] = "DiskLibPostCreateChild";
   const DiskLibCreateParam *p = job->param;
   DiskHandle h = nullptr;
   KeySafeUserRing *ring = p->cryptoParams != nullptr ? p->cryptoParams->keyRing : nullptr;
   DiskLibError err = gChildPostFault != nullptr ? gChildPostFault()
                                                 : (DiskLibError)DISKLIBERR_SUCCESS;
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_Open(job->name.c_str(), kPostCreateOpenFlags, ring, &h);
   }
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to open '%s': %s\n", fn,
                        job->name.c_str(), DiskLib_Err2String(err));
      return err;
   }
   err = DiskLib_CheckSectorSizeSupport(type, job->capacity, p->logicalSectorSize,
                                        p->physicalSectorSize, 0, job->name.c_str());
   DiskLibInfo *info = nullptr;
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibGetInfo(h, &info, false, true, nullptr);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to get info: %s\n", fn,
                           DiskLib_Err2String(err));
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      std::string parentPath = ParentPathOf(parent);
      // The old hint belongs to info and is replaced by an allocated one, which goes away with
      // info.
      free(info->parentFileNameHint);
      info->parentFileNameHint = DiskLibChildParentHint(job->name.c_str(), parentPath.c_str());
      info->createType = type;
      // The new child holds no sectors of its own, so its contents are those of the parent and it
      // takes the same content ID. The parent content ID records which state of the parent the
      // child was made on.
      info->contentId = parentInfo->contentId;
      info->parentContentId = parentInfo->contentId;
   }
   if (DISKLIB_SUCCEEDED(err) && (p->createFlags & 0x20u) != 0) {
      err = SetKey(h, "fcd.uuid", "00 00 00 00 00 00 00 00-00 00 00 00 00 00 00 00");
   }
   // Flag 0x100 asks for a child without the parent's filter state. The info is then first written
   // by the DiskLib_SetInfo below.
   if (DISKLIB_SUCCEEDED(err) && (p->createFlags & 0x100u) == 0) {
      err = DiskLibCloneFiltersInt(job->name.c_str(), parent, h, info, job->progress,
                                   job->progressData);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to initialize filters on '%s': %s\n",
                           fn, job->name.c_str(), DiskLib_Err2String(err));
      }
      /* The child's sidecar copies are its files too: a failure from here
       * on deletes them with the rest of the child. */
      DiskLib_SidecarEnum(h, RememberSidecar, job);
   }
   // Runs after a failed step too. Its own error is reported just when nothing failed before, so
   // the first cause is the one the caller sees.
   if (info != nullptr) {
      DiskLibError setErr = DiskLib_SetInfo(h, info);
      if (DISKLIB_FAILED(setErr) && DISKLIB_SUCCEEDED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to set disk info: %s\n", fn,
                           DiskLib_Err2String(setErr));
         err = setErr;
      }
   }
   DiskLib_FreeInfo(info);
   DiskLibError closeErr = DiskLib_Close(h);
   if (DISKLIB_SUCCEEDED(err)) {
      err = closeErr;
   }
   return err;
}

}  // namespace

extern "C" {

void DiskLibCreateTestSetChildPostFault(DiskLibError (*fault)(void)) { gChildPostFault = fault; }

// The name a child stores for its parent. A parent in or below the child's directory is named
// relative to it, so the two can be moved together: from "/vm/a/c.vmdk", "/vm/a/p.vmdk" becomes
// "p.vmdk" and "/vm/a/base/p.vmdk" becomes "base/p.vmdk", while "/vm/b/p.vmdk" keeps its full
// path. The caller frees the result.
char *DiskLibChildParentHint(const char *childPath, const char *parentPath)
{
   std::string child = childPath;
   std::string parent = parentPath;
   std::string childDir = child.substr(0, child.rfind('/') + 1);
   std::string parentDir = parent.substr(0, parent.rfind('/') + 1);
   // childDir ends in a slash, so "/vm/a/" does not match a parent in "/vm/ab/". A child name
   // without a directory gives an empty childDir, and the parent's path is then stored as given.
   if (!childDir.empty() && parentDir.compare(0, childDir.size(), childDir) == 0) {
      return Util_SafeStrdup(parent.substr(childDir.size()).c_str());
   }
   return Util_SafeStrdup(parentPath);
}

// Makes a sparse child file by file, with the creators that also serve parentless disks. Capacity
// and encoding come from the parent. The types are checked against each other before anything is
// made, and a child that fails in its post-processing is deleted by name.
DiskLibError DiskLibCreateChildSparse(DiskHandle parent, DiskLibCreateParam *param,
                                      DiskLibProgressFunc progress, void *progressData)
{
   static const char fn[] = "DiskLibCreateChildSparse";
   if (!DiskLib_IsInitialized()) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Library not initialized.\n", fn);
      return DISKLIBERR_NOINIT;
   }
   if (param == nullptr) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: No create params.\n", fn);
      return DISKLIBERR_INVAL;
   }
   if (parent == nullptr) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Invalid disk handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   DiskLibDumpCreateParam(param, true);
   DiskLibCreateType type = param->createType;
   if (type >= DISKLIB_CREATETYPE_COUNT || !DiskLib_CreateTypeIsSparse(type)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Disk type '%s' not allowed as child.\n", fn,
                        TypeName(type));
      return DISKLIBERR_INVAL;
   }
   DiskLibInfo *pinfo = nullptr;
   DiskLibError err = DiskLibGetInfo(parent, &pinfo, false, true, nullptr);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to get disk info: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   // The type of the topmost link counts when it is known, as the child will hang directly below
   // that link.
   DiskLibCreateType ptype = pinfo->topCreateType != 0 ? pinfo->topCreateType
                                                        : pinfo->createType;
   if (!ChildCapable(type, ptype)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: %s cannot be a child of %s.\n", fn,
                        TypeName(type), TypeName(ptype));
      err = DISKLIBERR_INVAL;
   } else if (!DiskLib_CreateTypeIsParentCapable(ptype)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Type %s not allowed as parent.\n", fn,
                        TypeName(ptype));
      err = DISKLIBERR_INVAL;
   } else if (DiskLib_CreateTypeIsLegacy(type) && !DiskLib_CreateTypeIsLegacy(ptype)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING,
                        "%s: Type %s not allowed as child of legacy parent.\n", fn,
                        TypeName(ptype));
      err = DISKLIBERR_INVAL;
   } else if (param->fileName == nullptr) {
      err = DISKLIBERR_INVAL;
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_BlockTrackCheckCreateType(parent, param);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed Block Tracker pre-child creation: %s\n",
                           fn, DiskLib_Err2String(err));
      }
   }
   // The defaults below go into a shallow copy, so the caller's record keeps its values. Strings
   // and crypto parameters are still shared with it and are not freed here.
   DiskLibCreateParam local = *param;
   bool madeObj = false;
   if (DISKLIB_SUCCEEDED(err)) {
      // Type 1 serves the kinds that are not tied to an adapter here. A legacy child takes the
      // parent's adapter, because its header names it and its size limit depends on it; 1 is the
      // fallback when the parent tells none.
      local.adapterType = 1;
      if (type == DISKLIB_CREATETYPE_LEGACY_SPARSE) {
         uint32_t adapter = 0;
         local.adapterType = DISKLIB_SUCCEEDED(DiskLib_GetAdapterType(parent, &adapter)) &&
                                   adapter != 0 ? adapter : 1;
      }
      if (local.objParams == nullptr) {
         err = DiskLib_CreateObjExtParams(param->fileName, type, 0, nullptr, nullptr,
                                          &local.objParams);
         if (DISKLIB_FAILED(err)) {
            DISKLIB_CREATELOG(DISKLIB_LOG_WARNING,
                              "%s: Failed to get create clone object params: %s\n", fn,
                              DiskLib_Err2String(err));
         } else {
            madeObj = true;
         }
      }
   }
   CreateJob job;
   if (DISKLIB_SUCCEEDED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_VERBOSE, "%s: Creating disk backed by '%u'.\n", fn,
                        local.objParams->objType);
      bool grained = type == DISKLIB_CREATETYPE_MONOLITHIC_SPARSE ||
                     type == DISKLIB_CREATETYPE_2GB_SPARSE ||
                     type == DISKLIB_CREATETYPE_STREAM_OPTIMIZED;
      // These three kinds keep their parameters in u.sparse; for the others that storage means
      // something else and is left alone. The default of 128 sectors is 64 KiB.
      if (grained && local.u.sparse.grainSize == 0) {
         local.u.sparse.grainSize = 128;
      }
      job.param = &local;
      job.name = AbsoluteName(param->fileName);
      job.capacity = pinfo->capacity;
      job.encodingSpecified = pinfo->encodingSpecified;
      job.encoding = pinfo->encoding;
      job.objParams = local.objParams;
      job.progress = progress;
      job.progressData = progressData;
      switch (type) {
      case DISKLIB_CREATETYPE_MONOLITHIC_SPARSE:
         err = CreateMonoSparse(&job, type, false);
         break;
      case DISKLIB_CREATETYPE_STREAM_OPTIMIZED:
         err = CreateMonoSparse(&job, type, true);
         break;
      case DISKLIB_CREATETYPE_LEGACY_SPARSE:
         // Without rounding, because a child of another size would not fit its parent.
         err = CreateLegacySparse(&job, false);
         break;
      case DISKLIB_CREATETYPE_2GB_SPARSE:
         err = CreateSplitSparse(&job);
         break;
      case DISKLIB_CREATETYPE_DUNFS_SPARSE:
      case DISKLIB_CREATETYPE_SESPARSE:
      case DISKLIB_CREATETYPE_KOVAS_SPARSE:
         err = CreateDunfs(&job, type);
         break;
      default:
         /* Sparse kinds this library has no creator for. */
         err = DISKLIBERR_NOTSUPPORTED;
         break;
      }
      if (DISKLIB_FAILED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to create child: %s\n", fn,
                           DiskLib_Err2String(err));
      } else {
         // Runs after the creator has given the local record back its own form. pinfo has to live
         // until here, as the parent's content ID is read from it.
         err = PostCreateChild(&job, parent, pinfo, type);
         if (DISKLIB_FAILED(err)) {
            DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed in post processing: %s\n", fn,
                              DiskLib_Err2String(err));
            /* By name, whatever the cause: the half-made child is never read
             * back, and nothing that existed before is among the names. */
            for (const std::string &path : job.madeFiles) {
               DISKLIB_CREATELOG(DISKLIB_LOG_INFO, "Unlinking '%s'\n", path.c_str());
            }
            UnlinkMadeFiles(&job);
         }
      }
   }
   // Frees just the object parameters made in this call; those of the caller are not touched.
   if (madeObj) {
      ObjLib_FreeExtParams(&local.objParams);
   }
   DiskLib_FreeInfo(pinfo);
   return err;
}

/*
 * What a child's encryption borrows from its parent: the cipher, when the
 * caller names none, and the data key of every encrypted link of the
 * parent's chain, so the child's key safe opens the whole chain.
 */
DiskLibError ChildOrCloneCrypto(DiskHandle parent, DiskLibCreateParam *param, CryptoUndo *undo)
{
   static const char fn[] = "DiskLibCreateChildOrCloneCrypto";
   DiskLibCryptoParam *cp = param->cryptoParams;
   /* The parent's state, read once: whether a child asked for without
    * encryption must be sealed, and the cipher a child takes by default. */
   bool parentEncrypted = false;
   const struct CryptoCipher *parentCipher = nullptr;
   // The parent's info is needed when the child may be asked for in the clear or without a cipher.
   // With encryption and a cipher given, nothing below looks at these two values.
   if (cp == nullptr || !cp->encrypt || cp->cipher == nullptr) {
      DiskLibInfo *info = nullptr;
      DiskLibError err = DiskLib_GetInfo(parent, &info);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to get cipher: %s\n", fn,
                           DiskLib_Err2String(err));
         return err;
      }
      parentEncrypted = info->isEncrypted;
      parentCipher = info->cipher;
      DiskLib_FreeInfo(info);
   }
   if (cp == nullptr || !cp->encrypt) {
      /* A child of an encrypted disk written in the clear would leak every
       * sector the guest writes after it: it is sealed with the ring the
       * caller gave, or not made.  Only parameters that ask for a plain
       * child without any ring (the decryption of a chain) make one. */
      if (!parentEncrypted || (cp != nullptr && cp->keyRing == nullptr)) {
         return DISKLIBERR_SUCCESS;
      }
      if (cp == nullptr) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING,
                           "%s: The parent is encrypted and no user ring seals its child.\n", fn);
         return DISKLIBERR_NOKEY;
      }
      // Take comes before the flag is changed, so the caller's encrypt is false again when the
      // create is over.
      undo->Take(cp);
      cp->encrypt = true;
   } else {
      undo->Take(cp);
   }
   // The cipher is chosen in this order: the caller's, the parent's, and then one that suits the
   // ring.
   if (cp->cipher == nullptr) {
      cp->cipher = parentCipher;
   }
   KeySafeUserRing *ring = cp->keyRing;
   if (cp->cipher == nullptr && ring != nullptr) {
      KeySafeError kerr = KeySafeUserRing_GetAppropriateCipher(ring, &cp->cipher);
      if (kerr != 0) {
         DiskLibError err = DiskLib_MakeError(DISKLIBERR_KEYSAFE, kerr);
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to get appropriate cipher: %s\n",
                           fn, DiskLib_Err2String(err));
         return err;
      }
   }
   if (ring == nullptr) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: No user ring.\n", fn);
      return DISKLIBERR_NOKEY;
   }
   // The ring is followed before it is tested for keys, as in CreateCrypto.
   DiskLibError followed = FollowLocators(ring, fn);
   if (DISKLIB_FAILED(followed)) {
      return followed;
   }
   if (KeySafeUserRing_IsEmpty(ring)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: No keys on user ring.\n", fn);
      return DISKLIBERR_NOKEY;
   }
   ChainInfo *chain = nullptr;
   DiskLibError err = DiskChainGetInfo(parent->chain, &chain);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to get disk key info: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   // Not null at this point: Take has made a list when the caller brought none. What is added to a
   // list of the caller's stays in it.
   DiskLibDataKeyList *list = static_cast<DiskLibDataKeyList *>(cp->dataKeys);
   for (int32_t i = 0; i < chain->numLinks; i++) {
      const LinkInfo *link = chain->links[i];
      // Links without sector crypto are plain and have no key to hand on, so a chain may mix both
      // kinds.
      if (link->sectorCrypto != nullptr) {
         DiskLibDataKeyListAdd(list, link->keyId, link->sectorCrypto);
      }
   }
   DiskChainFreeInfo(chain);
   return DISKLIBERR_SUCCESS;
}

namespace {

// The body of DiskLib_CreateChild, run while the parent's filters are off. It checks the parent,
// settles crypto and sector sizes, picks the way the child is made and puts the caller's record
// back. It returns early on many paths, which is why the filters are handled by the function
// around it.
DiskLibError CreateChildDetached(DiskHandle parent, DiskLibCreateParam *param,
                                 DiskLibProgressFunc progress, void *progressData,
                                 uint64_t start)
{
   static const char fn[] = "DiskLib_CreateChild";
   bool dirty = false;
   DiskLibError err = DiskLib_IsDirty(parent, &dirty);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to retrieve dirty state: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   // A dirty parent is refused, since its state on disk is not settled and the child would be
   // built on it.
   if (dirty) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Disk is dirty.\n", fn);
      return DISKLIBERR_DIRTY;
   }
   err = DiskLibHandlePolicyForCreate(param->objParams);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to handle storage policy: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   // Lives to the end of the function, so the cipher and the chain's data keys are there while the
   // child is made and opened again.
   CryptoUndo crypto;
   err = ChildOrCloneCrypto(parent, param, &crypto);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING,
                        "%s: Failed to create crypto param for child disk: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   DiskLibInfo *pinfo = nullptr;
   err = DiskLib_GetInfo(parent, &pinfo);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to get parent disk info: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   uint32_t givenLogical = param->logicalSectorSize;
   uint32_t givenPhysical = param->physicalSectorSize;
   // A child has to use the sector sizes of its parent. Giving even one of them means that both
   // are compared: a logical 512 with a physical 0 does not match a parent of 512 and 512.
   if (givenLogical != 0 || givenPhysical != 0) {
      if (givenLogical != pinfo->logicalSectorSize || givenPhysical != pinfo->physicalSectorSize) {
         DISKLIB_CREATELOG(DISKLIB_LOG_WARNING,
                           "%s: logical and/or physical sector sizes don't match those in the "
                           "parent",
                           fn);
         DiskLib_FreeInfo(pinfo);
         return DISKLIBERR_INVAL;
      }
   } else {
      param->logicalSectorSize = pinfo->logicalSectorSize;
      param->physicalSectorSize = pinfo->physicalSectorSize;
   }
   DiskLib_FreeInfo(pinfo);
   RecordObjectSectorSizes(param->objParams, param->logicalSectorSize, param->physicalSectorSize);
   bool isDigest = false;
   bool withDigest = false;
   DiskLibCreateType givenType = param->createType;
   ObjLibExtParams *digestObj = nullptr;
   // Flag 0x8 leaves the digest out altogether. Otherwise a parent with an open digest gets a
   // child with a digest too, and a parent that is a digest itself has the parameters adjusted to
   // that.
   if ((param->createFlags & 0x8u) == 0) {
      if (parent->digestHandle != nullptr) {
         withDigest = true;
      } else {
         err = DiskLib_IsDigest(parent, &isDigest);
         if (DISKLIB_FAILED(err)) {
            DISKLIB_CREATELOG(DISKLIB_LOG_WARNING,
                              "%s: Failed to discover whether is digest: %s\n", fn,
                              DiskLib_Err2String(err));
         } else if (isDigest) {
            err = DiskLibDigestAdjustChildOfDigest(parent, param, &digestObj);
         }
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // Flag 0x2 chooses the native snapshot over the sparse files; the same choice is handed to
      // the digest's creator, so the digest is made in the way its disk is.
      bool native = (param->createFlags & 0x2u) != 0;
      if (withDigest) {
         /* A native child's digest is the store's snapshot of the parent's
          * digest, made first like any digest child: without it the child
          * would name a digest that does not exist. */
         err = DiskLibDigestCreateChild(parent, param, progress, progressData,
                                        native ? DiskLibCreateChildNativeSnap
                                               : DiskLibCreateChildSparse);
      } else if (native) {
         err = DiskLibCreateChildNativeSnap(parent, param, progress, progressData);
      } else {
         err = DiskLibCreateChildSparse(parent, param, progress, progressData);
      }
   }
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: Failed to create child disk: %s\n", fn,
                        DiskLib_Err2String(err));
   } else {
      DISKLIB_CREATELOG(DISKLIB_LOG_INFO,
                        "%s: Successfully created child \"%s\" (latencyUS %lu).\n", fn,
                        param->fileName, (unsigned long)(NowUS() - start));
   }
   // Zero in both fields is the case in which the parent's sizes were filled in above, so the
   // record returns to what the caller passed.
   if (givenLogical == 0 && givenPhysical == 0) {
      param->logicalSectorSize = 0;
      param->physicalSectorSize = 0;
   }
   // Put back without a test, because the adjustment for a digest is given the record and may
   // change its type.
   param->createType = givenType;
   if (digestObj != nullptr) {
      // The pointer in the record is cleared before the parameters made for this call are freed,
      // so the caller's record does not keep a stale one.
      param->objParams = nullptr;
      ObjLib_FreeExtParams(&digestObj);
   }
   return err;
}

}  // namespace

// Makes a child below an open parent. The parent's filters are detached around the work and
// attached again whether or not it succeeds, so no path between the two calls may return.
DiskLibError DiskLib_CreateChild(DiskHandle parent, DiskLibCreateParam *param,
                                 DiskLibProgressFunc progress, void *progressData)
{
   static const char fn[] = "DiskLib_CreateChild";
   uint64_t start = NowUS();
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (parent == nullptr || param == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DISKLIB_CREATELOG(DISKLIB_LOG_TRIVIA, "%s: Creating child disk \"%s\".\n", fn,
                     param->fileName != nullptr ? param->fileName : "");
   bool detached = false;
   // When this fails the flag is still false and nothing has to be attached again, so returning at
   // once is right.
   DiskLibError err = DiskLibCreateDetachVdfm(parent, fn, &detached);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   err = CreateChildDetached(parent, param, progress, progressData, start);
   DiskLibCreateReattachVdfm(parent, fn, detached, "filter on the parent");
   return err;
}

}  // extern "C"

extern "C" {

// Makes a second child of the parent that the given disk has: the parent is looked up from the
// disk's chain, opened for this call and handed to DiskLib_CreateChild. The disk itself is not
// changed, and the new one does not contain its sectors.
DiskLibError DiskLibCreateSiblingInt(DiskHandle disk, DiskLibCreateParam *param,
                                     DiskLibProgressFunc progress, void *progressData,
                                     bool withDigest)
{
   static const char fn[] = "DiskLibCreateSiblingInt";
   if (disk == nullptr || param == nullptr) {
      return DISKLIBERR_INVAL;
   }
   char *parentPath = nullptr;
   // Offset 0 is the disk itself and offset 1 the link below it, its parent. The path returned is
   // allocated and has to last until the close has been logged.
   DiskLibError err = DiskLib_GetDiskPathAtOffset(disk, 1, &parentPath);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: failed to get info: %s\n", fn,
                        DiskLib_Err2String(err));
      return err;
   }
   DiskHandle parent = nullptr;
   err = DiskLib_Open(parentPath, 1, nullptr, &parent);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: failed to open parent: %s\n", fn,
                        DiskLib_Err2String(err));
      free(parentPath);
      return err;
   }
   // Saved because flag 0x8, which keeps the child from getting a digest, is set in the caller's
   // record just for the call below.
   uint32_t flags = param->createFlags;
   if (!withDigest) {
      param->createFlags |= 0x8u;
   }
   err = DiskLib_CreateChild(parent, param, progress, progressData);
   param->createFlags = flags;
   if (DISKLIB_FAILED(err)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: failed to create sibling: %s\n", fn,
                        DiskLib_Err2String(err));
   }
   // The parent is closed after a failed create too. A failing close is reported when the create
   // itself went well; otherwise the create's error is kept.
   DiskLibError closeErr = DiskLib_Close(parent);
   if (DISKLIB_FAILED(closeErr)) {
      DISKLIB_CREATELOG(DISKLIB_LOG_WARNING, "%s: failed to close '%s': %s\n", fn, parentPath,
                        DiskLib_Err2String(closeErr));
      if (DISKLIB_SUCCEEDED(err)) {
         err = closeErr;
      }
   }
   free(parentPath);
   return err;
}

// The public form, which lets the sibling have a digest when its parent has one.
DiskLibError DiskLib_CreateSibling(DiskHandle disk, DiskLibCreateParam *param,
                                   DiskLibProgressFunc progress, void *progressData)
{
   return DiskLibCreateSiblingInt(disk, param, progress, progressData, true);
}

}  // extern "C"
