/*
 * The Ethernet, SHAREFS and Serial modules end to end: the built program on
 * fixture VMs, its output read back by Python in every format, each
 * setter's checks and the keys it leaves, refusals leaving the file byte
 * for byte; and, in process, which connection states each command takes.
 */
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pollDefault/poll.h"
#include "tolvik/connection.h"
#include "tolvik/dispatch.h"
#include "tolvik/operation.h"
#include "tolvikTestUtil.h"
#include "zestroCpp/ZestroBinding.h"
#include "zestroOnline/zestroOnlineInt.h"

namespace Ethernet {
const Argument *ModuleRow();
}
namespace SHAREFS {
const Argument *ModuleRow();
}
namespace Serial {
const Argument *ModuleRow();
}

using NRVManage::Enum;
using NRVManage::Variant;
using tolvikTest::IsolatedEnv;
using tolvikTest::ReadFile;
using tolvikTest::RunProgram;
using tolvikTest::RunResult;

namespace {

const std::string kFixtures = NORVANE_TEST_DATA "/tests/fixtures/";

/* From a canonical tree: per entry of its one list, the label, the number
 * of keys and the keys asked for, "label count key=value ...". */
const char kSummary[] = R"(import json, sys
tree = json.load(open(sys.argv[1]))
for entry in tree[sys.argv[2]]:
    words = [entry["label"], str(len(entry))]
    words += ["%s=%s" % (k, json.dumps(entry[k])) for k in sys.argv[3:]]
    print(" ".join(words))
)";

/* The value of an entry line "name = "value"", or nullopt. */
std::optional<std::string> ValueOf(const std::string &text, const std::string &name)
{
   std::string head = "\n" + name + " = \"";
   size_t at = ("\n" + text).find(head);
   if (at == std::string::npos) {
      return std::nullopt;
   }
   size_t start = at + head.size() - 1;
   return text.substr(start, text.find('"', start) - start);
}

/* One setter run on a fresh copy: the exit status, the messages it must
 * print, and the keys afterwards (nullopt: absent).  A refused call leaves
 * the file byte for byte. */
struct SetterCase {
   std::vector<std::string> args;
   int status;
   std::vector<std::string> messages;
   std::vector<std::pair<std::string, std::optional<std::string>>> keys;
};

class PortModulesTest : public tolvikTest::BuiltProgramTest {
protected:
   std::string Copy(const std::string &name) { return CopyFixture(name, "copy-" + name); }

   /* The query in all three formats, which must read back alike; the
    * summary of the list under key. */
   std::string QuerySummary(const std::string &vm, const std::string &module,
                            const std::string &command, const std::string &key,
                            const std::vector<std::string> &fields, std::string *prefix = nullptr)
   {
      std::map<std::string, std::string> trees;
      for (const char *format : {"yaml", "toml", "json"}) {
         RunResult r = Tolvik({vm, module, command, "-f", format});
         EXPECT_EQ(r.status, 0) << r.err;
         size_t body = 0;
         if (prefix != nullptr) {
            body = r.out.find('\n') + 1;
            *prefix = r.out.substr(0, body);
         }
         trees[format] = ParseBack(format, r.out.substr(body));
      }
      EXPECT_EQ(trees["yaml"], trees["toml"]);
      EXPECT_EQ(trees["yaml"], trees["json"]);
      std::vector<std::string> args = {"-c", kSummary, dir_.Write("tree.json", trees["json"]),
                                       key};
      args.insert(args.end(), fields.begin(), fields.end());
      RunResult summary = RunProgram(PYTHON3_PATH, args);
      EXPECT_EQ(summary.status, 0) << summary.err;
      return summary.out;
   }

