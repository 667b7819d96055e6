// XML document files: the escaping that lets any bytes survive a save,
// the layout rules on reading, integer parsing, separators, the client
// metadata containers kept in a document, and the document lock that
// handles in two processes contend for.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tarn/handles/tarnFile.h"
#include "tarn/handles/tarnHandle.h"
#include "tarn/handles/tarnMetaData.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/tarnProperties.h"
#include "tarn/tests/tarnTestUtil.h"
#include "tarnMsg/tarnTables.h"
#include "file/fileLock.h"
#include "testsupport/testFiles.h"

namespace {

class CastwellFileTest : public testsupport::TempDirTest {
protected:
   TarnError OpenText(const std::string &text, CastwellFile **f, int32_t *type)
   {
      std::string path = Path("doc.tqxf");
      unlink(path.c_str());
      testsupport::WriteAll(path, text);
      return CastwellFile_Open(path.c_str(), f, type);
   }
};

TEST_F(CastwellFileTest, EscapedBytesSurviveASave)
{
   std::string path = Path("vm.tqxf");
   CastwellFile *f = nullptr;
   ASSERT_EQ(CastwellFile_Create(path.c_str(), nullptr, 3, &f), TARN_OK);
   CastwellFileGroup vm = nullptr;
   ASSERT_EQ(CastwellFile_AddValueGroup(f, nullptr, "VM", -1, &vm), TARN_OK);
   ASSERT_EQ(CastwellFile_SetStringValue(f, vm, "v", -1, "<\t\xc3\xa9"), TARN_OK);
   ASSERT_EQ(CastwellFile_Save(f), TARN_OK);
   CastwellFile_Release(f);
   std::string text = testsupport::ReadAll(path);
   EXPECT_NE(text.find("&amp;#x3C;&amp;#x09;&amp;#xC3;&amp;#xA9;"), std::string::npos) << text;
   int32_t type = 0;
   ASSERT_EQ(CastwellFile_Open(path.c_str(), &f, &type), TARN_OK);
   EXPECT_EQ(type, 3);
   ASSERT_EQ(CastwellFile_GetValueGroup(f, nullptr, "vm", 0, &vm), TARN_OK);
   char *value = nullptr;
   ASSERT_EQ(CastwellFile_GetStringValueCopy(f, vm, "V", 0, &value), TARN_OK);
   EXPECT_STREQ(value, "<\t\xc3\xa9");
   free(value);
   // A value is no group.
   CastwellFileGroup g = nullptr;
   EXPECT_EQ(CastwellFile_GetValueGroup(f, vm, "v", 0, &g), TARN_E_TYPE_MISMATCH);
   CastwellFile_Release(f);
   // Create on an existing path creates nothing.
   EXPECT_EQ(CastwellFile_Create(path.c_str(), nullptr, 3, &f), TARN_E_FILE_ALREADY_EXISTS);
   EXPECT_EQ(testsupport::ReadAll(path), text);
}

/* A handle on the document at path, opened in this process. */
TarnHandle DocumentHandle(const std::string &path)
{
   CastwellInitHandleTypes();
   CastwellFile *f = nullptr;
   if (CastwellFile_Open(path.c_str(), &f, nullptr) != TARN_OK) {
      return 0;
   }
   TarnHandle id = 0;
   CastwellHandleState *s = CastwellAllocateHandle(TARN_HANDLETYPE_PROPERTY_LIST, f, nullptr, &id);
   CastwellFile_Release(f);
   return s != nullptr ? id : 0;
}

/* A child process whose own handle holds the document's lock until it is
 * told to unlock ('u'), or to release its handle ('r'), or is killed
 * holding it.  The child runs no worker: a release there is only the
 * release, never the handle's free. */
class LockHolder {
public:
   explicit LockHolder(const std::string &path)
   {
      EXPECT_EQ(pipe(toChild_), 0);
      EXPECT_EQ(pipe(toParent_), 0);
      pid_ = fork();
      if (pid_ == 0) {
         TarnHandle h = DocumentHandle(path);
         char state = h != 0 && Tarn_GlobalLockHandle(h, 0) == TARN_OK ? 'L' : 'F';
         char cmd = 0;
         if (write(toParent_[1], &state, 1) != 1 || read(toChild_[0], &cmd, 1) != 1) {
            _exit(3);
         }
         bool done;
         if (cmd == 'r') {
            Tarn_ReleaseHandle(h);
            done = true;
            state = 'R';
         } else {
            done = Tarn_GlobalUnlockHandle(h, 0) == TARN_OK;
            state = done ? 'U' : 'F';
         }
         if (write(toParent_[1], &state, 1) != 1 || read(toChild_[0], &cmd, 1) != 1) {
            _exit(4);
         }
         _exit(done ? 0 : 1);
      }
      char state = 0;
      EXPECT_EQ(read(toParent_[0], &state, 1), 1);
      locked_ = state == 'L';
   }
   ~LockHolder() { Kill(); }

