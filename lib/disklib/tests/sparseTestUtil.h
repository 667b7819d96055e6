// Sparse extent fixtures made and read by the independent reference
// (sparseRef.py).
#ifndef DISKLIB_TESTS_SPARSETESTUTIL_H
#define DISKLIB_TESTS_SPARSETESTUTIL_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <string>

#include "testsupport/testFiles.h"

namespace sparsetest {

inline const std::string &RefScript()
{
   static const std::string path = std::string(NORVANE_TEST_DATA) + "/sparseRef.py";
   return path;
}

inline void WriteText(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   if (f != nullptr) {
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
   }
}

/* Writes the extent that json describes to path; true on success. */
inline bool Make(const std::string &json, const std::string &path)
{
   WriteText(path + ".json", json);
   int status = 0;
   testsupport::RunShell("python3 '" + RefScript() + "' make '" + path + ".json' '" + path + "'", &status);
   return status == 0;
}

/* The reference's JSON summary of path; its virtual sectors go to raw. */
inline std::string Read(const std::string &path, const std::string &raw, bool dunfs = false,
                        const std::string &query = "")
{
   int status = 0;
   std::string cmd = "python3 '" + RefScript() + "' read '" + path + "' '" + raw + "'" +
                     (dunfs ? " dunfs" : " -");
   if (!query.empty()) {
      cmd += " | python3 -c 'import json,sys; d=json.load(sys.stdin); print(" + query + ")'";
   }
   std::string out = testsupport::RunShell(cmd, &status);
   while (!out.empty() && out.back() == '\n') {
      out.pop_back();
   }
   return status == 0 ? out : "ERROR " + out;
}

/* The reference writer's grain bytes: per sector s of grain g of seed f,
 * le32(f) le32(g) le64(s) repeated. */
inline std::string RefGrain(uint32_t seed, uint32_t grain, uint32_t sectors)
{
   std::string out;
   for (uint64_t sct = 0; sct < sectors; sct++) {
      char stamp[16];
      memcpy(stamp, &seed, 4);
      memcpy(stamp + 4, &grain, 4);
      memcpy(stamp + 8, &sct, 8);
      for (int i = 0; i < 32; i++) {
         out.append(stamp, sizeof stamp);
      }
   }
   return out;
}

} // namespace sparsetest

#endif
