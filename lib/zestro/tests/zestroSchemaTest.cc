/*
 * The generated schema code: descriptor counts and names, packing against
 * the Python runtime of the same units, the field records and their freeing,
 * and the registry.
 */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "text/msgList.h"
#include "core/safeAlloc.h"
#include "testsupport/testFiles.h"
#include "zestro/zestroFields.h"
#include "zestro/zestroMessage.h"
#include "zestro/zestroRegistry.h"
#include "zestro/zestroSchema.h"
#include "zestroOffline/zestroOfflineCall.h"

namespace {

// Walks the generated message table in order and compares full names, so a nested message is asked
// for as "Disk.DiskInfo" and a request as "Audio_SetBackingInfo". An unknown name gives nullptr,
// and the registry test relies on that to tell which methods have no request message.
const ProtobufCMessageDescriptor *
FindMessage(const std::string &name)
{
   for (uint32_t i = 0; i < ZestroSchemaMessageCount; i++) {
      if (name == ZestroSchemaMessages[i]->name) {
         return ZestroSchemaMessages[i];
      }
   }
   return nullptr;
}

// The same linear scan over the enumeration table, keyed by the full dotted name such as
// "Audio.SoundEmulation". Callers check for nullptr before they read the values.
const ProtobufCEnumDescriptor *
FindEnum(const std::string &name)
{
   for (uint32_t i = 0; i < ZestroSchemaEnumCount; i++) {
      if (name == ZestroSchemaEnums[i]->name) {
         return ZestroSchemaEnums[i];
      }
   }
   return nullptr;
}

// The groups the schema's messages are counted in. A message falls into exactly one of them,
// judged from its name alone by KindOf.
enum class Kind { Field, Nested, Request, Transport };

// The order of the tests matters. The prefix test comes first because some transport messages also
// have a dot in their name: the counts below give 561 - 483 = 78 dotted names but only 75 nested
// ones, so 3 of the 5 transport messages would otherwise count as nested. The dot is tested before
// the underscore, so a name with both is nested.
Kind
KindOf(const std::string &name)
{
   // rfind with position 0 can match only at the start of the string, which makes it a prefix test
   // that does not scan the rest of the name.
   if (name.rfind("ZestroTransport", 0) == 0) {
      return Kind::Transport;
   }
   if (name.find('.') != std::string::npos) {
      return Kind::Nested;
   }
   return name.find('_') != std::string::npos ? Kind::Request : Kind::Field;
}

// Turns a field into a text key such as "required int32", so that a whole group of messages can be
// compared with one table of counts and a mismatch prints readably.
std::string
Shape(const ProtobufCFieldDescriptor &f)
{
   // Indexed by the protobuf-c label value, so the order must stay that of ProtobufCLabel:
   // required 0, optional 1, repeated 2, none 3.
   static const char *const labels[] = {"required", "optional", "repeated", "none"};
   std::string type;
   switch (f.type) {
   case PROTOBUF_C_TYPE_INT32: type = "int32"; break;
   case PROTOBUF_C_TYPE_INT64: type = "int64"; break;
   case PROTOBUF_C_TYPE_BOOL: type = "bool"; break;
   case PROTOBUF_C_TYPE_DOUBLE: type = "double"; break;
   case PROTOBUF_C_TYPE_STRING: type = "string"; break;
   case PROTOBUF_C_TYPE_BYTES: type = "bytes"; break;
   case PROTOBUF_C_TYPE_MESSAGE: type = "message"; break;
   // A type not listed above, such as a protobuf enum, becomes "other". The expected tables have
   // no such key, so a field of that type in a field, nested or request message fails the
   // comparison.
   default: type = "other"; break;
   }
   return std::string(labels[f.label]) + " " + type;
}

using ShapeTable = std::map<std::string, int>;

TEST(ZestroSchemaTest, DescriptorsGiveTheCountsOfTheSchema)
{
   ASSERT_EQ(ZestroSchemaMessageCount, 561u);
   ASSERT_EQ(ZestroSchemaEnumCount, 97u);
   // operator[] creates missing entries at zero, so a shape or object that never occurs leaves no
   // key behind. The map comparisons below therefore catch unexpected shapes as well as wrong
   // counts.
   std::map<Kind, ShapeTable> shapes;
   std::map<Kind, int> counts, fieldless;
   std::map<std::string, int> requestsPerObject;
   int top = 0;
   for (uint32_t i = 0; i < ZestroSchemaMessageCount; i++) {
      const ProtobufCMessageDescriptor *d = ZestroSchemaMessages[i];
      EXPECT_EQ(d->magic, PROTOBUF_C__MESSAGE_DESCRIPTOR_MAGIC);
      EXPECT_STREQ(d->package_name, "");
      std::string name = d->name;
      Kind kind = KindOf(name);
      counts[kind]++;
      // Adds 1 when the name has no dot. This counts across the groups, independently of KindOf:
      // 70 field messages, 411 requests and the 2 undotted transport messages give 483.
      top += name.find('.') == std::string::npos;
      fieldless[kind] += d->n_fields == 0;
      if (kind == Kind::Request) {
         // The object is the text before the first underscore, so "Audio_SetBackingInfo" counts
         // for "Audio".
         requestsPerObject[name.substr(0, name.find('_'))]++;
      }
      for (unsigned f = 0; f < d->n_fields; f++) {
         shapes[kind][Shape(d->fields[f])]++;
         if (f > 0) {
            // Strictly less, so a repeated field number fails as well as one out of order.
            // protobuf-c describes the fields of a message sorted by number.
            EXPECT_LT(d->fields[f - 1].id, d->fields[f].id) << name;
         }
      }
   }
   // The four group counts below add up to the table size: 70 + 75 + 411 + 5 = 561. A message
   // added to the schema changes one of them, the total above, and for a request the per-object
   // table too.
   EXPECT_EQ(top, 483);
   EXPECT_EQ(counts[Kind::Field], 70);
   EXPECT_EQ(counts[Kind::Nested], 75);
   EXPECT_EQ(counts[Kind::Request], 411);
   EXPECT_EQ(counts[Kind::Transport], 5);
   EXPECT_EQ(fieldless[Kind::Request], 41);
   EXPECT_EQ(fieldless[Kind::Field], 4);
   EXPECT_EQ(shapes[Kind::Field],
             (ShapeTable{{"required bool", 160}, {"required int32", 107},
                         {"optional string", 85}, {"repeated message", 44},
                         {"required message", 28}, {"required int64", 19},
                         {"repeated string", 9}, {"required bytes", 7},
                         {"repeated int64", 3}, {"repeated int32", 1},
                         {"required double", 1}}));
   EXPECT_EQ(shapes[Kind::Nested],
             (ShapeTable{{"required int32", 142}, {"optional string", 134},
                         {"required bool", 108}, {"required int64", 31},
                         {"required double", 20}, {"required message", 9},
                         {"required bytes", 7}, {"repeated string", 6},
                         {"repeated message", 5}, {"repeated int32", 1}}));
   EXPECT_EQ(shapes[Kind::Request],
             (ShapeTable{{"optional string", 340}, {"required int32", 192},
                         {"required bool", 130}, {"required bytes", 54},
                         {"required int64", 30}, {"required double", 21}}));

   // Lists only objects that have at least one request, 55 of the 70 in the registry, and its
   // numbers add up to the 411 requests counted above. An object that gains its first request
   // needs a new entry here.
   const std::map<std::string, int> perObject = {
      {"Bootstrap", 7}, {"ConfigParams", 3}, {"FaultTolerance", 14}, {"Hbr", 3},
      {"LogTQX", 3}, {"Migrate", 6}, {"MiscOpts", 23}, {"Moltra", 4}, {"OverheadMem", 1},
      {"PowerState", 11}, {"Sched", 13}, {"Snapshot", 10}, {"SnapshotTree", 1},
      {"UUIDTQX", 1}, {"Upgrade", 3}, {"VMAutomation", 2}, {"VNUMA", 1}, {"VmhsBridge", 2},
      {"ZestroSample", 12}, {"DeviceGroup", 3}, {"DeviceSwap", 2}, {"Disk", 41},
      {"Floppy", 5}, {"HotPlugManager", 7}, {"NVDimm", 2}, {"NVME", 7}, {"PCIPassthru", 21},
      {"SATA", 9}, {"SCSI", 10}, {"Audio", 8}, {"Bios", 9}, {"Chipset", 3}, {"EfiVars", 3},
      {"Ethernet", 27}, {"KESTIL", 1}, {"Parallel", 4}, {"Sensor", 9}, {"Serial", 6},
      {"UsbDevice", 6}, {"VSock", 5}, {"VTPM", 2}, {"VUsb", 8}, {"VWDT", 1},
      {"DataSetsMgr", 6}, {"GuestMemMaps", 2}, {"GuestOS", 2}, {"GuestOps", 30},
      {"GuestQuiesce", 5}, {"GuestStats", 1}, {"MKS", 10}, {"NamespaceMgr", 7},
      {"SHAREFS", 11}, {"Tools", 13}, {"ToolsInstallManager", 3}, {"VMVariable", 2},
   };
   EXPECT_EQ(requestsPerObject, perObject);
}

TEST(ZestroSchemaTest, DescriptorNamesAreProtocCs)
{
   const ProtobufCMessageDescriptor *info = FindMessage("Disk.DiskInfo");
   ASSERT_NE(info, nullptr);
   EXPECT_STREQ(info->short_name, "DiskInfo");
   // A dot in the schema name becomes a double underscore in the C name, while the single
   // underscore of a request is dropped altogether, as the next message shows. Only the name
   // member keeps the form that FindMessage looks for.
   EXPECT_STREQ(info->c_name, "Disk__DiskInfo");
   const ProtobufCMessageDescriptor *backing = FindMessage("Audio_SetBackingInfo");
   ASSERT_NE(backing, nullptr);
   EXPECT_STREQ(backing->short_name, "AudioSetBackingInfo");
   EXPECT_STREQ(backing->c_name, "AudioSetBackingInfo");
   // protobuf-c allocates sizeof_message bytes when it unpacks, and callers then cast the result
   // to the C struct, so the two sizes have to agree.
   EXPECT_EQ(backing->sizeof_message, sizeof(AudioSetBackingInfo));
   const ProtobufCEnumDescriptor *sound = FindEnum("Audio.SoundEmulation");
   ASSERT_NE(sound, nullptr);
   ASSERT_EQ(sound->n_values, 3u);
   EXPECT_STREQ(sound->values[0].name, "SOUND_ES1371");
   EXPECT_STREQ(sound->values[0].c_name, "AUDIO__SOUND_EMULATION__SOUND_ES1371");
   // The enumerator is a compile-time constant of the generated header, while the values above
   // come from the descriptor. Together they tie the header to the table.
   EXPECT_EQ(AUDIO__SOUND_EMULATION__SOUND_HDAUDIO, 2);
   // Every enumeration runs from 0 in steps of 1.
   for (uint32_t i = 0; i < ZestroSchemaEnumCount; i++) {
      // With this rule a value is also its own index, so names can be kept in a plain array:
      // SOUND_HDAUDIO is 2 and sits at position 2.
      for (unsigned v = 0; v < ZestroSchemaEnums[i]->n_values; v++) {
         EXPECT_EQ(ZestroSchemaEnums[i]->values[v].value, static_cast<int>(v));
      }
   }
}

/* ---- Packing ---- */

std::string
Hex(const std::vector<uint8_t> &bytes)
{
   std::string out;
   // Two hex digits and the terminating NUL that snprintf writes.
   char buf[3];
   for (uint8_t b : bytes) {
      snprintf(buf, sizeof buf, "%02x", b);
      out += buf;
   }
   return out;
}

std::vector<uint8_t>
Pack(const ProtobufCMessage *msg)
{
   // The buffer is sized by protobuf-c's own prediction before anything is written, so the next
   // line checks that the packer writes exactly that many bytes. A message without fields gives an
   // empty vector.
   std::vector<uint8_t> out(protobuf_c_message_get_packed_size(msg));
   // EXPECT rather than ASSERT, because gtest's fatal checks return without a value and so cannot
   // be used in a function that returns one.
   EXPECT_EQ(protobuf_c_message_pack(msg, out.data()), out.size());
   return out;
}

/* The request table that packRequests.py packs the same way. */
std::vector<std::vector<uint8_t>>
PackRequestTable()
{
   std::vector<std::vector<uint8_t>> out;
   BootstrapMessageReply reply;
   // Init sets the descriptor pointer that packing works from and gives the fields their defaults,
   // so it has to run before any member is assigned.
   protobuf_c_message_init(&bootstrap__message_reply__descriptor, &reply);
   // A negative int32 is sign-extended to 64 bits on the wire and takes ten varint bytes. The
   // record packs to 08, nine times ff, 01 and then 10 02 for the choice.
   reply.seq = -1;
   reply.choice = 2;
   out.push_back(Pack(&reply.base));

   AudioSetBackingInfo backing;
   protobuf_c_message_init(&audio__set_backing_info__descriptor, &backing);
   // hostdevice is left unset here, so field 1 is absent and the record packs to 1002 alone.
   backing.emulation = 2;
   out.push_back(Pack(&backing.base));
   char empty[] = "";
   // A pointer to an empty string counts as present. The same record now packs to 0a001002, with
   // field 1 at length 0, so null and empty stay distinct on the wire. The text lives in a local
   // array because the member is a non-const char pointer.
   backing.hostdevice = empty;
   out.push_back(Pack(&backing.base));

   SensorSetCompass compass;
   protobuf_c_message_init(&sensor__set_compass__descriptor, &compass);
   // Doubles travel as eight little-endian bytes. 90.0 is 0x4056800000000000, so the record is 09
   // followed by 0000000000805640.
   compass.compensatedmagneticnorth = 90.0;
   out.push_back(Pack(&compass.base));

   ZestroSampleSetBlobValue blob;
   protobuf_c_message_init(&zestro_sample__set_blob_value__descriptor, &blob);
   // Nothing is set after init, yet a required bytes field is still written, as tag 0a and length
   // 00.
   out.push_back(Pack(&blob.base));

   BootstrapKill kill;
   protobuf_c_message_init(&bootstrap__kill__descriptor, &kill);
   // A request without fields packs to zero bytes, which is why the expected list ends in an empty
   // string.
   out.push_back(Pack(&kill.base));

   HbrSetHBRVmConfig hbr;
   protobuf_c_message_init(&hbr__set_hbrvm_config__descriptor, &hbr);
   char rep[] = "r\xc3\xa9p";
   // This record mixes the harder values: a number that needs more than 32 bits, text with a
   // two-byte UTF-8 character and a negative number. It has no golden string and is checked
   // against the Python output alone.
   hbr.generation = int64_t(1) << 40;
   hbr.vmreplicationid = rep;
   hbr.port = 902;
   hbr.rpo = -5;
   hbr.quiesceguestenabled = 1;
   hbr.oppupdatesenabled = 1;
   hbr.netencryptionenabled = 1;
   hbr.datasetsreplicationenabled = 1;
   out.push_back(Pack(&hbr.base));
   return out;
}

// Captures standard output only. If the command cannot be started the result is empty; if it exits
// with an error, a test failure is recorded and whatever it printed is still returned.
std::string
RunCommand(const std::string &command)
{
   std::string out;
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      return out;
   }
   char buf[256];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      // Appends by length instead of treating the buffer as a C string, since fread adds no
      // terminator.
      out.append(buf, n);
   }
   EXPECT_EQ(pclose(p), 0) << command;
   return out;
}

