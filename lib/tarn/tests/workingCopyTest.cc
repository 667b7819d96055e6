// Working copies of a persistent handle with its own document: shared,
// read-only and private copies, saving through the state machine (the
// document reaches the original's file), discarding, and giving a
// memory-only document its file.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tarn/handles/tarnFile.h"
#include "tarn/handles/tarnHandle.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "testsupport/testFiles.h"

namespace {

// Stands in for a handle type's CommitWorkingCopy slot. It succeeds itself and leaves just the
// posted-warnings mark on the copy, so a failed save can be traced to that mark.
TarnError PostWarning(CastwellHandleState *copy, int, bool *later)
{
   copy->warningsPosted = 1;
   *later = false;
   return TARN_OK;
}

class WorkingCopy : public testsupport::TempDirTest {
protected:
   // The document is saved before a handle takes it, so team_ starts with a file on disk that
   // saved copies can reach and that MakePersistent finds already present.
   void SetUp() override
   {
      TempDirTest::SetUp();
      CastwellInitHandleTypes();
      path_ = Path("team.tqtm");
      CastwellFile *f = nullptr;
      ASSERT_EQ(CastwellFile_Create(path_.c_str(), nullptr, 4, &f), TARN_OK);
      CastwellFileGroup g = nullptr;
      ASSERT_EQ(CastwellFile_AddValueGroup(f, nullptr, "VMTeam", -1, &g), TARN_OK);
      ASSERT_EQ(CastwellFile_Save(f), TARN_OK);
      state_ = CastwellAllocateHandle(TARN_HANDLETYPE_VMTEAM, f, nullptr, &team_);
      // The handle goes on using the document through its state's xmlFile, so the local reference
      // can go. Dropping it before the assertion also covers a failed allocation.
      CastwellFile_Release(f);
      ASSERT_NE(state_, nullptr);
      /* The generic machine alone: this handle has no team object, so it
       * runs without the team type's slots. */
      static const CastwellHandleOps kNoSlots = {};
      // The state keeps a pointer to the table, not a copy, which is why kNoSlots is static.
      state_->ops = &kNoSlots;
   }
   void TearDown() override
   {
      Tarn_ReleaseHandle(team_);
      // Final releases that were put off run here, before the base fixture's TearDown.
      CastwellRunPendingFinalReleases();
      TempDirTest::TearDown();
   }

   // Runs a save to its end and returns the job's error. The job handle is released here; the copy
   // stays with the caller.
   TarnError Save(TarnHandle copy, uint32_t options = 0)
   {
      TarnHandle job = Tarn_SaveWorkingCopyEx(copy, options, nullptr, nullptr);
      EXPECT_NE(job, 0u);
      TarnError err = TarnJob_Wait(job, 0);
      Tarn_ReleaseHandle(job);
      return err;
   }

   // Edits the document of whichever handle is passed. For a working copy that is the copy's own
   // document, so the original's file stays unchanged until a save.
   void SetName(TarnHandle handle, const char *value)
   {
      CastwellHandleState *s = CastwellSDKGetHandleState(handle, 0, nullptr);
      CastwellFileGroup g = nullptr;
      ASSERT_EQ(CastwellFile_GetValueGroup(s->xmlFile, nullptr, "VMTeam", 0, &g), TARN_OK);
      ASSERT_EQ(CastwellFile_SetStringValue(s->xmlFile, g, "name", 0, value), TARN_OK);
   }

