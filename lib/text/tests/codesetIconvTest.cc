/*
 * The generic conversions against the C library's iconv program, byte for
 * byte, for a table of encodings, in the strict, substituting and skipping
 * modes, under both back ends.  The program runs as a child (through
 * Posix_SpawnWithFds) in the C locale, so transliteration is the same on both
 * sides.
 *
 * What each mode is compared with:
 *   strict       iconv -f F -t T                (both fail, or equal bytes)
 *   skip         iconv -c -f F -t T             (ICU: unconvertible dropped)
 *                iconv -c -f F -t T//TRANSLIT   (iconv back end)
 *   substitute   iconv -f F -t T//TRANSLIT      (iconv back end, unconvertible)
 *                iconv of the text around a bad sequence, with U+FFFD for it
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/codeset.h"
#include "text/codesetInt.h"
#include "system/posix.h"

namespace {

const char iconvProgram[] = "/usr/bin/iconv";

struct IconvResult {
   bool ok;
   std::string out;
};

std::string ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* Runs the iconv program on input; ok when it exits with status 0. */
IconvResult RunIconv(const std::vector<std::string> &args, const std::string &input)
{
   static std::map<std::pair<std::vector<std::string>, std::string>, IconvResult> cache;
   auto key = std::make_pair(args, input);
   auto hit = cache.find(key);
   if (hit != cache.end()) {
      return hit->second;
   }
   std::string dir = ::testing::TempDir();
   std::string tag = std::to_string(getpid());   /* tests run in parallel */
   std::string inPath = dir + "/codeset-iconv-in-" + tag;
   std::string outPath = dir + "/codeset-iconv-out-" + tag;
   {
      std::ofstream f(inPath, std::ios::binary | std::ios::trunc);
      f.write(input.data(), (std::streamsize)input.size());
   }
   int in = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
   int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   int err = open("/dev/null", O_WRONLY | O_CLOEXEC);
   EXPECT_GE(in, 0);
   EXPECT_GE(out, 0);
   EXPECT_GE(err, 0);

   std::vector<char *> argv;
   argv.push_back(const_cast<char *>(iconvProgram));
   for (const std::string &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
   }
   argv.push_back(nullptr);
   char lcAll[] = "LC_ALL=C";
   char *envp[] = { lcAll, nullptr };
   int map[] = { in, out, err };
   pid_t pid = -1;
   int r = Posix_SpawnWithFds(argv.data(), envp, -1, map, 3, (uid_t)-1, (gid_t)-1, false,
                              &pid);
   EXPECT_EQ(r, 0) << "cannot run " << iconvProgram;
   int status = -1;
   if (r == 0) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
   }
   close(in);
   close(out);
   close(err);
   IconvResult result{ r == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0,
                       ReadFile(outPath) };
   unlink(inPath.c_str());
   unlink(outPath.c_str());
   cache[key] = result;
   return result;
}

struct Ours {
   bool ok;
   std::string out;
};

Ours Convert(const char *from, const std::string &in, const char *to, unsigned mode)
{
   char *out = nullptr;
   size_t len = 0;
   bool ok = CodeSet_GenericToGeneric(from, in.data(), in.size(), to, mode, &out, &len);
   Ours r{ ok, ok ? std::string(out, len) : std::string() };
   free(out);
   return r;
}

struct Sample {
   const char *encoding;
   std::string text;          /* UTF-8, every character representable */
   std::string foreign;       /* UTF-8 holding characters the encoding lacks, or "" */
   std::string badBefore;     /* bytes in the encoding around an invalid sequence */
   std::string bad;           /* invalid in the encoding, or "" */
   std::string badAfter;
   int badParts;              /* U+FFFD expected for the invalid sequence */
   bool icuSharesBad;         /* ICU reads bad as invalid and substitutes U+FFFD */
};

const std::vector<Sample> &Samples()
{
   static const std::vector<Sample> samples = {
      /* ICU maps 0x81 to U+0081 where the C library has no character. */
      { "windows-1252", "caf\xC3\xA9 \xE2\x82\xAC\xE2\x80\x9A\xC6\x92 \xC3\xBF",
        "a\xE4\xB8\xAD" "b\xC3\xA9", "a", "\x81", "b", 1, false },
      { "ISO-8859-2", "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88",
        "a\xE2\x82\xAC" "b", "", "", "", 0, false },
      { "KOI8-R", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, mir",
        "a\xC3\xA9\xE4\xB8\xAD" "b\xE2\x82\xAC", "", "", "", 0, false },
      /* ICU's Shift_JIS substitutes U+001A for a lead byte without its trail. */
      { "Shift_JIS", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE3\x83\x86\xE3\x82\xAD"
                     "\xE3\x82\xB9\xE3\x83\x88 abc",
        "a\xE2\x82\xAC" "b", "a", "\x81", " b", 1, false },
      { "GB18030", "\xE4\xB8\xAD\xE6\x96\x87 \xE2\x82\xAC \xF0\x9F\x98\x80 x", "", "a",
        "\xFF", "b", 1, true },
      { "UTF-16LE", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "", std::string("a\0", 2),
        std::string("\x00\xD8", 2), std::string("b\0", 2), 1, true },
      { "UTF-16BE", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "", std::string("\0a", 2),
        std::string("\xDC\x00", 2), std::string("\0b", 2), 1, true },
   };
   return samples;
}

