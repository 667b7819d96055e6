/*
 * The Guest module and the online Tools query against the independent fake
 * VM of testsupport: the request bytes of each command, byte for byte, and
 * what tolvik prints of each kind of reply (data texts, process listings,
 * guest errors, field records), the answers encoded here by hand.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/fakeVm.h"
#include "tolvikTestUtil.h"

namespace {

/* ---- Protobuf, by hand ---- */

std::string Varint(uint64_t n)
{
   std::string out;
   do {
      uint8_t b = n & 0x7f;
      n >>= 7;
      out += (char)(n != 0 ? (b | 0x80) : b);
   } while (n != 0);
   return out;
}

std::string V(int field, uint64_t value)
{
   return Varint((uint64_t)field << 3) + Varint(value);
}

std::string B(int field, const std::string &bytes)
{
   return Varint((uint64_t)field << 3 | 2) + Varint(bytes.size()) + bytes;
}

std::string Hex(const std::string &bytes)
{
   static const char kDigits[] = "0123456789abcdef";
   std::string out;
   for (unsigned char c : bytes) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
   }
   return out;
}

/* MsgFmtArg: type 1 (a 32-bit number, zigzag field 2) or 6 (a text, field 7). */
std::string NumberArg(uint32_t n)
{
   return B(3, V(1, 1) + V(2, (uint64_t)n << 1));
}

std::string TextArg(const std::string &text)
{
   return B(3, V(1, 6) + B(7, text));
}

/* A STATUS error whose one message carries these arguments. */
std::string ReplyRule(const char *command, const std::string &id, const std::string &format,
                      const std::string &args)
{
   std::string status = V(1, 2) + B(3, B(1, id) + B(2, format) + args);
   return std::string("RPC GuestOps ") + command + " statusbytes " + Hex(status) + "\n";
}

std::string DataRule(const char *command, const std::string &text)
{
   return ReplyRule(command, "msg.guestOperations.data", "%s", TextArg(text));
}

/* The credential blob of abc/xyz, 61 bytes. */
std::string AuthBlob(bool interactive)
{
   return Hex(std::string("\xae\x11\0\0\x01\0\0\0\x04\0\0\0\x01\0\0\0", 16)) +
          Hex(std::string("\xaf\x11\0\0\x02\0\0\0\x04\0\0\0" "abc\0", 16)) +
          Hex(std::string("\xb0\x11\0\0\x02\0\0\0\x04\0\0\0" "xyz\0", 16)) +
          Hex(std::string("\xb6\x11\0\0\x03\0\0\0\x01\0\0\0", 12)) + (interactive ? "01" : "00");
}

std::string Frame(const char *command, const std::string &fields)
{
   return std::string("op=RPC seq=0 device=GuestOps command=") + command +
          " opid=- data=" + (fields.empty() ? "-" : fields);
}

std::string Query(const char *device, uint64_t seq)
{
   return "op=QUERY seq=" + std::to_string(seq) + " device=" + device + " command=- opid=- data=-";
}

std::string DataReply(const char *device, const std::string &fields)
{
   return std::string("QUERY ") + device + " - data " + Hex(fields) + "\n";
}

const char kHeader[] =
   "Perms      Fl Owner Group File size      Mod time   Create Time  Access Time          "
   "Filename          Symlink\n";

struct Case {
   std::string name;
   std::vector<std::string> args;
   std::string rules;
   std::vector<std::string> frames;
   int status;
   std::string out;   // standard output, whole
   std::string err;   // in standard error
};

