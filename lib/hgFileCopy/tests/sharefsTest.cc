/*
 * SHAREFS packets: headers, reply validation, session requests and the
 * conversions, with hand-written bytes.
 */
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "hgFileCopy/sharefs.h"

namespace {

std::vector<uint8_t> SessionReply(uint32_t op, uint32_t status, uint64_t session,
                                  const std::vector<uint8_t> &payload, uint32_t flags = 2)
{
   std::vector<uint8_t> r(52 + payload.size(), 0);
   r[0] = 1;
   r[4] = 0xFF;
   Sharefs_Put32(&r[8], (uint32_t)r.size());
   Sharefs_Put32(&r[12], 52);
   Sharefs_Put32(&r[16], SHAREFS_REQUEST_ID);
   Sharefs_Put32(&r[20], op);
   Sharefs_Put32(&r[24], status);
   Sharefs_Put32(&r[28], flags);
   Sharefs_Put64(&r[36], session);
   std::copy(payload.begin(), payload.end(), r.begin() + 52);
   return r;
}

TEST(SharefsTest, SessionRequestsHaveTheirSizesAndBytes)
{
   uint8_t packet[128];
   memset(packet, 0xAA, sizeof packet);
   size_t size = 0;
   Sharefs_CreateSessionRequest(1, SHAREFS_REQUEST_ID, 63488, packet, &size);
   ASSERT_EQ(size, 76u);
   const uint8_t header[52] = {1, 0, 0, 0, 0xFF, 0, 0, 0, 76, 0, 0, 0, 52, 0, 0, 0,
                               0, 0, 0, 0x80, 41, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
   EXPECT_EQ(memcmp(packet, header, 52), 0);
   EXPECT_EQ(Sharefs_Get32(packet + 56), 63488u);
   for (size_t i = 52; i < 76; i++) {
      if (i < 56 || i >= 60) {
         EXPECT_EQ(packet[i], 0) << i;
      }
   }
   Sharefs_CreateSessionRequest(1, SHAREFS_REQUEST_ID, 0, packet, &size);
   EXPECT_EQ(Sharefs_Get32(packet + 56), HGFileCopyGetMaxPacketSize());

   Sharefs_DestroySessionRequest(3, 0x0102030405060708ull, SHAREFS_REQUEST_ID, packet, &size);
   ASSERT_EQ(size, 60u);
   EXPECT_EQ(packet[0], 3);
   EXPECT_EQ(Sharefs_Get32(packet + 20), 42u);
   EXPECT_EQ(Sharefs_Get64(packet + 36), 0x0102030405060708ull);
   EXPECT_EQ(Sharefs_Get64(packet + 52), 0u);
}

TEST(SharefsTest, UnpackHeaderRefusesMalformedPackets)
{
   std::vector<uint8_t> ok = SessionReply(25, 0, 9, {1, 2, 3});
   uint8_t version;
   uint64_t session;
   uint32_t rid, op, status, flags, info;
   const uint8_t *payload;
   size_t n;
   ASSERT_EQ(SharefsUnpackHeader(ok.data(), ok.size(), &version, &session, &rid, &op, &status,
                                 &flags, &info, &payload, &n), 0u);
   EXPECT_EQ(n, 3u);
   EXPECT_EQ(payload, ok.data() + 52);
   EXPECT_EQ(op, 25u);
   EXPECT_EQ(session, 9u);

   struct Case {
      const char *what;
      std::function<void(std::vector<uint8_t> *)> change;
   } cases[] = {
      {"51 bytes", [](std::vector<uint8_t> *r) { r->resize(51); }},
      {"byte 5 set", [](std::vector<uint8_t> *r) { (*r)[5] = 1; }},
      {"byte 7 set", [](std::vector<uint8_t> *r) { (*r)[7] = 1; }},
      {"size beyond length", [](std::vector<uint8_t> *r) { Sharefs_Put32(&(*r)[8], 56); }},
      {"size below header", [](std::vector<uint8_t> *r) { Sharefs_Put32(&(*r)[8], 51); }},
   };
   for (const Case &c : cases) {
      std::vector<uint8_t> r = ok;
      c.change(&r);
      EXPECT_EQ(SharefsUnpackHeader(r.data(), r.size(), &version, &session, &rid, &op, &status,
                                    &flags, &info, &payload, &n), 7u) << c.what;
   }
   std::vector<uint8_t> empty = SessionReply(3, 0, 9, {});
   ASSERT_EQ(SharefsUnpackHeader(empty.data(), empty.size(), &version, &session, &rid, &op,
                                 &status, &flags, &info, &payload, &n), 0u);
   EXPECT_EQ(payload, nullptr);
   EXPECT_EQ(n, 0u);
}

TEST(SharefsTest, ValidateReplyTable)
{
   std::vector<uint8_t> body12(12, 0);
   std::vector<uint8_t> legacy12 = {0, 0, 0, 0x80, 0, 0, 0, 0, 5, 0, 0, 0};
   struct Case {
      const char *what;
      bool session;
      std::vector<uint8_t> reply;
      uint32_t op;
      uint32_t result;
      uint32_t status;
      size_t payload;
   } cases[] = {
      {"none", true, {}, 25, 10, 0, 0},
      {"seven bytes", false, {0, 0, 0, 0x80, 0, 0, 0}, 3, 10, 0, 0},
      {"session ok", true, SessionReply(25, 0, 7, body12), 25, 0, 0, 12},
      {"request flags", true, SessionReply(25, 0, 7, body12, 1), 25, 7, 0, 0},
      {"other op", true, SessionReply(26, 0, 7, body12), 25, 7, 0, 0},
      {"other session", true, SessionReply(25, 0, 8, body12), 25, 17, 0, 0},
      {"other session, status 2", true, SessionReply(25, 2, 8, {}), 25, 0, 2, 0},
      {"create session any id", true, SessionReply(41, 0, 99, std::vector<uint8_t>(36)), 41, 0,
       0, 36},
      {"session under minimum", true, SessionReply(25, 0, 7, {1, 2}), 25, 7, 0, 0},
      {"legacy whole reply", false, legacy12, 1, 0, 0, 12},
      {"legacy op 25 of 8 bytes", false, {0, 0, 0, 0x80, 0, 0, 0, 0}, 25, 7, 0, 0},
      {"legacy status", false, {0, 0, 0, 0x80, 1, 0, 0, 0}, 15, 0, 1, 0},
      {"legacy other id", false, {1, 0, 0, 0x80, 0, 0, 0, 0}, 3, 7, 0, 0},
      {"legacy op 42", false, {0, 0, 0, 0x80, 0, 0, 0, 0}, 42, 7, 0, 0},
   };
   for (const Case &c : cases) {
      uint32_t status = 99;
      const uint8_t *payload = nullptr;
      size_t n = 99;
      uint32_t r = SharefsValidateReply(c.session, c.reply.empty() ? nullptr : c.reply.data(),
                                        c.reply.size(), c.op, SHAREFS_REQUEST_ID, 7, &status,
                                        &payload, &n);
      EXPECT_EQ(r, c.result) << c.what;
      if (r == 0) {
         EXPECT_EQ(status, c.status) << c.what;
         EXPECT_EQ(n, c.payload) << c.what;
      }
   }
}

TEST(SharefsTest, AttributesPackAndVersionOneReadsAsMaskBF)
{
   SharefsAttr a{};
   a.mask = 0x3FFF;
   a.type = 2;
   a.size = 0x1122334455667788ull;
   a.writeTime = 42;
   a.ownerPerms = 7;
   a.otherPerms = 5;
   a.userId = 1000;
   a.groupId = 100;
   uint8_t wire[104];
   SharefsAttr_Pack(&a, wire);
   EXPECT_EQ(Sharefs_Get64(wire), 0x3FFFull);
   EXPECT_EQ(Sharefs_Get32(wire + 8), 2u);
   EXPECT_EQ(Sharefs_Get64(wire + 12), a.size);
   EXPECT_EQ(Sharefs_Get64(wire + 36), 42u);
   EXPECT_EQ(wire[53], 7);
   EXPECT_EQ(wire[55], 5);
   EXPECT_EQ(Sharefs_Get32(wire + 72), 1000u);
   EXPECT_EQ(Sharefs_Get32(wire + 76), 100u);
   SharefsAttr back;
   SharefsAttr_Unpack(wire, &back);
   uint8_t again[104];
   SharefsAttr_Pack(&back, again);
   EXPECT_EQ(memcmp(wire, again, sizeof wire), 0);

   uint8_t v1[45] = {};
   Sharefs_Put32(v1, 1);
   Sharefs_Put64(v1 + 4, 77);
   Sharefs_Put64(v1 + 28, 1234);
   v1[44] = 6;
   SharefsAttr_UnpackV1(v1, &back);
   EXPECT_EQ(back.mask, 0xBFull);
   EXPECT_EQ(back.type, 1u);
   EXPECT_EQ(back.size, 77u);
   EXPECT_EQ(back.writeTime, 1234u);
   EXPECT_EQ(back.ownerPerms, 6);
}

TEST(SharefsTest, ErrnoAndTimeConversions)
{
   const std::pair<int, uint32_t> table[] = {
      {0, 0}, {EPERM, 3}, {ENOENT, 1}, {EBADF, 2}, {EACCES, 8}, {EEXIST, 4}, {EXDEV, 16},
      {ENOTDIR, 5}, {EISDIR, 4}, {EINVAL, 9}, {ENOSPC, 12}, {ENAMETOOLONG, 14},
      {ENOTEMPTY, 6}, {EPROTO, 7}, {EOPNOTSUPP, 13}, {102, 17}, {111, 18},
      {0x7FFFFFFE, 15}, {-1, 10}, {EIO, 10},
   };
   for (const auto &[err, status] : table) {
      EXPECT_EQ(SharefsErrnoToStatus(err), status) << err;
   }
   struct timespec ts;
   EXPECT_EQ(Sharefs_NtTimeToTimespec(&ts, 116444736000000000ull), 0);
   EXPECT_EQ(ts.tv_sec, 0);
   EXPECT_EQ(ts.tv_nsec, 0);
   EXPECT_EQ(Sharefs_NtTimeToTimespec(&ts, 116444736000000000ull - 1), -1);
   EXPECT_EQ(Sharefs_TimeToNtTime(1, 250), 116444736010000002ull);
   EXPECT_EQ(Sharefs_NtTimeToSeconds(116444736010000002ull), 1);
}

TEST(SharefsTest, DataSizeFollowsPacketSize)
{
   EXPECT_EQ(HGFileCopyGetMaxPacketSize(), 522240u);
   EXPECT_EQ(HGFileCopyGetMaxDataSize(63488), 61440u);
   EXPECT_EQ(HGFileCopyGetMaxDataSize(522240), 520192u);
   EXPECT_EQ(HGFileCopyGetMaxDataSize(4096), 2048u);
   EXPECT_EQ(HGFileCopyGetMaxDataSize(2048), 520192u);
   EXPECT_EQ(HGFileCopyGetMaxDataSize(0xFFFFFFFFu), 520192u);
}

} // namespace
