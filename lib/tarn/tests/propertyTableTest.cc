/*
 * The property-definition tables against their data file, the lookups by
 * handle type, and the generator's refusals.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tarn/tests/tarnTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

// One line of the generator's row listing, its fields in the order of the eight tab-separated
// columns. A path that is null in the compiled table is compared as "-".
struct Row {
   int table;
   uint32_t id, type, storage, flags;
   std::string read, write, name;
};

// Splits at tabs and keeps empty cells. getline yields nothing after a final tab, so the last
// empty cell is added by hand: "a", tab, "b", tab gives three cells, not two. Without that, a row
// with an empty name, such as id 4018, would have seven cells. An empty line gives none.
std::vector<std::string> Split(const std::string &line)
{
   std::vector<std::string> cells;
   std::string cell;
   std::istringstream in(line);
   while (std::getline(in, cell, '\t')) {
      cells.push_back(cell);
   }
   if (!line.empty() && line.back() == '\t') {
      cells.push_back("");
   }
   return cells;
}

// Runs the generator script on the data file, so the compiled tables are compared with what the
// script reads and not with a second parser in the test.
std::vector<Row> DataRows()
{
   int status = 0;
   // The script and data names are joined by the compiler as adjacent literals, so both macros
   // have to expand to string literals.
   std::string out = testsupport::RunShell(std::string(PYTHON3_PATH) + " " TARN_PROPERTIES_SCRIPT
                                   " --rows " TARN_PROPERTIES_DATA, &status);
   EXPECT_EQ(status, 0);
   std::vector<Row> rows;
   std::istringstream in(out);
   std::string line;
   while (std::getline(in, line)) {
      std::vector<std::string> c = Split(line);
      EXPECT_EQ(c.size(), 8u) << line;
      // The expectation above only records the failure; skipping the row keeps the indexing below
      // within its cells.
      if (c.size() != 8) {
         continue;
      }
      rows.push_back({std::stoi(c[0]), (uint32_t)std::stoul(c[1]), (uint32_t)std::stoul(c[2]),
                      (uint32_t)std::stoul(c[3]), (uint32_t)std::stoul(c[4]), c[5], c[6], c[7]});
   }
   return rows;
}

// Makes null visible as "-", so that null and an empty string compare as different, and avoids
// building a std::string from null, which is undefined.
std::string Str(const char *s)
{
   return s == nullptr ? "-" : s;
}

TEST(TarnPropertyTables, EveryIdResolvesToItsFirstRowInListOrder)
{
   std::vector<Row> rows = DataRows();
   ASSERT_EQ(rows.size(), (size_t)CASTWELL_PROPERTY_ROW_COUNT);
   // An id may occur in several tables. emplace ignores a key that is already present, so the map
   // keeps the row that comes first. Its pointers stay valid because rows is not changed
   // afterwards.
   std::map<uint32_t, const Row *> first;
   for (const Row &r : rows) {
      first.emplace(r.id, &r);
   }
   for (const auto &[id, r] : first) {
      // A null handle sets no handle type, and the row expected is then the first one in table
      // order.
      const CastwellPropertyDefinition *d = CastwellFindPropertyDefinition(nullptr, (int32_t)id);
      ASSERT_NE(d, nullptr) << id;
      EXPECT_EQ(d->propertyType, r->type) << id;
      EXPECT_EQ(d->storageType, r->storage) << id;
      EXPECT_EQ(d->flags, r->flags) << id;
      EXPECT_EQ(Str(d->readPath), r->read) << id;
      EXPECT_EQ(Str(d->writePath), r->write) << id;
      EXPECT_EQ(Str(d->name), r->name) << id;
   }
   size_t tables = 0;
   size_t records = 0;
   // Two end marks are in play: a null pointer closes the array of tables, and a row with
   // propertyID 0 closes each table. The end rows are not counted.
   for (; castwellAllPropertyTables[tables] != nullptr; tables++) {
      for (const CastwellPropertyDefinition *d = castwellAllPropertyTables[tables];
           d->propertyID != 0; d++) {
         records++;
      }
   }
   EXPECT_EQ(tables, 49u);
   // Counts rows, not distinct ids, so an id that stands in two tables adds two.
   EXPECT_EQ(records, 679u);
   EXPECT_EQ(sizeof(CastwellPropertyDefinition), 40u);
   EXPECT_EQ(CastwellFindPropertyDefinition(nullptr, 999999), nullptr);
}

TEST(TarnPropertyTables, NamedRowsAndFormulas)
{
   // Rows written out by hand, which catch a mistake that the script and the compiled tables would
   // share. Null, "" and " " are three different expectations here; id 103 has a read path of one
   // space.
   const struct {
      int32_t id;
      uint32_t type, storage, flags;
      const char *read, *write, *name;
   } cases[] = {
      {7200, TARN_PROPERTYTYPE_STRING, CASTWELL_STORAGE_HOOK, 0, nullptr, nullptr,
       "SSL_PEER_SHA1_THUMBPRINT"},
      {153, TARN_PROPERTYTYPE_STRING, CASTWELL_STORAGE_VMDB, 0,
       "tqx/cfgState/val/cpuid/cpuid_0_eax", "in/val/cpuid/cpuid_0_eax", "VM_CPUID_LEVEL_0_EAX"},
      {192, TARN_PROPERTYTYPE_STRING, CASTWELL_STORAGE_VMDB, 0,
       "tqx/cfgState/val/cpuid/cpuid_88_edx_amd", "in/val/cpuid/cpuid_88_edx_amd",
       "VM_CPUID_LEVEL_88_EDX_AMD"},
      {101, TARN_PROPERTYTYPE_INTEGER, CASTWELL_STORAGE_VMDB, 2,
       "tqx/cfgState/val/dev/#_vcpu/class/vcpu/num", "in/val/dev/#_vcpu/class/vcpu/num",
       "VM_NUM_VCPUS"},
      {103, TARN_PROPERTYTYPE_STRING, CASTWELL_STORAGE_HOOK, 1, " ", nullptr, "VM_TQX_PATHNAME"},
      {4529, TARN_PROPERTYTYPE_INTEGER, CASTWELL_STORAGE_VMDB, 1, "tqx/guestTools/installError",
       nullptr, "TARN_PROPERTY_GUEST_TOOLS_INSTALL_ERROR"},
      {4528, TARN_PROPERTYTYPE_STRING, CASTWELL_STORAGE_NONE, 8, nullptr, nullptr,
       "GUEST_AUTH_PASSWORD"},
      {4018, TARN_PROPERTYTYPE_INTEGER, CASTWELL_STORAGE_HOOK, 1, nullptr, nullptr, ""},
      {1, TARN_PROPERTYTYPE_INT64, CASTWELL_STORAGE_HOOK, 4, nullptr, nullptr, "USER_CONTEXT"},
   };
   for (const auto &c : cases) {
      const CastwellPropertyDefinition *d = CastwellFindPropertyDefinition(nullptr, c.id);
      ASSERT_NE(d, nullptr) << c.id;
      EXPECT_EQ(d->propertyType, c.type) << c.id;
      EXPECT_EQ(d->storageType, c.storage) << c.id;
      EXPECT_EQ(d->flags, c.flags) << c.id;
      EXPECT_EQ(Str(d->readPath), Str(c.read)) << c.id;
      EXPECT_EQ(Str(d->writePath), Str(c.write)) << c.id;
      EXPECT_EQ(Str(d->name), Str(c.name)) << c.id;
   }
   // Two names may share one number, as these two do with 7200.
   EXPECT_EQ(TARN_PROPERTY_SSL_PEER_THUMBPRINT, 7200);
   EXPECT_EQ(TARN_PROPERTY_SSL_PEER_SHA1_THUMBPRINT, 7200);
   EXPECT_EQ(TARN_PROPERTY_GUEST_TOOLS_INSTALL_ERROR, 4529);
   EXPECT_EQ(TARN_PROPERTY_GUEST_TOOLS_PRODUCT_NAM, 4511);
   EXPECT_EQ(TARN_PROPERTY_VM_ENCRYPTION_KEY, 7000);
   EXPECT_EQ(TARN_PROPERTY_VM_ENCRYPTION_PASSWORD, 7001);
   // Covers the twenty ids 173 to 192. Level 0 with register 0 gives 153 + 0 + 0 + 20 = 173, and
   // level 4 with register 3 gives 153 + 15 + 4 + 20 = 192, the last row checked by hand above.
   for (int level = 0; level < 5; level++) {
      for (int reg = 0; reg < 4; reg++) {
         const CastwellPropertyDefinition *d =
            CastwellFindPropertyDefinition(nullptr, 153 + 5 * reg + level + 20);
         ASSERT_NE(d, nullptr);
         EXPECT_NE(strstr(d->name, "_AMD"), nullptr) << d->name;
      }
   }
}

TEST(TarnPropertyTables, LookupsByHandleType)
{
   tarntest::Init();
   logtest::Capture log("tarn");
   tarntest::Attach(log);
   CastwellHandleState *vm = CastwellAllocateHandle(TARN_HANDLETYPE_VM, nullptr, nullptr, nullptr);
   TarnHandle list = 0;
   ASSERT_EQ(TarnPropertyList_Create(&list), TARN_OK);
   CastwellHandleState *ls = CastwellSDKGetHandleState(list, TARN_HANDLETYPE_PROPERTY_LIST, nullptr);
   ASSERT_NE(vm, nullptr);
   ASSERT_NE(ls, nullptr);

   const CastwellPropertyDefinition *d = nullptr;
   // Id 4007 has a definition, but not one that a VM handle can reach, so the answer is an
   // unrecognized property plus a log line. The same id succeeds for a property list.
   EXPECT_EQ(CastwellSDKGetHandleTypeForProperty(vm, TARN_PROPERTY_EVENT_USER_MSG_ID,
                                                 TARN_PROPERTYTYPE_STRING, &d),
             TARN_E_UNRECOGNIZED_PROPERTY);
   EXPECT_TRUE(tarntest::Logged(log, "property. propertyID = 4007, propertyType = 2"));
   EXPECT_EQ(CastwellSDKGetHandleTypeForProperty(ls, TARN_PROPERTY_EVENT_USER_MSG_ID,
                                                 TARN_PROPERTYTYPE_STRING, &d),
             TARN_OK);
   EXPECT_EQ(CastwellFindPropertyDefinition(vm, 4007), nullptr);
   ASSERT_NE(CastwellFindPropertyDefinition(ls, 4007), nullptr);
   uint32_t type = 0;
   EXPECT_EQ(Tarn_GetPropertyType(vm->id, 4007, &type), TARN_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(Tarn_GetPropertyType(list, 4007, &type), TARN_OK);
   EXPECT_EQ(type, (uint32_t)TARN_PROPERTYTYPE_STRING);
   // Handle 0 is allowed and looks the id up without a handle type, while a non-zero number that
   // names no handle is an error.
   EXPECT_EQ(Tarn_GetPropertyType(0, 7200, &type), TARN_OK);
   EXPECT_EQ(Tarn_GetPropertyType(12345, 7200, &type), TARN_E_INVALID_HANDLE);
   // The VM's own 7200 row comes before the global table; a property list
   // finds the Job table's first.
   EXPECT_EQ(CastwellFindPropertyDefinition(vm, 7200)->flags, 1u);
   EXPECT_EQ(CastwellFindPropertyDefinition(ls, 7200)->flags, 0u);
   // The VM finds this id in the global table, and the pointer comparison proves it is that very
   // row and not an equal one elsewhere.
   EXPECT_EQ(CastwellFindPropertyDefinition(vm, TARN_PROPERTY_USER_CONTEXT),
             &castwellGlobalProperties[0]);

   // Empties the capture so that the next match can come only from the search below.
   log.lines.clear();
   // Searches a single table. Id 106 is there as an integer, type 1, and the caller asked for a
   // string, type 2.
   EXPECT_EQ(CastwellSearchPropertyDefinitions(castwellVmProperties, 106,
                                               TARN_PROPERTYTYPE_STRING, &d),
             TARN_E_TYPE_MISMATCH);
   EXPECT_TRUE(tarntest::Logged(log, "expected type 2, found 1. propId 106."));
   // An id that the table lacks is no error here: the call returns TARN_OK and sets the row
   // pointer to null. A caller has to test the pointer as well as the result.
   EXPECT_EQ(CastwellSearchPropertyDefinitions(castwellVmProperties, 4007,
                                               TARN_PROPERTYTYPE_STRING, &d),
             TARN_OK);
   EXPECT_EQ(d, nullptr);
   tarntest::ReleaseAndDrain(vm->id);
   tarntest::ReleaseAndDrain(list);
}

// Supplies dir_, the temporary directory that holds the broken data file and the generator's
// output.
class TarnPropertyGenerator : public testsupport::TempDirTest {};

TEST_F(TarnPropertyGenerator, RefusesBrokenData)
{
   std::string data = testsupport::ReadAll(TARN_PROPERTIES_DATA);
   // Each case swaps one piece of the real data, from, for to, and names the text the generator
   // must print.
   struct Case {
      const char *what;
      std::string from, to;
      const char *message;
   };
   const Case cases[] = {
      {"one row less", "| 54 | HOST_IS_CONNECTED | bool | hook | 1 |  |  |\n", "",
       "table 1 has 4 rows, not 5"},
      {"an id with two types", "| 4202 | SNAPSHOT_UID | int |", "| 4202 | SNAPSHOT_UID | bool |",
       "id 4202 has type 3 here and 1"},
      {"a repeat in one table", "| 503 | TEAM_POWER_STATE |", "| 500 | TEAM_POWER_STATE |",
       "id 500 twice in table 2"},
      {"a VMDB row without readPath", "| 277 | VM_PID | int | vmdb | 1 | tqx/pid |  |",
       "| 277 | VM_PID | int | vmdb | 1 |  |  |", "VMDB row 277 without a readPath"},
      {"a table too many", "constant 7000", "table 50 extra: nothing, 0 rows\nconstant 7000",
       "50 tables, not 49"},
   };
   for (const Case &c : cases) {
      std::string broken = data;
      size_t at = broken.find(c.from);
      // If the data file is reworded, the case fails here and does not go on to test unbroken
      // data.
      ASSERT_NE(at, std::string::npos) << c.what;
      broken.replace(at, c.from.size(), c.to);
      std::string path = dir_ + "/properties.txt";
      testsupport::WriteAll(path, broken);
      int status = 0;
      // Standard error is merged into the output so the message is found whichever stream it goes
      // to.
      std::string out = testsupport::RunShell(std::string(PYTHON3_PATH) + " " TARN_PROPERTIES_SCRIPT " " +
                                         path + " " + dir_ + "/out 2>&1",
                                      &status);
      EXPECT_NE(status, 0) << c.what;
      EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
      // A refusal must leave no header behind, or a build could pick up tables made from bad data.
      // The output directory is then removed so the next case cannot find an old one.
      EXPECT_FALSE(testsupport::Exists(dir_ + "/out/tarnProperties.h")) << c.what;
      testsupport::RemoveTree(dir_ + "/out");
   }
}

}  // namespace
