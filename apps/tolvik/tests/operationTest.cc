/*
 * tolvik's operation object, connection and device command pattern, in
 * process: what a failure becomes, which failures a result handler takes,
 * the progress line, the invalid-state texts, the handlers of the Chipset
 * and ConfigParams rows in each connection state, and the table helpers.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "pollDefault/poll.h"
#include "tolvik/connection.h"
#include "tolvik/devicePattern.h"
#include "tolvik/dispatch.h"
#include "tolvik/modules/modules.h"
#include "tolvik/operation.h"
#include "tolvikTestUtil.h"
#include "zestroCpp/ZestroBinding.h"
#include "zestroOnline/zestroOnlineInt.h"

/* The two modules these tests drive. */
namespace Chipset {
const Argument *ModuleRow();
}
namespace ConfigParams {
const Argument *ModuleRow();
}

using NRVManage::Enum;
using NRVManage::Op;
using NRVManage::Variant;
using tolvikTest::ReadFile;
using tolvikTest::StreamCapture;

namespace {

struct Result {
   Result() { Zestro_InitResult(&record); }
   ~Result() { Zestro_ClearResult(&record); }
   ZestroResult record;
};

ZestroCpp::ZestroResult Failure(const char *message)
{
   Result r;
   Zestro_AppendErrorText(&r.record, message);
   return ZestroCpp::ZestroResult(r.record);
}

TEST(OperationTest, SuccessWithoutHandlerIsDone)
{
   std::shared_ptr<Op> op = NRVManage::NewOp();
   op->ReportDone(ZestroCpp::ZestroResult());
   EXPECT_TRUE(op->done);
   ZestroCpp::Ptr base = op;
   ZestroCpp::WaitForOp(base);
}

TEST(OperationTest, HandlersTakeOnlyTheirOwnFailures)
{
   const ZestroCpp::ZestroResult missing =
      Failure(MSGID(zestro.doesNotExist) "Device 'sata3' does not exist.");
   const ZestroCpp::ZestroResult other = Failure(MSGID(zestro.method.send) "Command not implemented.");

   int handled = 0;
   std::shared_ptr<Op> withHandler =
      NRVManage::NewOp([&](Op *, const ZestroCpp::ZestroResult &r) {
         handled++;
         EXPECT_FALSE(ZestroCpp::ZestroResultSucceeded(r));
      });
   EXPECT_NO_THROW(withHandler->ReportDone(missing));
   EXPECT_EQ(handled, 1);
   EXPECT_TRUE(withHandler->done);

   withHandler->Reset();
   EXPECT_THROW(withHandler->ReportDone(other), std::runtime_error);
   EXPECT_EQ(handled, 1);
   EXPECT_FALSE(withHandler->done);

   std::shared_ptr<Op> bare = NRVManage::NewOp();
   try {
      bare->ReportDone(missing);
      FAIL() << "no exception";
   } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "Device 'sata3' does not exist.\n");
   }
   EXPECT_FALSE(bare->done);

   for (const char *id : {"msg.guestOperations.data", "msg.listProcesses.data",
                          "msg.guestOperations.error", "msg.zestro.findFirstFree",
                          "msg.zestro.doesNotExist", "msg.zestro.invalidDeviceLabel"}) {
      EXPECT_TRUE(NRVManage::IsHandledFailureId(id)) << id;
   }
   EXPECT_FALSE(NRVManage::IsHandledFailureId(nullptr));
   EXPECT_FALSE(NRVManage::IsHandledFailureId("msg.zestro.method.send"));
}

TEST(OperationTest, ProgressLines)
{
   EXPECT_EQ(NRVManage::ProgressLine(50, 200), "Progress: 25% (50 out of 200)\n");
   EXPECT_EQ(NRVManage::ProgressLine(200, 200), "Progress: 100% (200 out of 200)\n");
   EXPECT_EQ(NRVManage::ProgressLine(7, 0), "Progress: 0% (7 out of 0)\n");
   EXPECT_EQ(NRVManage::ProgressLine(UINT64_MAX, UINT64_MAX),
             "Progress: 100% (18446744073709551615 out of 18446744073709551615)\n");

   std::shared_ptr<Op> op = NRVManage::NewOp();
   StreamCapture out(std::cout);
   op->Progress(1, 3);
   EXPECT_EQ(out.text(), "Progress: 33% (1 out of 3)\n");
   EXPECT_FALSE(op->done);
}

