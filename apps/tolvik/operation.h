/*
 * tolvik's operation object: logs each prepared library call, prints the
 * progress lines of long operations (one per percentage reached), hands
 * success (and the few failures that a handler interprets itself) to an
 * optional result handler, and turns every other failure into
 * std::runtime_error with the rendered messages.
 *
 * Invariants: an operation is owned by a shared pointer (NewOp, or
 * NRVManage::Cnx::MakeOp); it is done only after ReportDone returned
 * normally; every NewCallbackData clears done, so a wait concerns the
 * latest call.
 */
#ifndef TOLVIK_OPERATION_H
#define TOLVIK_OPERATION_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zestroCpp/ZestroOp.h"

namespace NRVManage {

class Op;

using ResultHandler = std::function<void(Op *, const ZestroCpp::ZestroResult &)>;

class Op : public ZestroCpp::ZestroOp {
public:
   Op() = default;
   explicit Op(ResultHandler handler) : resultHandler(std::move(handler)) {}

   void Prepare(const std::string &function) override;
   void Reset() override;
   void ReportDone(const ZestroCpp::ZestroResult &result) override;
   void Progress(uint64_t current, uint64_t maximum) override;
   [[noreturn]] void InvalidState(int state) override;

   void SetResultHandler(ResultHandler handler);

   ResultHandler resultHandler;
   /* The percentage of the last progress line of this call (-1: none). */
   int64_t lastPercent = -1;
};

/* A new operation owned by the returned pointer. */
std::shared_ptr<Op> NewOp(ResultHandler handler = ResultHandler());

/* The percentage done; a maximum of 0 counts as 0 percent. */
uint64_t ProgressPercent(uint64_t current, uint64_t maximum);
/* The text of a progress line, newline included.  A maximum of 0 counts as
 * 0 percent. */
std::string ProgressLine(uint64_t current, uint64_t maximum);

/* TRUE for the message ids whose failures a result handler takes itself. */
bool IsHandledFailureId(const char *id);

} // namespace NRVManage

#endif
