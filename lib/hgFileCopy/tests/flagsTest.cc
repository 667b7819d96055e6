/*
 * Copy flags, the replace question, stored messages, progress and clean-up
 * of guest-to-host copies.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "copyTestUtil.h"
#include "core/dynarray.h"

namespace hgfctest {
namespace {

const char kQuestion[] =
   "An item named \"d\" already exists in this location. Do you want to replace it with the "
   "one from this virtual machine?\n";

class FlagsTest : public CopyTest {
protected:
   void SetUp() override
   {
      // The base class creates host_ and guest_, which the lines below write into.
      CopyTest::SetUp();
      mkdir((guest_ + "/d").c_str(), 0755);
      Write(guest_ + "/d/a", "new a");
      mkdir((guest_ + "/d/sub").c_str(), 0755);
      Write(guest_ + "/d/sub/b", std::string(300000, 'n'));
      mkdir((host_ + "/d").c_str(), 0755);
      Write(host_ + "/d/a", "old a");
      mkdir((host_ + "/d/sub").c_str(), 0755);
      Write(host_ + "/d/sub/b", "old b");
      // The guest has no such file, so its survival shows that replacing a directory merges into
      // it rather than emptying it.
      Write(host_ + "/d/keep", "keep");
   }

   // Compares contents and not modes or times. All three files must be untouched, so a
   // half-finished replacement counts as neither old nor new.
   bool Old() const
   {
      return filetest::ReadAll(host_ + "/d/a") == "old a" &&
             filetest::ReadAll(host_ + "/d/sub/b") == "old b" &&
             filetest::ReadAll(host_ + "/d/keep") == "keep";
   }

   // "keep" must still be there after a successful replacement.
   bool New() const
   {
      return filetest::ReadAll(host_ + "/d/a") == "new a" &&
             filetest::ReadAll(host_ + "/d/sub/b") == std::string(300000, 'n') &&
             filetest::ReadAll(host_ + "/d/keep") == "keep";
   }

   /* No temporary of a replaced file is left anywhere. */
   bool NoTemporaries() const
   {
      for (const auto &e : Snapshot(host_)) {
         // The key is the whole relative path, so a temporary at any depth is found.
         if (e.first.find(".hgfc-") != std::string::npos) {
            return false;
         }
      }
      return true;
   }
};

TEST_F(FlagsTest, ExistingItemsByFlag)
{
   // Bit 0x1 is in each row. Without 0x8 or 0x10 an existing item ends the copy with status 4; 0x8
   // replaces it, and 0x10 keeps it and still succeeds.
   struct Case {
      uint32_t flags;
      uint32_t status;
      bool replaced;
   } cases[] = {
      {0x1, 4, false},
      {0x85, 4, false},
      {0x9, 0, true},
      {0x11, 0, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.flags);
      // A row may have replaced the host files, so the trees are rebuilt for the next one. The
      // test framework's own TearDown then ends the last round.
      TearDown();
      SetUp();
      Pump &pump = Serve();
      Get(host_ + "/d", "/d", c.flags);
      EXPECT_EQ(pump.doneCalls, 1);
      EXPECT_EQ(pump.status, c.status);
      EXPECT_TRUE(c.replaced ? New() : Old());
      EXPECT_TRUE(NoTemporaries());
      EXPECT_TRUE(ui_.posts.empty());
      EXPECT_TRUE(ui_.questions.empty());
      // 0x85 contains 0x80, the flag used alone in the progress test below, yet no progress
      // arrives because 0x1 is set as well.
      EXPECT_EQ(ui_.progressCalls, 0);
   }
}

