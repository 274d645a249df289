#include <gtest/gtest.h>

#include "common/process.h"
#include "support/test_support.h"

namespace {

TEST(RunProcess, CapturesOutputAndStatus) {
  auto [res, err] = common::RunProcess({"bash", "-c", "printf 'a\\0b'; exit 3"}, true);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res.output, std::string("a\0b", 3));
  EXPECT_EQ(res.exitStatus, 3);
  EXPECT_FALSE(res.Succeeded());
  EXPECT_EQ(common::DescribeExit(res), "exit status 3");
}

TEST(RunProcess, MissingProgramIsAnError) {
  auto [res, err] = common::RunProcess({"no-such-program-quorvel"}, true);
  EXPECT_TRUE(err);
}

TEST(RunProcess, StdinIsNullDevice) {
  auto [res, err] = common::RunProcess({"cat"}, true);
  ASSERT_FALSE(err);
  EXPECT_TRUE(res.Succeeded());
  EXPECT_EQ(res.output, "");
}

TEST(ShellQuote, HostileTextStaysOneWord) {
  testsupport::TempDir dir;
  auto marker = dir.Path() / "x";
  for (std::string hostile : {std::string("1a2b;touch ") + marker.string(), std::string("$(touch ") + marker.string() + ")",
                              std::string("'; touch ") + marker.string() + "; '", std::string("`touch ") + marker.string() + "`"}) {
    auto [res, err] = common::RunProcess({"bash", "-c", "printf %s " + common::ShellQuote(hostile)}, true);
    ASSERT_FALSE(err);
    EXPECT_EQ(res.output, hostile);
    EXPECT_FALSE(std::filesystem::exists(marker)) << hostile;
  }
}

}  // namespace
