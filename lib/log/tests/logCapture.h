// A log output for tests: keeps every line (record and text) it is given.
// Shared by the tests of the libraries that log.
#ifndef LOG_TESTS_LOGCAPTURE_H
#define LOG_TESTS_LOGCAPTURE_H

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace logtest {

struct Line {
   LogLineRecord record;
   std::string text;
};

// An output that keeps what it is given.
struct Capture {
   LogOutput base;
   std::vector<Line> lines;
   bool freed = false;
   bool panicked = false;
   int clobberErrno = 0;
   void (*onWrite)(Capture *) = nullptr;
   mutable std::mutex linesLock;

   Capture(const char *name, uint32_t kind = LOG_OUTPUT_KIND_3, int32_t level = LOG_INFO,
           bool whole = false)
   {
      memset(&base, 0, sizeof base);
      memset(base.version, 1, sizeof base.version);
      base.kind = kind;
      base.wholeMessage = whole;
      base.name = strdup(name);
      base.minLogLevel = level;
      base.minStderrLevel = LOG_LEVEL_NONE;
      base.write = Write;
      base.start = [](LogOutput *) { return true; };
      base.free = [](LogOutput *out) {
         Capture *c = reinterpret_cast<Capture *>(out);
         free(c->base.name);
         c->base.name = nullptr;
         c->freed = true;
      };
      base.panic = [](LogOutput *out) { reinterpret_cast<Capture *>(out)->panicked = true; };
   }

   static void Write(LogOutput *out, const LogLineRecord *record, size_t length,
                     const char *text)
   {
      Capture *c = reinterpret_cast<Capture *>(out);
      {
         std::lock_guard<std::mutex> guard(c->linesLock);
         c->lines.push_back({*record, std::string(text, length)});
      }
      if (c->clobberErrno != 0) {
         errno = c->clobberErrno;
      }
      if (c->onWrite != nullptr) {
         c->onWrite(c);
      }
   }

   /* For a test that reads while another thread may still be logging. */
   std::vector<Line> Lines()
   {
      std::lock_guard<std::mutex> guard(linesLock);
      return lines;
   }

   /* Also while another thread may still be logging. */
   std::vector<std::string> Texts() const
   {
      std::lock_guard<std::mutex> guard(linesLock);
      std::vector<std::string> texts;
      for (const Line &l : lines) {
         texts.push_back(l.text);
      }
      return texts;
   }

   Capture(const Capture &) = delete;
   Capture &operator=(const Capture &) = delete;
   // Detaches itself when still attached, so no dangling output is left.
   ~Capture()
   {
      Log_ReplaceOutput(&base, nullptr, false);
      free(base.name);
   }
};

}  // namespace logtest

#endif