TEST_F(FlagsTest, ReplaceQuestionAnswers)
{
   // With flags 0 the copy asks. Answers 0 and 1 look alike here because one question is asked in
   // all; answer 2 is a success that changed nothing, and 3 ends the copy with status 4.
   struct Case {
      unsigned int answer;
      uint32_t status;
      bool replaced;
   } cases[] = {
      {0, 0, true},    /* yes on the directory covers what is inside */
      {1, 0, true},
      {2, 0, false},   /* no skips the directory and everything below */
      {3, 4, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.answer);
      TearDown();
      SetUp();
      // SetUp doesn't clear the records. Assigning in place keeps gUi valid, as it points at this
      // member.
      ui_ = Ui();
      ui_.answers = {c.answer};
      Pump &pump = Serve();
      Get(host_ + "/d", "/d", 0);
      EXPECT_EQ(pump.doneCalls, 1);
      EXPECT_EQ(pump.status, c.status);
      EXPECT_TRUE(c.replaced ? New() : Old());
      // Stops the test before the index below if nothing was asked.
      ASSERT_EQ(ui_.questions.size(), 1u);
      EXPECT_EQ(ui_.questions[0], kQuestion);
      EXPECT_TRUE(ui_.posts.empty());
   }
}

// Keeps what is needed to answer after the question function has returned: the function to call
// and the context to hand back to it.
struct Asked {
   std::vector<std::string> names;
   HGFileCopyAnswerFunc answer = nullptr;
   void *context = nullptr;
};

// The client data is the pump given to the copy, and its user field leads to the test's Asked.
// Returning without calling answer leaves the copy waiting.
void AskLater(const char *displayName, void *clientData, HGFileCopyAnswerFunc answer,
              void *context)
{
   Asked *asked = (Asked *)((Pump *)clientData)->user;
   asked->names.push_back(displayName);
   asked->answer = answer;
   asked->context = context;
}

/* A caller's question, answered after it returned; 7 counts as stop. */
TEST_F(FlagsTest, CallersQuestionAnsweredLater)
{
   for (unsigned int answer : {0u, 7u}) {
      SCOPED_TRACE(answer);
      TearDown();
      SetUp();
      Asked asked;
      Pump &pump = Serve();
      // Must be set before the copy starts, since AskLater follows this pointer.
      pump.user = &asked;
      DynArray names;
      DynArray_Init(&names, 1, sizeof(DynBuf));
      DynBuf *b = (DynBuf *)DynArray_AddressOf(&names, 0);
      DynBuf_Init(b);
      // Six bytes: "root", the separating NUL and "d", with no NUL at the end. The question then
      // shows the last component, "d".
      DynBuf_Append(b, "root\0d", 6);
      // The stage directory ends in a slash and the names are placed below it, so "d" meets the
      // existing host directory.
      std::string stage = host_ + "/";
      HGFileCopy_GetFiles(stage.c_str(), &names, Pump::Send, &pump, Pump::Done, &pump, 0x80,
                          nullptr, AskLater);
      pump.Run();
      // The list is released while the question is still open, so the copy can't depend on it once
      // it is answered.
      DynArray_Destroy(&names);
      ASSERT_EQ(asked.names, (std::vector<std::string>{"d"}));
      // The first Run ended because no request was pending, not because the copy was done.
      EXPECT_EQ(pump.doneCalls, 0);
      // The answer sets the copy going again; the second Run delivers the replies to whatever it
      // then sends.
      asked.answer(answer, asked.context);
      pump.Run();
      EXPECT_EQ(pump.doneCalls, 1);
      EXPECT_EQ(pump.status, answer == 0 ? 0u : 4u);
      EXPECT_TRUE(answer == 0 ? New() : Old());
      // One answer for the directory covers "a" and "sub/b" inside it.
      EXPECT_EQ(asked.names.size(), 1u);
   }
}