class ZestroSchemaPackTest : public testsupport::TempDirTest {};

TEST_F(ZestroSchemaPackTest, RequestsPackAsThePythonRuntimeDoes)
{
   // Positions matter from here on: index 0 is the Bootstrap reply and index 3 the compass, and
   // both are picked out by number further down.
   std::vector<std::vector<uint8_t>> packed = PackRequestTable();
   const std::vector<std::string> golden = {
      "08ffffffffffffffffff011002", "1002", "0a001002", "090000000000805640", "0a00", "",
   };
   // The loop runs over the six golden strings, not over the seven packed records. They pin the
   // wire form without any help from the Python side.
   for (size_t i = 0; i < golden.size(); i++) {
      EXPECT_EQ(Hex(packed[i]), golden[i]) << i;
   }
   // The first macro is wrapped in a std::string so that + works; the string literals next to each
   // other are joined by the compiler. The script is given the protoc path, the directory of the
   // .proto files and this test's own directory.
   std::string python = RunCommand(std::string(ZESTRO_TEST_PYTHON) + " " NORVANE_TEST_DATA
                            "/packRequests.py " ZESTRO_TEST_PROTOC " " ZESTRO_TEST_PROTO_DIR
                            " " + dir_);
   std::string ours;
   // One line of hex for each record, in table order. The field-less Kill request contributes a
   // bare newline, so the script has to print an empty line for it too.
   for (const auto &p : packed) {
      ours += Hex(p) + "\n";
   }
   EXPECT_EQ(ours, python);

   // The wire shows field numbers and types as the schema gives them.
   testsupport::WriteAll(Path("reply.bin"), std::string(packed[0].begin(), packed[0].end()));
   // --decode_raw knows no schema, so it cannot tell that field 1 is signed and prints the
   // ten-byte -1 as 2^64 - 1.
   EXPECT_EQ(RunCommand(std::string(ZESTRO_TEST_PROTOC) + " --decode_raw < " + Path("reply.bin")),
             "1: 18446744073709551615\n2: 2\n");
   testsupport::WriteAll(Path("compass.bin"), std::string(packed[3].begin(), packed[3].end()));
   EXPECT_EQ(RunCommand(std::string(ZESTRO_TEST_PROTOC) + " --decode_raw < " + Path("compass.bin")),
             "1: 0x4056800000000000\n");
}

