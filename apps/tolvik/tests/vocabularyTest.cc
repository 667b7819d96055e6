/*
 * The names tolvik shows and reads for the values of the Power, Tools and
 * Guest queries and options come from the generated vocabularies: every
 * value keeps its name, in the order the front end lists them.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "zestroCpp/ZestroVocabularies.h"

namespace {

namespace Vocabularies = ZestroCpp::Vocabularies;

// Flattens each generated name table into one string and compares it with a literal, so a renamed,
// renumbered, added, dropped or reordered entry makes the test fail. Listed does the flattening
// and the test walks a list of cases, each pairing a table with its expected text. The tables are
// only read, and no case depends on another.
std::string Listed(Vocabularies::Names names)
{
   std::string out;
   for (const auto &[name, value] : names) {
      // The comma goes before each entry but the first, while out is still empty: "unknown=0",
      // then "unknown=0,not_found=1". An empty table yields an empty string.
      out += (out.empty() ? "" : ",") + std::string(name) + "=" + std::to_string(value);
   }
   return out;
}

TEST(VocabularyTest, EveryValueKeepsItsName)
{
   // Numbers belong to one table only: "hard" is 2 in PowerState_OpType but 0 in
   // PowerState_PowerType, and Tools_VersionStatus starts at 1.
   const struct {
      const char *table;
      Vocabularies::Names names;
      const char *listed;
   } cases[] = {
      {"GuestOS_GuestOSInstalledStatus", Vocabularies::GuestOS_GuestOSInstalledStatus,
       "unknown=0,not_found=1"},
      {"PowerState_OpType", Vocabularies::PowerState_OpType,
       "trySoft=0,requireSoft=1,hard=2,configDefault=3"},
      {"PowerState_PowerType", Vocabularies::PowerState_PowerType, "hard=0,soft=1,default=2"},
      {"PowerState_Value", Vocabularies::PowerState_Value,
       "off=0,suspended=1,on=2,powering off=3,suspending=4,resetting=5"},
      {"Tools_InstallState", Vocabularies::Tools_InstallState,
       "idle=0,beginning=1,copying=2,installing=3,ending=4"},
      {"Tools_VersionStatus", Vocabularies::Tools_VersionStatus,
       "too_old=1,supported_old=2,current=3,supported_new=4,too_new=5,denylisted=6,no_tools=7,"
       "unmanaged=8,unknown=9"},
      {"Tools_ZestroRunningStatus", Vocabularies::Tools_ZestroRunningStatus,
       "not_running=0,running=1,script_executing=2"},
      {"Tools_ZestroSysbundleStatus", Vocabularies::Tools_ZestroSysbundleStatus,
       "not_running=0,beginning=1,running=2,ending=3,error=4,unknown=5"},
      {"ToolsInstallManager_InstallStatus", Vocabularies::ToolsInstallManager_InstallStatus,
       "idle=0,beginning=1,inserted=2,copying=3,installing=4,ending=5,update_agent=6,invalid=7"},
      {"ToolsInstallManager_LastInstallStatus",
       Vocabularies::ToolsInstallManager_LastInstallStatus,
       "none=0,success=1,failure=2,unknown=3"},
   };
   for (const auto &c : cases) {
      // EXPECT_EQ lets the remaining tables run after a mismatch, and c.table tells which one
      // failed.
      EXPECT_EQ(Listed(c.names), c.listed) << c.table;
   }
}

} // namespace
