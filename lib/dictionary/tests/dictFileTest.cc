/*
 * Loading and writing back configuration files: byte-exact round trips of
 * the golden files, changes that touch only their own line, encodings, and
 * the atomic replacement (mode and owner kept, no temporary file left, the
 * old file kept whenever the write cannot complete).
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "dictTestUtil.h"
#include "file/fileIO.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "dictionary/dictionaryLine.h"
#include "msg/msg.h"

using dicttest::Golden;
using dicttest::ReadAll;
using dicttest::TakeMessages;
using dicttest::WriteAll;

namespace {

class DictFile : public dicttest::TempDir {
protected:
   void SetUp() override
   {
      TempDir::SetUp();
      golden_ = ReadAll(Golden("golden.tqx"));
      ASSERT_FALSE(golden_.empty());
      vm_ = Path("vm.tqx");
      WriteAll(vm_, golden_);
      dict_ = Dictionary_Create();
      Msg_Reset(false);
   }
   void TearDown() override
   {
      Dictionary_Free(dict_);
      Msg_Reset(false);
      TempDir::TearDown();
   }

   /* The golden file has a duplicate name, so its load reports failure
    * while keeping everything it read. */
   void LoadGolden()
   {
      MsgList *msgs = nullptr;
      EXPECT_FALSE(Dictionary_Load(dict_, vm_.c_str(), &msgs));
      EXPECT_EQ(TakeMessages(msgs), "File \"" + vm_ +
                                       "\" line 14: Variable \"memsize\" is already "
                                       "defined.\n");
   }

   static std::string Replace(std::string text, const std::string &from,
                              const std::string &to)
   {
      size_t at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      return at == std::string::npos ? text : text.replace(at, from.size(), to);
   }

   std::string golden_;
   std::string vm_;
   Dictionary *dict_ = nullptr;
};

TEST_F(DictFile, GoldenFileWritesBackByteForByte)
{
   LoadGolden();
   EXPECT_EQ(Dictionary_GetInt(dict_, 0, "memsize"), 2048);
   EXPECT_EQ(Dictionary_GetInt(dict_, 0, "numvcpus"), 2);
   char *name = Dictionary_GetString(dict_, nullptr, "displayName");
   EXPECT_STREQ(name, "Test \"VM\" \xE2\x80\x93 Gr\xC3\xBC\xC3\x9F" "e");
   free(name);
   char *empty = Dictionary_GetString(dict_, "x", "floppy0.fileName");
   EXPECT_STREQ(empty, "");
   free(empty);

   std::string copy = Path("copy.tqx");
   ASSERT_TRUE(Dictionary_Write(dict_, copy.c_str()));
   EXPECT_EQ(ReadAll(copy), golden_);
   ASSERT_TRUE(Dictionary_Write(dict_, copy.c_str()));
   EXPECT_EQ(ReadAll(copy), golden_);
}

TEST_F(DictFile, ChangingOneEntryRewritesOnlyItsLine)
{
   LoadGolden();
   Dictionary_SetString(dict_, "A \"new\" |name|\nsecond\tline", "displayName");
   Dictionary_SetBool(dict_, false, "ethernet0.present");
   Dictionary_SetInt(dict_, 4, "numvcpus");
   Dictionary_SetString(dict_, "added", "sound.present");
   ASSERT_TRUE(Dictionary_IsModified(dict_));
   ASSERT_TRUE(Dictionary_Write(dict_, vm_.c_str()));
   EXPECT_FALSE(Dictionary_IsModified(dict_));

   std::string expected = golden_;
   expected = Replace(expected, "displayName = \"Test |22VM|22 \xE2\x80\x93 Gr\xC3\xBC\xC3\x9F" "e\"\n",
                      "displayName = \"A |22new|22 |7Cname|7C|0Asecond\tline\"\n");
   expected = Replace(expected, "\tethernet0.present = \"TRUE\"\t# indented by a tab\n",
                      "ethernet0.present = \"FALSE\"\n");
   expected = Replace(expected, "numvcpus = 2   # unquoted\n", "numvcpus = \"4\"\n");
   expected += "sound.present = \"added\"\n";
   EXPECT_EQ(ReadAll(vm_), expected);

   /* Read again, the written file gives the same values and writes back as is. */
   Dictionary *again = Dictionary_Create();
   MsgList *msgs = nullptr;
   EXPECT_FALSE(Dictionary_Load(again, vm_.c_str(), &msgs));   /* still the duplicate */
   MsgList_Free(msgs);
   char *name = Dictionary_GetString(again, nullptr, "displayName");
   EXPECT_STREQ(name, "A \"new\" |name|\nsecond\tline");
   free(name);
   std::string copy = Path("copy.tqx");
   ASSERT_TRUE(Dictionary_Write(again, copy.c_str()));
   EXPECT_EQ(ReadAll(copy), expected);
   Dictionary_Free(again);
}