TEST_F(FlagsTest, EachFailingStepStoresItsMessage)
{
   const char *cancel = "\nCanceling the file copy operation.\n";
   // The status is 7 in each row, so the text can come only from the step that was refused.
   struct Case {
      bool toGuest;
      uint64_t status7Ops;
      const char *guest;
      std::string text;
   } cases[] = {
       {false, 1ull << 25 | 1ull << 1, "/d/a",
        std::string("Cannot read file on virtual machine.") + cancel},
       {false, 1ull << 4, "/d", std::string("Cannot copy files from virtual machine.") + cancel},
       {false, 1ull << 3, "/d/a", std::string("Cannot close file on virtual machine.") + cancel},
       {true, 1ull << 0, "/up", std::string("Cannot open file on virtual machine.") + cancel},
       {true, 1ull << 26 | 1ull << 2, "/up",
        std::string("Cannot write file to virtual machine.") + cancel},
       {true, 1ull << 9, "/updir",
        std::string("Cannot create directory on virtual machine.") + cancel},
   };
   // Sources for the rows that copy to the guest; the same path serves as the name on both sides.
   Write(host_ + "/up", "up");
   mkdir((host_ + "/updir").c_str(), 0755);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      // The posts are compared as a whole list, so each row needs an empty one.
      ui_ = Ui();
      SharefsStandinOptions o{};
      o.status7Ops = c.status7Ops;
      Pump &pump = Serve(o);
      if (c.toGuest) {
         Send(host_ + c.guest, c.guest, 0);
      } else {
         Get(host_ + "/fresh", c.guest, 0);
      }
      EXPECT_EQ(pump.status, 7u);
      EXPECT_EQ(ui_.posts, std::vector<std::string>{c.text});
      if ((c.status7Ops & 1ull << 3) == 0) {   /* a server refusing close keeps it open */
         // A failed copy must still give back the handles it opened.
         EXPECT_EQ(SharefsStandin_OpenHandles(server_), 0u);
      }
   }
}

TEST_F(FlagsTest, StoredMessageIsPostedOnFailure)
{
   Pump &pump = Serve();
   Get(host_ + "/nothing", "/missing", 0);
   EXPECT_EQ(pump.status, 1u);
   EXPECT_EQ(ui_.posts, (std::vector<std::string>{
                           "Cannot get attributes of file on virtual machine.\n"
                           "Canceling the file copy operation.\n"}));
   Pump &quiet = Serve();
   Get(host_ + "/nothing", "/missing", 0x1);
   EXPECT_EQ(quiet.status, 1u);
   // Still the one message from the first copy: Serve doesn't clear the records, and the copy with
   // 0x1 added none.
   EXPECT_EQ(ui_.posts.size(), 1u);
}

TEST_F(FlagsTest, FailureCleanUp)
{
   /* 0x2: everything the copy made goes, a reused directory and old items stay. */
   Pump &fresh = Serve();
   fresh.failOp = SHAREFS_OP_READ_V3;
   // Failing the second read and not the first lets some data arrive before the copy has to be
   // undone.
   fresh.failOccurrence = 2;
   fresh.failStatus = 10;
   Get(host_ + "/new", "/d", 0x3);
   EXPECT_EQ(fresh.status, 10u);
   EXPECT_FALSE(filetest::Exists(host_ + "/new"));

   Pump &reuse = Serve();
   reuse.failOp = SHAREFS_OP_READ_V3;
   reuse.failOccurrence = 2;
   reuse.failStatus = 10;
   // With the host's "a" gone the copy has to create it, so the list below shows that a new file
   // is removed while "keep" and the old "sub/b" stay. 0xB is 0x8, 0x2 and 0x1 together.
   unlink((host_ + "/d/a").c_str());
   Get(host_ + "/d", "/d", 0xB);
   EXPECT_EQ(reuse.status, 10u);
   EXPECT_EQ(Keys(Snapshot(host_ + "/d")), (std::vector<std::string>{"keep", "sub", "sub/b"}));
   EXPECT_EQ(filetest::ReadAll(host_ + "/d/sub/b"), "old b");
   EXPECT_TRUE(NoTemporaries());

   /* An empty directory the copy reused is not the copy's to remove. */
   mkdir((host_ + "/empty").c_str(), 0700);
   Pump &empty = Serve();
   empty.failOp = SHAREFS_OP_READ_V3;
   empty.failOccurrence = 2;
   empty.failStatus = 10;
   Get(host_ + "/empty", "/d", 0xB);
   EXPECT_EQ(empty.status, 10u);
   // Being empty again after clean-up is no reason to remove a directory that was there before.
   EXPECT_TRUE(filetest::Exists(host_ + "/empty"));
   EXPECT_EQ(filetest::List(host_ + "/empty"), std::vector<std::string>{});
}

