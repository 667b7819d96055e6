// Showing messages: posts, questions, hints and progress through the
// callbacks, the configuration's answers and silencing, and the message
// catalogue that puts what is shown into the user's language.
#include "msg/msg.h"
#include "msgCatalogue/msgCatalogue.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/tests/logCapture.h"
#include "system/hostPath.h"
#include "preferences/preference.h"
#include "testsupport/testFiles.h"

/* The configuration these tests set is the preference store read through
 * the process configuration; a build without those libraries still links,
 * and the tests that need them are skipped. */
#pragma weak Preference_Init
#pragma weak Preference_Exit
#pragma weak Preference_SetNonPersistent
#pragma weak Config_GetBool

namespace {

// An undefined weak function has a null address, so these comparisons tell whether the libraries
// were linked in. Both are needed: the tests write through the store and the message module reads
// the values back through the process configuration.
bool HavePreferences()
{
   return Preference_Init != nullptr && Config_GetBool != nullptr;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would run on.
#define REQUIRE_PREFERENCES()                                        \
   if (!HavePreferences()) {                                         \
      GTEST_SKIP() << "built without the preference store";         \
   }

using filetest::Take;

const std::string kRoot = std::string(NORVANE_TEST_DATA) + "/msgRoot";

/* What the callbacks saw, as text. */
std::vector<std::string> gSeen;
std::vector<unsigned int> gReplies;   // the question callbacks answer these in turn

// Take receives the text MsgList_ToString returns. A report without a format is recorded as
// "(null)" through here, which ProgressAndLazyProgress expects.
std::string ListText(const MsgList *list)
{
   char *text = MsgList_ToString(list);
   return Take(text);
}

// The message lives only for the call, so the recorders copy it into a string. The severity
// appears as its enum number: MSG_WARNING gives "post 2 ...".
void RecordPost(MsgSeverity severity, const char *id, const char *message)
{
   gSeen.push_back("post " + std::to_string(severity) + " " + id + ": " + message);
}

void RecordPostList(MsgSeverity severity, const MsgList *list)
{
   gSeen.push_back("postList " + std::to_string(severity) + ": " + ListText(list));
}

void RecordPostNotify(MsgSeverity severity, const MsgList *list)
{
   gSeen.push_back("postNotify " + std::to_string(severity) + ": " + ListText(list));
}

// With no reply queued the answer is 0, the first button. A test that expects another index has to
// fill gReplies before it asks.
unsigned int NextReply()
{
   if (gReplies.empty()) {
      return 0;
   }
   unsigned int reply = gReplies.front();
   gReplies.erase(gReplies.begin());
   return reply;
}

// Walks the names up to the terminating NULL and puts a comma before each one but the first, so
// Yes and No are recorded as "[Yes,No]". The default is recorded too, but the answer comes from
// gReplies.
unsigned int RecordQuestion(const char *const *names, int defaultAnswer, const char *id,
                            const char *message)
{
   std::string buttons;
   for (int i = 0; names[i] != nullptr; i++) {
      buttons += std::string(i > 0 ? "," : "") + names[i];
   }
   gSeen.push_back("question " + std::string(id) + " [" + buttons + "] default " +
                   std::to_string(defaultAnswer) + ": " + message);
   return NextReply();
}

// Answers cancel while RecordHintList answers continue, so a test can tell which callback's result
// Msg_Hint hands back.
MsgHintResult RecordHint(bool hintFlag, const char *id, const char *message)
{
   gSeen.push_back(std::string("hint ") + (hintFlag ? "flag " : "") + id + ": " + message);
   return MSG_HINT_CANCEL;
}

MsgHintResult RecordHintList(bool, const MsgList *list)
{
   gSeen.push_back("hintList: " + ListText(list));
   return MSG_HINT_CONTINUE;
}

// A report without a format arrives with a NULL id, which must not reach the std::string
// constructor. Returning the percent unchanged, against percent + 1000 from the list recorder,
// shows whose result the caller gets.
int RecordProgress(const char *id, const char *message, int percent, bool cancel)
{
   gSeen.push_back("progress " + std::string(id != nullptr ? id : "(none)") + " " +
                   std::to_string(percent) + (cancel ? " cancel" : "") + ": " + message);
   return percent;
}

int RecordProgressList(const MsgList *list, int percent, bool)
{
   gSeen.push_back("progressList " + std::to_string(percent) + ": " + ListText(list));
   return percent + 1000;
}

// Only the address matters: it serves as a handle the later lazy callbacks can recognise.
int gHandle;

void *RecordLazyStart(const char *id, const char *message, bool)
{
   gSeen.push_back("lazyStart " + std::string(id) + ": " + message);
   return &gHandle;
}

// Returns 7 and the end recorder 9, two values that cannot be mistaken for each other or for the 0
// given when no callback is set.
int RecordLazy(void *handle, const char *, const char *message, bool, int percent)
{
   gSeen.push_back(std::string("lazy ") + (handle == &gHandle ? "handle " : "") +
                   std::to_string(percent) + ": " + message);
   return 7;
}

int RecordLazyEnd(void *handle)
{
   gSeen.push_back(std::string("lazyEnd") + (handle == &gHandle ? " handle" : ""));
   return 9;
}

class MsgPostTest : public filetest::TempDirTest {
 protected:
   // The base class goes first because dir_ is used below. Root and HOME are redirected before
   // Preference_Init, so that the store starts on the empty directory and a developer's own
   // settings cannot change what the tests see.
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      gSeen.clear();
      gReplies.clear();
      const char *home = getenv("HOME");
      // Copied into a string, since the pointer from getenv may no longer hold the old value once
      // setenv has run.
      savedHome_ = home != nullptr ? home : "";
      // A store over an empty host root and home: only what a test sets.
      HostPath_SetRoot(dir_.c_str());
      setenv("HOME", dir_.c_str(), 1);
      if (HavePreferences()) {
         Preference_Init();
      }
      // Drops lines held from before this test, so that they do not reach the capture added next.
      Log_DiscardPending();
      ASSERT_TRUE(Log_AddOutput(&log_.base));

      // Zero-initialised, so the list, notify and lazy slots stay NULL and are skipped; tests that
      // want them add them.
      MsgCallbacks callbacks = {};
      callbacks.post = RecordPost;
      callbacks.question = RecordQuestion;
      callbacks.hint = RecordHint;
      callbacks.progress = RecordProgress;
      Msg_SetCallbacks(&callbacks);
   }

   void TearDown() override
   {
      // The message module ends first, while the log it writes to is still running, and the log
      // ends before log_ is destroyed with the fixture. Root and HOME are put back only after the
      // store has closed.
      Msg_Exit();
      Log_Exit();
      if (HavePreferences()) {
         Preference_Exit();
      }
      HostPath_SetRoot(nullptr);
      setenv("HOME", savedHome_.c_str(), 1);
      filetest::TempDirTest::TearDown();
   }

   // Compares whole lines, line feed included; a part of a line does not match.
   bool Logged(const std::string &text) const
   {
      std::vector<std::string> texts = log_.Texts();
      return std::find(texts.begin(), texts.end(), text) != texts.end();
   }

   logtest::Capture log_{"cap"};
   std::string savedHome_;
};

TEST_F(MsgPostTest, PostShowsEveryPendingMessage)
{
   // Msg_SetCallbacks replaces all the slots at once, so the current ones are read first; starting
   // from an empty struct would lose RecordPost.
   MsgCallbacks callbacks;
   Msg_GetCallbacks(&callbacks);
   callbacks.postList = RecordPostList;
   callbacks.postNotify = RecordPostNotify;
   Msg_SetCallbacks(&callbacks);

   // This message stays pending and is shown by the next post. All three callbacks then get both
   // texts, in the order postNotify, postList, post, while the id passed to post is that of the
   // newest message.
   Msg_Append(MSGID(test.first) "first %d", 1);
   Msg_Post(MSG_WARNING, MSGID(test.second) "second");
   EXPECT_FALSE(Msg_Present());
   EXPECT_EQ(gSeen, (std::vector<std::string>{
                       "postNotify 2: first 1\nsecond\n",
                       "postList 2: first 1\nsecond\n",
                       "post 2 msg.test.second: first 1\nsecond\n",
                    }));
   EXPECT_TRUE(Logged("Msg_Post: Warning\n"));
   EXPECT_TRUE(Logged("[msg.test.first] first 1\n"));

   // A list lends the id of its newest message.
   gSeen.clear();
   // MsgList_Append puts the new message at the head, so the list runs new, old. The post still
   // shows old before new and takes its id from the head. Checking gSeen.back() works because post
   // is called last.
   MsgList *list = MsgList_Create(MSGID(test.old) "old");
   MsgList_Append(&list, MSGID(test.new) "new");
   Msg_PostMsgList(MSG_ERROR, list);
   MsgList_Free(list);
   EXPECT_EQ(gSeen.back(), "post 3 msg.test.new: old\nnew\n");

   gSeen.clear();
   Msg_PostMsgList(MSG_INFO, nullptr);   // nothing pending: nothing shown
   EXPECT_TRUE(gSeen.empty());
}

TEST_F(MsgPostTest, NoOkSilencesAllButErrors)
{
   REQUIRE_PREFERENCES();
   // With msg.noOK set, a warning reaches no callback and is written to the log after "MSG: "
   // instead. The setting stays in force for the rest of the test.
   Preference_SetNonPersistent("msg.noOK=TRUE", true);
   Msg_Post(MSG_WARNING, MSGID(test.quiet) "quiet %s", "notice");
   EXPECT_TRUE(gSeen.empty());
   EXPECT_TRUE(Logged("MSG: quiet notice\n"));   // a line of its own follows

   // An error is shown in spite of msg.noOK.
   Msg_Post(MSG_ERROR, MSGID(test.loud) "loud");
   EXPECT_EQ(gSeen, (std::vector<std::string>{"post 3 msg.test.loud: loud\n"}));

   log_.lines.clear();
   // With this setting added, the silenced notice leaves no "MSG: " line either. The count of 1
   // below is the error recorded earlier.
   Preference_SetNonPersistent("msg.noOKnoWarning=TRUE", true);
   Msg_Post(MSG_INFO, MSGID(test.silent) "silent");
   EXPECT_FALSE(Logged("MSG: silent\n"));
   EXPECT_EQ(gSeen.size(), 1u);
}

TEST_F(MsgPostTest, TheConfigurationAnswersQuestions)
{
   REQUIRE_PREFERENCES();
   struct {
      const char *setting;
      unsigned int reply;
   } cases[] = {{"yes", 0}, {"_yes", 0}, {"YES", 0}, {"N_O", 1}};
   // The setting is matched against the button texts without regard to case or underscores, so
   // "_yes" and "YES" both pick index 0. The default is 1, so those replies cannot come from it.
   // For "N_O" reply and default agree, and the log line checked below shows that the
   // configuration decided.
   for (const auto &c : cases) {
      Preference_SetNonPersistent((std::string("answer.msg.test.ask=") + c.setting).c_str(),
                                  true);
      EXPECT_EQ(Msg_Question(Msg_ButtonsYesNo, 1, MSGID(test.ask) "Go on?"), c.reply)
         << c.setting;
   }
   EXPECT_TRUE(gSeen.empty());
   EXPECT_TRUE(
      Logged("MsgIsAnswered: Using config default 'N_O' as the answer for 'msg.test.ask'\n"));
   EXPECT_TRUE(Logged("MsgQuestion: msg.test.ask reply=1\n"));

   // A value that names no button is ignored: the user is asked.
   Preference_SetNonPersistent("answer.msg.test.ask=maybe", true);
   // The default is 0 and the queued reply 1, so a result of 1 proves that the callback was asked.
   gReplies = {1};
   EXPECT_EQ(Msg_Question(Msg_ButtonsYesNo, 0, MSGID(test.ask) "Go on?"), 1u);
   EXPECT_EQ(gSeen, (std::vector<std::string>{
                       "question msg.test.ask [Yes,No] default 0: Go on?\n"}));

   // Auto-answer: every question takes its default, posts are not shown.
   gSeen.clear();
   Preference_SetNonPersistent("msg.autoAnswer=TRUE", true);
   // No "answer." setting exists for this id, so the default index 1 is taken, which the log names
   // as "Cancel".
   EXPECT_EQ(Msg_Question(Msg_ButtonsOKCancel, 1, MSGID(test.other) "Other?"), 1u);
   Msg_Post(MSG_ERROR, MSGID(test.hidden) "hidden");
   EXPECT_TRUE(gSeen.empty());
   EXPECT_TRUE(Logged(
      "MsgIsAnswered: Using builtin default 'Cancel' as the answer for 'msg.test.other'\n"));

   // Starts at a value no button has, so the check below shows that Msg_IsAnswered wrote the
   // index.
   unsigned int reply = 99;
   EXPECT_TRUE(Msg_IsAnswered(Msg_ButtonsOK, 0, "msg.test.any", &reply));
   EXPECT_EQ(reply, 0u);
}

TEST_F(MsgPostTest, OutOfRangeRepliesAreAskedAgainThenDefaulted)
{
   // Yes and No allow indexes 0 and 1. Reply 5 is refused and the question is put again; the
   // second reply, 1, is accepted, which makes two entries in gSeen.
   gReplies = {5, 1};
   EXPECT_EQ(Msg_Question(Msg_ButtonsYesNo, 0, MSGID(test.again) "Again?"), 1u);
   EXPECT_TRUE(Logged("MsgQuestion: Invalid reply: 5 (max = 1). Reposting question.\n"));
   EXPECT_EQ(gSeen.size(), 2u);

   // A second bad reply ends the asking and the default, 1, is returned. The two log texts differ
   // in spacing as well: one space before "Reposting", two before "Using".
   gReplies = {5, 5};
   EXPECT_EQ(Msg_Question(Msg_ButtonsYesNo, 1, MSGID(test.again) "Again?"), 1u);
   EXPECT_TRUE(Logged("MsgQuestion: Invalid reply: 5 (max = 1).  Using default value.\n"));

   // Without a question callback the built-in one takes the default.
   MsgCallbacks none = {};
   Msg_SetCallbacks(&none);
   EXPECT_EQ(Msg_Question(Msg_ButtonsRetryCancel, 1, MSGID(test.plain) "Plain?"), 1u);
}

TEST_F(MsgPostTest, Hints)
{
   REQUIRE_PREFERENCES();
   EXPECT_EQ(Msg_Hint(false, false, MSGID(test.hint) "Did you know %d?", 42), MSG_HINT_CANCEL);
   EXPECT_EQ(gSeen, (std::vector<std::string>{"hint msg.test.hint: Did you know 42?\n"}));
   EXPECT_TRUE(Logged("MsgHint: msg.test.hint\n"));
   EXPECT_TRUE(Logged("Did you know 42?---------------------------------------\n"));

   // The list callback's result wins.
   MsgCallbacks callbacks;
   // Both hint callbacks are set now. The plain one would answer cancel, so the continue expected
   // below must come from hintList.
   Msg_GetCallbacks(&callbacks);
   callbacks.hintList = RecordHintList;
   Msg_SetCallbacks(&callbacks);
   MsgList *list = MsgList_Create(MSGID(test.listHint) "list hint");
   EXPECT_EQ(Msg_HintMsgList(false, true, list), MSG_HINT_CONTINUE);

   // Answered by the configuration: the button's index; by the default: not
   // shown; with msg.noOK: not shown.
   Preference_SetNonPersistent("answer.msg.test.listHint=Cancel", true);
   // The hint flag makes the buttons OK and Cancel, and index 1 for "Cancel" equals
   // MSG_HINT_CANCEL. Had the callback been asked, RecordHintList would have given continue.
   EXPECT_EQ(Msg_HintMsgList(false, true, list), MSG_HINT_CANCEL);
   Preference_SetNonPersistent("msg.noOK=TRUE", true);
   EXPECT_EQ(Msg_Hint(false, false, MSGID(test.quiet) "quiet"), MSG_HINT_NOT_SHOWN);
   EXPECT_TRUE(Logged("MsgHint: Not showing hint msg.test.quiet (msg.noOK).\n"));
   Preference_SetNonPersistent("msg.autoAnswer=TRUE", true);
   // Without the flag a hint offers OK alone, so the stored answer "Cancel" names no button here
   // and cannot decide the call.
   EXPECT_EQ(Msg_HintMsgList(false, false, list), MSG_HINT_NOT_SHOWN);
   MsgList_Free(list);
}

TEST_F(MsgPostTest, ProgressAndLazyProgress)
{
   MsgCallbacks callbacks;
   Msg_GetCallbacks(&callbacks);
   callbacks.progressList = RecordProgressList;
   Msg_SetCallbacks(&callbacks);

   // Both progress callbacks run and the list one's result is returned: -1 + 1000 = 999.
   EXPECT_EQ(Msg_Progress(-1, true, MSGID(test.copy) "Copying %s", "disk"), 999);
   EXPECT_EQ(Msg_Progress(40, false, nullptr), 1040);
   // Step 1 of 4 starts at 25 percent, and half of that quarter adds 12.5. The sum 37.5 is cut to
   // 37, so the list callback returns 1037.
   EXPECT_EQ(Msg_ProgressScaled(50, 1, 4, false), 1037);
   EXPECT_EQ(Msg_ProgressScaled(101, 1, 4, false), 0);   // nothing reported
   // With zero steps there is nothing to divide by, and the percent passes through unscaled.
   EXPECT_EQ(Msg_ProgressScaled(60, 0, 0, false), 1060);
   EXPECT_EQ(gSeen, (std::vector<std::string>{
                       "progress msg.test.copy -1 cancel: Copying disk\n",
                       "progressList -1: Copying disk\n",
                       "progress (none) 40: ",
                       "progressList 40: (null)",
                       "progress (none) 37: ",
                       "progressList 37: (null)",
                       "progress (none) 60: ",
                       "progressList 60: (null)",
                    }));

   // Lazy progress needs its own callbacks.
   EXPECT_EQ(Msg_LazyProgressStart(false, MSGID(test.lazy) "Lazy"), nullptr);
   EXPECT_EQ(Msg_LazyProgress(nullptr, false, 5, nullptr), 0);
   EXPECT_EQ(Msg_LazyProgressEnd(nullptr), 0);
   gSeen.clear();
   callbacks.lazyProgressStart = RecordLazyStart;
   callbacks.lazyProgress = RecordLazy;
   callbacks.lazyProgressEnd = RecordLazyEnd;
   Msg_SetCallbacks(&callbacks);
   // The handle is whatever the start callback returned, passed back unchanged to the later calls;
   // the recorders note "handle" only when it is the address of gHandle.
   void *handle = Msg_LazyProgressStart(false, MSGID(test.lazy) "Lazy %d", 1);
   EXPECT_EQ(handle, &gHandle);
   EXPECT_EQ(Msg_LazyProgress(handle, false, 50, MSGID(test.half) "half"), 7);
   EXPECT_EQ(Msg_LazyProgressEnd(handle), 9);
   EXPECT_EQ(gSeen, (std::vector<std::string>{"lazyStart msg.test.lazy: Lazy 1\n",
                                              "lazy handle 50: half\n", "lazyEnd handle"}));
}

TEST_F(MsgPostTest, TheBuiltInProgressLine)
{
   Msg_Exit();   // back to the built-in callbacks

   std::string out = Path("stdout");
   // Empties the stdio buffer before the descriptor is switched; text the test runner has buffered
   // would otherwise end up in the file.
   fflush(stdout);
   int saved = dup(STDOUT_FILENO);
   int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   // Checked before dup2, so a failed open leaves the test while standard output is still in
   // place.
   ASSERT_GE(fd, 0);
   dup2(fd, STDOUT_FILENO);
   close(fd);
   Msg_Progress(-1, false, MSGID(test.copy) "Copying");
   // A report without a format keeps the text of the starting one, so "Copying" is printed again
   // with the new percent.
   Msg_Progress(50, false, nullptr);
   Msg_Progress(101, false, nullptr);
   // The lines must leave the stdio buffer while the descriptor still points at the file; after
   // the next dup2 they would go to the real output.
   fflush(stdout);
   dup2(saved, STDOUT_FILENO);
   close(saved);

   // Each report returns to the line's start and is padded to 79 characters, which covers what a
   // longer report left behind. "Copying (-1%)" has 13 characters and gets 66 spaces. The line
   // feed comes only after 101, which ends the report.
   auto line = [](const std::string &text) {
      return "\r" + text + std::string(79 - text.size(), ' ');
   };
   EXPECT_EQ(filetest::ReadAll(out),
             line("Copying (-1%)") + line("Copying (50%)") + line("Copying (101%)") + "\n");
}

TEST_F(MsgPostTest, ThreadOverridesReplaceProcessSlots)
{
   MsgCallbacks mine = {};
   // A lambda without captures converts to a plain function pointer, which the slot needs and
   // which lets the test compare what it reads back.
   mine.post = [](MsgSeverity, const char *id, const char *) {
      gSeen.push_back(std::string("thread post ") + id);
   };
   Msg_SetThreadCallbacks(&mine);
   MsgCallbacks back;
   Msg_GetThreadCallbacks(&back);
   EXPECT_EQ(back.post, mine.post);
   EXPECT_EQ(back.question, nullptr);

   Msg_Post(MSG_INFO, MSGID(test.mine) "mine");
   gReplies = {1};
   // The thread left its question slot NULL, so RecordQuestion from the process-wide table
   // answers. Two entries in all show that the thread's post ran in place of RecordPost, not
   // beside it.
   EXPECT_EQ(Msg_Question(Msg_ButtonsYesNo, 0, MSGID(test.q) "q"), 1u);   // process slot
   EXPECT_EQ(gSeen.front(), "thread post msg.test.mine");
   EXPECT_EQ(gSeen.size(), 2u);
}

TEST_F(MsgPostTest, ABadProgressFormatIsFatal)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The format names arguments 1 and 3 but never 2. A va_list can only be stepped through with
   // known types, so argument 3 cannot be reached, and the call ends the process with the message
   // expected below.
   const char *gap = MSGID(test.gap) "%1$d %3$d";
   EXPECT_DEATH(Msg_Progress(0, false, gap, 1, 2, 3), "Msg_Progress error: ");
}

