#pragma once
// Owners of C library handles: one way to hold a handle that must be freed, so no file writes
// its own deleter. Plain values; a handle belongs to one thread at a time.
#include <unistd.h>

#include <memory>
#include <utility>

namespace platform {

// Calls the library's own free function; empty handles never reach it.
template <auto Free>
struct c_free {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

// A handle freed by Free, e.g. c_ptr<CURL, curl_easy_cleanup>.
template <class T, auto Free>
using c_ptr = std::unique_ptr<T, c_free<Free>>;

// One counted reference of a GLib-style object (a GObject, GBytes, a WebKit boxed type). It
// adopts the reference it is given (a *_new() or a transfer-full result); `share` takes one of
// its own on an object that someone else holds. A copy takes another reference (Ref), a drop
// gives its own back (Unref). The platform names no GLib type; the shell picks the functions.
template <class T, auto Ref, auto Unref>
class ref_ptr {
 public:
  ref_ptr() = default;
  explicit ref_ptr(T* adopted) : p_(adopted) {}
  static ref_ptr share(T* p) {
    if (p) Ref(p);
    return ref_ptr(p);
  }
  ref_ptr(const ref_ptr& o) : p_(o.p_) {
    if (p_) Ref(p_);
  }
  ref_ptr(ref_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ref_ptr& operator=(ref_ptr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ref_ptr() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference over to a function that takes it (transfer full).
  T* release() { return std::exchange(p_, nullptr); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) Unref(p);
  }

 private:
  T* p_ = nullptr;
};

// A file descriptor closed when it goes out of scope; -1 when empty.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace platform
