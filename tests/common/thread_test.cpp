#include "common/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <limits>

namespace {

// Restores the process's default thread stack size when the test ends.
class DefaultStackGuard {
 public:
  DefaultStackGuard() : saved_(common::DefaultThreadStackSize()) {}
  ~DefaultStackGuard() { (void)common::SetDefaultThreadStackSize(saved_); }

 private:
  std::size_t saved_;
};

TEST(StartThread, RunsTheFunctionWithItsArguments) {
  std::atomic<int> seen{0};
  auto [thread, err] = common::StartThread([&seen](std::stop_token, int value) { seen = value; }, 42);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(thread.joinable());
  thread.join();
  EXPECT_EQ(seen.load(), 42);
}

TEST(StartThread, ARefusedThreadIsAnErrorNotAnException) {
  DefaultStackGuard guard;
  // All but the last 64 KiB of the address space: no process, 32-bit or
  // 64-bit, can map a stack this large, so every thread creation fails the
  // way it does once the appliance runs out.
  const std::size_t huge = std::numeric_limits<std::size_t>::max() & ~std::size_t{0xFFFF};
  ASSERT_FALSE(common::SetDefaultThreadStackSize(huge));
  bool ran = false;
  auto [thread, err] = common::StartThread([&ran] { ran = true; });
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.Text().empty());
  EXPECT_FALSE(thread.joinable());
  EXPECT_FALSE(ran);
}

TEST(DefaultThreadStackSize, AppliesToThreadsStartedAfterwards) {
  DefaultStackGuard guard;
  const std::size_t wanted = 256 * 1024;
  ASSERT_FALSE(common::SetDefaultThreadStackSize(wanted));
  EXPECT_EQ(common::DefaultThreadStackSize(), wanted);
  std::size_t seen = 0;
  auto [thread, err] = common::StartThread([&seen] {
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
    ::pthread_attr_getstacksize(&attr, &seen);
    ::pthread_attr_destroy(&attr);
  });
  ASSERT_FALSE(err) << err.Text();
  thread.join();
  EXPECT_EQ(seen, wanted);
}

TEST(DefaultThreadStackSize, RefusesASizeBelowTheSystemMinimum) {
  DefaultStackGuard guard;
  EXPECT_TRUE(common::SetDefaultThreadStackSize(1024));
}

}  // namespace