   /* Runs each case on a fresh copy of the fixture. */
   void RunCases(const std::string &fixture, const std::vector<SetterCase> &cases)
   {
      for (const SetterCase &c : cases) {
         std::string trace;
         for (const std::string &a : c.args) {
            trace += a + " ";
         }
         SCOPED_TRACE(trace);
         std::string vm = Copy(fixture);
         std::string before = ReadFile(vm);
         std::vector<std::string> args = {vm};
         args.insert(args.end(), c.args.begin(), c.args.end());
         RunResult r = Tolvik(args);
         EXPECT_EQ(r.status, c.status) << r.err;
         for (const std::string &m : c.messages) {
            EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
         }
         std::string after = ReadFile(vm);
         if (c.status != 0) {
            EXPECT_EQ(after, before);
         }
         for (const auto &[key, value] : c.keys) {
            EXPECT_EQ(ValueOf(after, key), value) << key;
         }
      }
   }
};

TEST_F(PortModulesTest, EthernetQueryListsThePresentAdaptersWithTheirDefaults)
{
   std::string vm = Copy("network.tqx");
   /* ethernet1 is absent; ethernet10 and ethernet01 are no labels at all. */
   EXPECT_EQ(QuerySummary(vm, "Ethernet", "query", "devices",
                          {"virtualDev", "connectionType", "addressType", "address",
                           "generatedAddress", "limit", "rxbwLimit", "txlatency",
                           "pciSlotNumber", "wakeOnPcktRcv", "startConnected",
                           "allowGuestControl", "noPromisc", "connectionStatus",
                           "migrateConnect", "portID", "passthruStatus", "vnet"}),
             "ethernet0 46 virtualDev=\"tqxnet3\" connectionType=\"monitordev\" "
             "addressType=\"static\" address=\"00:50:56:00:00:01\" generatedAddress=\"\" "
             "limit=-1 rxbwLimit=-1 txlatency=-1 pciSlotNumber=-1 wakeOnPcktRcv=true "
             "startConnected=true allowGuestControl=true noPromisc=false "
             "connectionStatus=\"not_connected\" migrateConnect=\"checkpoint\" portID=0 "
             "passthruStatus=0 vnet=\"\"\n"
             "ethernet2 46 virtualDev=\"vlance\" connectionType=\"bridged\" "
             "addressType=\"generated\" address=\"\" generatedAddress=\"00:0c:29:12:34:56\" "
             "limit=-1 rxbwLimit=1000 txlatency=-1 pciSlotNumber=-1 wakeOnPcktRcv=true "
             "startConnected=false allowGuestControl=true noPromisc=false "
             "connectionStatus=\"not_connected\" migrateConnect=\"disconnect\" portID=0 "
             "passthruStatus=0 vnet=\"\"\n");
}

TEST_F(PortModulesTest, QueriesOfAVmWithoutDevicesSayWhy)
{
   std::string vm = Copy("bare.tqx");
   struct Case {
      const char *module, *command, *line, *key;
   };
   const Case cases[] = {
      {"Ethernet", "query", "No ethernet devices to query. Try turning on the VM.\n", "devices"},
      {"SHAREFS", "query", "No shared folders found. \n", "folders"},
      {"Serial", "Query", "No serial ports configured in the guest. \n", "devices"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.module);
      EXPECT_EQ(QuerySummary(vm, c.module, c.command, c.key, {}), "");
      RunResult r = Tolvik({vm, c.module, c.command, "-f", "json"});
      EXPECT_EQ(r.out, std::string("{\n    \"") + c.key + "\" : []\n}\n");
      EXPECT_EQ(r.err, c.line);
      RunResult plain = Tolvik({vm, c.module, c.command});
      EXPECT_EQ(plain.out, std::string(c.line) + c.key + ": []\n");
   }
}