TEST_F(DictFile, SettingTheValueItHasLeavesTheFileUntouched)
{
   LoadGolden();
   struct stat before;
   ASSERT_EQ(stat(vm_.c_str(), &before), 0);

   Dictionary_SetInt(dict_, 2048, "memsize");
   Dictionary_SetInt(dict_, 2, "numvcpus");
   Dictionary_SetBool(dict_, true, "ethernet0.present");
   Dictionary_SetString(dict_, "other-64", "guestOS");
   Dictionary_SetString(dict_, nullptr, "floppy0.fileName");   /* empty and NULL are one */
   Dictionary_SetRaw(dict_, "19", "virtualHW.version");
   EXPECT_FALSE(Dictionary_IsModified(dict_));

   usleep(20000);
   ASSERT_TRUE(Dictionary_Write(dict_, vm_.c_str()));
   struct stat after;
   ASSERT_EQ(stat(vm_.c_str(), &after), 0);
   EXPECT_EQ(after.st_ino, before.st_ino);
   EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
   EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
   EXPECT_EQ(ReadAll(vm_), golden_);
   EXPECT_EQ(Listing(), "vm.tqx");
}

TEST_F(DictFile, Latin1FileRoundTripsWithUtf8Values)
{
   std::string latin1 = ReadAll(Golden("latin1.tqx"));
   WriteAll(vm_, latin1);
   MsgList *msgs = nullptr;
   ASSERT_TRUE(Dictionary_Load(dict_, vm_.c_str(), &msgs)) << TakeMessages(msgs);
   EXPECT_EQ(Dictionary_GetEncoding(dict_), STRING_ENCODING_ISO_8859_1);
   char *name = Dictionary_GetString(dict_, nullptr, "displayName");
   EXPECT_STREQ(name, "Caf\xC3\xA9 cr\xC3\xA8me");
   free(name);

   std::string copy = Path("copy.tqx");
   ASSERT_TRUE(Dictionary_Write(dict_, copy.c_str()));
   EXPECT_EQ(ReadAll(copy), latin1);

   /* A change is written in the file's encoding... */
   Dictionary_SetString(dict_, "na\xC3\xAFve", "annotation");
   ASSERT_TRUE(Dictionary_Write(dict_, copy.c_str()));
   EXPECT_EQ(ReadAll(copy), Replace(latin1, "annotation = \"\xA9 2024 \xDC" "bung\"",
                                    "annotation = \"na\xEFve\""));

   /* ...until a value cannot be: then the whole file becomes UTF-8. */
   Dictionary_SetString(dict_, "5 \xE2\x82\xAC", "price");
   ASSERT_TRUE(Dictionary_Write(dict_, copy.c_str()));
   EXPECT_EQ(Dictionary_GetEncoding(dict_), STRING_ENCODING_UTF8);
   EXPECT_EQ(ReadAll(copy), "# Latin-1 configuration\n"
                            ".encoding = \"UTF-8\"\n"
                            "displayName = \"Caf\xC3\xA9 cr\xC3\xA8me\"\n"
                            "annotation = \"na\xC3\xAFve\"\n"
                            "memsize = \"1024\"\n"
                            "price = \"5 \xE2\x82\xAC\"\n");
}

/* Turning the file to UTF-8 renders every text entry afresh, US-ASCII ones
 * too (their comments go with the old rendering); an entry a reader took as
 * a number is no text entry and keeps its line. */
TEST_F(DictFile, TurningToUtf8RerendersEveryTextEntry)
{
   WriteAll(vm_, "# vm\n.encoding = \"ISO-8859-1\"\n  memsize = 1024   # MB\n"
                 "displayName = \"Caf\xE9\" # shown\nguestOS=\"ubuntu-64\"  # guest\n");
   MsgList *msgs = nullptr;
   ASSERT_TRUE(Dictionary_Load(dict_, vm_.c_str(), &msgs)) << TakeMessages(msgs);
   EXPECT_EQ(Dictionary_GetInt(dict_, 0, "memsize"), 1024);
   Dictionary_SetString(dict_, "5 \xE2\x82\xAC", "price");
   ASSERT_TRUE(Dictionary_Write(dict_, vm_.c_str()));
   EXPECT_EQ(ReadAll(vm_), "# vm\n.encoding = \"UTF-8\"\n  memsize = 1024   # MB\n"
                           "displayName = \"Caf\xC3\xA9\"\nguestOS = \"ubuntu-64\"\n"
                           "price = \"5 \xE2\x82\xAC\"\n");
   EXPECT_FALSE(Dictionary_IsModified(dict_));
}

TEST_F(DictFile, ReplacementKeepsModeAndOwnerAndLeavesNoTemporary)
{
   ASSERT_EQ(chmod(vm_.c_str(), 0640), 0);
   ASSERT_EQ(chown(vm_.c_str(), getuid(), 12345), 0);
   struct stat before;
   ASSERT_EQ(stat(vm_.c_str(), &before), 0);
   LoadGolden();
   Dictionary_SetInt(dict_, 8192, "memsize");
   ASSERT_TRUE(Dictionary_Write(dict_, vm_.c_str()));

   struct stat after;
   ASSERT_EQ(stat(vm_.c_str(), &after), 0);
   EXPECT_NE(after.st_ino, before.st_ino);   /* replaced, not rewritten in place */
   EXPECT_EQ(after.st_mode & 07777, 0640u);
   EXPECT_EQ(after.st_uid, before.st_uid);
   EXPECT_EQ(after.st_gid, 12345u);
   EXPECT_EQ(Listing(), "vm.tqx");
   EXPECT_EQ(ReadAll(vm_), Replace(golden_, "   memsize = \"2048\"    # MiB\n",
                                   "memsize = \"8192\"\n"));
}