/* A generator over a copy of the data with one line changed. */
class ZestroSchemaDataTest : public testsupport::TempDirTest {
protected:
   /* glue: the mode of the device glue generator to run instead of the schema's. */
   std::string Generate(const std::string &unit, const std::string &from, const std::string &to,
                        const char *glue = nullptr)
   {
      // Copies the schema directory into the test's own directory with one edit in the file called
      // unit, runs a generator over the copy and returns what it printed. The source tree is only
      // read.
      const std::string source = NORVANE_SOURCE_ROOT "/lib/zestro/schema";
      mkdir(Path("schema").c_str(), 0700);
      for (const std::string &name : testsupport::List(source)) {
         std::string text = testsupport::ReadAll(source + "/" + name);
         if (name == unit) {
            // Only the first occurrence is replaced, so from must be long enough to hit the
            // intended line. Text that is not found fails the test, since otherwise the generator
            // would run on unchanged data.
            size_t at = text.find(from);
            EXPECT_NE(at, std::string::npos) << from;
            if (at != std::string::npos) {
               text.replace(at, from.size(), to);
            }
         }
         testsupport::WriteAll(Path("schema/" + name), text);
      }
      std::string offline = NORVANE_SOURCE_ROOT "/lib/zestroOffline/";
      // The two generators take their arguments in different orders: the glue generator has the
      // mode first and offlineApi.def before the schema directory, the schema generator has the
      // schema directory first and a protoc-c argument before the output path.
      std::string command =
         glue ? std::string(ZESTRO_TEST_PYTHON) + " " + offline + "gen_device_glue.py " + glue +
                   " " +
                   offline + "offlineApi.def " + Path("schema") + " " + Path("out")
              : std::string(ZESTRO_TEST_PYTHON) + " " NORVANE_SOURCE_ROOT
                   "/lib/zestro/gen_zestro_schema.py " + Path("schema") + " " + offline +
                   "offlineApi.def protoc-c " + Path("out");
      // Standard error is merged into the output, so the message is caught on whichever stream the
      // generator writes it.
      FILE *p = popen((command + " 2>&1").c_str(), "r");
      std::string out;
      char buf[512];
      size_t n;
      while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) {
         out.append(buf, n);
      }
      // If the command could not be started, status is -1 and the output empty. The check below
      // then passes, and it is the caller's search for its message that fails.
      int status = p != nullptr ? pclose(p) : -1;
      // This helper serves refusals only: a generator that accepts the edited data and exits with
      // 0 fails the test here, before any message is compared.
      EXPECT_NE(status, 0) << out;
      return out;
   }
};

TEST_F(ZestroSchemaDataTest, TheGeneratorRefusesBadData)
{
   // Each row breaks one rule. The first drops a request, so the count falls from 561 to 560. The
   // second puts another request in place of one, which leaves the count at 561, so only the check
   // of order and repeats can catch it. The Moltra.SetEnabled row uses a real method that is
   // refused for having an offline entry point.
   const struct {
      const char *unit, *from, *to, *message;
   } cases[] = {
      {"Audio.txt", "- `Audio_SetAllowGuestControl`: 1 `allowGuestControl` required bool.\n",
       "", "messages: 560, expected 561"},
      {"Audio.txt", "- `Audio_SetNumaNode`: 1 `numaNode` required int32.\n",
       "- `Audio_SetPresent`: 1 `present` required bool.\n", "out of order or repeated"},
      {"Audio.txt", "- `Audio_SetAllowGuestControl`",
       "- `Audio_SetPresent`: 1 `present` required bool.\n- `Audio_SetAllowGuestControl`",
       "out of order or repeated"},
      {"Audio.txt", "10 `connectionStatus` required int32",
       "10 `connectionStatus` required `Audio.Nope`",
       "unknown type Audio.Nope"},
      {"Audio.txt", "2 `enableAEC`", "1 `enableAEC`", "fields out of number order"},
      {"Audio.txt", "1 `AUDIO_DISCONNECT_OP`", "2 `AUDIO_DISCONNECT_OP`", "values run from 0"},
      {"side.toml", "\"Disk.Wipe\"", "\"Disk.Wipes\"", "unknown methods ['Disk.Wipes']"},
      {"side.toml", "\"VUsb.UsbInfo\" = \"label\"", "\"VUsb.UsbInfo\" = \"lable\"",
       "has no key field lable"},
      {"side.toml", "\"Moltra.Reset\"", "\"Moltra.Rest\"",
       "vmState.running names Moltra.Rest, which is no method"},
      {"side.toml", "\"Disk.ConnectionControl\"", "\"Dsik.ConnectionControl\"",
       "vmState.running names Dsik.ConnectionControl, which is no method"},
      {"side.toml", "\"Moltra.Reset\"", "\"Moltra.SetEnabled\"",
       "vmState.running names Moltra.SetEnabled, which has an offline entry point"},
      {"side.toml", "\"MKS.RefreshScreenshot\"", "\"MKS.SendKeyEvent\"",
       "vmState.running out of byte order or repeated"},
   };
   for (const auto &c : cases) {
      // Removes the copy of the case before, so that each case runs on a tree holding its own edit
      // and no other.
      testsupport::RemoveTree(Path("schema"));
      // A substring search, because the message is only a part of what the generator prints.
      EXPECT_NE(Generate(c.unit, c.from, c.to).find(c.message), std::string::npos) << c.message;
   }
}

