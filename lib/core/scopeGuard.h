/*
 * Scope guards for code that holds C resources (C++ only, internal to the
 * libraries): the resource is released on every path out of the scope, so
 * an early return cannot leak it.  Release() hands a resource back to the
 * caller's care; Dismiss() keeps a guard from running.
 *
 * Owned<T, Fn> holds a pointer released by the C function Fn; each library
 * names the holders of its own handles in its public header (a Dictionary in
 * dictionary/dictionary.h, a DiskHandle in disklib/diskLib.h, ...).
 * HeldHandle holds a handle kept by value, such as an object handle.
 * ErrnoKeeper keeps errno across a cleanup that may change it.
 */
#ifndef MISC_SCOPEGUARD_H
#define MISC_SCOPEGUARD_H

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <type_traits>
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

/*
 * Puts errno back, when the scope ends, to what it was when the keeper was
 * made, or when Update() last took it: a cleanup after a failure keeps the
 * failure's errno for the caller.
 */
class ErrnoKeeper {
public:
   ErrnoKeeper() : saved_(errno) {}
   ErrnoKeeper(const ErrnoKeeper &) = delete;
   ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;
   ~ErrnoKeeper() { errno = saved_; }
   void Update() { saved_ = errno; }

private:
   int saved_;
};

/* Memory from malloc, freed with free. */
struct FreeDeleter {
   void operator()(void *p) const { free(p); }
};
template <typename T>
using FreePtr = std::unique_ptr<T, FreeDeleter>;

/*
 * A deleter that gives a pointer to the function that releases it; a
 * function that takes the pointer's address (and clears it) is given the
 * address.  The result of the release is dropped here: where it matters,
 * release through Owned::Close().
 */
template <auto ReleaseFn>
struct ReleaseWith {
   template <typename T>
   static auto Call(T *p)
   {
      if constexpr (std::is_invocable_v<decltype(ReleaseFn), T *>) {
         return ReleaseFn(p);
      } else {
         return ReleaseFn(&p);
      }
   }
   template <typename T>
   void operator()(T *p) const
   {
      (void)Call(p);
   }
};

/*
 * A pointer released by ReleaseFn when its holder ends (nothing is done for
 * NULL).  Close() releases at once and returns what the release returns, for
 * a close whose error the caller reports.
 */
template <typename T, auto ReleaseFn>
class Owned : public std::unique_ptr<T, ReleaseWith<ReleaseFn>> {
public:
   using std::unique_ptr<T, ReleaseWith<ReleaseFn>>::unique_ptr;
   auto Close() { return ReleaseWith<ReleaseFn>::Call(this->release()); }
};

/*
 * The T ** out-parameter of a create or open function, filled into a holder:
 * the holder takes what the function left there when the statement ends.
 *    DiskLibError err = DiskLib_Open(path, flags, ring, Out(disk));
 * What the holder had before is released then.
 */
template <typename Holder>
class OutParam {
public:
   using Pointer = typename Holder::pointer;
   explicit OutParam(Holder &holder) : holder_(holder) {}
   OutParam(const OutParam &) = delete;
   OutParam &operator=(const OutParam &) = delete;
   ~OutParam() { holder_.reset(value_); }
   operator Pointer *() { return &value_; }

private:
   Holder &holder_;
   Pointer value_ = nullptr;
};

template <typename Holder>
OutParam<Holder> Out(Holder &holder)
{
   return OutParam<Holder>(holder);
}

/*
 * A handle kept by value, Invalid when there is none, closed through its
 * address by CloseFn (an object handle).  Close() returns the close's result.
 */
template <typename T, T Invalid, auto CloseFn>
class HeldHandle {
public:
   explicit HeldHandle(T handle = Invalid) : handle_(handle) {}
   HeldHandle(const HeldHandle &) = delete;
   HeldHandle &operator=(const HeldHandle &) = delete;
   ~HeldHandle()
   {
      if (handle_ != Invalid) {
         (void)Close();
      }
   }
   T Get() const { return handle_; }
   /* For an open function that writes the handle; the holder must be empty. */
   T *Out() { return &handle_; }
   T Release() { return std::exchange(handle_, Invalid); }
   auto Close()
   {
      T handle = Release();
      return CloseFn(&handle);
   }

private:
   T handle_;
};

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