   std::string path_;
   TarnHandle team_ = 0;
   CastwellHandleState *state_ = nullptr;
};

TEST_F(WorkingCopy, SharedCopiesAndSaves)
{
   TarnHandle copy = 0, readOnly = 0, again = 0, nested = 0;
   ASSERT_EQ(TQXI_CreateLocalWorkingCopyOfHandle(team_, 0, nullptr, nullptr, &copy), TARN_OK);
   EXPECT_TRUE(CastwellIsWorkingCopy(copy));
   // One shared copy at a time: the second request fails while the first is linked. A read-only
   // copy (option 1) may exist beside it, but cannot be saved.
   EXPECT_EQ(TQXI_CreateLocalWorkingCopyOfHandle(team_, 0, nullptr, nullptr, &again),
             TARN_E_WORKING_COPY_EXISTS);
   ASSERT_EQ(TQXI_CreateLocalWorkingCopyOfHandle(team_, 1, nullptr, nullptr, &readOnly), TARN_OK);
   EXPECT_EQ(Save(readOnly), TARN_E_FAIL);
   // A copy cannot be the source of another copy, not even with option 2.
   EXPECT_EQ(TQXI_CreateLocalWorkingCopyOfHandle(copy, 2, nullptr, nullptr, &nested),
             (TarnError)TARN_E_ALREADY_A_WORKING_COPY);
   EXPECT_EQ(Tarn_DiscardWorkingCopy(readOnly), TARN_OK);
   Tarn_ReleaseHandle(readOnly);

   SetName(copy, "edited");
   EXPECT_EQ(testsupport::ReadAll(path_).find("edited"), std::string::npos);
   EXPECT_EQ(Save(copy), TARN_OK);
   EXPECT_NE(testsupport::ReadAll(path_).find("<name type=\"string\">edited</name>"),
             std::string::npos);
   // A successful save cuts the copy's link to its original, so a second save finds no working
   // copy.
   EXPECT_EQ(CastwellGetOriginalHandle(copy), 0u);
   EXPECT_EQ(Save(copy), (TarnError)TARN_E_NOT_A_WORKING_COPY);
   Tarn_ReleaseHandle(copy);

   // The link is gone: a new shared copy can be made, and dropped.
   ASSERT_EQ(TQXI_CreateLocalWorkingCopyOfHandle(team_, 0, nullptr, nullptr, &copy), TARN_OK);
   SetName(copy, "dropped");
   EXPECT_EQ(Tarn_DiscardWorkingCopy(copy), TARN_OK);
   Tarn_ReleaseHandle(copy);
   // The original handle is no working copy either, so discarding it is refused and team_ stays
   // usable for the next copy.
   EXPECT_EQ(Tarn_DiscardWorkingCopy(team_), (TarnError)TARN_E_NOT_A_WORKING_COPY);
   ASSERT_EQ(TQXI_CreateLocalWorkingCopyOfHandle(team_, 0, nullptr, nullptr, &copy), TARN_OK);
   Tarn_DiscardWorkingCopy(copy);
   Tarn_ReleaseHandle(copy);
   EXPECT_EQ(testsupport::ReadAll(path_).find("dropped"), std::string::npos);
}

TEST_F(WorkingCopy, WarningsFailASaveThatAsksSo)
{
   // Static, because state_->ops still points at this table when TearDown releases the handle. It
   // starts as a copy of the current slots and changes one.
   static CastwellHandleOps ops = *state_->ops;
   ops.CommitWorkingCopy = PostWarning;
   state_->ops = &ops;
   TarnHandle copy = 0;
   ASSERT_EQ(TQXI_CreateLocalWorkingCopyOfHandle(team_, 0, nullptr, nullptr, &copy), TARN_OK);
   SetName(copy, "warned");
   // Option 1 turns posted warnings into the save's result, although the commit slot itself
   // returned TARN_OK.
   EXPECT_EQ(Save(copy, 1), (TarnError)TARN_E_SAVE_WARNINGS_POSTED);
   // The file was written all the same.
   EXPECT_NE(testsupport::ReadAll(path_).find("warned"), std::string::npos);
   Tarn_ReleaseHandle(copy);
}

TEST_F(WorkingCopy, MakePersistent)
{
   // team_ already has a file, so it cannot be given another one.
   EXPECT_EQ(Tarn_MakeHandlePersistent(team_, Path("other.tqtm").c_str()), TARN_E_FAIL);
   TarnHandle job = 0;
   ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
   EXPECT_EQ(Tarn_MakeHandlePersistent(job, Path("job.tqtm").c_str()),
             TARN_E_NOT_SUPPORTED_ON_HANDLE_TYPE);
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(Tarn_MakeHandlePersistent(0x123456, Path("x.tqtm").c_str()), TARN_OK);

   CastwellFile *f = nullptr;
   // A null path makes a document without a file, the kind that MakeHandlePersistent accepts.
   ASSERT_EQ(CastwellFile_Create(nullptr, nullptr, 4, &f), TARN_OK);
   CastwellFileGroup g = nullptr;
   ASSERT_EQ(CastwellFile_AddValueGroup(f, nullptr, "VMTeam", -1, &g), TARN_OK);
   TarnHandle memory = 0;
   ASSERT_NE(CastwellAllocateHandle(TARN_HANDLETYPE_VMTEAM, f, nullptr, &memory), nullptr);
   CastwellFile_Release(f);
   // path_ was written by SetUp. An existing file is refused, not overwritten, and the handle can
   // still be given a different path afterwards.
   EXPECT_EQ(Tarn_MakeHandlePersistent(memory, path_.c_str()), TARN_E_FILE_ALREADY_EXISTS);
   // This test does not create "dir" itself, so the call has to cope with a missing parent
   // directory.
   std::string fresh = Path("dir/fresh.tqtm");
   ASSERT_EQ(Tarn_MakeHandlePersistent(memory, fresh.c_str()), TARN_OK);
   EXPECT_NE(testsupport::ReadAll(fresh).find("<VMTeam/>"), std::string::npos);
   Tarn_ReleaseHandle(memory);
}

} // namespace