   bool locked() const { return locked_; }
   bool Unlock() { return Tell('u', 'U'); }
   bool Release() { return Tell('r', 'R'); }
   void Kill()
   {
      if (pid_ <= 0) {
         return;
      }
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      for (int fd : {toChild_[0], toChild_[1], toParent_[0], toParent_[1]}) {
         close(fd);
      }
   }

private:
   bool Tell(char cmd, char answer)
   {
      char state = 0;
      return write(toChild_[1], &cmd, 1) == 1 && read(toParent_[0], &state, 1) == 1 &&
             state == answer;
   }

   int toChild_[2] = {-1, -1};
   int toParent_[2] = {-1, -1};
   pid_t pid_ = -1;
   bool locked_ = false;
};

TEST_F(CastwellFileTest, TheDocumentLockIsTheFileLockOfItsPath)
{
   tarntest::WithoutWorker worker;
   std::string path = Path("team.tqtm");
   testsupport::WriteAll(path, "<Castwell version=\"1\"><VMTeam/></Castwell>");
   TarnHandle mine = DocumentHandle(path);
   ASSERT_NE(mine, 0u);
   EXPECT_FALSE(CastwellIsHandleGloballyLocked(mine, 0));
   {
      LockHolder holder(path);
      ASSERT_TRUE(holder.locked());
      EXPECT_TRUE(CastwellIsHandleGloballyLocked(mine, 0));
      // The second lock waits for the holder, then fails with the file
      // lock's error (it ran out of time: EAGAIN).
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(Tarn_GlobalLockHandle(mine, 0), Tarn_TranslateErrno(EAGAIN));
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
      ASSERT_TRUE(holder.Unlock());
      EXPECT_FALSE(CastwellIsHandleGloballyLocked(mine, 0));
      EXPECT_EQ(Tarn_GlobalLockHandle(mine, 0), TARN_OK);
      EXPECT_TRUE(CastwellIsHandleGloballyLocked(mine, 0));
      EXPECT_EQ(Tarn_GlobalUnlockHandle(mine, 0), TARN_OK);
      EXPECT_FALSE(CastwellIsHandleGloballyLocked(mine, 0));
   }
   {
      // A holder that releases its handle lets the lock go with it, not
      // when its handle is freed later: the next lock is taken at once.
      LockHolder holder(path);
      ASSERT_TRUE(holder.locked());
      ASSERT_TRUE(holder.Release());
      EXPECT_FALSE(CastwellIsHandleGloballyLocked(mine, 0));
      EXPECT_EQ(Tarn_GlobalLockHandle(mine, 0), TARN_OK);
      EXPECT_TRUE(CastwellIsHandleGloballyLocked(mine, 0));
      EXPECT_EQ(Tarn_GlobalUnlockHandle(mine, 0), TARN_OK);
   }
   {
      // A holder killed with the lock held blocks no one after it.
      LockHolder holder(path);
      ASSERT_TRUE(holder.locked());
      holder.Kill();
      EXPECT_EQ(Tarn_GlobalLockHandle(mine, 0), TARN_OK);
      EXPECT_TRUE(CastwellIsHandleGloballyLocked(mine, 0));
   }
   // The handle's release lets the lock go.
   tarntest::ReleaseAndDrain(mine);
   EXPECT_FALSE(FileLock_IsLocked(path.c_str(), nullptr, nullptr));
   // A document that lives only in memory has no file to lock.
   CastwellFile *f = nullptr;
   ASSERT_EQ(CastwellFile_Create(nullptr, nullptr, 3, &f), TARN_OK);
   TarnHandle memory = 0;
   ASSERT_NE(CastwellAllocateHandle(TARN_HANDLETYPE_PROPERTY_LIST, f, nullptr, &memory), nullptr);
   CastwellFile_Release(f);
   EXPECT_EQ(Tarn_GlobalLockHandle(memory, 0), TARN_OK);
   EXPECT_FALSE(CastwellIsHandleGloballyLocked(memory, 0));
   tarntest::ReleaseAndDrain(memory);
}

TEST_F(CastwellFileTest, OpenRules)
{
   struct Row {
      const char *text;
      TarnError err;
      int32_t type;
   } rows[] = {
      {"<Tarn><VMTeam/></Tarn>", TARN_OK, 4},
      {"<castwell version=\"1\"><vm/></castwell>", TARN_OK, 3},
      {"<Castwell version=\"2\"><VM/></Castwell>", TARN_E_INVALID_XML, 0},
      {"", TARN_E_INVALID_XML, 0},
      {"not xml", TARN_E_INVALID_XML, 0},
      {"<Castwell><Other/></Castwell>", TARN_E_INVALID_XML, 0},
      {"<Other><VM/></Other>", TARN_E_INVALID_XML, 0},
      // No document type, so no entity can be declared or expanded.
      {"<!DOCTYPE Castwell [<!ENTITY e \"x\">]><Castwell><VM>&e;</VM></Castwell>",
       TARN_E_INVALID_XML, 0},
      {"<Castwell><VM/>\x01\xff</Castwell>", TARN_E_INVALID_XML, 0},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.text);
      CastwellFile *f = nullptr;
      int32_t type = -1;
      EXPECT_EQ(OpenText(row.text, &f, &type), row.err);
      if (row.err == TARN_OK) {
         EXPECT_EQ(type, row.type);
      }
      CastwellFile_Release(f);
   }
   CastwellFile *f = nullptr;
   EXPECT_EQ(CastwellFile_Open(Path("missing.tqxf").c_str(), &f, nullptr), TARN_E_FILE_NOT_FOUND);
   // Documents above 10 MiB are refused.
   std::string big = "<Castwell><VM/>" + std::string(CASTWELL_FILE_MAX_SIZE, ' ') + "</Castwell>";
   EXPECT_EQ(OpenText(big, &f, nullptr), TARN_E_FILE_ERROR);
}