TEST(OperationTest, InvalidStateNamesTheState)
{
   const char *names[] = {"offline", "launching", "connecting", "online", "disconnecting"};
   std::shared_ptr<Op> op = NRVManage::NewOp();
   for (int state = 0; state < 5; state++) {
      try {
         op->InvalidState(state);
         FAIL() << "no exception";
      } catch (const std::runtime_error &e) {
         EXPECT_EQ(std::string(e.what()), std::string("VM is in an invalid state (") +
                                             names[state] + ") for this command.");
      }
   }
}

TEST(TableHelperTest, InsertKeepsTheFirstValue)
{
   toml::table table;
   TableInsertString(table, "name", nullptr);
   TableInsertString(table, "name", "second");
   Enum vocabulary({{"thin", 0}, {"thick", 1}}, 0);
   TableInsertEnumName(table, "kind", 1, vocabulary);
   TableInsertEnumName(table, "other", 9, vocabulary);
   TableInsert(table, "count", 3);
   TableInsert(table, "count", 4);
   EXPECT_EQ(table["name"].value<std::string>(), "");
   EXPECT_EQ(table["kind"].value<std::string>(), "thick");
   EXPECT_EQ(table["other"].value<std::string>(), "<unknown>");
   EXPECT_EQ(table["count"].value<int64_t>(), 3);
}

/* The kinds the schema's shape alone would not show right: an int32 shown
 * unsigned, the front end's own names of out-of-range values, an empty list
 * and entries keyed by their own name. */
TEST(TableHelperTest, ShownFieldsOfEveryKind)
{
   const struct {
      int32_t version, installType;
      const char *installName;
   } tools[] = {{-1, -1, "unset"}, {7, 5, "max"}, {0, 6, "<unknown>"}};
   for (const auto &c : tools) {
      ToolsFieldsShared f{};
      f.version = c.version;
      f.installType = c.installType;
      toml::table table;
      TableInsertShown(table, &f, ZestroCpp::Shown::Tools);
      EXPECT_EQ(table["version"].value<int64_t>(), (int64_t)(uint32_t)c.version);
      EXPECT_EQ(table["installType"].value<std::string>(), c.installName);
   }

   NVMEFieldsShared none{};
   toml::table devices;
   TableInsertShown(devices, &none, ZestroCpp::Shown::NVME);
   ASSERT_NE(devices["devices"].as_array(), nullptr);
   EXPECT_TRUE(devices["devices"].as_array()->empty());

   NVME_NvmeHbaInfo hbas[2] = {};
   hbas[0].label = const_cast<char *>("nvme0");
   hbas[1].label = const_cast<char *>("nvme1");
   hbas[1].maxDevices = 3;
   NVMEFieldsShared two{};
   two.perHBA = hbas;
   two.perHBACount = 2;
   toml::table listed;
   TableInsertShown(listed, &two, ZestroCpp::Shown::NVME);
   EXPECT_EQ(listed["devices"][1]["label"].value<std::string>(), "nvme1");
   EXPECT_EQ(listed["devices"][1]["maxDevices"].value<int64_t>(), 3);
   EXPECT_EQ(listed["devices"][0]["label"].value<std::string>(), "nvme0");

   ConfigParams_Entry entries[] = {{const_cast<char *>("a.b"), const_cast<char *>("1")},
                                   {nullptr, const_cast<char *>("lost")},
                                   {const_cast<char *>("c"), nullptr},
                                   {const_cast<char *>("a.b"), const_cast<char *>("2")}};
   ConfigParamsFieldsShared params{};
   params.values = entries;
   params.valuesCount = 4;
   toml::table flat;
   TableInsertShown(flat, &params, ZestroCpp::Shown::ConfigParams);
   EXPECT_EQ(flat.size(), 2u);
   EXPECT_EQ(flat["a.b"].value<std::string>(), "1");
   EXPECT_EQ(flat["c"].value<std::string>(), "");
}