TEST_F(PortModulesTest, EthernetSettersCheckAndWriteTheirKeys)
{
   const std::nullopt_t absent = std::nullopt;
   const std::string e = "Ethernet";
   const std::vector<SetterCase> cases = {
      {{e, "SetTransferRate", "ethernet0", "1001", "1001", "-1", "-1", "-2", "10485761"},
       255,
       {"Packet transmit drop rate 1001 is invalid.", "Packet receive drop rate 1001 is invalid.",
        "Packet transmit drop size -1 is invalid.", "Packet receive drop size -1 is invalid.",
        "Transmit bandwidth limit -2 is invalid.", "Receive bandwidth limit 10485761 is invalid."},
       {}},
      {{e, "SetTransferRate", "ethernet2", "0", "0", "0", "0", "-1", "-1"},
       0, {}, {{"ethernet2.rxbw.limit", absent}, {"ethernet2.txfi.droprate", absent}}},
      {{e, "SetTransferRate", "ethernet0", "1000", "5", "64", "0", "10485760", "-1"},
       0, {},
       {{"ethernet0.txfi.droprate", "1000"}, {"ethernet0.rxfi.droprate", "5"},
        {"ethernet0.txfi.dropsize", "64"}, {"ethernet0.rxfi.dropsize", absent},
        {"ethernet0.txbw.limit", "10485760"}, {"ethernet0.rxbw.limit", absent}}},
      {{e, "SetTransferLatency", "ethernet0", "2001", "5"}, 255,
       {"Transmit latency 2001 is invalid."}, {}},
      {{e, "SetTransferLatency", "ethernet0", "5", "-2"}, 255,
       {"Receive latency -2 is invalid."}, {}},
      {{e, "SetTransferLatency", "ethernet0", "2000", "-1"}, 0, {},
       {{"ethernet0.txlatency.latency", "2000"}, {"ethernet0.rxlatency.latency", absent}}},
      {{e, "SetNiocTypeBacking", "ethernet0", "100", "normal", "50"}, 255,
       {"The Network I/O admission control (NIOC) limit of 50 is invalid."}, {}},
      {{e, "SetNiocTypeBacking", "ethernet0", "-1", "normal", "-2"}, 255,
       {"The Network I/O admission control (NIOC) reservation of -1 is invalid.",
        "The Network I/O admission control (NIOC) limit of -2 is invalid."}, {}},
      {{e, "SetNiocTypeBacking", "ethernet0", "100", "normal", "-1"}, 0, {},
       {{"ethernet0.shares", "normal"}, {"ethernet0.limit", absent},
        {"ethernet0.reservation", "100"}}},
      {{e, "SetNiocTypeBacking", "ethernet0", "100", "", "200"}, 0, {},
       {{"ethernet0.shares", absent}, {"ethernet0.limit", "200"}}},
      {{e, "SetFeatures", "ethernet0", "-1"}, 255, {"Ethernet feature mask -1 is invalid."}, {}},
      {{e, "SetFeatures", "ethernet0", "5"}, 0, {}, {{"ethernet0.features", "5"}}},
      {{e, "SetPciSlotNumber", "ethernet0", "-2"}, 255,
       {"ethernet0"}, {}},
      {{e, "SetPciSlotNumber", "ethernet0", "33"}, 0, {}, {{"ethernet0.pciSlotNumber", "33"}}},
      {{e, "SetAddressType", "ethernet0", "none", ""}, 0, {},
       {{"ethernet0.addressType", absent}, {"ethernet0.address", absent}}},
      {{e, "SetAddressType", "ethernet2", "kettrin", "00:50:56:aa:bb:cc"}, 0, {},
       {{"ethernet2.addressType", "kettrin"},
        {"ethernet2.generatedAddress", "00:50:56:aa:bb:cc"}}},
      {{e, "SetAddressType", "ethernet2", "static", "00:50:56:00:00:02"}, 0, {},
       {{"ethernet2.addressType", "static"}, {"ethernet2.address", "00:50:56:00:00:02"},
        {"ethernet2.generatedAddress", "00:0c:29:12:34:56"}}},
      {{e, "SetConnectionType", "ethernet0", "bridged"}, 0, {},
       {{"ethernet0.connectionType", absent}}},
      {{e, "SetConnectionType", "ethernet2", "monitordev"}, 0, {},
       {{"ethernet2.connectionType", "monitor_dev"}}},
      {{e, "SetVirtualDevice", "ethernet0", "e1000e"}, 0, {},
       {{"ethernet0.virtualDev", "e1000e"}}},
      {{e, "SetMigrateControl", "ethernet2", "checkpoint"}, 0, {},
       {{"ethernet2.migrateConnect", absent}}},
      {{e, "SetSecurityPolicy", "ethernet0", "true", "false", "true"}, 0, {},
       {{"ethernet0.noPromisc", "TRUE"}, {"ethernet0.downWhenAddrMismatch", absent},
        {"ethernet0.noForgedSrcAddr", "TRUE"}}},
      {{e, "SetStartConnected", "ethernet2", "true"}, 0, {},
       {{"ethernet2.startConnected", absent}}},
      {{e, "SetWakeOnPcktRcv", "ethernet0", "false"}, 0, {},
       {{"ethernet0.wakeOnPcktRcv", "FALSE"}}},
      {{e, "SetCustomTypeBacking", "ethernet0", "/dev/vnet1", "", "Custom"}, 0, {},
       {{"ethernet0.vnet", "/dev/vnet1"}, {"ethernet0.bsdName", absent},
        {"ethernet0.displayName", "Custom"}}},
      {{e, "SetDvsTypeBacking", "ethernet0", "sw", "7", "pg", "0"}, 0, {},
       {{"ethernet0.dvs.switchId", "sw"}, {"ethernet0.dvs.portId", "7"},
        {"ethernet0.dvs.portgroupId", "pg"}, {"ethernet0.dvs.connectionId", absent}}},
      {{e, "SetOpaqueNetworkTypeBacking", "ethernet0", "id1", "nsx"}, 0, {},
       {{"ethernet0.opaqueNetwork.id", "id1"}, {"ethernet0.opaqueNetwork.type", "nsx"}}},
      {{e, "SetNetworkName", "ethernet0", ""}, 0, {}, {{"ethernet0.networkName", absent}}},
      {{e, "SetPresent", "ethernet9", "true"}, 0, {}, {{"ethernet9.present", "TRUE"}}},
      {{e, "Purge", "ethernet0"}, 0, {},
       {{"ethernet0.present", absent}, {"ethernet0.networkName", absent},
        {"ethernet01.present", "TRUE"}}},
      {{e, "MoveDevice", "ethernet0", "ethernet5"}, 0, {},
       {{"ethernet0.present", absent}, {"ethernet5.present", "TRUE"},
        {"ethernet5.virtualDev", "tqxnet3"}}},
      {{e, "MoveDevice", "ethernet1", "ethernet2"}, 255,
       {"ethernet1", "Device 'ethernet2' already exists."}, {}},
      /* Labels as the query writes them, nothing else. */
      {{e, "SetPresent", "ethernet10", "true"}, 255, {"Device label 'ethernet10' is invalid."}, {}},
      {{e, "SetPresent", "ethernet01", "true"}, 255, {"Device label 'ethernet01' is invalid."}, {}},
      {{e, "SetNetworkName", "ethernet1x", "lan"}, 255,
       {"Device label 'ethernet1x' is invalid."}, {}},
      {{e, "SetNetworkName", "ethernet1\nbad = x", "lan"}, 255, {"is invalid."}, {}},
      {{e, "SetTransferLatency", "ethernet11", "2001", "-2"}, 255,
       {"Device label 'ethernet11' is invalid.", "Transmit latency 2001 is invalid.",
        "Receive latency -2 is invalid."}, {}},
      {{e, "ConnectionControl", "ethernet0", "connect"}, 255,
       {"VM is in an invalid state (offline) for this command."}, {}},
   };
   RunCases("network.tqx", cases);

   std::string vm = Copy("network.tqx");
   RunResult present = Tolvik({vm, "Ethernet", "IsPresent", "ethernet0", "-f", "json"});
   EXPECT_EQ(present.out, "{\n    \"IsPresent\" : 1,\n    \"device\" : \"ethernet0\"\n}\n");
   for (const char *label : {"ethernet1", "ethernet01"}) {
      RunResult absent = Tolvik({vm, "Ethernet", "IsPresent", label, "-f", "json"});
      EXPECT_EQ(absent.status, 0);
      EXPECT_EQ(absent.out, std::string("{\n    \"IsPresent\" : 0,\n    \"device\" : \"") +
                               label + "\"\n}\n");
   }
}