/* The device glue reads the VM states through the same reader. */
TEST_F(ZestroSchemaDataTest, TheGlueRefusesAWrongVmStateName)
{
   // The same edit as in a case of the schema generator's test, but run through the glue
   // generator. The expected text starts with that script's name, which proves which of the two
   // refused.
   std::string out = Generate("side.toml", "\"Moltra.Reset\"", "\"Moltra.Rest\"", "online");
   EXPECT_NE(out.find("gen_device_glue.py: side.toml: vmState.running names Moltra.Rest, "
                      "which is no method"),
             std::string::npos)
      << out;
}

/* The front end's shown fields and own names name only what the schema has. */
TEST_F(ZestroSchemaDataTest, TheShownFieldsRefuseUnknownNames)
{
   // Several rows use names that do exist but do not fit. numShrinkable is a member of the Disk
   // client record, yet not of the shared one; label is a string and cannot carry an enumeration;
   // running is a bool and cannot be unsigned; and perDisk is given the key "cdroms", which
   // perCdrom already has.
   const struct {
      const char *from, *to, *message;
   } cases[] = {
      {"[shown.\"Moltra\"]", "[shown.\"Moltraa\"]", "shown names Moltraa, which is no record"},
      {"fields = [\"enabled\"]", "fields = [\"enabld\"]",
       "shown Moltra has no shared field enabld"},
      {"\"hardDiskHostBuffer\", \"hardDiskPageAlignment\"",
       "\"numShrinkable\", \"hardDiskPageAlignment\"",
       "shown Disk has no shared field numShrinkable"},
      {"enums.busType = \"BusType\"", "enums.busType = \"BusTyp\"",
       "shown NVME.NvmeHbaInfo.busType: NVME has no enumeration BusTyp"},
      {"enums.busType = \"BusType\"", "enums.label = \"BusType\"",
       "shown NVME.NvmeHbaInfo.label is string, not int32"},
      {"enums.busType = \"BusType\"", "enums.bus = \"BusType\"",
       "shown NVME.NvmeHbaInfo names an enumeration for bus, which it does not show"},
      {"\"NVME.HbaType\" = [[\"nvme\", 0]]", "\"NVME.HbaTyp\" = [[\"nvme\", 0]]",
       "frontEndNames names NVME.HbaTyp, which is no enumeration"},
      {"\"NVME.HbaType\" = [[\"nvme\", 0]]", "\"NVME.HbaType\" = [[\"nvme\", 1]]",
       "frontEndNames NVME.HbaType: NVME.HbaType has no value 1"},
      {"unsigned = [\"version\"]", "unsigned = [\"running\"]", "shown Tools.running is bool, not int32"},
      {"keys.perCdrom = \"cdroms\"", "keys.perCdromm = \"cdroms\"",
       "shown Disk names a key for perCdromm, which it does not show"},
      {"keys.perDisk = \"disks\"", "keys.perDisk = \"cdroms\"", "shown Disk shows a key twice"},
      {"\"Tools.InstallType\" = [", "\"Tools.GuestLogLevel\" = [",
       "frontEndEnums Tools.GuestLogLevel is a schema enumeration"},
      {"entries = \"values\"", "entries = \"valuez\"",
       "shown ConfigParams has no shared field valuez"},
      {"entries = \"values\"", "fields = [\"values\"]",
       "shown ConfigParams.values is repeated ConfigParams.Entry, which is not shown"},
   };
   // All of these edits go to side.toml and run in the "vocabularies" mode. The script and file
   // name are put in front of the message, so the refusal must come from the glue generator and
   // name that file.
   for (const auto &c : cases) {
      testsupport::RemoveTree(Path("schema"));
      std::string out = Generate("side.toml", c.from, c.to, "vocabularies");
      EXPECT_NE(out.find(std::string("gen_device_glue.py: side.toml: ") + c.message),
                std::string::npos)
         << out;
   }
}

/* A vocabulary of the front end's own names an int32 field of its object. */
TEST_F(ZestroSchemaDataTest, TheOwnVocabulariesNameAnInt32Field)
{
   // The first three rows keep a real object and change the name after the dot, so the check of
   // the field refuses them. The last one changes the object itself and gets a different message.
   const struct {
      const char *from, *to, *message;
   } cases[] = {
      {"\"Tools.VersionStatus\" = [", "\"Tools.VersionStatuz\" = [",
       "frontEndEnums names Tools.VersionStatuz, which is no int32 field of Tools"},
      {"\"Tools.InstallState\" = [", "\"Tools.Running\" = [",
       "frontEndEnums names Tools.Running, which is no int32 field of Tools"},
      {"\"ToolsInstallManager.InstallStatus\" = [", "\"ToolsInstallManager.Manifest\" = [",
       "frontEndEnums names ToolsInstallManager.Manifest, which is no int32 field of "
       "ToolsInstallManager"},
      {"\"Tools.InstallState\" = [", "\"Tool.InstallState\" = [",
       "frontEndEnums names Tool.InstallState, which is no Object.Name"},
   };
   for (const auto &c : cases) {
      testsupport::RemoveTree(Path("schema"));
      std::string out = Generate("side.toml", c.from, c.to, "vocabularies");
      EXPECT_NE(out.find(std::string("gen_device_glue.py: side.toml: ") + c.message),
                std::string::npos)
         << out;
   }
}

TEST(ZestroSchemaTest, FieldMessagesUnpackOnlyWhole)
{
   // HotButton: 1 sleepState required int64; 99 is not in the schema.
   const uint8_t withUnknown[] = {0x08, 0x05, 0x98, 0x06, 0x07};
   // The bytes 08 05 are field 1 with value 5. 98 06 is a two-byte tag: 0x18 + (6 << 7) = 792 = 99
   // * 8, so field 99 with wire type 0, and 07 is its value.
   ProtobufCMessage *msg =
      protobuf_c_message_unpack(&hot_button__descriptor, nullptr, sizeof withUnknown, withUnknown);
   ASSERT_NE(msg, nullptr);
   // The cast holds because a generated struct starts with its ProtobufCMessage base, so both have
   // the same address.
   EXPECT_EQ(reinterpret_cast<HotButton *>(msg)->sleepstate, 5);
   ASSERT_EQ(msg->n_unknown_fields, 1u);
   EXPECT_EQ(msg->unknown_fields[0].tag, 99u);
   // The null allocator must match the one given to unpack: both stand for protobuf-c's default,
   // so the memory goes back to where it came from.
   protobuf_c_message_free_unpacked(msg, nullptr);

   // Missing its required field, or cut short: no record.
   EXPECT_EQ(protobuf_c_message_unpack(&hot_button__descriptor, nullptr, 0, withUnknown), nullptr);
   // A length of 1 leaves the tag byte 08 with no value after it.
   EXPECT_EQ(protobuf_c_message_unpack(&hot_button__descriptor, nullptr, 1, withUnknown), nullptr);
   // Well formed on the wire but without field 1, so it is the missing required field and not a
   // broken encoding that makes unpacking fail.
   const uint8_t unknownOnly[] = {0x98, 0x06, 0x07};
   EXPECT_EQ(protobuf_c_message_unpack(&hot_button__descriptor, nullptr, sizeof unknownOnly,
                                       unknownOnly),
             nullptr);
   // The field-less one unpacks from nothing.
   msg = protobuf_c_message_unpack(&vmhs_bridge__descriptor, nullptr, 0, withUnknown);
   ASSERT_NE(msg, nullptr);
   protobuf_c_message_free_unpacked(msg, nullptr);
}