TEST_F(DictFile, ReaderSeesOldOrNewContentAtEveryInstant)
{
   LoadGolden();
   std::string a = golden_;
   Dictionary_SetString(dict_, std::string(3000, 'x').c_str(), "filler");
   char *text = nullptr;
   size_t length = 0;
   ASSERT_TRUE(Dictionary_WriteToBuffer(dict_, true, &text, &length));
   std::string b(text, length - 1);
   free(text);

   int stop[2];
   ASSERT_EQ(pipe(stop), 0);
   pid_t reader = fork();
   ASSERT_GE(reader, 0);
   if (reader == 0) {
      close(stop[1]);
      fcntl(stop[0], F_SETFL, O_NONBLOCK);
      char c;
      while (read(stop[0], &c, 1) != 0) {
         std::string seen = ReadAll(vm_);
         if (seen != a && seen != b) {
            _exit(1);
         }
      }
      _exit(0);
   }
   close(stop[0]);
   for (int i = 0; i < 30; i++) {
      Dictionary_SetString(dict_, i % 2 == 0 ? nullptr : std::string(3000, 'x').c_str(),
                           "filler");
      if (i % 2 == 0) {
         Dictionary_Unset(dict_, "filler");
      }
      ASSERT_TRUE(Dictionary_Write(dict_, vm_.c_str()));
   }
   close(stop[1]);
   int status = 0;
   ASSERT_EQ(waitpid(reader, &status, 0), reader);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader saw a torn file";
   EXPECT_EQ(Listing(), "vm.tqx");
}

