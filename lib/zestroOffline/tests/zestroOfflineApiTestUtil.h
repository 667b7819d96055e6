/*
 * Helpers of the entry-point and back-end tests, over those of the
 * offline-handle tests.
 */
#ifndef ZESTROOFFLINE_TESTS_ZESTROOFFLINEAPITESTUTIL_H
#define ZESTROOFFLINE_TESTS_ZESTROOFFLINEAPITESTUTIL_H

#include <string>

#include "zestroOffline/tests/offlineTestUtil.h"

namespace offlineapitest {

/* The rendered text without the line end that closes the last message. */
inline std::string Text(const offlinetest::Completion &done)
{
   std::string text = done.text;
   if (!text.empty() && text.back() == '\n') {
      text.pop_back();
   }
   return text;
}

}  // namespace offlineapitest

#endif