/* A field number 0 is invalid: protobuf-c keeps an over-long tag of it as
 * an unknown field it cannot pack back, so the product refuses it. */
TEST(ZestroSchemaTest, AFieldNumberZeroIsRefusedAtUnpack)
{
   // 80 00 is a two-byte encoding of the varint 0, which reads as field number 0 with wire type 0,
   // and 07 is its value. The valid field 1 stands in front of it, so nothing else in the record
   // can cause the refusal.
   const uint8_t fieldZero[] = {0x08, 0x05, 0x80, 0x00, 0x07};
   ProtobufCMessage *raw =
      protobuf_c_message_unpack(&hot_button__descriptor, nullptr, sizeof fieldZero, fieldZero);
   ASSERT_NE(raw, nullptr);   /* the library alone takes it */
   ASSERT_EQ(raw->n_unknown_fields, 1u);
   EXPECT_EQ(raw->unknown_fields[0].tag, 0u);
   protobuf_c_message_free_unpacked(raw, nullptr);
   EXPECT_EQ(Zestro_UnpackMessage(&hot_button__descriptor, sizeof fieldZero, fieldZero), nullptr);

   /* Other unknown fields still pass, and what passes packs to itself. */
   const uint8_t withUnknown[] = {0x08, 0x05, 0x98, 0x06, 0x07};
   ProtobufCMessage *msg =
      Zestro_UnpackMessage(&hot_button__descriptor, sizeof withUnknown, withUnknown);
   ASSERT_NE(msg, nullptr);
   // protobuf-c writes the known fields first and the unknown ones after them. The input has that
   // same order, so the five bytes come back identical.
   std::vector<uint8_t> packed(protobuf_c_message_get_packed_size(msg));
   EXPECT_EQ(protobuf_c_message_pack(msg, packed.data()), sizeof withUnknown);
   EXPECT_EQ(packed, std::vector<uint8_t>(withUnknown, withUnknown + sizeof withUnknown));
   protobuf_c_message_free_unpacked(msg, nullptr);
}

/* ---- Field records ---- */

TEST(ZestroFieldsTest, ClientRecordsLeadWithTheSharedMembers)
{
   // Disk: the shrink members follow the shared run.
   EXPECT_EQ(offsetof(DiskFieldsShared, zideCacheEnabled),
             offsetof(ZestroClientFieldsDisk, zideCacheEnabled));
   // The shared struct's size is rounded up to its alignment, while in the client record the next
   // member may start inside what is tail padding in the shared one. The 8 allows for that, so the
   // check is a lower bound and not an exact offset.
   EXPECT_GE(offsetof(ZestroClientFieldsDisk, numShrinkable), sizeof(DiskFieldsShared) - 8);
   EXPECT_GT(offsetof(ZestroClientFieldsDisk, numShrinkable),
             offsetof(ZestroClientFieldsDisk, zideCacheEnabled));
   EXPECT_LT(offsetof(ZestroClientFieldsDisk, perCdrom),
             offsetof(ZestroClientFieldsDisk, perDisk));
   // ConfigParams: volatileValues moves behind values.
   EXPECT_LT(offsetof(ZestroClientFieldsConfigParams, values),
             offsetof(ZestroClientFieldsConfigParams, volatileValues));
   // GuestInfo: the shared record is osDetailedData alone.
   EXPECT_EQ(sizeof(GuestInfoFieldsShared), 2 * sizeof(void *));
   // The shared member has to come first even though the client record has many others, since
   // shared fields form the leading part of the client record.
   EXPECT_LT(offsetof(ZestroClientFieldsGuestInfo, osDetailedData),
             offsetof(ZestroClientFieldsGuestInfo, ip));
   // Field-less objects: the header alone in both records.
   EXPECT_EQ(sizeof(GuestMemMapsFieldsShared), sizeof(void *));
   // The header is a single pointer, the destroy function that the freeing test sets.
   // GuestMemMaps, GuestOps, VMVariable and VmhsBridge are the four objects without fields that
   // the registry test counts.
   EXPECT_EQ(sizeof(ZestroClientFieldsGuestOps), sizeof(void *));
   EXPECT_EQ(sizeof(ZestroClientFieldsVMVariable), sizeof(void *));
   EXPECT_EQ(sizeof(ZestroClientFieldsVmhsBridge), sizeof(void *));
   // Nothing shared: Heartbeat's shared record is the header alone.
   EXPECT_EQ(sizeof(HeartbeatFieldsShared), sizeof(void *));
   EXPECT_EQ(sizeof(VSockFieldsShared), sizeof(void *));
   EXPECT_GT(sizeof(ZestroClientFieldsHeartbeat), sizeof(void *));
}

// Builds an array of copied strings from the heap, ready to be owned by a record whose destroy
// function frees both the strings and the array. There is no terminating null entry, so the caller
// has to set the matching count: {"x", "y"} gives two pointers and needs a count of 2.
char **
Strings(std::initializer_list<const char *> texts)
{
   char **out = static_cast<char **>(Util_SafeCalloc(texts.size(), sizeof(char *)));
   size_t i = 0;
   for (const char *t : texts) {
      out[i++] = Util_SafeStrdup(t);
   }
   return out;
}

// The counterpart of Strings for plain numbers and blob bytes: one heap block to be owned by the
// record, with its length kept separately by the caller.
template <typename T>
T *
Values(std::initializer_list<T> values)
{
   T *out = static_cast<T *>(Util_SafeCalloc(values.size(), sizeof(T)));
   size_t i = 0;
   for (T v : values) {
      out[i++] = v;
   }
   return out;
}