const Argument &Command(const Argument *module, const std::string &name)
{
   for (const Argument &row : module->children) {
      if (row.name == name) {
         return row;
      }
   }
   throw std::logic_error("no command " + name);
}

TEST(ModuleRowsTest, ChipsetAndConfigParams)
{
   const Argument *chipset = Chipset::ModuleRow();
   ASSERT_EQ(chipset->children.size(), 5u);
   const char *commands[] = {"query", "SetVCpuCount", "SetMemSize", "SetSimultaneousThreads",
                             "SetCoresPerSocket"};
   for (size_t i = 0; i < 5; i++) {
      const Argument &row = chipset->children[i];
      EXPECT_EQ(row.name, commands[i]);
      EXPECT_EQ(row.handler.count, 1);
      EXPECT_EQ(row.handler.alternative(), 1);
      ASSERT_EQ(row.children.size(), 1u);
   }
   const Argument &size = Command(chipset, "SetMemSize").children[0];
   EXPECT_EQ(size.name, "<size>");
   EXPECT_EQ(size.kind, ArgumentKind::Required);
   EXPECT_TRUE(size.IsPositional());
   EXPECT_EQ(std::get<int32_t>(size.defaultValue), 4096);
   EXPECT_EQ(Command(chipset, "query").children[0].longName, "--format");

   const Argument *params = ConfigParams::ModuleRow();
   ASSERT_EQ(params->children.size(), 2u);
   const Argument &set = Command(params, "SetEntry");
   EXPECT_EQ(set.handler.count, 2);
   ASSERT_EQ(set.children.size(), 2u);
   EXPECT_EQ(set.children[0].name, "<name>");
   EXPECT_EQ(set.children[1].name, "<value>");
   EXPECT_EQ(std::get<std::string>(set.children[1].defaultValue), "");
}

/* A powered-off VM opened as the request path opens it. */
class HandlerTest : public tolvikTest::OpenVmTest {
protected:
   std::string VmText() const override
   {
      return ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
             "virtualHW.version = \"19\"\nmemsize = \"1024\"\n";
   }

   /* Runs a command row of a module with the given values set. */
   void Run(const Argument *module, const std::string &command, std::vector<Variant> values)
   {
      Argument row = Command(module, command);
      for (size_t i = 0; i < values.size(); i++) {
         row.children[i].value = values[i];
      }
      DispatchCommand(row.handler, cnx_.get(), row.children);
   }
};

TEST_F(HandlerTest, SettersAskTheOfflineModelOnlyWhenPoweredOff)
{
   const Argument *chipset = Chipset::ModuleRow();
   Run(chipset, "SetMemSize", {int32_t(2048)});
   EXPECT_NE(ReadFile(path_).find("memsize = \"2048\""), std::string::npos) << ReadFile(path_);

   struct Case {
      int state;
      const char *command;
      const char *name;
   };
   const Case cases[] = {
      {1, "SetMemSize", "launching"},        {2, "SetVCpuCount", "connecting"},
      {4, "SetMemSize", "disconnecting"},    {3, "SetSimultaneousThreads", "online"},
      {3, "SetCoresPerSocket", "online"},
   };
   std::string before = ReadFile(path_);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.command);
      SetState(c.state);
      try {
         Run(chipset, c.command, {int32_t(2)});
         FAIL() << "no exception";
      } catch (const std::runtime_error &e) {
         EXPECT_EQ(std::string(e.what()),
                   std::string("VM is in an invalid state (") + c.name + ") for this command.");
      }
   }
   /* Online, a setter with a remote method goes to the VM process, which
    * this build cannot reach. */
   SetState(3);
   EXPECT_THROW(Run(chipset, "SetMemSize", {int32_t(64)}), std::runtime_error);
   SetState(0);
   EXPECT_EQ(ReadFile(path_), before);

   const Argument *params = ConfigParams::ModuleRow();
   SetState(2);
   try {
      Run(params, "SetEntry", {std::string("a"), std::string("b")});
      FAIL() << "no exception";
   } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "VM is in an invalid state (connecting) for this command.");
   }
}