TEST_F(DictFile, FullDiskKeepsTheOldFileAndLeavesNoTemporary)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   LoadGolden();
   Dictionary_SetString(dict_, std::string(8000, 'y').c_str(), "filler");
   auto writeOnFullDisk = [this]() {
      auto check = [this]() {
         struct rlimit limit = {golden_.size() + 100, golden_.size() + 100};
         signal(SIGXFSZ, SIG_IGN);
         if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 10;
         }
         if (Dictionary_Write(dict_, vm_.c_str())) {
            return 11;
         }
         if (ReadAll(vm_) != golden_) {
            return 12;
         }
         if (Listing() != "vm.tqx") {
            return 13;
         }
         MsgList *pending = Msg_GetMsgListAndReset();
         const char *id = MsgList_GetMsgID(pending);
         bool named = id != nullptr && strcmp(id, "msg.dictionary.writefile.write") == 0;
         MsgList_Free(pending);
         return Dictionary_IsModified(dict_) && named ? 0 : 14;
      };
      int code = check();
      File_DeleteDirectoryTree(dir_.c_str());   /* the child's own directory */
      _exit(code);
   };
   EXPECT_EXIT(writeOnFullDisk(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DictFile, NoTemporaryFileMeansNoWrite)
{
   /* A directory where the temporary file would go: it cannot be made. */
   std::string blocker = vm_ + "~";
   ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
   WriteAll(blocker + "/keep", "x");
   LoadGolden();
   Dictionary_SetInt(dict_, 1, "numvcpus");
   EXPECT_FALSE(Dictionary_Write(dict_, vm_.c_str()));
   EXPECT_EQ(ReadAll(vm_), golden_);
   EXPECT_TRUE(Dictionary_IsModified(dict_));
   EXPECT_EQ(MsgList_GetMsgID(Msg_GetMsgList()),
             std::string("msg.dictionary.writefile.atomicUpdate"));
}

TEST_F(DictFile, FailedRenameKeepsTheOldFileAndRemovesTheTemporary)
{
   struct stat here;
   struct stat shm;
   if (stat(dir_.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 ||
       here.st_dev == shm.st_dev) {
      GTEST_SKIP() << "needs /dev/shm on another file system";
   }
   std::string tempPath = "/dev/shm/dicttest-" + std::to_string(getpid()) + ".tmp";
   FileIODescriptor fd;
   FileIODescriptor temp;
   ASSERT_EQ(FileIO_Open(&fd, vm_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                         FILEIO_ACTION_OPEN_EXISTING), FILEIO_SUCCESS);
   ASSERT_EQ(FileIO_Open(&temp, tempPath.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                         FILEIO_ACTION_CREATE_NEW), FILEIO_SUCCESS);
   MsgList *msgs = nullptr;
   ASSERT_FALSE(Dictionary_LoadFromFile(dict_, &fd, &msgs));   /* the duplicate */
   MsgList_Free(msgs);
   msgs = nullptr;
   Dictionary_SetInt(dict_, 3, "numvcpus");
   EXPECT_FALSE(Dictionary_WriteFile(dict_, &fd, &temp, &msgs));
   EXPECT_EQ(MsgList_GetMsgID(msgs), std::string("msg.dictionary.writefile.atomicUpdate"));
   MsgList_Free(msgs);
   EXPECT_FALSE(FileIO_IsValid(&temp));
   EXPECT_NE(access(tempPath.c_str(), F_OK), 0);
   EXPECT_EQ(ReadAll(vm_), golden_);
   FileIO_Close(&fd);
}

/* An entry whose line the next load would refuse, split or drop fails the
 * write: the file stays as it was and the entry stays modified. */
TEST_F(DictFile, EntriesThatWouldNotReadBackFailTheWrite)
{
   struct Case {
      const char *name;
      const char *value;
      const char *id;
   };
   const Case cases[] = {
      {"note", "a\xff", "msg.dictionary.badEncodedOutput"},
      {"a b", "x", "msg.dictionary.badName"},
      {"a=b", "x", "msg.dictionary.badName"},
      {"a#b", "x", "msg.dictionary.badName"},
      {"x\nmemsize", "1", "msg.dictionary.badName"},
      {"caf\xc3\xa9", "x", "msg.dictionary.badName"},
      {".meta", "x", "msg.dictionary.badName"},
      {"config.encoding", "ISO-8859-1", "msg.dictionary.badName"},
   };
   LoadGolden();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Dictionary_SetString(dict_, c.value, "%s", c.name);
      Msg_Reset(false);
      EXPECT_FALSE(Dictionary_Write(dict_, vm_.c_str()));
      EXPECT_EQ(ReadAll(vm_), golden_);
      EXPECT_TRUE(Dictionary_IsModified(dict_));
      MsgList *pending = Msg_GetMsgListAndReset();
      std::string ids;
      for (MsgList *m = pending; m != nullptr; m = m->next) {
         ids += std::string(m->id != nullptr ? m->id : "") + " ";
      }
      MsgList_Free(pending);
      EXPECT_EQ(ids, std::string(c.id) + " msg.dictionary.writefile.export ");
      EXPECT_TRUE(Dictionary_Unset(dict_, c.name));
   }
   /* The file's own encoding under another of its names reads back. */
   Dictionary_SetString(dict_, "UTF-8", "config.encoding");
   EXPECT_TRUE(Dictionary_Write(dict_, vm_.c_str()));
   Dictionary *again = Dictionary_Create();
   MsgList *msgs = nullptr;
   EXPECT_FALSE(Dictionary_Load(again, vm_.c_str(), &msgs));   /* the golden duplicate */
   EXPECT_EQ(TakeMessages(msgs).find("encoding"), std::string::npos);
   Dictionary_Free(again);
}

/* The check that callers make before a set is the writer's own rule, and
 * both are the loader's: an entry passes exactly when it can be written and
 * a fresh load of the file holds it with its value. */
TEST_F(DictFile, TheLoadableCheckIsWhatTheWriterAndTheLoaderDo)
{
   struct Case {
      const char *name;
      const char *value;
      bool loadable;
   };
   const Case cases[] = {
      {"memsize", "4096", true},
      {"note", "tab\there \"quoted\" |7C and\na line", true},
      {"bell\x07", "v", true},   /* control bytes other than line ends are name bytes */
      {"del\x7Fname", "v", true},
      {"esc\x1B[1m", "v", true},
      {"quote\"bar|", "v", true},
      {"a b", "v", false},
      {"tab\tname", "v", false},
      {"x\nmemsize", "v", false},
      {"x\rmemsize", "v", false},
      {"a=b", "v", false},
      {"a#b", "v", false},
      {"caf\xC3\xA9", "v", false},
      {".meta", "v", false},
      {".encoding", "UTF-8", false},   /* the writer's own line */
      {"config.encoding", "ISO-8859-1", false},
      {"note", "a\xFF", false},
   };
   const std::string base = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n";
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::PrintToString(std::string(c.name)));
      WriteAll(vm_, base);
      Dictionary *dict = Dictionary_Create();
      MsgList *msgs = nullptr;
      EXPECT_TRUE(Dictionary_Load(dict, vm_.c_str(), &msgs));
      EXPECT_EQ(TakeMessages(msgs), "");
      msgs = nullptr;
      EXPECT_EQ(Dictionary_IsLoadableEntry(dict, c.name, c.value), c.loadable);
      Dictionary_SetString(dict, c.value, "%s", c.name);
      Msg_Reset(false);
      EXPECT_EQ(Dictionary_Write(dict, vm_.c_str()), c.loadable);
      Dictionary_Free(dict);
      if (!c.loadable) {
         EXPECT_EQ(ReadAll(vm_), base);
         continue;
      }
      Dictionary *again = Dictionary_Create();
      EXPECT_TRUE(Dictionary_Load(again, vm_.c_str(), &msgs));
      EXPECT_EQ(TakeMessages(msgs), "");
      msgs = nullptr;
      char *value = Dictionary_GetString(again, nullptr, "%s", c.name);
      EXPECT_STREQ(value, c.value);
      free(value);
      Dictionary_Free(again);
   }
   Msg_Reset(false);
}

/* The ids of the thread's pending messages, in order; the list is taken. */
std::string PendingIds()
{
   MsgList *pending = Msg_GetMsgListAndReset();
   std::string ids;
   for (MsgList *m = pending; m != nullptr; m = m->next) {
      ids += std::string(m->id != nullptr ? m->id : "") + " ";
   }
   MsgList_Free(pending);
   return ids;
}