TEST_F(FlagsTest, FailedReplaceKeepsTheOldFile)
{
   // 0xD is 0x9 with 0x4 added. The first read fails either way, and the old file must come
   // through whole.
   for (uint32_t flags : {0x9u, 0xDu}) {
      SCOPED_TRACE(flags);
      Write(host_ + "/f", "old f");
      Pump &pump = Serve();
      pump.failOp = SHAREFS_OP_READ_V3;
      pump.failOccurrence = 1;
      pump.failStatus = 10;
      Get(host_ + "/f", "/d/sub/b", flags);
      EXPECT_EQ(pump.status, 10u);
      EXPECT_EQ(filetest::ReadAll(host_ + "/f"), "old f");
      EXPECT_TRUE(NoTemporaries());
   }
   Pump &pump = Serve();
   pump.failOp = SHAREFS_OP_READ_V3;
   pump.failStatus = 10;
   // Here there is no old file to keep, and nothing may be left under the new name even though 0x2
   // isn't set.
   Get(host_ + "/g", "/d/sub/b", 0x5);
   EXPECT_FALSE(filetest::Exists(host_ + "/g"));
}

TEST_F(FlagsTest, CompletionRefusingSuccessUndoesTheCopy)
{
   Pump &pump = Serve();
   pump.doneResult = false;
   Get(host_ + "/new", "/d", 0x3);
   EXPECT_EQ(pump.doneCalls, 1);
   // The copy reported success, and the false returned by the completion function is what made it
   // remove its result.
   EXPECT_TRUE(pump.success);
   EXPECT_FALSE(filetest::Exists(host_ + "/new"));
}

TEST_F(FlagsTest, ShortAndStreamReads)
{
   std::string data(5000, 's');
   Write(guest_ + "/s", data);
   // Each reply carries at most 100 bytes. In the first row a short read ends the file, giving 100
   // of 5000 bytes with status 0; the other two rows read on to the end, and open with mode 4.
   struct Case {
      bool stream;
      uint32_t flags;
      size_t expect;
      uint32_t mode;
   } cases[] = {
      {false, 0x1, 100, 0},
      {false, 0x41, 5000, 4},
      {true, 0x81, 5000, 4},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.flags);
      SharefsStandinOptions o{};
      o.shortReads = 100;
      o.streamMode = c.stream;
      Pump &pump = Serve(o);
      // The rows share one destination, so 0x8 lets each replace the file the previous one left.
      Get(host_ + "/s", "/s", c.flags | 0x8);
      EXPECT_EQ(pump.status, 0u);
      EXPECT_EQ(filetest::ReadAll(host_ + "/s").size(), c.expect);
      EXPECT_EQ(SharefsStandin_LastOpenMode(server_), c.mode);
   }
}

TEST_F(FlagsTest, TextlessProgressWithinTheWindowIsReportedOnce)
{
   SharefsStandinOptions o{};
   o.streamMode = true;   /* 1000-byte reads: 300 of them for sub/b */
   Pump &pump = Serve(o);
   Get(host_ + "/p", "/d/sub/b", 0x80);
   EXPECT_EQ(pump.status, 0u);
   size_t reads = pump.Count(SHAREFS_OP_READ_V3);
   // 300000 bytes in reads of 1000 make 300; a further read that finds the end of the file is
   // allowed for.
   EXPECT_GE(reads, 300u);
   EXPECT_GT(ui_.progressCalls, 0);
   // With 300 reads this permits fewer than 150 calls, so reporting once for every read would
   // fail.
   EXPECT_LT((size_t)ui_.progressCalls, reads / 2);
}

} // namespace
} // namespace hgfctest
