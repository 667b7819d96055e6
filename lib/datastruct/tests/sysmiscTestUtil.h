// Helpers shared by the tests of the I/O vectors, bit sets, key/value
// database, interning, vectored file I/O and signals.
#ifndef MISC_TESTS_SYSMISCTESTUTIL_H
#define MISC_TESTS_SYSMISCTESTUTIL_H

#include <string>

#include "log/tests/logCapture.h"

namespace sysmisctest {

// Lines of the capture that contain needle.
inline int CountLines(const logtest::Capture &capture, const std::string &needle)
{
   int n = 0;
   for (const logtest::Line &line : capture.lines) {
      if (line.text.find(needle) != std::string::npos) {
         n++;
      }
   }
   return n;
}

// A capture attached for the scope of a test, starting empty.
struct AttachedCapture : logtest::Capture {
   AttachedCapture() : logtest::Capture("sysmisc")
   {
      Log_AddOutput(&base);
      Log("sysmisc capture attached\n");  // drains what waited in the ring
      lines.clear();
   }
   int Count(const std::string &needle) const { return CountLines(*this, needle); }
};

}  // namespace sysmisctest

#endif
