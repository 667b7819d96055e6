// The text of a disk-library error whose sub-code came from outside: a
// crypto sub-code past the crypto library's codes reads as its unknown
// error, a filter sub-code past the filter codes as an invalid error, and
// the process goes on (a client's reply may carry any word).
#include <gtest/gtest.h>

#include <string>

#include "crypto/cryptoError.h"
#include "disklib/diskLib.h"

namespace {

TEST(DiskLibErrorText, CryptoSubCodesOutsideTheCodesReadAsUnknown)
{
   const std::string unknown = DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_CRYPTO, CRYPTO_ERROR_COUNT));
   EXPECT_NE(unknown.find("Unknown crypto error"), std::string::npos) << unknown;
   const struct {
      uint32_t sub;
      bool known;
   } cases[] = {{0, true}, {CRYPTO_ERROR_COUNT - 1, true}, {CRYPTO_ERROR_COUNT, false},
                {16, false}, {16643855, false}, {0xffffff, false}};
   for (const auto &c : cases) {
      std::string text = DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_CRYPTO, c.sub));
      EXPECT_EQ(text == unknown, !c.known) << c.sub << ": " << text;
   }
}

TEST(DiskLibErrorText, FilterSubCodesOutsideTheTableReadAsInvalid)
{
   const std::string invalid = DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_COUNT, 0));
   for (uint32_t sub : {35u, 36u, 1000u, 0xffffffu}) {  // as a reply carries them
      EXPECT_EQ(DiskLib_Err2String(DISKLIBERR_FILTLIB | (sub << 8)), invalid) << sub;
   }
   EXPECT_NE(DiskLib_Err2String(DISKLIBERR_FILTLIB | (0u << 8)), invalid);
}

}  // namespace