std::vector<Case> Cases()
{
   const std::string ls = "0a3d" + AuthBlob(false) + "1205" + Hex("/data") + "2000" + "2819" +
                          "3000";
   const std::string fxi1 = "<fxi><Name>a.txt</Name><ft>0</ft><fs>12</fs><mt>86400</mt>"
                            "<at>90000</at><uid>1000</uid><gid>100</gid><perm>420</perm></fxi>";
   const std::string fxi2 = "<fxi><Name>dir%20x</Name><ft>1</ft><fs>4096</fs><mt>0</mt>"
                            "<ct>3600</ct><at>0</at><slt>t</slt></fxi>";
   std::vector<Case> cases = {
      {"LsListing",
       {"ls", "-u", "abc", "-p", "xyz", "/data"},
       DataRule("ListFiles", "1 <rem>3</rem>" + fxi1 + fxi2),
       {Frame("ListFiles", ls)},
       0,
       std::string(kHeader) +
          "420         0  1000   100        12  Jan 02 00:00  Jan 01 00:00  Jan 02 01:00"
          "            a.txt                 \n"
          "0           1     0     0      4096  Jan 01 00:00  Jan 01 01:00  Jan 01 00:00"
          "            dir x                t\n"
          "Remaining items: 3\n",
       ""},
      {"LsWithoutSize",
       {"ls", "-u", "abc", "-p", "xyz", "/data"},
       DataRule("ListFiles", "<fxi><Name>a</Name><mt>1</mt><at>1</at></fxi>"),
       {Frame("ListFiles", ls)},
       255,
       kHeader,
       "Failed to parse the file size"},
      {"LsTimeOutOfRange",
       {"ls", "-u", "abc", "-p", "xyz", "/data"},
       DataRule("ListFiles", "<fxi><Name>a</Name><fs>1</fs><mt>18446744073709551615</mt>"
                             "<at>1</at></fxi>"),
       {Frame("ListFiles", ls)},
       255,
       kHeader,
       "Unable to convert file time to string"},
      {"LsGuestError",
       {"ls", "-u", "abc", "-p", "xyz", "/data"},
       ReplyRule("ListFiles", "msg.guestOperations.error", "%u %u",
                 NumberArg(3015) + NumberArg(7)),
       {Frame("ListFiles", ls)},
       255,
       "",
       "Authentication failure or insufficient permissions in guest operating system"},
      /* An error reply whose code cannot be read is still a failure. */
      {"LsGuestErrorWithoutItsCode",
       {"ls", "-u", "abc", "-p", "xyz", "/data"},
       ReplyRule("ListFiles", "msg.guestOperations.error", "%s", TextArg("3015")),
       {Frame("ListFiles", ls)},
       255,
       "",
       "tolvik: Unknown error"},
      /* A failure of the VM's own, even one whose id a device query takes as
       * an answer, is the command's failure, never a silent success. */
      {"RmVmDoesNotKnowTheObject",
       {"rm", "-u", "abc", "-p", "xyz", "/data"},
       "RPC GuestOps DeleteFile error msg.zestro.doesNotExist Device 'GuestOps' does not "
       "exist.\n",
       {Frame("DeleteFile", "0a3d" + AuthBlob(false) + Hex(B(2, "/data")))},
       255,
       "",
       "tolvik: Device 'GuestOps' does not exist.\n"},
      {"LsVmRefusesTheLabel",
       {"ls", "-u", "abc", "-p", "xyz", "/data"},
       "RPC GuestOps ListFiles error msg.zestro.invalidDeviceLabel Device label 'x' is "
       "invalid.\n",
       {Frame("ListFiles", ls)},
       255,
       "",
       "tolvik: Device label 'x' is invalid.\n"},
      {"PsSearchAnswer",
       {"ps", "-u", "abc", "-p", "xyz"},
       "RPC GuestOps ListProcesses error msg.zestro.findFirstFree Search results are: 1 x.\n",
       {Frame("ListProcesses", "0a3d" + AuthBlob(false) + "1200" + "18002000")},
       255,
       "",
       "tolvik: Search results are: 1 x.\n"},
      {"LsEmptyPassword",
       {"ls", "-u", "abc", "-p", "", "/data"},
       "",
       {},
       255,
       "",
       "Unable to create an authorization token!"},
      {"Run",
       {"run", "-u", "abc", "-p", "xyz", "-nw", "-aw", "-i", "-e", "A=1", "-e", "B=2", "-w",
        "/srv", "C:\\dir\\prog.exe", "x y"},
       "RPC GuestOps StartProgram done\n",
       {Frame("StartProgram", "0a3d" + AuthBlob(true) + Hex(B(2, "C:\\\\dir\\\\prog.exe")) +
                                 Hex(B(3, "x y")) + Hex(B(4, "/srv")) + "2802" +
                                 Hex(B(6, std::string("A=1\0B=2\0", 8))) + "3803")},
       0,
       "",
       ""},
      {"Ps",
       {"ps", "-u", "abc", "-p", "xyz", "-pid", "0x10", "-pid", "014", "-f", "json"},
       ReplyRule("ListProcesses", "msg.listProcesses.data", "%d %s",
                 NumberArg(0) + TextArg("<proc><pid>7</pid><name>sh</name></proc>"
                                        "<proc><cmd>a%20b</cmd><eCode>0</eCode></proc>")),
       {Frame("ListProcesses", "0a3d" + AuthBlob(false) +
                                  Hex(B(2, std::string("\x10\0\0\0\0\0\0\0\x0c\0\0\0\0\0\0\0",
                                                       16))) +
                                  "18002000")},
       0,
       "{\n    \"processes\" : [\n        {\n            \"name\" : \"sh\",\n"
       "            \"pid\" : \"7\"\n        },\n        {\n            \"cmd\" : \"a b\",\n"
       "            \"eCode\" : \"0\"\n        }\n    ]\n}\n",
       ""},
      /* Every integer of tolvik's command line is a number and nothing else. */
      {"PsPidNotANumber",
       {"ps", "-u", "abc", "-p", "xyz", "-pid", "12abc"},
       "",
       {},
       255,
       "",
       "Invalid argument: '12abc' is not an integer"},
      {"PsDataReplyFails",
       {"ps", "-u", "abc", "-p", "xyz"},
       DataRule("ListProcesses", "x"),
       {Frame("ListProcesses", "0a3d" + AuthBlob(false) + "1200" + "18002000")},
       255,
       "",
       ""},
      {"Env",
       {"env", "-u", "abc", "-p", "xyz"},
       DataRule("ReadEnvironmentVariables", "<ev>A=1</ev><ev>B=%3C2%3E</ev>"),
       {Frame("ReadEnvironmentVariables", "0a3d" + AuthBlob(false) + "1000" + "1a00")},
       0,
       "A=1\nB=<2>\n",
       ""},
      {"ToolsProperties",
       {"toolsproperties"},
       /* 4500 int 7, 9999 int 1 (skipped), 152 int 2. */
       DataRule("GetToolsProperties", "lBEAAAEAAAAEAAAABwAAAA8nAAABAAAABAAAAAEAAACYAAAAAQAAAAQAAAACAAAA"),
       {Frame("GetToolsProperties", "")},
       0,
       "GUEST_TOOLS_VERSION: '7'\nVM_TOOLS_STATE: 'Running'\n",
       ""},
      {"ToolsPropertiesNotBase64",
       {"toolsproperties"},
       DataRule("GetToolsProperties", "!!not base64!!"),
       {Frame("GetToolsProperties", "")},
       255,
       "",
       "Invalid base64 received from Tools."},
   };
   const std::string screen = B(8, V(1, 800) + V(2, 600));
   const std::string disk =
      B(2, B(1, "/") + V(2, 1024ull * 1024 * 1024) + V(3, 0) + B(5, "ext4"));
   cases.push_back(
      {"GuestQuery",
       {"query", "-f", "json"},
       DataReply("GuestInfo", B(1, "10.0.0.2") + B(3, "Linux") + B(7, "") + screen) +
          DataReply("VMAutomation", V(1, 1) + B(3, "norvane") + V(4, 0) + V(5, 0) + V(6, 0) +
                                       V(7, 0) + V(8, 0) + V(9, 0) + V(10, 0) + V(11, 0) +
                                       V(12, 0) + V(13, 0) + V(14, 0) + V(15, 0) + V(16, 0) +
                                       B(17, "") + B(18, "")) +
          DataReply("GuestOS", B(2, "other-linux") + V(5, 1) + V(6, 0)) +
          DataReply("GuestPeriodic", V(1, 9030400) + disk),
       {Query("GuestInfo", 0), Query("VMAutomation", 1), Query("GuestOS", 2),
        Query("GuestPeriodic", 3)},
       0,
       "{\n    \"annotation\" : \"\",\n    \"buildNumber\" : \"\",\n"
       "    \"disks\" : [\n        {\n            \"freeBytes\" : \"0.00B\",\n"
       "            \"fsType\" : \"ext4\",\n            \"mount\" : \"/\",\n"
       "            \"totalBytes\" : \"1.00GB\"\n        }\n    ],\n"
       "    \"displayName\" : \"\",\n    \"dnsName\" : \"\",\n    \"guestOS\" : \"other-linux\",\n"
       "    \"guestOSAltName\" : \"\",\n    \"guestOSInstalledStatus\" : \"not_found\",\n"
       "    \"ip\" : \"10.0.0.2\",\n    \"osName\" : \"Linux\",\n    \"osNameFull\" : \"\",\n"
       "    \"productFullVersion\" : \"\",\n    \"productName\" : \"norvane\",\n"
       "    \"uptime\" : \"1 days, 1 hours, 5 minutes, 4 seconds\",\n"
       "    \"virtualScreen\" : {\n        \"height\" : 600,\n        \"width\" : 800\n    },\n"
       "    \"vmIsRunning\" : true\n}\n",
       ""});
   std::string caps;
   for (int f = 1; f <= 25; f++) {
      caps += V(f, f == 1 ? 1 : 0);
   }
   caps += V(26, 4) + V(27, 3);
   std::string tools = V(1, 1) + V(2, 1) + V(3, 0) + V(4, 3) + V(5, 0) + V(6, 12352) +
                       V(7, 2) + V(8, 1) + B(9, B(1, "daemon") + V(2, 1) + V(3, 1)) +
                       B(10, V(1, 0) + V(2, 0) + V(3, 0) + V(4, 0));
   for (int f = 12; f <= 21; f++) {
      tools += V(f, 0);
   }
   tools += V(22, 2) + B(23, caps) + V(24, 3);
   std::string installer = V(1, 0) + V(2, 1) + V(4, 0) + V(5, 0) + V(6, 2) + V(8, 3015) +
                           V(9, 4) + B(10, V(2, 0) + V(3, 0) + V(4, 0)) + V(11, 1);
   cases.push_back({"ToolsQueryOnline",
                    {"query"},
                    DataReply("Tools", tools) + DataReply("ToolsInstallManager", installer),
                    {Query("Tools", 0), Query("ToolsInstallManager", 1)},
                    0,
                    "",
                    ""});
   return cases;
}

