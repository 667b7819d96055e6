/*
 * The wipe of a packed request before it is freed: no byte of a
 * credential survives; only a large guest packet's data may be left.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineInt.h"
#include "zestroOnline/zestroOnlineMethod.h"
#include "zestroOnline/zestroOnlineRPC.h"

namespace {

ZestroOnlineArg Blob(const std::string &bytes)
{
   ZestroOnlineArg a;
   a.blob = {bytes.data(), (uint64_t)bytes.size()};
   return a;
}

ZestroOnlineArg Number(int64_t v)
{
   ZestroOnlineArg a;
   a.i64 = v;
   return a;
}

TEST(WipeRequestTest, NothingButAPacketsDataIsLeft)
{
   std::string credential(300, '\0');
   for (size_t i = 0; i < credential.size(); i++) {
      credential[i] = (char)(0x80 | (i * 37 % 127));
   }
   std::string big(600 * 1024, 'd');
   std::string small(4000, 'd');
   std::string bigCredential(200 * 1024, '\x9c');
   struct Case {
      const char *method;
      std::vector<ZestroOnlineArg> args;
      std::string kept;   /* the bytes the wipe may leave, or "" for none */
   } cases[] = {
      {"SendPacket", {Blob(credential), Blob(big), Number(-1)}, big},
      {"SendPacket", {Blob(credential), Blob(big), Number(0x7fffffff)}, big},
      {"SendPacket", {Blob(credential), Blob(small), Number(30)}, ""},
      {"SendPacket", {Blob(bigCredential), Blob(big), Number(5)}, big},
      {"AcquireCredentials", {Blob(bigCredential), Number(INT64_MIN)}, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.method);
      const ZestroOnlineMethod *method =
         ZestroOnlineLookupMethod(ZestroOnlineLookupObject("GuestOps"), c.method);
      ASSERT_NE(method, nullptr);
      size_t length = 0;
      uint8_t *bytes = ZestroOnlinePackRequest(method, c.args.data(), &length);
      ASSERT_NE(bytes, nullptr);
      size_t at = c.kept.empty() ? length : std::string((char *)bytes, length).find(c.kept);
      ASSERT_NE(at, std::string::npos);
      ZestroOnlineWipeRequest(method, c.args.data(), bytes, length);
      for (size_t i = 0; i < length; i++) {
         if (i < at || i >= at + c.kept.size()) {
            ASSERT_EQ(bytes[i], 0) << "byte " << i << " of " << length;
         }
      }
      if (!c.kept.empty()) {
         /* Spared, but for the few bytes at its ends a wipe of the numbers
          * around it may take. */
         EXPECT_EQ(memcmp(bytes + at + 32, c.kept.data() + 32, c.kept.size() - 64), 0);
      }
      free(bytes);
   }
}

/* A request packed straight into its frame is the packed request, and the
 * span its frame's wipe spares is exactly what the wipe of the packed
 * request leaves. */
TEST(WipeRequestTest, ARequestPackedInPlaceIsThePackedOneAndSparesWhatTheWipeLeaves)
{
   std::string credential(300, '\x9c');
   std::string big(600 * 1024, 'd');
   std::string small(4000, 'd');
   struct Case {
      const char *method;
      std::vector<ZestroOnlineArg> args;
      bool spared;
   } cases[] = {
      {"SendPacket", {Blob(credential), Blob(big), Number(-1)}, true},
      {"SendPacket", {Blob(credential), Blob(small), Number(30)}, false},
      {"AcquireCredentials", {Blob(credential), Number(INT64_MIN)}, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.method);
      const ZestroOnlineMethod *method =
         ZestroOnlineLookupMethod(ZestroOnlineLookupObject("GuestOps"), c.method);
      ASSERT_NE(method, nullptr);
      size_t length = 0;
      uint8_t *bytes = ZestroOnlinePackRequest(method, c.args.data(), &length);
      ASSERT_NE(bytes, nullptr);
      ASSERT_EQ(ZestroOnlineRequestSize(method, c.args.data()), length);
      std::vector<uint8_t> inPlace(length, 0xEE);
      ZestroOnlinePackRequestAt(method, c.args.data(), inPlace.data(), length);
      EXPECT_EQ(memcmp(inPlace.data(), bytes, length), 0);
      size_t from = 0, to = 0;
      ZestroOnlineSparedRange(method, c.args.data(), length, &from, &to);
      EXPECT_EQ(from < to, c.spared);
      ZestroOnlineWipeRequest(method, c.args.data(), bytes, length);
      for (size_t i = 0; i < length; i++) {
         bool kept = i >= from && i < to;
         ASSERT_EQ(bytes[i], kept ? inPlace[i] : 0) << "byte " << i << " of " << length;
      }
      free(bytes);
   }
}

