/*
 * std::string forms of the path splitting in file.h for C++ callers that
 * join the parts back with '/'.
 */

#ifndef FILE_FILEPATHTEXT_H
#define FILE_FILEPATHTEXT_H

#include <stdlib.h>
#include <string.h>

#include <string>

#include "file/file.h"

namespace filepath {

/*
 * The directory part without its last separator, "." when there is none.  A
 * name at the root gives "", so that joining it back with '/' gives the same
 * path again.
 */
inline std::string DirOf(const std::string &path)
{
   char *dir = NULL;
   File_SplitName(path.c_str(), NULL, &dir, NULL);
   std::string result = dir[0] == '\0' ? std::string(".") : std::string(dir, strlen(dir) - 1);
   free(dir);
   return result;
}

/* The last component, the whole path when it has no separator. */
inline std::string BaseOf(const std::string &path)
{
   char *base = NULL;
   File_GetPathName(path.c_str(), NULL, &base);
   std::string result = base;
   free(base);
   return result;
}

} // namespace filepath

#endif
