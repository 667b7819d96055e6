/*
 * The password prompt (standard input, and a terminal with echo off) and
 * the encrypted-configuration test.  Prompts run in child processes so that
 * they never touch the terminal of whoever runs the tests.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

#include "tolvik/password.h"
#include "tolvikTestUtil.h"

using tolvikTest::ReadFile;
using tolvikTest::TempDir;

namespace {

struct Prompted {
   bool null = true;
   std::string text;
   std::string err;
};

/* PromptPassword in a child without a controlling terminal, standard input
 * fed from input. */
Prompted PromptInChild(const std::string &input, bool echo)
{
   TempDir dir;
   std::string in = dir.Write("in", input);
   std::string err = dir.path() + "/err";
   std::string result = dir.path() + "/result";
   pid_t pid = fork();
   if (pid == 0) {
      setsid();
      int fd = open(in.c_str(), O_RDONLY);
      int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 0);
      dup2(errFd, 2);
      PasswordHolder pw = PromptPassword("Prompt: ", echo);
      int out = open(result.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (pw) {
         (void)!write(out, "=", 1);
         (void)!write(out, pw.get(), strlen(pw.get()));
      }
      _exit(0);
   }
   int status = 0;
   EXPECT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   Prompted p;
   std::string r = ReadFile(result);
   p.null = r.empty();
   p.text = r.empty() ? "" : r.substr(1);
   p.err = ReadFile(err);
   return p;
}

TEST(PasswordTest, ReadsOneLineFromStandardInput)
{
   struct Case {
      std::string input;
      bool null;
      std::string text;
   };
   const Case cases[] = {
      {"secret\n", false, "secret"},
      {"secret", false, "secret"},
      {"first\nsecond\n", false, "first"},
      {"\n", false, ""},
      {"", true, ""},
      {std::string(2000, 'x') + "\n", false, std::string(1023, 'x')},
   };
   for (bool echo : {true, false}) {
      for (const Case &c : cases) {
         SCOPED_TRACE(c.input.substr(0, 20) + (echo ? " echo" : " no echo"));
         Prompted p = PromptInChild(c.input, echo);
         EXPECT_EQ(p.null, c.null);
         EXPECT_EQ(p.text, c.text);
         EXPECT_EQ(p.err, "Prompt: ");
      }
   }
}

TEST(PasswordTest, TextInvalidInTheEncodingIsNoPassword)
{
   Prompted p = PromptInChild("\xff\xfe\x80\n", false);
   EXPECT_TRUE(p.null);
   EXPECT_EQ(p.err, "Prompt: ");
}

/* Reads the pty master until want appears or the child closes it. */
std::string ReadUntil(int master, const std::string &want)
{
   std::string seen;
   while (want.empty() || seen.find(want) == std::string::npos) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) {
         break;
      }
      char buf[256];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) {
         break;
      }
      seen.append(buf, (size_t)n);
   }
   return seen;
}

TEST(PasswordTest, TerminalIsReadWithEchoOffAndRestored)
{
   TempDir dir;
   std::string result = dir.path() + "/result";
   int master = -1;
   pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      PasswordHolder pw = PromptPassword("Password: ", false);
      struct termios t;
      bool echoBack = tcgetattr(0, &t) == 0 && (t.c_lflag & ECHO) != 0;
      int out = open(result.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      std::string report = std::string(echoBack ? "echo" : "quiet") + "=" +
                           (pw ? pw.get() : "<null>");
      (void)!write(out, report.data(), report.size());
      _exit(0);
   }
   std::string shown = ReadUntil(master, "Password: ");
   ASSERT_NE(shown.find("Password: "), std::string::npos);
   ASSERT_EQ(write(master, "hunter2\n", 8), 8);
   shown += ReadUntil(master, "");
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   close(master);
   EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
   EXPECT_EQ(ReadFile(result), "echo=hunter2");
}

TEST(PasswordTest, ATerminationSignalRestoresEcho)
{
   int master = -1;
   pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      PromptPassword("Password: ", false);
      _exit(0);
   }
   std::string shown = ReadUntil(master, "Password: ");
   ASSERT_NE(shown.find("Password: "), std::string::npos);
   struct termios during;
   ASSERT_EQ(tcgetattr(master, &during), 0);
   EXPECT_EQ(during.c_lflag & ECHO, 0u);
   kill(pid, SIGTERM);
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
   struct termios after;
   ASSERT_EQ(tcgetattr(master, &after), 0);
   EXPECT_NE(after.c_lflag & ECHO, 0u);
   close(master);
}

TEST(PasswordTest, HolderKeepsErrno)
{
   PasswordHolder pw = MakePasswordHolder(strdup("abc"));
   errno = 77;
   pw.reset();
   EXPECT_EQ(errno, 77);
   PasswordHolder none = MakePasswordHolder(nullptr);
   EXPECT_FALSE(none);
}

TEST(PasswordTest, EncryptedConfigurationTest)
{
   TempDir dir;
   std::string plain = dir.Write("plain.tqx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n");
   std::string encrypted = dir.Write("enc.tqx", ".encoding = \"UTF-8\"\n"
                                                "encryption.keySafe = \"safe\"\n"
                                                "encryption.data = \"AAAA\"\n");
   EXPECT_FALSE(IsEncryptedConfigFile(""));
   EXPECT_FALSE(IsEncryptedConfigFile(dir.path() + "/missing.tqx"));
   EXPECT_FALSE(IsEncryptedConfigFile(plain));
   EXPECT_TRUE(IsEncryptedConfigFile(encrypted));

   /* The answer of a full load, whatever part of the file names the key safe. */
   static const struct {
      const char *text;
      bool encrypted;
   } cases[] = {
      {"# encryption.keySafe = \"safe\"\nconfig.version = \"8\"\n", false},
      {"config.version = \"8\"\nEncryption.KeySafe = \"safe\"\n", true},
      {"encryption.keySafe = \"a\"\nencryption.keySafe = \"b\"\n", false},
      {"", false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(IsEncryptedConfigFile(dir.Write("case.tqx", c.text)), c.encrypted) << c.text;
   }
}

} // namespace
