#include "common/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "support/test_support.h"

namespace {

TEST(StartThread, RunsTheFunctionWithItsArguments) {
  std::atomic<int> seen{0};
  auto [thread, err] = common::StartThread([&seen](std::stop_token, int value) { seen = value; }, 42);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(thread.joinable());
  thread.join();
  EXPECT_EQ(seen.load(), 42);
}

TEST(StartThread, ARefusedThreadIsAnErrorNotAnException) {
  testsupport::NoNewThreads refused;
  bool ran = false;
  auto [thread, err] = common::StartThread([&ran] { ran = true; });
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.Text().empty());
  EXPECT_FALSE(thread.joinable());
  EXPECT_FALSE(ran);
}

TEST(DefaultThreadStackSize, AppliesToThreadsStartedAfterwards) {
  testsupport::KeepThreadStackSize kept;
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
  testsupport::KeepThreadStackSize kept;
  EXPECT_TRUE(common::SetDefaultThreadStackSize(1024));
}

}  // namespace
