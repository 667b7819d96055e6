/*
 * The test object store loaded into a program of our own: at load it
 * starts the object library and registers the store's "xvol" and "kovas"
 * back ends, with its objects in the directory NORVANE_TEST_STORE names and
 * the capabilities NORVANE_TEST_STORE_CAPS lists (comma-separated).  With
 * NORVANE_TEST_STORE_DERIVED set, a snapshot the store makes derives from
 * the object it was taken of.  The objects' keys outlive the process in
 * "<dir>/.keys", the derivations in "<dir>/.derived"; every request the
 * process made is appended to "<dir>/.record", one a line, when it ends,
 * also when it ends with _exit (as brennet does, past the destructors).
 */
#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testsupport/objectStore.h"

namespace {

bool gActive = false;
pid_t gLoadedIn = 0;   // a forked child that ends with _exit writes nothing

std::string KeysFile()
{
   return objstore::S().root + "/.keys";
}

std::string DerivedFile()
{
   return objstore::S().root + "/.derived";
}

void LoadKeys()
{
   std::ifstream in(KeysFile());
   std::string line;
   while (std::getline(in, line)) {
      size_t a = line.find('\t');
      size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
      if (b != std::string::npos) {
         objstore::S().keys[line.substr(0, a)][line.substr(a + 1, b - a - 1)] =
            line.substr(b + 1);
      }
   }
   std::ifstream derived(DerivedFile());
   while (std::getline(derived, line)) {
      size_t a = line.find('\t');
      if (a != std::string::npos) {
         objstore::S().derivedFrom[line.substr(0, a)] = line.substr(a + 1);
      }
   }
}

/* Once per process, by the process that loaded the store. */
void Save()
{
   if (!gActive || getpid() != gLoadedIn) {
      return;
   }
   gActive = false;
   std::ofstream record(objstore::S().root + "/.record", std::ios::app);
   for (const std::string &r : objstore::S().record) {
      record << r << "\n";
   }
   std::ofstream keys(KeysFile(), std::ios::trunc);
   for (const auto &[uri, values] : objstore::S().keys) {
      for (const auto &[k, v] : values) {
         keys << uri << "\t" << k << "\t" << v << "\n";
      }
   }
   std::ofstream derived(DerivedFile(), std::ios::trunc);
   for (const auto &[uri, base] : objstore::S().derivedFrom) {
      derived << uri << "\t" << base << "\n";
   }
}

/* The next object number: one past the highest "objN" there. */
unsigned NextObject(const std::string &root)
{
   unsigned next = 1;
   DIR *d = opendir(root.c_str());
   for (struct dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
      if (strncmp(e->d_name, "obj", 3) == 0) {
         unsigned n = (unsigned)strtoul(e->d_name + 3, nullptr, 10);
         next = n >= next ? n + 1 : next;
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   return next;
}

__attribute__((constructor)) void Load()
{
   const char *root = getenv("NORVANE_TEST_STORE");
   if (root == nullptr || root[0] == '\0' || !ObjLib_Init()) {
      return;
   }
   objstore::S().root = root;
   objstore::S().next = NextObject(root);
   LoadKeys();
   if (const char *caps = getenv("NORVANE_TEST_STORE_CAPS")) {
      std::string all = caps;
      for (size_t at = 0; at <= all.size();) {
         size_t comma = all.find(',', at);
         std::string one = all.substr(at, comma == std::string::npos ? comma : comma - at);
         if (!one.empty()) {
            objstore::S().capabilities[one] = true;
         }
         at = comma == std::string::npos ? all.size() + 1 : comma + 1;
      }
   }
   const char *derive = getenv("NORVANE_TEST_STORE_DERIVED");
   objstore::S().deriveSnapshots = derive != nullptr && derive[0] != '\0';
   gLoadedIn = getpid();
   gActive = objstore::Register();
}

__attribute__((destructor)) void Unload()
{
   Save();
}

}  // namespace

/* A program that ends with _exit skips the destructors; the store's record
 * and keys are written first, then the process ends as it asked. */
extern "C" __attribute__((__noreturn__)) void _exit(int status)
{
   Save();
   using ExitFn = void (*)(int);
   void *next = dlsym(RTLD_NEXT, "_exit");
   if (next != nullptr) {
      reinterpret_cast<ExitFn>(next)(status);
   }
   syscall(SYS_exit_group, status);
   __builtin_unreachable();
}