TEST_F(HandlerTest, AValueOfAnotherTypeIsAnInternalError)
{
   const Argument &row = Command(Chipset::ModuleRow(), "SetMemSize");
   std::vector<Argument> children = row.children;
   children[0].defaultValue = std::string("2048");
   EXPECT_THROW(DispatchCommand(row.handler, cnx_.get(), children), NRVManage::UnexpectedIndex);
}

TEST_F(HandlerTest, QueriesPrintWhileTheVmProcessIsNotOnline)
{
   for (int state : {0, 1, 2, 4}) {
      SetState(state);
      StreamCapture out(std::cout);
      Enum json = OutputFormat;
      json.value = OutputJson;
      Run(Chipset::ModuleRow(), "query", {json});
      EXPECT_NE(out.text().find("\"memorySize\" : 1024"), std::string::npos) << out.text();
   }
   SetState(3);
   StreamCapture out(std::cout);
   EXPECT_THROW(Run(Chipset::ModuleRow(), "query", {}), std::runtime_error);
   EXPECT_EQ(out.text(), "");
}

/* A device-state wrapper: sata0 is present, other labels do not exist,
 * "bad" fails otherwise. */
void FakeIsPresent(const ZestroCpp::ZestroCnx *, const ZestroCpp::Ptr &op,
                   const std::string &label)
{
   Result result;
   if (label == "bad") {
      Zestro_ErrorNotImplemented(&result.record);
   } else if (label != "sata0") {
      Zestro_ErrorDoesNotExist(&result.record.msgList, label.c_str());
      Zestro_NormalizeError(&result.record);
   }
   ZestroCpp::ZestroOpCallback(op->NewCallbackData(), &result.record);
}

TEST_F(HandlerTest, DeviceStateQueriesPrintOneOrZero)
{
   Argument picked = MakeLeafCommand("IsPresent", "", CommandHandler());
   NRVManage::Cnx cnx(online_, nullptr, &picked);
   auto handler = NRVManage::QueryDeviceState<&FakeIsPresent>;
   Enum json = OutputFormat;
   json.value = OutputJson;
   {
      StreamCapture out(std::cout);
      handler(&cnx, Variant(std::string("sata0")), json);
      EXPECT_EQ(out.text(), "{\n    \"IsPresent\" : 1,\n    \"device\" : \"sata0\"\n}\n");
   }
   {
      StreamCapture out(std::cout);
      handler(&cnx, Variant(std::string("sata7")), json);
      EXPECT_EQ(out.text(), "{\n    \"IsPresent\" : 0,\n    \"device\" : \"sata7\"\n}\n");
   }
   StreamCapture out(std::cout);
   EXPECT_THROW(handler(&cnx, Variant(std::string("bad")), json), std::runtime_error);
   EXPECT_EQ(out.text(), "");
   EXPECT_EQ(NRVManage::HandlerSignature(
                "Implement", "static void X<W>::Run() [with P = {int}; void (* W)(int) = A::B]"),
             "Implement<A::B>");
}

TEST_F(HandlerTest, RunPickedCommandWithoutAHandlerDoesNothing)
{
   Argument module = *Chipset::ModuleRow();
   NRVManage::Cnx cnx(online_, nullptr, &module);
   EXPECT_EQ(cnx.PickedRow(), &module);
   EXPECT_NO_THROW(cnx.RunPickedCommand());
   NRVManage::Cnx none(online_, nullptr, nullptr);
   EXPECT_NO_THROW(none.RunPickedCommand());
}

} // namespace