TEST_F(CastwellFileTest, IntegersAndSeparators)
{
   CastwellFile *f = nullptr;
   ASSERT_EQ(OpenText("<Castwell><VM><a type=\"integer\">12abc</a><b type=\"integer\">abc</b>"
                      "</VM></Castwell>",
                      &f, nullptr),
             TARN_OK);
   CastwellFileGroup vm = nullptr;
   ASSERT_EQ(CastwellFile_GetValueGroup(f, nullptr, "VM", 0, &vm), TARN_OK);
   int32_t n = -1;
   EXPECT_EQ(CastwellFile_GetIntegerValue(f, vm, "a", 0, &n), TARN_OK);
   EXPECT_EQ(n, 12);
   EXPECT_EQ(CastwellFile_GetIntegerValue(f, vm, "b", 0, &n), TARN_E_INVALID_XML);
   EXPECT_EQ(CastwellFile_GetIntegerValue(f, vm, "c", 0, &n), TARN_E_NOT_FOUND);
   char *s = nullptr;
   EXPECT_EQ(CastwellFile_GetStringValueCopy(f, vm, "a", 0, &s), TARN_E_TYPE_MISMATCH);
   CastwellFile_Release(f);

   ASSERT_EQ(CastwellFile_Create(nullptr, nullptr, 3, &f), TARN_OK);
   CastwellFileGroup g = nullptr;
   ASSERT_EQ(CastwellFile_AddValueGroup(f, nullptr, "VM", -1, &g), TARN_OK);
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(CastwellFile_SetIntegerValue(f, g, "x", -1, i), TARN_OK);
   }
   ASSERT_EQ(CastwellFile_DeleteNthValue(f, g, "x", 1), TARN_OK);
   EXPECT_EQ(CastwellFile_GetNumValues(f, g, "x"), 2);
   EXPECT_EQ(CastwellFile_GetIntegerValue(f, g, "x", 1, &n), TARN_OK);
   EXPECT_EQ(n, 2);
   CastwellFile_Release(f);
}