TEST_F(PortModulesTest, SharedFolders)
{
   std::string vm = Copy("network.tqx");
   /* sharedFolder7 lies beyond the count of 2. */
   EXPECT_EQ(QuerySummary(vm, "SHAREFS", "query", "folders",
                          {"expiration", "redirect", "tags", "hostPath", "writeAccess",
                           "followSymlinks"}),
             "sharedFolder0 12 expiration=1 redirect=4 tags=\"auto,music\" "
             "hostPath=\"/srv/share\" writeAccess=true followSymlinks=false\n");

   const std::nullopt_t absent = std::nullopt;
   const std::string s = "SHAREFS";
   std::string missing = dir_.path() + "/no/such/dir";
   const std::vector<SetterCase> cases = {
      {{s, "SetExpiration", "sharedFolder0", "2"}, 255,
       {"Enumerated input 'expiration' (2) is not within range 0-1."}, {}},
      {{s, "SetExpiration", "sharedFolder0", "0"}, 0, {}, {{"sharedFolder0.expiration", absent}}},
      {{s, "SetTags", "sharedFolder0", "auto,desktop"}, 0, {},
       {{"sharedFolder0.shareTags", "auto,desktop"}}},
      {{s, "SetTags", "sharedFolder0", "Auto,Music"}, 0, {}, {{"sharedFolder0.shareTags", absent}}},
      {{s, "SetTags", "sharedFolder0", "music"}, 0, {}, {{"sharedFolder0.shareTags", absent}}},
      {{s, "SetHostPath", "sharedFolder0", missing}, 0, {},
       {{"sharedFolder0.hostPath", missing}}},
      {{s, "SetHostPath", "sharedFolder0", ""}, 0, {}, {{"sharedFolder0.hostPath", absent}}},
      {{s, "SetGuestName", "sharedFolder0", ""}, 0, {}, {{"sharedFolder0.guestName", absent}}},
      {{s, "SetEnabled", "sharedFolder5", "true"}, 0, {},
       {{"sharedFolder5.enabled", "TRUE"}, {"sharedFolder.maxNum", "6"}}},
      {{s, "SetWriteAccess", "sharedFolder0", "false"}, 0, {},
       {{"sharedFolder0.writeAccess", absent}, {"sharedFolder.maxNum", "2"}}},
      {{s, "SetFollowSymlinks", "sharedFolder1", "true"}, 0, {},
       {{"sharedFolder1.followSymlinks", "TRUE"}}},
      {{s, "SetEnabled", "share0", "true"}, 255, {"Shared folder label (share0) is invalid."}, {}},
      {{s, "SetEnabled", "sharedFolder01", "true"}, 255,
       {"Shared folder label (sharedFolder01) is invalid."}, {}},
      {{s, "SetEnabled", "sharedFolder2147483647", "true"}, 255,
       {"Shared folder label (sharedFolder2147483647) is invalid."}, {}},
      {{s, "SetExpiration", "sharedFolder0", "never"}, 255, {}, {}},
   };
   RunCases("network.tqx", cases);

   /* A missing host path is logged as a warning, and set all the same. */
   IsolatedEnv quiet;
   vm = Copy("network.tqx");
   RunResult set = RunProgram(TOLVIK_PATH, {vm, "SHAREFS", "SetHostPath", "sharedFolder0", missing},
                              "", quiet.Settings());
   EXPECT_EQ(set.status, 0) << set.err;
   EXPECT_EQ(ValueOf(ReadFile(vm), "sharedFolder0.hostPath"), missing);
   std::string logs;
   for (const auto &file : std::filesystem::recursive_directory_iterator(quiet.TmpDir())) {
      logs += file.is_regular_file() ? ReadFile(file.path().string()) : "";
   }
   EXPECT_NE(logs.find("Host path '" + missing + "' does not exist, but setting it as requested."),
             std::string::npos)
      << logs;

   /* Set, then listed; present only once SetPresent made it so. */
   vm = Copy("network.tqx");
   EXPECT_EQ(Tolvik({vm, "SHAREFS", "SetGuestName", "sharedFolder1", "docs"}).status, 0);
   EXPECT_EQ(Tolvik({vm, "SHAREFS", "SetPresent", "sharedFolder1", "true"}).status, 0);
   EXPECT_EQ(QuerySummary(vm, "SHAREFS", "query", "folders", {"guestName", "tags"}),
             "sharedFolder0 12 guestName=\"share\" tags=\"auto,music\"\n"
             "sharedFolder1 12 guestName=\"docs\" tags=\"\"\n");
}