/* A line longer than a load reads would make the whole file unreadable:
 * the check refuses it, the write fails and the file stays as it was.  A
 * line of exactly the longest length is written and reads back. */
TEST_F(DictFile, ALineLongerThanALoadReadsIsNeverWritten)
{
   const std::string name = "note";
   const size_t room = DICTLL_MAX_LINE - (name.size() + strlen(" = \"\"\n"));
   struct Case {
      const char *what;
      size_t plain;   /* that many "v" */
      const char *tail;
      bool loadable;
   };
   const Case cases[] = {
      {"the longest line", room, "", true},
      {"one byte more", room + 1, "", false},
      /* Short enough as text, too long once the quote is escaped. */
      {"escaped", room - 2, "\"", false},
   };
   const std::string base = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n";
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const std::string value = std::string(c.plain, 'v') + c.tail;
      WriteAll(vm_, base);
      Dictionary *dict = Dictionary_Create();
      MsgList *msgs = nullptr;
      ASSERT_TRUE(Dictionary_Load(dict, vm_.c_str(), &msgs));
      EXPECT_EQ(TakeMessages(msgs), "");
      EXPECT_EQ(Dictionary_IsLoadableEntry(dict, name.c_str(), value.c_str()), c.loadable);
      Dictionary_SetString(dict, value.c_str(), "%s", name.c_str());
      Msg_Reset(false);
      EXPECT_EQ(Dictionary_Write(dict, vm_.c_str()), c.loadable);
      Dictionary_Free(dict);
      if (!c.loadable) {
         EXPECT_EQ(PendingIds(), "msg.dictionary.badName msg.dictionary.writefile.export ");
         EXPECT_TRUE(ReadAll(vm_) == base);   /* no diff of megabytes */
         continue;
      }
      Dictionary *again = Dictionary_Create();
      msgs = nullptr;
      EXPECT_TRUE(Dictionary_Load(again, vm_.c_str(), &msgs));
      EXPECT_EQ(TakeMessages(msgs), "");
      const char *read = Dictionary_GetAsString(again, name.c_str());
      EXPECT_TRUE(read != nullptr && read == value);
      Dictionary_Free(again);
   }
}

/* A file just within the size a load reads (long comment lines) grows past
 * it by one setting: the write fails, names the file, and leaves it as it
 * was. */
