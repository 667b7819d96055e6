/*
 * Configuration enumerations and the compatibility-class key patterns.
 */
#include <gtest/gtest.h>

#include "config/configOps.h"
#include "zestro/zestroEnum.h"

namespace {

const ZestroEnumName kModes[] = {
   {"persistent", 0},
   {"nonpersistent", 1},
   {"undoable", 2},
   {NULL, 3},
   {NULL, -1},
};

TEST(ZestroEnumTest, LooksUpRowsByNameAndValue)
{
   EXPECT_EQ(Zestro_EnumFromName("undoable", kModes), &kModes[2]);
   EXPECT_EQ(Zestro_EnumFromName("Undoable", kModes), nullptr);
   EXPECT_EQ(Zestro_EnumFromName(nullptr, kModes), &kModes[3]);
   EXPECT_EQ(Zestro_EnumFromValue(1, kModes), &kModes[1]);
   EXPECT_EQ(Zestro_EnumFromValue(-1, kModes), nullptr);
   EXPECT_EQ(Zestro_EnumFromValue(9, kModes), nullptr);
}

TEST(ZestroEnumTest, ReadsAndWritesWordsWithTheFirstRowAsDefault)
{
   ConfigOps *ops = ConfigOps_CreateDict();
   EXPECT_EQ(Zestro_ConfigGetEnum(ops, "scsi0:0.mode", kModes), 0);
   ops->SetString(ops, "bogus", "scsi0:0.mode");
   EXPECT_EQ(Zestro_ConfigGetEnum(ops, "scsi0:0.mode", kModes), 0);

   Zestro_ConfigSetEnum(ops, "scsi0:0", "mode", kModes, 2);
   EXPECT_EQ(Zestro_ConfigGetEnum(ops, "scsi0:0.mode", kModes), 2);
   char *word = ops->GetString(ops, NULL, "scsi0:0.mode");
   EXPECT_STREQ(word, "undoable");
   free(word);

   Zestro_ConfigSetEnum(ops, "scsi0:0", "mode", kModes, 0);
   EXPECT_TRUE(ops->IsUnset(ops, "scsi0:0.mode"));
   Zestro_ConfigSetEnum(ops, "scsi0:0", "mode", kModes, 1);
   Zestro_ConfigSetEnum(ops, "scsi0:0", "mode", kModes, 42);
   EXPECT_TRUE(ops->IsUnset(ops, "scsi0:0.mode"));
   ConfigOps_FreeDict(ops);
}

TEST(ZestroEnumTest, CompatibilityClassPatterns)
{
   struct Row {
      const char *key;
      bool matches;
   } rows[] = {
      {"DeviceGroup0.TramoveCompatClass", true},
      {"pciPassthru3.dvx.restore.anything", true},
      {"pciPassthru3.dvx.restore.x.y", true},
      {"pciPassthru3.pgpu", true},
      {"pciPassthru3", false},
      {"vmiop.guestVgpuVersion", true},
      {"vmiop.guestVgpuVersion2", false},
      {"ethernet0.present", false},
   };
   for (const Row &row : rows) {
      EXPECT_EQ(ZestroCompatClassKeyMatches(row.key), row.matches) << row.key;
      /* The configuration-generation switch is off in this system. */
      EXPECT_FALSE(ZestroIsTramoveCompatClass(row.key)) << row.key;
   }
}

}  // namespace
