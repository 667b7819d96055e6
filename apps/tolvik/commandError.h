/*
 * tolvik's error: one class over its kinds, each kind the standard
 * exception its callers have always caught, so that a handler written for
 * that exception still catches it.  Every failure of the front end is
 * thrown as one of them and printed by PrintCommandError (commandParser.h)
 * as one error line on standard error; the kind decides what follows it.
 *
 *   BadInput  std::invalid_argument  a word, value or file the user gave
 *                                    is wrong: the error line alone
 *   Usage     std::logic_error       the command line names nothing to
 *                                    run: the usage text follows
 *   Failure   std::runtime_error     the work failed: the cause follows
 *                                    when there is one
 *   Index     std::bad_variant_access  a value or a handler of another
 *                                    shape than its row says
 *
 * The cause is for a failure whose fixed text says nothing of why (the
 * disk creation's "Failed to create virtual disk"): the library's error
 * text and the file it concerns, on one more line after the error line.
 */
#ifndef TOLVIK_COMMANDERROR_H
#define TOLVIK_COMMANDERROR_H

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

enum class ErrorKind {
   BadInput,
   Usage,
   Failure,
   Index,
};

/* What every kind carries beside its standard base; a handler holding the
 * base reaches it by dynamic_cast. */
class ErrorDetail {
public:
   ErrorKind Kind() const { return kind_; }
   /* "" when the error has no cause line. */
   const std::string &Cause() const { return cause_; }

protected:
   ErrorDetail(ErrorKind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
   ErrorDetail(const ErrorDetail &) = default;
   virtual ~ErrorDetail() = default;

private:
   ErrorKind kind_;
   std::string cause_;
};

/* std::bad_variant_access with a text, as the other kinds' bases have. */
class WrongAlternative : public std::bad_variant_access {
public:
   explicit WrongAlternative(const std::string &text) : text_(text) {}
   const char *what() const noexcept override { return text_.what(); }

private:
   /* Holds the text so that copying the exception cannot throw. */
   std::runtime_error text_;
};

template <ErrorKind K>
struct ErrorBase;
template <>
struct ErrorBase<ErrorKind::BadInput> {
   using type = std::invalid_argument;
};
template <>
struct ErrorBase<ErrorKind::Usage> {
   using type = std::logic_error;
};
template <>
struct ErrorBase<ErrorKind::Failure> {
   using type = std::runtime_error;
};
template <>
struct ErrorBase<ErrorKind::Index> {
   using type = WrongAlternative;
};

template <ErrorKind K>
class TolvikError final : public ErrorBase<K>::type, public ErrorDetail {
public:
   explicit TolvikError(const std::string &text, std::string cause = "")
      : ErrorBase<K>::type(text), ErrorDetail(K, std::move(cause))
   {
   }
   /* A mismatch of shapes says no more than that. */
   TolvikError()
      requires(K == ErrorKind::Index)
      : TolvikError("Unexpected index")
   {
   }
};

namespace NRVManage {
/* What a handler raises when a value holds another alternative than it
 * reads, or when a table row's handler does not match its count. */
using UnexpectedIndex = TolvikError<ErrorKind::Index>;
} // namespace NRVManage

#endif