TEST(ZestroFieldsTest, FilledRecordsFreeWholeThroughTheirHeader)
{
   // Both the general free and a record's own destroy function must accept null.
   ZestroFields_Free(nullptr);
   ZestroClientFieldsSnapshotTree_Destroy(nullptr);

   // Zeroed allocation matters: members that are not filled below stay null or 0, and the destroy
   // function goes through those as well.
   auto *tree = static_cast<ZestroClientFieldsSnapshotTree *>(
      Util_SafeCalloc(1, sizeof(ZestroClientFieldsSnapshotTree)));
   // ZestroFields_Free is not told which record it gets. The pointer stored here is what leads it
   // to the right destroy function, so it has to be set before the record is freed.
   tree->destroy = ZestroClientFieldsSnapshotTree_Destroy;
   tree->snapshotsCount = 2;
   tree->snapshots = static_cast<SnapshotTree_SnapshotInfo *>(
      Util_SafeCalloc(2, sizeof(SnapshotTree_SnapshotInfo)));
   for (int i = 0; i < 2; i++) {
      // Each element owns two strings, two arrays of strings and an array of numbers, so freeing
      // has to go through the elements before it gives up the array that holds them.
      SnapshotTree_SnapshotInfo *s = &tree->snapshots[i];
      s->uid = i + 1;
      s->displayName = Util_SafeStrdup("snap");
      s->description = Util_SafeStrdup("desc");
      s->files = Strings({"a.tqsn", "b.tqsn"});
      s->filesCount = 2;
      s->clones = Strings({"c"});
      s->clonesCount = 1;
      s->tiers = Values<int32_t>({1, 2, 3});
      s->tiersCount = 3;
   }
   tree->mruItems = Values<int32_t>({2});
   tree->mruItemsCount = 1;
   tree->cloneOf = Strings({"x", "y"});
   tree->cloneOfCount = 2;
   // The test has no EXPECT of its own. A double or wrong free shows as a crash and a forgotten
   // member as a leak under a memory checker. The pointer must not be used after this call.
   ZestroFields_Free(tree);

   auto *boot = static_cast<ZestroClientFieldsBootstrap *>(
      Util_SafeCalloc(1, sizeof(ZestroClientFieldsBootstrap)));
   boot->destroy = ZestroClientFieldsBootstrap_Destroy;
   boot->messagesCount = 2;
   boot->messages = static_cast<Bootstrap_MessageEvent *>(
      Util_SafeCalloc(2, sizeof(Bootstrap_MessageEvent)));
   for (int i = 0; i < 2; i++) {
      Bootstrap_MessageEvent *e = &boot->messages[i];
      e->id = Util_SafeStrdup("msg.question");
      e->text = Util_SafeStrdup("Go on?");
      // msgList starts out null from the zeroed allocation. Two appends make the list longer than
      // one entry, so freeing only its head would leave the second behind.
      MsgList_Append(&e->msgList, "@&!*@*@(msg.a)A %d", i);
      MsgList_Append(&e->msgList, "@&!*@*@(msg.b)B");
      // choices is embedded in the event by value: the array inside it is freed, but the choices
      // record itself is not a block of its own.
      e->choices.msgIDs = Strings({"yes", "no"});
      e->choices.msgIDsCount = 2;
   }
   ZestroFields_Free(boot);

   auto *sample = static_cast<ZestroClientFieldsZestroSample *>(
      Util_SafeCalloc(1, sizeof(ZestroClientFieldsZestroSample)));
   sample->destroy = ZestroClientFieldsZestroSample_Destroy;
   sample->stringValue = Util_SafeStrdup("s");
   sample->blobValue = Values<uint8_t>({1, 2});
   sample->blobValueLength = 2;
   sample->strArray = Strings({"p", "q"});
   sample->strArrayCount = 2;
   sample->int64Array = Values<int64_t>({7});
   sample->int64ArrayCount = 1;
   // sampleSet nests several levels by value, down to items[0].option.specOpt.desc, and mixes in a
   // heap array and a blob on the way, so freeing has to descend through both kinds of nesting.
   sample->sampleSet.modTime = Util_SafeStrdup("now");
   sample->sampleSet.itemsCount = 1;
   sample->sampleSet.items = static_cast<ZestroSample_SampleItem *>(
      Util_SafeCalloc(1, sizeof(ZestroSample_SampleItem)));
   sample->sampleSet.items[0].name = Util_SafeStrdup("item");
   sample->sampleSet.items[0].option.strOpt = Util_SafeStrdup("opt");
   sample->sampleSet.items[0].option.binOpt = Values<uint8_t>({9});
   sample->sampleSet.items[0].option.binOptLength = 1;
   sample->sampleSet.items[0].option.specOpt.desc = Util_SafeStrdup("spec");
   ZestroFields_Free(sample);

   // An empty record frees without touching an element.
   auto *bare = static_cast<ZestroClientFieldsDisk *>(
      Util_SafeCalloc(1, sizeof(ZestroClientFieldsDisk)));
   bare->destroy = ZestroClientFieldsDisk_Destroy;
   ZestroFields_Free(bare);
}

/* ---- Registry ---- */

uint32_t
KindOfField(const ProtobufCFieldDescriptor &f)
{
   // Translates a wire type into the registry's kind. The six types listed are the ones the
   // schema's requests use according to the shape table above, so the default is reached only if a
   // request gains a field of another type; 99 then makes the comparison with the parameter's kind
   // fail.
   switch (f.type) {
   case PROTOBUF_C_TYPE_INT32: return ZESTRO_KIND_INT32;
   case PROTOBUF_C_TYPE_INT64: return ZESTRO_KIND_INT64;
   case PROTOBUF_C_TYPE_BOOL: return ZESTRO_KIND_BOOL;
   case PROTOBUF_C_TYPE_DOUBLE: return ZESTRO_KIND_DOUBLE;
   case PROTOBUF_C_TYPE_STRING: return ZESTRO_KIND_STRING;
   case PROTOBUF_C_TYPE_BYTES: return ZESTRO_KIND_BLOB;
   default: return 99;
   }
}

