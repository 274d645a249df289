#pragma once

#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "common/error.h"

// Starting threads without ending the process when the system refuses one.
// On the 32-bit appliance a thread can fail to start (no address space left
// for its stack, the process's thread limit); std::jthread then throws
// std::system_error, or std::bad_alloc when not even the thread's state (its
// stop state, the copies of the function and its arguments) can be made.
// Nothing may let either escape. Callers log the error and try again later.
namespace common {

// Starts `f(args...)` on a new std::jthread (so `f` may take a stop token
// first). A thread that cannot be created gives an empty jthread and the
// system's text, such as "Resource temporarily unavailable", or "Cannot
// allocate memory" when its state could not be made. Any other exception
// from making that state (a copy of an argument that throws) is a thread
// that did not start too, with the exception's text.
template <class F, class... Args>
std::pair<std::jthread, Error> StartThread(F&& f, Args&&... args) {
  try {
    return {std::jthread(std::forward<F>(f), std::forward<Args>(args)...), Error()};
  } catch (const std::system_error& e) {
    return {std::jthread(), Error(e.code().message())};
  } catch (const std::bad_alloc&) {
    return {std::jthread(), Error(std::make_error_code(std::errc::not_enough_memory).message())};
  } catch (const std::exception& e) {
    return {std::jthread(), Error(e.what())};
  }
}

// Sets the stack size of every thread that the process starts from now on
// (std::thread and the libraries' own pthreads alike): the process-wide
// default of pthread_create. Call it once, first thing at start-up.
Error SetDefaultThreadStackSize(std::size_t bytes);

namespace detail {
// Held while the process default is read or changed, so that a thread
// started with a larger stack puts back the default it found and not one
// that another thread set meanwhile.
std::mutex& stackSizeMutex();
Error setDefaultThreadStackSizeLocked(std::size_t bytes);
std::size_t defaultThreadStackSizeLocked();
}  // namespace detail

// StartThread for a thread whose work needs `extraBytes` of stack beyond the
// process default, which every other thread keeps. std::jthread cannot be
// given a stack size, so the default is raised for the moment of the start
// and put back: a thread that something else starts in that moment gets the
// larger stack too, never a smaller one. A default that no thread can get
// stays one (the sum saturates). The same errors as StartThread; one more
// when the system refuses the larger size, and then nothing is started.
template <class F, class... Args>
std::pair<std::jthread, Error> StartThreadWithExtraStack(std::size_t extraBytes, F&& f, Args&&... args) {
  std::lock_guard lock(detail::stackSizeMutex());
  const std::size_t base = detail::defaultThreadStackSizeLocked();
  if (base == 0) {
    return {std::jthread(), Error("the thread stack size cannot be read")};
  }
  const std::size_t wanted = base > std::numeric_limits<std::size_t>::max() - extraBytes ? base : base + extraBytes;
  if (Error err = detail::setDefaultThreadStackSizeLocked(wanted)) {
    return {std::jthread(), err};
  }
  auto started = StartThread(std::forward<F>(f), std::forward<Args>(args)...);
  (void)detail::setDefaultThreadStackSizeLocked(base);  // it was in force a moment ago
  return started;
}

// The stack size that threads started now get.
std::size_t DefaultThreadStackSize();

}  // namespace common