class GuestFakeVmTest : public tolvikTest::BuiltProgramTest,
                        public ::testing::WithParamInterface<Case> {
protected:
   void SetUp() override
   {
      std::string root = env_.Settings()[2].second;
      std::filesystem::create_directories(root + "/etc/norvane");
      testsupport::WriteAll(root + "/etc/norvane/config", "zestro.replyTimeoutMs = \"2000\"\n");
      vm_ = dir_.Write("vm.tqx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                 "virtualHW.version = \"19\"\nmemsize = \"512\"\n");
      root_ = root;
   }

   std::string vm_, root_;
};

TEST_P(GuestFakeVmTest, RequestBytesAndWhatIsPrinted)
{
   const Case &c = GetParam();
   testsupport::FakeVm fake;
   ASSERT_TRUE(fake.Start(vm_, c.rules, dir_.path(), root_));
   bool tools = c.name == "ToolsQueryOnline";
   std::vector<std::string> args = {vm_, tools ? "Tools" : "Guest"};
   args.insert(args.end(), c.args.begin(), c.args.end());
   std::vector<tolvikTest::EnvSetting> env = env_.Settings();
   env.emplace_back("TZ", "UTC");
   tolvikTest::RunResult r = tolvikTest::RunProgram(TOLVIK_PATH, args, "", env);
   std::string both = r.out + r.err;
   EXPECT_EQ(r.status, c.status) << both;
   if (!tools) {
      EXPECT_EQ(r.out, c.out) << both;
   }
   EXPECT_NE(r.err.find(c.err), std::string::npos) << both;
   EXPECT_EQ(fake.Frames(), c.frames) << both << fake.Output();
   if (tools) {
      EXPECT_NE(r.out.find("versionStatus: current\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("applications: \n  - guestReported: true\n    name: daemon\n"
                           "    status: 1\n"),
                std::string::npos)
         << r.out;
      EXPECT_NE(r.out.find("HealthEvents: []\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("deployPkgState"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("upgradePolicy: at_powercycle\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("  lastInstallError: 'Authentication failure or insufficient "
                           "permissions in guest operating system'\n"),
                std::string::npos)
         << r.out;
      EXPECT_NE(r.out.find("  lastInstallStatus: failure\n"), std::string::npos) << r.out;
      size_t caps = r.out.find("GuestCaps: \n");
      ASSERT_NE(caps, std::string::npos) << r.out;
      int keys = 0;
      for (size_t at = r.out.find('\n', caps) + 1; r.out.compare(at, 2, "  ") == 0;
           at = r.out.find('\n', at) + 1) {
         keys++;
      }
      EXPECT_EQ(keys, 26) << r.out;
   }
}

INSTANTIATE_TEST_SUITE_P(Guest, GuestFakeVmTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                            return info.param.name;
                         });

} // namespace