TEST(ZestroRegistryTest, MethodsAreTheRequestsAndTheOfflineEntryPoints)
{
   uint32_t count = 0;
   const ZestroInterfaceDesc *ifaces = Zestro_GetInterfaceTable(&count);
   ASSERT_EQ(count, 70u);
   std::map<uint32_t, int> byFlags;
   int both = 0, online = 0, offline = 0, methods = 0;
   int noFields = 0, allShared = 0, noneShared = 0, split = 0;
   for (uint32_t i = 0; i < count; i++) {
      const ZestroInterfaceDesc &iface = ifaces[i];
      if (i > 0) {
         // Strictly ascending byte order, which also rules out two interfaces with the same name.
         // The methods within an interface are held to the same rule below.
         EXPECT_LT(strcmp(ifaces[i - 1].name, iface.name), 0);
      }
      // Compares addresses, so the look-up must return the table's own entry and not an equal
      // copy.
      EXPECT_EQ(Zestro_LookupInterface(iface.name), &iface);
      // details is an untyped pointer whose meaning depends on kind. These fatal checks come first
      // because the casts below are valid only for record types.
      ASSERT_EQ(iface.sharedType->kind, ZESTRO_KIND_RECORD);
      ASSERT_EQ(iface.clientType->kind, ZESTRO_KIND_RECORD);
      auto *shared = static_cast<const ZestroRecordDesc *>(iface.sharedType->details);
      auto *client = static_cast<const ZestroRecordDesc *>(iface.clientType->details);
      EXPECT_EQ(std::string(shared->recordName), std::string(iface.name) + "FieldsShared");
      EXPECT_EQ(std::string(client->recordName), std::string("ZestroClientFields") + iface.name);
      EXPECT_LE(shared->fieldCount, client->fieldCount);
      // The shared fields must be the first fields of the client record, in the same order. This
      // is the registry's side of the layout that the offset test checks on the structs.
      for (uint32_t f = 0; f < shared->fieldCount; f++) {
         EXPECT_STREQ(shared->fields[f].name, client->fields[f].name);
      }
      // The next four sums sort the interfaces into groups that do not overlap, so their expected
      // values add up to the whole table: 4 + 39 + 10 + 17 = 70.
      noFields += client->fieldCount == 0;
      allShared += client->fieldCount > 0 && shared->fieldCount == client->fieldCount;
      noneShared += client->fieldCount > 0 && shared->fieldCount == 0;
      split += shared->fieldCount > 0 && shared->fieldCount < client->fieldCount;
      for (uint32_t m = 0; m < iface.methodCount; m++) {
         const ZestroMethodDesc *desc = iface.methods[m];
         methods++;
         if (m > 0) {
            EXPECT_LT(strcmp(iface.methods[m - 1]->name, desc->name), 0);
         }
         EXPECT_EQ(Zestro_LookupMethod(iface.name, desc->name), desc);
         // The low two bits tell where a method exists: 1 offline only, 2 online only, 3 both. The
         // rest of the flags is masked off here and tallied below.
         uint32_t which = desc->flags & 3;
         both += which == 3;
         online += which == 2;
         offline += which == 1;
         // Methods with further bits are counted by their complete flags value, so a bit moved
         // from one method to another with different low bits shows up. For example 0x07 is a
         // method of both kinds with bit 0x04 added.
         if (desc->flags > 3) {
            byFlags[desc->flags]++;
         }
         // Ties the registry to the schema: a request message named object, underscore, method
         // must exist exactly when the online bit is set. The totals agree, as 290 methods of both
         // kinds and 121 online-only ones make the 411 requests of the first test.
         const ProtobufCMessageDescriptor *req =
            FindMessage(std::string(iface.name) + "_" + desc->name);
         EXPECT_EQ(req != nullptr, (desc->flags & ZESTRO_METHOD_ONLINE) != 0) << desc->name;
         if (req == nullptr) {
            // An offline-only method has no request to compare its parameters with.
            continue;
         }
         ASSERT_EQ(desc->paramCount, req->n_fields) << desc->name;
         for (uint32_t p = 0; p < desc->paramCount; p++) {
            EXPECT_STREQ(desc->params[p].name, req->fields[p].name);
            uint32_t kind = desc->params[p].type.kind;
            uint32_t wire = KindOfField(req->fields[p]);
            // The schema carries enumerated inputs as int32, so a parameter may be an enumeration
            // where the wire field is an int32. Any other difference in kind is a mismatch.
            EXPECT_TRUE(kind == wire || (kind == ZESTRO_KIND_ENUM && wire == ZESTRO_KIND_INT32))
               << iface.name << "." << desc->name << " " << desc->params[p].name;
         }
      }
   }
   EXPECT_EQ(noFields, 4);
   EXPECT_EQ(allShared, 39);
   EXPECT_EQ(noneShared, 10);
   EXPECT_EQ(split, 17);
   // The three groups below add up to this: 290 + 121 + 171 = 582.
   EXPECT_EQ(methods, 582);
   EXPECT_EQ(both, 290);
   EXPECT_EQ(online, 121);
   EXPECT_EQ(offline, 171);
   EXPECT_EQ(byFlags, (std::map<uint32_t, int>{{0x05, 3}, {0x06, 7}, {0x07, 10}, {0x0a, 2},
                                                {0x0b, 1}, {0x0e, 2}, {0x12, 4}, {0x13, 1},
                                                {0x1a, 3}, {0x23, 2}, {0x25, 1}, {0x41, 2},
                                                {0x42, 1}, {0x53, 4}, {0x87, 1}}));

   const ZestroMethodDesc *branch = Zestro_LookupMethod("Disk", "Branch");
   ASSERT_NE(branch, nullptr);
   EXPECT_EQ(branch->flags, 0x07u);
   ASSERT_EQ(branch->paramCount, 1u);
   EXPECT_STREQ(branch->params[0].name, "diskLabel");
   EXPECT_EQ(branch->params[0].type.kind, ZESTRO_KIND_STRING);
   // 0x1a is 0x10 + 0x08 + 0x02, so the low two bits are 2 and the method is online only. Its
   // request has no fields, which gives the parameter count of 0.
   EXPECT_EQ(Zestro_LookupMethod("Bootstrap", "Kill")->flags, 0x1au);
   EXPECT_EQ(Zestro_LookupMethod("Bootstrap", "Kill")->paramCount, 0u);

   // An online-only method answers with its request's inputs, enumerated
   // where its method table names the enumeration.
   const ZestroMethodDesc *control = Zestro_LookupMethod("Audio", "ConnectionControl");
   ASSERT_NE(control, nullptr);
   EXPECT_EQ(control->flags, 0x02u);
   ASSERT_EQ(control->paramCount, 1u);
   EXPECT_STREQ(control->params[0].name, "operation");
   const ZestroEnumDesc *connect = Zestro_ParamEnum(&control->params[0]);
   ASSERT_NE(connect, nullptr);
   EXPECT_STREQ(connect->enumName, "ConnectOp");
   EXPECT_EQ(connect->valueCount, 2u);
   const ZestroMethodDesc *sidecar = Zestro_LookupMethod("Disk", "SidecarCreate");
   ASSERT_NE(sidecar, nullptr);
   ASSERT_EQ(sidecar->paramCount, 4u);
   ASSERT_NE(Zestro_ParamEnum(&sidecar->params[3]), nullptr);
   EXPECT_EQ(Zestro_ParamEnum(&sidecar->params[3])->valueCount, 4u);
   const ZestroMethodDesc *nmi = Zestro_LookupMethod("Chipset", "SendNMI");
   ASSERT_NE(nmi, nullptr);
   // An int32 input for which no enumeration is named stays a plain int32 and does not become an
   // enumeration.
   EXPECT_EQ(nmi->params[0].type.kind, ZESTRO_KIND_INT32);

   // An offline enumerated input carries its enumeration with the value names.
   const ZestroMethodDesc *backing = Zestro_LookupMethod("Audio", "SetBackingInfo");
   ASSERT_NE(backing, nullptr);
   EXPECT_EQ(backing->flags, 0x03u);
   // The parameters follow the request's field order, so index 1 is the emulation, field 2 on the
   // wire. Index 0 is not enumerated, and for it Zestro_ParamEnum answers null, as checked below.
   const ZestroEnumDesc *sound = Zestro_ParamEnum(&backing->params[1]);
   ASSERT_NE(sound, nullptr);
   EXPECT_STREQ(sound->objectName, "Audio");
   EXPECT_STREQ(sound->enumName, "SoundEmulation");
   ASSERT_EQ(sound->valueCount, 3u);
   EXPECT_STREQ(sound->valueNames[2], "SOUND_HDAUDIO");
   EXPECT_EQ(Zestro_ParamEnum(&backing->params[0]), nullptr);

   // Misses answer null: an unknown method of a known object, a known method under an unknown
   // object, and null names. "AAA" and "zzz" aim at the two ends of the sorted table, as its first
   // entry is "Audio".
   EXPECT_EQ(Zestro_LookupMethod("Disk", "NoSuchMethod"), nullptr);
   EXPECT_EQ(Zestro_LookupMethod("NoSuchObject", "Branch"), nullptr);
   EXPECT_EQ(Zestro_LookupMethod("Disk", nullptr), nullptr);
   EXPECT_EQ(Zestro_LookupInterface(nullptr), nullptr);
   EXPECT_EQ(Zestro_LookupInterface("AAA"), nullptr);
   EXPECT_EQ(Zestro_LookupInterface("zzz"), nullptr);
}

