/*
 * Scope guards for code that holds C resources (C++ only, internal to the
 * libraries): the resource is released on every path out of the scope, so
 * an early return cannot leak it.  Release() hands a resource back to the
 * caller's care; Dismiss() keeps a guard from running.
 */
#ifndef MISC_SCOPEGUARD_H
#define MISC_SCOPEGUARD_H

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace norvane {

/* Runs a function when the scope ends, unless dismissed. */
template <typename F>
class ScopeExit {
public:
   explicit ScopeExit(F f) : f_(std::move(f)) {}
   ScopeExit(const ScopeExit &) = delete;
   ScopeExit &operator=(const ScopeExit &) = delete;
   ~ScopeExit()
   {
      if (armed_) {
         f_();
      }
   }
   void Dismiss() { armed_ = false; }

private:
   F f_;
   bool armed_ = true;
};

/* Memory from malloc, freed with free. */
struct FreeDeleter {
   void operator()(void *p) const { free(p); }
};
template <typename T>
using FreePtr = std::unique_ptr<T, FreeDeleter>;

/* A file descriptor, closed unless it is -1. */
class FdGuard {
public:
   explicit FdGuard(int fd = -1) : fd_(fd) {}
   FdGuard(const FdGuard &) = delete;
   FdGuard &operator=(const FdGuard &) = delete;
   ~FdGuard() { Close(); }
   int Get() const { return fd_; }
   int *Out() { return &fd_; }
   void Close()
   {
      if (fd_ >= 0) {
         close(fd_);
         fd_ = -1;
      }
   }
   int Release() { return std::exchange(fd_, -1); }

private:
   int fd_;
};

/*
 * An object kept by value, made invalid at first and released through a
 * function of its address when valid, e.g. a FileIODescriptor (FileIOGuard
 * in file/fileInt.h).
 */
template <typename T, auto InvalidateFn, auto IsValidFn, auto ReleaseFn>
class HeldObject {
public:
   HeldObject() { InvalidateFn(&value_); }
   HeldObject(const HeldObject &) = delete;
   HeldObject &operator=(const HeldObject &) = delete;
   ~HeldObject() { Close(); }
   T *Get() { return &value_; }
   void Close()
   {
      if (IsValidFn(&value_)) {
         ReleaseFn(&value_);
      }
   }

private:
   T value_{};
};

} // namespace norvane

#endif