TEST_F(DictFile, AFileLargerThanALoadReadsIsNeverWritten)
{
   const std::string head = ".encoding = \"UTF-8\"\n";
   size_t size = head.size();
   {
      const std::string comment = "#" + std::string(DICTLL_MAX_LINE - 64, 'c') + "\n";
      FILE *f = fopen(vm_.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs(head.c_str(), f);
      for (int i = 0; i < 4; i++) {
         fwrite(comment.data(), 1, comment.size(), f);
         size += comment.size();
      }
      ASSERT_EQ(fclose(f), 0);
   }
   ASSERT_LE(size, (size_t)DICTIONARY_MAX_FILE_SIZE);
   struct stat before;
   ASSERT_EQ(stat(vm_.c_str(), &before), 0);
   Dictionary *dict = Dictionary_Create();
   MsgList *msgs = nullptr;
   ASSERT_TRUE(Dictionary_Load(dict, vm_.c_str(), &msgs));
   EXPECT_EQ(TakeMessages(msgs), "");
   const std::string value(DICTIONARY_MAX_FILE_SIZE - size, 'v');
   Dictionary_SetString(dict, value.c_str(), "annotation");

   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   ASSERT_EQ(FileIO_Open(&fd, vm_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                         FILEIO_ACTION_OPEN_EXISTING),
             FILEIO_SUCCESS);
   Msg_Reset(false);
   msgs = nullptr;
   EXPECT_FALSE(Dictionary_WriteFile(dict, &fd, nullptr, &msgs));
   FileIO_Close(&fd);
   /* The newest message comes first. */
   EXPECT_EQ(TakeMessages(msgs), "An error occurred while exporting a dictionary to a "
                                 "buffer.\nFile \"" + vm_ +
                                    "\" is larger than 256 MiB, more than a configuration "
                                    "file may be.\n");
   EXPECT_EQ(PendingIds(), "");
   EXPECT_TRUE(Dictionary_IsModified(dict));
   Dictionary_Free(dict);
   /* Neither replaced nor rewritten in place. */
   struct stat after;
   ASSERT_EQ(stat(vm_.c_str(), &after), 0);
   EXPECT_EQ(after.st_ino, before.st_ino);
   EXPECT_EQ(after.st_size, before.st_size);
   EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
   EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
   EXPECT_EQ(Listing(), "vm.tqx");
}

TEST_F(DictFile, NewConfigurationIsPrivate)
{
   Dictionary_SetString(dict_, "s3cr3t", "guestinfo.password");
   mode_t old = umask(022);
   std::string fresh = Path("new.tqx");
   ASSERT_TRUE(Dictionary_Write(dict_, fresh.c_str()));
   struct stat st;
   ASSERT_EQ(stat(fresh.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0600u);

   umask(0277);
   std::string stricter = Path("stricter.tqx");
   ASSERT_TRUE(Dictionary_Write(dict_, stricter.c_str()));
   ASSERT_EQ(stat(stricter.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0400u);
   umask(old);
   EXPECT_EQ(ReadAll(fresh), ".encoding = \"UTF-8\"\nguestinfo.password = \"s3cr3t\"\n");
}

TEST_F(DictFile, LoadFailuresLeaveTheDictionaryAlone)
{
   Dictionary_SetInt(dict_, 7, "kept");
   MsgList *msgs = nullptr;
   EXPECT_FALSE(Dictionary_Load(dict_, dir_.c_str(), &msgs));
   EXPECT_EQ(MsgList_GetMsgID(msgs), std::string("msg.dictionary.load.isDirectory"));
   MsgList_Free(msgs);
   msgs = nullptr;
   EXPECT_FALSE(Dictionary_Load(dict_, Path("missing.tqx").c_str(), &msgs));
   EXPECT_EQ(MsgList_GetMsgID(msgs), std::string("msg.dictionary.load.openFailed"));
   MsgList_Free(msgs);
   EXPECT_EQ(Dictionary_GetInt(dict_, 0, "kept"), 7);

   EXPECT_FALSE(Dictionary_LoadNoMsgs(dict_, Path("missing.tqx").c_str()));
   EXPECT_TRUE(Msg_Present());
}

/* What is no regular file, or is too large for any configuration, is
 * refused before a byte is read: no hang on a FIFO, no end of /dev/zero. */
TEST_F(DictFile, OnlyRegularFilesOfBoundedSizeAreLoaded)
{
   std::string fifo = Path("fifo.tqx");
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   std::string zero = Path("zero.tqx");
   ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
   std::string huge = Path("huge.tqx");
   WriteAll(huge, "a = \"1\"\n");
   ASSERT_EQ(truncate(huge.c_str(), (off_t)DICTIONARY_MAX_FILE_SIZE + 1), 0);

   const std::pair<std::string, std::string> cases[] = {
      {fifo, "msg.dictionary.load.notRegular"},
      {zero, "msg.dictionary.load.notRegular"},
      {huge, "msg.dictionary.load.tooLarge"},
   };
   for (const auto &[path, id] : cases) {
      SCOPED_TRACE(path);
      Dictionary_SetInt(dict_, 7, "kept");
      MsgList *msgs = nullptr;
      EXPECT_FALSE(Dictionary_Load(dict_, path.c_str(), &msgs));
      EXPECT_EQ(MsgList_GetMsgID(msgs), id);
      MsgList_Free(msgs);
      EXPECT_EQ(Dictionary_GetInt(dict_, 0, "kept"), 7);

      FileIODescriptor fd;
      FileIO_Invalidate(&fd);
      ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_NONBLOCK,
                            FILEIO_ACTION_OPEN_EXISTING),
                FILEIO_SUCCESS);
      msgs = nullptr;
      EXPECT_FALSE(Dictionary_LoadFromFile(dict_, &fd, &msgs));
      EXPECT_EQ(MsgList_GetMsgID(msgs), id);
      MsgList_Free(msgs);
      FileIO_Close(&fd);
   }
}

TEST_F(DictFile, DuplicatesAreReadToTheEndUpToAHundred)
{
   for (int dups : {100, 101}) {
      std::string text = "first = \"1\"\n";
      for (int i = 0; i < dups; i++) {
         text += "dup = \"" + std::to_string(i) + "\"\n";
      }
      text = "dup = \"x\"\n" + text + "last = \"end\"\n";
      WriteAll(vm_, text);
      MsgList *msgs = nullptr;
      EXPECT_FALSE(Dictionary_Load(dict_, vm_.c_str(), &msgs));
      MsgList_Free(msgs);
      EXPECT_EQ(Dictionary_IsDefined(dict_, "last"), dups == 100) << dups;
      char *dup = Dictionary_GetString(dict_, nullptr, "dup");
      EXPECT_STREQ(dup, "x");
      free(dup);
   }
}

TEST_F(DictFile, ByteOrderMarkAndDefaultEncoding)
{
   WriteAll(vm_, "\xEF\xBB\xBFname = \"Gr\xC3\xBC\xC3\x9F" "e\"\n");
   MsgList *msgs = nullptr;
   ASSERT_TRUE(DictionaryLoad(dict_, vm_.c_str(), true, STRING_ENCODING_ISO_8859_1, &msgs));
   EXPECT_EQ(Dictionary_GetEncoding(dict_), STRING_ENCODING_UTF8);

   /* Not UTF-8 after the mark: the Latin-1 default decodes it. */
   WriteAll(vm_, "\xEF\xBB\xBFname = \"Caf\xE9\"\n");
   ASSERT_TRUE(DictionaryLoad(dict_, vm_.c_str(), true, STRING_ENCODING_ISO_8859_1, &msgs));
   EXPECT_EQ(msgs, nullptr);
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "name"), "Caf\xC3\xA9");

   /* With UTF-8 as the default it cannot be decoded. */
   EXPECT_FALSE(DictionaryLoad(dict_, vm_.c_str(), true, STRING_ENCODING_UTF8, &msgs));
   EXPECT_EQ(MsgList_GetMsgID(msgs), std::string("msg.dictionary.badEncodedInputNoLine"));
   std::string all = TakeMessages(msgs);
   EXPECT_NE(all.find("using the default character encoding"), std::string::npos) << all;
}