/* ---- The catalogue ---- */

class MsgCatalogueTest : public MsgPostTest {
 protected:
   // The base fixture opened the store over the empty directory. It is closed and opened again
   // after the root has moved, so that it reads from the new root. HOME still points at the
   // temporary directory.
   void SetUp() override
   {
      MsgPostTest::SetUp();
      // The library directory through the host-path seam: no "libdir"
      // setting, so the built-in one under the root.
      HostPath_SetRoot(kRoot.c_str());
      if (HavePreferences()) {
         Preference_Exit();
         Preference_Init();
      }
   }
};

TEST_F(MsgCatalogueTest, PostedMessagesSpeakTheCataloguesLanguage)
{
   Msg_SetLocale("de", "tolvik");
   EXPECT_EQ(Take(Msg_GetLocale()), "de");

   Msg_Append(MSGID(test.greeting) "Hello %s, you have %d messages.", "Ana", 3);
   // The argument is an id-tagged text itself and is translated on its own, so the Yes button
   // appears as "Ja" within the German sentence.
   Msg_Append(MSGID(test.button) "Button: %s", Msg_ButtonsYesNo[0]);
   Msg_Append(MSGID(test.untranslated) "Still English");
   EXPECT_STREQ(Msg_GetMessages(),
                "Hallo Ana, du hast 3 Nachrichten.\nKnopf: Ja\nStill English\n");
   // The catalogue's text is "%2$s vor %1$s". The positions swap the arguments, so A and B come
   // out as "B vor A".
   Msg_Post(MSG_ERROR, MSGID(test.order) "%s before %s", "A", "B");
   EXPECT_EQ(gSeen, (std::vector<std::string>{
                       "post 3 msg.test.order: Hallo Ana, du hast 3 Nachrichten.\n"
                       "Knopf: Ja\nStill English\nB vor A\n"}));
   EXPECT_TRUE(Logged("Msg_Post: Error\n"));   // the log stays English

   EXPECT_EQ(Take(Msg_Format(MSGID(test.order) "%s before %s", "x", "y")), "y vor x");
   EXPECT_EQ(Take(MsgLocalizeButton(Msg_ButtonsYesNo[1])), "Nein");
   // In button texts a single underscore is a mnemonic mark and a doubled one stands for a visible
   // underscore, so the one left in the result is part of the name.
   EXPECT_EQ(Take(MsgLocalizeButton(MSG_BUTTON(underscore) "U_nderscore")), "Mein_Knopf");
   // Only the text is translated here; no arguments are given, so the conversions stay in it.
   EXPECT_EQ(Take(Msg_GetString(MSGID(test.greeting) "Hello")),
             "Hallo %s, du hast %d Nachrichten.");
   EXPECT_EQ(Take(Msg_GetString("plain")), "plain");
   EXPECT_EQ(Msg_GetString(nullptr), nullptr);

   gSeen.clear();
   gReplies = {0};
   Msg_Question(Msg_ButtonsYesNo, 1, MSGID(test.greeting) "Hello %s, you have %d messages.",
                "Bo", 0);
   EXPECT_EQ(gSeen, (std::vector<std::string>{
                       "question msg.test.greeting [Ja,Nein] default 1: "
                       "Hallo Bo, du hast 0 Nachrichten.\n"}));

   MsgList *list = MsgList_Create(MSGID(test.greeting) "Hello %s, you have %d messages.",
                                  "Cy", 2);
   EXPECT_EQ(Take(Msg_FormatList(list)), "Hallo Cy, du hast 2 Nachrichten.\n");

   // The list keeps its formats and arguments rather than finished text, so the same list reads
   // English again once the catalogue is dropped.
   Msg_SetLocale(nullptr, "tolvik");   // back to English
   EXPECT_EQ(Msg_GetLocale(), nullptr);
   EXPECT_EQ(Take(Msg_FormatList(list)), "Hello Cy, you have 2 messages.\n");
   MsgList_Free(list);
}