TEST_F(PortModulesTest, SerialPorts)
{
   std::string vm = Copy("network.tqx");
   /* serial32 is no label. */
   EXPECT_EQ(QuerySummary(vm, "Serial", "Query", "devices",
                          {"backingType", "pipeEndPoint", "netEndPoint", "vspcPath",
                           "connectionStatus", "startConnected", "allowGuestControl"}),
             "serial0 13 backingType=\"network\" pipeEndPoint=\"server\" netEndPoint=\"client\" "
             "vspcPath=\"telnet://127.0.0.1:13370\" connectionStatus=\"disconnected\" "
             "startConnected=true allowGuestControl=true\n"
             "serial1 13 backingType=\"device\" pipeEndPoint=\"server\" netEndPoint=\"server\" "
             "vspcPath=\"\" connectionStatus=\"disconnected\" startConnected=true "
             "allowGuestControl=true\n");

   const std::nullopt_t absent = std::nullopt;
   const std::string s = "Serial";
   const char kPath[] = "The backing path name is invalid.";
   const char kParameter[] = "One or more parameters are invalid.";
   const std::vector<SetterCase> cases = {
      /* A device without a path: picked by the host, the old path kept. */
      {{s, "SetBackingInfo", "serial0", "device", "", "", "null", "null"}, 0, {},
       {{"serial0.autodetect", "TRUE"}, {"serial0.fileType", absent},
        {"serial0.fileName", "telnet://127.0.0.1:7000"}}},
      {{s, "SetBackingInfo", "serial1", "device", "/dev/ttyS0", "", "null", "null"}, 0, {},
       {{"serial1.autodetect", absent}, {"serial1.fileName", "/dev/ttyS0"}}},
      {{s, "SetBackingInfo", "serial1", "file", "", "", "null", "null"}, 255, {kPath}, {}},
      {{s, "SetBackingInfo", "serial1", "file", "out.log", "", "server", "null"}, 255,
       {kParameter}, {}},
      {{s, "SetBackingInfo", "serial1", "thinprint", "tp", "", "null", "client"}, 255,
       {kParameter}, {}},
      /* The proxy of a file backing is dropped before the call. */
      {{s, "SetBackingInfo", "serial1", "file", "out.log", "proxy", "null", "null"}, 0, {},
       {{"serial1.fileType", "file"}, {"serial1.fileName", "out.log"}, {"serial1.vspc", absent}}},
      {{s, "SetBackingInfo", "serial1", "pipe", "/tmp/p", "", "null", "null"}, 255,
       {"The serial port pipe end point cannot be NULL."}, {}},
      {{s, "SetBackingInfo", "serial1", "pipe", "", "", "server", "client"}, 255,
       {kPath, kParameter}, {}},
      {{s, "SetBackingInfo", "serial0", "pipe", "/tmp/p", "", "client", "null"}, 0, {},
       {{"serial0.fileType", "pipe"}, {"serial0.fileName", "/tmp/p"},
        {"serial0.pipe.endPoint", "client"}, {"serial0.network.endPoint", absent},
        {"serial0.vspc", absent}}},
      {{s, "SetBackingInfo", "serial1", "network", "telnet://127.0.0.1:7001", "", "null",
        "null"},
       255, {"The serial port network end point cannot be NULL."}, {}},
      {{s, "SetBackingInfo", "serial0", "network", "telnet://127.0.0.1:7001", "", "null",
        "server"},
       0, {},
       {{"serial0.network.endPoint", absent}, {"serial0.vspc", absent},
        {"serial0.fileName", "telnet://127.0.0.1:7001"}}},
      {{s, "SetBackingInfo", "serial1", "network", "telnet://127.0.0.1:7002", "vspc://x",
        "null", "client"},
       0, {}, {{"serial1.network.endPoint", "client"}, {"serial1.vspc", "vspc://x"}}},
      {{s, "SetBackingInfo", "serial32", "device", "", "", "null", "null"}, 255,
       {"Device label 'serial32' is invalid."}, {}},
      {{s, "SetBackingInfo", "serial01", "device", "", "", "null", "null"}, 255,
       {"Device label 'serial01' is invalid."}, {}},
      {{s, "SetBackingInfo", "serial31", "device", "", "", "null", "null"}, 0, {},
       {{"serial31.autodetect", "TRUE"}}},
      {{s, "Purge", "serial0"}, 0, {},
       {{"serial0.present", absent}, {"serial0.vspc", absent}, {"serial1.present", "TRUE"}}},
      {{s, "SetPresent", "serial2", "true"}, 0, {}, {{"serial2.present", "TRUE"}}},
      {{s, "StartConnected", "serial1", "false"}, 0, {}, {{"serial1.startConnected", "FALSE"}}},
      {{s, "TryNoRxLoss", "serial1", "true"}, 0, {}, {{"serial1.tryNoRxLoss", "TRUE"}}},
      {{s, "YieldOnMsrRead", "serial1", "false"}, 0, {}, {{"serial1.yieldOnMsrRead", absent}}},
      {{s, "SetAllowGuestControl", "serial1", "false"}, 0, {},
       {{"serial1.allowGuestConnectionControl", "FALSE"}}},
      {{s, "ConnectionControl", "serial0", "disconnect"}, 255,
       {"VM is in an invalid state (offline) for this command."}, {}},
   };
   RunCases("network.tqx", cases);
}

