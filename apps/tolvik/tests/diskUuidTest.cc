/*
 * tolvik's Disk SetDiskUUID on a powered-off VM: the base disk's "uuid" is
 * written (and read back by the reference descriptor reader); a child disk
 * and an invalid text are refused with the disk library's message, leaving
 * both descriptors byte for byte as they were.
 */
#include <gtest/gtest.h>

#include <string>

#include "testsupport/testFiles.h"
#include "tolvikTestUtil.h"

namespace {

using tolvikTest::ReadFile;
using tolvikTest::RunResult;

const std::string kFixtures = NORVANE_TEST_DATA "/tests/fixtures/";
const char kUuid[] = "60 00 c2 9a 11 22 33 44-55 66 77 88 99 aa bb cc";

std::string Descriptor(const char *cid, const char *parentCid, const std::string &flat,
                       const std::string &hint)
{
   std::string parent = hint.empty() ? "" : "parentFileNameHint=\"" + hint + "\"\n";
   return std::string("# Disk DescriptorFile\nversion=1\nCID=") + cid + "\nparentCID=" +
          parentCid + "\ncreateType=\"monolithicFlat\"\n" + parent +
          "\n# Extent description\nRW 16 FLAT \"" + flat +
          "\" 0\n\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n";
}

class DiskUuidTest : public tolvikTest::BuiltProgramTest {
protected:
   void SetUp() override
   {
      vm_ = CopyFixture("storage.tqx", "storage.tqx");
      dir_.Write("base-flat.tqdk", std::string(16 * 512, '\0'));
      dir_.Write("main.tqdk", Descriptor("0000000a", "ffffffff", "base-flat.tqdk", ""));
      dir_.Write("child-flat.tqdk", std::string(16 * 512, '\0'));
      dir_.Write("child.tqdk", Descriptor("0000000b", "0000000a", "child-flat.tqdk", "main.tqdk"));
   }

   std::string RefUuid(const std::string &name)
   {
      int status = 0;
      std::string out = testsupport::RunShell(
         "python3 '" + std::string(NORVANE_SOURCE_ROOT) +
            "/lib/disklib/tests/descriptorRef.py' normal '" + dir_.path() + "/" + name +
            "' | sed -n 's/^ddb\\.uuid = \"\\(.*\\)\"$/\\1/p'",
         &status);
      while (!out.empty() && out.back() == '\n') {
         out.pop_back();
      }
      return status == 0 ? out : "ERROR";
   }

   std::string vm_;
};

TEST_F(DiskUuidTest, WritesTheBaseDiskUuid)
{
   RunResult r = Tolvik({vm_, "Disk", "SetDiskUUID", "scsi0:0", kUuid});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(RefUuid("main.tqdk"), kUuid);

   // An empty text asks for a fresh one.
   r = Tolvik({vm_, "Disk", "SetDiskUUID", "scsi0:0", ""});
   EXPECT_EQ(r.status, 0) << r.err;
   std::string fresh = RefUuid("main.tqdk");
   EXPECT_EQ(fresh.size(), 47u);
   EXPECT_EQ(fresh.rfind("6", 0), 0u);
   EXPECT_NE(fresh, kUuid);
}

TEST_F(DiskUuidTest, RefusesAChildAndAnInvalidText)
{
   std::string base = ReadFile(dir_.path() + "/main.tqdk");
   std::string child = ReadFile(dir_.path() + "/child.tqdk");
   std::string short46(kUuid, 46);
   struct Case {
      std::string fileName;
      std::string uuid;
   } cases[] = {{"child.tqdk", kUuid}, {"main.tqdk", short46}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.fileName + " " + c.uuid);
      std::string text = ReadFile(kFixtures + "storage.tqx");
      size_t at = text.find("scsi0:0.fileName = \"main.tqdk\"");
      ASSERT_NE(at, std::string::npos);
      text.replace(at, 30, "scsi0:0.fileName = \"" + c.fileName + "\"");
      dir_.Write("storage.tqx", text);
      RunResult r = Tolvik({vm_, "Disk", "SetDiskUUID", "scsi0:0", c.uuid});
      EXPECT_EQ(r.status, 255);
      EXPECT_NE((r.out + r.err).find("Cannot set the disk UUID '" + c.uuid + "': "),
                std::string::npos)
         << r.out << r.err;
      EXPECT_EQ(ReadFile(dir_.path() + "/main.tqdk"), base);
      EXPECT_EQ(ReadFile(dir_.path() + "/child.tqdk"), child);
   }
}

}  // namespace
