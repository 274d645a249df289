#include <gtest/gtest.h>

#include "common/process.h"
#include "support/test_support.h"

namespace {

// A program built here starts through ProgramCommand, natively and in a
// cross-build (under the emulator), and it is a program for the build's
// target: 32-bit on the appliance.
TEST(ProgramCommand, StartsAProgramBuiltHere) {
  auto argv = testsupport::ProgramCommand(PRINT_ARGS_PROGRAM);
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv.back(), PRINT_ARGS_PROGRAM);
  argv.push_back("one word");
  argv.push_back("");
  auto [res, err] = common::RunProcess(argv, true);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(res.Succeeded()) << common::DescribeExit(res);
  EXPECT_EQ(res.output, "one word\n\n" + std::to_string(TARGET_POINTER_BYTES * 8) + "-bit\n");
}

}  // namespace
