/*
 * Helpers every library's tests share, linked only into test programs: a
 * private temporary directory per test (removed afterwards), whole-file read
 * and write, directory listings, tree removal, shell commands and child
 * processes that report back through their exit status.
 */
#ifndef TESTSUPPORT_TESTFILES_H
#define TESTSUPPORT_TESTFILES_H

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

/* Removes path and everything below it, making directories writable and
 * searchable on the way down; symbolic links are removed, not followed.
 * TRUE when nothing is left (also when nothing was there). */
bool RemoveTree(const std::string &path);

/* A returned C string as a std::string, freed; "(null)" for NULL. */
inline std::string Take(char *s)
{
   std::string out = s != nullptr ? s : "(null)";
   free(s);
   return out;
}

inline std::string ReadAll(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

inline void WriteAll(const std::string &path, const std::string &data)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << data;
}

inline std::vector<std::string> List(const std::string &dir)
{
   std::vector<std::string> names;
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      return names;
   }
   while (struct dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") {
         names.push_back(n);
      }
   }
   closedir(d);
   std::sort(names.begin(), names.end());
   return names;
}

inline bool Exists(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline bool IsDirectory(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* Every regular file below dir with its bytes, named "./a/b" as find names
 * them; symbolic links are not followed, and the directory "./" + skip is
 * left out. */
inline std::map<std::string, std::string> FilesBelow(const std::string &dir,
                                                     const std::string &skip = "")
{
   std::map<std::string, std::string> out;
   std::vector<std::string> todo{"."};
   while (!todo.empty()) {
      std::string rel = todo.back();
      todo.pop_back();
      for (const std::string &n : List(dir + "/" + rel)) {
         std::string name = rel + "/" + n;
         struct stat st;
         if (lstat((dir + "/" + name).c_str(), &st) != 0) {
            continue;
         }
         if (S_ISDIR(st.st_mode) && name != "./" + skip) {
            todo.push_back(name);
         } else if (S_ISREG(st.st_mode)) {
            out[name] = ReadAll(dir + "/" + name);
         }
      }
   }
   return out;
}

/* The names of a FilesBelow listing, sorted, each followed by a space. */
inline std::string NamesOf(const std::map<std::string, std::string> &files)
{
   std::string out;
   for (const auto &entry : files) {
      out += entry.first + " ";
   }
   return out;
}

/* Runs a shell command; its standard output, with *status as pclose gives
 * it (-1 when the command could not be started). */
inline std::string RunShell(const std::string &command, int *status)
{
   std::string out;
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      *status = -1;
      return out;
   }
   char chunk[4096];
   size_t n;
   while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) {
      out.append(chunk, n);
   }
   *status = pclose(p);
   return out;
}

/* Runs body in a child process; the child's exit status is body's result. */
inline int RunChild(const std::function<int()> &body)
{
   pid_t pid = fork();
   if (pid == 0) {
      _exit(body());
   }
   int status = 0;
   waitpid(pid, &status, 0);
   return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* A fresh directory below TMPDIR (or /tmp), removed with everything in it.
 * The child of a death test in the "threadsafe" style runs the test again
 * from the start, SetUp included, and ends without TearDown: its directory
 * is made inside the parent's, which the parent removes. */
class TempDirTest : public ::testing::Test {
protected:
   static constexpr const char *kParentDirEnv = "NORVANE_TEST_PARENT_DIR";

   static bool InDeathTestChild() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

   void SetUp() override
   {
      const char *base = getenv("TMPDIR");
      const char *parent = getenv(kParentDirEnv);
      bool child = InDeathTestChild() && parent != nullptr && *parent;
      std::string tmpl = std::string(child                         ? parent
                                     : base != nullptr && *base ? base
                                                                : "/tmp") +
                         "/filetest-XXXXXX";
      std::vector<char> buf(tmpl.begin(), tmpl.end());
      buf.push_back('\0');
      ASSERT_NE(mkdtemp(buf.data()), nullptr);
      char *real = realpath(buf.data(), nullptr);
      dir_ = real;
      free(real);
      if (!child) {
         setenv(kParentDirEnv, dir_.c_str(), 1);
      }
   }

   void TearDown() override
   {
      RemoveTree(dir_);
      if (!InDeathTestChild()) {
         unsetenv(kParentDirEnv);
      }
   }

   std::string Path(const std::string &name) const { return dir_ + "/" + name; }

   std::string dir_;
};

} // namespace testsupport

/* The name the tests have always used. */
namespace filetest = testsupport;

#endif
