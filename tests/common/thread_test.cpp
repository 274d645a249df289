/*
 * These tests cover StartThread, which starts a std::jthread and returns it paired with an Error
 * instead of throwing. A refused thread, or an argument that cannot be stored (bad_alloc or any
 * other exception), gives a non-joinable thread and an error text. They also check
 * SetDefaultThreadStackSize: threads started after it get that stack size.
 * StartThreadWithExtraStack gives one thread the default plus extra and then puts the default
 * back. KeepThreadStackSize guards each test that changes the default.
 */
#include "common/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/test_support.h"

namespace {

TEST(StartThread, RunsTheFunctionWithItsArguments) {
  std::atomic<int> seen{0};
  // The function takes the stop_token first, as with std::jthread, followed by the forwarded 42.
  auto [thread, err] = common::StartThread([&seen](std::stop_token, int value) { seen = value; }, 42);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(thread.joinable());
  thread.join();
  EXPECT_EQ(seen.load(), 42);
}

TEST(StartThread, ARefusedThreadIsAnErrorNotAnException) {
  // While refused lives, the test expects creating a thread to fail.
  testsupport::NoNewThreads refused;
  bool ran = false;
  auto [thread, err] = common::StartThread([&ran] { ran = true; });
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.Text().empty());
  EXPECT_FALSE(thread.joinable());
  EXPECT_FALSE(ran);
}

// An argument whose copy into the new thread's state throws, as the
// allocation of that state does when memory has run out.
// (A switch rather than an unconditional throw: GCC 12, seeing every path
// throw, warns falsely about the stop state that std::jthread makes first.)
std::atomic<bool> copiesFail{true};

// Copying and moving both throw, so the argument fails whichever way StartThread stores it.
template <class Failure>
struct ThrowsWhenMoved {
  ThrowsWhenMoved() = default;
  ThrowsWhenMoved(const ThrowsWhenMoved&) { fail(); }
  ThrowsWhenMoved(ThrowsWhenMoved&&) { fail(); }
  static void fail() {
    if (copiesFail.load()) throw Failure();
  }
};

// The text "copy failed" lets the test check that what() becomes the error text.
struct NamedFailure : std::runtime_error {
  NamedFailure() : std::runtime_error("copy failed") {}
};

// What StartThread gave: whether the thread runs, and the error's text; a
// text naming the exception when one escaped.
template <class Failure>
std::pair<bool, std::string> startFailing(bool* ran) {
  // The catch reports an escaped exception as a value, so the comparison fails instead of the test
  // aborting.
  try {
    auto [thread, err] = common::StartThread([ran](const ThrowsWhenMoved<Failure>&) { *ran = true; },
                                             ThrowsWhenMoved<Failure>());
    return {thread.joinable(), err.Text()};
  } catch (const std::exception& e) {
    return {false, std::string("escaped: ") + e.what()};
  }
}

TEST(StartThread, AStateThatCannotBeMadeIsAnErrorNotAnException) {
  bool ran = false;
  // bad_alloc is expected to give the text of ENOMEM.
  EXPECT_EQ(startFailing<std::bad_alloc>(&ran), std::pair(false, std::string("Cannot allocate memory")));
  EXPECT_EQ(startFailing<NamedFailure>(&ran), std::pair(false, std::string("copy failed")));
  // The function never ran in either case, since no thread was started.
  EXPECT_FALSE(ran);
}

TEST(DefaultThreadStackSize, AppliesToThreadsStartedAfterwards) {
  testsupport::KeepThreadStackSize kept;
  const std::size_t wanted = 256 * 1024;
  // An Error that is false means success; 256 KiB is 262144 bytes.
  ASSERT_FALSE(common::SetDefaultThreadStackSize(wanted));
  EXPECT_EQ(common::DefaultThreadStackSize(), wanted);
  std::size_t seen = 0;
  auto [thread, err] = common::StartThread([&seen] {
    pthread_attr_t attr;
    // pthread_getattr_np is a glibc extension that reports the running thread's actual stack size.
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
    ::pthread_attr_getstacksize(&attr, &seen);
    ::pthread_attr_destroy(&attr);
  });
  ASSERT_FALSE(err) << err.Text();
  thread.join();
  EXPECT_EQ(seen, wanted);
}

// Returns 0 when the attributes cannot be read, which then fails the size checks that follow.
std::size_t ownStackSize() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(StartThreadWithExtraStack, GivesThatThreadAloneTheLargerStack) {
  testsupport::KeepThreadStackSize kept;
  const std::size_t base = 256 * 1024;
  // Expected at least 262144 + 3145728 = 3407872 bytes for the deep thread.
  const std::size_t extra = 3 * 1024 * 1024;
  ASSERT_FALSE(common::SetDefaultThreadStackSize(base));
  std::size_t seen = 0;
  auto [deep, err] = common::StartThreadWithExtraStack(
      extra, [&seen](std::stop_token, int offset) { seen = ownStackSize() + static_cast<std::size_t>(offset); }, 0);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(deep.joinable());
  deep.join();
  // The C library may hand out a larger stack that an ended thread left.
  EXPECT_GE(seen, base + extra);

  EXPECT_EQ(common::DefaultThreadStackSize(), base) << "the default is put back";
  std::size_t other = 0;
  auto [plain, plainErr] = common::StartThread([&other] { other = ownStackSize(); });
  ASSERT_FALSE(plainErr) << plainErr.Text();
  plain.join();
  EXPECT_GE(other, base);
  // An upper bound below base + extra shows the larger size did not stay as the default.
  EXPECT_LT(other, base + extra);
}

TEST(StartThreadWithExtraStack, ARefusedThreadIsAnErrorNotAnException) {
  testsupport::NoNewThreads refused;
  // Records the default in force now, since KeepThreadStackSize is not used here.
  const std::size_t refusing = common::DefaultThreadStackSize();
  bool ran = false;
  auto [thread, err] = common::StartThreadWithExtraStack(1024 * 1024, [&ran] { ran = true; });
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.Text().empty());
  EXPECT_FALSE(thread.joinable());
  EXPECT_FALSE(ran);
  EXPECT_EQ(common::DefaultThreadStackSize(), refusing) << "the default is put back";
}

TEST(DefaultThreadStackSize, RefusesASizeBelowTheSystemMinimum) {
  testsupport::KeepThreadStackSize kept;
  // A truthy Error means 1024 bytes was refused as below the system minimum.
  EXPECT_TRUE(common::SetDefaultThreadStackSize(1024));
}

}  // namespace
