/*
 * Keeps the default stack size that pthread_create gives new threads, read and set through
 * pthread_getattr_default_np and pthread_setattr_default_np. The Locked functions assume
 * stackSizeMutex is held. The public pair takes the lock for a single call, while
 * StartThreadWithExtraStack holds it across the read, the raise, the start and the restore.
 */
#include "common/thread.h"

#include <pthread.h>

namespace common {

namespace detail {

std::mutex& stackSizeMutex() {
  static std::mutex mutex;
  return mutex;
}

Error setDefaultThreadStackSizeLocked(std::size_t bytes) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return ErrnoError("pthread_attr_init", rc);
  int rc = ::pthread_attr_setstacksize(&attr, bytes);
  if (rc == 0) rc = ::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return ErrnoError("setting the thread stack size", rc);
  return Error();
}

std::size_t defaultThreadStackSizeLocked() {
  pthread_attr_t attr;
  std::size_t size = 0;
  // A failed read leaves size at 0, which callers take as unreadable.
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
  }
  return size;
}

}  // namespace detail

Error SetDefaultThreadStackSize(std::size_t bytes) {
  std::lock_guard lock(detail::stackSizeMutex());
  return detail::setDefaultThreadStackSizeLocked(bytes);
}

std::size_t DefaultThreadStackSize() {
  std::lock_guard lock(detail::stackSizeMutex());
  return detail::defaultThreadStackSizeLocked();
}

}  // namespace common
