// Disk library errors: every code's name and text, the sub-error tables and
// the converters from the layers below.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "disklib/diskLib.h"
#include "file/fileIO.h"
#include "core/err.h"
#include "objlib/objlib.h"
#include "log/tests/logCapture.h"

namespace {

// Checks disk library errors against literals written out here, so a change to a code's number,
// name or text in the library shows as a failure. An error carries its code in the low byte and a
// sub-code above it, and where the sub-code starts depends on the code. The tests pack errors by
// hand or through the converters, then ask for the name, the marked message or the plain text. The
// tables here are indexed by code or sub-code, so the order of their rows is part of what is
// checked. The last two tests go one past the tables.
struct CodeCase {
   const char *name;
   const char *text;
};

// A row's position is its code: NOSPACE is the fourteenth row, so its code is 13, the 0x0D in the
// 0x50D used further down. Inserting a row in the middle renumbers all that follow. The name
// serves twice, as the result of DiskLib_Err2Name and as the end of the message id.
const CodeCase kCodes[] = {
   {"SUCCESS", "The operation completed successfully"},
   {"INVAL", "One of the parameters supplied is invalid"},
   {"NOINIT", "The disk library has not been initialized"},
   {"ASYNC", "Operation completes asynchronously"},
   {"NOIO", "The called function requires the virtual disk to be opened for I/O"},
   {"PARTIALCHAIN", "The called function cannot be performed on partial chains. Open the parent virtual disk"},
   {"RDONLY", "This function requires virtual disk write access but was called on a virtual disk that is opened as read-only"},
   {"IOMGR", "XXX I/O Manager error should follow"},
   {"FILEIO", "XXX File Library error should follow"},
   {"SYSTEM", "XXX System error should follow"},
   {"CRYPTO", "XXX Crypto error should follow"},
   {"KEYSAFE", "XXX Key safe error should follow"},
   {"TOOBIGFORFS", "The destination file system does not support large files"},
   {"NOSPACE", "There is not enough space on the file system for the selected operation"},
   {"NEEDSREPAIR", "The specified virtual disk needs repair"},
   {"INVALIDDISK", "The file specified is not a virtual disk"},
   {"PERMISSIONS", "You have requested access to an area of the virtual disk that is prohibited"},
   {"OUTOFRANGE", "You have requested access to an area of the virtual disk that is out of bounds"},
   {"CID_MISMATCH", "The parent virtual disk has been modified since the child was created. The content ID of the parent virtual disk does not match the corresponding parent content ID in the child"},
   {"CANTSHRINK", "The specified virtual disk cannot be shrunk because it is not the parent disk"},
   {"INVALIDDEVICE", "The specified device is not a valid physical disk device"},
   {"PARTMISMATCH", "The partition table on the physical disk has changed since the disk was created. Remove the physical disk from the virtual machine, then add it again"},
   {"UNSUPPORTEDDISKVERSION", "The version of the virtual disk is newer than the version supported by this program"},
   {"OPENPARENT", "The parent of this virtual disk could not be opened"},
   {"NOTSUPPORTED", "The specified feature is not supported by this version"},
   {"FILENOTFOUND", "The system cannot find the file specified"},
   {"NEEDKEY", "Cannot decrypt disk because key or password is incorrect"},
   {"NOKEYOVERRIDE", "Will not create an unencrypted child of an encrypted disk without explicit request"},
   {"NOTENCRYPTED", "Not an encrypted disk"},
   {"NOKEY", "No keys supplied for encrypting the disk"},
   {"INVALIDPARTITIONTABLE", "The partition table is invalid"},
   {"NOTNORMAL", "Only sparse extents with embedded descriptors may be encrypted"},
   {"NOTENCDESC", "Not an encrypted descriptor file"},
   {"CANCELLED", "Operation was cancelled"},
   {"NBD", "XXX Network block device error should follow"},
   {"NOTDUNFS", "File system is not DUNFS"},
   {"BLKLSTDEPRECATED", "Block list server error should follow"},
   {"RAWTOOBIG", "The physical disk is too big"},
   {"FILENOPERMISSION", "Insufficient permission to access file"},
   {"FILEEXISTS", "The file already exists"},
   {"TOOMANYOPENFILES", "Reached the host's limit for open files"},
   {"TOOMANYREDO", "Too many levels of redo logs"},
   {"RAWTOOSMALL", "The physical disk is too small"},
   {"INVALIDCHAIN", "Invalid disk chain: cannot mix Brakk & hosted style disks in the same chain"},
   {"THIRDPARTY", "Third Party Image error description should follow"},
   {"NAMETOOLONG", "The filename is too long"},
   {"CMPRDONLY", "Cannot open the compressed disk for writing"},
   {"CANTCMP", "Cannot compress this type of disk"},
   {"CMPUNSUP", "Unsupported compression algorithm"},
   {"INVALIDMULTIWRITER", "Thin/TBZ/Sparse disks cannot be opened in multiwriter mode"},
   {"GENFILE", "Genfile error"},
   {"INVCHILDGEN", "Parent generation disk has been modified"},
   {"INVGENATTACH", "Trying to open or attach invalid genlink chain"},
   {"INVGENCREATE", "Unsupported number of genlinks in the chain"},
   {"INVGENCREATEOPENCHAIN", "Genlinks can be created only by opening the complete chain"},
   {"UPDATEGEN", "Generation update error"},
   {"ZLIB", "Compression error"},
   {"UNSUPPORTEDFEATURE", "The virtual disk requires a feature not supported by this program"},
   {"NOPERMISSION", "Insufficient permission to perform this operation"},
   {"MARKEDASNODELETE", "The disk cannot be deleted"},
   {"CHANGETRACK", "Change tracking error"},
   {"ENCODING", "Disk encoding error"},
   {"PLUGIN", "Plug-in error should follow"},
   {"NODEVICE", "The device does not exist"},
   {"UNSUPPORTEDDEVICE", "The operation is not supported on this type of device"},
   {"FALLBACK", "The operation needs to fall back to an alternate path,"},
   {"DIGEST", "A digest operation has failed"},
   {"CAPACITY_MISMATCH", "The capacity of the parent virtual disk and the capacity of the child disk are different"},
   {"PARENT_NOTALLOWED", "Disk type cannot be allowed as parent"},
   {"ATTACH_ROOTLINK", "Both parent and child virtual disks are root links"},
   {"OPENRDONLY", "Cannot open the disk for writing"},
   {"BUSY", "Insufficient resources to execute the operation at this time"},
   {"SNAPSHOT", "Snapshot error to follow"},
   {"RAWDISKINUSE", "The physical disk is already in use"},
   {"WRONLY", "The function was called on a virtual disk that is opened as write-only, but it requires read access to the virtual disk"},
   {"OBJLIB", "Object library error"},
   {"OBJ_HOSTEDIO_REQUIRED", "Object type requires hosted I/O"},
   {"INVALID_POLICY", "Invalid policy specified for virtual disk"},
   {"FILTLIB", "Filter Library error"},
   {"DIRTY", "The disk state is inconsistent"},
   {"X_FS", "Operation across different filesystems or volumes is invalid."},
};

// Codes whose message comes from another layer.
bool Delegated(uint32_t code)
{
   // For these codes even sub-code 0 selects an entry of another table, as THIRDPARTY with 0 reads
   // "msg.v2iutil.SUCCESS", so their kCodes text is not what the message shows. CHANGETRACK and
   // PLUGIN are left out on purpose of the check: with sub-code 0 they show their own kCodes text.
   switch (code) {
   case DISKLIBERR_IOMGR: case DISKLIBERR_FILEIO: case DISKLIBERR_SYSTEM:
   case DISKLIBERR_CRYPTO: case DISKLIBERR_KEYSAFE: case DISKLIBERR_THIRDPARTY:
   case DISKLIBERR_OBJLIB: case DISKLIBERR_FILTLIB: case DISKLIBERR_SNAPSHOT:
   case DISKLIBERR_NBD:
      return true;
   default:
      return false;
   }
}

TEST(DiskLibError, EveryCodeHasItsNameIdAndText)
{
   // The loop indexes kCodes up to 80, so a shorter table must end the test before it is read past
   // its end.
   ASSERT_EQ(sizeof kCodes / sizeof kCodes[0], 81u);
   for (uint32_t code = 0; code < 81; code++) {
      SCOPED_TRACE(kCodes[code].name);
      // The name is checked before the delegated codes are skipped, because those have a name in
      // this table as well.
      EXPECT_STREQ(DiskLib_Err2Name(code), kCodes[code].name);
      if (Delegated(code)) {
         continue;
      }
      // For code 13 this builds "@&!*@*@(msg.disklib.NOSPACE)" followed by the text.
      // DiskLib_Err2String must return the same text with the marker removed, which the comparison
      // after it checks.
      std::string msg = std::string("@&!*@*@(msg.disklib.") + kCodes[code].name + ")" +
                        kCodes[code].text;
      EXPECT_EQ(DiskLibErrToMsg(code), msg);
      EXPECT_STREQ(DiskLib_Err2String(code), kCodes[code].text);
   }
}

TEST(DiskLibError, SubErrorTables)
{
   // Row 2 is itself the invalid entry, so the table ends with the same text that a sub-code past
   // its end gets, as 7 does below.
   const char *snapshot[] = {
      "The number of snapshot levels has exceeded supported limits",
      "The number of snapshots for this file has exceeded supported limits",
      "Invalid snapshot error",
   };
   for (uint32_t sub = 0; sub < 3; sub++) {
      EXPECT_STREQ(DiskLib_Err2String(DISKLIBERR_SNAPSHOT | (sub << 8)), snapshot[sub]);
   }
   EXPECT_STREQ(DiskLib_Err2String(DISKLIBERR_SNAPSHOT | (7u << 8)), "Invalid snapshot error");
   // Snapshot ids have a prefix of their own, "msg.disklibSnapshot.", not the "msg.disklib." of
   // the plain codes.
   EXPECT_STREQ(DiskLibErrToMsg(DISKLIBERR_SNAPSHOT | (1u << 8)),
                "@&!*@*@(msg.disklibSnapshot.TOOMANY_SNAPSHOTS)The number of snapshots for "
                "this file has exceeded supported limits");

   // CodeCase is reused here with the sub-code as the row's position; name is the end of the
   // "msg.v2iutil." id.
   const CodeCase thirdParty[] = {
      {"SUCCESS", "The operation completed successfully"},
      {"NOT_IMPLEMENTED", "This functionality is not implemented"},
      {"NOT_INITIALIZED", "The library is not initialized"},
      {"DLL_LOAD_FAILED", "A required DLL could not be loaded"},
      {"OUT_OF_MEMORY", "Could not allocate memory"},
      {"API_NOT_FOUND", "A required API was not found"},
      {"INVALID_INPUT", "Invalid input"},
      {"MULTIPLE_DISKS", "The source computer has more than one disk"},
      {"LAYOUT_CREATION", "Unable to create disk partition layout"},
      {"CHARSET", "A character set specific error occurred"},
      {"NO_WRITE", "Cannot write to the third-party image"},
      {"SYSTEM", "A system call failed:"},
      {"V2ILIB", "A library function call on the third-party extent failed:"},
      {"DLL_VERSION_ERROR", "Could not determine DLL version"},
   };
   for (uint32_t sub = 0; sub < 14; sub++) {
      DiskLibError err = DISKLIBERR_THIRDPARTY | (sub << 8);
      EXPECT_EQ(DiskLibErrToMsg(err), std::string("@&!*@*@(msg.v2iutil.") +
                                        thirdParty[sub].name + ")" + thirdParty[sub].text);
   }
   // The text for an unknown third-party sub-code has no marker, so the message and the plain
   // string are the same. 20 lies past the last row, 13.
   EXPECT_STREQ(DiskLibErrToMsg(DISKLIBERR_THIRDPARTY | (20u << 8)), "invalid V2IErr");
   EXPECT_STREQ(DiskLib_Err2String(DISKLIBERR_THIRDPARTY | (20u << 8)), "invalid V2IErr");

   // The position is the filter code: noSpace is 7, busy 18 and timeout 27, the values the
   // converter test passes in. Names are the ends of the "msg.iofilter." ids.
   const CodeCase filt[] = {
      {"success", "Operation successful"}, {"failure", "Operation failed"},
      {"noMemory", "Memory allocation failed"}, {"badParam", "Bad parameter"},
      {"async", "IO deferred"}, {"noIO", "Disk opened NO_IO"},
      {"readOnly", "Disk read-only"}, {"noSpace", "Not enough space"},
      {"outOfRange", "Access out of range"}, {"invalidDisk", "Invalid disk handle"},
      {"notSupported", "Operation not supported"}, {"notFound", "Object not found"},
      {"noResources", "Not enough resources"}, {"sidecarLimit", "Sidecar limit reached"},
      {"cancelled", "Operation cancelled"}, {"ioAborted", "IO was aborted"},
      {"alreadyExists", "File already exists"}, {"misaligned", "Parameters misaligned"},
      {"busy", "Busy"}, {"noConnection", "No connection"},
      {"permDevLoss", "Device is permanently unavailable"}, {"limitExceeded", "Limit exceeded"},
      {"ioError", "IO error"}, {"retry", "Retry operation"},
      {"invalidAddress", "Invalid address"}, {"noAccess", "Permission denied"},
      {"scsiReservationConflict", "SCSI reservation conflict"}, {"timeout", "Timeout"},
      {"systemError", "System error"}, {"filterFailure", "Filter failure"},
      {"invalidFilterName", "Invalid filter name"}, {"unsupportedPolicy", "Unsupported policy"},
      {"pluginError", "Plugin loading error"}, {"stunError", "Stun required"},
      {"unsupportedVersion", "Unsupported filter version"},
   };
   ASSERT_EQ(sizeof filt / sizeof filt[0], 35u);
   for (uint32_t sub = 0; sub < 35; sub++) {
      // The error is packed by hand because the converter would not keep each filter code: it
      // turns 7 into DISKLIBERR_NOSPACE, and the filter's own text would then not be reached.
      DiskLibError err = DISKLIBERR_FILTLIB | (sub << 8);
      EXPECT_EQ(DiskLibErrToMsg(err),
                std::string("@&!*@*@(msg.iofilter.") + filt[sub].name + ")" + filt[sub].text);
   }
}

// The got values are computed while the array is being filled, so all conversions in it have run
// before the first comparison. The what text is then the only pointer to the row that failed.
struct ConvCase {
   const char *what;
   DiskLibError got;
   DiskLibError want;
};

TEST(DiskLibError, Converters)
{
   // File result 2 is a generic failure whose cause is taken from errno, so errno is set right
   // before each of the two calls. With errno 0 the result falls back to a system error carrying
   // 5, which is EIO; with ENOSPC it becomes DISKLIBERR_NOSPACE. Made inside the table, the two
   // calls could not each have their own errno.
   errno = 0;
   DiskLibError fileioGeneric = DiskLib_MakeError(DISKLIBERR_FILEIO, 2);
   errno = ENOSPC;
   DiskLibError fileioNoSpace = DiskLib_MakeError(DISKLIBERR_FILEIO, 2);
   // Sub-codes start at different bits. Most are shifted by 8: NOSPACE with 5 is 0x0D | 0x500 =
   // 0x50D. A file result is shifted by 12: 4 gives 0x4000 | 8 = 0x4008. An errno is shifted by
   // 16: EIO gives 0x50000 | 9. Object library and I/O manager codes can wrap another error above
   // bit 16: (2 << 16) | 4 is errno 2 and ends as FILENOTFOUND, (10 << 16) | 2 is file result 10
   // and ends as NOSPACE. A plugin error keeps 16 bits, so 0x12345678 leaves 0x5678.
   const ConvCase cases[] = {
      {"success", DiskLib_MakeError(0, 0), 0},
      {"SYSTEM ENOENT", DiskLib_MakeError(DISKLIBERR_SYSTEM, 2), DISKLIBERR_FILENOTFOUND},
      {"SYSTEM EIO", DiskLib_MakeError(DISKLIBERR_SYSTEM, EIO), DISKLIBERR_SYSTEM | (5u << 16)},
      {"FILEIO lock", DiskLib_MakeError(DISKLIBERR_FILEIO, 4), 0x4008},
      {"FILEIO generic, errno 0", fileioGeneric, DISKLIBERR_SYSTEM | (5u << 16)},
      {"FILEIO generic, ENOSPC", fileioNoSpace, DISKLIBERR_NOSPACE},
      {"FILEIO not found", DiskLib_MakeErrorFromFileIO(6), DISKLIBERR_FILENOTFOUND},
      {"FILEIO quota", DiskLib_MakeErrorFromFileIO(11), DISKLIBERR_NOSPACE},
      {"NOSPACE sub 5", DiskLib_MakeError(DISKLIBERR_NOSPACE, 5), 0x50D},
      {"errno EACCES", DiskLib_MakeErrorFromErrno(EACCES), DISKLIBERR_FILENOPERMISSION},
      {"errno EEXIST", DiskLib_MakeErrorFromErrno(EEXIST), DISKLIBERR_FILEEXISTS},
      {"errno EMFILE", DiskLib_MakeErrorFromErrno(EMFILE), DISKLIBERR_TOOMANYOPENFILES},
      {"errno ENAMETOOLONG", DiskLib_MakeErrorFromErrno(ENAMETOOLONG), DISKLIBERR_NAMETOOLONG},
      {"objlib errno", DiskLib_MakeErrorFromObjLib((2ull << 16) | 4), DISKLIBERR_FILENOTFOUND},
      {"objlib fileio", DiskLib_MakeErrorFromObjLib((10ull << 16) | 2), DISKLIBERR_NOSPACE},
      {"objlib readonly", DiskLib_MakeErrorFromObjLib(7), DISKLIBERR_RDONLY},
      {"objlib snapshots", DiskLib_MakeErrorFromObjLib(21), DISKLIBERR_SNAPSHOT | (1u << 8)},
      {"objlib no permission", DiskLib_MakeErrorFromObjLib(28), DISKLIBERR_FILENOPERMISSION},
      {"objlib other", DiskLib_MakeError(DISKLIBERR_OBJLIB, 12), DISKLIBERR_OBJLIB | (12u << 8)},
      {"iomgr errno", DiskLib_MakeErrorFromIOMgr((28ull << 16) | 2), DISKLIBERR_NOSPACE},
      {"iomgr readonly", DiskLib_MakeErrorFromIOMgr(11), DISKLIBERR_RDONLY},
      {"iomgr other", DiskLib_MakeError(DISKLIBERR_IOMGR, 1), DISKLIBERR_IOMGR | (1u << 8)},
      {"filtlib noSpace", DiskLib_MakeError(DISKLIBERR_FILTLIB, 7), DISKLIBERR_NOSPACE},
      {"filtlib busy", DiskLib_MakeErrorFromFiltLib(18), DISKLIBERR_BUSY},
      {"filtlib timeout", DiskLib_MakeErrorFromFiltLib(27), DISKLIBERR_FILTLIB | (27u << 8)},
      {"change tracker", DiskLib_MakeErrorFromChangeTracker(3), DISKLIBERR_CHANGETRACK | (3u << 8)},
      {"plugin", DiskLib_MakeErrorFromPlugin(0x12345678), DISKLIBERR_PLUGIN | (0x5678u << 8)},
      {"nbd", DiskLib_MakeError(DISKLIBERR_NBD, 4), DISKLIBERR_NBD | (4u << 8)},
   };
   // Whole values are compared, sub-code included, so a converter that finds the right code but
   // keeps a stray sub-code fails too.
   for (const ConvCase &c : cases) {
      EXPECT_EQ(c.got, c.want) << c.what;
   }
   // NOSPACE has no sub-error table, so the 5 in the upper bits changes nothing in its text.
   EXPECT_STREQ(DiskLib_Err2String(0x50D), kCodes[DISKLIBERR_NOSPACE].text);
   // Delegated messages keep their own marker form, which the text strips.
   EXPECT_STREQ(DiskLibErrToMsg(0x4008), FileIO_MsgError(FILEIO_LOCK));
   // The errno is read back from bit 16 up: 28 << 16 must give the same string as asking for errno
   // 28 directly.
   EXPECT_STREQ(DiskLib_Err2String(DISKLIBERR_SYSTEM | (28u << 16)), Err_Errno2String(28));
   // For an object library error the sub-code goes back to that library's own message function,
   // marker included.
   EXPECT_STREQ(DiskLibErrToMsg(DISKLIBERR_OBJLIB | (11u << 8)), ObjLib_ErrToMsg(11));
   // Only the low byte picks the name: 0x150D is code 0x0D with sub-code 0x15.
   EXPECT_STREQ(DiskLib_Err2Name(0x150D), "NOSPACE");
   // 200 is past the last code, 80, and gives a fixed string, not a null pointer, so callers can
   // print the result.
   EXPECT_STREQ(DiskLib_Err2Name(200), "UNKNOWN");
   EXPECT_STREQ(DiskLib_Err2String(0), "The operation completed successfully");
}

TEST(DiskLibError, AnOutOfTableValueLogsAndIsInvalid)
{
   Log_DiscardPending();
   // The module's level is set so that the line searched for below is written; the old level is
   // kept because it outlives this test and is put back at the end.
   int32_t old = Log_SetModuleLevel(LOG_MODULE_DISKLIB, 20);
   logtest::Capture cap("cap");
   // Without the capture attached the search below could only fail, so the test ends here if it
   // cannot be added.
   ASSERT_TRUE(Log_AddOutput(&cap.base));
   // 0x51 is 81, the first value with no row in kCodes. The plain text and the marked message both
   // fall back to the invalid entry, whose id is "msg.disklib.invalid".
   EXPECT_STREQ(DiskLib_Err2String(0x51), "Invalid Disklib error");
   EXPECT_STREQ(DiskLibErrToMsg(0x51), "@&!*@*@(msg.disklib.invalid)Invalid Disklib error");
   bool found = false;
   // Two lookups were made and other lines may have been captured around them, so one matching
   // line anywhere is enough. The match includes the hex value, which ties the line to this error.
   for (const std::string &t : cap.Texts()) {
      found |= t.find("DISKLIB-LIB_ERROR   : Err2MsgString: invalid DiskLibError: 0x51\n") !=
               std::string::npos;
   }
   EXPECT_TRUE(found);
   Log_SetModuleLevel(LOG_MODULE_DISKLIB, old);
}

/* Making such an error is the program's own mistake and ends it; its text
 * may be asked for an error from outside and reads as an invalid one (the
 * table in diskLibErrorTextTest.cc). */
TEST(DiskLibErrorDeathTest, AFilterCodeAbove34EndsTheProcess)
{
   // 35 is the first code past the 35 filter rows. EXPECT_DEATH runs the call in a child process
   // and matches what that prints to stderr; the pattern holds the place of the failing check, so
   // moving that check in the library means changing the number here.
   EXPECT_DEATH(DiskLib_MakeErrorFromFiltLib(35), "NOT_REACHED lib/disklib/diskLibError:409");
   // Packed by hand, the same sub-code does not go through the converter, so it reaches the text
   // lookup, which answers and returns.
   EXPECT_STREQ(DiskLibErrToMsg(DISKLIBERR_FILTLIB | (35u << 8)),
                "@&!*@*@(msg.disklib.invalid)Invalid Disklib error");
}

}  // namespace