/* A request packed for a send from where its data lies: its pieces in order
 * are the packed request, the data referenced (never copied), every other
 * byte in the caller's buffer. */
TEST(WipeRequestTest, ARequestPackedInPiecesIsThePackedOneWithItsDataWhereItLies)
{
   std::string credential(300, '\x9c');
   std::string big(600 * 1024, 'd');
   for (size_t i = 0; i < big.size(); i++) {
      big[i] = (char)(i * 2654435761u >> 13);
   }
   struct Case {
      const char *method;
      std::vector<ZestroOnlineArg> args;
      int room;      // pieces the caller has room for
      bool packed;
   } cases[] = {
      {"SendPacket", {Blob(credential), Blob(big), Number(-1)}, 8, true},
      {"SendPacket", {Blob(""), Blob(big), Number(0)}, 8, true},
      {"SendPacket", {Blob(credential), Blob(big), Number(30)}, 1, false},
   };
   for (const Case &c : cases) {
      const ZestroOnlineMethod *method =
         ZestroOnlineLookupMethod(ZestroOnlineLookupObject("GuestOps"), c.method);
      ASSERT_NE(method, nullptr);
      size_t length = 0;
      uint8_t *bytes = ZestroOnlinePackRequest(method, c.args.data(), &length);
      ASSERT_NE(bytes, nullptr);
      const auto *blob = (const uint8_t *)c.args[1].blob.data;
      size_t blobLength = (size_t)c.args[1].blob.length;
      std::vector<uint8_t> small(length - blobLength, 0xEE);
      std::vector<struct iovec> pieces((size_t)c.room);
      int count = c.room;
      ASSERT_EQ(ZestroOnlinePackRequestGathered(method, c.args.data(), length, blob, blobLength,
                                                small.data(), pieces.data(), &count),
                c.packed)
         << c.room;
      if (c.packed) {
         std::string joined;
         int referenced = 0;
         for (int i = 0; i < count; i++) {
            const auto *at = (const uint8_t *)pieces[(size_t)i].iov_base;
            size_t n = pieces[(size_t)i].iov_len;
            bool inSmall = at >= small.data() && at + n <= small.data() + small.size();
            referenced += at == blob && n == blobLength;
            EXPECT_TRUE(inSmall || at == blob) << "piece " << i;
            joined.append((const char *)at, n);
         }
         EXPECT_EQ(referenced, 1);
         ASSERT_EQ(joined.size(), length);
         EXPECT_EQ(memcmp(joined.data(), bytes, length), 0);
      } else {
         EXPECT_EQ(count, 0);
      }
      /* A request that packs to another length, or data that is not its own. */
      count = 8;
      EXPECT_FALSE(ZestroOnlinePackRequestGathered(method, c.args.data(), length + 1, blob,
                                                   blobLength, small.data(), pieces.data(),
                                                   &count));
      std::string other = big;
      EXPECT_FALSE(ZestroOnlinePackRequestGathered(method, c.args.data(), length,
                                                   (const uint8_t *)other.data(), blobLength,
                                                   small.data(), pieces.data(), &count));
      free(bytes);
   }
}

}  // namespace
