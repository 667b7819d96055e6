/*
 * Deletes a tree depth first, carrying on past entries that fail.
 */
#include "testsupport/testFiles.h"

#include <errno.h>

namespace testsupport {

bool RemoveTree(const std::string &path)
{
   struct stat st;
   if (lstat(path.c_str(), &st) != 0) {
      return errno == ENOENT;
   }
   if (!S_ISDIR(st.st_mode)) {
      return unlink(path.c_str()) == 0;
   }
   if ((st.st_mode & 0700) != 0700) {
      chmod(path.c_str(), (st.st_mode & 07777) | 0700);
   }
   bool ok = true;
   for (const std::string &name : List(path)) {
      // The recursive call stands left of &&, so an earlier failure never short-circuits the
      // removal of later siblings.
      ok = RemoveTree(path + "/" + name) && ok;
   }
   return rmdir(path.c_str()) == 0 && ok;
}

} // namespace testsupport