/* A powered-off VM opened as the request path opens it, whose connection
 * state the tests set. */
class PortStateTest : public tolvikTest::OpenVmTest {
protected:
   std::string VmText() const override { return ReadFile(kFixtures + "network.tqx"); }

   /* The failure text of a command row run with its defaults, "" when it
    * succeeded. */
   std::string Run(const Argument *module, const std::string &command)
   {
      for (const Argument &row : module->children) {
         if (row.name != command) {
            continue;
         }
         std::vector<Argument> children = row.children;
         for (Argument &child : children) {
            child.value = child.defaultValue;
         }
         children[0].value = std::string(module == SHAREFS::ModuleRow() ? "sharedFolder0"
                                                                         : "ethernet0");
         try {
            DispatchCommand(row.handler, cnx_.get(), children);
         } catch (const std::runtime_error &e) {
            return e.what();
         }
         return "";
      }
      ADD_FAILURE() << "no command " << command;
      return "";
   }
};

TEST_F(PortStateTest, EachCommandRunsInItsStatesOnly)
{
   const std::string online = "VM is in an invalid state (online) for this command.";
   /* The handle claims state 3 without a connection: nothing can be sent. */
   const std::string unreachable = "An RPC send operation failed.\n";
   struct Case {
      const Argument *module;
      const char *command;
      std::string whenRunning;
   };
   const Case cases[] = {
      {Ethernet::ModuleRow(), "MoveDevice", online},
      {Ethernet::ModuleRow(), "Purge", online},
      {Ethernet::ModuleRow(), "SetSecurityPolicy", online},
      {Ethernet::ModuleRow(), "SetTransferRate", unreachable},
      {Ethernet::ModuleRow(), "ConnectionControl", unreachable},
      {Serial::ModuleRow(), "Purge", online},
      {Serial::ModuleRow(), "SetPresent", online},
      {Serial::ModuleRow(), "SetBackingInfo", unreachable},
      {Serial::ModuleRow(), "ConnectionControl", unreachable},
      {SHAREFS::ModuleRow(), "SetEnabled", unreachable},
      {SHAREFS::ModuleRow(), "SetHostPath", unreachable},
      {SHAREFS::ModuleRow(), "SetExpiration", unreachable},
   };
   std::string before = ReadFile(path_);
   SetState(3);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.command);
      /* Online calls reach the stand-in of the VM process, which answers
       * every call alike. */
      EXPECT_EQ(Run(c.module, c.command), c.whenRunning);
   }
   EXPECT_EQ(ReadFile(path_), before);
   SetState(2);
   EXPECT_EQ(Run(SHAREFS::ModuleRow(), "SetEnabled"),
             "VM is in an invalid state (connecting) for this command.");
}

}  // namespace