TEST_F(CastwellFileTest, MetadataContainerKeepsTenEvents)
{
   CastwellInitHandleTypes();
   CastwellFile *f = nullptr;
   ASSERT_EQ(CastwellFile_Create(nullptr, nullptr, 3, &f), TARN_OK);
   CastwellFileGroup g = nullptr;
   ASSERT_EQ(CastwellFile_AddValueGroup(f, nullptr, "VM", -1, &g), TARN_OK);
   TarnHandle owner = 0;
   CastwellHandleState *os = CastwellAllocateHandle(TARN_HANDLETYPE_PROPERTY_LIST, f, nullptr,
                                                    &owner);
   ASSERT_NE(os, nullptr);
   TarnHandle c = 0;
   ASSERT_EQ(CastwellCreateMetaDataContainer(f, g, os, &c), TARN_OK);
   // Outside a working copy nothing changes.
   EXPECT_EQ(TarnMetaData_SetString(c, "k", 0, "v"), (TarnError)TARN_E_NOT_A_WORKING_COPY);
   EXPECT_EQ(TarnMetaData_AddLogEvent(c, 1, "d", 0, 0, 0), (TarnError)TARN_E_NOT_A_WORKING_COPY);
   int32_t max = 0;
   EXPECT_EQ(Tarn_GetProperties(c, TARN_PROPERTY_METADATA_MAX_EVENTS, &max, 0), TARN_E_NOT_FOUND);
   ASSERT_EQ(TQXI_MarkHandleAsWorkingCopy(0, c, 0), TARN_OK);
   for (int i = 0; i < 11; i++) {
      ASSERT_EQ(TarnMetaData_AddLogEvent(c, i, i == 0 ? nullptr : "e", i, i + 1, 0), TARN_OK);
   }
   int32_t count = 0;
   EXPECT_EQ(TarnMetaData_GetNumEvents(c, &count), TARN_OK);
   EXPECT_EQ(count, 10);
   int32_t type = -1;
   char *description = nullptr;
   EXPECT_EQ(TarnMetaData_GetLogEvent(c, 0, &type, &description, nullptr, nullptr, nullptr),
             TARN_OK);
   EXPECT_EQ(type, 1);
   EXPECT_STREQ(description, "e");
   free(description);
   EXPECT_EQ(TarnMetaData_GetLogEvent(c, 10, &type, nullptr, nullptr, nullptr, nullptr),
             TARN_E_NOT_FOUND);
   EXPECT_EQ(TarnMetaData_SetString(c, "k", -1, "v"), TARN_OK);
   char *value = nullptr;
   EXPECT_EQ(TarnMetaData_GetString(c, "k", 0, &value), TARN_OK);
   EXPECT_STREQ(value, "v");
   free(value);
   EXPECT_EQ(TarnMetaData_SetString(c, "k", 0, "\xff"), TARN_E_INVALID_UTF8_STRING);
   Tarn_ReleaseHandle(c);
   Tarn_ReleaseHandle(owner);
   CastwellRunPendingFinalReleases();
   CastwellFile_Release(f);
}

/* Values that are not UTF-8 read back through the process's default
 * encoding when it is a legacy one, else escaped. */
struct EncodingCase {
   const char *stored;
   const char *underLatin1;
   const char *underUtf8;
};
const EncodingCase kEncodingCases[] = {
   {"caf\xE9", "caf\xC3\xA9", "caf\\xE9"},
   {"\xFF\xFE", "\xC3\xBF\xC3\xBE", "\\xFF\\xFE"},
   {"d\xC3\xA9j\xC3\xA0", "d\xC3\xA9j\xC3\xA0", "d\xC3\xA9j\xC3\xA0"},
};

/* Writes every case into one saved document and reads it back: the
 * number of values that did not read back as expected. */
int ReadBackCases(const std::string &path, bool latin1)
{
   unlink(path.c_str());
   CastwellFile *f = nullptr;
   if (CastwellFile_Create(path.c_str(), nullptr, 3, &f) != TARN_OK) {
      return 100;
   }
   CastwellFileGroup vm = nullptr;
   CastwellFile_AddValueGroup(f, nullptr, "VM", -1, &vm);
   for (const EncodingCase &c : kEncodingCases) {
      CastwellFile_SetStringValue(f, vm, "v", -1, c.stored);
   }
   CastwellFile_Save(f);
   CastwellFile_Release(f);
   int32_t type = 0;
   if (CastwellFile_Open(path.c_str(), &f, &type) != TARN_OK) {
      return 100;
   }
   CastwellFile_GetValueGroup(f, nullptr, "VM", 0, &vm);
   int wrong = 0;
   for (size_t i = 0; i < sizeof kEncodingCases / sizeof kEncodingCases[0]; i++) {
      char *value = nullptr;
      CastwellFile_GetStringValueCopy(f, vm, "v", (int32_t)i, &value);
      const char *want = latin1 ? kEncodingCases[i].underLatin1 : kEncodingCases[i].underUtf8;
      if (value == nullptr || strcmp(value, want) != 0) {
         fprintf(stderr, "case %zu: got \"%s\"\n", i, value != nullptr ? value : "(none)");
         wrong++;
      }
      free(value);
   }
   CastwellFile_Release(f);
   return wrong;
}

[[noreturn]] void ReadBackUnderLatin1(const std::string &path)
{
   setenv("G_FILENAME_ENCODING", "ISO-8859-1", 1);
   exit(ReadBackCases(path, true));
}

TEST_F(CastwellFileTest, NonUtf8TextReadsThroughTheDefaultEncoding)
{
   /* First: the child re-runs the test up to here and must not have
    * looked at the encoding yet. */
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(ReadBackUnderLatin1(Path("latin1.tqxf")), ::testing::ExitedWithCode(0), "");
   EXPECT_EQ(ReadBackCases(Path("enc.tqxf"), false), 0);
}

} // namespace