TEST_F(DictFile, LoadFromDescriptorRewinds)
{
   FileIODescriptor fd;
   ASSERT_EQ(FileIO_Open(&fd, vm_.c_str(), FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING),
             FILEIO_SUCCESS);
   FileIO_Seek(&fd, 10, FILEIO_SEEK_BEGIN);
   MsgList *msgs = nullptr;
   EXPECT_FALSE(Dictionary_LoadFromFile(dict_, &fd, &msgs));
   EXPECT_NE(TakeMessages(msgs).find(vm_ + "\" line 14:"), std::string::npos);
   EXPECT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_CURRENT), 0);
   EXPECT_EQ(Dictionary_NumEntries(dict_), 11);
   FileIO_Close(&fd);
}

TEST_F(DictFile, InterpreterAndHeaderLines)
{
   WriteAll(vm_, ".encoding = \"UTF-8\"\na = \"1\"\n");
   MsgList *msgs = nullptr;
   ASSERT_TRUE(Dictionary_Load(dict_, vm_.c_str(), &msgs));
   static const char *const header[] = {"# generated\n", "# do not edit\n", nullptr};
   Dictionary_AddHeaderLines(header, dict_);
   Dictionary_AddHeaderLines(header, dict_);
   EXPECT_TRUE(Dictionary_SetInterpreter(dict_, "/usr/bin/norvane"));
   EXPECT_FALSE(Dictionary_SetInterpreter(dict_, "/usr/bin/other"));
   char *text = nullptr;
   size_t length = 0;
   ASSERT_TRUE(Dictionary_WriteToBuffer(dict_, true, &text, &length));
   EXPECT_STREQ(text, "#!/usr/bin/norvane\n# generated\n# do not edit\n"
                      ".encoding = \"UTF-8\"\na = \"1\"\n");
   EXPECT_EQ(length, strlen(text) + 1);
   free(text);

   ASSERT_EQ(chmod(vm_.c_str(), 0640), 0);
   EXPECT_TRUE(Dictionary_MakeExecutable(vm_.c_str()));
   struct stat st;
   ASSERT_EQ(stat(vm_.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(DictFile, DerivedFileNameAndFileCopy)
{
   Dictionary_SetString(dict_, "disk.nvram", "nvram");
   Dictionary_SetString(dict_, "log.txt", "log.fileName");
   char *nvram = Dictionary_DeriveFileName(dict_, vm_.c_str(), "nvram", nullptr);
   EXPECT_EQ(nvram != nullptr ? std::string(nvram) : "", Path("disk.nvram"));
   free(nvram);
   char *log = Dictionary_DeriveFileName(dict_, vm_.c_str(), "log", "fileName");
   EXPECT_EQ(log != nullptr ? std::string(log) : "", Path("log.txt"));
   free(log);
   EXPECT_EQ(Dictionary_DeriveFileName(dict_, vm_.c_str(), "absent", nullptr), nullptr);

   FileIODescriptor fd;
   ASSERT_EQ(FileIO_Open(&fd, vm_.c_str(), FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING),
             FILEIO_SUCCESS);
   FileIO_Seek(&fd, 5, FILEIO_SEEK_BEGIN);
   EXPECT_TRUE(DictionarySaveFileCopy(&fd));
   EXPECT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_CURRENT), 5);
   FileIO_Close(&fd);
   EXPECT_NE(Listing().find("vm.tqx-copy-"), std::string::npos) << Listing();
}

TEST_F(DictFile, FileDefinesLooksAtNamesOnly)
{
   struct Case {
      const char *text;
      bool defined;
   } cases[] = {
      {"a = \"1\"\nencryption.keySafe = \"x\"\n", true},
      {"ENCRYPTION.KEYSAFE = \"x\"\n", true},
      {"  encryption.keySafe\t=\"x\"", true},
      {"a = \"1\"\rencryption.keySafe = \"x\"\r", true},
      {"other = \"encryption.keySafe = x\"\n", false},
      {"other = \"1\" # encryption.keySafe = \"x\"\n", false},
      {"# encryption.keySafe = \"x\"\n", false},
      {"#encryption.keySafe = \"x\"\n", false},
      {"encryption.keySafeX = \"x\"\nxencryption.keySafe = \"x\"\n", false},
      {"encryption.keySafe\n", false},
      {"encryption.keySaf", false},
      {"", false},
   };
   for (const Case &c : cases) {
      WriteAll(vm_, c.text);
      bool defined = !c.defined;
      EXPECT_TRUE(Dictionary_FileDefines(vm_.c_str(), "encryption.keySafe", &defined)) << c.text;
      EXPECT_EQ(defined, c.defined) << c.text;
   }

   /* Past the first read: lines that hold pieces of the name, then the
    * name in a value, then the line itself in the last block. */
   std::string big;
   while (big.size() < (5u << 20) / 2) {
      big += "k.Safe = \"Keysafe encryption.keySaf e\"\n";
   }
   big += "x = \"encryption.keySafe\"\n";
   WriteAll(vm_, big);
   bool defined = true;
   EXPECT_TRUE(Dictionary_FileDefines(vm_.c_str(), "encryption.keySafe", &defined));
   EXPECT_FALSE(defined);
   WriteAll(vm_, big + "Encryption.KeySafe = \"x\"\n");
   EXPECT_TRUE(Dictionary_FileDefines(vm_.c_str(), "encryption.keySafe", &defined));
   EXPECT_TRUE(defined);

   /* A NUL byte is refused by the line reader, with or without the name. */
   for (const std::string &text : {std::string("a = \"1\"\n\0b = \"2\"\n", 17),
                                   std::string("a = \"1\"\n\0encryption.keySafe = \"x\"\n", 34)}) {
      WriteAll(vm_, text);
      EXPECT_FALSE(Dictionary_FileDefines(vm_.c_str(), "encryption.keySafe", &defined));
      EXPECT_FALSE(defined);
   }

   EXPECT_FALSE(Dictionary_FileDefines(Path("missing.tqx").c_str(), "a", &defined));
   EXPECT_FALSE(defined);
}

}  // namespace