TEST(ZestroRegistryTest, TypeTableRunsInItsOrder)
{
   uint32_t count = 0;
   const ZestroTypeDesc *types = Zestro_GetTypeTable(&count);
   // The lengths of the runs below add up to this: 7 + 7 + 96 + 75 + 171 + 140 = 496. The last run
   // is 140 because each of the 70 interfaces has a shared and a client record.
   ASSERT_EQ(count, 496u);
   // Basic kinds, arrays of them, enumerations, nested records, other
   // arrays, field records.
   const std::vector<std::pair<uint32_t, uint32_t>> runs = {
      {0, 7}, {ZESTRO_KIND_ARRAY, 7}, {ZESTRO_KIND_ENUM, 96}, {ZESTRO_KIND_RECORD, 75},
      {ZESTRO_KIND_ARRAY, 171}, {ZESTRO_KIND_RECORD, 140},
   };
   uint32_t at = 0;
   // at moves on through the whole table and is not reset between runs, so a run that is one entry
   // too long or too short shifts the ones after it and fails there as well.
   for (const auto &run : runs) {
      for (uint32_t i = 0; i < run.second; i++, at++) {
         // A first member of 0 marks the run of basic kinds. There the index itself is the kind, 0
         // to 6, and no details are attached.
         if (run.first == 0) {
            EXPECT_EQ(types[at].kind, at);
            EXPECT_EQ(types[at].details, nullptr);
         } else {
            EXPECT_EQ(types[at].kind, run.first) << at;
            EXPECT_NE(types[at].details, nullptr) << at;
         }
      }
   }
   for (uint32_t i = 7; i < 14; i++) {
      // The details of an array lead to its element type. The arrays of basic kinds follow the
      // basic kinds in the same order, so types[9] must point at types[2].
      EXPECT_EQ(static_cast<const ZestroTypeDesc *>(types[i].details), &types[i - 7]);
   }
   std::set<std::string> keyed;
   std::set<std::string> enums;
   for (uint32_t i = 0; i < count; i++) {
      if (types[i].kind == ZESTRO_KIND_ENUM) {
         auto *e = static_cast<const ZestroEnumDesc *>(types[i].details);
         uint32_t names = 0;
         // The count is tested before the name is read, so the walk stays within the array. It
         // stops early at a null name, and the check below then reports the gap.
         while (names < e->valueCount && e->valueNames[names] != nullptr) {
            names++;
         }
         EXPECT_EQ(names, e->valueCount) << e->enumName;
         // insert reports false when the name is already there, so this fails on an enumeration
         // listed twice.
         EXPECT_TRUE(enums.insert(std::string(e->objectName) + "." + e->enumName).second);
      } else if (types[i].kind == ZESTRO_KIND_RECORD) {
         auto *r = static_cast<const ZestroRecordDesc *>(types[i].details);
         // A key field is optional. Where one is given it must name a field of the same record, or
         // elements could not be told apart by it.
         if (r->keyField != nullptr) {
            bool found = false;
            for (uint32_t f = 0; f < r->fieldCount; f++) {
               found |= strcmp(r->fields[f].name, r->keyField) == 0;
            }
            EXPECT_TRUE(found) << r->recordName;
            keyed.insert(std::string(r->objectName) + "." + r->recordName + "." + r->keyField);
         }
      }
   }
   EXPECT_EQ(keyed.size(), 30u);
   EXPECT_EQ(keyed.count("SnapshotTree.SnapshotInfo.uid"), 1u);
   EXPECT_EQ(keyed.count("NVDimm.NVDimmInfo.deviceLabel"), 1u);
   // This transport enumeration is left out of the type table, which explains 96 entries there
   // against 97 enumerations in the schema.
   EXPECT_EQ(enums.count("ZestroTransportStatus.CmdStatus"), 0u);
   EXPECT_EQ(enums.count("Disk.DiskMode"), 1u);

   // The Bootstrap client record: msgList is a message list, messages an array.
   auto *boot = static_cast<const ZestroRecordDesc *>(
      Zestro_LookupInterface("Bootstrap")->clientType->details);
   ASSERT_EQ(boot->fieldCount, 6u);
   EXPECT_STREQ(boot->fields[5].name, "messages");
   // From here details is followed twice: from the array to its element type, then from that type
   // to the record. The kind is asserted before each cast because the pointer is untyped.
   ASSERT_EQ(boot->fields[5].type.kind, ZESTRO_KIND_ARRAY);
   auto *elem = static_cast<const ZestroTypeDesc *>(boot->fields[5].type.details);
   ASSERT_EQ(elem->kind, ZESTRO_KIND_RECORD);
   auto *event = static_cast<const ZestroRecordDesc *>(elem->details);
   EXPECT_STREQ(event->recordName, "MessageEvent");
   EXPECT_STREQ(event->keyField, "seq");
   EXPECT_EQ(event->fields[7].type.kind, ZESTRO_KIND_MSGLIST);
   // choices is part of the event itself, so its kind is a record and not an array.
   EXPECT_EQ(event->fields[8].type.kind, ZESTRO_KIND_RECORD);
}

// These two are never called. Only their addresses are used, as distinct values that the look-up
// has to hand back unchanged.
void First() {}
void Second() {}

TEST(ZestroRegistryTest, NameTableSearchEdges)
{
   // The entries are in ascending order, like the registry's own tables. The gaps around "b" and
   // "d" leave room for a miss before the first, between the two and after the last.
   const ZestroNameTableEntry table[] = {
      {"b", reinterpret_cast<ZestroFunction>(&First)},
      {"d", reinterpret_cast<ZestroFunction>(&Second)},
   };
   EXPECT_EQ(Zestro_LookupNameTable(table, 2, "b"), reinterpret_cast<ZestroFunction>(&First));
   EXPECT_EQ(Zestro_LookupNameTable(table, 2, "d"), reinterpret_cast<ZestroFunction>(&Second));
   EXPECT_EQ(Zestro_LookupNameTable(table, 2, "a"), nullptr);
   EXPECT_EQ(Zestro_LookupNameTable(table, 2, "c"), nullptr);
   EXPECT_EQ(Zestro_LookupNameTable(table, 2, "e"), nullptr);
   // With a count of 0 even a name that is in the array is not found, so the count and not the
   // array decides what is searched.
   EXPECT_EQ(Zestro_LookupNameTable(table, 0, "b"), nullptr);
   EXPECT_EQ(Zestro_LookupNameTable(nullptr, 2, "b"), nullptr);
   EXPECT_EQ(Zestro_LookupNameTable(table, 2, nullptr), nullptr);
}

}  // namespace

/*
 * The registry is filled by the run's first look-up.  Here (a process of its
 * own under ctest) threads make that first look-up together: every one sees
 * the same, whole tables.
 */
TEST(ZestroRegistryTest, FirstLookUpsFromManyThreadsSeeOneWholeTable)
{
   // The parameter counts cover one, several and none.
   const struct Case {
      const char *object;
      const char *method;
      uint32_t params;
   } cases[] = {
      {"Chipset", "SetMemSize", 1},
      {"Ethernet", "SetTransferRate", 7},
      {"Audio", "Purge", 0},
   };
   constexpr int kThreads = 8;
   // One slot for each thread. A thread writes only to its own, so the results need no lock.
   std::vector<const ZestroMethodDesc *> seen[kThreads];
   const ZestroInterfaceDesc *tables[kThreads] = {};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop goes on changing it while the threads run. The
      // rest is captured by reference and outlives the threads, which are joined below.
      threads.emplace_back([&, t] {
         for (const Case &c : cases) {
            seen[t].push_back(Zestro_LookupMethod(c.object, c.method));
         }
         uint32_t count = 0;
         tables[t] = Zestro_GetInterfaceTable(&count);
         EXPECT_EQ(count, 70u);
      });
   }
   for (std::thread &thread : threads) {
      // The results are read only after the joins, which also make the threads' writes visible
      // here.
      thread.join();
   }
   for (int t = 0; t < kThreads; t++) {
      // Equal addresses show that one table was built and shared, not one for each thread.
      EXPECT_EQ(tables[t], tables[0]);
      ASSERT_EQ(seen[t].size(), std::size(cases));
      for (size_t i = 0; i < std::size(cases); i++) {
         const ZestroMethodDesc *m = seen[t][i];
         ASSERT_NE(m, nullptr) << cases[i].method;
         // The slot of the first thread is the reference. It is checked first, when t is 0, and
         // the fatal null check above means the later threads are never compared with a null
         // entry.
         EXPECT_EQ(m, seen[0][i]);
         EXPECT_STREQ(m->name, cases[i].method);
         EXPECT_EQ(m->paramCount, cases[i].params) << cases[i].method;
      }
   }
   EXPECT_STREQ(tables[0][0].name, "Audio");
   for (size_t i = 0; i < std::size(cases); i++) {
      const ZestroInterfaceDesc *iface = Zestro_LookupInterface(cases[i].object);
      ASSERT_NE(iface, nullptr);
      bool listed = false;
      for (uint32_t j = 0; j < iface->methodCount; j++) {
         // Looks for the very pointer the threads received in the interface's method list, so the
         // look-up and the table are shown to share one descriptor.
         listed = listed || iface->methods[j] == seen[0][i];
      }
      EXPECT_TRUE(listed) << cases[i].method;
   }
}