TEST_F(MsgCatalogueTest, ATranslationThatDoesNotFitFallsBackToEnglish)
{
   Msg_SetLocale("de", "tolvik");
   // Rendering the integer 4 through "%s" would treat it as a pointer. The translation is
   // therefore refused and the English format is used.
   Msg_Append(MSGID(test.mismatch) "%d files", 4);   // the catalogue says "%s Dateien"
   // The returned text belongs to the thread's state, not to the list, so it can still be read
   // after the messages are dropped.
   EXPECT_STREQ(Msg_GetMessagesAndReset(), "4 files\n");
   EXPECT_FALSE(Msg_Present());
   EXPECT_EQ(Take(Msg_Format(MSGID(test.mismatch) "%d files", 5)), "5 files");
}

TEST_F(MsgCatalogueTest, MissingCataloguesKeepTheOneInForce)
{
   Msg_SetLocale("de", "tolvik");
   // A catalogue that cannot be loaded is logged and changes nothing: both the German texts and
   // the locale "de" stay.
   Msg_SetLocale("fr", "tolvik");
   std::string frPath = kRoot + "/usr/lib/norvane/messages/fr/tolvik.xlmq";
   EXPECT_TRUE(Logged("Cannot load message dictionary \"" + frPath + "\".\n"));
   EXPECT_EQ(Take(Msg_GetLocale()), "de");

   log_.lines.clear();
   Msg_SetLocale("en_US", "tolvik");   // English needs no catalogue: silent
   EXPECT_FALSE(Logged("Cannot load message dictionary \"" + kRoot +
                       "/usr/lib/norvane/messages/en_US/tolvik.xlmq\".\n"));
   // "2 vor 1" shows that the German catalogue is still the one in force after the switch to
   // en_US.
   EXPECT_EQ(Take(Msg_Format(MSGID(test.order) "%s before %s", "1", "2")), "2 vor 1");

   // A directory of the caller's, and a file merged into the catalogue.
   Msg_SetLocaleEx("de", "tolvik", (kRoot + "/usr/lib/norvane").c_str());
   // Merging adds entries without dropping those already loaded: test.extra now has a translation,
   // and test.order keeps the one from the first file.
   EXPECT_TRUE(Msg_LoadMessageFile("de", (kRoot + "/extra/more.xlmq").c_str()));
   EXPECT_EQ(Take(MsgLocalizeIdString(MSGID(test.extra) "One more")), "Noch eine Meldung");
   EXPECT_EQ(Take(MsgLocalizeIdString(MSGID(test.order) "x")), "%2$s vor %1$s");
   EXPECT_FALSE(Msg_LoadMessageFile("de", nullptr));
   EXPECT_FALSE(Msg_LoadMessageFile("de", (kRoot + "/missing.xlmq").c_str()));
}

TEST_F(MsgCatalogueTest, LoadingByPathStartsACatalogue)
{
   // No Msg_SetLocale came before, so this call has to create the catalogue and set the locale
   // itself.
   EXPECT_TRUE(Msg_LoadMessageFile("de", (kRoot + "/extra/more.xlmq").c_str()));
   EXPECT_EQ(Take(Msg_GetLocale()), "de");
   EXPECT_EQ(Take(MsgLocalizeIdString(MSGID(test.extra) "One more")), "Noch eine Meldung");
   Msg_Exit();   // drops the catalogue
   // This call starts the module again, now without a catalogue, so the English text after the id
   // is returned.
   EXPECT_EQ(Take(MsgLocalizeIdString(MSGID(test.extra) "One more")), "One more");
}

}  // namespace