/* A copy holds what the dictionary holds, also after a load that stopped
 * at a bad line and after a change of encoding that left the line texts in
 * the old one. */
TEST_F(DictFile, CopyHoldsWhatALoadLeft)
{
   WriteAll(vm_, "# head\na = \"1\"\nb = \"2\"\nbad line\nc = \"3\"\n");
   MsgList *msgs = nullptr;
   EXPECT_FALSE(Dictionary_Load(dict_, vm_.c_str(), &msgs));
   MsgList_Free(msgs);
   Dictionary *copy = Dictionary_Copy(dict_, true);
   ASSERT_NE(copy, nullptr);
   EXPECT_EQ(dicttest::Written(copy), dicttest::Written(dict_));
   EXPECT_EQ(Dictionary_GetInt(copy, 0, "b"), 2);
   EXPECT_FALSE(Dictionary_IsDefined(copy, "c"));
   Dictionary_Free(copy);

   WriteAll(vm_, ".encoding = \"ISO-8859-1\"\na = \"\xe9t\xe9\"\nb = \"2\"\n");
   ASSERT_TRUE(Dictionary_Load(dict_, vm_.c_str(), nullptr));
   ASSERT_TRUE(Dictionary_ChangeEncoding(dict_, STRING_ENCODING_UTF8));
   copy = Dictionary_Copy(dict_, true);
   ASSERT_NE(copy, nullptr);
   char *a = Dictionary_GetString(copy, nullptr, "a");
   EXPECT_STREQ(a, "\xc3\xa9t\xc3\xa9");
   free(a);
   EXPECT_EQ(Dictionary_GetInt(copy, 0, "b"), 2);
   Dictionary_Free(copy);
}

/* Large loads one after another, into one dictionary and into fresh ones,
 * with a clear between them: each finds every name of its own file with its
 * own value and none of an earlier one, and a duplicate is still caught. */
TEST_F(DictFile, LargeLoadsInTurnFindOnlyTheirOwnNames)
{
   /* Enough lines that the index outgrows what a small file needs. */
   const int kEntries = 20000;
   const std::string filler = " # a comment that makes the file as long as a real one";
   auto write = [&](const std::string &path, const char *prefix, int shift) {
      std::string text;
      for (int i = 0; i < kEntries; i++) {
         text += std::string(prefix) + std::to_string(i) + " = \"" + std::to_string(i + shift) +
                 "\"" + filler + "\n";
      }
      WriteAll(path, text);
   };
   std::string first = Path("first.tqx");
   std::string second = Path("second.tqx");
   write(first, "a", 0);
   write(second, "b", 7);
   auto check = [&](Dictionary *dict, const char *prefix, const char *other, int shift) {
      EXPECT_EQ(Dictionary_NumEntries(dict), kEntries);
      for (int i = 0; i < kEntries; i += 997) {
         std::string name = prefix + std::to_string(i);
         EXPECT_EQ(Dictionary_GetInt(dict, -1, "%s", name.c_str()), i + shift) << name;
         EXPECT_FALSE(Dictionary_IsDefined(dict, (other + std::to_string(i)).c_str()));
      }
   };

   ASSERT_TRUE(Dictionary_Load(dict_, first.c_str(), nullptr));
   check(dict_, "a", "b", 0);
   Dictionary_Clear(dict_);
   EXPECT_FALSE(Dictionary_IsDefined(dict_, "a0"));
   ASSERT_TRUE(Dictionary_Load(dict_, second.c_str(), nullptr));
   check(dict_, "b", "a", 7);

   Dictionary *fresh = Dictionary_Create();
   ASSERT_TRUE(Dictionary_Load(fresh, first.c_str(), nullptr));
   check(fresh, "a", "b", 0);
   Dictionary_Free(fresh);

   Dictionary_Free(dict_);
   dict_ = Dictionary_Create();
   WriteAll(second, ReadAll(second) + "b5 = \"x\"\n");
   MsgList *msgs = nullptr;
   EXPECT_FALSE(Dictionary_Load(dict_, second.c_str(), &msgs));
   EXPECT_EQ(TakeMessages(msgs), "File \"" + second + "\" line " +
                                    std::to_string(kEntries + 1) +
                                    ": Variable \"b5\" is already defined.\n");
   check(dict_, "b", "a", 7);
}