class CodeSetIconvCommand : public ::testing::TestWithParam<bool> {
protected:
   void SetUp() override
   {
      if (access(iconvProgram, X_OK) != 0) {
         GTEST_SKIP() << iconvProgram << " is not installed";
      }
      CodeSet_SelectBackEnd(GetParam());
   }
   void TearDown() override { CodeSet_SelectBackEnd(true); }
   bool Icu() const { return GetParam(); }
};

TEST_P(CodeSetIconvCommand, RepresentableTextBothWays)
{
   for (const Sample &s : Samples()) {
      SCOPED_TRACE(s.encoding);
      IconvResult to = RunIconv({ "-f", "UTF-8", "-t", s.encoding }, s.text);
      ASSERT_TRUE(to.ok);
      for (unsigned mode : { CODESET_STRICT, CODESET_SUBSTITUTE, CODESET_SKIP }) {
         Ours ours = Convert("UTF-8", s.text, s.encoding, mode);
         ASSERT_TRUE(ours.ok) << "mode " << mode;
         EXPECT_EQ(ours.out, to.out) << "mode " << mode;
      }
      IconvResult back = RunIconv({ "-f", s.encoding, "-t", "UTF-8" }, to.out);
      ASSERT_TRUE(back.ok);
      EXPECT_EQ(back.out, s.text);
      Ours ours = Convert(s.encoding, to.out, "UTF-8", CODESET_STRICT);
      ASSERT_TRUE(ours.ok);
      EXPECT_EQ(ours.out, back.out);
   }
}

TEST_P(CodeSetIconvCommand, CharactersTheTargetLacks)
{
   for (const Sample &s : Samples()) {
      if (s.foreign.empty()) {
         continue;
      }
      SCOPED_TRACE(s.encoding);
      std::string translit = std::string(s.encoding) + "//TRANSLIT";

      IconvResult strict = RunIconv({ "-f", "UTF-8", "-t", s.encoding }, s.foreign);
      EXPECT_FALSE(strict.ok);
      EXPECT_FALSE(Convert("UTF-8", s.foreign, s.encoding, CODESET_STRICT).ok);

      IconvResult skip = Icu() ? RunIconv({ "-c", "-f", "UTF-8", "-t", s.encoding }, s.foreign)
                       : RunIconv({ "-c", "-f", "UTF-8", "-t", translit }, s.foreign);
      Ours ours = Convert("UTF-8", s.foreign, s.encoding, CODESET_SKIP);
      ASSERT_TRUE(ours.ok);
      EXPECT_EQ(ours.out, skip.out);

      if (!Icu()) {
         IconvResult sub = RunIconv({ "-f", "UTF-8", "-t", translit }, s.foreign);
         ASSERT_TRUE(sub.ok);
         ours = Convert("UTF-8", s.foreign, s.encoding, CODESET_SUBSTITUTE);
         ASSERT_TRUE(ours.ok);
         EXPECT_EQ(ours.out, sub.out);
      }
   }
}

TEST_P(CodeSetIconvCommand, InvalidInput)
{
   for (const Sample &s : Samples()) {
      if (s.bad.empty() || (Icu() && !s.icuSharesBad)) {
         continue;
      }
      SCOPED_TRACE(s.encoding);
      std::string input = s.badBefore + s.bad + s.badAfter;

      EXPECT_FALSE(RunIconv({ "-f", s.encoding, "-t", "UTF-8" }, input).ok);
      EXPECT_FALSE(Convert(s.encoding, input, "UTF-8", CODESET_STRICT).ok);

      IconvResult skip = RunIconv({ "-c", "-f", s.encoding, "-t", "UTF-8" }, input);
      Ours ours = Convert(s.encoding, input, "UTF-8", CODESET_SKIP);
      ASSERT_TRUE(ours.ok);
      EXPECT_EQ(ours.out, skip.out);

      IconvResult before = RunIconv({ "-f", s.encoding, "-t", "UTF-8" }, s.badBefore);
      IconvResult after = RunIconv({ "-f", s.encoding, "-t", "UTF-8" }, s.badAfter);
      ASSERT_TRUE(before.ok && after.ok);
      std::string expected = before.out;
      for (int i = 0; i < s.badParts; i++) {
         expected += "\xEF\xBF\xBD";
      }
      expected += after.out;
      ours = Convert(s.encoding, input, "UTF-8", CODESET_SUBSTITUTE);
      ASSERT_TRUE(ours.ok);
      EXPECT_EQ(ours.out, expected);
   }
}

INSTANTIATE_TEST_SUITE_P(Icu, CodeSetIconvCommand, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(Iconv, CodeSetIconvCommand, ::testing::Values(false));

} // namespace
