/*
 * Test helpers of the file copy: a transport that hands each packet to the
 * SHAREFS stand-in and delivers its reply after the send has returned, with
 * hooks that change replies or fail the transport, and a record of every
 * packet and the completion.
 */
#ifndef HGFILECOPY_TESTS_HGFCTESTUTIL_H
#define HGFILECOPY_TESTS_HGFCTESTUTIL_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hgFileCopy/hgFileCopy.h"
#include "sharefs-standin/sharefsStandin.h"

namespace hgfctest {

/* The op of a request packet in either framing. */
inline uint32_t OpOf(const std::vector<uint8_t> &p)
{
   if (p.size() >= SHAREFS_HEADER_SIZE && Sharefs_Get32(p.data() + 4) == SHAREFS_MARKER) {
      return Sharefs_Get32(p.data() + 20);
   }
   return p.size() >= 8 ? Sharefs_Get32(p.data() + 4) : UINT32_MAX;
}

class Pump {
public:
   explicit Pump(SharefsStandin *server) : server_(server) {}

   /* Delivers replies until the copy sends nothing more. */
   void Run()
   {
      while (pending_) {
         Pending p = std::move(*pending_);
         pending_.reset();
         uint32_t op = OpOf(p.packet);
         if (getenv("HGFC_TRACE") != nullptr) {
            fprintf(stderr, "op %u (%zu bytes)\n", op, p.packet.size());
         }
         if (failOp && *failOp == op && ++failSeen == failOccurrence) {
            p.fn(failStatus, p.session, nullptr, 0);
            continue;
         }
         const uint8_t *reply = nullptr;
         size_t length = 0;
         if (overlapped && ahead_ && p.packet == ahead_->packet &&
             SharefsStandin_TakeAhead(server_, p.packet.data(), p.packet.size(),
                                      &ahead_->stamp)) {
            reply = ahead_->reply.data();
            length = ahead_->reply.size();
            aheadTaken++;
         } else if (overlapped) {
            SharefsStandin_HandleDeferred(server_, p.packet.data(), p.packet.size(), &reply,
                                          &length);
         } else {
            SharefsStandin_Handle(server_, p.packet.data(), p.packet.size(), &reply, &length);
         }
         std::vector<uint8_t> r(reply, reply + length);
         ahead_.reset();
         if (tamper) {
            tamper(op, &r);
         }
         const uint8_t *out = r.data();
         Rest rest;
         HGFileCopyRest *late = nullptr;
         if (roomEvery > 0 && ++replies_ % roomEvery == 0) {
            uint8_t *room = HGFileCopy_GetReplyBuffer(p.session, r.size() + 1);
            size_t head = deferHead > 0 && r.size() > deferHead ? deferHead : r.size();
            memcpy(room, r.data(), head);
            if (head < r.size()) {
               rest.bytes.assign(r.begin() + (long)head, r.end());
               rest.to = room + head;
               late = HGFileCopy_DeferReplyFill(p.session, head, Rest::Fill, &rest);
               if (late != nullptr) {
                  deferred++;
               } else {
                  Rest::Fill(&rest);
               }
            }
            out = room;
         }
         p.fn(0, p.session, out, r.size());
         HGFileCopy_FinishReplyFill(late);
         if (roomEvery > 0 && pending_) {
            /* The next reply is decoded into the room while the last one
             * may still be written. */
            size_t size = r.size() + 1;
            memset(HGFileCopy_GetReplyBuffer(pending_->session, size), 0xEE, size);
         }
         if (overlapped) {
            SharefsStandin_Flush(server_);
            ReadNextAhead(p.packet, r);
         }
      }
   }

   /* The VM process's road: a write is made after its answer has gone, and
    * the read after a whole chunk is answered before it is asked. */
   bool overlapped = false;
   size_t aheadTaken = 0;
   /* Every roomEvery-th reply is handed over in the copy's reply room, as
    * tolvik decodes it (0: none). */
   size_t roomEvery = 0;
   /* Of those, the bytes past the first deferHead are put in the room
    * only after the copy has had the reply, as tolvik decodes them (0: all
    * before); deferred counts the replies the copy took so. */
   size_t deferHead = 0;
   size_t deferred = 0;
   /* Called when a read has been answered ahead. */
   std::function<void()> afterAhead;

   static void Send(const uint8_t *packet, size_t length, void *clientData,
                    HGFileCopyReplyFunc fn, HGFileCopySession *session, uint32_t timeout)
   {
      Pump *self = (Pump *)clientData;
      EXPECT_FALSE(self->pending_.has_value()) << "two requests outstanding";
      EXPECT_EQ(timeout, SHAREFS_TIMEOUT);
      self->packets.emplace_back(packet, packet + length);
      self->ops.push_back(OpOf(self->packets.back()));
      self->pending_ = Pending{fn, session, self->packets.back()};
   }

   static bool Done(bool success, uint32_t status, void *sendClientData, void *clientData)
   {
      Pump *self = (Pump *)clientData;
      EXPECT_EQ(sendClientData, clientData);
      self->doneCalls++;
      self->success = success;
      self->status = status;
      return self->doneResult;
   }

   /* The number of requests of op the copy sent. */
   size_t Count(uint32_t op) const
   {
      size_t n = 0;
      for (uint32_t o : ops) {
         n += o == op;
      }
      return n;
   }

   std::vector<std::vector<uint8_t>> packets;
   std::vector<uint32_t> ops;
   int doneCalls = 0;
   bool success = false;
   uint32_t status = 0xFFFFFFFF;
   bool doneResult = true;
   std::optional<uint32_t> failOp;
   uint32_t failStatus = SHAREFS_TRANSPORT_ERROR;
   size_t failOccurrence = 1;   /* which request of failOp fails */
   size_t failSeen = 0;
   void *user = nullptr;   /* for the test's own callbacks */
   std::function<void(uint32_t op, std::vector<uint8_t> *reply)> tamper;

private:
   /* A reply's late bytes, put in place when the copy asks. */
   struct Rest {
      std::vector<uint8_t> bytes;
      uint8_t *to = nullptr;

      static void Fill(void *data)
      {
         auto *rest = static_cast<Rest *>(data);
         memcpy(rest->to, rest->bytes.data(), rest->bytes.size());
      }
   };
   size_t replies_ = 0;

   void ReadNextAhead(const std::vector<uint8_t> &packet, const std::vector<uint8_t> &reply)
   {
      Ahead a;
      a.packet.resize(packet.size());
      if (!SharefsStandin_NextRead(packet.data(), packet.size(), reply.data(), reply.size(),
                                   a.packet.data())) {
         return;
      }
      const uint8_t *bytes = nullptr;
      size_t length = 0;
      if (SharefsStandin_ReadAhead(server_, a.packet.data(), a.packet.size(), &bytes, &length,
                                   &a.stamp)) {
         a.reply.assign(bytes, bytes + length);
         ahead_ = std::move(a);
         if (afterAhead) {
            afterAhead();
         }
      }
   }

   struct Ahead {
      std::vector<uint8_t> packet;
      std::vector<uint8_t> reply;
      SharefsStandinStamp stamp;
   };
   std::optional<Ahead> ahead_;
   struct Pending {
      HGFileCopyReplyFunc fn;
      HGFileCopySession *session;
      std::vector<uint8_t> packet;
   };
   SharefsStandin *server_;
   std::optional<Pending> pending_;
};

} // namespace hgfctest

#endif
